/*
 * Works out how large a node's output can get once slope terms or a lookup are counted, and scales
 * or clamps it on that basis. The three slope stores are flattened into one list of products,
 * which the bound, the test for terms and the clamp share. Where a node has a lookup, the lookup
 * takes precedence over its value and terms. leaf_output_sizes measures real rows first and falls
 * back to the bound for a leaf that no row reached. The bin box from largest_column_bins must
 * describe the same columns the tree's feature indices refer to.
 */
#include "leaves/leaf_output_bound.hpp"

#include <algorithm>
#include <cmath>

#include "leaves/leaf_newton.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// A leaf with more term features than this is bounded term by term: 2^12
// corners is as far as the exact walk goes.
constexpr std::size_t kMaxCornerFeatures = 12;

// A feature past the end of top_bins gets bin 0, so its terms add nothing to the bound.
double top_of(std::span<const uint16_t> top_bins, uint32_t f) {
    return f < top_bins.size() ? double(top_bins[f]) : 0.0;
}

// The terms of one leaf, each as (slope, feature a, feature b or NO_FEATURE).
struct LeafTerm {
    double slope;
    uint32_t a, b;
};

// Slopes of 0 are left out, so an empty list means the output is the value alone; callers rely on
// this.
std::vector<LeafTerm> leaf_terms(const DecisionTree& t, uint64_t v) {
    std::vector<LeafTerm> out;
    const uint64_t k = t.ramp_k;
    // Node v's whole row must fit in both columns: v = 2 with k = 3 reads entries 6 to 8 and needs
    // 9 of them.
    if (!t.ramp_slopes.empty() && k > 0 && (v + 1) * k <= t.ramp_features.size() &&
        (v + 1) * k <= t.ramp_slopes.size())
        for (uint64_t j = 0; j < k; ++j)
            if (t.ramp_features[v * k + j] != NO_FEATURE && t.ramp_slopes[v * k + j] != 0.0)
                out.push_back({t.ramp_slopes[v * k + j], t.ramp_features[v * k + j], NO_FEATURE});
    if (v < t.leaf_pair_slopes.size() && 2 * v + 1 < t.leaf_pair_features.size() && t.leaf_pair_slopes[v] != 0.0 &&
        t.leaf_pair_features[2 * v] != NO_FEATURE && t.leaf_pair_features[2 * v + 1] != NO_FEATURE)
        out.push_back({t.leaf_pair_slopes[v], t.leaf_pair_features[2 * v], t.leaf_pair_features[2 * v + 1]});
    const uint64_t m = t.quad_n_interactions;
    // The pairs are shared by the whole tree while the slopes are per node, so only the slopes are
    // indexed by v.
    if (!t.quad_slopes.empty() && m > 0 && (v + 1) * m <= t.quad_slopes.size())
        for (uint64_t i = 0; i < m && i < t.quad_pairs.size(); ++i)
            if (t.quad_slopes[v * m + i] != 0.0)
                out.push_back({t.quad_slopes[v * m + i], static_cast<uint32_t>(t.quad_pairs[i].first),
                               static_cast<uint32_t>(t.quad_pairs[i].second)});
    return out;
}

double lookup_bound(const CatLookup& lk) {
    double b = std::abs(lk.default_value);
    // std::max(b, NaN) would return b and lose the NaN, hence the explicit test; once b is NaN it
    // stays so.
    for (double c : lk.bin_values) b = std::isnan(c) || std::isnan(b) ? NAN : std::max(b, std::abs(c));
    return b;
}

}  // namespace

std::vector<uint16_t> largest_column_bins(const BinnedData& data) {
    std::vector<uint16_t> top(data.n_features, 0);
    for (uint64_t f = 0; f < data.n_features && f < data.bin_edges.size(); ++f)
        if (!data.bin_edges[f].empty()) top[f] = static_cast<uint16_t>(data.bin_edges[f].size() - 1);
    return top;
}

bool leaf_has_output_terms(const DecisionTree& t, uint64_t v) {
    if (v < t.cat_lookups.size() && t.cat_lookups[v]) return true;
    return !leaf_terms(t, v).empty();
}

