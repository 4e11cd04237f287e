/*
 * Computes what one tree gives for one row, either from raw values or from a row of ready bins.
 * The raw walks take a routing decision at each node, move through checked_child, and evaluate the
 * leaf they reach from its lookup or from its value plus bin-based terms. Where a row cannot be
 * routed, the general walk evaluates both children and mixes them by the shares from blend_shares.
 * The plain walks skip blends and leaf terms, so the caller must pick them only for trees without
 * either. Every walk is bounded by the node count and ends in malformed_tree_walk when it runs
 * over.
 */
#include "predict/predict_raw.hpp"

#include <stdexcept>

#include "tree/small_stack.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

// Returns a reference into `binned`, so it lives no longer than those edges. An empty edge list is
// passed on as it is, and each caller decides what that means.
const std::vector<double>& raw_feature_edges(const BinnedData& binned, uint64_t f) {
    if (f >= binned.bin_edges.size())
        throw std::logic_error("tree tests a feature that has no bin edges");
    return binned.bin_edges[f];
}

// Several walks end in this call with no return after it, so it must never come back to its
// caller.
void malformed_tree_walk() {
    throw std::logic_error("tree walk left the tree's nodes (malformed tree)");
}

// Row counts decide first: children with 30 and 10 rows get 0.75 and 0.25. Hessian sums serve only
// when both counts are zero or absent. On false the shares are left unset and must not be read.
// The walk calls this before it checks the child ids, so the lookups here test their own bounds.
bool blend_shares(const DecisionTree& tree, uint64_t n, double& share_left, double& share_right) {
    const uint32_t l = tree.left_children[n], r = tree.right_children[n];
    auto count = [&](uint32_t c) { return c < tree.node_count.size() ? double(tree.node_count[c]) : 0.0; };
    double nl = count(l), nr = count(r);
    if (nl + nr > 0.0) {
        share_left = nl / (nl + nr);
        share_right = nr / (nl + nr);
        return true;
    }
    // A NaN sum fails the comparison and counts 0.
    auto hess = [&](uint32_t c) {
        double h = c < tree.node_h_sum.size() ? tree.node_h_sum[c] : 0.0;
        return h > 0.0 ? h : 0.0;
    };
    // A negative sum counts 0 as well: sums of -2 and 5 give shares 0 and 1.
    double hl = hess(l), hr = hess(r);
    if (hl + hr > 0.0) {
        share_left = hl / (hl + hr);
        share_right = hr / (hl + hr);
        return true;
    }
    return false;
}

// Each node owns two slots, at 2 * node and 2 * node + 1, and the result is a weighted sum of bin
// numbers, not of raw values. Bins 3 and 5 with weights 0.5 and -1 give 1.5 - 5 = -3.5. One
// missing value voids the whole projection, as a partial sum would not be comparable with the
// node's threshold.
ObliqueProjection oblique_projection_raw(const DecisionTree& tree, uint64_t node,
                                         const BinnedData& binned, std::span<const double> row) {
    ObliqueProjection none;
    if (2 * node + 1 >= tree.oblique_features.size() || 2 * node + 1 >= tree.oblique_weights.size())
        return none;
    const uint32_t f0 = tree.oblique_features[2 * node];
    if (f0 == NO_FEATURE) return none;
    double x0 = raw_feature_value(binned, row, f0);
    if (std::isnan(x0)) return none;
    uint16_t b0 = raw_numeric_bin(raw_feature_edges(binned, f0), x0);
    if (b0 == MISSING_BIN) return none;
    double s = double(b0) * double(tree.oblique_weights[2 * node]);
    const uint32_t f1 = tree.oblique_features[2 * node + 1];
    // An empty second slot is valid and leaves a projection on one feature, whereas an empty first
    // slot means there is none.
    if (f1 == NO_FEATURE) return {true, s};
    double x1 = raw_feature_value(binned, row, f1);
    if (std::isnan(x1)) return none;
    uint16_t b1 = raw_numeric_bin(raw_feature_edges(binned, f1), x1);
    if (b1 == MISSING_BIN) return none;
    return {true, s + double(b1) * double(tree.oblique_weights[2 * node + 1])};
}

