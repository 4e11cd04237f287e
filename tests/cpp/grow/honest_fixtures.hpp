// Inputs of the honest grower and a field-by-field comparison of trees.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "data/binned_fixture.hpp"
#include "grow/grow_fixtures.hpp"
#include "tree/decision_tree.hpp"

namespace korvane::testing {

// n rows split into growing rows and honest rows (every third row honest,
// in shuffled order), gradients with a signal in the first features that
// the honest rows follow only in part, plus real-valued noise: a change of
// a summation order or of a node's rows shows in the last bits.
struct HonestCase {
    GrowCase grow;
    std::vector<uint32_t> honest;
};

inline HonestCase honest_case(uint64_t n, const std::vector<ColumnSpec>& cols, bool row_major, uint64_t seed) {
    HonestCase c;
    c.grow.data = make_binned(n, cols, seed, row_major);
    std::mt19937_64 rng(seed + 1);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    std::vector<uint32_t> order = all_rows(n);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint64_t i = 0; i < n; ++i) (i % 3 == 2 ? c.honest : c.grow.rows).push_back(order[i]);
    std::vector<uint8_t> is_honest(n, 0);
    for (uint32_t r : c.honest) is_honest[r] = 1;
    for (uint64_t r = 0; r < n; ++r) {
        double signal = 0.0;
        for (uint64_t f = 0; f < 4 && f < cols.size(); ++f) {
            const uint16_t b = c.grow.data.bin_indices[f * n + r];
            // Feature 1's effect is reversed on the honest rows.
            const double sign = f == 1 && is_honest[r] ? -1.0 : 1.0;
            if (b != MISSING_BIN) signal += sign * double(f + 1) * (b % 7 < 3 ? 1.0 : -0.5);
        }
        c.grow.grad.push_back(signal + noise(rng));
        c.grow.hess.push_back(u(rng));
    }
    c.grow.mask.assign(cols.size(), 1);
    return c;
}

// The name of the first field in which two trees differ; empty when none.
inline std::string first_difference(const DecisionTree& a, const DecisionTree& b) {
    if (a.split_features != b.split_features) return "split_features";
    if (a.split_bins != b.split_bins) return "split_bins";
    if (a.values != b.values) return "values";
    if (a.left_children != b.left_children) return "left_children";
    if (a.right_children != b.right_children) return "right_children";
    if (a.missing_goes_left != b.missing_goes_left) return "missing_goes_left";
    if (a.is_oblique_split != b.is_oblique_split) return "is_oblique_split";
    if (a.is_cat_split != b.is_cat_split) return "is_cat_split";
    if (a.cat_left_masks != b.cat_left_masks) return "cat_left_masks";
    if (a.oblique_features != b.oblique_features) return "oblique_features";
    if (a.oblique_weights != b.oblique_weights) return "oblique_weights";
    if (a.oblique_thresholds != b.oblique_thresholds) return "oblique_thresholds";
    if (a.node_h_sum != b.node_h_sum) return "node_h_sum";
    if (a.node_count != b.node_count) return "node_count";
    if (a.cat_pair_feat2 != b.cat_pair_feat2) return "cat_pair_feat2";
    if (a.cat_lookups.size() != b.cat_lookups.size()) return "cat_lookups";
    for (size_t i = 0; i < a.cat_lookups.size(); ++i) {
        const auto &x = a.cat_lookups[i], &y = b.cat_lookups[i];
        if (x.has_value() != y.has_value()) return "cat_lookups";
        if (!x) continue;
        if (x->feature != y->feature || x->feature2 != y->feature2 || x->feature3 != y->feature3 ||
            x->bin_values != y->bin_values || x->default_value != y->default_value ||
            x->is_numeric != y->is_numeric || x->n_coarse_bins != y->n_coarse_bins ||
            x->pair_stride != y->pair_stride || x->triple_stride != y->triple_stride)
            return "cat_lookups";
    }
    return "";
}

}  // namespace korvane::testing
