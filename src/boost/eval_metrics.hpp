// Evaluation loss of the single-output tasks (lower is better) and the
// row-wise softmax used by the multiclass code.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace korvane {

struct EvalLossSettings {
    std::string_view task;         // "binary"/"rank": log loss or 1 - AUC; "poisson": deviance; else MSE
    std::string_view eval_metric;  // lower-cased before comparison; "auc", "1-auc", "roc_auc"
};

// Loss of rows 0..n-1 from raw scores (for "poisson" the log of the mean).
// n = 0 gives NaN.
double eval_loss(const EvalLossSettings& settings, std::span<const double> targets,
                 std::span<const double> scores, std::size_t n);

// 1 - AUC of rows 0..n-1 with tied scores (within 1e-12 of a group's first
// score) sharing their average rank. Needs both classes among the rows.
double one_minus_auc(std::span<const double> targets, std::span<const double> scores,
                     std::size_t n);

// Row-wise softmax of a row-major n_rows x k matrix into `out`.
void softmax_rows(std::span<const double> in, std::span<double> out, std::size_t n_rows,
                  std::size_t k);

// Row-wise softmax of in / temperature; exactly softmax_rows when
// |temperature - 1| < 1e-9.
void softmax_rows_tempered(std::span<const double> in, std::span<double> out,
                           std::size_t n_rows, std::size_t k, double temperature);

}  // namespace korvane
