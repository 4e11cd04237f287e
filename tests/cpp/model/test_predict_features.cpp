/*
 * Checks the step that prepares rows for prediction: a model without derived feature tables gets
 * its rows back unchanged, and a model with one is refused with a logic_error naming the table.
 */
#include "model/predict_features.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {
namespace {

TEST(PredictFeatures, IdentityWithoutDerivedTables) {
    KorvaneModel m;
    EXPECT_FALSE(has_derived_feature_tables(m));
    // Three rows of width 2 use six values, so the trailing 99 must not reach the output.
    const std::vector<double> x = {1, 2, 3, 4, 5, 6, 99};  // one value past the rows
    WidenedRows w = build_predict_features(m, x, 3, 2);
    EXPECT_EQ(w.width, 2u);
    EXPECT_EQ(w.values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(build_predict_features(m, {}, 0, 4).values.empty());
}

TEST(PredictFeatures, DerivedTablesAreRefusedByName) {
    struct Case {
        const char* table;
        void (*set)(KorvaneModel&);
    };
    // Each setter fills one table of a fresh model, so the error can only come from that table.
    const Case cases[] = {
        {"numeric_interaction_pairs", [](KorvaneModel& m) { m.numeric_interaction_pairs = {{0, 1}}; }},
        {"categorical_interaction_pairs",
         [](KorvaneModel& m) { m.categorical_interaction_pairs = {{0, 1}}; }},
        {"ordered_ctr_features", [](KorvaneModel& m) { m.ordered_ctr_features = {0}; }},
        {"ordered_ctr_pair_features", [](KorvaneModel& m) { m.ordered_ctr_pair_features = {{0, 1}}; }},
        {"ordered_ctr_triple_features",
         [](KorvaneModel& m) { m.ordered_ctr_triple_features = {{0, 1, 2}}; }},
        {"cfe_tuples", [](KorvaneModel& m) { m.cfe_tuples = {{0, 1}}; }},
        {"cfe_resid_tables", [](KorvaneModel& m) { m.cfe_resid_tables.resize(1); }},
    };
    const std::vector<double> x = {1, 2};
    for (const Case& c : cases) {
        KorvaneModel m;
        c.set(m);
        EXPECT_TRUE(has_derived_feature_tables(m)) << c.table;
        // Caught by hand because the message is inspected too; an exception of another type leaves
        // the loop and fails the test.
        try {
            build_predict_features(m, x, 1, 2);
            // Non-fatal, so the remaining tables are still tried.
            ADD_FAILURE() << c.table << " was not refused";
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.table), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace korvane
