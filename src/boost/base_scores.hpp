// Starting scores by task, the clearing of a previous fit, and the two
// small functions with which the Python layer sizes the per-fit pool.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "boost/training_rows.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Empties everything a previous fit left in the model.
void clear_fitted_state(KorvaneModel& model);

// Sets `base_score` / `class_base_scores` from the weighted targets, by task.
void set_base_scores(KorvaneModel& model, const TrainingRows& rows);

// The mean a "poisson" start takes for labels whose mean has no logarithm.
inline constexpr double kPoissonZeroMean = 1e-6;

// ln(mean) for a positive mean, else ln(kPoissonZeroMean) (all-zero labels
// or a NaN mean): the margin a "poisson" fit starts from.
double poisson_start_margin(double mean);

// Trees one round builds, as the per-fit pool sizing needs it; never 0.
uint64_t trees_per_round(const KorvaneModel& model, uint64_t n_columns);

// The largest finite value truncated to an unsigned integer (negative values
// give 0, values past the range saturate); none when no value is finite.
std::optional<uint64_t> max_finite_label(std::span<const double> values);

// Unsigned truncation toward zero with saturation; NaN and negatives give 0.
// Inline: the multiclass passes take it of every row, per class.
inline uint64_t saturating_label(double v) {
    if (!(v > 0.0)) return 0;  // NaN and negatives
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(v);
}

}  // namespace korvane
