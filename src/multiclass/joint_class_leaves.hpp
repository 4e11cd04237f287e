// Coupled class values of a multi-output structure: every node gets one
// K-vector, the joint class step over the rows whose path passes through
// it, so that the classes' values are fitted together with the cross terms
// of the softmax Hessian. Component c becomes class c's value at the node.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "multiclass/class_gradients.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct JointClassValues {
    std::vector<double> values;       // node n, class c at n * K + c; 0 where no row passes
    std::vector<uint32_t> node_rows;  // rows whose path passes through each node
    bool present() const { return !node_rows.empty(); }
};

// The settings the joint steps read.
struct JointClassSettings {
    ClassTargets targets;               // K, label_smooth, class_weights
    double lambda = 0.0;                // lambda_reg
    double newton_decrement_cap = 0.0;  // <= 0: a cap of 1
};

// The joint values of `structure` over `rows` (each below data.n_rows and
// labels.size()) with the round's row-major probabilities. Reads only.
JointClassValues joint_class_leaf_values(const DecisionTree& structure, const BinnedData& data,
                                         std::span<const double> labels, std::span<const double> probs,
                                         std::span<const uint32_t> rows,
                                         const JointClassSettings& settings);

// Each node's parent (the root's is itself): children always follow their
// parent, so walking up from a leaf visits its whole path.
std::vector<uint32_t> node_parents(const DecisionTree& tree);

}  // namespace korvane
