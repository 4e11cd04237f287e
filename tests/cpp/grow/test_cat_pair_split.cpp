/*
 * Checks the split search over pairs of categorical features, mostly on an XOR target. xor_case
 * builds the data with its gradient sums, enabled gives a config with the search switched on, and
 * search passes both to best_split_cat_pair as one node holding the whole data set. The tests read
 * the flag of the returned candidate to see whether a split was found, and one replays the split
 * row by row. The bucket rule and the required gain are tested directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grow/cat_pair_split.hpp"
#include "grow_fixtures.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

using testing::all_rows;
using testing::binned_from_columns;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Features 0 and 1 categorical with 4 categories, feature 2 numeric noise;
// the target is the XOR of (a < 2) and (b < 2), which no single feature
// separates.
struct XorCase {
    BinnedData data;
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows;
    double G = 0.0, H = 0.0;
};

// Rows walk through the 16 pairs (a, b) in order, so a multiple of 16 rows holds them equally
// often: 1024 rows give 64 of each. The gradients then cancel, within any one category of a or b
// as well as in total, so G = 0 and H = n.
XorCase xor_case(uint64_t n, bool second_categorical = true) {
    std::vector<std::vector<uint16_t>> cols(3);
    XorCase c;
    for (uint64_t r = 0; r < n; ++r) {
        const uint16_t a = r % 4, b = (r / 4) % 4;
        cols[0].push_back(a);
        cols[1].push_back(b);
        cols[2].push_back(static_cast<uint16_t>((r * 7) % 5));
        const bool y = (a < 2) != (b < 2);
        c.grad.push_back(y ? -1.0 : 1.0);
        c.hess.push_back(1.0);
        c.G += c.grad.back();
        c.H += 1.0;
    }
    c.data = binned_from_columns(cols, 4);
    c.data.is_categorical[0] = true;
    c.data.is_categorical[1] = second_categorical;
    c.rows = all_rows(n);
    return c;
}

SplitCandidate search(const XorCase& c, const JitCatPairConfig& cfg, double best = 0.0,
                      uint64_t depth = 0) {
    return best_split_cat_pair(c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0, 0.0, 0.0, 1.0, 0.0,
                               best, std::vector<uint64_t>{0, 1, 2}, depth, cfg);
}

// The other settings keep their defaults, and the tests lean on them: 8 buckets, and a depth limit
// that passes 2 and stops 3.
JitCatPairConfig enabled() {
    JitCatPairConfig cfg;
    cfg.enabled = true;
    return cfg;
}

TEST(CatPairSplit, BucketsSpreadTheSortedCategories) {
    // The expected buckets follow t * k / count rounded down: position 2 of 3 with 8 buckets is 16
    // / 3, bucket 5.
    struct Case { uint64_t t, count, k; uint8_t bucket; };
    for (Case c : {Case{0, 3, 8, 0}, Case{1, 3, 8, 2}, Case{2, 3, 8, 5}, Case{9, 10, 8, 7},
                   Case{5, 6, 2, 1}, Case{2, 6, 2, 0}})
        EXPECT_EQ(cat_pair_bucket(c.t, c.count, c.k), c.bucket) << c.t << "/" << c.count;
}

TEST(CatPairSplit, RequiredGainIsTheMarginOfAPositiveFiniteBest) {
    EXPECT_DOUBLE_EQ(cat_pair_required_gain(1.05, 2.0), 2.1);
    for (double best : {0.0, -1.0, INF, NaN}) EXPECT_EQ(cat_pair_required_gain(1.05, best), 0.0) << best;
}

TEST(CatPairSplit, SeparatesAnXorOfTwoCategoricalFeatures) {
    XorCase c = xor_case(1024);
    SplitCandidate s = search(c, enabled());
    ASSERT_TRUE(s.is_cat_pair_split);
    EXPECT_EQ(s.feature + s.cat_pair_feat2, 1u);  // the pair (0, 1) in some order
    EXPECT_EQ(s.cat_pair_k_buckets, 8);
    EXPECT_FALSE(s.is_cat_split);
    EXPECT_FALSE(s.is_oblique_split);
    EXPECT_EQ(s.oblique_features[0], NO_FEATURE);
    EXPECT_EQ(s.cat_pair_bucket_map_a.size(), 5u);  // 4 categories + the overflow slot
    EXPECT_GT(s.gain, 0.0);
    // Which side gets the negative gradients is not fixed, so agree may be 0 or all 1024 rows; a
    // value between means some row is on the wrong side.
    uint64_t agree = 0;
    for (uint32_t r : c.rows) agree += split_goes_left(s, c.data, r) == (c.grad[r] < 0.0);
    EXPECT_TRUE(agree == 0 || agree == c.rows.size()) << agree;
}

TEST(CatPairSplit, GatesAndDegenerateSettingsGiveTheEmptyCandidate) {
    struct Case {
        const char* name;
        void (*edit)(JitCatPairConfig&);
        uint64_t depth;
        bool second_categorical;
    };
    const Case cases[] = {
        {"disabled", [](JitCatPairConfig& c) { c.enabled = false; }, 0, true},
        {"too deep", [](JitCatPairConfig&) {}, 3, true},
        {"min_node_rows - 1 rows", [](JitCatPairConfig& c) { c.min_node_rows = 1025; }, 0, true},
        {"one categorical feature", [](JitCatPairConfig&) {}, 0, false},
        {"top_k 0", [](JitCatPairConfig& c) { c.top_k = 0; }, 0, true},
        {"top_k 1", [](JitCatPairConfig& c) { c.top_k = 1; }, 0, true},
        {"k 9", [](JitCatPairConfig& c) { c.k_buckets = 9; }, 0, true},
        {"k 1", [](JitCatPairConfig& c) { c.k_buckets = 1; }, 0, true},
        {"k 0", [](JitCatPairConfig& c) { c.k_buckets = 0; }, 0, true},
    };
    // Every case starts from the setup that yields a split in the XOR test and changes one thing,
    // so an empty result comes from that change.
    for (const Case& k : cases) {
        XorCase c = xor_case(1024, k.second_categorical);
        JitCatPairConfig cfg = enabled();
        k.edit(cfg);
        SplitCandidate s = search(c, cfg, 0.0, k.depth);
        EXPECT_FALSE(s.is_cat_pair_split) << k.name;
        EXPECT_EQ(s.feature, 0u) << k.name;
    }
    // The gate is inclusive: depth = max_node_depth and exactly min_node_rows pass.
    JitCatPairConfig edge = enabled();
    edge.min_node_rows = 1024;
    EXPECT_TRUE(search(xor_case(1024), edge, 0.0, 2).is_cat_pair_split);
}

TEST(CatPairSplit, MustStrictlyBeatTheMarginOfTheBestSoFar) {
    XorCase c = xor_case(1024);
    // This gain becomes the bar below. With margin 1.0 the bar equals the best passed in, so
    // lowering that best by one floating-point step lets the same split through.
    const SplitCandidate free = search(c, enabled());
    ASSERT_TRUE(free.is_cat_pair_split);
    JitCatPairConfig cfg = enabled();
    cfg.gain_margin = 1.0;
    EXPECT_FALSE(search(c, cfg, free.gain).is_cat_pair_split);  // equal: rejected
    EXPECT_TRUE(search(c, cfg, std::nextafter(free.gain, 0.0)).is_cat_pair_split);
    // A non-positive or non-finite best so far asks for a positive gain only.
    for (double best : {-5.0, INF, NaN}) EXPECT_TRUE(search(c, cfg, best).is_cat_pair_split) << best;
}

TEST(CatPairSplit, NoHeldOutEstimateNoCandidate) {
    XorCase c = xor_case(48);  // below the audit's 64 rows
    JitCatPairConfig cfg = enabled();
    // Lowered so that 48 rows pass the row gate; otherwise that gate could reject the node first
    // and the missing estimate would go untested.
    cfg.min_node_rows = 16;
    EXPECT_FALSE(search(c, cfg).is_cat_pair_split);
}

}  // namespace
}  // namespace korvane
