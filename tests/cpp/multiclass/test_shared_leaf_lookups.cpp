#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "multiclass/joint_class_lookups.hpp"
#include "multiclass/joint_class_step.hpp"
#include "multiclass/shared_leaf_lookups.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::every_row;

// Categorical lookup columns (their lookup bins equal their bins) and a
// structure that is a single leaf, so that every row reaches node 0.
struct LookupCase {
    BinnedData data;
    DecisionTree leaf;
    LookupCase(const std::vector<std::vector<uint16_t>>& cols, const std::vector<uint16_t>& n_bins) {
        data = testing::multi_columns(cols, n_bins, std::vector<bool>(cols.size(), true));
        for (uint64_t f = 0; f < cols.size(); ++f) {
            data.cll_hash_bins.insert(data.cll_hash_bins.end(), cols[f].begin(), cols[f].end());
            data.cll_is_categorical.push_back(true);
            data.cll_n_bins.push_back(n_bins[f]);
        }
        NodeArrays a = node_arrays_with_capacity(1);
        push_leaf_node(a);
        leaf = into_decision_tree(std::move(a));
    }
};

// Class gradients of n rows whose class-0 signal is `signal(r)` (the other
// classes take its negative share), hessians 0.2.
ClassRowsFixture signal_rows(uint64_t k, uint64_t n, const std::function<double(uint32_t)>& signal) {
    ClassRowsFixture fx(k, n, 1);
    for (uint32_t r = 0; r < n; ++r)
        for (uint64_t c = 0; c < k; ++c) {
            fx.grad[c * n + r] = c == 0 ? signal(r) : -signal(r) / double(k - 1);
            fx.hess[c * n + r] = 0.2;
        }
    return fx;
}

std::vector<std::optional<LookupSpec>> choose(const LookupCase& lc, const ClassRowsFixture& fx,
                                              std::span<const uint32_t> rows, double gamma = 0.0) {
    return choose_shared_leaf_lookups(lc.leaf, lc.data, rows, fx.grad, fx.hess,
                                      SharedLookupSettings{fx.k, 0.01, gamma, 1e-3});
}

// Two columns of the given bin count with main effects and an interaction,
// so that both singles gain and their pair gains more.
std::pair<LookupCase, ClassRowsFixture> pair_case(uint16_t bins, uint64_t n, uint64_t k = 3) {
    std::vector<std::vector<uint16_t>> cols(2, std::vector<uint16_t>(n));
    for (uint32_t r = 0; r < n; ++r) {
        cols[0][r] = static_cast<uint16_t>(r % bins);
        cols[1][r] = static_cast<uint16_t>((r / bins) % bins);
    }
    auto signal = [&](uint32_t r) {
        const int a = cols[0][r] % 2, b = cols[1][r] % 2;
        return 0.3 * a + 0.3 * b + (a ^ b ? 1.0 : -1.0);
    };
    ClassRowsFixture fx = signal_rows(k, n, signal);
    return {LookupCase(cols, {bins, bins}), std::move(fx)};
}

// A pair above 256 cells is hashed into clamp(n / 10, 8, 32) cells with
// stride 0; up to 256 cells it is direct with stride Bb.
TEST(SharedLeafLookups, PairLayoutsDirectAndHashed) {
    struct Case {
        uint16_t bins;
        uint64_t n, cells, stride;
    };
    for (const Case& cs : {Case{16, 600, 256, 16}, Case{20, 600, 32, 0}, Case{20, 200, 20, 0}, Case{20, 60, 8, 0}}) {
        auto [lc, fx] = pair_case(cs.bins, cs.n);
        const auto choice = choose(lc, fx, every_row(cs.n));
        ASSERT_EQ(choice.size(), 1u);
        ASSERT_TRUE(choice[0]) << cs.bins << " " << cs.n;
        EXPECT_EQ(choice[0]->feature2 == NO_FEATURE ? 0u : 1u, 1u) << cs.bins << " " << cs.n;
        EXPECT_EQ(choice[0]->n_cells, cs.cells);
        EXPECT_EQ(choice[0]->pair_stride, cs.stride);
        EXPECT_EQ(choice[0]->feature3, NO_FEATURE);
    }
}

// A leaf needs max(2K, 8) rows and two lookup features with positive gain;
// internal nodes never get a layout.
TEST(SharedLeafLookups, WhichLeavesAreTreated) {
    auto [lc, fx] = pair_case(4, 64);
    for (uint64_t n : {7u, 8u}) {
        const std::vector<uint32_t> rows = every_row(n);
        EXPECT_EQ(choose(lc, fx, rows)[0].has_value(), n >= 8) << n;
    }
    auto [lc5, fx5] = pair_case(4, 64, 5);  // max(2K, 8) = 10
    EXPECT_FALSE(choose(lc5, fx5, every_row(9))[0]);
    EXPECT_TRUE(choose(lc5, fx5, every_row(10))[0]);
    // One lookup feature only: nothing.
    LookupCase one({std::vector<uint16_t>(64, 0)}, {4});
    for (uint32_t r = 0; r < 64; ++r) one.data.cll_hash_bins[r] = static_cast<uint16_t>(r % 4);
    EXPECT_FALSE(choose(one, fx, every_row(64))[0]);
    // A huge gamma leaves no single feature with a positive gain.
    EXPECT_FALSE(choose(lc, fx, every_row(64), 1e6)[0]);
    // A split structure: its internal root stays absent.
    SplitCandidate split = empty_split_candidate(1);
    split.is_cat_split = true;
    split.cat_left_mask = {0b0011};
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    apply_split_candidate(a, 0, split, 0.0);
    lc.leaf = into_decision_tree(std::move(a));
    const auto three = choose(lc, fx, every_row(64));
    EXPECT_FALSE(three[0]);
    EXPECT_TRUE(three[1]);
    EXPECT_TRUE(three[2]);
}

