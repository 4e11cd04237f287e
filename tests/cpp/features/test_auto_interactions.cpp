/*
 * Tests the step that searches for useful column pairs and appends them to the binned data as new
 * columns. Numeric pairs become products with quantile edges, and categorical pairs become hashes
 * whose distinct values are the levels. The call changes both the model, which records pairs and
 * edges, and the BinnedData, which gains one column per pair, so a test needs a fresh copy of each
 * for every run. Synthetic rows plant the pair (0, 1), which should then head the list.
 */
#include "features/auto_interactions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../encode/cfe_fixture.hpp"
#include "data/bin_rows.hpp"
#include "data/binning.hpp"
#include "features/interaction_values.hpp"

namespace korvane {
namespace {

// x is row-major, so column c of row i is x[i * f + c]. The bins built from it are feature-major,
// with column c of row i at c * n + i.
struct Rows {
    std::vector<double> x, y;
    uint64_t n, f;
};

// Numeric columns 0..f-1 of noise; y = x0 * x1 plus a little noise.
Rows product_rows(uint64_t n, uint64_t f, uint64_t seed = 1) {
    // One generator fills the whole of x first and then the noise of y, so the seed fixes the data
    // only as long as this order of draws stays.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    Rows r{std::vector<double>(n * f), std::vector<double>(n), n, f};
    for (double& v : r.x) v = nd(rng);
    for (uint64_t i = 0; i < n; ++i) r.y[i] = r.x[i * f] * r.x[i * f + 1] + 0.1 * nd(rng);
    return r;
}

// Columns 0-2 categorical (4, 3 and 5 levels), column 3 numeric; a binary
// target driven by the pair (0, 1).
Rows categorical_rows(uint64_t n, uint64_t seed = 2) {
    std::mt19937_64 rng(seed);
    Rows r{std::vector<double>(n * 4), std::vector<double>(n), n, 4};
    for (uint64_t i = 0; i < n; ++i) {
        double* row = &r.x[i * 4];
        row[0] = double(rng() % 4);
        row[1] = double(rng() % 3);
        row[2] = double(rng() % 5);
        row[3] = double(rng() % 1000) / 1000.0;
        // An even level sum gives a target of 1 in about 80% of rows, an odd one in about 20%.
        // Column 0 alone tells little: with an even level, two of the three levels of column 1
        // make the sum even, so the rate is about 0.6 against 0.4. The pair together separates 0.8
        // from 0.2.
        const bool hot = (int(row[0]) + int(row[1])) % 2 == 0;
        r.y[i] = (rng() % 10) < (hot ? 8u : 2u) ? 1.0 : 0.0;
    }
    return r;
}

BinnedData raw_bins(const Rows& r, const std::vector<bool>& cat) {
    return binned_data_new(r.x, r.n, r.f, base_bin_count(256, r.n), cat, 0);
}

KorvaneModel interaction_model(const char* task) {
    KorvaneModel m;
    m.task = task;
    m.max_depth = 4;
    return m;
}

TEST(AutoInteractions, PreliminaryRoundsDependOnTheRowCount) {
    struct Case {
        uint64_t n_rounds, n_rows, rounds;
    };
    // Below 5000 rows the count is the requested rounds capped at 15, so 3 stays 3 and 100 becomes
    // 15. At exactly 5000 rows a request for 20 drops to 6. Zero rounds stay zero.
    for (Case c : {Case{20, 4999, 15}, Case{20, 5000, 6}, Case{3, 4999, 3}, Case{0, 100, 0}, Case{100, 1, 15}})
        EXPECT_EQ(preliminary_round_count(c.n_rounds, c.n_rows), c.rounds) << c.n_rows;
}

TEST(AutoInteractions, APlantedProductComesFirstAndItsColumnFollowsTheRawOnes) {
    const Rows r = product_rows(1000, 5);
    KorvaneModel m = interaction_model("regression");
    m.auto_interactions = true;
    m.max_interaction_features = 1;
    // These two fields are filled with leftovers that describe an earlier set of columns. The call
    // must empty them, since the feature list changes underneath them.
    m.feature_usage_ema = {1.0};
    m.sumdiff_pairs = {{0, 1}};
    BinnedData d = raw_bins(r, {});
    add_auto_interaction_features(m, d, r.x, r.y, r.n, r.f, 20);
    ASSERT_EQ(m.numeric_interaction_pairs, (U64PairList{{0, 1}}));
    EXPECT_TRUE(m.feature_usage_ema.empty());
    EXPECT_TRUE(m.sumdiff_pairs.empty());
    EXPECT_TRUE(m.categorical_interaction_pairs.empty());
    EXPECT_EQ(d.n_features, 6u);
    // The added column counts as a raw feature too, so both totals move from 5 to 6.
    EXPECT_EQ(d.n_raw_features, 6u);
    // The column is the product binned with fresh quantile edges, which the model keeps.
    std::vector<double> product(r.n);
    for (uint64_t i = 0; i < r.n; ++i) product[i] = interaction_product(r.x[i * 5], r.x[i * 5 + 1]);
    // Builds the expected result separately, by binning the raw columns and appending the product
    // by hand, so that indices and edges can be compared in full. Index 5 is the first column
    // after the raw ones.
    BinnedData expected = raw_bins(r, {});
    append_quantile_columns(expected, {product}, base_bin_count(m.num_bins, r.n));
    EXPECT_EQ(d.bin_indices, expected.bin_indices);
    EXPECT_EQ(d.bin_edges, expected.bin_edges);
    EXPECT_EQ(m.numeric_interaction_edges, (std::vector<std::vector<double>>{d.bin_edges[5]}));
}

TEST(AutoInteractions, ZeroFeaturesMeansTenAndTheListNeverRepeatsAPair) {
    const Rows r = product_rows(600, 7, 3);
    auto pairs_with = [&](uint64_t k) {
        KorvaneModel m = interaction_model("regression");
        m.auto_interactions = true;
        m.max_interaction_features = k;
        // Model and bins are made anew for each k because the call appends to them; reusing d
        // would add the second run's columns on top of the first's.
        BinnedData d = raw_bins(r, {});
        add_auto_interaction_features(m, d, r.x, r.y, r.n, r.f, 15);
        EXPECT_EQ(d.n_features, r.f + m.numeric_interaction_pairs.size());
        return m.numeric_interaction_pairs;
    };
    const U64PairList ten = pairs_with(10), zero = pairs_with(0), two = pairs_with(2);
    EXPECT_EQ(zero, ten);
    EXPECT_GT(ten.size(), 2u);
    // Seven columns offer 21 pairs, so ten is a real cap here. Fewer are allowed.
    EXPECT_LE(ten.size(), 10u);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], (U64Pair{0, 1}));
    for (std::size_t i = 0; i < ten.size(); ++i) {
        // With the smaller index first, (a, b) and (b, a) cannot both appear, so the plain
        // inequality below is enough to rule out repeats.
        EXPECT_LT(ten[i].first, ten[i].second);
        for (std::size_t j = i + 1; j < ten.size(); ++j) EXPECT_NE(ten[i], ten[j]);
    }
}

