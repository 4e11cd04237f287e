/*
 * Grows an existing tree by one more round: each leaf with enough rows is searched for a best
 * split and, when one gains, becomes an inner node with two new leaves at the end of the node
 * columns. The row lists per node drive it all: they give the leaf's gradient and hessian sums,
 * feed the search, and are then divided by the chosen split to get the children's sums, counts and
 * values. Those lists can be built from a row-to-node map by the last function here, which has to
 * run again before the new leaves can be split in turn.
 */
#include "grow/split_tree_leaves.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "grow/node_steps.hpp"
#include "grow/poisson_leaf_value.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// Leaf-term columns that are present get empty entries for a new node, so
// every per-node column keeps one entry (or its fixed count) per node.
void extend_leaf_terms(DecisionTree& t) {
    // Either column being non-empty marks the pair as present, and both grow together by ramp_k
    // entries a node.
    if (!t.ramp_slopes.empty() || !t.ramp_features.empty()) {
        t.ramp_slopes.insert(t.ramp_slopes.end(), t.ramp_k, 0.0);
        t.ramp_features.insert(t.ramp_features.end(), t.ramp_k, NO_FEATURE);
    }
    if (!t.leaf_pair_slopes.empty() || !t.leaf_pair_features.empty()) {
        t.leaf_pair_slopes.push_back(0.0);
        t.leaf_pair_features.insert(t.leaf_pair_features.end(), 2, NO_FEATURE);
    }
    if (!t.quad_slopes.empty()) t.quad_slopes.insert(t.quad_slopes.end(), t.quad_n_interactions, 0.0);
}

// Writes candidate c into leaf v, whose new children are m and m + 1.
void write_split(DecisionTree& t, uint64_t v, uint64_t m, const SplitCandidate& c) {
    // Every split column of v is written, also those of split kinds c does not use, so nothing
    // from v's time as a leaf is left behind.
    t.cat_lookups[v].reset();
    t.split_features[v] = static_cast<uint32_t>(c.feature);
    t.split_bins[v] = static_cast<uint16_t>(c.bin);
    t.left_children[v] = static_cast<uint32_t>(m);
    t.right_children[v] = static_cast<uint32_t>(m + 1);
    t.missing_goes_left[v] = c.missing_goes_left;
    t.is_oblique_split[v] = c.is_oblique_split;
    t.is_cat_split[v] = c.is_cat_split;
    if (v < t.cat_pair_feat2.size()) {
        t.cat_pair_feat2[v] = NO_FEATURE;
        t.cat_pair_bucket_map_a[v].clear();
        t.cat_pair_bucket_map_b[v].clear();
        t.cat_pair_cell_mask[v] = 0;
        t.cat_pair_k_buckets[v] = 0;
    }
    t.oblique_features[2 * v] = c.oblique_features[0];
    t.oblique_features[2 * v + 1] = c.oblique_features[1];
    t.oblique_weights[2 * v] = c.oblique_weights[0];
    t.oblique_weights[2 * v + 1] = c.oblique_weights[1];
    t.oblique_thresholds[v] = c.oblique_threshold;
    t.cat_left_masks[v] = c.cat_left_mask;
}

// The missing test comes before the category and threshold tests, because MISSING_BIN would
// otherwise be read as an ordinary bin number.
bool goes_left(const SplitCandidate& c, const BinnedData& data, uint32_t row) {
    if (c.is_oblique_split) return split_goes_left(c, data, row);
    const uint16_t b = data.bin_indices[c.feature * data.n_rows + row];
    if (b == MISSING_BIN) return c.missing_goes_left;
    if (c.is_cat_split) {
        // Bin 70 is bit 6 of word 1; a bin past the mask's last word goes right.
        const uint64_t word = b / 64u;
        return word < c.cat_left_mask.size() && ((c.cat_left_mask[word] >> (b % 64u)) & 1u);
    }
    return b <= c.bin;
}

// -G / ((lambda + H) + lambda / sqrt(max(n, 1))), no L1 term; for the
// Poisson loss an upward step goes no further than the loss's minimum.
double new_leaf_value(double G, double H, uint32_t n, double lambda, bool poisson) {
    // With lambda 1, G = -9, H = 3 and 4 rows the value is 9 / (4 + 0.5) = 2. The Poisson call
    // gets lambda 1.5, the penalty this denominator already holds, so both describe the same
    // objective.
    const double nn = static_cast<double>(n > 0 ? n : 1);
    const double v = -G / ((lambda + H) + lambda / std::sqrt(nn));
    return poisson ? poisson_leaf_value(v, G, H, lambda + lambda / std::sqrt(nn), 0.0) : v;
}

