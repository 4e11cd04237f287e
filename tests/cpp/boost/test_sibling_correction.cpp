#include "boost/sibling_correction.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "numeric/pivot_solve.hpp"

using korvane::SiblingSystem;

namespace {

// Regression rows whose residual y - s0 is exactly sum_a x_a c_a.
struct Problem {
    std::vector<std::vector<double>> c;
    std::vector<double> s0, y;
};

Problem exact(const std::vector<double>& x) {
    Problem p;
    const uint64_t n = 12;
    p.c.assign(x.size(), std::vector<double>(n));
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t a = 0; a < x.size(); ++a) p.c[a][i] = ((i * (a + 3)) % 5) * 0.1 + (i == a ? 0.3 : 0.0);
    p.s0.assign(n, 0.2);
    p.y = p.s0;
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t a = 0; a < x.size(); ++a) p.y[i] += x[a] * p.c[a][i];
    return p;
}

}  // namespace

TEST(SiblingCorrection, WeightsFromTheRidgeSolution) {
    struct Case {
        const char* what;
        std::vector<double> x;  // least-squares weights of the data
        double strength;
        bool changes;
        std::vector<double> expected;  // checked when not empty
    };
    const Case cases[] = {
        {"solution (1, 1, 1)", {1, 1, 1}, 1.0, false, {}},
        {"x = 0 at strength 0.5", {0, 0, 0}, 0.5, true, {}},
        {"weights cut to [0, 2.5]", {-4, 9, 1.5}, 1.0, true, {}},
    };
    for (const Case& c : cases) {
        Problem p = exact(c.x);
        const auto w = korvane::sibling_block_weights(p.c, p.s0, p.y, SiblingSystem{false, 1, 1, c.strength});
        ASSERT_EQ(w.has_value(), c.changes) << c.what;
        if (!w) continue;
        for (double v : *w) {
            EXPECT_GE(v, 1.0 + c.strength * (0.0 - 1.0) - 1e-12) << c.what;
            EXPECT_LE(v, 1.0 + c.strength * (2.5 - 1.0) + 1e-12) << c.what;
        }
    }
    // The ridge draws toward 1; at strength 0.5 a zero solution is halved
    // toward 1 further: w = 1 + 0.5 (x - 1) with x the ridge solution in [0, 1).
    Problem zero = exact({0, 0, 0});
    const auto w = korvane::sibling_block_weights(zero.c, zero.s0, zero.y, SiblingSystem{false, 1, 1, 0.5});
    ASSERT_TRUE(w);
    for (double v : *w) {
        EXPECT_GE(v, 0.5);
        EXPECT_LT(v, 1.0);
    }
    // Cut: the solution 9 gives w = 2.5, -4 gives 0.
    Problem cut = exact({-4, 9, 1.5});
    const auto wc = korvane::sibling_block_weights(cut.c, cut.s0, cut.y, SiblingSystem{false, 1, 1, 1.0});
    ASSERT_TRUE(wc);
    EXPECT_EQ((*wc)[0], 0.0);
    EXPECT_EQ((*wc)[1], 2.5);
}

TEST(SiblingCorrection, AllZeroContributionsGiveUp) {
    const std::vector<std::vector<double>> c(3, std::vector<double>(5, 0.0));
    const std::vector<double> s0(5, 0.0), y = {1, 0, 1, 0, 1};
    EXPECT_FALSE(korvane::sibling_block_weights(c, s0, y, SiblingSystem{true, 1, 1, 1.0}));
    EXPECT_FALSE(korvane::sibling_block_weights(c, s0, y, SiblingSystem{false, 1, 1, 1.0}));
}

TEST(SiblingCorrection, PivotSolve) {
    // Needs a row swap: the first pivot is 0.
    auto x = korvane::solve_with_partial_pivoting(2, {0, 2, 3, 1}, {4, 5});
    ASSERT_TRUE(x);
    EXPECT_DOUBLE_EQ((*x)[0], 1.0);
    EXPECT_DOUBLE_EQ((*x)[1], 2.0);
    EXPECT_FALSE(korvane::solve_with_partial_pivoting(2, {1, 2, 2, 4}, {1, 1}));  // singular
}
