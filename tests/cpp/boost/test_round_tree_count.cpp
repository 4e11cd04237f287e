/*
 * Pins the rules for how many trees a round grows and what each one works on. The count follows
 * from the positive feature pressures and stays between 1 and the configured number. Tree i then
 * gets a feature by cycling through the columns, or growth settings by its index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "boost/negative_correlation.hpp"
#include "boost/round_tree_tasks.hpp"

using namespace korvane;

TEST(RoundTreeCount, NegativeCorrelationCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> pressures;
        uint64_t configured, count;
    };
    // Zero, negative and NaN pressures add nothing, so the last row counts as eight equal ones:
    // floor(sqrt(8 / 2)) = 2. One pressure alone would give floor(sqrt(0.5)) = 0, so the result is
    // held at 1 or more.
    const Case cases[] = {
        {{1.0, 1.0, 1.0}, 4, 1},                 // F = 3: floor(sqrt(1.5)) = 1
        {std::vector<double>(8, 2.0), 8, 2},     // equal pressures: floor(sqrt(F / 2))
        {std::vector<double>(32, 1.0), 8, 4},
        {std::vector<double>(200, 1.0), 5, 5},   // capped at T
        {{5.0, 0.0, -1.0, nan}, 4, 1},           // one pressure: e = 1
        {{0.0, 0.0}, 3, 1},                      // no signal
        {{4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, nan, -2.0}, 8, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(negative_correlation_count(c.pressures, c.configured), c.count) << c.pressures.size();
}

TEST(RoundTreeCount, CyclicTaskFeature) {
    // 5 columns, 2 trees per round: tree i of round r takes (2r + i) mod 5.
    for (uint64_t r = 0; r < 4; ++r)
        for (uint64_t i = 0; i < 2; ++i) EXPECT_EQ(cyclic_task_feature({}, 5, 2, r, i), (2 * r + i) % 5);
    const std::vector<uint64_t> order{3, 1};
    // Position 0 * 3 + 1 = 1 is inside the list, so its second entry is taken.
    EXPECT_EQ(cyclic_task_feature(order, 4, 3, 0, 1), 1u);
    EXPECT_EQ(cyclic_task_feature(order, 4, 3, 1, 2), 1u);  // past the list: (3 + 2) mod 4
    EXPECT_EQ(cyclic_task_feature({}, 0, 3, 7, 2), std::nullopt);  // no columns: no modulo
}

TEST(RoundTreeCount, HeteroTaskTable) {
    struct Case {
        uint64_t i, depth;
        const char* policy;
        uint64_t task_depth;
        double lambda;
        bool extra;
    };
    // The rows repeat with i mod 3: 0 keeps the model's depth and lambda; 1 is oblivious, one
    // level shallower but at least 2 deep, with lambda doubled; 2 is one level deeper with lambda
    // halved and extra trees on.
    const Case cases[] = {
        {0, 4, "depthwise", 4, 2.0, false}, {1, 4, "oblivious", 3, 4.0, false},
        {2, 4, "depthwise", 5, 1.0, true},  {3, 4, "depthwise", 4, 2.0, false},
        {1, 1, "oblivious", 2, 4.0, false}, {1, 0, "oblivious", 2, 4.0, false},  // no underflow
        {5, 0, "depthwise", 1, 1.0, true},
    };
    for (const Case& c : cases) {
        const TaskGrowth g = hetero_task_growth(c.i, c.depth, 2.0, false);
        EXPECT_EQ(g.policy, c.policy) << c.i;
        EXPECT_EQ(g.depth, c.task_depth) << c.i << " " << c.depth;
        EXPECT_EQ(g.lambda, c.lambda);
        EXPECT_EQ(g.extra_trees, c.extra);
    }
    EXPECT_TRUE(hetero_task_growth(0, 3, 1.0, true).extra_trees);  // task 0 keeps the model's switch
}