// A three-way interaction: the triple is chosen when its cells fit in 256
// and the leaf has max(16K, 48) rows; 7 x 7 x 6 = 294 cells are never tried.
TEST(SharedLeafLookups, TriplesNeedRoomAndRows) {
    struct Case {
        std::vector<uint16_t> bins;
        uint64_t n;
        bool triple;
    };
    for (const Case& cs : {Case{{6, 6, 6}, 1200, true}, Case{{7, 7, 6}, 1200, false}, Case{{6, 6, 6}, 47, false}}) {
        const uint64_t n = cs.n;
        std::vector<std::vector<uint16_t>> cols(3, std::vector<uint16_t>(n));
        std::mt19937 rng(3);
        for (uint64_t f = 0; f < 3; ++f)
            for (uint32_t r = 0; r < n; ++r) cols[f][r] = static_cast<uint16_t>(rng() % cs.bins[f]);
        auto signal = [&](uint32_t r) {
            const int a = cols[0][r] % 2, b = cols[1][r] % 2, c = cols[2][r] % 2;
            return 0.2 * (a + b + c) + ((a ^ b ^ c) ? 1.0 : -1.0);
        };
        LookupCase lc(cols, cs.bins);
        const ClassRowsFixture fx = signal_rows(3, n, signal);
        const auto choice = choose(lc, fx, every_row(n));
        ASSERT_TRUE(choice[0]);
        EXPECT_EQ(choice[0]->feature3 != NO_FEATURE, cs.triple) << cs.bins[0] << " " << n;
        if (cs.triple) {
            EXPECT_EQ(choice[0]->n_cells, 216u);
            EXPECT_EQ(choice[0]->pair_stride, 6u);
            EXPECT_EQ(choice[0]->triple_stride, 6u);
        }
    }
}

// Pairs and triples draw on the 6 best singles when the data has 13 or
// more lookup features, else on all retained ones: a strong interaction of
// the two weakest singles is found with 12 lookup features (3 of them
// constant), not with 13.
TEST(SharedLeafLookups, ManyLookupFeaturesKeepTheBestSix) {
    for (uint64_t n_features : {12u, 13u}) {
        const uint64_t n = 3000;
        std::mt19937 rng(8);
        std::vector<std::vector<uint16_t>> cols(n_features, std::vector<uint16_t>(n, 0));
        for (uint64_t f = 0; f < 9; ++f)
            for (uint32_t r = 0; r < n; ++r) cols[f][r] = static_cast<uint16_t>(rng() % 4);
        auto signal = [&](uint32_t r) {
            double s = 0.0;
            for (uint64_t f = 0; f < 7; ++f) s += (1.0 - 0.1 * double(f)) * (cols[f][r] % 2);
            const int a = cols[7][r] % 2, b = cols[8][r] % 2;
            return s + 0.02 * (a + b) + ((a ^ b) ? 3.0 : -3.0);
        };
        LookupCase lc(cols, std::vector<uint16_t>(n_features, 4));
        const ClassRowsFixture fx = signal_rows(3, n, signal);
        const auto choice = choose(lc, fx, every_row(n));
        ASSERT_TRUE(choice[0]);
        auto uses = [&](uint32_t f) {
            return choice[0]->feature == f || choice[0]->feature2 == f || choice[0]->feature3 == f;
        };
        EXPECT_EQ(uses(7) && uses(8), n_features == 12) << n_features;
    }
}

