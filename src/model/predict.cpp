/*
 * Fills a view of the model record field by field for the ensemble evaluation. The vertical prior
 * and the binned data are passed by address, so they stay owned by the model.
 */
#include "model/predict.hpp"

namespace korvane {

EnsembleView ensemble_view(const KorvaneModel& model) {
    EnsembleView v;
    v.trees = model.trees;
    v.tree_weights = model.dart_tree_weights;
    v.learning_rate = model.learning_rate;
    v.base_score = model.base_score;
    v.class_base_scores = model.class_base_scores;
    v.vertical_prior = &model.vertical_prior;
    v.cat_offset_maps = model.cat_offset_maps;
    v.task = model.task;
    v.n_classes = model.n_classes;
    v.multiclass_trees_per_class = model.multiclass_trees_per_class;
    v.multiclass_tree_lr_scale = model.multiclass_tree_lr_scale;
    v.prob_avg = model.prob_avg;
    v.soft_predict_bandwidth = model.soft_predict_bandwidth;
    v.cat_lookup_smooth = model.cat_lookup_smooth;
    // Null when the model holds no binned data. Otherwise the pointer aims at the value inside
    // model.binned, so resetting that member leaves the view dangling.
    v.binned = model.binned ? &*model.binned : nullptr;
    return v;
}

}  // namespace korvane
