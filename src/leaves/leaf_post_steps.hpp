// Optional steps a new tree passes through after its leaves are fitted:
// empirical-Bayes scaling against the trees already trained, smoothing of
// sibling leaves, binary sign-confidence scaling and the Newton-decrement
// cap. Each changes only the tree it is given.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct LeafEbSettings {
    bool enabled = false;
    uint64_t min_trees = 10;  // trees the model must already hold
    double scale = 1.0;       // multiplies the spread of the earlier values
};

// The factor tau2 / (tau2 + 1), tau2 = variance * scale over every finite
// value (internal nodes included) of `trees`; 0.1 when tau2 < 1e-12, 1 with
// fewer than 4 values.
double leaf_eb_factor(std::span<const DecisionTree> trees, double scale);

// Scales the whole new tree by leaf_eb_factor when the step is on, `trees`
// holds at least min_trees trees and the factor differs from 1.
void leaf_eb_shrink(std::span<const DecisionTree> trees, const LeafEbSettings& s, DecisionTree& tree);

// The prior of the scaling as a fit's trees were fitted: the count and the
// sum of squares of their finite outputs (node values, and the cells and
// default of a node's lookup in place of its value), each tree taken before
// the steps that shrink or clamp it. The stored trees would not do: they
// carry the round's 1/k share, the step clamp and this very scaling, so
// every shrunk tree would make the next factor smaller until the fit stops
// learning. The spread is taken about zero, the value the scaling pulls
// toward, so a common shift the trees still have to make (a start far from
// the labels' level) counts as signal rather than as no spread at all.
struct LeafEbPrior {
    uint64_t count = 0;
    double sum_squares = 0.0;
    void add(const DecisionTree& fitted);
    void add(const LeafEbPrior& other) {
        count += other.count;
        sum_squares += other.sum_squares;
    }
};

// tau2 / (tau2 + 1), tau2 = mean square * scale of the prior; 0.1 when
// tau2 < 1e-12, 1 with fewer than 4 values.
double leaf_eb_factor(const LeafEbPrior& prior, double scale);

// The scaling of a new tree against a fit's prior, when the step is on and
// the model holds at least min_trees trees. Returns the factor the tree was
// scaled by (1 when it was left alone), for margins that must follow it.
double leaf_eb_shrink(const LeafEbPrior& prior, uint64_t n_trees, const LeafEbSettings& s, DecisionTree& tree);

// Moves both leaves of every leaf pair s/2 of the way toward each other,
// their ramp, pair and quadratic slopes alike (s = 1: both the mean;
// s = 2: swapped). Lookups are untouched.
void smooth_sibling_leaves(DecisionTree& tree, double s);

// For a binary task with gamma > 0: scales each leaf (value and leaf terms,
// not lookups) by (|net sign| / count)^gamma of the signs of vec over rows
// 0 .. n - 1 that reach it.
void sign_confidence_scale(DecisionTree& tree, const BinnedData& data, std::span<const double> vec, uint64_t n,
                           double gamma, bool binary);

// With cap > 0: scales every node (value, leaf terms and lookup) whose
// Newton decrement |v| * sqrt(lambda + H) exceeds the cap down to it. v is
// the node's value, or its entry of `output_size` when that has one per
// node (leaf_output_sizes: what a leaf with terms or a lookup adds to its
// rows, rather than its value).
void cap_newton_decrement(DecisionTree& tree, double lambda, double cap, std::span<const double> output_size = {});

}  // namespace korvane
