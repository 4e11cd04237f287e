/*
 * Routes raw rows through categorical-pair nodes and computes what a tree outputs for a binned
 * row. The tree-level functions first walk to a leaf with the inline walkers of the header, then
 * pass that leaf to one shared helper, which takes either the leaf's lookup cell or its constant
 * plus additive terms. The tree and the matrices are only read here. A missing bin does not fail:
 * it makes a pair node undecided, a lookup fall back to its default, or a leaf term drop out.
 */
#include "tree/traverse_binned.hpp"

#include <algorithm>

#include "data/bin_rule.hpp"

namespace korvane {

namespace {

// Category bin of a raw value on raw rows: the index of its level, as
// binning gives.
bool raw_category_bin(double x, const std::vector<double>& edges, uint64_t& bin) {
    const int64_t i = category_level_index(x, edges);
    // The negative "no level" result must be caught before the cast, which would turn -1 into 2^64
    // - 1. On false, bin is left unset.
    if (i < 0) return false;
    bin = static_cast<uint64_t>(i);
    return true;
}

// Coarse bin of a 256-bin index: min(n - 1, floor(x * n / 256)); n = 0 maps
// everything to 0 because n - 1 wraps.
uint64_t coarse_bin(uint64_t x, uint64_t n) { return std::min(n - 1, (x * n) >> 8); }

}  // namespace

// Turns both raw values into category bins, then follows the same steps as cat_pair_route_bins.
// The cell arithmetic of the two must stay in step, or a raw row and its binned form could part
// ways at the same node.
uint8_t cat_pair_route_raw(const DecisionTree& t, uint64_t node,
                           const std::vector<std::vector<double>>& bin_edges,
                           std::span<const double> values) {
    uint32_t f1 = t.split_features[node], f2 = t.cat_pair_feat2[node];
    // A feature outside the row or the edge lists cannot be decided; a
    // well-formed tree never names one, a damaged one must not read past them.
    if (f1 >= values.size() || f2 >= values.size() || f1 >= bin_edges.size() ||
        f2 >= bin_edges.size())
        return CAT_PAIR_UNDECIDED;
    uint64_t a, b;
    if (!raw_category_bin(values[f1], bin_edges[f1], a)) return CAT_PAIR_UNDECIDED;
    if (!raw_category_bin(values[f2], bin_edges[f2], b)) return CAT_PAIR_UNDECIDED;
    const auto& ma = t.cat_pair_bucket_map_a[node];
    const auto& mb = t.cat_pair_bucket_map_b[node];
    if (a >= ma.size() || b >= mb.size()) return CAT_PAIR_UNDECIDED;
    uint64_t k = t.cat_pair_k_buckets[node];
    if (k == 0) return CAT_PAIR_UNDECIDED;
    // The cell is a position in a grid k wide: with k = 4, buckets 2 and 3 give 4 * 2 + 3 = 11, so
    // bit 11 of the mask decides.
    uint64_t cell = k * ma[a] + mb[b];
    // The mask holds 64 bits, and shifting a uint64_t by 64 or more is undefined behaviour.
    if (cell >= 64) return CAT_PAIR_UNDECIDED;
    return ((t.cat_pair_cell_mask[node] >> cell) & 1u) ? CAT_PAIR_LEFT : CAT_PAIR_RIGHT;
}

bool tree_is_plain(const DecisionTree& t) {
    for (std::size_t n = 0; n < t.split_features.size(); ++n) {
        uint32_t f = t.split_features[n];
        if (f == LEAF_FEATURE) continue;
        // A score split stores a marker instead of a column number, and the plain walk would use
        // that marker as a column index.
        if (f == SCORE_SPLIT_FEATURE || t.is_oblique_split[n]) return false;
        // The pair array may be shorter than the node arrays; nodes past its end have no pair,
        // which is also how the full walk treats them.
        if (n < t.cat_pair_feat2.size() && t.cat_pair_feat2[n] != NO_FEATURE) return false;
    }
    return true;
}

// Adds three independent groups of terms that use bin numbers as plain numeric inputs. A group
// whose arrays are too short for this leaf is skipped whole, so trees without such terms cost only
// the size checks.
double eval_leaf_terms(const DecisionTree& t, uint64_t leaf, const uint16_t* bins, uint64_t len,
                       uint64_t stride, uint64_t row) {
    double sum = 0.0;
    // A row past the stride would land in another feature's column: with stride 10, row 12 of
    // feature 0 is really row 2 of feature 1. The length check in usable cannot notice that.
    if (row >= stride) return sum;
    // A term whose bin is missing or outside the matrix contributes nothing.
    auto usable = [&](uint64_t f, double& out) {
        uint64_t i = row + stride * f;
        if (i >= len || bins[i] == MISSING_BIN) return false;
        out = static_cast<double>(bins[i]);
        return true;
    };
    const uint64_t k = t.ramp_k;
    // Leaf owns slots leaf * k up to (leaf + 1) * k - 1, so with k = 3 leaf 2 uses 6 to 8 and both
    // arrays need at least 9 entries.
    if (!t.ramp_slopes.empty() && k > 0 && (leaf + 1) * k <= t.ramp_features.size() &&
        (leaf + 1) * k <= t.ramp_slopes.size()) {
        for (uint64_t j = 0; j < k; ++j) {
            uint64_t ti = leaf * k + j;
            double b;
            // An unused slot is skipped rather than ending the loop, so used slots after it still
            // count.
            if (t.ramp_features[ti] == NO_FEATURE || !usable(t.ramp_features[ti], b)) continue;
            sum += t.ramp_slopes[ti] * b;
        }
    }
    // Features are stored two per leaf and slopes one per leaf: leaf 3 reads features 6 and 7 but
    // slope 3.
    if (!t.leaf_pair_slopes.empty() && leaf < t.leaf_pair_slopes.size() &&
        2 * leaf + 1 < t.leaf_pair_features.size()) {
        uint32_t fa = t.leaf_pair_features[2 * leaf], fb = t.leaf_pair_features[2 * leaf + 1];
        double ba, bb;
        if (fa != NO_FEATURE && fb != NO_FEATURE && usable(fa, ba) && usable(fb, bb))
            sum += (t.leaf_pair_slopes[leaf] * ba) * bb;
    }
    const uint64_t m = t.quad_n_interactions;
    if (!t.quad_slopes.empty() && m > 0 && (leaf + 1) * m <= t.quad_slopes.size()) {
        // The pairs are shared by all leaves and only the slopes are per leaf: with m = 3, leaf 2
        // applies slopes 6 to 8 to pairs 0 to 2.
        for (uint64_t i = 0; i < m && i < t.quad_pairs.size(); ++i) {
            double ba, bb;
            if (usable(t.quad_pairs[i].first, ba) && usable(t.quad_pairs[i].second, bb))
                sum += (t.quad_slopes[leaf * m + i] * ba) * bb;
        }
    }
    return sum;
}

double cat_lookup_value_binned(const CatLookup& lk, std::span<const uint16_t> bins,
                               std::span<const uint16_t> lookup_bins, uint64_t stride,
                               uint64_t row) {
    const double d = lk.default_value;
    const uint64_t nv = lk.bin_values.size();
    uint64_t cell;
    if (lk.is_numeric) {
        const uint64_t n = lk.n_coarse_bins;
        uint16_t a = bins[row + stride * lk.feature];
        if (a == MISSING_BIN) return d;
        cell = coarse_bin(a, n);
        if (lk.feature2 != NO_FEATURE) {
            uint16_t b = bins[row + stride * lk.feature2];
            if (b == MISSING_BIN) return d;
            // The first feature picks the block and the second the place in it. With n = 16 and no
            // pair_stride, bins 200 and 40 coarsen to 12 and 2, giving cell 2 + 12 * 16 = 194.
            cell = coarse_bin(b, n) + cell * (lk.pair_stride != 0 ? lk.pair_stride : n);
        }
    } else if (!categorical_lookup_cell(lk, lookup_bins, stride, row, cell)) {
        return d;
    }
    // Neither branch above bounds its cell by the table size, so this comparison is what keeps the
    // read inside bin_values.
    return cell < nv ? lk.bin_values[cell] : d;
}

bool categorical_lookup_cell(const CatLookup& lk, std::span<const uint16_t> lookup_bins,
                             uint64_t stride, uint64_t row, uint64_t& cell) {
    const uint64_t nv = lk.bin_values.size();
    // Avoids a modulo by zero for an empty table. The hash then gives cell 0, which
    // cat_lookup_value_binned still rejects because 0 < 0 is false.
    const uint64_t modulus = nv >= 2 ? nv : 1;
    auto lookup = [&](uint32_t f, uint64_t& out) {
        uint64_t i = row + stride * f;
        if (i >= lookup_bins.size() || lookup_bins[i] == MISSING_BIN) return false;
        out = lookup_bins[i];
        return true;
    };
    uint64_t a, b, c;
    if (!lookup(lk.feature, a)) return false;
    if (lk.feature2 == NO_FEATURE) {
        cell = a;
        return true;
    }
    if (!lookup(lk.feature2, b)) return false;
    if (lk.feature3 == NO_FEATURE) {
        // With pair_stride 10, bins 3 and 4 give cell 34; without a stride and with 100 cells they
        // hash to (771 + 4) % 100 = 75.
        cell = lk.pair_stride != 0 ? a * lk.pair_stride + b : (a * 257 + b) % modulus;
        return true;
    }
    if (!lookup(lk.feature3, c)) return false;
    // Both strides must be set for direct addressing, else the cell is hashed. With strides 10 and
    // 5, bins 3, 4, 2 give 5 * 34 + 2 = 172.
    cell = lk.pair_stride != 0 && lk.triple_stride != 0 ? lk.triple_stride * (a * lk.pair_stride + b) + c
                                                        : (a * 257 + b * 17 + c) % modulus;
    return true;
}

namespace {

// The output at a leaf reached on a bin matrix.
double leaf_output(const DecisionTree& t, uint64_t leaf, std::span<const uint16_t> bins,
                   uint64_t stride, uint64_t row, std::span<const uint16_t> lookup_bins) {
    // A lookup replaces the leaf's stored value and its additive terms; the two forms are not
    // added together.
    const auto& lk = t.cat_lookups[leaf];
    if (lk) return cat_lookup_value_binned(*lk, bins, lookup_bins, stride, row);
    return t.values[leaf] + eval_leaf_terms(t, leaf, bins.data(), bins.size(), stride, row);
}

}  // namespace

double tree_value_binned(const DecisionTree& t, const BinnedData& binned, uint64_t row) {
    return leaf_value_binned(t, find_leaf_binned(t, binned, row), binned, row);
}

double leaf_value_binned(const DecisionTree& t, uint64_t leaf, const BinnedData& binned, uint64_t row) {
    // The row count serves as stride for both matrices, so cll_hash_bins must be laid out with the
    // same number of rows as bin_indices.
    return leaf_output(t, leaf, binned.bin_indices, binned.n_rows, row, binned.cll_hash_bins);
}

double tree_value_bin_matrix(const DecisionTree& t, std::span<const uint16_t> bins,
                             uint64_t stride, uint64_t row, std::span<const uint16_t> lookup_bins) {
    uint64_t leaf = find_leaf_bin_matrix(t, bins, stride, row);
    return leaf_output(t, leaf, bins, stride, row, lookup_bins.empty() ? bins : lookup_bins);
}

double tree_value_bin_matrix_scored(const DecisionTree& t, std::span<const uint16_t> bins,
                                    uint64_t stride, uint64_t row,
                                    std::span<const uint16_t> lookup_bins, double score) {
    // The score only steers the route; once the leaf is known, the output no longer depends on it.
    uint64_t leaf = find_leaf_bin_matrix_scored(t, bins, stride, row, score);
    return leaf_output(t, leaf, bins, stride, row, lookup_bins.empty() ? bins : lookup_bins);
}

}  // namespace korvane
