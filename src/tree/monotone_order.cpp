#include "tree/monotone_order.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace korvane {

namespace {

// The constraint a split on `feature` is held to: categorical codes have no
// order to keep.
struct Constraints {
    std::span<const int8_t> monotone;
    const std::vector<bool>& is_categorical;
    int8_t of(uint32_t feature) const {
        if (feature >= monotone.size() || (feature < is_categorical.size() && is_categorical[feature])) return 0;
        return monotone[feature];
    }
    // The constraint of node n's split: a numeric threshold or an interval
    // on one feature takes the feature's. The running score rises with every
    // increasing feature and falls with every decreasing one, so a split on
    // it (score <= threshold left) keeps its upper side above.
    int8_t of_split(const DecisionTree& t, uint64_t n) const {
        const uint32_t f = t.split_features[n];
        if (f == LEAF_FEATURE) return 0;
        if (n < t.is_oblique_split.size() && t.is_oblique_split[n] && f != SCORE_SPLIT_FEATURE) return 0;
        if (n < t.cat_pair_feat2.size() && t.cat_pair_feat2[n] != NO_FEATURE) return 0;
        return f == SCORE_SPLIT_FEATURE ? int8_t{1} : of(f);
    }
};

struct Bounds {
    double lower, upper;
};

// NaN passes through, as it would through the growers' own values.
double clamp_into(double v, Bounds b) { return v < b.lower ? b.lower : (v > b.upper ? b.upper : v); }

bool set_clamped(double& v, Bounds b) {
    const double c = clamp_into(v, b);
    if (c == v || (c != c && v != v)) return false;
    v = c;
    return true;
}

bool lookup_runs_along_constraint(const CatLookup& lk, const Constraints& c) {
    return lk.is_numeric && (c.of(lk.feature) != 0 || (lk.feature2 != NO_FEATURE && c.of(lk.feature2) != 0) ||
                             (lk.feature3 != NO_FEATURE && c.of(lk.feature3) != 0));
}

bool clamp_leaf(DecisionTree& t, uint64_t n, Bounds b, const Constraints& c) {
    bool moved = set_clamped(t.values[n], b);
    if (n >= t.cat_lookups.size() || !t.cat_lookups[n]) return moved;
    CatLookup& lk = *t.cat_lookups[n];
    if (lookup_runs_along_constraint(lk, c)) {
        t.cat_lookups[n].reset();
        return true;
    }
    moved = set_clamped(lk.default_value, b) || moved;
    for (double& v : lk.bin_values) moved = set_clamped(v, b) || moved;
    return moved;
}

}  // namespace

bool any_monotone_constraint(std::span<const int8_t> monotone) {
    return std::any_of(monotone.begin(), monotone.end(), [](int8_t c) { return c != 0; });
}

namespace {

// One top-down pass of the bounds; returns whether any value moved.
bool bound_pass(DecisionTree& t, const Constraints& cons) {
    const uint64_t n_nodes = t.split_features.size();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The smallest and largest leaf value below each node (children come
    // after their parent). A split's bounds are taken from the leaves its
    // two sides reach, not from stored internal values: a grower that
    // searches on transformed targets (split_criterion "rank") keeps its
    // internal values in those units, and bounds in other units than the
    // leaves' would pull every leaf toward them.
    std::vector<double> lowest(n_nodes, inf), highest(n_nodes, -inf);
    for (uint64_t n = std::min<uint64_t>(n_nodes, t.values.size()); n-- > 0;) {
        if (t.split_features[n] == LEAF_FEATURE) {
            lowest[n] = highest[n] = t.values[n];
            continue;
        }
        for (const uint64_t child : {t.left_children[n], t.right_children[n]})
            if (child > n && child < n_nodes) {
                lowest[n] = std::min(lowest[n], lowest[child]);
                highest[n] = std::max(highest[n], highest[child]);
            }
    }
    struct Pending {
        uint64_t node;
        Bounds bounds;
    };
    std::vector<Pending> stack{{0, {-inf, inf}}};
    bool moved = false;
    while (!stack.empty()) {
        const auto [n, b] = stack.back();
        stack.pop_back();
        if (n >= n_nodes || n >= t.values.size()) continue;
        if (t.split_features[n] == LEAF_FEATURE) {
            moved = clamp_leaf(t, n, b, cons) || moved;
            continue;
        }
        // A walk may stop at an internal node (an undecided route): its
        // value keeps the bounds too.
        moved = set_clamped(t.values[n], b) || moved;
        const uint64_t left = t.left_children[n], right = t.right_children[n];
        const int8_t c = cons.of_split(t, n);
        if (c == 0 || left >= n_nodes || right >= n_nodes) {
            stack.push_back({right, b});
            stack.push_back({left, b});
            continue;
        }
        // Midpoint between the lower-bin side's extreme leaf and the
        // upper-bin side's (clamped): each side stays on its side of it, and
        // sides already in order keep their values.
        const double lower_side = c > 0 ? highest[left] : lowest[left];
        const double upper_side = c > 0 ? lowest[right] : highest[right];
        const double mid = 0.5 * (clamp_into(lower_side, b) + clamp_into(upper_side, b));
        Bounds low{b.lower, mid}, high{mid, b.upper};
        if (c < 0) std::swap(low, high);
        // An interval split sends both ends of the feature's range one way
        // and its middle the other: only a common value keeps the order.
        if (n < t.is_cat_split.size() && t.is_cat_split[n]) low = high = Bounds{mid, mid};
        stack.push_back({right, high});
        stack.push_back({left, low});
    }
    return moved;
}

// Passes until one moves nothing: a pass's bounds come from the leaves as
// the pass finds them, and clamping a deep side can move the extreme leaf
// an upper split read, so the order settles over a few passes (each only
// pulls sides toward the values they meet at).
constexpr int kMaxBoundPasses = 64;

}  // namespace

bool keep_monotone_order(DecisionTree& t, std::span<const int8_t> monotone,
                         const std::vector<bool>& is_categorical) {
    const uint64_t n_nodes = t.split_features.size();
    if (n_nodes == 0 || !any_monotone_constraint(monotone)) return false;
    const Constraints cons{monotone, is_categorical};
    bool constrained = false;
    for (uint64_t n = 0; n < n_nodes && !constrained; ++n)
        constrained = cons.of_split(t, n) != 0;
    if (!constrained) return false;
    bool moved = false;
    for (int pass = 0; pass < kMaxBoundPasses && bound_pass(t, cons); ++pass) moved = true;
    return moved;
}

}  // namespace korvane
