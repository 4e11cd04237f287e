// The expert of one leaf: the best of a categorical lookup (one feature, a
// hashed pair, or an exact or hashed pair or triple of the strongest
// features), a coarse numeric lookup, a ramp on one or two numeric features,
// or a ramp with the product of two, each kept only when its deflated Newton
// gain over the leaf's constant beats what came before.
//
// Numeric features enter ramps by their normalised coordinate
// x = bin / max(len(bin_edges[f]), 1), a missing bin counting as x = 0; the
// returned slopes are per raw bin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// A prescribed lookup layout for one leaf (the fields of a CatLookup's
// layout). The fit reads n_cells, pair_stride, feature and feature2 only:
// a layout naming three features is fitted as the pair of its first two.
struct LookupSpec {
    uint64_t n_cells = 0;
    uint64_t pair_stride = 0;
    uint64_t triple_stride = 0;
    uint32_t feature = 0;
    uint32_t feature2 = NO_FEATURE;
    uint32_t feature3 = NO_FEATURE;
};

// Settings of the pair and triple lookup search.
struct CatTupleConfig {
    uint64_t cat_tuple_max_order = 3;
    uint64_t cat_tuple_top_features = 5;
    uint64_t cat_tuple_hash_bins = 128;
    uint64_t cat_tuple_min_leaf = 64;
    double cat_tuple_gain_margin = 0.05;
    bool enabled = false;
};

struct LeafExpert {
    // intercept + slope_a * bin_a (+ slope_b * bin_b).
    struct Ramp {
        uint32_t feature_a = NO_FEATURE;
        uint32_t feature_b = NO_FEATURE;
        double slope_a = 0.0;
        double slope_b = 0.0;
        uint64_t n_terms = 1;
        double intercept = 0.0;
    };
    // A two-feature ramp plus pair_slope * bin_a * bin_b.
    struct RampPair {
        uint32_t feature_a = NO_FEATURE;
        uint32_t feature_b = NO_FEATURE;
        double slope_a = 0.0;
        double slope_b = 0.0;
        uint64_t n_terms = 2;
        double pair_slope = 0.0;
        double intercept = 0.0;
    };
    std::variant<CatLookup, Ramp, RampPair> term;
};

// Whether a pair or triple lookup of gain `tuple_gain` replaces the
// incumbent: by more than the factor 1 + max(margin, 0), or, with no
// incumbent, by any positive gain.
bool tuple_lookup_replaces(double tuple_gain, std::optional<double> incumbent_gain, double margin);

// The best expert of a leaf with rows `rows`, sums G and H and value v, and
// its gain; nothing when no expert gains. s = cat_lookup_smooth (0 leaves
// only the ramps); `adaptive` sets the lookups' prior strength by empirical
// Bayes; `layout` prescribes the first lookup's layout (and skips the tuple
// searches); `tuples` switches on the pair and triple searches.
std::optional<std::pair<LeafExpert, double>> fit_leaf_lookup(
    const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, double v, double lambda, double gamma,
    double mcw, double s, bool adaptive, const std::optional<LookupSpec>& layout,
    const std::optional<CatTupleConfig>& tuples);

}  // namespace korvane
