// Self-score splits: a binned column holding the current training scores,
// on which the growers may split, and the conversion of such splits into
// score splits that route a row on its running ensemble score.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Whether the column is appended for this model and data.
bool score_column_active(const KorvaneModel& m, const BinnedData& data);

// The column's bin count: min(num_bins, max(32, n_rows / 4)).
uint64_t score_column_bins(uint64_t num_bins, uint64_t n_rows);

class ScoreColumn {
public:
    // Appends the column built from `scores`. The column is a training aid:
    // the raw column count (the width of prediction rows) stays as it was.
    ScoreColumn(BinnedData& data, std::span<const double> scores, uint64_t num_bins);

    // Rebuilds the column from the current scores in place (the row-major
    // copy, when present, is patched rather than rebuilt).
    void refresh(std::span<const double> scores);

    // Turns the tree's splits on the column into score splits; true when a
    // node changed.
    bool convert(DecisionTree& tree) const;

    uint64_t column() const { return column_; }

private:
    BinnedData& data_;
    uint64_t column_;
    uint64_t bins_;
};

}  // namespace korvane
