// The state of a multiclass training call that its round steps share, and
// the per-fit constants read once from the model record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/column_samplers.hpp"
#include "boost/eval_set.hpp"
#include "boost/row_partition.hpp"
#include "boost/row_samplers.hpp"
#include "data/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "leaves/post_shrink_leaves.hpp"
#include "model/model_record.hpp"
#include "multiclass/class_columns.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/fold_tracks.hpp"
#include "multiclass/ordered_buckets.hpp"
#include "platform/rng.hpp"

namespace korvane {

// Fixed for the whole call.
struct MulticlassConstants {
    uint64_t n_classes = 1;          // K
    uint64_t n_rounds = 0;
    uint64_t trees_per_round = 1;    // T = max(n_trees_per_round, 1), per class
    double learning_rate = 0.1;
    double lr_scale = 1.0;           // multiclass_tree_lr_scale
    double ncl_lambda = 0.0;         // negative-correlation shift between a class's trees
    ClassTargets targets;            // label smoothing and class weights
    PostShrinkSettings post;         // decay, clamp, hierarchical shrinkage
    LeaveOneOut loo;                 // lambda, per-tree scale s, count shrink k
    GrowParams grow;                 // grower settings; rows, gradients, mask and seed set per tree
    RowSampling rows;                // the row sample of every tree
    uint64_t main_effect_interval = 0;  // every m-th round may start a class with a main-effect tree
    GrowParams main_effect_grow;     // a main-effect tree: shallow, depth-wise, no random or oblique splits

    // The class of tree i: (i / T) mod K.
    uint64_t class_of_tree(uint64_t i) const { return (i / trees_per_round) % n_classes; }
};

// Buffers and views owned by train_multiclass for the whole call.
struct MulticlassRound {
    KorvaneModel& model;
    const BinnedData& binned;
    std::span<const double> labels;      // n_rows
    std::span<double> train_scores;      // n_rows x K
    std::span<double> eval_scores;       // eval_n x K, empty without an evaluation set
    const EvalSet* eval;                 // may be null
    std::span<double> probs;             // n_rows x K
    std::span<double> grad, hess;        // n_rows, one class at a time
    platform::Rng& rng;
    std::span<const uint32_t> all_rows;  // 0 .. n_rows - 1
    std::span<uint32_t> leaf_of;         // n_rows, scratch
    std::span<double> outputs;           // n_rows, scratch
    // Multi-output trees only: K blocks of n_rows (class c of row i at
    // c * n_rows + i), empty otherwise.
    std::span<double> class_grad, class_hess;
    OrderedBuckets* buckets = nullptr;   // ordered buckets, when in force
    FoldTracks* folds = nullptr;         // fold-ordered boosting, when in force
};

// A tree of the round, grown and leaf-finished, with the honest partition
// of its sample (empty unless honest).
struct ClassTree {
    DecisionTree tree;
    RowPartition part;
};

// Tree j of round r grown on state.grad and state.hess from `sample`:
// restricted to the main-effect feature when one is given (depth-wise,
// shallow), else on the round's column sample; then leaf-finished.
ClassTree grow_finished_tree(MulticlassRound& state, const MulticlassConstants& constants,
                             const ColumnSampling& columns, uint64_t r, uint64_t j,
                             std::span<const uint32_t> sample, std::optional<uint64_t> main_effect);

// On a main-effect round (every main_effect_interval-th), the feature that
// clearly dominates state.grad, if any.
std::optional<uint64_t> main_effect_feature(MulticlassRound& state, const MulticlassConstants& constants,
                                            uint64_t r);

// The per-class path of round r: for every class, T trees grown on the
// class gradients of the round's probabilities, finished, added to the
// margins and appended to the model.
void grow_class_trees(MulticlassRound& state, const MulticlassConstants& constants, uint64_t r);

// The confused-pair path of round r: one tree on the pair gradients of the
// two most confused classes (a, b), added to class a and subtracted from
// class b, stored as K class trees (a the tree, b its negation, every other
// class a copy times 0).
void grow_pair_tree(MulticlassRound& state, const MulticlassConstants& constants, uint64_t r);

// The in-loop refine sweep: every tree so far refit in turn, by Newton, on
// the gradients of the current training margins, damped by refine_alpha.
// Evaluation margins are left as they are.
void refine_sweep(MulticlassRound& state, const MulticlassConstants& constants);

}  // namespace korvane
