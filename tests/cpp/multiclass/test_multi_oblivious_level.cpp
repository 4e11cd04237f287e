#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "multi_split_reference.hpp"
#include "multiclass/multi_oblivious_level.hpp"
#include "numeric/class_newton.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::multi_columns;
using testing::ReferenceSettings;
using testing::SideSums;

const double kInf = std::numeric_limits<double>::infinity();

// A level of nodes (each a list of rows) over fixed columns, with the
// context the grower would fill.
struct Level {
    const ClassRowsFixture& fx;
    const BinnedData& data;
    bool full;
    std::vector<uint32_t> order;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<double> G, H, P, C, S, TG, TH, TP, TC, dir;
    std::vector<uint64_t> features;
    ObliviousLevelContext ctx;

    Level(const ClassRowsFixture& f, const BinnedData& d, const std::vector<std::vector<uint32_t>>& nodes,
          double lambda, bool full_hessian)
        : fx(f), data(d), full(full_hessian) {
        const uint64_t k = fx.k;
        TG.assign(k, 0.0);
        TH.assign(k, 0.0);
        TP.assign(k, 0.0);
        TC.assign(k * k, 0.0);
        for (const auto& rows : nodes) {
            ranges.push_back({order.size(), order.size() + rows.size()});
            order.insert(order.end(), rows.begin(), rows.end());
            SideSums s(k);
            for (uint32_t r : rows) s.add(fx, r);
            G.insert(G.end(), s.g.begin(), s.g.end());
            H.insert(H.end(), s.h.begin(), s.h.end());
            P.insert(P.end(), s.p.begin(), s.p.end());
            C.insert(C.end(), s.c.begin(), s.c.end());
            S.push_back(s.score(ReferenceSettings{lambda, 0.0, 0.0, 0.0, full}));
            for (uint64_t c = 0; c < k; ++c) {
                TG[c] += s.g[c];
                TH[c] += s.h[c];
                TP[c] += s.p[c];
            }
            for (uint64_t j = 0; j < k * k; ++j) TC[j] += s.c[j];
        }
        dir = newton_direction_diag(TG, TH, lambda);
        for (uint64_t f = 0; f < data.n_features; ++f) features.push_back(f);
        ctx.data = &data;
        ctx.candidate_features = features;
        ctx.n_classes = k;
        ctx.full_hessian = full;
        ctx.node_ranges = ranges;
        ctx.row_order = order;
        ctx.hess = fx.hess;
        ctx.total_grad = TG;
        ctx.total_hess = TH;
        ctx.direction = dir;
        ctx.node_grad_sums = G;
        ctx.node_hess_sums = H;
        ctx.node_prob_sums = P;
        ctx.node_cross_sums = C;
        ctx.parent_scores = S;
        ctx.lambda = lambda;
        ctx.min_child_weight = 1e-10;
    }

    ObliviousLevelSplit search() const { return search_multi_oblivious_level(ctx, fx.grad, fx.probs); }

    // The level total of a row rule, recomputed node by node from the rows:
    // a node adds its gain only when both sides carry min_child_weight.
    double reference_total(const std::function<bool(uint32_t)>& left) const {
        ReferenceSettings s{ctx.lambda, ctx.gamma, ctx.min_child_weight, ctx.gain_penalty, full};
        double total = 0.0;
        for (auto [a, b] : ranges) {
            std::vector<uint32_t> rows(order.begin() + a, order.begin() + b);
            SideSums l(fx.k), r(fx.k);
            for (uint32_t row : rows) (left(row) ? l : r).add(fx, row);
            if (l.hess_total() < s.min_child_weight || r.hess_total() < s.min_child_weight) continue;
            total += testing::reference_partition_gain(fx, rows, left, s, 0.0);
        }
        return total;
    }
};

uint16_t bin_of(const BinnedData& d, uint64_t f, uint32_t r) { return d.bin_indices[f * d.n_rows + r]; }

// Rows 0..n-1 dealt to `n_nodes` nodes round-robin.
std::vector<std::vector<uint32_t>> dealt(uint64_t n, uint64_t n_nodes) {
    std::vector<std::vector<uint32_t>> nodes(n_nodes);
    for (uint32_t r = 0; r < n; ++r) nodes[r % n_nodes].push_back(r);
    return nodes;
}

// Random numeric columns with some missing bins.
BinnedData random_columns(uint64_t n, const std::vector<uint16_t>& bins, uint32_t seed, double missing) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint16_t>> cols;
    for (uint16_t nb : bins) {
        std::vector<uint16_t> c(n);
        std::uniform_int_distribution<int> u(0, nb - 1);
        std::uniform_real_distribution<double> m(0.0, 1.0);
        for (auto& b : c) b = m(rng) < missing ? MISSING_BIN : static_cast<uint16_t>(u(rng));
        cols.push_back(c);
    }
    return multi_columns(cols, bins, std::vector<bool>(bins.size(), false));
}

