/*
 * Tests the evaluation of one virtual feature on one row of raw values. A definition names its
 * columns and constants; the evaluator picks the formula by the definition's type and returns a
 * double. Unlike the whole-column form, it lets infinities pass through the arithmetic, while a
 * NaN in a column that the formula reads gives NaN.
 */
#include "data/virtual_feature.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

double eval(const VirtualFeatureDef& d, std::vector<double> row) { return eval_virtual_feature(d, row); }

TEST(VirtualFeatureRow, Formulas) {
    struct Case { VirtualFeatureDef def; std::vector<double> row; double want; };
    // Values at a threshold matter most here. GatedAbove is closed at exactly 1.0 and GatedBelow
    // is open there, so the two split the line without overlap. In the Walsh cases a value equal
    // to its threshold counts as -1: {1, 3} against thresholds 1 and 2 gives -1 * 1 = -1.
    // Comparisons are exact.
    const Case cases[] = {
        {vf::Identity{1}, {5.0, -2.5}, -2.5},
        {vf::Ratio{0, 1, 0.001}, {2.0, 0.0}, 2.0 / 0.001},
        {vf::Ratio{0, 1, 0.001}, {2.0, -4.0}, 2.0 / 4.001},
        {vf::Ratio{0, 1, 0.001}, {2.0, Inf}, 0.0},
        {vf::Diff{0, 1}, {2.0, 5.0}, -3.0},
        {vf::Product{0, 1}, {2.0, 5.0}, 10.0},
        {vf::HingePos{0, 1.5}, {1.0}, 0.0},
        {vf::HingePos{0, 1.5}, {4.0}, 2.5},
        {vf::HingePos{0, 1.5}, {Inf}, Inf},
        {vf::HingeNeg{0, 1.5}, {1.0}, 0.5},
        {vf::GatedAbove{0, 1, 1.0}, {1.0, 7.0}, 0.0},
        {vf::GatedAbove{0, 1, 1.0}, {1.5, 7.0}, 7.0},
        {vf::GatedBelow{0, 1, 1.0}, {1.0, 7.0}, 7.0},
        {vf::Log1p{0, 5.0}, {3.0}, std::log(1e-9)},
        {vf::Log1p{0, 5.0}, {5.0}, 0.0},
        {vf::Log1p{0, 0.0}, {-Inf}, std::log(1e-9)},
        {vf::SqrtAbs{0}, {-9.0}, 3.0},
        {vf::Square{0}, {-3.0}, 9.0},
        {vf::Square{0}, {Inf}, Inf},
        {vf::Walsh2{0, 1.0, 1, 2.0}, {1.0, 3.0}, -1.0},
        {vf::Walsh2{0, 1.0, 1, 2.0}, {0.0, 2.0}, 1.0},
        {vf::Walsh2{0, 1.0, 1, 2.0}, {-Inf, Inf}, -1.0},
        {vf::Walsh3{0, 0.0, 1, 0.0, 2, 0.0}, {1.0, 1.0, -1.0}, -1.0},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.def, c.row), c.want) << "tag " << c.def.index();
}

TEST(VirtualFeatureRow, CategoryLevels) {
    // The two lists run in parallel: level 3.0 is at position 1 and so gives 30.0. The last number
    // is the default for a category that is not listed.
    vf::CatMeanBy mean{0, 1, {1.0, 3.0, 5.0}, {10.0, 30.0, 50.0}, -1.0};
    EXPECT_EQ(eval(mean, {NaN, 3.0}), 30.0);  // the numeric column is not read
    EXPECT_EQ(eval(mean, {0.0, 5.0}), 50.0);
    EXPECT_EQ(eval(mean, {0.0, 1.0}), 10.0);
    EXPECT_EQ(eval(mean, {0.0, 4.0}), -1.0);  // between levels
    EXPECT_EQ(eval(mean, {0.0, 9.0}), -1.0);
    EXPECT_TRUE(std::isnan(eval(mean, {0.0, NaN})));
    vf::CatMeanBy empty{0, 1, {}, {}, -2.0};
    EXPECT_EQ(eval(empty, {0.0, 3.0}), -2.0);
    vf::CatStdBy stdev{0, 1, {-0.0, 2.0}, {0.5, 0.7}, 9.0};
    EXPECT_EQ(eval(stdev, {0.0, 0.0}), 0.5);  // -0.0 equals 0.0
    // The list of means is shorter than the list of levels. Level 2.0 is found at position 1, past
    // the end of the means, so the default 7 is subtracted: 10 - 7 = 3.
    vf::CatDevBy dev{0, 1, {1.0, 2.0}, {100.0}, 7.0};
    EXPECT_EQ(eval(dev, {10.0, 1.0}), -90.0);
    EXPECT_EQ(eval(dev, {10.0, 2.0}), 3.0);  // no mean at that position: the default
    EXPECT_TRUE(std::isnan(eval(dev, {NaN, 1.0})));
}

TEST(VirtualFeatureRow, NanInputsAndBadColumns) {
    EXPECT_TRUE(std::isnan(eval(vf::Identity{0}, {NaN})));
    EXPECT_TRUE(std::isnan(eval(vf::Ratio{0, 1, 1.0}, {1.0, NaN})));
    // The gate is closed, as -1 is not above 0, yet the NaN in the gated column still wins over
    // the 0 of a closed gate.
    EXPECT_TRUE(std::isnan(eval(vf::GatedAbove{0, 1, 0.0}, {-1.0, NaN})));
    EXPECT_TRUE(std::isnan(eval(vf::Walsh3{0, 0.0, 1, 0.0, 2, 0.0}, {1.0, 1.0, NaN})));
    EXPECT_THROW(eval(vf::Diff{0, 3}, {1.0, 2.0}), std::out_of_range);
}

}  // namespace
}  // namespace korvane