TEST(AutoInteractions, WithoutRoundsOnlyTheScreenAddsPairs) {
    const Rows r = product_rows(400, 3, 4);
    KorvaneModel m = interaction_model("binary");
    m.auto_interactions = true;
    m.auto_cat_interactions = true;
    std::vector<double> y(r.n);
    // Turns the target into the sign of the noisy product, which still carries the signal of the
    // pair (0, 1) and suits the binary task.
    for (uint64_t i = 0; i < r.n; ++i) y[i] = r.y[i] > 0 ? 1.0 : 0.0;
    BinnedData d = raw_bins(r, {});
    // Zero rounds mean no preliminary trees to take pairs from. The categorical option is on as
    // well, but no column is flagged categorical, so it has nothing to hash.
    add_auto_interaction_features(m, d, r.x, y, r.n, r.f, 0);
    EXPECT_EQ(m.numeric_interaction_pairs, (U64PairList{{0, 1}}));
    EXPECT_TRUE(m.categorical_interaction_pairs.empty());
}

TEST(AutoInteractions, HashColumnsByTaskAndCandidates) {
    const Rows r = categorical_rows(2000);
    const std::vector<bool> cat = {true, true, true, false};
    struct Case {
        const char* task;
        bool numeric_on, hashes;
    };
    const Case cases[] = {
        {"binary", false, true},
        {"multiclass", false, true},
        {"rank", false, true},
        {"regression", false, false},
        {"poisson", false, false},
        // Both options under "regression": numeric pairs only (one numeric
        // candidate here, so none), never hashes.
        {"regression", true, false},
    };
    for (const Case& c : cases) {
        KorvaneModel m = interaction_model(c.task);
        m.cat_features = cat;
        m.auto_cat_interactions = true;
        m.auto_interactions = c.numeric_on;
        BinnedData d = raw_bins(r, cat);
        add_auto_interaction_features(m, d, r.x, r.y, r.n, r.f, 10);
        // Column 3 is the only numeric candidate, and one column cannot form a pair, so this holds
        // whatever the options are.
        EXPECT_TRUE(m.numeric_interaction_pairs.empty()) << c.task;
        if (!c.hashes) {
            EXPECT_TRUE(m.categorical_interaction_pairs.empty()) << c.task;
            EXPECT_EQ(d.n_features, 4u) << c.task;
            continue;
        }
        ASSERT_FALSE(m.categorical_interaction_pairs.empty()) << c.task;
        EXPECT_EQ(m.categorical_interaction_pairs[0], (U64Pair{0, 1})) << c.task;
        ASSERT_EQ(d.n_features, 4u + m.categorical_interaction_pairs.size());
        EXPECT_EQ(d.n_raw_features, d.n_features);
        // Levels are the sorted distinct hashes of the training rows; bins index them.
        for (std::size_t k = 0; k < m.categorical_interaction_pairs.size(); ++k) {
            // Recomputes the hashes from the raw values. The sorted distinct ones must equal both
            // the edges kept in the model and those in the binned data, because new rows can only
            // be matched to the levels the model remembers.
            const auto [a, b] = m.categorical_interaction_pairs[k];
            std::vector<double> hashes(r.n);
            for (uint64_t i = 0; i < r.n; ++i) hashes[i] = interaction_hash(r.x[i * 4 + a], r.x[i * 4 + b]);
            std::vector<double> levels = hashes;
            std::sort(levels.begin(), levels.end());
            levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
            EXPECT_EQ(m.categorical_interaction_edges[k], levels);
            EXPECT_EQ(d.bin_edges[4 + k], levels);
            EXPECT_TRUE(d.is_categorical[4 + k]);
            // Checks a sample of rows in the feature-major layout: the bin is a position in the
            // level list, so looking it up must return the row's own hash.
            for (uint64_t i = 0; i < r.n; i += 97)
                EXPECT_EQ(levels[d.bin_indices[(4 + k) * r.n + i]], hashes[i]);
        }
    }
}

