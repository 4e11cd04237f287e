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
    ScoreColumn(BinnedData& data, FoldOrdered& blocks, uint64_t num_bins);

    // Rebuilds the column in place from the blocks' current own-fold scores
    // (the row-major copy, when present, is patched rather than rebuilt).
    // The blocks take a round's trees when it ends, so once per round serves.
    void refresh();

    // Turns the tree's splits on the column into score splits; true when a
    // node changed.
    bool convert(DecisionTree& tree) const;

    uint64_t column() const { return column_; }

private:
    BinnedData& data_;
    FoldOrdered& blocks_;
    uint64_t column_;
    uint64_t bins_;
};

}  // namespace korvane
