/*
 * Rewrites the categorical lookup leaves of a finished tree from a row list, or adds such lookups
 * to a tree's leaves. Each entry point groups the rows by node once, then sums gradients and
 * hessians into cells leaf by leaf. The two refits share one cell filler and differ in whether the
 * leaf value is re-estimated first; the third searches the categorical columns and builds a lookup
 * for the winner only. The leaf value is the prior of the cells, so it must be final before they
 * are computed.
 */
#include "leaves/cat_lookup_refit.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "grow/leaf_lookup_cells.hpp"
#include "tree/rows_by_node.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Refills the cells of a categorical lookup from its rows around prior d,
// which also becomes the default.
void fill_lookup_cells(CatLookup& lk, const BinnedData& data, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows, double d, double lambda,
                       double s, double min_child_weight, std::vector<double>& Gc, std::vector<double>& Hc) {
    // Gc and Hc are the caller's scratch vectors, reused from leaf to leaf; assign both resizes
    // them and clears the previous leaf's sums.
    const uint64_t N = lk.bin_values.size();
    Gc.assign(N, 0.0);
    Hc.assign(N, 0.0);
    for (uint32_t r : rows) {
        uint64_t cell;
        // A row without a cell, or with one beyond the table, is left out of the cell sums, though
        // the caller's leaf totals may still count it.
        if (!categorical_lookup_cell(lk, data.cll_hash_bins, data.n_rows, r, cell) || cell >= N) continue;
        Gc[cell] += grad[r];
        Hc[cell] += hess[r];
    }
    for (uint64_t j = 0; j < N; ++j) lk.bin_values[j] = lookup_cell_value(Gc[j], Hc[j], d, s, lambda, min_child_weight);
    lk.default_value = d;
    lk.n_coarse_bins = 0;
    lk.is_numeric = false;
}

}  // namespace

void refit_leaf_cat_lookups(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                            double s, double min_child_weight) {
    const RowsByNode by_node = rows_by_node(tree, data, rows);
    // The shorter length bounds the loop, since cat_lookups may hold fewer entries than the tree
    // has nodes.
    const uint64_t n_nodes = std::min(tree.split_features.size(), tree.cat_lookups.size());
    std::vector<double> Gc, Hc;
    for (uint64_t i = 0; i < n_nodes; ++i) {
        std::optional<CatLookup>& lk = tree.cat_lookups[i];
        if (!lk || lk->is_numeric) continue;
        const std::span<const uint32_t> node_rows = by_node.of(i);
        double G = 0.0, H = 0.0;
        for (uint32_t r : node_rows) {
            G += grad[r];
            H += hess[r];
        }
        const uint64_t n = node_rows.size();
        double K = tree.values[i];
        // The extra lambda / sqrt(n) shrinks small leaves harder. With G = -6, H = 3, lambda = 1
        // and n = 4 the divisor is 4 + 0.5, so K is about 1.33; at n = 100 the extra term would be
        // only 0.1.
        if (n > 0 && H > 0.0)
            K = -G / ((lambda + H) + lambda / std::sqrt(static_cast<double>(std::max<uint64_t>(n, 1))));
        tree.values[i] = K;
        fill_lookup_cells(*lk, data, grad, hess, node_rows, K, lambda, s, min_child_weight, Gc, Hc);
    }
}

void refit_lookup_cells(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                        std::span<const double> hess, std::span<const uint32_t> rows, double lambda, double s,
                        double min_child_weight) {
    const uint64_t n_nodes = std::min(tree.split_features.size(), tree.cat_lookups.size());
    bool any = false;
    // Looking for a categorical lookup first spares a tree without one the cost of routing every
    // row.
    for (uint64_t i = 0; i < n_nodes && !any; ++i) any = tree.cat_lookups[i] && !tree.cat_lookups[i]->is_numeric;
    if (!any) return;
    const RowsByNode by_node = rows_by_node(tree, data, rows);
    std::vector<double> Gc, Hc;
    for (uint64_t i = 0; i < n_nodes; ++i) {
        std::optional<CatLookup>& lk = tree.cat_lookups[i];
        if (!lk || lk->is_numeric || tree.split_features[i] != LEAF_FEATURE) continue;
        fill_lookup_cells(*lk, data, grad, hess, by_node.of(i), tree.values[i], lambda, s, min_child_weight, Gc,
                          Hc);
    }
}

void fit_oblivious_cat_lookups(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                               std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                               double gamma, double min_child_weight, double s) {
    // Only columns with lookup bins: a lookup on a column appended after
    // the data was built would be fitted on bins prediction never reads.
    std::vector<uint64_t> candidates;
    // The column needs its bin edges as well, because the cell count below is taken from them.
    for (uint64_t f = 0; f < data.n_features && f < data.is_categorical.size(); ++f)
        if (data.is_categorical[f] && lookup_capable(data, f) && f < data.cll_n_bins.size() &&
            data.cll_n_bins[f] > 0 && f < data.bin_edges.size())
            candidates.push_back(f);
    if (candidates.empty()) return;
    const RowsByNode by_node = rows_by_node(tree, data, rows);
    std::vector<double> Gc, Hc;
    for (uint64_t leaf = 0; leaf < tree.split_features.size(); ++leaf) {
        if (tree.split_features[leaf] != LEAF_FEATURE) continue;
        const std::span<const uint32_t> leaf_rows = by_node.of(leaf);
        // A single row could fill only one cell, which leaves nothing to tell apart.
        if (leaf_rows.size() < 2) continue;
        double G = 0.0, H = 0.0;
        for (uint32_t r : leaf_rows) {
            G += grad[r];
            H += hess[r];
        }
        std::optional<LookupCellSums> best;
        for (uint64_t f : candidates) {
            // Three edges give four bins, 0 to 3.
            const uint64_t nc = data.bin_edges[f].size() + 1;
            Gc.assign(nc, 0.0);
            Hc.assign(nc, 0.0);
            const uint16_t* bins = data.bin_indices.data() + f * data.n_rows;
            for (uint32_t r : leaf_rows) {
                const uint16_t b = bins[r];
                // Missing rows enter no cell, but they remain in G and H, which the gain is
                // measured against.
                if (b == MISSING_BIN || b >= nc) continue;
                Gc[b] += grad[r];
                Hc[b] += hess[r];
            }
            const CellScore cells = score_lookup_cells(Gc, Hc, lambda, min_child_weight);
            if (cells.k < 2) continue;
            const double gain = lookup_raw_gain(cells, G, H, lambda, gamma, 1.0);
            keep_lookup_candidate(best, Gc, Hc, cells, gain, f);
        }
        // Only the best column's cells are turned into values, after all candidates have been
        // compared. The entry is indexed directly, so cat_lookups must already reach this leaf.
        if (best) tree.cat_lookups[leaf] = build_cat_lookup_values(*best, tree.values[leaf], s, lambda, min_child_weight);
    }
}

}  // namespace korvane
