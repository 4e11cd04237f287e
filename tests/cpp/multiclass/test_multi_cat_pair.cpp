/*
 * Tests the search that splits a node on two categorical columns at once. PairFixture builds rows
 * whose signal lies in the combination of both columns, computes the node sums and direction in
 * its constructor, and hands them to best_split_multi_cat_pair through search. The tests check the
 * returned partition, the bucket maps, the eligibility limits and the gain a pair has to beat.
 * expect_own_gain rescores a returned partition with the reference code, so the gain is checked
 * apart from the search that reported it. One test goes through best_split_multi instead, where
 * the pair competes with single-feature splits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "multi_split_reference.hpp"
#include "multiclass/multi_cat_pair.hpp"
#include "multiclass/multi_node_split.hpp"
#include "numeric/class_newton.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::HistFixture;
using testing::multi_columns;

const double kInf = std::numeric_limits<double>::infinity();

// The sign +-1 of category i of n, summing to 0 over the categories (the
// last of an odd count gets 0).
double zero_sum_sign(uint64_t i, uint64_t n) { return n % 2 == 1 && i == n - 1 ? 0.0 : (i % 2 ? -1.0 : 1.0); }

// Two categorical columns a = r mod na, b = (r / na) mod nb and a class
// signal s(a) s(b) that neither column shows alone (each category's sums
// are exactly 0). Dyadic gradients keep every sum exact. `extra` numeric
// columns follow.
struct PairFixture {
    // Starts with zero rows; the constructor sets k, n and the arrays itself, so these arguments
    // fix nothing that lasts.
    ClassRowsFixture fx{3, 0, 0};
    BinnedData data;
    std::vector<uint32_t> rows;
    std::vector<double> g, h, dir;

    // Each (a, b) cell gets the same number of rows when n is a multiple of na * nb, and the zero
    // sums per category rest on that. With na = 3, nb = 4 and n = 96 there are 8 rows per cell.
    PairFixture(uint16_t na, uint16_t nb, uint64_t n, uint64_t classes = 3, uint64_t extra = 0) {
        std::vector<std::vector<uint16_t>> cols(2 + extra, std::vector<uint16_t>(n));
        std::vector<uint16_t> bins = {na, nb};
        std::vector<bool> cat = {true, true};
        fx.k = classes;
        fx.n = n;
        fx.grad.assign(classes * n, 0.0);
        fx.hess.assign(classes * n, 0.25);
        fx.probs.assign(classes * n, 1.0 / double(classes));
        for (uint64_t r = 0; r < n; ++r) {
            cols[0][r] = static_cast<uint16_t>(r % na);
            cols[1][r] = static_cast<uint16_t>((r / na) % nb);
            // Row 7 of a 3 x 4 fixture has a = 1 (sign -1) and b = 2 (sign +1), so its gradient is
            // -0.5. Rows with a = 2 get 0, because the last of three categories carries no sign.
            fx.grad[r] = 0.5 * zero_sum_sign(cols[0][r], na) * zero_sum_sign(cols[1][r], nb);
            // Class 1 mirrors class 0, so a row's gradients sum to 0 over the classes; a third
            // class stays at 0.
            if (classes > 1) fx.grad[n + r] = -fx.grad[r];
            for (uint64_t e = 0; e < extra; ++e) cols[2 + e][r] = static_cast<uint16_t>((r * (e + 3)) % 5);
        }
        for (uint64_t e = 0; e < extra; ++e) {
            bins.push_back(5);
            cat.push_back(false);
        }
        data = multi_columns(cols, bins, cat);
        rows = testing::every_row(n);
        // The sums need the finished gradients and hessians, and the direction needs the sums. The
        // lambda of 1.0 passed for the direction must stay equal to the first settings field in
        // search.
        fx.node_sums(rows, g, h);
        dir = newton_direction_diag(g, h, 1.0);
    }

    SplitCandidate search(const JitCatPairConfig& config, std::vector<uint64_t> features = {0, 1},
                          double best_so_far = 0.0, uint64_t depth = 0, bool full = false) const {
        MultiNode node;
        node.rows = rows;
        node.grad = g;
        node.hess = h;
        node.direction = dir;
        // prob_sum and cross are plain zeros, which is enough for diagonal scoring. The one test
        // that passes full = true uses two classes and expects the diagonal result.
        std::vector<double> ps(fx.k, 0.0), cr(fx.k * fx.k, 0.0);
        node.prob_sum = ps;
        node.cross = cr;
        // Lambda 1, gamma 0, minimum child weight 1e-3, random strength 0 and, in the last field,
        // gain penalty 0. expect_own_gain repeats the child weight, so the two must change
        // together.
        MultiSplitSettings settings{1.0, 0.0, 1e-3, 0.0, 1.0, 0.0};
        return best_split_multi_cat_pair(data, fx.view(), settings, node, best_so_far, features, full, depth,
                                         config);
    }
};

// Baseline that lets a pair through: depths 0 to 2 are searched, no row minimum applies, and a
// pair must beat 1.05 times the best gain so far.
JitCatPairConfig open_config() {
    JitCatPairConfig c;
    c.enabled = true;
    c.min_node_rows = 0;
    c.max_node_depth = 2;
    c.top_k = 4;
    c.k_buckets = 8;
    c.gain_margin = 1.05;
    return c;
}

// Expected map of an exact pair, where each category keeps its own index instead of sharing a
// bucket.
std::vector<uint8_t> identity(uint8_t n) {
    std::vector<uint8_t> m(n);
    for (uint8_t i = 0; i < n; ++i) m[i] = i;
    return m;
}

// The candidate's own partition scores its gain.
void expect_own_gain(const PairFixture& p, const SplitCandidate& c) {
    testing::ReferenceSettings ref;
    ref.min_child_weight = 1e-3;
    // The fixture's columns have no missing bins, hence the missing penalty of 0.0.
    const double own = testing::reference_partition_gain(
        p.fx, p.rows, [&](uint32_t r) { return split_goes_left(c, p.data, r); }, ref, 0.0);
    EXPECT_NEAR(own, c.gain, 1e-9 * (1 + std::fabs(own)));
}

// Up to 12 cells (3 x 4, 2 x 6) the pair is expected to be exact, and k_buckets then reports the
// second feature's category count, 4 or 6, rather than the configured 8.
TEST(MultiCatPair, ExactAndBucketedShapes) {
    struct Case {
        uint16_t na, nb;
        bool exact;
        std::vector<uint8_t> map_a, map_b;
        uint8_t k_buckets;
        bool separates;  // one cell per category pair: the signal splits cleanly
    };
    const std::vector<Case> cases = {
        {3, 4, true, identity(3), identity(4), 4, true},
        {2, 6, true, identity(2), identity(6), 6, true},
        // 14 cells: buckets only; equal keys keep bin order, so 2 bins go to
        // buckets 0 and 4 and 7 bins to 0..6.
        {2, 7, false, {0, 4}, {0, 1, 2, 3, 4, 5, 6}, 8, true},
        // A first feature of 13 bins never pairs exactly.
        {13, 2, false, {0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 6, 6, 7}, {0, 4}, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.na << " x " << c.nb);
        // Eight rows per cell keep the fixture balanced for each shape in the table.
        PairFixture p(c.na, c.nb, 8 * uint64_t(c.na) * c.nb);
        const SplitCandidate got = p.search(open_config());
        ASSERT_TRUE(got.is_cat_pair_split);
        ASSERT_TRUE(std::isfinite(got.gain));
        EXPECT_GT(got.gain, 0.0);
        EXPECT_EQ(got.feature, 0u);
        EXPECT_EQ(got.cat_pair_feat2, 1u);
        EXPECT_EQ(got.cat_pair_bucket_map_a, c.map_a);
        EXPECT_EQ(got.cat_pair_bucket_map_b, c.map_b);
        EXPECT_EQ(got.cat_pair_k_buckets, c.k_buckets);
        // A pair split leaves the single-feature fields at their empty values, so code reading a
        // candidate must look at is_cat_pair_split first.
        EXPECT_FALSE(got.is_cat_split);
        EXPECT_TRUE(got.cat_left_mask.empty());
        EXPECT_EQ(got.bin, 0u);
        expect_own_gain(p, got);
        // With 13 first bins, bins 0 and 1 share bucket 0 although their signs are +1 and -1, so
        // such cells mix both signs. Bins 4 and 9 sit alone in buckets 2 and 5 and still give a
        // positive gain.
        if (!c.separates) continue;
        // Every left row with a signal has the same sign.
        double left_sign = 0.0;
        for (uint32_t r : p.rows)
            if (split_goes_left(got, p.data, r) && p.fx.grad[r] != 0.0) {
                // The first left row with a signal sets the sign. Comparing whole values works
                // because the nonzero gradients are 0.5 or -0.5; zero-gradient rows may fall on
                // either side.
                if (left_sign == 0.0) left_sign = p.fx.grad[r];
                EXPECT_EQ(p.fx.grad[r], left_sign);
            }
    }
}

// The third column is numeric, so listing it must neither stop a pair of columns 0 and 1 nor stand
// in for a second categorical one.
TEST(MultiCatPair, EligibilityAndSettingsTable) {
    PairFixture p(3, 4, 96, 3, 1);
    struct Case {
        const char* name;
        JitCatPairConfig config;
        std::vector<uint64_t> features;
        uint64_t depth;
        bool found;
    };
    auto with = [](auto edit) {
        JitCatPairConfig c = open_config();
        edit(c);
        return c;
    };
    // The depth and row limits are inclusive: depth 2 and 96 rows pass, while depth 3 or a minimum
    // of 97 fails. A k_buckets of 9 rules out even the 3 x 4 pair, which would need no buckets.
    const std::vector<Case> cases = {
        {"open", open_config(), {0, 1, 2}, 0, true},
        {"disabled", with([](auto& c) { c.enabled = false; }), {0, 1}, 0, false},
        {"depth = max searched", open_config(), {0, 1}, 2, true},
        {"depth = max + 1", open_config(), {0, 1}, 3, false},
        {"rows = min searched", with([](auto& c) { c.min_node_rows = 96; }), {0, 1}, 0, true},
        {"rows = min - 1", with([](auto& c) { c.min_node_rows = 97; }), {0, 1}, 0, false},
        {"one categorical feature", open_config(), {0, 2}, 0, false},
        {"k_buckets 8", with([](auto& c) { c.k_buckets = 8; }), {0, 1}, 0, true},
        {"k_buckets 9, exact pair available", with([](auto& c) { c.k_buckets = 9; }), {0, 1}, 0, false},
        {"k_buckets 0", with([](auto& c) { c.k_buckets = 0; }), {0, 1}, 0, false},
        {"top_k 1", with([](auto& c) { c.top_k = 1; }), {0, 1}, 0, false},
        {"top_k 0", with([](auto& c) { c.top_k = 0; }), {0, 1}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitCandidate got = p.search(c.config, c.features, 0.0, c.depth);
        EXPECT_EQ(got.is_cat_pair_split, c.found);
        if (!c.found) {
            // An ineligible search returns the empty candidate: gain minus infinity, no second
            // feature and missing values going left.
            EXPECT_EQ(got.gain, -kInf);
            EXPECT_EQ(got.feature, 0u);
            EXPECT_EQ(got.cat_pair_feat2, NO_FEATURE);
            EXPECT_TRUE(got.missing_goes_left);
            EXPECT_EQ(got.cat_pair_k_buckets, 0u);
        }
    }
    // One class: never eligible.
    PairFixture one(3, 4, 96, 1);
    EXPECT_FALSE(one.search(open_config()).is_cat_pair_split);
}

TEST(MultiCatPair, GainThreshold) {
    PairFixture p(3, 4, 96);
    // Gain with a best so far of 0, used as the exact expected value below: the bar decides
    // whether the pair is returned but does not alter its gain.
    const double g = p.search(open_config()).gain;
    ASSERT_GT(g, 0.0);
    // The pair must beat gain_margin x best_gain_so_far.
    EXPECT_FALSE(p.search(open_config(), {0, 1}, g / 1.05 * (1 + 1e-9)).is_cat_pair_split);
    // The bar is 1.05 * best, so best = g / 1.05 puts it at g itself. The factors 1 + 1e-9 and 1 -
    // 1e-9 move it just above and just below g, clear of rounding at equality.
    EXPECT_EQ(p.search(open_config(), {0, 1}, g / 1.05 * (1 - 1e-9)).gain, g);
    // A best gain so far that is not positive and finite sets the bar at 0.
    for (double best : {0.0, -5.0, kInf, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(p.search(open_config(), {0, 1}, best).gain, g) << best;
}

TEST(MultiCatPair, BucketMaps) {
    // Position j of n goes to bucket j * 8 / n rounded down: for n = 3 that gives 0, 8 / 3 = 2 and
    // 16 / 3 = 5.
    EXPECT_EQ(pair_bucket_map(3, std::vector<uint64_t>{0, 1, 2}, 8), (std::vector<uint8_t>{0, 2, 5}));
    std::vector<uint64_t> order(20);
    // Reversed order tells positions from bin numbers: bin 19 stands first and gets bucket 0,
    // while bin 0 stands last and gets 19 * 8 / 20 = 7.
    for (uint64_t i = 0; i < 20; ++i) order[i] = 19 - i;
    const auto map = pair_bucket_map(22, order, 8);
    const std::vector<uint8_t> by_position = {0, 0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 6, 7, 7};
    for (uint64_t j = 0; j < 20; ++j) EXPECT_EQ(map[order[j]], by_position[j]);
    EXPECT_EQ(map[20], 0);  // bins without node rows share bucket 0
    EXPECT_EQ(map[21], 0);
}

TEST(MultiCatPair, TwoClassesScoreDiagonallyEvenWhenFullIsAsked) {
    PairFixture p(3, 4, 96, 2);
    // The two calls differ just in the full flag, and gain and cell mask must match exactly.
    const SplitCandidate a = p.search(open_config()), b = p.search(open_config(), {0, 1}, 0.0, 0, true);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.cat_pair_cell_mask, b.cat_pair_cell_mask);
}

TEST(MultiCatPair, NodeSearchKeepsTheWinnerOnEqualGainsAndTakesABetterPair) {
    // Feature 1 duplicates feature 0 and the signal is feature 0 alone: the
    // exact pair (a, a) has the same partition and gain as the single-feature
    // winner, and does not replace it.
    const uint64_t n = 96;
    std::vector<uint16_t> a(n);
    for (uint64_t r = 0; r < n; ++r) a[r] = static_cast<uint16_t>(r % 2);
    ClassRowsFixture fx(3, n, 0);
    for (uint64_t r = 0; r < n; ++r) {
        fx.grad[r] = a[r] ? -0.5 : 0.5;
        fx.grad[n + r] = -fx.grad[r];
        fx.grad[2 * n + r] = 0.0;
        for (uint64_t c = 0; c < 3; ++c) fx.hess[c * n + r] = 0.25;
    }
    BinnedData data = multi_columns({a, a}, {2, 2}, {true, true});
    std::vector<double> g, h;
    const auto rows = testing::every_row(n);
    fx.node_sums(rows, g, h);
    HistFixture hist(3, 8);
    JitCatPairConfig jit = open_config();
    // A margin of 0.5 puts the pair's bar at half the winner's gain, so the equal pair clears it.
    // What keeps the single-feature winner is then the node search's own comparison, not the
    // margin.
    jit.gain_margin = 0.5;
    const MultiSplitSettings settings{1.0, 0.0, 1e-3, 0.0, 1.0, 0.0};
    const std::vector<uint64_t> features = {0, 1};
    const SplitCandidate got =
        best_split_multi(data, fx.view(), settings, rows, features, g, h, hist.view(), 1, false, jit, 0);
    EXPECT_FALSE(got.is_cat_pair_split);
    EXPECT_TRUE(got.is_cat_split);
    EXPECT_EQ(got.feature, 0u);

    // The pair signal: the pair wins through the node search.
    PairFixture p(3, 4, 96, 3, 2);
    // Three classes with room for 8 bins each, enough for the widest column here, which has 5.
    HistFixture ph(3, 8);
    // Numeric columns 2 and 3 stand between the categorical ones, so the pair has to be found
    // whatever the order of the list.
    const std::vector<uint64_t> all = {2, 0, 3, 1};
    const SplitCandidate pair =
        best_split_multi(p.data, p.fx.view(), settings, p.rows, all, p.g, p.h, ph.view(), 1, false, open_config(), 0);
    EXPECT_TRUE(pair.is_cat_pair_split);
    expect_own_gain(p, pair);
}

TEST(MultiCatPair, RowsAndBinsOutsideTheDataAreInternalFaults) {
    PairFixture p(3, 4, 48);
    // Valid rows are 0 to 47. The node sums were taken before this push, so the search is the
    // first to meet row 48.
    p.rows.push_back(48);
    EXPECT_THROW(p.search(open_config()), std::logic_error);
    PairFixture q(3, 4, 48);
    // Bins are stored column after column, so index 5 is row 5 of feature 0.
    q.data.bin_indices[5] = 9;  // feature 0 has 3 bins
    EXPECT_THROW(q.search(open_config()), std::logic_error);
    EXPECT_THROW(q.search(open_config(), {0, 7}), std::logic_error);
}

}  // namespace
}  // namespace korvane
