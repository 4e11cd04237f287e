// The steps every prediction method shares around the engine call: the
// optional starting scores, the trained check, the width rule and the
// widening of x into the model's feature rows, and the size of the result.
// All of them run with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "features/predict_features.hpp"
#include "model/model_record.hpp"
#include "module/arrays.hpp"
#include "predict/predict_rows.hpp"

namespace korvane::py {

// Values per row of a margin prediction: max(n_classes, 1) for
// "multiclass", else 1.
uint64_t outputs_per_row(const KorvaneModel& model);

// The `init_score` argument of `method`: none when absent or None;
// ValueError "{method}: init_score must be a 1-D float64 numpy array" for
// anything but such an array; with `expected`, ValueError "{method}:
// init_score length ({}) must equal expected length ({})" unless it holds
// that many values.
std::optional<std::vector<double>> init_score_argument(std::string_view method, PyObject* obj,
                                                       std::optional<uint64_t> expected);

// RuntimeError "Model not trained yet. Call fit() first." unless the model
// holds its training data.
void require_trained(const KorvaneModel& model);

// a x b, the number of values of a result; MemoryError when no buffer (nor
// Python list) can hold that many.
uint64_t result_size(std::string_view method, uint64_t a, uint64_t b);

// The feature rows of a trained model for x, and the starting scores:
// x widened by the model's derived columns (build_predict_features), or x
// itself. Every evaluator indexes a row by training column, so x must have
// the training width before widening: ValueError "{method}: x has {c}
// columns, the model was trained on {r}" before any row is read.
class PredictRows {
public:
    PredictRows(std::string_view method, const KorvaneModel& model, OwnedMatrix&& x,
                std::optional<std::vector<double>>&& init_score);
    PredictRows(const PredictRows&) = delete;
    PredictRows& operator=(const PredictRows&) = delete;

    const PredictInput& input() const { return input_; }
    uint64_t n_rows() const { return input_.n_rows; }

private:
    OwnedMatrix x_;
    WidenedRows widened_;
    std::vector<double> init_score_;
    PredictInput input_;
};

}  // namespace korvane::py
