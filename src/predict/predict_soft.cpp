#include "predict/predict_soft.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "predict/predict_raw.hpp"
#include "predict/raw_row.hpp"
#include "tree/small_stack.hpp"

namespace korvane {

namespace {

// Weights at or below this are dropped: they bound the work per tree.
constexpr double kMinSoftWeight = 1e-4;
// Fixed stack of the soft walk; at most kSoftStack - 1 entries are in use.
constexpr std::size_t kSoftStack = 128;

struct SoftEntry {
    uint64_t node;
    double weight;
};

}  // namespace

std::vector<double> soft_leaf_feature_scales(const std::vector<std::vector<double>>& bin_edges, uint64_t n) {
    std::vector<double> scales(n, 1.0);
    for (std::size_t f = 0; f < n && f < bin_edges.size(); ++f) {
        const std::vector<double>& e = bin_edges[f];
        if (e.size() >= 2 && e.back() - e.front() > 0.0)
            scales[f] = (e.back() - e.front()) / double(e.size());
    }
    return scales;
}

namespace {

// The soft walk: end(node, weight) for every node at which a share of the
// row stops (leaves, and internal nodes whose blend has no shares).
template <class End>
void soft_walk(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
               std::span<const double> scales, double bandwidth, End&& end) {
    std::array<SoftEntry, kSoftStack> stack;
    std::size_t count = 0;
    stack[count++] = {0, 1.0};
    if (tree.split_features.empty()) malformed_tree_walk();
    uint64_t budget = tree.split_features.size();
    while (count > 0) {
        const SoftEntry e = stack[--count];
        if (e.weight < kMinSoftWeight) continue;
        if (budget == 0) malformed_tree_walk();
        --budget;
        const uint64_t n = e.node;
        const double w = e.weight;
        const uint32_t f = tree.split_features[n];
        if (f == LEAF_FEATURE) {
            end(n, w);
            continue;
        }
        const uint64_t left = checked_child(tree, tree.left_children[n]);
        const uint64_t right = checked_child(tree, tree.right_children[n]);
        const uint64_t missing = tree.missing_goes_left[n] ? left : right;
        double wl, wr;
        if (tree.is_oblique_split[n]) {
            ObliqueProjection p = oblique_projection_raw(tree, n, binned, row);
            uint64_t c = !p.available ? missing
                         : p.value > double(tree.oblique_thresholds[n]) ? right
                                                                        : left;
            stack[count++] = {c, w};
            continue;
        }
        const double x = raw_feature_value(binned, row, f);
        if (std::isnan(x)) {
            stack[count++] = {missing, w};
            continue;
        }
        bool blend = false;
        if (is_cat_pair_node(tree, n)) {
            uint8_t r = cat_pair_route_raw(tree, n, binned.bin_edges, row);
            if (r != 2) {
                stack[count++] = {r == 1 ? left : right, w};
                continue;
            }
            blend = true;
        } else if (tree.is_cat_split[n]) {
            CatStep s = raw_cat_step(tree, n, binned, f, x);
            if (s != CatStep::Unknown) {
                stack[count++] = {s == CatStep::Left ? left : s == CatStep::Right ? right : missing, w};
                continue;
            }
            blend = true;
        }
        if (blend) {
            double sl, sr;
            if (!blend_shares(tree, n, sl, sr)) {
                end(n, w);
                continue;
            }
            wl = w * sl;
            wr = w * sr;
        } else {
            const std::vector<double>& edges = raw_feature_edges(binned, f);
            const uint16_t b = tree.split_bins[n];
            if (b >= edges.size()) {
                stack[count++] = {left, w};
                continue;
            }
            const double t = edges[b];
            const double s = (f < scales.size() && scales[f] > 0.0) ? scales[f] : 1.0;
            // Logistic share of the left side: 1 / (1 + exp(-(t - x) / (h * s))).
            const double p = 1.0 / (1.0 + std::exp(-(t - x) / (bandwidth * s)));
            wl = w * p;
            wr = w - wl;
        }
        // Right takes the popped slot; left goes on top while there is room,
        // so left subtrees are summed before their right siblings.
        if (wr > kMinSoftWeight) stack[count++] = {right, wr};
        if (wl > kMinSoftWeight && count < kSoftStack - 1) stack[count++] = {left, wl};
    }
}

}  // namespace

double tree_value_soft(const DecisionTree& tree, const BinnedData& binned,
                       std::span<const double> row, std::span<const double> scales,
                       double bandwidth) {
    double sum = 0.0;
    soft_walk(tree, binned, row, scales, bandwidth, [&](uint64_t n, double w) {
        // The soft walk blends the routing over splits only: a leaf gives
        // what hard routing gives at it (its lookup's cell, or its value
        // with every term), an internal end its own value.
        sum += w * (tree.split_features[n] == LEAF_FEATURE ? leaf_value_raw(tree, n, binned, row)
                                                           : tree.values[n]);
    });
    return sum;
}

void soft_route_ends(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
                     std::span<const double> scales, double bandwidth,
                     std::vector<std::pair<uint64_t, double>>& ends) {
    ends.clear();
    soft_walk(tree, binned, row, scales, bandwidth, [&](uint64_t n, double w) { ends.emplace_back(n, w); });
}


namespace {

// A node whose shrunk result waits for its child (or both children of a
// blend): node, depth, shrink weight and the blend's shares.
struct ShrunkFrame {
    uint64_t node;
    uint64_t depth;
    double weight;
    double share_left;
    double share_right;
    double left_part;
    bool blend;
    bool right_started;
};

// Shrink weight H / (tau * 2^min(depth, 20) + H) of node n, 1 when the
// denominator is not positive.
inline double shrink_weight(const DecisionTree& tree, uint64_t n, uint64_t depth, double tau) {
    const double h = n < tree.node_h_sum.size() ? tree.node_h_sum[n] : 0.0;
    const double denom = tau * std::ldexp(1.0, int(std::min<uint64_t>(depth, 20))) + h;
    return denom > 0.0 ? h / denom : 1.0;
}

}  // namespace

double tree_value_shrunk(const DecisionTree& tree, uint64_t node, const BinnedData& binned,
                         std::span<const double> row, uint64_t depth, double tau) {
    SmallStack<ShrunkFrame, 32> frames;
    uint64_t budget = tree.split_features.size();
    if (node >= budget) malformed_tree_walk();
    uint64_t n = node, d = depth;
    for (;;) {
        double v;
        for (;;) {
            if (budget == 0) malformed_tree_walk();
            --budget;
            RawStep step = raw_route<RawWalk::Value>(tree, n, binned, row);
            if (step == RawStep::Leaf) {
                v = tree.values[n];
                break;
            }
            const double w = shrink_weight(tree, n, d, tau);
            if (step == RawStep::Blend) {
                double sl, sr;
                if (!blend_shares(tree, n, sl, sr)) {
                    v = tree.values[n];
                    break;
                }
                frames.push({n, d, w, sl, sr, 0.0, true, false});
                n = checked_child(tree, tree.left_children[n]);
            } else {
                frames.push({n, d, w, 0.0, 0.0, 0.0, false, false});
                n = checked_child(tree, step == RawStep::Left ? tree.left_children[n]
                                                              : tree.right_children[n]);
            }
            ++d;
        }
        for (;;) {
            if (frames.empty()) return v;
            ShrunkFrame& fr = frames.top();
            const double own = tree.values[fr.node];
            if (!fr.blend) {
                v = fr.weight * v + (1.0 - fr.weight) * own;
                frames.pop();
            } else if (!fr.right_started) {
                fr.left_part = fr.share_left * v;
                fr.right_started = true;
                n = checked_child(tree, tree.right_children[fr.node]);
                d = fr.depth + 1;
                break;
            } else {
                v = fr.weight * (fr.left_part + fr.share_right * v) + (1.0 - fr.weight) * own;
                frames.pop();
            }
        }
    }
}

bool shrunk_leaf_values(const DecisionTree& tree, double tau, std::vector<double>& out) {
    const uint64_t n_nodes = tree.split_features.size();
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    // Children follow their parents (the prediction checks enforce it), so
    // one ascending pass gives every reachable node its parent and depth.
    std::vector<uint32_t> parent(n_nodes, kNone);
    std::vector<uint64_t> depth(n_nodes, 0);
    std::vector<uint8_t> reached(n_nodes, 0);
    if (n_nodes == 0) return false;
    reached[0] = 1;
    for (uint64_t n = 0; n < n_nodes; ++n) {
        if (!reached[n] || tree.split_features[n] == LEAF_FEATURE) continue;
        for (uint32_t c : {tree.left_children[n], tree.right_children[n]}) {
            if (c <= n || c >= n_nodes || reached[c]) return false;
            reached[c] = 1;
            parent[c] = uint32_t(n);
            depth[c] = depth[n] + 1;
        }
    }
    out.assign(tree.values.begin(), tree.values.begin() + n_nodes);
    for (uint64_t leaf = 0; leaf < n_nodes; ++leaf) {
        if (!reached[leaf] || tree.split_features[leaf] != LEAF_FEATURE) continue;
        double v = tree.values[leaf];
        for (uint32_t n = parent[leaf]; n != kNone; n = parent[n]) {
            const double w = shrink_weight(tree, n, depth[n], tau);
            v = w * v + (1.0 - w) * tree.values[n];
        }
        out[leaf] = v;
    }
    return true;
}

}  // namespace korvane
