#include "boost/out_of_sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"
#include "boost/in_sample_set.hpp"

namespace {
// Every row starting at the same margin.
std::vector<double> starting_at(std::size_t n_rows, double margin) { return std::vector<double>(n_rows, margin); }
}  // namespace

TEST(OutOfSample, CountShrinkConstant) {
    EXPECT_EQ(korvane::ordered_count_shrink(false, false, "regression"), 0.0);
    EXPECT_EQ(korvane::ordered_count_shrink(true, true, "binary"), 0.0);  // prob_avg switches it off
    EXPECT_EQ(korvane::ordered_count_shrink(true, false, "regression"), 2.0);
    EXPECT_EQ(korvane::ordered_count_shrink(true, false, "poisson"), 2.0);
    EXPECT_EQ(korvane::ordered_count_shrink(true, false, "multiclass"), 4.0);
    EXPECT_EQ(korvane::ordered_count_shrink(true, false, "binary"), 3.0);
    EXPECT_EQ(korvane::ordered_count_shrink(true, false, "rank"), 3.0);
    EXPECT_FALSE(korvane::out_of_sample_active(true, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(korvane::out_of_sample_active(true, 1.0));
    EXPECT_TRUE(korvane::out_of_sample_active(true, 0.5));
}

TEST(OutOfSample, ShrinkFallsByThreeMissesDownToAQuarter) {
    korvane::OutOfSample oos(starting_at(100, 0.0), false);
    ASSERT_TRUE(oos.tracking());
    oos.record_loss(1.0, 50);  // best
    std::vector<double> seen;
    for (int round = 0; round < 18; ++round) {
        oos.record_loss(1.0, 50);  // never 0.1 % better: a miss
        if (round % 3 == 2) seen.push_back(oos.leaf_shrink());
    }
    const std::vector<double> expected = {0.7, 0.7 * 0.7, 0.7 * 0.7 * 0.7, 0.25, 0.25, 0.25};
    ASSERT_EQ(seen.size(), expected.size());
    for (uint64_t i = 0; i < seen.size(); ++i) EXPECT_DOUBLE_EQ(seen[i], expected[i]) << i;
}

TEST(OutOfSample, FewTrackedRowsAndImprovementsChangeNothing) {
    korvane::OutOfSample oos(starting_at(100, 0.0), false);
    for (int i = 0; i < 10; ++i) oos.record_loss(5.0, 19);  // fewer than 20 rows
    oos.record_loss(1.0, 20);
    for (int i = 0; i < 10; ++i) oos.record_loss(std::pow(0.99, i + 1), 20);  // each 1 % better
    EXPECT_EQ(oos.leaf_shrink(), 1.0);
    oos.record_loss(std::numeric_limits<double>::quiet_NaN(), 20);  // a NaN is a miss
    oos.record_loss(std::numeric_limits<double>::quiet_NaN(), 20);
    oos.record_loss(std::numeric_limits<double>::quiet_NaN(), 20);
    EXPECT_EQ(oos.leaf_shrink(), 0.7);
    korvane::OutOfSample small(starting_at(99, 0.0), false);  // no tracking below 100 rows
    for (int i = 0; i < 10; ++i) small.record_loss(1.0, 50);
    EXPECT_EQ(small.leaf_shrink(), 1.0);
}

TEST(OutOfSample, BlendStartsAtTheSecondTreeAndRampsUp) {
    // 100 rows: row 0 left out of both trees, the rest in both samples.
    const uint64_t n = 100;
    korvane::DecisionTree t = korvane::testing::single_leaf(2.0);
    korvane::BinnedData d = korvane::testing::one_feature(std::vector<uint16_t>(n, 0), 1);
    korvane::OutOfSample oos(starting_at(n, 0.5), false);
    std::vector<uint32_t> in_bag;
    for (uint32_t i = 1; i < n; ++i) in_bag.push_back(i);
    const std::vector<uint64_t> bits = korvane::in_sample_bits(in_bag, n);
    const std::vector<double> train(n, 1.0);
    oos.add_tree(t, d, bits, 0.1);
    EXPECT_TRUE(oos.blend_scores(train, 1, 1, 10).empty());
    oos.add_tree(t, d, bits, 0.1);
    // Round 0: ramp 0, the training scores.
    std::span<const double> b0 = oos.blend_scores(train, 2, 0, 10);
    EXPECT_EQ(std::vector<double>(b0.begin(), b0.end()), train);
    // Round 5 of 10: ramp 0.5; c = 2, S = 0.4, no variance, p = 0.5 + 0.4.
    std::span<const double> b = oos.blend_scores(train, 2, 5, 10);
    const double ramp = 0.5 * (1 - std::cos(M_PI * 0.5));
    const double w = ramp / (1 + std::exp(0.5));
    EXPECT_NEAR(b[0], w * 0.9 + (1 - w) * 1.0, 1e-12);
    EXPECT_EQ(b[1], 1.0);
}

TEST(OutOfSample, BlendNeedsARowLeftOut) {
    // Trees that took every row (GOSS's count so) leave nothing to blend:
    // the round's split search then sees the round's own vectors.
    struct Case {
        std::vector<uint32_t> left_out;
        bool blends;
    };
    const uint64_t n = 100;
    korvane::DecisionTree t = korvane::testing::single_leaf(2.0);
    korvane::BinnedData d = korvane::testing::one_feature(std::vector<uint16_t>(n, 0), 1);
    for (const Case& c : {Case{{}, false}, Case{{7}, true}, Case{{0, 99}, true}}) {
        korvane::OutOfSample oos(starting_at(n, 0.5), false);
        std::vector<uint32_t> in_bag;
        for (uint32_t i = 0; i < n; ++i)
            if (std::find(c.left_out.begin(), c.left_out.end(), i) == c.left_out.end()) in_bag.push_back(i);
        const std::vector<uint64_t> bits = korvane::in_sample_bits(in_bag, n);
        for (int k = 0; k < 3; ++k) oos.add_tree(t, d, bits, 0.1);
        const std::vector<double> train(n, 1.0);
        std::span<const double> b = oos.blend_scores(train, 3, 5, 10);
        ASSERT_EQ(!b.empty(), c.blends) << c.left_out.size();
        if (b.empty()) continue;
        for (uint64_t i = 0; i < n; ++i) {
            const bool out = std::find(c.left_out.begin(), c.left_out.end(), i) != c.left_out.end();
            // A left-out row leans towards p = 0.5 + 3 * 0.2; the others keep their training score.
            if (out)
                EXPECT_GT(b[i], 1.0) << i;
            else
                EXPECT_EQ(b[i], 1.0) << i;
        }
    }
}

TEST(OutOfSample, NoBlendBelowTheTrackedRowCount) {
    // With too few rows to track the out-of-sample loss nothing holds the
    // blend back: the gradients come from the training scores.
    const uint64_t n = 99;
    korvane::DecisionTree t = korvane::testing::single_leaf(2.0);
    korvane::BinnedData d = korvane::testing::one_feature(std::vector<uint16_t>(n, 0), 1);
    korvane::OutOfSample oos(starting_at(n, 0.5), false);
    ASSERT_FALSE(oos.tracking());
    const std::vector<uint64_t> none = korvane::in_sample_bits(std::vector<uint32_t>{}, n);
    for (int k = 0; k < 5; ++k) oos.add_tree(t, d, none, 0.1);
    EXPECT_TRUE(oos.blend_scores(std::vector<double>(n, 1.0), 5, 9, 10).empty());
    EXPECT_EQ(oos.leaf_shrink(), 1.0);
}

TEST(OutOfSample, TrackScoresEachTaskWithItsOwnLoss) {
    // Counts of 20 and trees that bring every left-out row's extrapolated
    // margin to ln 20 by steps: the Poisson loss improves each round and
    // leaves the leaves whole; scored as a regression (squared distance of
    // a log-mean to a count) the same margins miss and shrink.
    const uint64_t n = 100;
    korvane::BinnedData d = korvane::testing::one_feature(std::vector<uint16_t>(n, 0), 1);
    const std::vector<uint64_t> none = korvane::in_sample_bits(std::vector<uint32_t>{}, n);
    const std::vector<double> y(n, 20.0);
    const double target = std::log(20.0);
    struct Case {
        const char* task;
        double shrink;
    };
    for (const Case c : {Case{"poisson", 1.0}, Case{"regression", 0.7 * 0.7}}) {
        korvane::OutOfSample oos(starting_at(n, 0.0), false);
        uint64_t trees = 0;
        double p = 0.0;
        for (int round = 0; round < 16; ++round) {
            // Each tree closes half the gap; with every row left out of all
            // T trees the margin is the plain sum.
            const double step = (target - p) / 2.0;
            oos.add_tree(korvane::testing::single_leaf(step), d, none, 1.0);
            p += step;
            ++trees;
            if (trees >= 2) oos.track(y, korvane::TrackedLossSettings{c.task, 0.0}, trees);
        }
        EXPECT_DOUBLE_EQ(oos.leaf_shrink(), c.shrink) << c.task;
    }
}

TEST(OutOfSample, RescaleMatchesTheRescaledTree) {
    const uint64_t n = 100;  // the blend needs the tracked row count
    korvane::DecisionTree t = korvane::testing::single_leaf(1.0);
    korvane::BinnedData d = korvane::testing::one_feature(std::vector<uint16_t>(n, 0), 1);
    const std::vector<uint64_t> none = korvane::in_sample_bits(std::vector<uint32_t>{}, n);
    korvane::OutOfSample a(starting_at(n, 0.0), false), b(starting_at(n, 0.0), false);
    a.add_tree(t, d, none, 0.3);
    a.rescale_tree(std::vector<double>(n, 0.3), none, 2.0);
    b.add_tree(t, d, none, 0.6);
    // Equal sums give equal blends.
    a.add_tree(t, d, none, 0.3);
    b.add_tree(t, d, none, 0.3);
    const std::vector<double> train(n, 0.0);
    std::span<const double> x = a.blend_scores(train, 2, 9, 10);
    const std::vector<double> xa(x.begin(), x.end());
    std::span<const double> y = b.blend_scores(train, 2, 9, 10);
    ASSERT_EQ(xa.size(), n);
    for (uint64_t i = 0; i < n; ++i) EXPECT_NEAR(xa[i], y[i], 1e-15);
}

// From a caller's margins the trees' mean over the rows they left out is
// carried whole, and only each row's deviation from it is extrapolated.
TEST(OutOfSample, CarriedLevelIsAddedWholeNotExtrapolated) {
    // Rows 0-3 as the case needs them; rows 4-99, which the blend's row
    // count asks for, grow every tree and so take no part.
    const uint64_t n = 100;
    std::vector<uint16_t> bins(n, 0);
    bins[2] = bins[3] = 1;
    korvane::BinnedData d = korvane::testing::one_feature(bins, 2);
    const korvane::DecisionTree level = korvane::testing::single_leaf(5.0);
    const korvane::DecisionTree shape = korvane::testing::stump(0, 1.0, 3.0);  // rows 0, 1: 1; rows 2, 3: 3
    std::vector<uint32_t> rest, first_rows{0};
    for (uint32_t i = 4; i < n; ++i) rest.push_back(i), first_rows.push_back(i);
    const std::vector<uint64_t> first = korvane::in_sample_bits(first_rows, n);
    const std::vector<uint64_t> none = korvane::in_sample_bits(rest, n);
    const std::vector<double> start(n, 10.0), train(n, 0.0);
    korvane::OutOfSample carried(start, true), plain(start, false);
    for (korvane::OutOfSample* o : {&carried, &plain}) {
        o->add_tree(level, d, first, 1.0);
        o->add_tree(shape, d, none, 1.0);
    }
    // Row 0 was left out of the second tree only (c = 1, no variance):
    // carried 10 + (5 + 2) + 2 x (1 - 2) = 15, extrapolated 10 + 2 x 1 = 12.
    const double w = 0.5 / (1 + std::exp(1.0));  // ramp 0.5 at round 5 of 10
    std::span<const double> a = carried.blend_scores(train, 2, 5, 10);
    EXPECT_NEAR(a[0], w * 15.0, 1e-12);
    std::span<const double> b = plain.blend_scores(train, 2, 5, 10);
    EXPECT_NEAR(b[0], w * 12.0, 1e-12);

    // A rescaled tree moves the carried level too: as if added at twice the step.
    korvane::OutOfSample rescaled(start, true), doubled(start, true);
    rescaled.add_tree(level, d, first, 1.0);
    rescaled.add_tree(shape, d, none, 1.0);
    std::vector<double> shape_out(n, 0.0);
    shape_out[0] = shape_out[1] = 1.0;
    shape_out[2] = shape_out[3] = 3.0;
    rescaled.rescale_tree(shape_out, none, 2.0);
    doubled.add_tree(level, d, first, 1.0);
    doubled.add_tree(shape, d, none, 2.0);
    std::span<const double> x = rescaled.blend_scores(train, 2, 9, 10);
    const std::vector<double> xr(x.begin(), x.end());
    std::span<const double> y = doubled.blend_scores(train, 2, 9, 10);
    ASSERT_EQ(xr.size(), n);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(xr[i], y[i], 1e-12) << i;
}
