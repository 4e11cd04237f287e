// The state of a multiclass training call that its round steps share, and
// the per-fit constants read once from the model record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "boost/column_samplers.hpp"
#include "boost/eval_set.hpp"
#include "boost/row_partition.hpp"
#include "boost/row_samplers.hpp"
#include "data/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "split/histogram.hpp"
#include "leaves/leaf_post_steps.hpp"
#include "leaves/post_shrink_leaves.hpp"
#include "model/model_record.hpp"
#include "multiclass/class_columns.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/class_leaf_sums.hpp"
#include "multiclass/class_tree_leaves.hpp"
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
    double ncl_lambda = 0.0;         // negative-correlation blend between a class's trees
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

// Per-row vectors of the class tasks, kept from round to round: as many
// sets as tasks ever ran at once, each set used by one task at a time.
class ClassTaskScratch {
public:
    struct Set {
        std::vector<double> grad, hess, outputs;
        std::vector<uint32_t> leaf_of;
        ClassTreeLeaves placed;    // the grower's placement of the task's tree
        ClassLeafSums sums;        // its sample's sums
        HistogramPool histograms;  // the last grower's, for the next task that takes the set
    };
    std::unique_ptr<Set> take();  // a free set, or a new empty one
    void give(std::unique_ptr<Set> set);

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<Set>> free_;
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
    ClassTaskScratch* task_scratch = nullptr;  // the class tasks' vectors (allocated per task when null)
    LeafEbPrior leaf_eb_prior{};               // the fit's trees as fitted, with leaf_eb
    // With refine sweeps: the margins the rounds started from (n_rows x K),
    // which a sweep adds the trees to for the model's own margins.
    std::span<const double> sweep_start = {};
};

// A tree of the round, grown and leaf-finished, with the honest partition
// of its sample (empty unless honest) and its leaf_eb factor.
struct ClassTree {
    DecisionTree tree;
    RowPartition part;
    double eb_factor = 1.0;  // the leaf_eb scaling of the finished tree
};

// What tree j of round r draws from the model generator, in this order:
// its column sample (none for a main-effect tree, which sees only that
// feature), its honest partition of `sample` (recording the in-bag rows
// when refinement needs them), its grower seed.
struct ClassTreeDraws {
    std::vector<uint8_t> mask;
    RowPartition part;
    uint64_t seed = 0;
    std::optional<uint64_t> main_effect;
};
ClassTreeDraws draw_class_tree(MulticlassRound& state, const ColumnSampling& columns, uint64_t r, uint64_t j,
                               std::span<const uint32_t> sample, std::optional<uint64_t> main_effect);

// A class's vectors: the split search's (own-fold ones under fold-ordered
// boosting), the leaves', and a leaf-per-row scratch of n_rows.
struct ClassVectors {
    std::span<const double> growth_grad, growth_hess;
    std::span<const double> grad, hess;
    std::span<uint32_t> leaf_of;
};

// The drawn tree grown and leaf-finished on the class's vectors; reads the
// state only. `eb_prior` is the leaf_eb prior the tree is scaled against;
// the tree as fitted, before its share and caps, joins it. `eb_factor`
// receives the factor of that scaling (1 when none), which the training
// margins must follow. `placed`, when given, receives the grower's
// placement of its rows (see class_tree_leaves).
DecisionTree grow_drawn_tree(const MulticlassRound& state, const MulticlassConstants& constants, uint64_t r,
                             const ClassTreeDraws& draws, std::span<const uint32_t> sample,
                             const ClassVectors& vectors, LeafEbPrior& eb_prior, double& eb_factor,
                             ClassTreeLeaves* placed = nullptr);

// Tree j of round r grown on state.grad and state.hess from `sample`:
// restricted to the main-effect feature when one is given (depth-wise,
// shallow), else on the round's column sample; then leaf-finished.
ClassTree grow_finished_tree(MulticlassRound& state, const MulticlassConstants& constants,
                             const ColumnSampling& columns, uint64_t r, uint64_t j,
                             std::span<const uint32_t> sample, std::optional<uint64_t> main_effect,
                             ClassTreeLeaves* placed = nullptr);

// On a main-effect round (every main_effect_interval-th), the feature that
// clearly dominates state.grad, if any.
std::optional<uint64_t> main_effect_feature(MulticlassRound& state, const MulticlassConstants& constants,
                                            uint64_t r);

// The margin step a per-class tree of round r stands for, per unit of its
// output: the learning rate over the tree's share of the round.
double class_step_scale(const MulticlassConstants& constants, uint64_t r);

// The per-class path of round r: for every class, T trees grown on the
// class gradients of the round's probabilities, finished, added to the
// margins and appended to the model.
void grow_class_trees(MulticlassRound& state, const MulticlassConstants& constants, uint64_t r);

// Whether round r's per-class trees may grow as parallel tasks, with the
// model the one after another path gives: one tree per class, none of the
// settings under which a class's tree depends on the trees before it.
bool class_trees_as_tasks(const MulticlassRound& state, const MulticlassConstants& constants, uint64_t r);
void grow_class_trees_as_tasks(MulticlassRound& state, const MulticlassConstants& constants, uint64_t r);

// The confused-pair path of round r: one tree on the pair gradients of the
// two most confused classes (a, b), added to class a and subtracted from
// class b, stored as K class trees (a the tree, b its negation, every other
// class a copy times 0).
void grow_pair_tree(MulticlassRound& state, const MulticlassConstants& constants, uint64_t r);

// The in-loop refine sweep: the training margins set to the model's own
// (state.sweep_start plus the trees), then every tree so far refit in turn
// to its leaves' optimum given the others, held at the learning rate (and
// the round's share), damped by refine_alpha; then the class levels fitted
// again. The evaluation margins follow the trees.
void refine_sweep(MulticlassRound& state, const MulticlassConstants& constants);

}  // namespace korvane
