/*
 * Keeps the blocks' own-fold scores as an extra binned column of the shared BinnedData, and maps
 * tree splits on that column to splits on a running score. The constructor appends the column and
 * refresh rebuilds it in the same slot, so column_ stays valid between rounds. Trees carry plain
 * column splits until convert rewrites them; route_on_scores and add_to_route both work from the
 * unconverted tree.
 */
#include "boost/score_column.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "data/bin_rows.hpp"
#include "data/binning.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

bool score_column_active(const KorvaneModel& m, const BinnedData& data) {
    if (!m.self_score_splits || m.task == "poisson" || m.grow_policy != "depthwise") return false;
    if (std::find(data.is_categorical.begin(), data.is_categorical.end(), true) != data.is_categorical.end())
        return false;
    // A NaN in these three keeps the column off: only "<= 0" proven lets it on.
    if (!(m.dart_rate <= 0.0) || !(m.sign_confidence_gamma <= 0.0) || !(m.cat_lookup_smooth <= 0.0)) return false;
    if (m.refine_every != 0 || m.n_refine != 0 || m.n_leaf_splits != 0) return false;
    if (m.ramp || m.leaf_linear || m.adaptive_leaf_experts || m.sparse_oblique_splits || m.interval_splits)
        return false;
    return !(m.ordered_boost && m.subsample_rate < 1.0);
}

uint64_t score_column_bins(uint64_t num_bins, uint64_t n_rows) {
    // 1000 rows with num_bins = 255 give max(32, 250) = 250 bins; 100 rows give 32.
    return std::min<uint64_t>(num_bins, std::max<uint64_t>(32, n_rows >> 2));
}

ScoreColumn::ScoreColumn(BinnedData& data, FoldOrdered& blocks, uint64_t num_bins,
                         std::span<const double> start_margins)
    : data_(data),
      blocks_(blocks),
      bins_(score_column_bins(num_bins, data.n_rows)),
      margins_(start_margins.begin(), start_margins.end()) {
    const uint64_t raw = data.n_raw_features;
    column_ = set_quantile_column(data, false, 0, blocks_.own_fold_scores(), bins_);
    data.n_raw_features = raw;
}

void ScoreColumn::refresh() {
    // The rebinning drops the row-major copy; only its one column changed.
    RowMajorBins row_major = std::move(data_.row_major_bins);
    set_quantile_column(data_, true, column_, blocks_.own_fold_scores(), bins_);
    // An absent copy has size 0 and fails this test, as does one whose size no longer matches the
    // data; neither is put back.
    if (row_major.size() == data_.n_rows * data_.n_features) {
        data_.row_major_bins = std::move(row_major);
        update_row_major_column(data_, column_);
    }
}

bool ScoreColumn::convert(DecisionTree& tree) const {
    // The edges must be the ones the tree was grown on, so conversion has to come before the next
    // refresh rebuilds them.
    return convert_score_column_splits(tree, static_cast<uint32_t>(column_), data_.bin_edges[column_]);
}

std::span<const double> ScoreColumn::route_margins(std::span<const double> train_scores) const {
    return margins_.empty() ? train_scores : std::span<const double>(margins_);
}

void ScoreColumn::add_to_route(const DecisionTree& tree, std::span<const uint32_t> leaf_of, double scale) {
    if (margins_.empty()) return;
    // Cached leaves are used only when there is one per kept margin; with any other size the tree
    // is walked on its bins.
    if (leaf_of.size() == margins_.size())
        add_tree_predictions_cached(tree, data_, leaf_of, margins_, scale);
    else
        add_tree_predictions_binned(tree, data_, margins_, scale);
}

bool ScoreColumn::route_on_scores(const DecisionTree& tree, std::span<const double> scores,
                                  std::vector<uint32_t>& leaf_of) const {
    // Converting a copy leaves the caller's tree with its column splits, which add_to_route still
    // needs.
    DecisionTree scored = tree;
    if (!convert(scored)) return false;
    const std::span<const uint16_t> bins(data_.bin_indices);
    leaf_of.resize(data_.n_rows);
    for (uint64_t r = 0; r < data_.n_rows; ++r)
        leaf_of[r] = static_cast<uint32_t>(find_leaf_bin_matrix_scored(scored, bins, data_.n_rows, r, scores[r]));
    return true;
}

}  // namespace korvane
