/*
 * Builds small binned data sets whose best split is known and checks the search for splits on a
 * weighted pair of features. The grid tests call the search with one fixed setting and then route
 * rows through split_goes_left, so that the reported candidate is judged by the partition it
 * makes. Other tests probe the helpers for cell counts and directions, or the inputs that must
 * yield no oblique split. In these tests G and H have to be the totals over the listed rows,
 * because the search takes them as given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../grow/grow_fixtures.hpp"
#include "grow/node_steps.hpp"
#include "predict/predict_raw.hpp"
#include "split/holdout_split.hpp"
#include "split/histogram.hpp"
#include "split/oblique_split.hpp"
#include "split/split_gain.hpp"
#include "tree/node_arrays.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {
namespace {

using testing::all_rows;
using testing::binned_from_columns;

// Rows on a full n_bins x n_bins grid (`reps` rows per cell) of features
// 0 and 1; targets from `target(x, y)`, squared-error gradients at 0.
struct GridCase {
    BinnedData data;
    // Indexed by row number over the whole data, so a shorter row list still finds its gradients
    // here.
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows;
    // Totals over rows, not over all of data: a test that changes rows has to add them again
    // before it searches.
    double G = 0.0, H = 0.0;
};

// Row r * n_bins * n_bins + i * n_bins + j lies in cell (i, j), so 16 bins and 2 repetitions give
// 512 rows. The target receives bin numbers, not scaled values.
template <class F>
GridCase grid_case(uint16_t n_bins, int reps, F target) {
    std::vector<std::vector<uint16_t>> cols(2);
    GridCase c;
    for (int r = 0; r < reps; ++r)
        for (uint16_t i = 0; i < n_bins; ++i)
            for (uint16_t j = 0; j < n_bins; ++j) {
                cols[0].push_back(i);
                cols[1].push_back(j);
                c.grad.push_back(-target(i, j));
                c.hess.push_back(1.0);
            }
    c.data = binned_from_columns(cols, n_bins);
    c.rows = all_rows(c.grad.size());
    for (uint64_t r = 0; r < c.grad.size(); ++r) {
        c.G += c.grad[r];
        c.H += c.hess[r];
    }
    return c;
}

// The numbers after G and H are the same ones the tests pass when they call best_split_oblique or
// holdout_split_estimate directly. Changing them here alone would make those comparisons
// meaningless.
SplitCandidate search(const GridCase& c, std::vector<int8_t> monotone = {},
                      std::vector<uint64_t> features = {0, 1}) {
    return best_split_oblique(c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0, 0.0, 1.0, features,
                              monotone, std::nullopt);
}

TEST(ObliqueSplit, CellsPerAxisFollowTheRowCountAndTheBins) {
    // The bin count wins over the smallest cell count: two rows get 4 cells with 255 bins, but
    // only 3 when there are just 3 bins.
    struct Case { uint64_t rows, bins, cells; };
    for (Case k : {Case{100, 255, 15}, Case{100, 8, 8}, Case{2, 255, 4}, Case{1000000, 255, 64},
                   Case{2, 3, 3}})
        EXPECT_EQ(oblique_cells_per_axis(k.rows, k.bins), k.cells) << k.rows << " " << k.bins;
}

TEST(ObliqueSplit, DirectionNeedsFourRowsAndASolvableSystem) {
    ObliquePairSums good{2.0, 0.1, 3.0, 1.0, -2.0, 4.0};
    auto d = oblique_direction(good);
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->first * d->first + d->second * d->second, 1.0, 1e-12);
    // Only the count differs from the sums accepted above, so this refusal can come from nothing
    // but the row minimum: 4 passes and 3 does not.
    ObliquePairSums three = good;
    three.count = 3.0;
    EXPECT_FALSE(oblique_direction(three));
    // Nothing accumulated: the ridge floor leaves det = 1e-18.
    EXPECT_FALSE(oblique_direction(ObliquePairSums{0, 0, 0, 0, 0, 10}));
    // No target signal: a zero direction.
    EXPECT_FALSE(oblique_direction(ObliquePairSums{2.0, 0.5, 2.0, 0.0, 0.0, 10}));
    // Collinear and infinite: det not finite.
    EXPECT_FALSE(oblique_direction(ObliquePairSums{1e300, 1e300, 1e300, 1.0, 1.0, 10}));
}

TEST(ObliqueSplit, FitsADiagonalAsAUnitDirectionStoredInF32) {
    // Of the 256 cells, 136 have i + j <= 15, which gives 272 rows with gradient 1 and 240 with
    // gradient -1. No split on a single feature can separate them.
    GridCase c = grid_case(16, 2, [](int i, int j) { return i + j <= 15 ? -1.0 : 1.0; });
    SplitCandidate s = search(c);
    ASSERT_TRUE(s.is_oblique_split);
    EXPECT_EQ(s.feature, 0u);
    EXPECT_EQ(s.oblique_features[0], 0u);
    EXPECT_EQ(s.oblique_features[1], 1u);
    EXPECT_EQ(s.cat_pair_feat2, NO_FEATURE);
    // The candidate carries no left gradient sum, so code that needs one has to add it from the
    // routed rows, as the next test does.
    EXPECT_TRUE(std::isnan(s.left_grad_sum));
    // Stored weights are w * 2 / d with d = 15: back in scaled space they
    // form a unit vector, here along the diagonal.
    const double w1 = s.oblique_weights[0] * 7.5, w2 = s.oblique_weights[1] * 7.5;
    // The tolerance is far wider than double rounding because the weights were stored as 32-bit
    // floats.
    EXPECT_NEAR(w1 * w1 + w2 * w2, 1.0, 1e-6);
    EXPECT_NEAR(w1, w2, 1e-6);
    // The split separates the two triangles exactly.
    for (uint32_t r : c.rows) EXPECT_EQ(split_goes_left(s, c.data, r), c.grad[r] > 0.0) << r;
    EXPECT_GT(s.gain, 0.0);
}

// The gain the scan reports belongs to the partition the split routes: on
// the anti-diagonal x + y = 15 the projections of the four cells tie, and
// no threshold may fall between them even though their targets differ.
TEST(ObliqueSplit, TiedProjectionsGetNoThresholdBetweenThem) {
    // On this grid the tied cells have i + j = 3, and their targets become 13, 9, 15 and 11
    // instead of 12. The shifts add up to 0, as do their products with i (-3 - 3 + 6) and with j
    // (3 - 6 + 3), so they bring in no linear trend that would tilt the direction off the
    // diagonal.
    GridCase c = grid_case(4, 8, [](int i, int j) {
        double t = 4.0 * (i + j);
        if (i == 0 && j == 3) t += 1.0;
        if (i == 3 && j == 0) t -= 1.0;
        if (i == 1 && j == 2) t -= 3.0;
        if (i == 2 && j == 1) t += 3.0;
        return t;
    });
    SplitCandidate s = search(c);
    ASSERT_TRUE(s.is_oblique_split);
    double GL = 0.0, HL = 0.0;
    for (uint32_t r : c.rows)
        if (split_goes_left(s, c.data, r)) {
            // These sums come from the router and not from the scan, so a threshold placed inside
            // the tie would show up as a different gain.
            GL += c.grad[r];
            HL += c.hess[r];
        }
    const double in_sample = newton_gain(c.G, c.H, GL, HL, c.G - GL, c.H - HL, 1.0, 0.0, 0.0);
    // The held-out estimate depends on its seed, so this has to repeat the search's own formula:
    // feature indexes 0 and 1 mixed with the row count, in wrapping 64-bit arithmetic.
    const uint64_t seed = (0 * 0x9E3779B97F4A7C15ull) ^ (uint64_t{c.rows.size()} * 0x94D049BB133111EBull) ^
                          (1 * 0xBF58476D1CE4E5B9ull);
    auto est = holdout_split_estimate(c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0, 0.0, 1.0, s, seed);
    ASSERT_TRUE(est);
    EXPECT_NEAR(s.gain, 0.45 * in_sample + 0.55 * (est->first + est->second), 1e-9 * std::fabs(s.gain));
}

TEST(ObliqueSplit, EmptyWithoutTwoEligibleFeaturesOrAnAudit) {
    // This grid yields an oblique split in the diagonal test, so each refusal below comes from the
    // one thing changed.
    GridCase c = grid_case(16, 2, [](int i, int j) { return i + j <= 15 ? -1.0 : 1.0; });
    EXPECT_FALSE(search(c, {0, 1}).is_oblique_split);  // feature 1 constrained
    EXPECT_FALSE(search(c, {}, {0}).is_oblique_split);
    GridCase cat = c;
    cat.data.is_categorical[1] = true;
    EXPECT_FALSE(search(cat).is_oblique_split);
    // A strong diagonal on 50 rows: no audit below 64 rows, so no split.
    GridCase small = c;
    small.rows.resize(50);
    // The totals still cover the full grid at this point. With unit hessians H must come down to
    // 50 to match the shortened list.
    small.G = small.H = 0.0;
    for (uint32_t r : small.rows) {
        small.G += small.grad[r];
        small.H += small.hess[r];
    }
    SplitCandidate s = search(small);
    EXPECT_FALSE(s.is_oblique_split);
    // A found split on this pair reports feature 0 as well, so only is_oblique_split tells the two
    // results apart.
    EXPECT_EQ(s.feature, 0u);
}

TEST(ObliqueSplit, FeaturesNeverPresentTogetherGetNoDirection) {
    // Feature 1 is missing wherever feature 0 is present and vice versa.
    std::vector<std::vector<uint16_t>> cols(2);
    std::vector<double> grad, hess;
    for (int r = 0; r < 200; ++r) {
        const bool first = r % 2 == 0;
        cols[0].push_back(first ? uint16_t(r % 8) : MISSING_BIN);
        cols[1].push_back(first ? MISSING_BIN : uint16_t(r % 8));
        // Both features carry signal on their own half of the rows: bins below 4 get 1, the rest
        // -1. The refusal therefore comes from the lack of shared rows. The 200 rows are 25 full
        // cycles of 8, which makes G exactly 0 in the call below.
        grad.push_back((r % 8) < 4 ? 1.0 : -1.0);
        hess.push_back(1.0);
    }
    BinnedData d = binned_from_columns(cols, 8);
    std::vector<uint32_t> rows = all_rows(200);
    SplitCandidate s = best_split_oblique(d, grad, hess, rows, 0.0, 200.0, 1.0, 0.0, 1.0,
                                          std::vector<uint64_t>{0, 1}, {}, std::nullopt);
    EXPECT_FALSE(s.is_oblique_split);
    EXPECT_EQ(s.feature, 0u);
}

TEST(ObliqueSplit, HistogramScreeningMatchesRowScreening) {
    GridCase c = grid_case(16, 2, [](int i, int j) { return 0.3 * i - 0.7 * j + ((i * j) % 3); });
    std::vector<uint64_t> features{0, 1};
    HistogramPool pool;
    // The layout must be set before a histogram is acquired, and the histogram filled before the
    // search reads it.
    pool.layout = histogram_layout(c.data, features);
    NodeHistogram h = histogram_pool_acquire(pool);
    build_histograms(c.data, c.grad, c.hess, c.rows, features, h);
    SplitCandidate a = search(c);
    // Everything but the last argument equals what search passes, so the results have to agree
    // exactly, without a tolerance.
    SplitCandidate b = best_split_oblique(c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0, 0.0, 1.0,
                                          features, {}, ObliqueHistogramSource{&h, features});
    ASSERT_TRUE(a.is_oblique_split);
    EXPECT_EQ(a.oblique_weights, b.oblique_weights);
    EXPECT_EQ(a.oblique_threshold, b.oblique_threshold);
    EXPECT_EQ(a.gain, b.gain);
}

// The training partition, the binned walk and the raw walk route every row
// of an oblique node alike, missing values included.
TEST(ObliqueSplit, TheThreeRoutersAgree) {
    GridCase c = grid_case(16, 2, [](int i, int j) { return 2 * i - j > 10 ? 1.0 : -1.0; });
    // Bins are stored column by column, so indexes below n_rows touch feature 0 only; 74 of its
    // 512 entries become missing.
    for (uint64_t r = 0; r < c.data.n_rows; r += 7) c.data.bin_indices[r] = MISSING_BIN;
    // Rebuilding from the two columns lets the fixture derive the rest of the data from bins that
    // already include the missing entries.
    c.data = binned_from_columns({std::vector<uint16_t>(c.data.bin_indices.begin(),
                                                        c.data.bin_indices.begin() + c.data.n_rows),
                                  std::vector<uint16_t>(c.data.bin_indices.begin() + c.data.n_rows,
                                                        c.data.bin_indices.end())},
                                 16);
    SplitCandidate s = search(c);
    ASSERT_TRUE(s.is_oblique_split);
    NodeArrays a = node_arrays_with_capacity(3);
    // The root must exist first, as node 0, for the split to be applied to it; with its two
    // children it fills the capacity of 3.
    push_leaf_node(a);
    auto [l, r] = apply_split_candidate(a, 0, s, 0.0);
    a.values[l] = -1.0;
    a.values[r] = 1.0;
    DecisionTree t = into_decision_tree(std::move(a));
    for (uint32_t row : c.rows) {
        const bool left = split_goes_left(s, c.data, row);
        EXPECT_EQ(find_leaf_binned(t, c.data, row), left ? l : r) << row;
        // The raw value is the bin number itself, and NaN stands for a missing entry, so all three
        // routers see the same row.
        std::vector<double> raw(2);
        for (int f = 0; f < 2; ++f) {
            const uint16_t b = c.data.bin_indices[f * c.data.n_rows + row];
            raw[f] = b == MISSING_BIN ? std::nan("") : double(b);
        }
        EXPECT_EQ(leaf_index_raw(t, c.data, raw), left ? l : r) << row;
    }
}

}  // namespace
}  // namespace korvane