// The best numeric split found equals the best over every threshold and
// missing side of the plain per-node reference, in both Hessian modes and
// with several nodes per level.
TEST(MultiObliviousLevel, NumericSearchMatchesTheReference) {
    struct Case {
        uint64_t k, n_nodes;
        bool full;
        double gamma, gain_penalty;
    };
    for (const Case& cs : {Case{3, 1, false, 0.0, 0.0}, Case{3, 4, false, 0.1, 0.0},
                           Case{4, 3, true, 0.0, 0.0}, Case{5, 2, false, 0.0, 0.5}, Case{1, 2, false, 0.0, 0.0}}) {
        ClassRowsFixture fx(cs.k, 300, 7);
        const BinnedData data = random_columns(300, {6, 2, 9}, 11, 0.1);
        Level lv(fx, data, dealt(300, cs.n_nodes), 1.0, cs.full);
        lv.ctx.gamma = cs.gamma;
        lv.ctx.gain_penalty = cs.gain_penalty;
        const ObliviousLevelSplit got = lv.search();
        double best = -kInf;
        for (uint64_t f = 0; f < data.n_features; ++f)
            for (uint64_t t = 0; t + 1 < data.bin_edges[f].size(); ++t)
                for (bool ml : {true, false}) {
                    const double total = lv.reference_total([&](uint32_t r) {
                        const uint16_t b = bin_of(data, f, r);
                        return b == MISSING_BIN ? ml : b <= t;
                    });
                    best = std::max(best, total);
                }
        EXPECT_NEAR(got.gain, best, 1e-9 * std::max(1.0, std::fabs(best))) << cs.k << " " << cs.n_nodes;
        // The chosen split scores what the search says it does.
        const double again = lv.reference_total([&](uint32_t r) {
            const uint16_t b = bin_of(data, got.feature, r);
            return b == MISSING_BIN ? got.missing_goes_left : b <= got.bin;
        });
        EXPECT_NEAR(got.gain, again, 1e-9 * std::max(1.0, std::fabs(best)));
        EXPECT_FALSE(got.is_cat_split);
    }
}

// K = 1 is the single-output second-order gain summed over counted nodes.
TEST(MultiObliviousLevel, OneClassIsTheSingleOutputGain) {
    ClassRowsFixture fx(1, 40, 3);
    std::vector<std::vector<uint16_t>> cols{std::vector<uint16_t>(40)};
    for (uint32_t r = 0; r < 40; ++r) cols[0][r] = r % 2;
    const BinnedData data = multi_columns(cols, {2}, {false});
    Level lv(fx, data, {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13}}, 0.5, false);
    double expected = 0.0;
    for (auto [a, b] : lv.ranges) {
        double gl = 0, hl = 0, g = 0, h = 0;
        for (uint64_t i = a; i < b; ++i) {
            const uint32_t r = lv.order[i];
            g += fx.grad[r];
            h += fx.hess[r];
            if (r % 2 == 0) {
                gl += fx.grad[r];
                hl += fx.hess[r];
            }
        }
        const double gr = g - gl, hr = h - hl;
        expected += 0.5 * (gl * gl / (hl + 0.5) + gr * gr / (hr + 0.5) - g * g / (h + 0.5));
    }
    const ObliviousLevelSplit got = lv.search();
    EXPECT_NEAR(got.gain, expected, 1e-12);
    EXPECT_EQ(got.bin, 0u);  // two bins: the one threshold
}

// Edge cases of the result: no feature with two bins, a level where every
// node keeps its rows on one side, and ties.
TEST(MultiObliviousLevel, EmptyOneSidedAndTiedLevels) {
    ClassRowsFixture fx(3, 20, 5);
    // Column 0 has one bin; column 1 puts node 0 in bin 0 and node 1 in bin 1.
    std::vector<std::vector<uint16_t>> cols(2, std::vector<uint16_t>(20, 0));
    for (uint32_t r = 10; r < 20; ++r) cols[1][r] = 1;
    const BinnedData data = multi_columns(cols, {1, 2}, {false, false});
    std::vector<std::vector<uint32_t>> nodes(2);
    for (uint32_t r = 0; r < 20; ++r) nodes[r / 10].push_back(r);
    Level lv(fx, data, nodes, 1.0, false);
    lv.features = {0};
    lv.ctx.candidate_features = lv.features;
    EXPECT_EQ(lv.search().gain, -kInf);
    lv.features = {};
    lv.ctx.candidate_features = lv.features;
    EXPECT_EQ(lv.search().gain, -kInf);
    lv.features = {0, 1};
    lv.ctx.candidate_features = lv.features;
    const ObliviousLevelSplit one_sided = lv.search();
    EXPECT_EQ(one_sided.gain, 0.0);
    EXPECT_EQ(one_sided.feature, 1u);
    EXPECT_TRUE(one_sided.missing_goes_left);

    // Two identical columns tie: the first feature, lowest threshold, missing left.
    std::vector<std::vector<uint16_t>> twin(2, std::vector<uint16_t>(20));
    for (uint32_t r = 0; r < 20; ++r) twin[0][r] = twin[1][r] = static_cast<uint16_t>(r % 4);
    const BinnedData tied = multi_columns(twin, {4, 4}, {false, false});
    Level lt(fx, tied, {testing::every_row(20)}, 1.0, false);
    lt.ctx.min_child_weight = 1e9;  // no node counts, so every total is 0
    const ObliviousLevelSplit t = lt.search();
    EXPECT_EQ(t.gain, 0.0);
    EXPECT_EQ(t.feature, 0u);
    EXPECT_EQ(t.bin, 0u);
    EXPECT_TRUE(t.missing_goes_left);
}

