/*
 * Builds a small two-tree model by hand and checks that an ensemble view predicts from it. Each
 * row is routed to a leaf, leaf values are scaled by tree weight and learning rate and added to
 * the base score, and the poisson task exponentiates the sum. Without binned data, prediction must
 * throw.
 */
#include "model/predict.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane {
namespace {

// A trained-looking model built in memory: one stump on feature 0.
KorvaneModel stump_model() {
    KorvaneModel m = new_model(ModelParams{});
    BinnedData b;
    b.bin_edges = {{0.0, 1.0}};
    b.is_categorical = {false};
    b.n_features = 1;
    m.binned = b;
    DecisionTree t;
    // Node 0 is the root and nodes 1 and 2 are leaves; -1.0 falls in bin 0 and goes left to -2,
    // 3.0 goes right to 4.
    t.split_features = {0, LEAF_FEATURE, LEAF_FEATURE};
    t.split_bins = {0, 0, 0};
    t.values = {0.0, -2.0, 4.0};
    t.left_children = {1, 0, 0};
    t.right_children = {2, 0, 0};
    t.missing_goes_left = {true, true, true};
    t.is_oblique_split = {false, false, false};
    t.is_cat_split = {false, false, false};
    t.cat_left_masks.resize(3);
    // Two oblique slots per node, so 6 for 3 nodes.
    t.oblique_features.assign(6, NO_FEATURE);
    t.oblique_weights.assign(6, 0.0f);
    t.oblique_thresholds.assign(3, 0.0f);
    t.cat_lookups.resize(3);
    t.node_h_sum.assign(3, 0.0);
    t.node_count.assign(3, 0);
    t.cat_pair_feat2.assign(3, NO_FEATURE);
    t.cat_pair_bucket_map_a.resize(3);
    t.cat_pair_bucket_map_b.resize(3);
    t.cat_pair_cell_mask.assign(3, 0);
    t.cat_pair_k_buckets.assign(3, 0);
    m.trees = {t, t};
    return m;
}

TEST(ModelPredict, ViewReadsTheRecord) {
    KorvaneModel m = stump_model();
    m.learning_rate = 0.5;
    m.base_score = 1.0;
    // One weight for two trees: the expected values give the second tree weight 1.
    m.dart_tree_weights = {2.0};
    m.task = "poisson";
    std::vector<double> x{-1.0, 3.0};
    PredictInput in;
    in.features = x;
    in.width = 1;
    in.input = x;
    in.input_width = 1;
    in.n_rows = 2;
    EnsembleView v = ensemble_view(m);
    EXPECT_EQ(v.trees.size(), 2u);
    EXPECT_EQ(v.binned, &*m.binned);
    // exp(1 + (-2) * 2 * 0.5 + (-2) * 1 * 0.5) and exp(1 + 4 + 2).
    EXPECT_EQ(predict_ensemble(v, in), (std::vector<double>{std::exp(-2.0), std::exp(7.0)}));
    // An untrained model is refused.
    m.binned.reset();
    // Takes a fresh view, since v.binned still points at the value just reset.
    EXPECT_THROW(predict_ensemble(ensemble_view(m), in), std::logic_error);
}

}  // namespace
}  // namespace korvane
