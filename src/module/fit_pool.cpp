/*
 * Prepares a fit's optional vectors and sizes its worker pool. A caller takes K from the labels,
 * multiplies it by the row count with saturation, and gives check_length the product as the
 * expected length. Nothing is kept between calls, and refused input leaves as a Python exception.
 */
#include "module/fit_pool.hpp"

#include <algorithm>
#include <limits>

#include "boost/base_scores.hpp"
#include "module/arrays.hpp"
#include "multiclass/class_labels.hpp"
#include "module/py_error.hpp"
#include "platform/parallel.hpp"

namespace korvane::py {

namespace {
// Work units (row x feature x tree x round) that justify one more thread.
constexpr uint64_t kWorkPerThread = 400000;
}  // namespace

std::optional<std::vector<double>> optional_f64_vector(PyObject* obj, const std::string& what) {
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    try {
        return copy_f64_vector(obj);
    } catch (const PythonError&) {
        // Only a TypeError is reworded; other errors, such as running out of memory, stay pending
        // and travel on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
        raise(PyExc_ValueError, what + " must be a 1-D float64 numpy array");
    }
}

void check_length(const std::string& what, std::size_t given, uint64_t expected, const char* rule) {
    if (given == expected) return;
    raise(PyExc_ValueError, what + " length (" + std::to_string(given) + ") must equal " + rule + " (" +
                                std::to_string(expected) + ")");
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    // Dividing first detects the overflow without causing it; the zero test guards the division.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

uint64_t multiclass_label_count(std::span<const double> y) { return class_count(y); }

uint64_t fit_thread_count(const KorvaneModel& model, uint64_t n_rounds, uint64_t n_rows,
                          uint64_t n_features, std::span<const double> y) {
    uint64_t processors = platform::available_processors();
    uint64_t work = saturating_mul(std::max<uint64_t>(n_rounds, 1), trees_per_round(model, n_features));
    if (model.task == "multiclass") {
        std::optional<uint64_t> label = max_finite_label(y);
        // Adding 1 to a saturated label would wrap to 0 classes.
        uint64_t classes = label ? (*label == std::numeric_limits<uint64_t>::max() ? *label : *label + 1) : 1;
        work = saturating_mul(work, classes);
    }
    work = saturating_mul(saturating_mul(work, n_rows), n_features);
    // For example, 1,000,000 units give 1000000 / 400000 = 2 threads. The inner max keeps the
    // upper bound from falling below 1.
    return std::clamp<uint64_t>(work / kWorkPerThread, 1, std::max<uint64_t>(processors, 1));
}

}  // namespace korvane::py
