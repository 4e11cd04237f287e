// The one place prediction reads the model record: it hands the ensemble
// evaluation a view of the fields it uses.
#pragma once

#include "model/model_record.hpp"
#include "predict/predict_rows.hpp"

namespace korvane {

// View of a model's prediction fields; the model must outlive it. An
// untrained model (no training data) gives a view without `binned`, which
// every prediction refuses.
EnsembleView ensemble_view(const KorvaneModel& model);

}  // namespace korvane
