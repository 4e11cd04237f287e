// How a tree reads a raw (unbinned) row: the value of a feature, including
// derived columns computed on demand, and the bin or category that value
// falls into under the training edges. Every raw-row evaluator routes
// through these, so raw prediction agrees with binned training.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "data/bin_rule.hpp"
#include "data/binned_data.hpp"
#include "data/virtual_feature.hpp"
#include "tree/decision_tree.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

inline constexpr double RAW_MISSING = std::numeric_limits<double>::quiet_NaN();

// Value of feature f for a raw row: a derived column is evaluated from the
// row, a column past the row (or a derived column without definition) has no
// value. No value is NaN. A virtual value that is not finite has none
// either, as its bin (virtual_value_bin) is missing in training.
inline double raw_feature_value(const BinnedData& binned, std::span<const double> row, uint64_t f) {
    if (f >= binned.virtual_first_id) {
        uint64_t k = f - binned.virtual_first_id;
        if (k >= binned.virtual_defs.size()) return RAW_MISSING;
        const double v = eval_virtual_feature(binned.virtual_defs[k], row);
        return std::isfinite(v) ? v : RAW_MISSING;
    }
    return f < row.size() ? row[f] : RAW_MISSING;
}

// Edge list of a feature that has a value; a feature without edge list is a
// malformed model.
const std::vector<double>& raw_feature_edges(const BinnedData& binned, uint64_t f);

// Numeric bin of a raw value: MISSING_BIN for NaN or an empty edge list,
// else the lower bound clamped to the last edge, as training binning gives.
inline uint16_t raw_numeric_bin(const std::vector<double>& edges, double x) {
    if (std::isnan(x) || edges.empty()) return MISSING_BIN;
    return numeric_bin(x, edges);
}

// Category bin of a raw value: the index of its level (its truncated key),
// as binning gives; -1 otherwise (NaN included).
inline int64_t raw_category_bin(const std::vector<double>& edges, double x) {
    return category_level_index(x, edges);
}

// Numeric split at bin b on a raw value: left when x <= edges[b], so a
// split on the last edge still sends larger values right (unlike their
// clamped bins); a split past the edges sends every value left.
inline bool raw_numeric_goes_left(const std::vector<double>& edges, uint16_t b, double x) {
    return std::size_t(b) >= edges.size() || x <= edges[b];
}

inline bool raw_is_categorical(const BinnedData& binned, uint64_t f) {
    return f < binned.is_categorical.size() && binned.is_categorical[f];
}

// Category bin of a raw value of categorical feature f: its level as
// raw_category_bin finds it; else, in a column whose training rows used the
// overflow bin, that bin (unkept levels were trained there); else -1.
// Every present value of a demoted column is category 0.
inline int64_t raw_feature_category(const BinnedData& binned, uint64_t f,
                                    const std::vector<double>& edges, double x) {
    if (f < binned.cat_demoted.size() && binned.cat_demoted[f]) return std::isnan(x) ? -1 : 0;
    int64_t c = raw_category_bin(edges, x);
    if (c < 0 && !std::isnan(x) && f < binned.cat_overflow.size() && binned.cat_overflow[f])
        return static_cast<int64_t>(edges.size());
    return c;
}

// Bit b of a categorical node's left mask; a bin past the last word is clear.
inline bool mask_has_bin(const std::vector<uint64_t>& mask, uint64_t b) {
    uint64_t w = b / 64;
    return w < mask.size() && ((mask[w] >> (b % 64)) & 1u) != 0;
}

// Routing of a categorical node (is_cat_split) on a raw value that is not
// missing. A categorical feature maps the value to its category (unknown
// when its level was not kept); a numeric feature (an interval split) maps it
// through the numeric bin rule first, exactly as binning would.
enum class CatStep : uint8_t { Left, Right, Unknown, Missing };