namespace {

// Numeric bin of feature f as a term factor; false when the feature has no
// value or no edges.
bool term_bin(const BinnedData& binned, std::span<const double> row, uint64_t f, double& bin) {
    // NO_FEATURE is a marker and not a column, so it is ruled out before the id is used to fetch a
    // value or edges.
    if (f == NO_FEATURE) return false;
    double x = raw_feature_value(binned, row, f);
    if (std::isnan(x)) return false;
    uint16_t b = raw_numeric_bin(raw_feature_edges(binned, f), x);
    if (b == MISSING_BIN) return false;
    bin = double(b);
    return true;
}

// Turns one to three features into a cell of bin_values. The default value is returned as soon as
// a feature in use has no value or no known category, and also when the cell lies past the table.
double lookup_value_raw(const CatLookup& lk, const BinnedData& binned, std::span<const double> row) {
    const double d = lk.default_value;
    const uint64_t n_values = lk.bin_values.size();
    // Kept at 1 or more so that the remainders below never divide by zero on an empty table.
    const uint64_t modulus = n_values >= 2 ? n_values : 1;
    uint64_t cell;
    if (lk.is_numeric) {
        const uint64_t n = lk.n_coarse_bins;
        // Coarse bin of the numeric bin, as on binned rows; n = 0 maps all to 0.
        auto coarse = [&](uint32_t f, uint64_t& out) {
            double x = raw_feature_value(binned, row, f);
            if (std::isnan(x)) return false;
            const std::vector<double>& e = raw_feature_edges(binned, f);
            if (e.empty()) {
                out = 0;
                return true;
            }
            uint64_t b = numeric_bin(x, e);
            // With n = 16, bin 100 falls in coarse bin 1600 >> 8 = 6. The cap matters from bin 256
            // on, which would otherwise give 16, one past the last coarse bin.
            out = std::min(n - 1, (b * n) >> 8);
            return true;
        };
        uint64_t a, b;
        if (!coarse(lk.feature, a)) return d;
        if (lk.feature2 == NO_FEATURE) {
            cell = a;
        } else {
            if (!coarse(lk.feature2, b)) return d;
            // The first feature selects the row of the grid: a = 6, b = 3 and a stride of 16 give
            // cell 99.
            cell = b + a * (lk.pair_stride != 0 ? lk.pair_stride : n);
        }
    } else {
        auto category = [&](uint32_t f, uint64_t& out) {
            double x = raw_feature_value(binned, row, f);
            if (std::isnan(x)) return false;
            int64_t c = raw_feature_category(binned, f, raw_feature_edges(binned, f), x);
            if (c < 0) return false;
            out = uint64_t(c);
            return true;
        };
        uint64_t a, b, c;
        if (!category(lk.feature, a)) return d;
        if (lk.feature2 == NO_FEATURE) {
            cell = a;
        } else {
            if (!category(lk.feature2, b)) return d;
            if (lk.feature3 == NO_FEATURE) {
                // With a stride the cell is exact: a = 3, b = 4 and stride 10 give 34. Without one
                // the pair is hashed, (771 + 4) % 100 = 75 for 100 values, and different pairs may
                // share a cell.
                cell = lk.pair_stride != 0 ? a * lk.pair_stride + b : (a * 257 + b) % modulus;
            } else {
                if (!category(lk.feature3, c)) return d;
                // Both strides are needed for the exact form: a = 3, b = 4, c = 2 with strides 10
                // and 5 give 5 * 34 + 2 = 172. If either is 0, the triple is hashed.
                cell = (lk.pair_stride != 0 && lk.triple_stride != 0)
                           ? lk.triple_stride * (a * lk.pair_stride + b) + c
                           : (a * 257 + b * 17 + c) % modulus;
            }
        }
    }
    // A category larger than the strides allow for can push an exact cell past the end, hence the
    // bound test.
    return cell < n_values ? lk.bin_values[cell] : d;
}

}  // namespace

// Node n owns ramp_k consecutive slots from n * ramp_k, so node 3 with ramp_k = 2 reads slots 6
// and 7. A slot whose feature has no bin adds nothing, while the others still count.
double leaf_ramp_raw(const DecisionTree& tree, uint64_t n, const BinnedData& binned,
                     std::span<const double> row) {
    double ramp = 0.0;
    if (tree.ramp_slopes.empty() || tree.ramp_k == 0) return ramp;
    const uint64_t end = std::min(tree.ramp_features.size(), tree.ramp_slopes.size());
    for (uint64_t j = 0; j < tree.ramp_k; ++j) {
        const uint64_t t = n * tree.ramp_k + j;
        if (t >= end) break;
        double bin;
        if (term_bin(binned, row, tree.ramp_features[t], bin)) ramp += tree.ramp_slopes[t] * bin;
    }
    return ramp;
}