TEST(MultiObliviousLevel, ExtraTreesThresholdHash) {
    EXPECT_EQ(((0 + 1 * 0x517CC1B727220A95ull + 0) * 0x9E3779B97F4A7C15ull) >> 33, 1233416287u);
    EXPECT_EQ(multi_level_extra_threshold(0, 1, 0, 256), 157u);
    EXPECT_EQ(multi_level_extra_threshold(5, 99, 3, 2), 0u);  // h mod 1
    // Under extra-trees only the hashed threshold is evaluated.
    ClassRowsFixture fx(3, 200, 9);
    const BinnedData data = random_columns(200, {12}, 4, 0.0);
    Level lv(fx, data, {testing::every_row(200)}, 1.0, false);
    lv.ctx.extra_trees = true;
    lv.ctx.seed = 77;
    lv.ctx.level = 2;
    const ObliviousLevelSplit got = lv.search();
    EXPECT_EQ(got.bin, multi_level_extra_threshold(0, 77, 2, 12));
}

// A planted categorical subset that no contiguous bin range forms is found
// through the ordered prefixes; bins of 64 and above land in the mask's
// second word, and a bin without hessian never goes left.
TEST(MultiObliviousLevel, CategoricalPartitions) {
    for (uint64_t k : {2u, 3u, 5u}) {
        const uint64_t n = 400;
        ClassRowsFixture fx(k, n, 13);
        std::vector<std::vector<uint16_t>> cols(1, std::vector<uint16_t>(n));
        const uint16_t hot[2] = {3, 70};
        for (uint32_t r = 0; r < n; ++r) {
            const uint16_t b = r % 5 == 0 ? hot[r % 2] : static_cast<uint16_t>(10 + r % 40);
            cols[0][r] = b;
            const bool planted = b == 3 || b == 70;
            for (uint64_t c = 0; c < k; ++c) fx.grad[c * n + r] = planted ? (c == 0 ? -1.0 : 1.0 / double(k - 1)) : (c == 0 ? 0.2 : -0.2 / double(k - 1));
        }
        for (uint32_t r : {11u, 12u}) cols[0][r] = 5;  // bin 5 rows with zero hessian
        for (uint64_t c = 0; c < k; ++c) fx.hess[c * n + 11] = fx.hess[c * n + 12] = 0.0;
        const BinnedData data = multi_columns(cols, {80}, {true});
        Level lv(fx, data, dealt(n, 2), 1.0, false);
        const ObliviousLevelSplit got = lv.search();
        ASSERT_TRUE(got.is_cat_split) << k;
        ASSERT_EQ(got.cat_left_mask.size(), 2u);
        auto left = [&](uint16_t b) { return (got.cat_left_mask[b / 64] >> (b % 64)) & 1u; };
        EXPECT_EQ(left(3), left(70)) << k;
        EXPECT_NE(left(3), left(10)) << k;
        EXPECT_FALSE(left(5));
        EXPECT_NEAR(got.gain, lv.reference_total([&](uint32_t r) { return left(bin_of(data, 0, r)) != 0; }), 1e-9);
    }
    // Exactly two present bins: the single prefix, the mask holds one bin.
    ClassRowsFixture fx(3, 30, 2);
    std::vector<std::vector<uint16_t>> cols(1, std::vector<uint16_t>(30));
    for (uint32_t r = 0; r < 30; ++r) cols[0][r] = r < 10 ? 4 : 1;
    const BinnedData data = multi_columns(cols, {6}, {true});
    Level lv(fx, data, {testing::every_row(30)}, 1.0, false);
    const ObliviousLevelSplit got = lv.search();
    ASSERT_TRUE(got.is_cat_split);
    const uint64_t bits = got.cat_left_mask.at(0);
    EXPECT_TRUE(bits == (1u << 1) || bits == (1u << 4));
}

}  // namespace
}  // namespace korvane
