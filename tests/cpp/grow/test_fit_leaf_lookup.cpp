/*
 * Checks which model fit_leaf_lookup picks for the rows of one leaf: a table over categories, a
 * ramp over numeric bins, a ramp with a product term, or nothing. numeric_case and
 * categorical_case build columns and a target by formula, Fit holds the settings and makes the
 * call, and kind_of reduces the result to a Kind for the tests to compare. Several row counts sit
 * just at a gate and just below it. The margin rule for tuples and the small linear solver are
 * tested on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "grow/fit_leaf_lookup.hpp"
#include "grow/leaf_ramps.hpp"
#include "lookup_fixtures.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

enum class Kind { None, Single, Pair, Triple, Numeric, Ramp1, Ramp2, RampPair };

using Result = std::optional<std::pair<LeafExpert, double>>;

// The order of the checks matters: a triple also has feature2 set, so feature3 is looked at first.
// Whatever is neither a CatLookup nor a Ramp is reported as RampPair, so a further alternative in
// the variant would need its own branch here.
Kind kind_of(const Result& r) {
    if (!r) return Kind::None;
    if (auto* lk = std::get_if<CatLookup>(&r->first.term)) {
        if (lk->is_numeric) return Kind::Numeric;
        if (lk->feature3 != NO_FEATURE) return Kind::Triple;
        return lk->feature2 != NO_FEATURE ? Kind::Pair : Kind::Single;
    }
    if (auto* ramp = std::get_if<LeafExpert::Ramp>(&r->first.term)) return ramp->n_terms == 1 ? Kind::Ramp1 : Kind::Ramp2;
    return Kind::RampPair;
}

// Setting s to 0 turns the tables off and leaves the ramps. v is the leaf's constant value, which
// table cells without rows keep.
struct Fit {
    double s = 1.0;
    double lambda = 1e-3;
    double v = 0.0;
    std::optional<CatTupleConfig> tuples;
    std::optional<LookupSpec> layout;
    Result operator()(const GrowCase& c) const {
        // Summed anew on every call, so a test may edit grad or hess after building the case and G
        // and H still match.
        double G = 0.0, H = 0.0;
        for (uint32_t r : c.rows) {
            G += c.grad[r];
            H += c.hess[r];
        }
        return fit_leaf_lookup(c.data, c.grad, c.hess, c.rows, G, H, v, lambda, 0.0, 1.0, s, false, layout, tuples);
    }
};

// Numeric columns of n rows with the given bin patterns (16 bins each).
GrowCase numeric_case(uint64_t n, const std::vector<uint16_t (*)(uint64_t)>& columns, double (*target)(double, double)) {
    std::vector<std::vector<uint16_t>> cols;
    for (auto col : columns) {
        std::vector<uint16_t> c(n);
        for (uint64_t r = 0; r < n; ++r) c[r] = col(r);
        cols.push_back(c);
    }
    std::vector<double> y(n);
    for (uint64_t r = 0; r < n; ++r) y[r] = target(cols[0][r] / 16.0, cols.size() > 1 ? cols[1][r] / 16.0 : 0.0);
    return regression_case(binned_from_columns(cols, 16), y);
}

// Bins 0, 3, 6, 9 have mean 4.5, and 4.5 / 16 is the 0.28125 in interacting; the bins 0, 5, 10 of
// ramp_b have mean 5, which gives 0.3125.
uint16_t ramp_a(uint64_t r) { return static_cast<uint16_t>(r % 4 * 3); }
// Crossed with ramp_a: every 12 rows hold each pair of their bins once.
uint16_t ramp_b(uint64_t r) { return static_cast<uint16_t>((r / 4) % 3 * 5); }
uint16_t constant(uint64_t) { return 5; }
double linear(double a, double) { return 2.0 * a; }
// Weak main effects and a strong product of the centred coordinates (their
// means over full cycles), which no ramp without the product fits.
double interacting(double a, double b) { return 0.3 * a + 0.3 * b + 40.0 * (a - 0.28125) * (b - 0.3125); }

TEST(FitLeafLookup, RowAndFeatureGates) {
    // With is_expected false, another ramp or no fit is accepted, since the case asks just that
    // the interaction stays out. The feature-count cases use 24 rows, twice the row minimum, so
    // that 10 against 11 features decides.
    struct Case {
        std::string name;
        uint64_t n;
        std::vector<uint16_t (*)(uint64_t)> columns;
        double (*target)(double, double);
        Kind expected;
        bool is_expected;  // false: anything but `expected`
    } cases[] = {
        {"7 rows: no ramp", 7, {ramp_a}, linear, Kind::None, true},
        {"8 rows: a ramp", 8, {ramp_a}, linear, Kind::Ramp1, true},
        {"11 rows: no interaction", 11, {ramp_a, ramp_b}, interacting, Kind::RampPair, false},
        {"12 rows: the interaction", 12, {ramp_a, ramp_b}, interacting, Kind::RampPair, true},
        {"11 numeric features: no interaction", 24,
         {ramp_a, ramp_b, constant, constant, constant, constant, constant, constant, constant, constant, constant},
         interacting, Kind::RampPair, false},
        {"10 numeric features: the interaction", 24,
         {ramp_a, ramp_b, constant, constant, constant, constant, constant, constant, constant, constant},
         interacting, Kind::RampPair, true},
    };
    Fit fit;
    fit.s = 0.0;  // ramps only
    for (const auto& c : cases)
        EXPECT_EQ(kind_of(fit(numeric_case(c.n, c.columns, c.target))) == c.expected, c.is_expected) << c.name;
}

TEST(FitLeafLookup, RampReproducesALinearLeaf) {
    GrowCase c = numeric_case(32, {ramp_a}, linear);
    Fit fit;
    fit.s = 0.0;
    fit.lambda = 0.0;  // floored at 1e-12
    double mean = 0.0;
    for (uint32_t r : c.rows) mean += -c.grad[r] / 32.0;
    fit.v = mean;
    const Result r = fit(c);
    ASSERT_EQ(kind_of(r), Kind::Ramp1);
    const auto& ramp = std::get<LeafExpert::Ramp>(r->first.term);
    EXPECT_EQ(ramp.feature_a, 0u);
    EXPECT_NEAR(ramp.slope_a, 2.0 / 16.0, 1e-9);  // per raw bin
    for (uint32_t row : c.rows)
        EXPECT_NEAR(ramp.intercept + ramp.slope_a * c.data.bin_indices[row], -c.grad[row], 1e-9);
}

TEST(FitLeafLookup, GradientsProportionalToHessiansGiveNoRamp) {
    GrowCase c = numeric_case(40, {ramp_a}, linear);
    // Row 3 has hess 3.5 and grad -7: -grad / hess is 2 in every row, so one constant suits them
    // all and a slope has nothing to gain, however uneven the gradients look.
    for (uint32_t r : c.rows) {
        c.hess[r] = 0.5 + (r % 5);
        c.grad[r] = -2.0 * c.hess[r];
    }
    Fit fit;
    fit.s = 0.0;
    EXPECT_EQ(kind_of(fit(c)), Kind::None);
}

TEST(FitLeafLookup, SmoothZeroLeavesOnlyRamps) {
    // A strong category effect and a weak numeric slope.
    const uint64_t n = 64;
    std::vector<uint16_t> num(n), cat(n);
    std::vector<double> y(n);
    for (uint64_t r = 0; r < n; ++r) {
        num[r] = static_cast<uint16_t>(r % 16);
        cat[r] = static_cast<uint16_t>(r % 4);
        y[r] = 3.0 * cat[r] + 0.05 * num[r];
    }
    GrowCase c = regression_case(lookup_data({num, cat}, 16, {1}), y);
    Fit fit;
    EXPECT_EQ(kind_of(fit(c)), Kind::Single);
    fit.s = 0.0;
    const Result r = fit(c);
    EXPECT_TRUE(kind_of(r) == Kind::Ramp1 || kind_of(r) == Kind::None);
}

// Binary categorical columns; the target is built from their bins.
GrowCase categorical_case(uint64_t n, uint64_t n_columns, double (*target)(const std::vector<uint16_t>&)) {
    std::vector<std::vector<uint16_t>> cols(n_columns, std::vector<uint16_t>(n));
    std::vector<double> y(n);
    for (uint64_t r = 0; r < n; ++r) {
        std::vector<uint16_t> row(n_columns);
        // Column f is bit f of the row number, so 2^n_columns consecutive rows hold each
        // combination once: row 5 is 101 in binary and gives 1, 0, 1.
        for (uint64_t f = 0; f < n_columns; ++f) row[f] = cols[f][r] = static_cast<uint16_t>((r >> f) & 1);
        y[r] = target(row);
    }
    // One edge per column: two lookup bins, as binning gives a binary column.
    BinnedData d = binned_from_columns(cols, 1);
    d.cll_is_categorical.assign(n_columns, true);
    d.cll_n_bins.assign(n_columns, 2);
    d.cll_hash_bins = d.bin_indices;
    d.is_categorical.assign(n_columns, true);
    return regression_case(std::move(d), y);
}

double xor2(const std::vector<uint16_t>& b) { return b[0] == b[1] ? 1.0 : -1.0; }
// The parity term cancels when averaged over any one column, so a table of two features catches
// just main effects: (1, 0, 0) gives 0.3 + 2 = 2.3 and (1, 1, 0) gives 0.9 - 2 = -1.1.
double parity3(const std::vector<uint16_t>& b) {
    return 0.3 * b[0] + 0.6 * b[1] + 0.9 * b[2] + ((b[0] ^ b[1] ^ b[2]) ? 2.0 : -2.0);
}

TEST(FitLeafLookup, HashedPairsNeed24Rows) {
    CatTupleConfig off;  // given, but the exact tuple search is off
    Fit fit;
    fit.tuples = off;
    const Result pair = fit(categorical_case(24, 2, xor2));
    ASSERT_EQ(kind_of(pair), Kind::Pair);
    const auto& lk = std::get<CatLookup>(pair->first.term);
    EXPECT_EQ(lk.bin_values.size(), 64u);
    EXPECT_EQ(lk.pair_stride, 0u);
    EXPECT_NE(kind_of(fit(categorical_case(23, 2, xor2))), Kind::Pair);
    // Hashed pairs need a tuple config to be present, even a disabled one; without it the same 24
    // rows give no pair.
    fit.tuples.reset();
    EXPECT_NE(kind_of(fit(categorical_case(24, 2, xor2))), Kind::Pair);
}

TEST(FitLeafLookup, TupleOrderAndRowGates) {
    CatTupleConfig on;
    on.enabled = true;
    // Set low so that leaf size and margin do not decide these cases. Even 47 rows hold each of
    // the 8 combinations at least 5 times, so the row gate is what stops the triple there.
    on.cat_tuple_min_leaf = 2;
    on.cat_tuple_gain_margin = 0.0;
    auto fit_with = [&](uint64_t n, uint64_t max_order, bool enabled) {
        Fit fit;
        CatTupleConfig cfg = on;
        cfg.cat_tuple_max_order = max_order;
        cfg.enabled = enabled;
        fit.tuples = cfg;
        return fit(categorical_case(n, 3, parity3));
    };
    const Result triple = fit_with(64, 3, true);
    ASSERT_EQ(kind_of(triple), Kind::Triple);
    const auto& lk = std::get<CatLookup>(triple->first.term);
    EXPECT_EQ(lk.bin_values.size(), 8u);  // exact: 2 x 2 x 2
    EXPECT_EQ(lk.pair_stride, 2u);
    EXPECT_EQ(lk.triple_stride, 2u);
    EXPECT_NE(kind_of(fit_with(64, 2, true)), Kind::Triple);
    EXPECT_NE(kind_of(fit_with(47, 3, true)), Kind::Triple);  // triples need 48 rows
    // Orders 0 and 1 switch the tuple search off.
    const Result disabled = fit_with(64, 3, false);
    for (uint64_t order : {0u, 1u}) {
        const Result r = fit_with(64, order, true);
        ASSERT_EQ(kind_of(r), kind_of(disabled));
        EXPECT_EQ(std::get<CatLookup>(r->first.term).bin_values, std::get<CatLookup>(disabled->first.term).bin_values);
    }
}

TEST(FitLeafLookup, TupleGainMargin) {
    // The arguments are the tuple's gain, the gain of the lookup it would replace, if there is
    // one, and the margin. Against 1.0 with margin 0.05 the bar lies between 1.04 and 1.06; with
    // nothing to replace, 0.1 passes and 0 does not.
    EXPECT_FALSE(tuple_lookup_replaces(1.04, 1.0, 0.05));
    EXPECT_TRUE(tuple_lookup_replaces(1.06, 1.0, 0.05));
    EXPECT_TRUE(tuple_lookup_replaces(1.01, 1.0, -3.0));  // a negative margin counts as 0
    EXPECT_TRUE(tuple_lookup_replaces(0.1, std::nullopt, 0.05));
    EXPECT_FALSE(tuple_lookup_replaces(0.0, std::nullopt, 0.05));
}

TEST(FitLeafLookup, LayoutIsFittedAsThePairOfItsFirstTwoFeatures) {
    LookupSpec layout;
    layout.feature = 0;
    layout.feature2 = 1;
    layout.feature3 = 2;
    layout.pair_stride = 2;
    layout.triple_stride = 2;
    layout.n_cells = 8;
    Fit fit;
    fit.layout = layout;
    const Result r = fit(categorical_case(64, 3, parity3));
    ASSERT_EQ(kind_of(r), Kind::Pair);
    const auto& lk = std::get<CatLookup>(r->first.term);
    // The layout's 8 cells are kept although the pair reaches just cells 0 to 3; the third feature
    // is dropped, hence the triple stride of 0.
    EXPECT_EQ(lk.bin_values.size(), 8u);
    EXPECT_EQ(lk.triple_stride, 0u);
    for (uint64_t cell = 4; cell < 8; ++cell) EXPECT_DOUBLE_EQ(lk.bin_values[cell], fit.v);  // past a x 2 + b
    // A layout on a column without lookup bins yields no first lookup.
    layout.feature2 = 7;
    fit.layout = layout;
    EXPECT_NE(kind_of(fit(categorical_case(64, 3, parity3))), Kind::Pair);
}

TEST(FitLeafLookup, SingularSystemsAreRejected) {
    double singular[3][3] = {{1, 2, 3}, {2, 4, 6}, {1, 0, 1}};
    double b[3] = {1, 2, 3};
    EXPECT_FALSE(solve_ramp_system(singular, b));
    // This matrix has an inverse, but its first column offers no pivot above 1e-13 and no row swap
    // can help, so it counts as singular.
    double tiny[3][3] = {{1e-13, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double b2[3] = {1, 1, 1};
    EXPECT_FALSE(solve_ramp_system(tiny, b2));
    // Needs a row swap; solution (1, 2, 3).
    double A[3][3] = {{0, 1, 0}, {2, 0, 1}, {0, 0, 4}};
    double rhs[3] = {2, 5, 12};
    ASSERT_TRUE(solve_ramp_system(A, rhs));
    EXPECT_NEAR(rhs[0], 1.0, 1e-12);
    EXPECT_NEAR(rhs[1], 2.0, 1e-12);
    EXPECT_NEAR(rhs[2], 3.0, 1e-12);
}

}  // namespace