inline CatStep raw_cat_step(const DecisionTree& tree, uint64_t n, const BinnedData& binned,
                            uint64_t f, double x) {
    const std::vector<double>& edges = raw_feature_edges(binned, f);
    if (raw_is_categorical(binned, f)) {
        int64_t c = raw_feature_category(binned, f, edges, x);
        if (c < 0) return CatStep::Unknown;
        return mask_has_bin(tree.cat_left_masks[n], static_cast<uint64_t>(c)) ? CatStep::Left
                                                                              : CatStep::Right;
    }
    uint16_t b = raw_numeric_bin(edges, x);
    if (b == MISSING_BIN) return CatStep::Missing;
    return mask_has_bin(tree.cat_left_masks[n], b) ? CatStep::Left : CatStep::Right;
}

inline bool is_cat_pair_node(const DecisionTree& tree, uint64_t n) {
    return n < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[n] != NO_FEATURE;
}

// Blend shares of a node whose row cannot be routed: the children's training
// row counts, else their clamped hessian sums. False when neither total is
// positive (the node's own value stands in).
bool blend_shares(const DecisionTree& tree, uint64_t n, double& share_left, double& share_right);

struct ObliqueProjection {
    bool available = false;
    double value = 0.0;
};

// Weighted sum of the numeric bins of an oblique node's two features (f32
// weights widened to f64); unavailable when a feature has no value or no bin.
ObliqueProjection oblique_projection_raw(const DecisionTree& tree, uint64_t node,
                                         const BinnedData& binned, std::span<const double> row);

// Thrown when a walk leaves a tree's node range or takes more steps than the
// tree has nodes: only a malformed model can do that.
[[noreturn]] void malformed_tree_walk();

// Child id checked against the node range.
inline uint64_t checked_child(const DecisionTree& tree, uint32_t child) {
    if (child >= tree.split_features.size()) malformed_tree_walk();
    return child;
}

// One routing step of the raw-row walks. Blend: the row cannot be routed
// (unknown category, undecided category pair) and both children count.
enum class RawStep : uint8_t { Leaf, Left, Right, Blend };

// How a walk treats the nodes that some evaluators handle differently.
enum class RawWalk : uint8_t {
    Value,   // score splits not expected
    Scored,  // score splits route on the running score
    LeafId,  // never blend: unknown category right, undecided pair missing rule
};

template <RawWalk Walk>
RawStep raw_route(const DecisionTree& tree, uint64_t n, const BinnedData& binned,
                  std::span<const double> row, double score = 0.0) {
    const uint32_t f = tree.split_features[n];
    if (f == LEAF_FEATURE) return RawStep::Leaf;
    const RawStep missing = tree.missing_goes_left[n] ? RawStep::Left : RawStep::Right;
    if constexpr (Walk == RawWalk::Scored) {
        if (f == SCORE_SPLIT_FEATURE) {
            if (!std::isfinite(score)) return missing;
            return score > static_cast<double>(tree.oblique_thresholds[n]) ? RawStep::Right
                                                                           : RawStep::Left;
        }
    } else if constexpr (Walk == RawWalk::LeafId) {
        if (f == SCORE_SPLIT_FEATURE) return missing;
    }
    if (tree.is_oblique_split[n]) {
        ObliqueProjection p = oblique_projection_raw(tree, n, binned, row);
        if (!p.available) return missing;
        return p.value > static_cast<double>(tree.oblique_thresholds[n]) ? RawStep::Right
                                                                          : RawStep::Left;
    }
    const double x = raw_feature_value(binned, row, f);
    if (std::isnan(x)) return missing;
    if (is_cat_pair_node(tree, n)) {
        uint8_t r = cat_pair_route_raw(tree, n, binned.bin_edges, row);
        if (r == 1) return RawStep::Left;
        if (r == 0) return RawStep::Right;
        return Walk == RawWalk::LeafId ? missing : RawStep::Blend;
    }
    if (tree.is_cat_split[n]) {
        switch (raw_cat_step(tree, n, binned, f, x)) {
            case CatStep::Left: return RawStep::Left;
            case CatStep::Right: return RawStep::Right;
            case CatStep::Missing: return missing;
            case CatStep::Unknown: break;
        }
        return Walk == RawWalk::LeafId ? RawStep::Right : RawStep::Blend;
    }
    const std::vector<double>& edges = raw_feature_edges(binned, f);
    const uint16_t b = tree.split_bins[n];
    return raw_numeric_goes_left(edges, b, x) ? RawStep::Left : RawStep::Right;
}

}  // namespace korvane
