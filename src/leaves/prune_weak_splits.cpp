#include "leaves/prune_weak_splits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace korvane {

namespace {

// Hessian sum of a child as the test reads it: negative and NaN sums
// count as 0.
double child_hess(const DecisionTree& t, uint64_t c) {
    const double h = t.node_h_sum[c];
    return std::isnan(h) ? 0.0 : std::max(h, 0.0);
}

uint64_t child_count(const DecisionTree& t, uint64_t c) {
    return c < t.node_count.size() ? t.node_count[c] : 0;
}

// The test and the collapse of one split node whose children are leaves.
bool collapse_if_weak(DecisionTree& t, uint64_t node, uint64_t l, uint64_t r, double lambda,
                      double threshold, double share, std::span<const double> model_means) {
    if (l >= t.node_h_sum.size() || r >= t.node_h_sum.size()) return false;
    const double hl = child_hess(t, l), hr = child_hess(t, r);
    if (hl <= 0.0 || hr <= 0.0) return false;
    const double vl = l < t.values.size() ? t.values[l] : 0.0;
    const double vr = r < t.values.size() ? t.values[r] : 0.0;
    if (!std::isfinite(vl) || !std::isfinite(vr)) return false;
    double diff = (vl - vr) / share;
    // A tree that carries a small share of the fit: the split reads as
    // strong as the whole model's step across it, if that is the larger.
    if (l < model_means.size() && r < model_means.size()) {
        const double whole = model_means[l] - model_means[r];
        if (std::isfinite(whole) && std::abs(whole) > std::abs(diff)) diff = whole;
    }
    const double f = diff * diff / std::max(1.0 / (lambda + hl) + 1.0 / (lambda + hr), 1e-12);
    if (!(std::isfinite(f) && f <= threshold)) return false;

    if (node < t.values.size()) t.values[node] = (hl * vl + hr * vr) / std::max(hl + hr, 1e-12);
    t.split_features[node] = LEAF_FEATURE;
    if (node < t.left_children.size()) t.left_children[node] = 0;
    if (node < t.right_children.size()) t.right_children[node] = 0;
    if (node < t.is_cat_split.size()) t.is_cat_split[node] = false;
    if (node < t.is_oblique_split.size()) t.is_oblique_split[node] = false;
    if (node < t.cat_lookups.size()) t.cat_lookups[node].reset();
    t.node_h_sum[node] = std::max(hl + hr, 1e-12);
    if (node < t.node_count.size()) {
        const uint64_t n = child_count(t, l) + child_count(t, r);
        t.node_count[node] = static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu));
    }
    if (t.ramp_k > 0 && !t.ramp_slopes.empty())
        for (uint64_t j = 0; j < t.ramp_k; ++j) {
            const uint64_t i = node * t.ramp_k + j;
            if (i < t.ramp_slopes.size()) t.ramp_slopes[i] = 0.0;
        }
    return true;
}

}  // namespace

bool prune_weak_splits(DecisionTree& t, uint64_t node, double lambda, double threshold, double share,
                       std::span<const double> model_means) {
    const uint64_t n_nodes = t.split_features.size();
    auto child = [&](const std::vector<uint32_t>& col, uint64_t v) -> uint64_t {
        return v < col.size() ? col[v] : 0;
    };
    // Post-order walk: a frame is visited once to push its children and
    // once more, after them, to test its own split. `leaf_after` holds each
    // finished node's result.
    struct Frame {
        uint64_t node;
        bool children_done;
    };
    std::vector<uint8_t> leaf_after(n_nodes, 0);
    std::vector<Frame> stack{{node, false}};
    bool result = true;
    while (!stack.empty()) {
        const Frame f = stack.back();
        stack.pop_back();
        const uint64_t v = f.node;
        bool leaf;
        if (v >= n_nodes || t.split_features[v] == LEAF_FEATURE) {
            leaf = true;
        } else {
            const uint64_t l = child(t.left_children, v), r = child(t.right_children, v);
            // A child id not above its parent's breaks the numbering every
            // grower keeps; such a split is left alone rather than followed
            // round a cycle.
            if (l >= n_nodes || r >= n_nodes || l <= v || r <= v) {
                leaf = false;
            } else if (!f.children_done) {
                stack.push_back({v, true});
                stack.push_back({r, false});
                stack.push_back({l, false});
                continue;
            } else {
                leaf = leaf_after[l] && leaf_after[r] && collapse_if_weak(t, v, l, r, lambda, threshold, share, model_means);
            }
        }
        if (v < n_nodes) leaf_after[v] = leaf;
        if (v == node) result = leaf;
    }
    return result;
}

double prune_lambda(double lambda_reg) {
    return std::isnan(lambda_reg) ? 1e-12 : std::max(lambda_reg, 1e-12);
}

double prune_threshold(double split_pessimism, double gamma) {
    const double g = std::isnan(gamma) ? 0.0 : std::max(gamma, 0.0);
    const double t = 4.0 * split_pessimism + 0.75 + g;
    return std::isnan(t) ? 4.0 : std::min(t, 4.0);
}

void prune_trees(std::span<DecisionTree> trees, double lambda_reg, double split_pessimism, double gamma,
                 std::span<const double> shares, std::span<const std::vector<double>> model_means) {
    const double lambda = prune_lambda(lambda_reg);
    const double threshold = prune_threshold(split_pessimism, gamma);
    for (std::size_t i = 0; i < trees.size(); ++i)
        if (!trees[i].split_features.empty())
            prune_weak_splits(trees[i], 0, lambda, threshold, i < shares.size() ? shares[i] : 1.0,
                              i < model_means.size() ? std::span<const double>(model_means[i]) : std::span<const double>());
}

}  // namespace korvane
