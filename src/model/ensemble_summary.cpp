/*
 * Tallies the nodes, splits, category lookups and feature use of a set of trees without changing
 * them. The functions are independent of each other and share one convention: a node whose split
 * feature is LEAF_FEATURE is a leaf, and any other is a split.
 */
#include "model/ensemble_summary.hpp"

#include <algorithm>

namespace korvane {

namespace {
// Flag vectors may be shorter than the node list; a node past the end counts as unflagged.
bool flag_at(const std::vector<bool>& flags, std::size_t i) { return i < flags.size() && flags[i]; }
}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> tree_node_counts(std::span<const DecisionTree> trees) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(trees.size());
    for (const DecisionTree& t : trees) {
        uint64_t leaves = uint64_t(std::count(t.split_features.begin(), t.split_features.end(), LEAF_FEATURE));
        out.emplace_back(leaves, uint64_t(t.split_features.size()) - leaves);
    }
    return out;
}

std::array<uint64_t, 5> split_kind_counts(std::span<const DecisionTree> trees,
                                          const BinnedData* binned) {
    // The enumerators are the positions in the returned array, so their order is part of the
    // result.
    enum { Numeric, Categorical, CategoricalOnNumeric, Oblique, CatPair };
    std::array<uint64_t, 5> counts{};
    // Without binned data all five counts are 0, numeric splits included.
    if (binned == nullptr) return counts;
    for (const DecisionTree& t : trees) {
        for (std::size_t i = 0; i < t.split_features.size(); ++i) {
            uint32_t f = t.split_features[i];
            if (f == LEAF_FEATURE) continue;
            // The first match wins, so a split flagged oblique is not counted again as a pair or
            // categorical one.
            if (flag_at(t.is_oblique_split, i)) ++counts[Oblique];
            else if (i < t.cat_pair_feat2.size() && t.cat_pair_feat2[i] != NO_FEATURE) ++counts[CatPair];
            else if (!flag_at(t.is_cat_split, i)) ++counts[Numeric];
            else if (f >= binned->is_categorical.size() || binned->is_categorical[f]) ++counts[Categorical];
            else ++counts[CategoricalOnNumeric];  // a hashed categorical column binned numerically
        }
    }
    return counts;
}

std::array<uint64_t, 5> lookup_kind_counts(std::span<const DecisionTree> trees) {
    enum { Single, Pair, Triple, Numeric, TotalCells };
    std::array<uint64_t, 5> counts{};
    for (const DecisionTree& t : trees) {
        for (const auto& lookup : t.cat_lookups) {
            if (!lookup) continue;
            // Cells are added for numeric lookups too, while the other four counts put each lookup
            // in exactly one kind.
            counts[TotalCells] += lookup->bin_values.size();
            if (lookup->is_numeric) ++counts[Numeric];
            else if (lookup->feature3 != NO_FEATURE) ++counts[Triple];
            else if (lookup->feature2 == NO_FEATURE) ++counts[Single];
            else ++counts[Pair];
        }
    }
    return counts;
}

std::vector<double> feature_split_counts(std::span<const DecisionTree> trees, uint64_t n_features) {
    // The result has at least one entry, even for zero features.
    const uint64_t n = std::max<uint64_t>(n_features, 1);
    std::vector<double> counts(n, 0.0);
    for (const DecisionTree& t : trees) {
        for (std::size_t i = 0; i < t.split_features.size(); ++i) {
            uint32_t f = t.split_features[i];
            if (f == LEAF_FEATURE) continue;
            if (!flag_at(t.is_oblique_split, i)) {
                if (f < n) counts[f] += 1.0;
                continue;
            }
            // Node i owns slots 2i and 2i + 1, so node 3 reads 6 and 7. Each used slot adds a full
            // 1, and an oblique split can therefore add 2 in total.
            for (std::size_t k : {2 * i, 2 * i + 1}) {
                if (k >= t.oblique_features.size()) continue;
                uint32_t g = t.oblique_features[k];
                if (g != NO_FEATURE && g < n) counts[g] += 1.0;
            }
        }
    }
    return counts;
}

}  // namespace korvane
