// Class numbers of multiclass labels, the class count, and the sizes of
// the n x K matrices a training call will hold.
#pragma once

#include <cstdint>
#include <span>

#include "platform/memory_size.hpp"

namespace korvane {

// A label's class: the label truncated toward zero (negative values and
// NaN give 0, values past the range saturate).
uint64_t class_of_label(double label);

// 1 + the largest class of `labels`, saturating; 1 for no labels.
uint64_t class_count(std::span<const double> labels);

// rows x k entries of f64, or std::bad_alloc when that product (or its
// byte count) does not fit in memory's address range: a label such as
// 1e300 asks for such a matrix, and must fail before any round starts.
uint64_t checked_matrix_entries(uint64_t rows, uint64_t k);

// Refuses, before any work starts, labels whose class count K makes the
// n_rows x K training and eval_n x K evaluation scores larger than
// `memory_bytes` (by default what this process may hold): a std::length_error
// naming the largest label, its row and K. A label such as 1e12 asks for
// that much, and would otherwise fail somewhere inside the first round.
void check_multiclass_room(std::span<const double> labels, uint64_t n_rows, uint64_t eval_n,
                           uint64_t memory_bytes = platform::memory_limit_bytes());

// a x b, saturating at the largest u64.
uint64_t saturating_product(uint64_t a, uint64_t b);

}  // namespace korvane
