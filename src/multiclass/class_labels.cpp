#include "multiclass/class_labels.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/training_checks.hpp"
#include "platform/memory_size.hpp"

namespace korvane {

uint64_t class_of_label(double label) { return saturating_label(label); }

uint64_t class_count(std::span<const double> labels) {
    uint64_t largest = 0;
    for (double v : labels) largest = std::max(largest, class_of_label(v));
    return largest == std::numeric_limits<uint64_t>::max() ? largest : largest + 1;
}

uint64_t checked_matrix_entries(uint64_t rows, uint64_t k) {
    const uint64_t limit = std::vector<double>().max_size();
    if (k != 0 && rows > limit / k) throw std::bad_alloc();
    if (k > limit) throw std::bad_alloc();
    return rows * k;
}

void check_multiclass_room(std::span<const double> labels, uint64_t n_rows, uint64_t eval_n,
                           uint64_t memory_bytes) {
    labels = labels.first(std::min<uint64_t>(n_rows, labels.size()));
    const uint64_t k = class_count(labels);
    // One score per row and class, on the training and the evaluation rows:
    // the least a multiclass fit holds at once.
    const uint64_t bytes = saturating_product(saturating_product(n_rows + eval_n, k), sizeof(double));
    if (bytes <= memory_bytes) return;
    std::size_t row = 0;
    for (std::size_t i = 1; i < labels.size(); ++i)
        if (class_of_label(labels[i]) > class_of_label(labels[row])) row = i;
    const std::string classes =
        k == std::numeric_limits<uint64_t>::max() ? "more than 2^64 - 1" : std::to_string(k);
    // length_error: the Python layer raises it as a MemoryError with its text.
    throw std::length_error("multiclass label " + float_text(labels[row]) + " at row " + std::to_string(row) +
                            " implies " + classes + " classes, whose " + std::to_string(n_rows + eval_n) +
                            " rows of class scores cannot be held in memory");
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

}  // namespace korvane
