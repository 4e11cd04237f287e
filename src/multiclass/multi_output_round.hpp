// The multi-output job route of a multiclass round: T shared structures
// grown from all classes' gradients, each turned into K class trees with the
// structure's splits and class c's own leaves, appended class-major (class
// 0's T trees in structure order, then class 1's, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"
#include "multiclass/class_tree_lookups.hpp"
#include "multiclass/joint_class_leaves.hpp"
#include "multiclass/multiclass_round.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// The class-major gradients of the round's probabilities into
// state.class_grad and state.class_hess; in the one-round
// probability-averaging mode every class hessian is 1.
void class_major_gradients(MulticlassRound& state, const MulticlassConstants& constants);

// The main-effect feature of round r: on every main_effect_interval-th
// round, the feature whose pressure summed over the classes dominates (as
// select_dominant_feature with threshold gamma), else none.
std::optional<uint64_t> multi_output_main_effect_feature(const KorvaneModel& model, const BinnedData& binned,
                                                         std::span<const double> class_grad,
                                                         std::span<const double> class_hess, uint64_t n_rows,
                                                         uint64_t n_classes, uint64_t r);

// Joint class leaf values of one structure: K values per node (node-major)
// and the rows routed to each node; empty when the round computes none.
using StructureJointValues = JointClassValues;

// Where a class tree's leaves come from and how it is shrunk.
struct ClassTreeRows {
    std::span<const uint32_t> rows, split_rows, honest_rows;
    double lambda = 0.0;  // the structure's L2
};

struct ClassTreeRound {
    uint64_t round = 0, n_rounds = 0, trees_per_round = 1;
    double tree_scale = 1.0;    // s
    double count_shrink = 0.0;  // k
};

// The margin step a structure's class tree stands for, per unit of its
// output: the learning rate (times the route's tree scale) over the
// structure's share of the round's T structures.
double structure_step_scale(const MulticlassConstants& constants, const ClassTreeRound& round);

// A copy of `structure` with class c's leaves: honest or robust refit when
// the model asks for one, else the Newton refit on the rows; the joint
// values where a node had rows; the class's lookups and the joint tables;
// then the post-shrink chain. With leaf_eb, `fitted` takes the tree as
// fitted, before that chain.
DecisionTree refit_class_tree(const KorvaneModel& model, const PostShrinkSettings& post, const DecisionTree& structure,
                              const BinnedData& binned, uint64_t c, std::span<const double> g_c,
                              std::span<const double> h_c, const ClassTreeRows& rows,
                              const StructureJointValues& joint, const StructureLookups& lookups,
                              const ClassTreeRound& round, LeafEbPrior& fitted);

// The finishing steps: empirical-Bayes shrink against `prior` (the fit's
// trees as fitted, as the single-output fit takes it), which the tree's own
// `fitted` then joins; sibling smoothing, the Newton-decrement cap (with
// lambda_reg) and the monotone order. Returns the empirical-Bayes factor (1
// when none).
double finish_class_tree(const KorvaneModel& model, const BinnedData& binned, DecisionTree& tree,
                         LeafEbPrior& prior, const LeafEbPrior& fitted);

// The whole job route of round r: jobs, structures, the K x T class trees
// with their score updates and appends (with ncl_lambda > 0 each class's
// later trees refitted on vectors blended toward the margins its earlier
// trees left, written back into its blocks of class_grad and class_hess),
// and the probability-averaging finish of a one-round fit.
void train_multi_output_round(MulticlassRound& state, const MulticlassConstants& constants, uint64_t r);

}  // namespace korvane
