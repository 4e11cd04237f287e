// The training rows as every pass reads them: the labels with their sample
// weights, the margins the rounds start from, and the evaluation rows with
// theirs. Passes take this one view rather than the labels alone, so that
// none can read a label without the weight that says how much its row
// counts: a row's loss is multiplied by its weight, and a row of weight 0
// changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/eval_set.hpp"

namespace korvane {

struct TrainingRows {
    TrainingRows() = default;
    TrainingRows(std::span<const double> labels, std::optional<std::span<const double>> row_weights = std::nullopt,
                 std::optional<std::span<const double>> start = std::nullopt, const EvalSet* eval_rows = nullptr,
                 std::optional<std::span<const double>> eval_start = std::nullopt)
        : y(labels), weights(row_weights), margins(start), eval(eval_rows), eval_margins(eval_start) {}

    std::span<const double> y;  // one label per training row
    // One finite, non-negative weight per row (the Python layer refuses
    // others); none: every row counts once.
    std::optional<std::span<const double>> weights;
    // The starting margins (n_rows values; K per row for "multiclass");
    // none: the model's base scores.
    std::optional<std::span<const double>> margins;
    const EvalSet* eval = nullptr;
    // The evaluation rows' starting margins, when the caller gave them.
    std::optional<std::span<const double>> eval_margins;

    uint64_t n_rows() const { return y.size(); }
    double weight(uint64_t i) const { return weights ? (*weights)[i] : 1.0; }
    // Whether the row is read at all: a row of weight 0 is left out.
    bool counts(uint64_t i) const { return !weights || (*weights)[i] > 0.0; }
    // The same rows starting from other margins.
    TrainingRows starting_from(std::optional<std::span<const double>> train,
                               std::optional<std::span<const double>> eval_start) const {
        TrainingRows r = *this;
        r.margins = train;
        r.eval_margins = eval_start;
        return r;
    }
};

}  // namespace korvane
