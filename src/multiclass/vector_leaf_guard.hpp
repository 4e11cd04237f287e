// A class tree steps class c of a leaf's rows by its Newton value on the
// leaf's hessian sum. Where the class's probabilities are tiny and its
// gradients are not (a fit started from margins off the classes' level),
// that step is many times the step to the leaf's optimum: the class jumps
// past the others in a leaf that mixes classes, and the next round's steps
// come from the far side. A shared structure's leaves suit the classes
// together and the overshoot grows round after round; a class's own trees
// suffer it less, but still end above the prior from some starts. The
// guard serves both and halves a leaf's step until, taken in full
// (learning rate included), it no longer raises the softmax loss of the
// leaf's rows at the margins the round's gradients came from. A step that
// lowers that loss is left exactly as it was: a Newton step shrunk by a
// learning rate of at most one overshoots so only far from the quadratic.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/class_leaf_sums.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// What the guard reads of a round.
struct ClassStepRound {
    const BinnedData& binned;
    std::span<const double> probs;   // n_rows x K, row-major: the round's softmax
    std::span<const double> labels;  // one per row
    ClassTargets targets;
    double temperature = 1.0;        // of the training softmax
    std::span<const int8_t> monotone = {};  // the order a shrunk tree keeps (keep_monotone_order)
};

// Guards class c's tree on the rows of `sample` (a row listed twice counts
// twice, as in the leaf's fit). `step_scale` turns a tree output into the
// margin step it stands for: the learning rate over the tree's share of
// the round (T trees per round add their mean). The leaves whose step
// raised the loss are shrunk in place (values, lookups and leaf terms
// alike); their factors are returned, one per node (1 where the step
// stands), or nothing when no leaf was shrunk. `outputs` is scratch of one
// entry per row; `leaf_of` holds every row's leaf in the tree (a shrunk
// leaf routes as before).
std::vector<double> guard_class_step(const ClassStepRound& round, uint64_t c, DecisionTree& tree,
                                     std::span<const uint32_t> sample, double step_scale,
                                     std::span<double> outputs, std::span<const uint32_t> leaf_of);
// The same from the guard's sums of the sample, already taken (with the
// leave-one-out ones, in the pass the margins need anyway).
std::vector<double> guard_class_step(const ClassStepRound& round, uint64_t c, DecisionTree& tree,
                                     std::span<const uint32_t> sample, double step_scale,
                                     std::span<double> outputs, std::span<const uint32_t> leaf_of,
                                     const ClassLeafSums& sums);

}  // namespace korvane
