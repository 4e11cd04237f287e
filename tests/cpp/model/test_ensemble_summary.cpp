#include "model/ensemble_summary.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using korvane::DecisionTree;
using korvane::LEAF_FEATURE;
using korvane::NO_FEATURE;

// A root split on `feature` with two leaves.
DecisionTree stump(uint32_t feature) {
    DecisionTree t;
    t.split_features = {feature, LEAF_FEATURE, LEAF_FEATURE};
    t.values = {0.0, -1.0, 1.0};
    return t;
}

TEST(Inspection, StumpCountsTwoLeavesOneInternal) {
    std::vector<DecisionTree> trees = {stump(0), DecisionTree{}};
    auto counts = korvane::tree_node_counts(trees);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], (std::pair<uint64_t, uint64_t>{2, 1}));
    EXPECT_EQ(counts[1], (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(Inspection, SplitKindsFollowTheFirstMatchingRule) {
    korvane::BinnedData binned;
    binned.is_categorical = {false, true, false};
    DecisionTree t;
    // nodes: 0 oblique (also cat flag set), 1 cat-pair, 2 numeric, 3 categorical on a
    // categorical column, 4 categorical on a numeric column, 5 categorical beyond the
    // binned columns, 6 score split (numeric), 7 leaf.
    t.split_features = {0, 1, 2, 1, 2, 9, korvane::SCORE_SPLIT_FEATURE, LEAF_FEATURE};
    t.is_oblique_split = {true, false, false, false, false, false, false, false};
    t.cat_pair_feat2 = {NO_FEATURE, 2};  // shorter than the node count
    t.is_cat_split = {true, true, false, true, true, true};
    auto c = korvane::split_kind_counts(std::vector<DecisionTree>{t}, &binned);
    EXPECT_EQ(c, (std::array<uint64_t, 5>{2, 2, 1, 1, 1}));
    EXPECT_EQ(korvane::split_kind_counts(std::vector<DecisionTree>{t}, nullptr),
              (std::array<uint64_t, 5>{}));
}

TEST(Inspection, LookupKinds) {
    DecisionTree t;
    korvane::CatLookup single, pair, triple, numeric_pair;
    single.bin_values = {1, 2, 3};
    pair.feature2 = 4;
    pair.bin_values = {1, 2};
    triple.feature2 = 4;
    triple.feature3 = 5;
    triple.bin_values = {1};
    numeric_pair.is_numeric = true;
    numeric_pair.feature2 = 3;  // numeric wins over pair
    numeric_pair.bin_values = {1, 2, 3, 4};
    t.cat_lookups = {single, std::nullopt, pair, triple, numeric_pair};
    auto c = korvane::lookup_kind_counts(std::vector<DecisionTree>{t});
    EXPECT_EQ(c, (std::array<uint64_t, 5>{1, 1, 1, 1, 10}));
}

TEST(Inspection, FeatureSplitCountsObliqueAndDerivedColumns) {
    DecisionTree t;
    // node 0 oblique on 3 and 5 (its own split feature 1 not counted), node 1 on
    // feature 2, node 2 on a derived column 7 (beyond n), node 3 leaf.
    t.split_features = {1, 2, 7, LEAF_FEATURE};
    t.is_oblique_split = {true, false, false, false};
    t.oblique_features = {3, 5, NO_FEATURE, NO_FEATURE};
    auto c = korvane::feature_split_counts(std::vector<DecisionTree>{t}, 6);
    EXPECT_EQ(c, (std::vector<double>{0, 0, 1, 1, 0, 1}));
    EXPECT_EQ(korvane::feature_split_counts({}, 0), (std::vector<double>{0.0}));
}

}  // namespace
