#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "grow/grow_depthwise.hpp"
#include "grow/node_audits.hpp"
#include "grow_fixtures.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

using testing::all_rows;
using testing::binned_from_columns;
using testing::regression_case;

// Feature 0 with 8 bins; the target steps at bin 4 (left -1, right +1).
BinnedData step_data(uint64_t n) {
    std::vector<uint16_t> col(n);
    for (uint64_t r = 0; r < n; ++r) col[r] = static_cast<uint16_t>(r % 8);
    return binned_from_columns({col}, 8);
}

SplitCandidate threshold_at(uint64_t bin) {
    SplitCandidate c = empty_split_candidate(0);
    c.bin = bin;
    c.gain = 1.0;
    return c;
}

TEST(HonestArbitration, ChecksOnlyRangesOfEightRowsOrMore) {
    BinnedData d = step_data(64);
    std::vector<double> grad(64), hess(64, 1.0);
    for (uint32_t r = 0; r < 64; ++r) grad[r] = r % 8 < 4 ? 1.0 : -1.0;
    std::vector<uint32_t> held = {9, 3, 12, 5, 6, 1, 14};  // 7 rows
    const std::vector<uint32_t> before = held;
    EXPECT_EQ(honest_arbitration(d, grad, hess, held, 1.0, threshold_at(3)).verdict,
              HonestVerdict::unchecked);
    EXPECT_EQ(held, before);  // not even partitioned
    held.push_back(2);
    HonestCheck ok = honest_arbitration(d, grad, hess, held, 1.0, threshold_at(3));
    EXPECT_EQ(ok.verdict, HonestVerdict::approved);
    ASSERT_EQ(ok.left_count, 4u);  // rows 9, 3, 1 and 2 lie at bins 3 or below
    for (uint64_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i] % 8 <= 3, i < ok.left_count) << i;
}

TEST(HonestArbitration, RefusesOneSidedOrGainlessHeldOutRows) {
    BinnedData d = step_data(64);
    std::vector<double> grad(64), hess(64, 1.0);
    for (uint32_t r = 0; r < 64; ++r) grad[r] = r % 8 < 4 ? 1.0 : -1.0;
    struct Case { const char* name; std::vector<uint32_t> rows; double lambda; };
    const Case cases[] = {
        {"all left", {0, 1, 2, 3, 8, 9, 10, 11}, 1.0},
        {"all left, lambda 0", {0, 1, 2, 3, 8, 9, 10, 11}, 0.0},
        {"all right", {4, 5, 6, 7, 12, 13, 14, 15}, 1.0},
    };
    for (Case c : cases)
        EXPECT_EQ(honest_arbitration(d, grad, hess, c.rows, c.lambda, threshold_at(3)).verdict,
                  HonestVerdict::refused) << c.name;
    // Held-out rows whose target does not follow the split: no gain.
    std::vector<double> flat(64, 1.0);
    std::vector<uint32_t> rows = all_rows(16);
    EXPECT_EQ(honest_arbitration(d, flat, hess, rows, 1.0, threshold_at(3)).verdict,
              HonestVerdict::refused);
}

// Growing: held-out rows with the opposite target refuse every split; a
// held-out set of 7 rows leaves the tree as grown without one; no honest
// rows changes nothing.
TEST(HonestArbitration, GrowerCutsSplitsWithoutHeldOutGain) {
    const uint64_t n = 256;
    std::vector<double> y(n);
    for (uint64_t r = 0; r < n; ++r) y[r] = r % 8 < 4 ? -1.0 : 1.0;
    auto c = regression_case(step_data(n), y);
    // Rows 200.. are held out; their target is flat.
    c.rows = all_rows(200);
    for (uint64_t r = 200; r < n; ++r) c.grad[r] = 1.0;
    std::vector<uint32_t> held(n - 200);
    for (uint64_t i = 0; i < held.size(); ++i) held[i] = static_cast<uint32_t>(200 + i);
    GrowParams p = c.params(3);
    const DecisionTree plain = build_tree_depthwise(p);
    ASSERT_GT(plain.split_features.size(), 1u);
    p.honest_rows = std::span<const uint32_t>(held);
    const DecisionTree refused = build_tree_depthwise(p);
    EXPECT_EQ(refused.split_features.size(), 1u);
    std::vector<uint32_t> seven(held.begin(), held.begin() + 7);
    p.honest_rows = std::span<const uint32_t>(seven);
    EXPECT_TRUE(testing::same_tree(build_tree_depthwise(p), plain));
    // Held-out rows that follow the step with the training rows keep the step split.
    for (uint64_t r = 200; r < n; ++r) c.grad[r] = -y[r];
    p.honest_rows = std::span<const uint32_t>(held);
    const DecisionTree kept = build_tree_depthwise(p);
    EXPECT_EQ(kept.split_features[0], 0u);
    EXPECT_EQ(kept.split_bins[0], 3u);
}

TEST(IntervalAudit, SmallHalvesKeepTheIntervalSplit) {
    // 90 rows: the hashed half holds fewer than 48, so even a useless
    // interval split stands against a perfect threshold.
    BinnedData d = step_data(90);
    std::vector<double> grad(90), hess(90, 1.0);
    for (uint32_t r = 0; r < 90; ++r) grad[r] = r % 8 < 4 ? 1.0 : -1.0;
    std::vector<uint32_t> rows = all_rows(90);
    SplitCandidate useless = threshold_at(7);
    useless.is_cat_split = true;
    useless.cat_left_mask = {0b0100'0001};  // bins 0 and 6
    SplitCandidate perfect = threshold_at(3);
    EXPECT_TRUE(interval_split_stands(d, grad, hess, rows, 0.0, 90.0, 1.0, 0.0, 1.0, useless,
                                      perfect, 0, 0, 0));
    // With enough rows the audit replaces it; and keeps a clearly better one.
    BinnedData big = step_data(400);
    std::vector<double> g2(400), h2(400, 1.0);
    for (uint32_t r = 0; r < 400; ++r) g2[r] = (r % 8 == 2 || r % 8 == 3) ? 1.0 : -1.0;
    std::vector<uint32_t> all = all_rows(400);
    SplitCandidate band = threshold_at(7);
    band.is_cat_split = true;
    band.cat_left_mask = {0b0000'1100};  // bins 2 and 3
    EXPECT_TRUE(interval_split_stands(big, g2, h2, all, -200.0, 400.0, 1.0, 0.0, 1.0, band,
                                      threshold_at(3), 0, 0, 0));
    EXPECT_FALSE(interval_split_stands(big, g2, h2, all, -200.0, 400.0, 1.0, 0.0, 1.0, useless,
                                       threshold_at(3), 0, 0, 0));
}

}  // namespace
}  // namespace korvane
