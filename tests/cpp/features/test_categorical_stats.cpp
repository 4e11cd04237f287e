/*
 * Checks when the categorical statistics are fitted and what is left in the model when they are
 * not. A fit that is switched off must return no columns and also wipe tables from an earlier fit,
 * since the apply functions read the model and would otherwise encode new rows from stale
 * statistics.
 */
#include "features/categorical_stats.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace korvane {
namespace {

// A model whose statistic tables hold what an earlier fit could have left.
KorvaneModel model_with_old_tables() {
    // Fills the single, pair and triple tables as well as the fold-evidence ones, so that a field
    // the fits forget to clear shows up in the test.
    KorvaneModel m;
    m.ordered_ctr_prior = 0.4;
    m.ordered_ctr_features = {1};
    m.ordered_ctr_priors = {0.4};
    m.ordered_ctr_maps.resize(1);
    m.ordered_ctr_count_maps.resize(1);
    m.ordered_ctr_pair_features = {{0, 1}};
    m.ordered_ctr_pair_maps.resize(1);
    m.ordered_ctr_pair_count_maps.resize(1);
    m.ordered_ctr_triple_features = {{0, 1, 2}};
    m.ordered_ctr_triple_maps.resize(1);
    m.ordered_ctr_triple_count_maps.resize(1);
    m.cfe_tuples = {{0}};
    m.cfe_tables.resize(1);
    m.cfe_prior = {0.5};
    m.cfe_n_out = 1;
    return m;
}

TEST(CategoricalStats, FitsWithSettingsOffClearTablesAndAddNoColumns) {
    const uint64_t n_rows = 50, n_features = 2;
    const std::vector<double> x(n_rows * n_features, 1.0), y(n_rows, 0.0);
    KorvaneModel m = model_with_old_tables();
    // A categorical column and 50 rows would be enough for fold evidence, so only the unset switch
    // can keep it from fitting.
    m.cat_features = {true, false};  // fold evidence stays off without its switch
    EXPECT_TRUE(fit_ordered_ctr(m, x, y, n_rows, n_features).empty());
    EXPECT_TRUE(fit_cfe(m, x, y, n_rows, n_features).empty());
    EXPECT_EQ(m.ordered_ctr_prior, 0.0);
    EXPECT_TRUE(m.ordered_ctr_features.empty() && m.ordered_ctr_priors.empty() &&
                m.ordered_ctr_maps.empty() && m.ordered_ctr_count_maps.empty());
    EXPECT_TRUE(m.ordered_ctr_pair_features.empty() && m.ordered_ctr_pair_maps.empty() &&
                m.ordered_ctr_pair_count_maps.empty());
    EXPECT_TRUE(m.ordered_ctr_triple_features.empty() && m.ordered_ctr_triple_maps.empty() &&
                m.ordered_ctr_triple_count_maps.empty());
    EXPECT_TRUE(m.cfe_tuples.empty() && m.cfe_tables.empty() && m.cfe_prior.empty());
    EXPECT_EQ(m.cfe_n_out, 0u);
    // With nothing fitted, new rows get no columns either.
    EXPECT_TRUE(apply_ordered_ctr(m, x, n_rows, n_features).empty());
    EXPECT_TRUE(apply_cfe(m, x, n_rows, n_features).empty());
    EXPECT_TRUE(apply_cfe_residual(m, x, n_rows, n_features).empty());
}

TEST(CategoricalStats, FoldEvidenceFitsOnlyWithItsSwitchEnoughRowsAndACategoricalColumn) {
    KorvaneModel m;
    m.cat_fold_evidence = true;
    m.cat_features = {false, true};
    // Forty rows is the lowest count that fits; 39 is refused.
    EXPECT_TRUE(cfe_would_fit(m, 40, 2));
    EXPECT_FALSE(cfe_would_fit(m, 39, 2));
    EXPECT_FALSE(cfe_would_fit(m, 40, 1));  // the flagged column lies past the width
    m.cat_features = {false, false};
    EXPECT_FALSE(cfe_would_fit(m, 1000, 2));
    // Rows and a categorical column within the width are now both present, so the false result
    // comes from the switch alone.
    m.cat_features = {true};
    m.cat_fold_evidence = false;
    EXPECT_FALSE(cfe_would_fit(m, 1000, 2));
}

}  // namespace
}  // namespace korvane