TEST(AutoInteractions, AHashColumnKeepsMissingRows) {
    const Rows r = categorical_rows(50);
    BinnedData d = raw_bins(r, {true, true, true, false});
    const std::vector<double> nan_only(50, NAN);
    // A column without a single present value still gets one placeholder level, 0.0, instead of an
    // empty list, while its rows all stay missing.
    EXPECT_EQ(append_hash_column(d, nan_only), (std::vector<double>{0.0}));
    std::vector<double> some = {3.0, NAN, 44.0, 3.0};
    // Pads to the 50 rows of d. The levels are 3 and 44, so row 2 falls in bin 1, row 1 stays
    // missing and 49 rows count as present.
    some.resize(50, 3.0);
    EXPECT_EQ(append_hash_column(d, some), (std::vector<double>{3.0, 44.0}));
    ASSERT_EQ(d.n_features, 6u);
    EXPECT_EQ(d.n_raw_features, 6u);
    for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(d.bin_indices[4 * 50 + i], MISSING_BIN);
    EXPECT_EQ(d.bin_indices[5 * 50 + 1], MISSING_BIN);
    EXPECT_EQ(d.bin_indices[5 * 50 + 2], 1u);
    EXPECT_EQ(d.feature_non_missing_count[4], 0u);
    EXPECT_EQ(d.feature_non_missing_count[5], 49u);
    EXPECT_TRUE(d.feature_has_missing[5]);
    // The non-missing index covers the new columns as a rebuild would.
    BinnedData rebuilt = d;
    // Rebuilding on a copy gives the reference for the index that was extended in place; offsets,
    // rows and bin values must all agree.
    rebuild_non_missing_index(rebuilt);
    EXPECT_EQ(d.non_missing_offsets, rebuilt.non_missing_offsets);
    EXPECT_EQ(d.non_missing_row_indices, rebuilt.non_missing_row_indices);
    EXPECT_EQ(d.non_missing_bin_values, rebuilt.non_missing_bin_values);
}

TEST(AutoInteractions, ResultsDoNotDependOnThePool) {
    const Rows r = product_rows(6000, 6, 5);
    auto run = [&] {
        KorvaneModel m = interaction_model("regression");
        m.auto_interactions = true;
        BinnedData d = raw_bins(r, {});
        add_auto_interaction_features(m, d, r.x, r.y, r.n, r.f, 10);
        return std::make_pair(m.numeric_interaction_pairs, d.bin_edges);
    };
    // One thread and six must give equal pairs and bit-equal edges, which would fail if the order
    // of parallel sums or the breaking of ties depended on scheduling.
    EXPECT_EQ(test::on_threads(1, run), test::on_threads(6, run));
}

}  // namespace
}  // namespace korvane
