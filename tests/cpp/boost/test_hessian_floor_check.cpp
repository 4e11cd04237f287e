/*
 * Exercises the checks that turn down a fit whose hessian sums cannot give both children of a
 * split the required floor. The sums are judged over all rows, over the heaviest rows a tree can
 * hold out, and class by class for a multiclass fit. A shortfall function returns nothing when the
 * fit is accepted, else the input to blame, its row or class, its value and a size that would fit;
 * the matching refusal functions are tested on their wording. Many table entries sit a relative
 * 1e-9 either side of twice the floor, which pins the limit itself.
 */
#include "boost/hessian_floor_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "boost/row_partition.hpp"
#include "boost/split_audit.hpp"
#include "boost/training_checks.hpp"
#include "data/binning.hpp"
#include "grow/node_steps.hpp"

namespace korvane {
namespace {

// The message tests below spell this floor out as 1e-10 and use weights picked against it, so a
// changed floor breaks their literal texts as well as the numbers.
constexpr double kFloor = MIN_CHILD_WEIGHT_FLOOR;

// A table row: task, labels, weights, min_child_weight, then the input
// named with its row (none: accepted).
struct Case {
    std::string name;
    std::string task;
    // An empty w stands for unit weights.
    std::vector<double> y, w;
    double min_child_weight = 0.0;
    std::optional<SplitSumSource> source;
    // Compared only when source is set; an accepted case leaves it at 0.
    std::size_t row = 0;
};

TEST(HessianFloorCheck, SumsBelowTwiceTheFloorAreNamed) {
    const std::vector<double> y{1.0, -1.0, 2.0, 0.5};
    const std::vector<double> counts{0.0, 1.0, 3.0, 1.0};  // mean 1.25
    // Four rows: a weight total of 2 * kFloor is the least a split needs.
    const double light = kFloor / 2 * (1 - 1e-9), enough = kFloor / 2 * (1 + 1e-9);
    // With light just under kFloor / 2, the third weighted case sums to 0 + 1 + 2 + 1 = 4 light,
    // just short of 2 * kFloor, and row 2 is named as the largest. A min_child_weight of 2 * light
    // takes up the whole sum for two children, so nothing is reported; at light it does not. The
    // small poisson counts have mean 2.5e-11, so four rows sum to 1e-10, half of what is needed. A
    // mean of 1.25 lifts four light weights to 5 light, which passes.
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
        // Stops the test on a mismatch, so past the next line both optionals are known to hold a
        // value.
        ASSERT_EQ(e.has_value(), c.source.has_value()) << c.name;
        if (!e) continue;
        EXPECT_EQ(e->source, *c.source) << c.name;
        EXPECT_EQ(e->row, c.row) << c.name;
        // The value reported is the caller's own number, a weight or a label, not the hessian
        // derived from it.
        EXPECT_EQ(e->value, (e->source == SplitSumSource::Weights ? c.w : c.y)[e->row]) << c.name;
        EXPECT_TRUE(std::isfinite(e->accepted) && e->accepted > e->value) << c.name;
    }
}

// The size suggested is more generous than the limit: each row is to meet the floor alone, so four
// rows would sum to 4 * kFloor where 2 * kFloor is enough.
TEST(HessianFloorCheck, TheSizeNamedMeetsTheFloorOncePerRow) {
    KorvaneModel m;
    m.task = "regression";
    m.min_child_weight = 0.0;
    const std::vector<double> y{1.0, -1.0, 2.0, 0.5}, w(4, 1e-14);
    const std::optional<SplitSumExcess> e = hessian_floor_shortfall(m, y, {}, w);
    ASSERT_TRUE(e);
    // Compared as a ratio, because an absolute tolerance of 1e-12 would be a loose one percent of
    // a value near 1e-10.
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

// The negative label would also leave the sum below the floor, yet the message is about the
// label's range: the floor is reported only once the other input checks have passed.
TEST(HessianFloorCheck, RefusalNamesTheInputAndComesLast) {
    KorvaneModel m;
    m.task = "regression";
    m.min_child_weight = 0.0;
    const std::vector<double> y{1.0, -1.0, 2.0, 0.5}, w(4, 1e-14);
    // All four weights tie, and the first row is the one named.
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

namespace korvane {
namespace {

// 2,000 rows of four normal columns: enough rows and cut points for a
// depth-wise tree to hold out rows to check its splits.
struct HeldOutFixture {
    std::vector<double> y;
    BinnedData data;
    uint64_t held = 0;  // rows each tree holds out
};

// Builds the same rows on each call from a fixed seed. The labels are 0 or 1 by the sign of the
// first column, so they suit each task in the table and the largest label is 1.
HeldOutFixture held_out_fixture() {
    constexpr uint64_t n = 2000, k = 4;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> nd;
    std::vector<double> x(n * k), y(n);
    for (uint64_t i = 0; i < n; ++i) {
        // Row-major: the k values of a row lie side by side, which is why x[i * k] below is column
        // 0.
        for (uint64_t f = 0; f < k; ++f) x[i * k + f] = nd(rng);
        y[i] = x[i * k] > 0.0 ? 1.0 : 0.0;
    }
    HeldOutFixture r{y, binned_data_new(x, n, k, 255, {}, 0)};
    const std::vector<uint8_t> mask(k, 1);
    // Asks the audit code itself how many rows it would hold out, so the limits in the tests
    // follow its rule instead of a copied count.
    r.held = audit_hold_count(tree_audit(audit_settings(KorvaneModel{}), true, false, r.data, mask, n).fraction, n);
    return r;
}

TEST(HeldOutFloorCheck, TheHeaviestRowsATreeHoldsOutMustReachTwiceTheFloor) {
    const HeldOutFixture r = held_out_fixture();
    const std::size_t n = r.y.size();
    ASSERT_GE(r.held, n / 10);
    // With fewer than half the rows held out, the `below` hessian still sums to more than 4 *
    // kFloor over all rows, so a refusal there can come only from the held-out rows.
    ASSERT_LT(r.held, n / 2);
    // Per row: the held-out rows sum to just below or just above twice the
    // floor, far above it over all rows.
    const double below = 2 * kFloor / double(r.held) * (1 - 1e-9), above = 2 * kFloor / double(r.held) * (1 + 1e-9);
    std::vector<double> heavy_few(n, 0.0);  // only as many rows as are held out carry weight
    // The other rows weigh nothing, so the total and the sum of the heaviest r.held rows are the
    // same number, just over 2 * kFloor.
    for (std::size_t i = 0; i < r.held; ++i) heavy_few[3 * i] = above;
    // The cases fill these members by position and leave the tail to the defaults, so a new member
    // belongs at the end.
    struct HeldCase {
        std::string name;
        std::string task, policy = "depthwise";
        double hess = 0.0;
        std::vector<double> hessians = {};  // else `hess` on every row
        // When false no sample weights are passed, and the blame moves to the labels, to the class
        // weights or, where neither shapes the hessian, to nothing.
        bool weighted = true;
        double min_child_weight = 0.0, subsample_rate = 1.0;
        bool honest = false;
        std::optional<SplitSumSource> source = std::nullopt;
    };
    // The leaf-wise case that fails gives each row kFloor / n, a whole sum of one floor where two
    // are needed. A min_child_weight of kFloor asks 2 * kFloor of two children, and the held-out
    // rows reach only just below that.
    const std::vector<HeldCase> cases = {
        {"binary held out short", "binary", "depthwise", below, {}, true, 0.0, 1.0, false, SplitSumSource::Weights},
        {"binary held out enough", "binary", "depthwise", above},
        {"regression held out short", "regression", "depthwise", below, {}, true, 0.0, 1.0, false,
         SplitSumSource::Weights},
        {"poisson labels short", "poisson", "depthwise", below, {}, false, 0.0, 1.0, false, SplitSumSource::Labels},
        {"binary class weights short", "binary", "depthwise", below, {}, false, 0.0, 1.0, false,
         SplitSumSource::ClassWeights},
        // Spread over all rows, the same sum as the held-out ones passes
        // when they all weigh alike; the heaviest rows count.
        {"few heavy rows", "binary", "depthwise", 0.0, heavy_few},
        // Where some tree grows without held-out rows, only the whole sum counts.
        {"leaf-wise", "binary", "leafwise", below},
        {"honest rows", "binary", "depthwise", below, {}, true, 0.0, 1.0, true},
        {"a row sample", "binary", "depthwise", below, {}, true, 0.0, 0.8},
        {"below the floor on all rows, leaf-wise", "binary", "leafwise", kFloor / double(n), {}, true, 0.0, 1.0,
         false, SplitSumSource::Weights},
        // min_child_weight forbids the held-out children on its own.
        {"min_child_weight", "binary", "depthwise", below, {}, true, kFloor, 1.0},
        {"rank", "rank", "depthwise", below, {}, true, 0.0, 1.0, false, SplitSumSource::Weights},
        {"rank without weights", "rank", "depthwise", below, {}, false},
        {"regression without weights", "regression", "depthwise", below, {}, false},
    };
    for (const HeldCase& c : cases) {
        KorvaneModel m;
        m.task = c.task;
        m.grow_policy = c.policy;
        m.min_child_weight = c.min_child_weight;
        m.subsample_rate = c.subsample_rate;
        m.honest = c.honest;
        // Set for each case, so the weighted binary ones also show that sample weights are blamed
        // ahead of class weights.
        m.class_weights = {1e-12, 2e-12};
        const std::vector<double> h = c.hessians.empty() ? std::vector<double>(n, c.hess) : c.hessians;
        // The hessians are handed over separately, so 1e-12 does not decide whether the sum is
        // short; it is only the value reported and scaled up.
        const std::vector<double> w = c.weighted ? std::vector<double>(n, 1e-12) : std::vector<double>{};
        const std::optional<SplitSumExcess> e = held_out_floor_shortfall(m, r.data, r.y, h, w);
        ASSERT_EQ(e.has_value(), c.source.has_value()) << c.name;
        if (!e) continue;
        EXPECT_EQ(e->source, *c.source) << c.name;
        // For class weights, row holds a class index: class 1 carries the larger weight.
        if (e->source == SplitSumSource::ClassWeights) {
            EXPECT_EQ(e->row, 1u) << c.name;
            EXPECT_EQ(e->value, 2e-12) << c.name;
        }
        if (e->source == SplitSumSource::Labels) {
            EXPECT_EQ(e->value, 1.0) << c.name;
        }
        // Each row of the average hessian meets the floor alone at the size named.
        double H = 0.0;
        for (double v : h) H += v;
        // Rank hessians scale with the square of the weights.
        const double scale = c.task == "rank" ? std::sqrt(double(n) * kFloor / H) : double(n) * kFloor / H;
        // For equal hessians of `below` the factor is kFloor / below, about r.held / 2: were 400
        // rows held out, a weight of 1e-12 would be raised to 2e-10, and for rank by the square
        // root of 200 instead. The tolerance is relative to the factor.
        EXPECT_NEAR(e->accepted / e->value, scale, 1e-9 * scale) << c.name;
    }
}

TEST(HeldOutFloorCheck, RefusalNamesTheInputAndTheHeldOutRows) {
    const HeldOutFixture r = held_out_fixture();
    KorvaneModel m;
    m.task = "binary";
    m.min_child_weight = 0.0;
    // Over all 2,000 rows these hessians sum to 5e-10, which passes; the held-out rows alone fall
    // short. Raising 2.5e-13 to the floor takes a factor of 400, hence the 4e-10 in the message.
    const std::vector<double> h(r.y.size(), 2.5e-13), w(r.y.size(), 1e-12);
    EXPECT_EQ(held_out_floor_refusal(m, r.data, r.y, h, w),
              "sample_weight holds 1e-12 at row 0, less than the hessian sums need: weights down to about 4e-10 in "
              "size fit these rows (each child of a split needs a hessian sum of at least 1e-10, on the rows a tree "
              "grows on and on the rows it holds out to check its splits; more than half of the heaviest rows a "
              "tree can hold out); rescale sample_weight");
    // Equal class weights tie, so class 0 is named; they are blamed only because the calls below
    // pass no sample weights.
    m.class_weights = {1e-12, 1e-12};
    EXPECT_TRUE(held_out_floor_refusal(m, r.data, r.y, h, {}).starts_with("class_weights holds 1e-12 for class 0,"));
    EXPECT_TRUE(held_out_floor_refusal(m, r.data, r.y, h, {}).ends_with("; rescale class_weights"));
    // Two children would need a sum of 2, far beyond these rows, so min_child_weight rules out
    // splits by itself and the refusal is empty.
    m.min_child_weight = 1.0;
    EXPECT_EQ(held_out_floor_refusal(m, r.data, r.y, h, w), "");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(ClassFloorCheck, EveryClassBelowTwiceTheFloorNamesTheClassWeights) {
    const double below = 2 * kFloor * (1 - 1e-9), above = 2 * kFloor * (1 + 1e-9);
    struct ClassCase {
        std::string name;
        // One hessian sum per class, taken over the 100 rows passed as the last argument.
        std::vector<double> sums, class_weights;
        double min_child_weight = 0.0;
        std::optional<std::size_t> named_class = std::nullopt;
    };
    // In the first case class 1 is named for its weight of 3e-14 although its sum is the smallest.
    // The size suggested scales that weight by the largest sum: 100 * kFloor / below is about 50,
    // giving 1.5e-12. Without class weights there is no input to name, so the fit is accepted.
    const std::vector<ClassCase> cases = {
        {"every class short", {below, below / 2, below}, {1e-14, 3e-14, 2e-14}, 0.0, 1},
        // One class can split: the model is not one value.
        {"one class enough", {below, above, below}, {1e-14, 1e-14, 1e-14}},
        {"min_child_weight forbids on its own", {below, below, below}, {1e-14, 1e-14, 1e-14}, kFloor},
        {"no class weights", {below, below, below}, {}},
    };
    for (const ClassCase& c : cases) {
        KorvaneModel m;
        m.task = "multiclass";
        m.min_child_weight = c.min_child_weight;
        m.class_weights = c.class_weights;
        const std::optional<SplitSumExcess> e = class_floor_shortfall(m, c.sums, 100);
        ASSERT_EQ(e.has_value(), c.named_class.has_value()) << c.name;
        if (!e) continue;
        EXPECT_EQ(e->source, SplitSumSource::ClassWeights) << c.name;
        // Here too row is the index of a class, not of a training row.
        EXPECT_EQ(e->row, *c.named_class) << c.name;
        EXPECT_EQ(e->value, c.class_weights[e->row]) << c.name;
        // The heaviest class's average row meets the floor alone.
        EXPECT_NEAR(e->accepted, e->value * 100 * kFloor / below, 1e-9 * e->accepted) << c.name;
    }
    KorvaneModel m;
    m.task = "multiclass";
    m.min_child_weight = 0.0;
    m.class_weights = {1e-14, 1e-14};
    // A sum of 1e-12 over 100 rows averages 1e-14 a row, so reaching the floor takes a factor of
    // 1e4 and the message asks for 1e-10.
    EXPECT_EQ(class_floor_refusal(m, std::vector<double>{1e-12, 1e-12}, 100),
              "class_weights holds 1e-14 for class 0, less than the hessian sums need: class weights down to about "
              "1e-10 in size fit these rows (each child of a split needs a hessian sum of at least 1e-10, more than "
              "half of these rows' sum); rescale class_weights");
}

}  // namespace
}  // namespace korvane