// A lookup replaces the whole output, the node's constant value included. Otherwise each kind of
// term is added only if its columns reach this leaf, so shorter or empty columns simply mean no
// such term.
double leaf_value_raw(const DecisionTree& tree, uint64_t leaf, const BinnedData& binned,
                      std::span<const double> row) {
    if (leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf])
        return lookup_value_raw(*tree.cat_lookups[leaf], binned, row);
    const uint64_t n = leaf;
    double ramp = leaf_ramp_raw(tree, n, binned, row);
    double pair = 0.0;
    if (n < tree.leaf_pair_slopes.size() && 2 * n + 1 < tree.leaf_pair_features.size()) {
        double ba, bb;
        // The product needs both factors, so one missing feature drops the pair term and leaves
        // the rest of the leaf's value intact.
        if (term_bin(binned, row, tree.leaf_pair_features[2 * n], ba) &&
            term_bin(binned, row, tree.leaf_pair_features[2 * n + 1], bb))
            pair = (ba * tree.leaf_pair_slopes[n]) * bb;
    }
    double quad = 0.0;
    const uint64_t m = tree.quad_n_interactions;
    // The leaf's whole block of m slopes must be present: leaf 2 with m = 3 reads slopes 6 to 8
    // and needs at least 9.
    if (!tree.quad_slopes.empty() && m != 0 && (n + 1) * m <= tree.quad_slopes.size()) {
        const uint64_t terms = std::min<uint64_t>(m, tree.quad_pairs.size());
        for (uint64_t i = 0; i < terms; ++i) {
            const auto [fa, fb] = tree.quad_pairs[i];
            double xa = raw_feature_value(binned, row, fa);
            double xb = raw_feature_value(binned, row, fb);
            if (std::isnan(xa) || std::isnan(xb)) continue;
            // An empty edge list counts as bin 0 here.
            const std::vector<double>& ea = raw_feature_edges(binned, fa);
            const std::vector<double>& eb = raw_feature_edges(binned, fb);
            double ba = ea.empty() ? 0.0 : double(numeric_bin(xa, ea));
            double bb = eb.empty() ? 0.0 : double(numeric_bin(xb, eb));
            quad += bb * (ba * tree.quad_slopes[n * m + i]);
        }
    }
    // The grouping fixes the order of rounding; adding the terms in another order can change the
    // last bits of the result.
    return ((tree.values[n] + ramp) + pair) + quad;
}

namespace {

// A blend waiting for its right half: the right child, both shares and,
// once the left half is known, its weighted value.
struct PendingBlend {
    uint64_t right;
    double share_left;
    double share_right;
    double left_part;
    // Tells the unwinding loop whether the value it holds belongs to the left half or to the right
    // half.
    bool right_started;
};

// Walks down to a value, then unwinds the pending blends until one still needs its right half, and
// walks down again from there. The step budget is shared by all halves: a proper tree visits a
// node at most once, so the node count is enough, and a cycle uses it up and throws.
template <RawWalk Walk>
double tree_value_raw_walk(const DecisionTree& tree, uint64_t start, const BinnedData& binned,
                           std::span<const double> row, double score) {
    SmallStack<PendingBlend, 16> pending;
    uint64_t budget = tree.split_features.size();
    // Also rejects a tree without nodes, before anything is read from it.
    if (start >= budget) malformed_tree_walk();
    uint64_t n = start;
    for (;;) {
        double v;
        for (;;) {
            if (budget == 0) malformed_tree_walk();
            --budget;
            RawStep step = raw_route<Walk>(tree, n, binned, row, score);
            if (step == RawStep::Leaf) {
                v = leaf_value_raw(tree, n, binned, row);
                break;
            }
            if (step == RawStep::Blend) {
                double sl, sr;
                // Without counts or Hessian sums there is nothing to weigh the children by, so the
                // node's own value stands in for its subtree.
                if (!blend_shares(tree, n, sl, sr)) {
                    v = tree.values[n];
                    break;
                }
                // The right child is stored already checked, so resuming at it later needs no
                // further test.
                pending.push({checked_child(tree, tree.right_children[n]), sl, sr, 0.0, false});
                n = checked_child(tree, tree.left_children[n]);
                continue;
            }
            n = checked_child(tree, step == RawStep::Left ? tree.left_children[n]
                                                          : tree.right_children[n]);
        }
        // Blend = share_left * V(left) + share_right * V(right), in that order.
        for (;;) {
            // With shares 0.75 and 0.25, a left value of 2 is stored as 1.5, and a right value of
            // 6 completes it to 3. That result then serves as the value of one half of the next
            // blend out, until none is left.
            if (pending.empty()) return v;
            PendingBlend& top = pending.top();
            if (!top.right_started) {
                top.left_part = top.share_left * v;
                top.right_started = true;
                n = top.right;
                break;
            }
            v = top.left_part + top.share_right * v;
            pending.pop();
        }
    }
}

}  // namespace

