/*
 * Turns a tree's structure into per-node class vectors in two passes. The first routes each row to
 * its leaf and climbs the parent links to the root, adding the row's softmax gradient and Hessian
 * at each node passed. The second solves one step per node from those sums, leaving untouched
 * nodes alone.
 */
#include "multiclass/joint_class_leaves.hpp"

#include <stdexcept>

#include "multiclass/class_labels.hpp"
#include "multiclass/joint_class_step.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

std::vector<uint32_t> node_parents(const DecisionTree& tree) {
    const uint64_t n = tree.values.size();
    std::vector<uint32_t> parent(n, 0);
    for (uint64_t j = 0; j < n; ++j) {
        if (tree.split_features[j] == LEAF_FEATURE) continue;
        for (uint32_t child : {tree.left_children[j], tree.right_children[j]}) {
            // A child must have a higher index than its parent, or the climb in
            // joint_class_leaf_values could cycle and never reach node 0.
            if (child <= j || child >= n) throw std::logic_error("joint class values: malformed tree");
            parent[child] = static_cast<uint32_t>(j);
        }
    }
    return parent;
}

JointClassValues joint_class_leaf_values(const DecisionTree& structure, const BinnedData& data,
                                         std::span<const double> labels, std::span<const double> probs,
                                         std::span<const uint32_t> rows,
                                         const JointClassSettings& settings) {
    const uint64_t K = settings.targets.n_classes, KK = K * K, N = structure.values.size();
    if (probs.size() < data.n_rows * K) throw std::logic_error("joint class values: probabilities shorter than K x rows");
    const std::vector<uint32_t> parent = node_parents(structure);
    JointClassValues out;
    out.values.assign(N * K, 0.0);
    out.node_rows.assign(N, 0);
    if (N == 0 || K == 0) return out;
    // Each node owns K gradients and a K x K block: with K = 3, node 2 has S[6..8] and M[18..26].
    std::vector<double> S(N * K, 0.0), M(N * KK, 0.0);
    for (uint32_t r : rows) {
        if (r >= data.n_rows || r >= labels.size()) throw std::logic_error("joint class values: row beyond the data");
        const uint64_t y = class_of_label(labels[r]);
        const std::span<const double> p = probs.subspan(uint64_t(r) * K, K);
        // Every node on the row's path, the leaf and the root included.
        for (uint64_t n = find_leaf_binned(structure, data, r);; n = parent[n]) {
            ++out.node_rows[n];
            add_softmax_row(settings.targets, p, y, std::span<double>(S).subspan(n * K, K),
                            std::span<double>(M).subspan(n * KK, KK));
            // The root is its own parent, so without this exit the row would be added to it
            // forever.
            if (n == 0) break;
        }
    }
    for (uint64_t n = 0; n < N; ++n) {
        if (out.node_rows[n] == 0) continue;
        joint_newton_step(std::span<const double>(S).subspan(n * K, K),
                          std::span<const double>(M).subspan(n * KK, KK), out.node_rows[n], settings.lambda,
                          settings.newton_decrement_cap, std::span<double>(out.values).subspan(n * K, K));
    }
    return out;
}

}  // namespace korvane
