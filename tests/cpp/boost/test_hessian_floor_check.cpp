#include "boost/hessian_floor_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "boost/training_checks.hpp"
#include "grow/node_steps.hpp"

namespace korvane {
namespace {

constexpr double kFloor = MIN_CHILD_WEIGHT_FLOOR;

// A table row: task, labels, weights, min_child_weight, then the input
// named with its row (none: accepted).
struct Case {
    std::string name;
    std::string task;
    std::vector<double> y, w;
    double min_child_weight = 0.0;
    std::optional<SplitSumSource> source;
    std::size_t row = 0;
};

TEST(HessianFloorCheck, SumsBelowTwiceTheFloorAreNamed) {
    const std::vector<double> y{1.0, -1.0, 2.0, 0.5};
    const std::vector<double> counts{0.0, 1.0, 3.0, 1.0};  // mean 1.25
    // Four rows: a weight total of 2 * kFloor is the least a split needs.
    const double light = kFloor / 2 * (1 - 1e-9), enough = kFloor / 2 * (1 + 1e-9);
    const std::vector<Case> cases = {
        {"unit weights", "regression", y, {}, 0.0, std::nullopt},
        {"light weights", "regression", y, {light, light, light, 0.5 * light}, 0.0, SplitSumSource::Weights, 0},
        {"weights just enough", "regression", y, std::vector<double>(4, enough), 0.0, std::nullopt},
        {"the heaviest row is named", "regression", y, {0.0, light, 2 * light, light}, 0.0,
         SplitSumSource::Weights, 2},
        // min_child_weight forbids the splits on its own: the one value is asked for.
        {"min_child_weight at half the sum", "regression", y, std::vector<double>(4, light), 2 * light, std::nullopt},
        {"min_child_weight below it", "regression", y, std::vector<double>(4, light), light, SplitSumSource::Weights},
        {"NaN min_child_weight", "regression", y, std::vector<double>(4, light), std::nan(""),
         SplitSumSource::Weights},
        {"a task string not named", "other", y, std::vector<double>(4, light), 0.0, SplitSumSource::Weights},
        // Poisson hessians are the weight times the labels' mean.
        {"poisson counts", "poisson", counts, {}, 0.0, std::nullopt},
        {"poisson small counts", "poisson", {0.0, 2e-11, 6e-11, 2e-11}, {}, 0.0, SplitSumSource::Labels, 2},
        {"poisson light weights", "poisson", counts, std::vector<double>(4, light / 2), 0.0, SplitSumSource::Weights},
        {"poisson weights lifted by the mean", "poisson", counts, std::vector<double>(4, light), 0.0, std::nullopt},
        {"poisson zero labels start at a mean of their own", "poisson", std::vector<double>(4, 0.0), {}, 0.0,
         std::nullopt},
        {"binary", "binary", {0.0, 1.0, 1.0, 0.0}, std::vector<double>(4, light), 0.0, std::nullopt},
        {"rank", "rank", {0.0, 1.0, 1.0, 0.0}, std::vector<double>(4, light), 0.0, std::nullopt},
    };
    for (const Case& c : cases) {
        KorvaneModel m;
        m.task = c.task;
        m.min_child_weight = c.min_child_weight;
        const std::optional<SplitSumExcess> e = hessian_floor_shortfall(m, c.y, {}, c.w);
        ASSERT_EQ(e.has_value(), c.source.has_value()) << c.name;
        if (!e) continue;
        EXPECT_EQ(e->source, *c.source) << c.name;
        EXPECT_EQ(e->row, c.row) << c.name;
        EXPECT_EQ(e->value, (e->source == SplitSumSource::Weights ? c.w : c.y)[e->row]) << c.name;
        EXPECT_TRUE(std::isfinite(e->accepted) && e->accepted > e->value) << c.name;
    }
}

TEST(HessianFloorCheck, TheSizeNamedMeetsTheFloorOncePerRow) {
    KorvaneModel m;
    m.task = "regression";
    m.min_child_weight = 0.0;
    const std::vector<double> y{1.0, -1.0, 2.0, 0.5}, w(4, 1e-14);
    const std::optional<SplitSumExcess> e = hessian_floor_shortfall(m, y, {}, w);
    ASSERT_TRUE(e);
    EXPECT_NEAR(e->accepted / kFloor, 1.0, 1e-12);
    m.task = "poisson";
    const std::vector<double> counts{0.0, 1e-14, 3e-14, 0.0};  // mean 1e-14
    const std::optional<SplitSumExcess> p = hessian_floor_shortfall(m, counts, {}, {});
    ASSERT_TRUE(p);
    // The mean must reach the floor: every label scaled by 1e4.
    EXPECT_NEAR(p->accepted / 3e-10, 1.0, 1e-9);
    // A poisson fit from its own margins is not judged.
    EXPECT_FALSE(hessian_floor_shortfall(m, counts, std::vector<double>(4, -40.0), {}));
}

TEST(HessianFloorCheck, RefusalNamesTheInputAndComesLast) {
    KorvaneModel m;
    m.task = "regression";
    m.min_child_weight = 0.0;
    const std::vector<double> y{1.0, -1.0, 2.0, 0.5}, w(4, 1e-14);
    EXPECT_EQ(single_output_input_refusal(m, y, {}, {}, {}, w),
              "sample_weight holds 1e-14 at row 0, less than the hessian sums need: weights down to about 1e-10 in "
              "size fit these rows (each child of a split needs a hessian sum of at least 1e-10, more than half of "
              "these rows' sum); rescale sample_weight");
    m.task = "poisson";
    const std::vector<double> small{0.0, 1e-14, 3e-14, 0.0}, negative{0.0, -1e-14};
    EXPECT_TRUE(single_output_input_refusal(m, small, {}, {}, {}).ends_with("; rescale y"));
    EXPECT_TRUE(single_output_input_refusal(m, negative, {}, {}, {}).starts_with("poisson labels must be"));
}

}  // namespace
}  // namespace korvane