// The per-node columns this call indexes hold one entry (two for the
// oblique ones) per node.
void check_columns(const DecisionTree& t) {
    // Runs before anything is written, so a mismatch throws with the tree unchanged.
    const uint64_t n = t.split_features.size();
    const bool ok = t.split_bins.size() == n && t.values.size() == n && t.left_children.size() == n &&
                    t.right_children.size() == n && t.missing_goes_left.size() == n &&
                    t.is_oblique_split.size() == n && t.is_cat_split.size() == n &&
                    t.cat_left_masks.size() == n && t.oblique_features.size() == 2 * n &&
                    t.oblique_weights.size() == 2 * n && t.oblique_thresholds.size() == n &&
                    t.cat_lookups.size() == n && t.node_h_sum.size() == n && t.node_count.size() == n &&
                    t.cat_pair_feat2.size() == n && t.cat_pair_bucket_map_a.size() == n &&
                    t.cat_pair_bucket_map_b.size() == n && t.cat_pair_cell_mask.size() == n &&
                    t.cat_pair_k_buckets.size() == n;
    if (!ok) throw std::logic_error("split_tree_leaves: tree columns do not match its node count");
}

}  // namespace

uint64_t split_tree_leaves(DecisionTree& tree, const BinnedData& data,
                           std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::vector<uint32_t>> leaf_rows, double lambda_reg,
                           double min_child_weight, double cat_smooth, bool poisson) {
    check_columns(tree);
    const double mcw = floored_min_child_weight(min_child_weight);
    std::vector<uint64_t> features(data.n_features);
    for (uint64_t f = 0; f < data.n_features; ++f) features[f] = f;
    const uint64_t max_bins = largest_slot_count(data);
    std::vector<double> scratch_grad(max_bins, 0.0), scratch_hess(max_bins, 0.0);

    // Candidates are fixed first: leaves made by this call are not offered.
    std::vector<uint64_t> candidates;
    // Taken before any node is appended; row lists past this count are ignored.
    const uint64_t n_nodes = tree.split_features.size();
    for (uint64_t v = 0; v < n_nodes && v < leaf_rows.size(); ++v)
        if (tree.split_features[v] == LEAF_FEATURE && leaf_rows[v].size() >= 2) candidates.push_back(v);

    uint64_t count = 0;
    for (uint64_t v : candidates) {
        const std::span<const uint32_t> rows = leaf_rows[v];
        // Must precede the sums, which use the row ids as indices into grad and hess.
        check_row_ids(rows, grad, hess, data);
        const auto [G, H] = node_sums(grad, hess, rows);
        if (H < mcw) continue;
        const SplitCandidate c = best_split_from_rows(
            data, grad, hess, rows, G, H, lambda_reg, 0.0, 0.0, mcw, 0.0, cat_smooth, features,
            scratch_grad, scratch_hess, 0, {}, 0.0, false);
        // A NaN, infinite, zero or negative gain leaves the leaf as it was, since nothing has been
        // appended yet.
        if (!(std::isfinite(c.gain) && c.gain > 0.0)) continue;
        // Read before the two pushes: in a tree of 7 nodes m is 7, the children are 7 and 8, and 9
        // nodes result.
        const uint64_t m = tree.split_features.size();
        for (int k = 0; k < 2; ++k) {
            push_leaf_node(tree);
            extend_leaf_terms(tree);
        }
        write_split(tree, v, m, c);
        // The children's sums are added afresh from the rows under the written split, so they
        // match the side each row takes.
        double GL = 0.0, HL = 0.0, GR = 0.0, HR = 0.0;
        uint32_t nl = 0, nr = 0;
        for (uint32_t r : rows) {
            if (goes_left(c, data, r)) {
                GL += grad[r];
                HL += hess[r];
                ++nl;
            } else {
                GR += grad[r];
                HR += hess[r];
                ++nr;
            }
        }
        tree.node_h_sum[v] = H;
        tree.node_count[v] = static_cast<uint32_t>(rows.size());
        tree.node_h_sum[m] = HL;
        tree.node_count[m] = nl;
        tree.node_h_sum[m + 1] = HR;
        tree.node_count[m + 1] = nr;
        tree.values[m] = new_leaf_value(GL, HL, nl, lambda_reg, poisson);
        tree.values[m + 1] = new_leaf_value(GR, HR, nr, lambda_reg, poisson);
        ++count;
    }
    return count;
}

void route_rows_to_nodes(std::span<const uint32_t> leaf_of, uint64_t n_nodes,
                         std::vector<std::vector<uint32_t>>& leaf_rows) {
    if (leaf_rows.size() < n_nodes) leaf_rows.resize(n_nodes);
    // Clearing keeps each list's capacity for the next round.
    for (uint64_t v = 0; v < n_nodes; ++v) leaf_rows[v].clear();
    // Ids in leaf_of must be below n_nodes, as they index unchecked; each list comes out in
    // ascending row order.
    for (std::size_t r = 0; r < leaf_of.size(); ++r) leaf_rows[leaf_of[r]].push_back(static_cast<uint32_t>(r));
}

}  // namespace korvane