double leaf_output_bound(const DecisionTree& t, uint64_t v, std::span<const uint16_t> top_bins) {
    if (v < t.cat_lookups.size() && t.cat_lookups[v]) return lookup_bound(*t.cat_lookups[v]);
    const double value = t.values[v];
    const std::vector<LeafTerm> terms = leaf_terms(t, v);
    if (terms.empty()) return std::abs(value);
    // Each feature is listed once, so terms that share a feature see the same bin at a corner.
    std::vector<uint32_t> features;
    for (const LeafTerm& term : terms)
        for (uint32_t f : {term.a, term.b})
            if (f != NO_FEATURE && std::find(features.begin(), features.end(), f) == features.end())
                features.push_back(f);
    // Adding up absolute sizes costs one pass over the terms and cannot fall below the corner
    // result, though it may exceed it because opposite signs no longer cancel.
    if (features.size() > kMaxCornerFeatures) {
        double b = std::abs(value);
        for (const LeafTerm& term : terms)
            b += std::abs(term.slope) * top_of(top_bins, term.a) * (term.b == NO_FEATURE ? 1.0 : top_of(top_bins, term.b));
        return b;
    }
    std::vector<double> bin(features.size());
    // The search always succeeds, as features was filled from these same terms; NO_FEATURE must be
    // ruled out before the call.
    auto bin_of = [&](uint32_t f) {
        return bin[static_cast<std::size_t>(std::find(features.begin(), features.end(), f) - features.begin())];
    };
    double bound = 0.0;
    // Bit i of corner puts feature i at its top bin or at 0. With value 1 and one slope of -0.5 on
    // a column whose top bin is 10, the corners give 1 and -4, so the bound is 4; the sum of sizes
    // would give 6.
    for (uint64_t corner = 0; corner < (uint64_t{1} << features.size()); ++corner) {
        for (std::size_t i = 0; i < features.size(); ++i) bin[i] = (corner >> i) & 1u ? top_of(top_bins, features[i]) : 0.0;
        double out = value;
        for (const LeafTerm& term : terms) out += term.slope * bin_of(term.a) * (term.b == NO_FEATURE ? 1.0 : bin_of(term.b));
        // std::max would silently drop a NaN output, so it is returned at once.
        if (std::isnan(out)) return NAN;
        bound = std::max(bound, std::abs(out));
    }
    return bound;
}

std::vector<double> leaf_output_sizes(const DecisionTree& t, const BinnedData& data, uint64_t n_rows) {
    const uint64_t n = t.values.size();
    // Only leaves whose output differs from the stored value are marked; without one, the walk
    // over the rows is skipped and the empty result makes cap_newton_decrement use |value|.
    std::vector<uint8_t> varies(n, 0);
    bool any = false;
    for (uint64_t v = 0; v < n && v < t.split_features.size(); ++v)
        if (t.split_features[v] == LEAF_FEATURE && leaf_has_output_terms(t, v)) {
            varies[v] = 1;
            any = true;
        }
    if (!any) return {};
    std::vector<double> sum(n, 0.0);
    std::vector<uint64_t> count(n, 0);
    for (uint64_t r = 0; r < n_rows && r < data.n_rows; ++r) {
        const uint64_t leaf = find_leaf_binned(t, data, r);
        if (!varies[leaf]) continue;
        const double out = leaf_value_binned(t, leaf, data, r);
        // Squares keep outputs of opposite sign from cancelling: 3 and -4 give sqrt(25 / 2), about
        // 3.54.
        sum[leaf] += out * out;
        ++count[leaf];
    }
    const std::vector<uint16_t> top = largest_column_bins(data);
    std::vector<double> size(n);
    for (uint64_t v = 0; v < n; ++v) {
        if (!varies[v])
            size[v] = std::abs(t.values[v]);
        else
            size[v] = count[v] > 0 ? std::sqrt(sum[v] / double(count[v])) : leaf_output_bound(t, v, top);
    }
    return size;
}

// Value, slopes and cells take the same factor, so each row's output changes by exactly f
// whichever of them it is read from.
void scale_leaf_output(DecisionTree& t, uint64_t v, double f) {
    t.values[v] *= f;
    scale_leaf_terms(t, v, f);
    if (v < t.cat_lookups.size() && t.cat_lookups[v]) {
        for (double& b : t.cat_lookups[v]->bin_values) b *= f;
        t.cat_lookups[v]->default_value *= f;
    }
}

void clamp_leaf_outputs(DecisionTree& t, std::span<const uint16_t> top_bins, double cap) {
    // Written as a negation so that a NaN cap also leaves the tree alone.
    if (!(cap > 0.0)) return;
    auto clamp = [cap](double& x) {
        if (!std::isnan(x)) x = std::clamp(x, -cap, cap);
    };
    for (uint64_t v = 0; v < t.values.size(); ++v) {
        if (v < t.cat_lookups.size() && t.cat_lookups[v]) {
            clamp(t.values[v]);
            for (double& b : t.cat_lookups[v]->bin_values) clamp(b);
            clamp(t.cat_lookups[v]->default_value);
        } else if (v < t.split_features.size() && t.split_features[v] == LEAF_FEATURE && !leaf_terms(t, v).empty()) {
            // The whole output shrinks: an intercept clamped on its own
            // would shift every row by what the slopes no longer offset.
            const double bound = leaf_output_bound(t, v, top_bins);
            // With cap 2 and bound 8 the value and slopes are all multiplied by 0.25. A NaN bound
            // fails the comparison and leaves the node as it was.
            if (bound > cap) scale_leaf_output(t, v, cap / bound);
        } else {
            // Internal nodes without a lookup land here too, whether or not they have slopes.
            clamp(t.values[v]);
        }
    }
}

}  // namespace korvane
