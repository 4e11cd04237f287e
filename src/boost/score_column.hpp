// Self-score splits: a binned column holding the current training scores,
// on which the growers may split, and the conversion of such splits into
// score splits that route a row on its running ensemble score.
//
// The column holds cross-fitted scores: each row's score from a fold block
// whose leaves never saw that row. A row's in-sample score has already fit
// its own target, so splits on it learn a shift along the training noise
// that new rows, routed on honest running scores, do not follow.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/fold_ordered.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Whether the column is appended for this model and data.
bool score_column_active(const KorvaneModel& m, const BinnedData& data);

// The column's bin count: min(num_bins, max(32, n_rows / 4)).
uint64_t score_column_bins(uint64_t num_bins, uint64_t n_rows);

// Fold count of the blocks behind the column when fold-ordered boosting
// does not already keep some.
inline constexpr uint64_t kScoreColumnFolds = 5;

class ScoreColumn {
public:
    // Appends the column built from the blocks' own-fold scores. The column
    // is a training aid: the raw column count (the width of prediction rows)
    // stays as it was. `blocks` must outlive the column.
    //
    // `start_margins`, when not empty, are the margins the rounds start from
    // and the column keeps the training rows' prediction margins itself:
    // for training scores that are not those margins (the leave-one-out
    // update), while a score split routes on what prediction computes.
    ScoreColumn(BinnedData& data, FoldOrdered& blocks, uint64_t num_bins,
                std::span<const double> start_margins = {});

    // Rebuilds the column in place from the blocks' current own-fold scores
    // (the row-major copy, when present, is patched rather than rebuilt).
    // The blocks take a round's trees when it ends, so once per round serves.
    void refresh();

    // Turns the tree's splits on the column into score splits; true when a
    // node changed.
    bool convert(DecisionTree& tree) const;

    // Each training row's leaf as prediction reaches it: the tree's column
    // splits taken as score splits on the row's running score `scores`
    // (the margins before this tree is added). False, leaving leaf_of as it
    // was, for a tree with no split on the column. The tree grew on the
    // column, but its training rows must take the route predict takes, or
    // their margins drift from the model's own on those rows.
    bool route_on_scores(const DecisionTree& tree, std::span<const double> scores,
                         std::vector<uint32_t>& leaf_of) const;

    // The running scores a tree's score splits route the training rows on:
    // the kept prediction margins, or else `train_scores`.
    std::span<const double> route_margins(std::span<const double> train_scores) const;

    // Adds a finished tree (before conversion) to the kept prediction
    // margins, each row at its leaf of `leaf_of` (a walk of the tree's bins
    // when empty). Nothing when the column keeps none.
    void add_to_route(const DecisionTree& tree, std::span<const uint32_t> leaf_of, double scale);

    uint64_t column() const { return column_; }

private:
    BinnedData& data_;
    FoldOrdered& blocks_;
    uint64_t column_;
    uint64_t bins_;
    std::vector<double> margins_;  // kept prediction margins, or empty
};

}  // namespace korvane