double tree_value_raw(const DecisionTree& tree, uint64_t start, const BinnedData& binned,
                      std::span<const double> row) {
    return tree_value_raw_walk<RawWalk::Value>(tree, start, binned, row, 0.0);
}

double tree_value_raw_scored(const DecisionTree& tree, uint64_t start, const BinnedData& binned,
                             std::span<const double> row, double score) {
    return tree_value_raw_walk<RawWalk::Scored>(tree, start, binned, row, score);
}

// Reads split_bins for every inner node without looking at its kind, so a categorical or oblique
// split would be routed as a numeric one. Leaf terms and lookups are not consulted either.
double tree_value_raw_plain(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const double> row) {
    const uint64_t n_nodes = tree.split_features.size();
    uint64_t n = 0;
    for (uint64_t step = 0; step < n_nodes; ++step) {
        const uint32_t f = tree.split_features[n];
        if (f == LEAF_FEATURE) return tree.values[n];
        const double x = raw_feature_value(binned, row, f);
        bool left;
        if (std::isnan(x)) {
            left = tree.missing_goes_left[n];
        } else {
            const std::vector<double>& edges = raw_feature_edges(binned, f);
            const uint16_t b = tree.split_bins[n];
            left = raw_numeric_goes_left(edges, b, x);
        }
        n = checked_child(tree, left ? tree.left_children[n] : tree.right_children[n]);
    }
    malformed_tree_walk();
}

// Every step other than Leaf and Left is taken as right, so the walk follows a single path and
// needs no stack.
uint32_t leaf_index_raw(const DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> row) {
    const uint64_t n_nodes = tree.split_features.size();
    uint64_t n = 0;
    for (uint64_t step = 0; step < n_nodes; ++step) {
        RawStep s = raw_route<RawWalk::LeafId>(tree, n, binned, row);
        if (s == RawStep::Leaf) return static_cast<uint32_t>(n);
        n = checked_child(tree, s == RawStep::Left ? tree.left_children[n] : tree.right_children[n]);
    }
    malformed_tree_walk();
}

namespace {

// Leaf reached by row `row` of a row-major bin matrix: the missing,
// categorical and numeric steps of the binned traversal.
uint64_t find_leaf_row_bins(const DecisionTree& tree, const uint16_t* row_bins) {
    // The bins are indexed by feature id without a bounds test; the caller must pass a row that
    // covers every feature the tree names.
    const uint64_t n_nodes = tree.split_features.size();
    uint64_t n = 0;
    for (uint64_t step = 0; step < n_nodes; ++step) {
        const uint32_t f = tree.split_features[n];
        if (f == LEAF_FEATURE) return n;
        const uint16_t b = row_bins[f];
        bool left;
        // The marker is tested first because it is not a real bin: the mask and the threshold
        // would both treat it as one.
        if (b == MISSING_BIN)
            left = tree.missing_goes_left[n];
        else if (tree.is_cat_split[n])
            left = mask_has_bin(tree.cat_left_masks[n], b);
        else
            left = b <= tree.split_bins[n];
        n = checked_child(tree, left ? tree.left_children[n] : tree.right_children[n]);
    }
    malformed_tree_walk();
}

}  // namespace

// The row starts at row * n_features, so row 3 of a matrix with 10 features begins at bin 30. The
// same bins that route the row also feed the leaf's terms.
double tree_value_row_bins(const DecisionTree& tree, std::span<const uint16_t> bins,
                           uint64_t n_features, uint64_t row) {
    const uint16_t* row_bins = bins.data() + row * n_features;
    const uint64_t leaf = find_leaf_row_bins(tree, row_bins);
    double terms = 0.0;
    if (n_features != 0 && (row + 1) * n_features <= bins.size())
        terms = eval_leaf_terms(tree, leaf, row_bins, n_features, 1, 0);
    return tree.values[leaf] + terms;
}

double tree_value_row_bins_plain(const DecisionTree& tree, std::span<const uint16_t> bins,
                                 uint64_t n_features, uint64_t row) {
    return tree.values[find_leaf_row_bins(tree, bins.data() + row * n_features)];
}

}  // namespace korvane
