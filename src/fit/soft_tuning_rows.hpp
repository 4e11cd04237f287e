// The rows the soft-leaf tuning routes after the rounds when the model has
// derived columns: the training and evaluation rows widened as prediction
// widens its rows, so that the tuning sees the trees' splits on derived
// columns as prediction will.
#pragma once

#include <cstdint>
#include <span>

#include "boost/eval_set.hpp"
#include "boost/wide_rows.hpp"
#include "data/binned_data.hpp"
#include "features/predict_features.hpp"
#include "model/model_record.hpp"

namespace korvane {

struct SoftTuningRows {
    WidenedRows train;
    WidenedRows eval;
    // Width 0 when nothing was widened (the raw rows serve).
    WideRows view() const;
};

// Widens the n_rows x n_raw training rows and the evaluation set's raw rows
// when the soft tuning will run on a model with derived-feature tables;
// otherwise leaves both empty. The encodings take the model's full tables
// on the training rows, as the corrective refit's widened rows do.
SoftTuningRows soft_tuning_rows(const KorvaneModel& model, std::span<const double> raw_x, uint64_t n_rows,
                                uint64_t n_raw, const EvalSet* eval);

}  // namespace korvane
