/*
 * Tests two steps that follow the fold-evidence fit and depend on its tuples. The first demotes
 * raw categorical columns of high cardinality to a mere present-or-missing column, in the training
 * bins, in the binning of new rows and in raw tree prediction. The second fits residual rounds
 * that yield one training column per tuple plus a combined one, and stores full-data tables and a
 * prior in the model for new rows. Without tuples neither step does anything, and the residual fit
 * also clears its old tables.
 */
#include "features/cfe_followup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "../encode/cfe_fixture.hpp"
#include "data/bin_rows.hpp"
#include "data/bin_rule.hpp"
#include "data/binning.hpp"
#include "encode/cfe_evidence.hpp"
#include "encode/cfe_oof.hpp"
#include "encode/cfe_tuple_keys.hpp"
#include "features/fold_evidence.hpp"
#include "predict/predict_raw.hpp"

namespace korvane {
namespace {

// Column 0 numeric, column 1 categorical with `levels` levels (every 13th
// row NaN), column 2 categorical with 3 levels.
struct Rows {
    // x is row-major with three columns; the bins made from it are feature-major, so column c
    // starts at c * n.
    std::vector<double> x, y;
    uint64_t n;
};
Rows level_rows(uint64_t n, uint64_t levels) {
    Rows r{std::vector<double>(n * 3), std::vector<double>(n), n};
    for (uint64_t i = 0; i < n; ++i) {
        r.x[i * 3] = double(i % 97) / 97.0;
        // 31 is prime, so i * 31 runs through all the levels as long as their number is not a
        // multiple of 31. The NaN rows are those with i % 13 == 5: rows 5, 18, 31 and so on.
        r.x[i * 3 + 1] = i % 13 == 5 ? NAN : double((i * 31) % levels);
        r.x[i * 3 + 2] = double(i % 3);
        // The target is at least 1 exactly when i % 3 == 0, since the second term stays below 0.5.
        r.y[i] = (i % 3 == 0 ? 1.0 : 0.0) + 0.5 * r.x[i * 3];
    }
    return r;
}

const std::vector<bool> CATS = {false, true, true};

KorvaneModel followup_model() {
    KorvaneModel m;
    m.cat_features = CATS;
    // Two single-column tuples and their pair. A tuple needs all its columns present to give a row
    // a key, so one NaN can remove a row from several tuples.
    m.cfe_tuples = {{1}, {2}, {1, 2}};
    return m;
}

BinnedData bins_of(const Rows& r) { return binned_data_new(r.x, r.n, 3, 32, CATS, 0); }

TEST(CfeFollowup, DemotionTakesColumnsAboveTheCardinalityThreshold) {
    struct Case {
        uint64_t levels;
        bool demote_raw, tuples, demoted;
    };
    const Case cases[] = {
        {64, true, true, true},    // 64 levels: cardinality 65 > 64
        {63, true, true, false},   // cardinality 64
        {64, false, true, false},  // switched off
        {64, true, false, false},  // no fold-evidence tuples
    };
    for (const Case& c : cases) {
        const Rows r = level_rows(640, c.levels);
        KorvaneModel m = followup_model();
        m.cfe_demote_raw = c.demote_raw;
        if (!c.tuples) m.cfe_tuples.clear();
        BinnedData d = bins_of(r);
        const BinnedData before = d;
        // Makes sure that the NaN rows did not remove a level altogether, as the cases sit right
        // at the threshold and one lost level would change their outcome.
        ASSERT_EQ(d.bin_edges[1].size(), c.levels);
        demote_raw_categorical_columns(m, d, 3);
        if (!c.demoted) {
            EXPECT_EQ(d.bin_indices, before.bin_indices) << c.levels;
            EXPECT_EQ(d.bin_edges, before.bin_edges) << c.levels;
            continue;
        }
        // The level list shrinks to a single entry. The column stays categorical for splits but
        // leaves the categorical lookup, while its present and missing counts do not change.
        EXPECT_EQ(d.bin_edges[1], (std::vector<double>{0.0}));
        EXPECT_TRUE(d.is_categorical[1]);
        EXPECT_FALSE(d.cll_is_categorical[1]);
        EXPECT_TRUE(d.cll_is_categorical[2]);
        EXPECT_EQ(d.cll_hash_bins, before.cll_hash_bins);
        EXPECT_EQ(d.feature_non_missing_count, before.feature_non_missing_count);
        EXPECT_EQ(d.cat_demoted, (std::vector<bool>{false, true, false}));
        // NaN rows stay missing, all others fall into bin 0; the other columns stay.
        for (uint64_t i = 0; i < r.n; ++i)
            EXPECT_EQ(d.bin_indices[r.n + i], i % 13 == 5 ? MISSING_BIN : 0) << i;
        EXPECT_TRUE(std::equal(d.bin_indices.begin() + 2 * r.n, d.bin_indices.end(),
                               before.bin_indices.begin() + 2 * r.n));
        // The bins were rewritten in place, so the non-missing index has to carry the new bin
        // values as well. A rebuild on a copy is the reference.
        BinnedData rebuilt = d;
        rebuild_non_missing_index(rebuilt);
        EXPECT_EQ(d.non_missing_bin_values, rebuilt.non_missing_bin_values);
        // The persisted state alone says which columns are demoted.
        BinnedData loaded = d;
        // Drops the flags and derives them again from the remaining fields, as a loaded model
        // must. This works only while a demoted column can be told apart by its edges and
        // categorical flags.
        loaded.cat_demoted.clear();
        mark_demoted_columns(loaded, CATS);
        EXPECT_EQ(loaded.cat_demoted, d.cat_demoted);
    }
}

TEST(CfeFollowup, AHashedLookupColumnIsDemotedWhateverItsLevels) {
    const Rows r = level_rows(200, 5);
    KorvaneModel m = followup_model();
    BinnedData d = bins_of(r);
    // Column 2 as a numeric column behind hashed lookup bins.
    d.is_categorical[2] = false;
    // Three edges are far below the threshold, so it is the lookup flag set below, not the number
    // of levels, that leads to demotion.
    d.bin_edges[2] = {0.5, 1.5, 2.0};
    d.cll_is_categorical[2] = true;
    demote_raw_categorical_columns(m, d, 3);
    EXPECT_EQ(d.bin_edges[2], (std::vector<double>{0.0}));
    EXPECT_FALSE(d.cll_is_categorical[2]);
    EXPECT_EQ(d.bin_edges[1].size(), 5u);  // 5 levels stay
    for (uint64_t i = 0; i < r.n; ++i) EXPECT_EQ(d.bin_indices[2 * r.n + i], 0u);
    // Numeric rule on edges [0.0]: every present value of new rows in bin 0 too.
    EXPECT_EQ(numeric_bin(7.0, d.bin_edges[2]), 0u);
}

TEST(CfeFollowup, DemotedColumnsOfNewRowsArePresentOrMissing) {
    const Rows r = level_rows(640, 64);
    KorvaneModel m = followup_model();
    BinnedData d = bins_of(r);
    demote_raw_categorical_columns(m, d, 3);
    // Present values training never saw, and 0.0 itself, fall into bin 0.
    const std::vector<double> fresh = {0.1, 12345.0, 1.0,  //
                                       0.2, NAN, 2.0,      //
                                       0.3, 0.0, 7.0};
    // The result is feature-major with three rows: entries 3 to 5 are column 1, and entry 8 is
    // column 2 of the last row.
    const std::vector<uint16_t> col = bin_rows_feature_major(fresh, 3, 3, d.bin_edges, d.is_categorical,
                                                             d.cat_overflow, d.cat_demoted);
    EXPECT_EQ(std::vector<uint16_t>(col.begin() + 3, col.begin() + 6), (std::vector<uint16_t>{0, MISSING_BIN, 0}));
    // Column 2 keeps exact matching: 7 is no level.
    EXPECT_EQ(col[8], MISSING_BIN);
    // The same bins in row-major order, so column 1 of row i sits at i * 3 + 1 here and at 3 + i
    // above.
    const std::vector<uint16_t> row = bin_rows_row_major(fresh, 3, 3, d.bin_edges, d.is_categorical,
                                                         d.cat_overflow, d.cat_demoted);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(row[i * 3 + 1], col[3 + i]);
    const std::vector<uint16_t> lookup = bin_lookup_rows(fresh, 3, 3, d.is_categorical, d.bin_edges,
                                                         d.cat_overflow, d.cat_demoted);
    EXPECT_EQ(std::vector<uint16_t>(lookup.begin() + 3, lookup.begin() + 6), (std::vector<uint16_t>{0, MISSING_BIN, 0}));

    // The raw road: a present-vs-missing split on the demoted column sends
    // every present value left and NaN right.
    DecisionTree t;
    // A root that splits on column 1, with leaf 1 worth -1 on the left and leaf 2 worth 1 on the
    // right.
    t.split_features = {1, LEAF_FEATURE, LEAF_FEATURE};
    t.split_bins = {0, 0, 0};
    t.values = {0.0, -1.0, 1.0};
    t.left_children = {1, 0, 0};
    t.right_children = {2, 0, 0};
    // The root sends missing values right. Together with the mask below, this makes the split a
    // pure test for presence.
    t.missing_goes_left = {false, true, true};
    t.is_oblique_split = {false, false, false};
    t.is_cat_split = {true, false, false};
    // Bit 0 of the root's mask is set, so bin 0, which holds all present values of a demoted
    // column, goes left.
    t.cat_left_masks = {{1}, {}, {}};
    t.oblique_features.assign(6, NO_FEATURE);
    t.oblique_weights.assign(6, 0.0f);
    t.oblique_thresholds.assign(3, 0.0f);
    t.cat_lookups.resize(3);
    t.node_h_sum = {2, 1, 1};
    t.node_count = {2, 1, 1};
    t.cat_pair_feat2.assign(3, NO_FEATURE);
    for (uint64_t i = 0; i < 3; ++i) {
        const std::span<const double> one(fresh.data() + i * 3, 3);
        // Rows 0 and 2 have 12345.0 and 0.0 in column 1 and must both reach leaf 1; row 1 has NaN
        // and reaches leaf 2. Value and leaf index are checked separately because two functions
        // walk the tree.
        EXPECT_EQ(tree_value_raw(t, 0, d, one), i == 1 ? 1.0 : -1.0) << i;
        EXPECT_EQ(leaf_index_raw(t, d, one), i == 1 ? 2u : 1u) << i;
    }
}

TEST(CfeFollowup, FoldCountOfTheResidualRun) {
    struct Case {
        uint64_t folds, n_rows, f;
    };
    // The result stays between 2 and 16: requests for 0 or 1 rise to 2 and a request for 40 falls
    // to 16. Too few rows also lower it, as 15 rows turn 5 folds into 2.
    for (Case c : {Case{5, 80, 5}, Case{0, 80, 2}, Case{1, 80, 2}, Case{40, 1000, 16}, Case{5, 15, 2}})
        EXPECT_EQ(cfe_fold_count(c.folds, c.n_rows), c.f) << c.folds << " " << c.n_rows;
}

TEST(CfeFollowup, ResidualRoundsRunOnlyWhereTheyApply) {
    struct Case {
        const char* task;
        uint64_t rounds, n_rows;
        bool tuples, runs;
    };
    // Four conditions must hold together: a regression or binary task, at least one round, at
    // least 80 rows and some tuples. Each false case breaks just one of them.
    const Case cases[] = {
        {"regression", 2, 80, true, true},   {"binary", 2, 80, true, true},
        {"regression", 2, 79, true, false},  {"regression", 0, 200, true, false},
        {"regression", 2, 200, false, false}, {"poisson", 2, 200, true, false},
        {"multiclass", 2, 200, true, false},
    };
    for (const Case& c : cases) {
        const Rows r = level_rows(c.n_rows, 7);
        KorvaneModel m = followup_model();
        m.task = c.task;
        m.cfe_residual_rounds = c.rounds;
        if (!c.tuples) m.cfe_tuples.clear();
        // Leftovers of an earlier fit. A run must replace them and a skipped run must reset them,
        // or new rows would be encoded from tables that do not belong to this model.
        m.cfe_resid_tables.resize(1);
        m.cfe_resid_prior = 5.0;
        std::vector<double> y = r.y;
        // Reduces the target to 0 and 1, which marks the rows with i % 3 == 0.
        if (std::string(c.task) == "binary")
            for (double& v : y) v = v >= 1.0 ? 1.0 : 0.0;
        const auto cols = fit_cfe_residual(m, bins_of(r), r.x, y, r.n, 3);
        if (!c.runs) {
            EXPECT_TRUE(cols.empty()) << c.task << " " << c.n_rows;
            EXPECT_TRUE(m.cfe_resid_tables.empty());
            EXPECT_EQ(m.cfe_resid_prior, 0.0);
            continue;
        }
        // T tuples: T columns and the combined one.
        EXPECT_EQ(cols.size(), 4u) << c.task;
        EXPECT_EQ(m.cfe_resid_tables.size(), 3u);
        EXPECT_NE(m.cfe_resid_prior, 5.0);
    }
}

TEST(CfeFollowup, ResidualTablesShareTheTupleKeysAndCountEveryKeyedRow) {
    Rows r = level_rows(400, 6);
    // Set before binning and fitting, so that bins, keys and tables all see the same missing
    // values.
    r.x[1 * 3 + 2] = NAN;  // row 1 has no key in tuples {2} and {1, 2}
    r.x[5 * 3 + 2] = NAN;  // row 5 (NaN in column 1) has no key at all
    KorvaneModel m = followup_model();
    m.cfe_residual_rounds = 3;
    m.cfe_smooth = 10.0;
    const auto cols = fit_cfe_residual(m, bins_of(r), r.x, r.y, r.n, 3);
    ASSERT_EQ(cols.size(), 4u);
    const double q = m.cfe_resid_prior;
    for (std::size_t t = 0; t < 3; ++t) {
        const std::vector<int64_t> keys = cfe_tuple_keys(r.x, r.n, 3, m.cfe_tuples[t]);
        // Counts the keys by hand over all rows, not per fold. The stored tables must match this,
        // because they serve new rows, for which no fold has to be left out.
        std::map<int64_t, double> counts;
        for (int64_t k : keys)
            if (k != CFE_MISSING_KEY) counts[k] += 1.0;
        ASSERT_EQ(m.cfe_resid_tables[t].size(), counts.size()) << t;
        for (const auto& [key, entry] : m.cfe_resid_tables[t]) {
            EXPECT_EQ(entry.count, counts.at(key));
            // One sum per key, since the residual has a single output.
            ASSERT_EQ(entry.sums.size(), 1u);
        }
        for (uint64_t i = 0; i < r.n; ++i) {
            if (keys[i] == CFE_MISSING_KEY) {
                // A row without a key contributes exactly 0 to the combined column, not the prior.
                EXPECT_EQ(cols[t][i], 0.0) << t << " " << i;
            }
        }
    }
    // Row 5 has no valid key: its combined column is q.
    EXPECT_EQ(cols[3][5], q);
    // The combined column is q plus the sum of the tuple columns divided by the number of tuples
    // to the power 0.723, about 2.21 for three tuples. With no valid key the sum is 0 and only q
    // remains, as in row 5.
    const double scale = std::pow(3.0, 0.723);
    for (uint64_t i = 0; i < r.n; i += 37)
        EXPECT_DOUBLE_EQ(cols[3][i], q + (cols[0][i] + cols[1][i] + cols[2][i]) / scale) << i;
    // New rows read the full-data tables.
    const DerivedColumns applied = apply_cfe_residual(m, r.x, r.n, 3);
    ASSERT_EQ(applied.size(), 4u);
    const std::vector<int64_t> keys0 = cfe_tuple_keys(r.x, r.n, 3, m.cfe_tuples[0]);
    // Row 0 has no NaN, so its key is sure to be in the table. The expected value is rebuilt from
    // the stored count and sum with the smoothing of 10 set above.
    const CfeEntryView e = m.cfe_resid_tables[0].at(keys0[0]);
    EXPECT_DOUBLE_EQ(applied[0][0], cfe_residual_value(e.count, e.sums[0], 10.0, q));
}

TEST(CfeFollowup, ResidualColumnsDoNotDependOnThePool) {
    const Rows r = level_rows(3000, 9);
    auto run = [&] {
        KorvaneModel m = followup_model();
        m.task = "regression";
        m.cfe_residual_rounds = 2;
        auto cols = fit_cfe_residual(m, bins_of(r), r.x, r.y, r.n, 3);
        return std::make_pair(cols, m.cfe_resid_prior);
    };
    // The pair holds the training columns and the prior, and both must be bit-equal for one thread
    // and six.
    EXPECT_EQ(test::on_threads(1, run), test::on_threads(6, run));
    // Another seed gives other folds, hence other training columns.
    KorvaneModel other = followup_model();
    other.cfe_residual_rounds = 2;
    other.seed = 7;
    // Shows that the seed really reaches the fold assignment; if it were ignored, the comparison
    // above would still pass.
    EXPECT_NE(fit_cfe_residual(other, bins_of(r), r.x, r.y, r.n, 3), test::on_threads(1, run).first);
}

}  // namespace
}  // namespace korvane
