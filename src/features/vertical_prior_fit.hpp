// The vertical prior: a start value plus one centred step function per raw
// numeric feature (at most 64 quantile bins and a bin for missing values),
// fitted by backfitting before the rounds of a "regression" or "binary"
// fit, with a per-feature test so that features that do not help stay at
// zero. Its margins become the rounds' starting scores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/training_rows.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Fits model.vertical_prior from the raw rows x (row-major, n_rows x
// n_features) and the rows' weighted labels, and returns every row's
// margin; sets the empty prior and returns nothing when vertical_init is
// off, the task is neither "regression" nor "binary", the inputs do not
// match, or every feature is rejected. Each row's loss counts at its weight
// (the rows' margins are not read: the prior is where they start).
std::optional<std::vector<double>> fit_vertical_prior(KorvaneModel& model, std::span<const double> x,
                                                      uint64_t n_features, const TrainingRows& rows);

// Backfitting passes for `cycles`: clamped to [1, 8].
uint64_t vertical_prior_passes(uint64_t cycles);

}  // namespace korvane
