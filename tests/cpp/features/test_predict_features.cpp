/*
 * Checks how raw rows are widened before prediction. build_predict_features copies the raw cells
 * of each row and appends the numeric products, the categorical hashes and then the ordered_ctr
 * columns, with the pairs in the order the model lists them. The order matters because trees
 * address columns by position. Tables naming a column outside the row must raise
 * std::invalid_argument, and the checks also cover NaN cells, empty input and input with spare
 * values.
 */
#include "features/predict_features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/interaction_values.hpp"

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(PredictFeatures, IdentityWithoutDerivedTables) {
    KorvaneModel m;
    EXPECT_FALSE(has_derived_feature_tables(m));
    // The row and column counts set how much is read, so the seventh value must not show up in the
    // result.
    const std::vector<double> x = {1, 2, 3, 4, 5, 6, 99};  // one value past the rows
    WidenedRows w = build_predict_features(m, x, 3, 2);
    EXPECT_EQ(w.width, 2u);
    EXPECT_EQ(std::vector<double>(w.values.begin(), w.values.end()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(build_predict_features(m, {}, 0, 4).values.empty());
}

TEST(PredictFeatures, InteractionValues) {
    struct Case {
        double a, b, hash;
    };
    // Both values are cut to whole numbers, then a * 67 is xored with b * 97 and the low eight
    // bits are kept. For (3, 5) that is 201 ^ 485 = 300, and 300 & 255 = 44. Swapping the two
    // gives 108, so the order of a pair matters.
    const Case cases[] = {
        {3, 5, 44}, {5, 3, 108}, {2.9, 5.99, 99}, {-1, 2, 127}, {0, 0, 0},
        // Infinities saturate to the i64 ends before the wrapping products.
        {INFINITY, 1, double(((97u) ^ (uint64_t(INT64_MAX) * 67u)) & 0xFFu)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(interaction_hash(c.a, c.b), c.hash) << c.a << ", " << c.b;
        // The product uses the uncut values, so 2.9 and 5.99 are multiplied as they are.
        EXPECT_EQ(interaction_product(c.a, c.b), c.a * c.b);
    }
    EXPECT_TRUE(std::isnan(interaction_hash(NaN, 1)));
    EXPECT_TRUE(std::isnan(interaction_hash(1, NaN)));
    EXPECT_TRUE(std::isnan(interaction_product(NaN, 1)));
    EXPECT_TRUE(std::isnan(interaction_product(2, NaN)));
    EXPECT_TRUE(std::isinf(interaction_product(INFINITY, 2)));
}

TEST(PredictFeatures, WidensRowsWithInteractionColumnsInTrainingOrder) {
    KorvaneModel m;
    // Listed out of column order on purpose of the check: row one must give 2 * 5 = 10 before 2 *
    // 3 = 6, which sorted pairs would reverse.
    m.numeric_interaction_pairs = {{0, 2}, {0, 1}};
    m.categorical_interaction_pairs = {{1, 2}};
    EXPECT_TRUE(has_derived_feature_tables(m));
    const std::vector<double> x = {2, 3, 5,  //
                                   NaN, 4, 1};
    WidenedRows w = build_predict_features(m, x, 2, 3);
    ASSERT_EQ(w.width, 6u);
    ASSERT_EQ(w.values.size(), 12u);
    const std::vector<double> first = {2, 3, 5, 10, 6, 44};
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(w.values[j], first[j]) << j;
    // A NaN in column 0 reaches only the pairs that read it.
    EXPECT_TRUE(std::isnan(w.values[6]));
    // The second row starts at index 6. Its products at 9 and 10 both read column 0 and become
    // NaN; the hash at 11 reads only columns 1 and 2.
    EXPECT_EQ(w.values[7], 4);
    EXPECT_EQ(w.values[8], 1);
    EXPECT_TRUE(std::isnan(w.values[9]));
    EXPECT_TRUE(std::isnan(w.values[10]));
    EXPECT_EQ(w.values[11], interaction_hash(4, 1));

    // Without rows there are no values, but the width still reports the 3 raw and 3 derived
    // columns.
    WidenedRows none = build_predict_features(m, {}, 0, 3);
    EXPECT_EQ(none.width, 6u);
    EXPECT_TRUE(none.values.empty());
}

TEST(PredictFeatures, PairPastTheRowWidthIsRefused) {
    KorvaneModel m;
    // With three columns the last valid index is 2, so 3 is the first one out of range.
    m.categorical_interaction_pairs = {{1, 3}};
    const std::vector<double> x = {1, 2, 3};
    EXPECT_THROW(build_predict_features(m, x, 1, 3), std::invalid_argument);
    // Emptied so that the second refusal can come only from the numeric table.
    m.categorical_interaction_pairs.clear();
    m.numeric_interaction_pairs = {{3, 0}};
    EXPECT_THROW(build_predict_features(m, x, 1, 3), std::invalid_argument);
}

TEST(PredictFeatures, OrderedStatisticColumnsFollowTheInteractionsAndCountTowardTheWidth) {
    KorvaneModel m;
    m.numeric_interaction_pairs = {{0, 1}};
    m.ordered_ctr_prior = 0.5;
    m.ordered_ctr_features = {1};
    m.ordered_ctr_priors = {0.5};
    m.ordered_ctr_maps = {{{3, 0.75}}};
    // Counts are handed on as stored: the map holds 2.0 and the widened row shows 2.0, with no
    // logarithm taken here.
    m.ordered_ctr_count_maps = {{{3, 2.0}}};
    EXPECT_TRUE(has_derived_feature_tables(m));
    EXPECT_EQ(derived_column_count(m), 3u);
    const std::vector<double> x = {2, 3,  //
                                   1, 8};
    // Each row has 2 raw cells, 1 product, 1 value and 1 count. In the second row 8 is an unseen
    // key, so it gets the prior 0.5 and a count of 0.
    WidenedRows w = build_predict_features(m, x, 2, 2);
    ASSERT_EQ(w.width, 5u);
    EXPECT_EQ(std::vector<double>(w.values.begin(), w.values.end()),
              (std::vector<double>{2, 3, 6, 0.75, 2.0, 1, 8, 8, 0.5, 0.0}));
}

TEST(PredictFeatures, OrderedStatisticColumnsPastTheRowWidthAreRefused) {
    struct Case {
        const char* table;
        void (*set)(KorvaneModel&);
    };
    // Only the feature lists are filled, not their maps, so the refusal must rest on the column
    // numbers alone.
    const Case cases[] = {
        {"ordered_ctr_features", [](KorvaneModel& m) { m.ordered_ctr_features = {0, 2}; }},
        {"ordered_ctr_pair_features", [](KorvaneModel& m) { m.ordered_ctr_pair_features = {{0, 2}}; }},
        {"ordered_ctr_triple_features",
         [](KorvaneModel& m) { m.ordered_ctr_triple_features = {{0, 1, 2}}; }},
    };
    const std::vector<double> x = {1, 2};
    for (const Case& c : cases) {
        KorvaneModel m;
        c.set(m);
        EXPECT_TRUE(has_derived_feature_tables(m)) << c.table;
        // A plain try block, because the message is compared too: it has to name the table at
        // fault. ADD_FAILURE catches the case where nothing is thrown.
        try {
            build_predict_features(m, x, 1, 2);
            ADD_FAILURE() << c.table << " was not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.table) + " names column 2 but the rows have 2 columns");
        }
    }
}

}  // namespace
}  // namespace korvane