// Joint tables over a single-feature layout of 4 cells: every usable cell
// is (sigma J_c + D_q x_c) / (sigma + D_q) with x the cell's joint step,
// cells without enough trace keep J_c, and each cell sums to 0 over the
// classes.
TEST(JointClassLookups, CellValuesAndTheirFallbacks) {
    const uint64_t n = 90, k = 3;
    std::vector<std::vector<uint16_t>> cols(2, std::vector<uint16_t>(n));
    std::vector<double> labels(n);
    for (uint32_t r = 0; r < n; ++r) {
        cols[0][r] = r < 3 ? 2 : static_cast<uint16_t>(r % 2);  // cell 2: 3 rows; cell 3: none
        cols[1][r] = static_cast<uint16_t>(r % 3);
        labels[r] = double((r / 2) % 3);
    }
    LookupCase lc(cols, {4, 3});
    ClassRowsFixture fx(k, n, 17);
    const std::vector<double> joint{0.2, -0.05, -0.15};
    LookupSpec single;
    single.feature = 0;
    single.n_cells = 4;
    const std::vector<std::optional<LookupSpec>> layouts{single};
    JointLookupSettings s{JointClassSettings{ClassTargets{k, 0.0, {}}, 0.5, 0.0}, 5.0, 2.0};
    const auto tables = fit_joint_class_lookups(lc.leaf, every_row(n), layouts, joint, lc.data, labels, fx.probs, s);
    ASSERT_EQ(tables.size(), k);
    std::vector<double> S(4 * k, 0.0), M(4 * k * k, 0.0), D(4, 0.0);
    std::vector<uint64_t> cnt(4, 0);
    for (uint32_t r = 0; r < n; ++r) {
        const uint64_t q = cols[0][r];
        ++cnt[q];
        D[q] += add_softmax_row(ClassTargets{k, 0.0, {}}, std::span<const double>(fx.probs).subspan(r * k, k),
                                uint64_t(labels[r]), std::span<double>(S).subspan(q * k, k),
                                std::span<double>(M).subspan(q * k * k, k * k));
    }
    ASSERT_LT(D[2], 5.0);  // three rows carry too little trace
    for (uint64_t q = 0; q < 4; ++q) {
        std::vector<double> x(k, 0.0);
        const bool usable = D[q] >= 5.0;
        if (usable)
            joint_newton_step(std::span<const double>(S).subspan(q * k, k),
                              std::span<const double>(M).subspan(q * k * k, k * k), cnt[q], 0.5, 0.0, x);
        double sum = 0.0;
        for (uint64_t c = 0; c < k; ++c) {
            ASSERT_TRUE(tables[c][0]);
            const CatLookup& lk = *tables[c][0];
            EXPECT_EQ(lk.default_value, joint[c]);
            EXPECT_EQ(lk.bin_values.size(), 4u);
            EXPECT_FALSE(lk.is_numeric);
            const double expected = usable ? (2.0 * joint[c] + D[q] * x[c]) / (2.0 + D[q]) : joint[c];
            EXPECT_NEAR(lk.bin_values[q], expected, 1e-12) << q << " " << c;
            sum += lk.bin_values[q];
        }
        EXPECT_NEAR(sum, 0.0, 1e-12);
    }

    // Only one usable cell (every row in cell 0): no table for any class.
    for (uint32_t r = 0; r < n; ++r) lc.data.cll_hash_bins[r] = 0;
    const auto none = fit_joint_class_lookups(lc.leaf, every_row(n), layouts, joint, lc.data, labels, fx.probs, s);
    for (uint64_t c = 0; c < k; ++c) EXPECT_FALSE(none[c][0]);
    // Joint values of the wrong length: nothing.
    const auto wrong = fit_joint_class_lookups(lc.leaf, every_row(n), layouts, std::vector<double>{0.0}, lc.data,
                                               labels, fx.probs, s);
    for (uint64_t c = 0; c < k; ++c) EXPECT_FALSE(wrong[c][0]);
}

// A hashed pair (stride 0) puts row (a, b) in cell (257 a + b) mod C; its
// tables follow that rule, which is also how the lookup is evaluated.
TEST(JointClassLookups, HashedPairCellsFollowTheEvaluatorRule) {
    const uint64_t n = 400, k = 3;
    std::vector<std::vector<uint16_t>> cols(2, std::vector<uint16_t>(n));
    std::vector<double> labels(n);
    for (uint32_t r = 0; r < n; ++r) {
        cols[0][r] = static_cast<uint16_t>(r % 20);
        cols[1][r] = static_cast<uint16_t>((r / 20) % 20);
        labels[r] = ((257 * cols[0][r] + cols[1][r]) % 8) < 4 ? 0.0 : 2.0;
    }
    LookupCase lc(cols, {20, 20});
    ClassRowsFixture fx(k, n, 2);
    for (double& p : fx.probs) p = 1.0 / 3.0;
    LookupSpec hashed;
    hashed.feature = 0;
    hashed.feature2 = 1;
    hashed.n_cells = 8;
    const std::vector<std::optional<LookupSpec>> layouts{hashed};
    JointLookupSettings s{JointClassSettings{ClassTargets{k, 0.0, {}}, 1.0, 0.0}, 1e-3, 1e-6};
    const std::vector<double> joint(3, 0.0);
    const auto tables = fit_joint_class_lookups(lc.leaf, every_row(n), layouts, joint, lc.data, labels, fx.probs, s);
    ASSERT_TRUE(tables[0][0]);
    EXPECT_EQ(tables[0][0]->pair_stride, 0u);
    for (uint64_t q = 0; q < 8; ++q) {
        // Cells 0..3 hold class-0 rows only, cells 4..7 class-2 rows only.
        EXPECT_EQ(tables[0][0]->bin_values[q] > 0.0, q < 4) << q;
        EXPECT_EQ(tables[2][0]->bin_values[q] > 0.0, q >= 4) << q;
    }
}

}  // namespace
}  // namespace korvane
