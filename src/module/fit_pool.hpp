// The size of the per-fit worker pool, and the optional vector arguments of
// the training and prediction methods.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/model_record.hpp"

namespace korvane::py {

// Threads of the per-fit pool: one per 400,000 units of work (rounds x
// trees per round x classes x rows x features, saturating), at least 1 and
// at most the processors available to the process.
uint64_t fit_thread_count(const KorvaneModel& model, uint64_t n_rounds, uint64_t n_rows,
                          uint64_t n_features, std::span<const double> y);

// K of a "multiclass" fit for the expected starting-score lengths: 1 + the
// largest label, every value truncated with saturation (NaN and negatives
// give 0); 1 without labels. The sum saturates too.
uint64_t multiclass_label_count(std::span<const double> y);

// An optional 1-D float64 vector argument converted in a method body: None
// or absent gives none; anything else that is not such an array raises
// ValueError "{what} must be a 1-D float64 numpy array".
std::optional<std::vector<double>> optional_f64_vector(PyObject* obj, const std::string& what);

// The values of an optional vector argument; empty when it is absent.
inline std::span<const double> values_or_empty(const std::optional<std::vector<double>>& v) {
    return v ? std::span<const double>(*v) : std::span<const double>();
}

// ValueError "{what} length ({given}) must equal {rule} ({expected})" unless
// the lengths agree.
void check_length(const std::string& what, std::size_t given, uint64_t expected, const char* rule);

// a * b, saturating at 2^64 - 1.
uint64_t saturating_mul(uint64_t a, uint64_t b);

}  // namespace korvane::py
