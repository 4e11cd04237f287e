/*
 * Checks the arithmetic behind category lookup leaves, from gradient sums to finished table.
 * leaf_cat_lookup_sums picks the best feature and returns its per-cell sums and gain,
 * build_cat_lookup_values turns those sums into values by the rule of lookup_cell_value, and
 * eb_lookup_smooth picks the smoothing strength. grower_lookup_leaf joins the steps and returns a
 * lookup when its gain beats a rival's. Expected numbers are mostly worked out by hand from small
 * inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grow/leaf_lookup_cells.hpp"
#include "lookup_fixtures.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LookupCells, CellValueRule) {
    // lambda is added to the hessian in the Newton step, so the first case gives 6 / (2 + 1) = 2.
    // d is the fallback: a hessian of 0.5 is under mcw = 1 and a NaN one cannot pass that test, so
    // both give 0.5.
    const double lambda = 1.0, mcw = 1.0, d = 0.5;
    struct Case {
        const char* name;
        double Gc, Hc, s, expected;
    } cases[] = {
        {"s 0: the Newton step", -6.0, 2.0, 0.0, 6.0 / 3.0},
        {"NaN s: the Newton step", -6.0, 2.0, kNaN, 2.0},
        // Newton value -(-6)/(1+3) = 1.5 and d = 0.5 under equal weights 3 and 3.
        {"Hc = s: the midpoint of d and the Newton value", -6.0, 3.0, 3.0, 1.0},
        {"below min_child_weight: d", -6.0, 0.5, 3.0, d},
        {"NaN hessian: d", -6.0, kNaN, 0.0, d},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(lookup_cell_value(c.Gc, c.Hc, d, c.s, lambda, mcw), c.expected) << c.name;
}

// Two identical categorical columns and a numeric one: rows of category c
// carry target c.
struct TwinColumns {
    GrowCase c;
    explicit TwinColumns(uint64_t n) {
        std::vector<uint16_t> cat(n), num(n);
        std::vector<double> y(n);
        for (uint64_t r = 0; r < n; ++r) {
            cat[r] = static_cast<uint16_t>(r % 4);
            num[r] = static_cast<uint16_t>(r % 7);
            y[r] = static_cast<double>(cat[r]);
        }
        // Columns 1 and 2 are the same vector, so their gains tie exactly and the choice between
        // them rests on the tie rule alone. With 40 rows each of the 4 categories gets 10.
        c = regression_case(lookup_data({num, cat, cat}, 4, {1, 2}), y);
    }
};

double total(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

TEST(LookupCells, BestLookupScoresEachCellAndPrefersTheLowerFeature) {
    TwinColumns t(40);
    const double G = total(t.c.grad), H = total(t.c.hess), lambda = 1.0, gamma = 0.5;
    auto sums = leaf_cat_lookup_sums(t.c.data, t.c.grad, t.c.hess, t.c.rows, G, H, lambda, gamma, 1.0);
    ASSERT_TRUE(sums);
    EXPECT_EQ(sums->feature, 1u);  // equal gains: the lower feature
    EXPECT_EQ(sums->feature2, NO_CELL_FEATURE);
    EXPECT_EQ(sums->n_cells, 5u);  // 4 edges + 1 lookup bins
    // The fifth bin receives no rows, so it counts as a cell but not as a valid one.
    EXPECT_EQ(sums->n_valid_cells, 4u);
    // Reference: 10 rows per category with gradient -c.
    double score = 0.0;
    for (int c = 0; c < 4; ++c) {
        EXPECT_DOUBLE_EQ(sums->cell_grad[c], -10.0 * c);
        EXPECT_DOUBLE_EQ(sums->cell_hess[c], 10.0);
        score += (10.0 * c) * (10.0 * c) / (lambda + 10.0);
    }
    // With G = -60 and H = 40 this is (1400 / 11 - 3600 / 41) / 2 - 0.5 * 2, about 18.73.
    EXPECT_DOUBLE_EQ(sums->gain, (score - G * G / (H + lambda)) * 0.5 - gamma * 2.0);
}

TEST(LookupCells, OneValidCategoryGivesNoLookup) {
    // Every row in category 0, or only category 0 reaching min_child_weight.
    std::vector<uint16_t> one(30, 0), rare(30, 0);
    // Category 1 then holds a single row of hessian 1, under the minimum of 2 passed below, so one
    // valid category remains.
    rare[0] = 1;
    std::vector<double> y(30);
    // The targets differ within category 0 and their sum is not zero, so the refusal comes from
    // the count of valid categories and not from an empty gradient.
    for (int r = 0; r < 30; ++r) y[r] = r % 2 ? 3.0 : -1.0;
    for (const auto& col : {one, rare}) {
        GrowCase c = regression_case(lookup_data({col}, 3, {0}), y);
        EXPECT_FALSE(leaf_cat_lookup_sums(c.data, c.grad, c.hess, c.rows, total(c.grad), total(c.hess), 1.0, 0.0,
                                          2.0));
    }
}

TEST(LookupCells, BuildFillsEveryCellByTheRule) {
    LookupCellSums s;
    s.cell_grad = {-4.0, 2.0, 9.0};
    // With a minimum child weight of 1, cell 0 passes, cell 1 falls short at 0.5 and cell 2 is
    // NaN, so just the first moves away from d = 0.25.
    s.cell_hess = {4.0, 0.5, kNaN};
    s.n_cells = 4;  // one cell beyond the sums keeps d
    s.feature = 2;
    s.feature2 = 5;
    s.pair_stride = 3;
    const CatLookup lk = build_cat_lookup_values(s, 0.25, 2.0, 1.0, 1.0);
    ASSERT_EQ(lk.bin_values.size(), 4u);
    EXPECT_DOUBLE_EQ(lk.bin_values[0], lookup_cell_value(-4.0, 4.0, 0.25, 2.0, 1.0, 1.0));
    EXPECT_DOUBLE_EQ(lk.bin_values[1], 0.25);
    EXPECT_DOUBLE_EQ(lk.bin_values[2], 0.25);
    EXPECT_DOUBLE_EQ(lk.bin_values[3], 0.25);
    EXPECT_EQ(lk.feature, 2u);
    EXPECT_EQ(lk.feature2, 5u);
    EXPECT_EQ(lk.feature3, NO_FEATURE);
    EXPECT_EQ(lk.pair_stride, 3u);
    EXPECT_DOUBLE_EQ(lk.default_value, 0.25);
    EXPECT_FALSE(lk.is_numeric);
    // The finishing step takes the same d, smoothing, lambda and minimum weight as the direct
    // call, so it must give the same table, and it hands the gain through unchanged.
    const auto [finished, gain] = finish_cat_lookup({0.25, 2.0, 1.0, 1.0}, {7.5, s});
    EXPECT_EQ(finished.bin_values, lk.bin_values);
    EXPECT_DOUBLE_EQ(gain, 7.5);
}

TEST(LookupCells, EmpiricalBayesStrength) {
    const std::vector<double> Gc = {-10.0, 10.0, -20.0}, Hc = {10.0, 10.0, 10.0};
    // With lambda 0 the cells of Gc have Newton values 1, -1 and 2 around the parent's 20 / 30, a
    // wide spread. The flat cells all have 5 / 5 = 1, the parent's 10 / 10, so no spread is left
    // and the strength goes to its upper limit.
    const std::vector<double> flat_G = {-5.0, -5.0}, flat_H = {5.0, 5.0};  // every cell at the parent's value
    struct Case {
        const char* name;
        std::vector<double> Gc, Hc;
        bool adaptive;
        double G, H, smooth, expected;
    } cases[] = {
        {"not adaptive", Gc, Hc, false, -20.0, 30.0, 3.0, 3.0},
        {"not adaptive, negative", Gc, Hc, false, -20.0, 30.0, -3.0, 0.0},
        {"NaN smooth", Gc, Hc, true, -20.0, 30.0, kNaN, 0.0},
        {"no spread: min(250 s, 5000)", flat_G, flat_H, true, -10.0, 10.0, 4.0, 1000.0},
        {"no spread, capped", flat_G, flat_H, true, -10.0, 10.0, 40.0, 5000.0},
        // Strong spread: 1 / tau^2 far below lo = max(0.25 s, 1).
        {"clamped to lo", Gc, Hc, true, -20.0, 30.0, 8.0, 2.0},
        // hi = min(max(250 s, lo), 5000) = lo when s is tiny.
        {"hi <= lo", Gc, Hc, true, -20.0, 30.0, 0.001, 1.0},
        {"length mismatch", Gc, flat_H, true, -20.0, 30.0, 3.0, 3.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(eb_lookup_smooth(c.Gc, c.Hc, c.adaptive, c.G, c.H, 0.0, 1.0, c.smooth), c.expected)
            << c.name;
    // A small spread lands inside [lo, hi] at 1 / tau^2.
    // Newton values 0.8 and 1.2 around the parent's 1: tau^2 = 0.04 - 0.01.
    const std::vector<double> G2 = {-80.0, -120.0}, H2 = {100.0, 100.0};
    // The 0.01 taken off is 1 / 100, from each cell's hessian. The result, about 33.3, lies
    // between lo = 2.5 and hi = 2500, so neither limit hides the formula.
    EXPECT_NEAR(eb_lookup_smooth(G2, H2, true, -200.0, 200.0, 0.0, 1.0, 10.0), 1.0 / 0.03, 1e-9);
}

TEST(LookupCells, GrowerLookupNeedsToBeatTheRival) {
    TwinColumns t(40);
    const double G = total(t.c.grad), H = total(t.c.hess);
    // lambda, gamma and the minimum weight match those in the lambda below, so sums->gain is the
    // very gain that grower_lookup_leaf weighs against the rival.
    auto sums = leaf_cat_lookup_sums(t.c.data, t.c.grad, t.c.hess, t.c.rows, G, H, 1.0, 0.0, 1.0);
    ASSERT_TRUE(sums);
    auto lookup = [&](double smooth, double rival) {
        return grower_lookup_leaf(t.c.data, t.c.grad, t.c.hess, t.c.rows, G, H, 0.1, 1.0, 0.0, 1.0, smooth, rival);
    };
    EXPECT_TRUE(lookup(1.0, -5.0));
    // A NaN rival must not block the lookup, which a plain gain > rival test would do.
    EXPECT_TRUE(lookup(1.0, kNaN));
    EXPECT_TRUE(lookup(1.0, sums->gain * 0.999));
    EXPECT_FALSE(lookup(1.0, sums->gain));  // strictly greater
    // Smoothing 0 turns lookups off, even though the gain here would beat a rival of 0.
    EXPECT_FALSE(lookup(0.0, 0.0));
    // The leaf value passed in, 0.1, becomes the table's default.
    EXPECT_DOUBLE_EQ(lookup(1.0, 0.0)->default_value, 0.1);
}

}  // namespace
