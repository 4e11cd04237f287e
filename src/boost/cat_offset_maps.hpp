// Per-category score offsets of a "binary" model: after the rounds, each
// flagged raw categorical column gets, pass by pass, the clamped Newton
// step of the logistic loss for every category key, added to the scores of
// its rows before the next column is fitted. Prediction adds the offsets
// of a row's categories.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/training_rows.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Empties model.cat_offset_maps, then refits them when the task is
// "binary", cat_offset_smooth > 0, cat_offset_passes > 0 and some raw
// column below n_raw is flagged in cat_features. raw_x is row-major,
// n_rows x n_raw; the scores start from the rounds' starting margins
// (`rows.margins`: init_score or the vertical prior; base_score without
// them) plus every tree at its weight. Each row's gradient and hessian count
// at its weight.
void fit_cat_offset_maps(KorvaneModel& model, const BinnedData& binned, const TrainingRows& rows,
                         std::span<const double> raw_x, uint64_t n_raw);

// The passes the fit runs for cat_offset_passes: at most 4.
uint64_t cat_offset_pass_count(uint64_t passes);

}  // namespace korvane
