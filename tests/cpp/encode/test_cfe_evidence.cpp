/*
 * Tests the arithmetic that turns a count and a target sum into evidence, and the order in which
 * evidence columns are put together. Evidence compares a smoothed mean with the prior, either as a
 * difference or on the logit scale, and weights it by the count. The assembly tests feed made-up
 * tuple columns, so positions and aggregates can be checked apart from the formula. The number of
 * assembled columns must agree with cfe_column_count, which works from the arities and settings
 * alone.
 */
#include "encode/cfe_evidence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace korvane {
namespace {

TEST(CfeEvidence, LogitClampComesBeforeTheWeight) {
    // 30 rows all positive against a prior of 0.01: the logit difference is
    // far beyond 3.605, so main = n / (1.32 s + n) * 3.605.
    CfeSettings s;
    s.logit = true;
    const std::vector<double> prior = {0.01};
    const CfeEvidence single = cfe_evidence_per_output(prior, 1, 1, s)[0];
    // The smoothed mean is (30 + 20 * 0.01) / 50 = 0.604, whose logit lies about 5.02 above the
    // prior's. Clamping after the weight of 0.53 would leave 2.67 untouched, so the order shows in
    // the result.
    EXPECT_DOUBLE_EQ(single.main(30.0, 30.0), 30.0 / (1.32 * 20.0 + 30.0) * 3.605);
    // The limit depends on the tuple's arity, the third argument: 3.605 for one column, 2.699 for
    // two and 2.02 for four.
    EXPECT_DOUBLE_EQ(cfe_evidence_per_output(prior, 1, 2, s)[0].main(30.0, 30.0), 30.0 / (1.32 * 20.0 + 30.0) * 2.699);
    EXPECT_DOUBLE_EQ(cfe_evidence_per_output(prior, 1, 4, s)[0].main(30.0, 30.0), 30.0 / (1.32 * 20.0 + 30.0) * 2.02);
    const double w = 30.0 / (1.32 * 20.0 + 30.0), low = 0.2 / 50.0;
    EXPECT_NEAR(single.main(30.0, 0.0), w * (std::log(low / (1 - low)) - std::log(0.01 / 0.99)), 1e-12);
    // Inside the clamp: the plain logit difference of the smoothed mean.
    const std::vector<double> half = {0.5};
    const CfeEvidence mild = cfe_evidence_per_output(half, 1, 1, s)[0];
    const double post = (6.0 + 20.0 * 0.5) / 30.0;
    EXPECT_DOUBLE_EQ(mild.main(10.0, 6.0), 10.0 / 36.4 * std::log(post / (1 - post)));
    // The dual form smooths 16 times as strongly, 16 * 20 = 320, and its weight is n / (320 + n)
    // without the factor 1.32.
    const double post16 = (6.0 + 320.0 * 0.5) / 330.0;
    EXPECT_DOUBLE_EQ(mild.dual(10.0, 6.0), 10.0 / 330.0 * std::log(post16 / (1 - post16)));
}

TEST(CfeEvidence, DifferenceRuleAndCounter) {
    CfeSettings s;
    s.smooth = 4.0;
    const std::vector<double> prior = {2.0};
    const CfeEvidence e = cfe_evidence_per_output(prior, 1, 3, s)[0];
    // The prior of 2.0 is not a probability, which the difference rule allows. The smoothed mean
    // is 28 / 8 = 3.5, so the difference is 1.5 and the weight 4 / 9.28.
    EXPECT_DOUBLE_EQ(e.main(4.0, 20.0), 4.0 / (1.32 * 4.0 + 4.0) * ((20.0 + 8.0) / 8.0 - 2.0));
    EXPECT_DOUBLE_EQ(cfe_counter(3.0), std::log1p(3.0));
    EXPECT_EQ(cfe_counter(std::nan("")), 0.0);
    EXPECT_EQ(cfe_counter(-2.0), 0.0);
    // NaN and zero are replaced by 1e-6, so the smoothing stays positive as a divisor even for a
    // zero count.
    EXPECT_EQ(cfe_smoothing(std::nan("")), 1e-6);
    EXPECT_EQ(cfe_smoothing(0.0), 1e-6);
    EXPECT_EQ(cfe_smoothing(7.0), 7.0);
}

// The constants 9 and 8 mark counter and dual columns, so a test can tell where each ends up. They
// are filled in whether or not the settings ask for them.
CfeTupleColumns tuple_of(std::size_t arity, std::vector<double> main) {
    CfeTupleColumns t;
    t.arity = arity;
    t.counter.assign(main.size(), 9.0);
    t.dual.assign(main.size(), 8.0);
    // Moved last, because the lines above still need main.size().
    t.main = std::move(main);
    return t;
}

TEST(CfeEvidence, SingleOutputColumnOrder) {
    CfeSettings s;  // difference rule, aggmax on, no dual or counter
    const std::vector<double> prior = {0.25};
    std::vector<CfeTupleColumns> t;
    t.push_back(tuple_of(1, {1.0, -1.0}));
    t.push_back(tuple_of(1, {3.0, 0.0}));
    t.push_back(tuple_of(3, {0.5, std::nan("")}));
    const std::size_t arities[] = {1, 1, 3};
    const DerivedColumns cols = assemble_cfe_columns(std::move(t), 2, 1, prior, s);
    ASSERT_EQ(cols.size(), cfe_column_count(arities, 1, s));
    // Three main columns, the overall aggregate, then an aggregate and a maximum for the singles
    // and the same pair for the higher arity.
    ASSERT_EQ(cols.size(), 3u + 1 + 2 + 2);
    EXPECT_EQ(cols[0], (std::vector<double>{1.0, -1.0}));
    EXPECT_EQ(cols[1], (std::vector<double>{3.0, 0.0}));
    const double all = std::pow(3.0, 0.723), two = std::pow(2.0, 0.723);
    // Under the difference rule the base is the prior itself: 0.25 plus 1 + 3 + 0.5 = 4.5 over
    // 3^0.723.
    EXPECT_DOUBLE_EQ(cols[3][0], 0.25 + 4.5 / all);
    EXPECT_DOUBLE_EQ(cols[4][0], 0.25 + 4.0 / two);  // singles aggregate
    EXPECT_DOUBLE_EQ(cols[4][1], 0.25 - 1.0 / two);
    EXPECT_EQ(cols[5], (std::vector<double>{3.0, 0.0}));  // singles maximum
    EXPECT_DOUBLE_EQ(cols[6][0], 0.25 + 0.5);              // higher aggregate, k = 1
    EXPECT_EQ(cols[7], (std::vector<double>{0.5, 0.0}));  // a NaN maximum becomes 0

    s.dual = s.counter = true;
    s.aggmax = false;
    std::vector<CfeTupleColumns> one;
    one.push_back(tuple_of(2, {1.0}));
    const std::size_t pair[] = {2};
    const DerivedColumns c2 = assemble_cfe_columns(std::move(one), 1, 1, prior, s);
    ASSERT_EQ(c2.size(), cfe_column_count(pair, 1, s));
    ASSERT_EQ(c2.size(), 5u);  // main, dual, counter, overall, pairs aggregate
    EXPECT_EQ(c2[1][0], 8.0);
    EXPECT_EQ(c2[2][0], 9.0);
    EXPECT_DOUBLE_EQ(c2[3][0], 1.25);
    EXPECT_DOUBLE_EQ(c2[4][0], 1.25);
}

TEST(CfeEvidence, MulticlassGivesAnAggregateAndMaximumPerClass) {
    CfeSettings s;
    s.logit = true;
    const std::vector<double> prior = {0.2, 0.3, 0.5};
    std::vector<CfeTupleColumns> t;
    t.push_back(tuple_of(1, {1.0, 2.0, 3.0}));   // one row, three classes
    t.push_back(tuple_of(2, {-1.0, 4.0, 0.0}));
    const std::size_t arities[] = {1, 2};
    const DerivedColumns cols = assemble_cfe_columns(std::move(t), 1, 3, prior, s);
    ASSERT_EQ(cols.size(), 6u);
    ASSERT_EQ(cols.size(), cfe_column_count(arities, 3, s));
    const double scale = std::pow(2.0, 0.723);
    // Class d takes entry d of both tuples: class 1 sums 2 + 4 = 6 and has the maximum 4. Columns
    // alternate aggregate and maximum by class, and the tuples get no columns of their own.
    const double main_sums[] = {0.0, 6.0, 3.0}, maxima[] = {1.0, 4.0, 3.0};
    for (int d = 0; d < 3; ++d) {
        EXPECT_DOUBLE_EQ(cols[2 * d][0], cfe_logit(prior[d]) + main_sums[d] / scale) << d;
        EXPECT_EQ(cols[2 * d + 1][0], maxima[d]) << d;
    }
    s.aggmax = false;
    EXPECT_EQ(cfe_column_count(arities, 3, s), 3u);
    // Without tuples there is nothing to aggregate, so the count is 0 and not one per class.
    EXPECT_EQ(cfe_column_count({}, 3, s), 0u);
}

}  // namespace
}  // namespace korvane
