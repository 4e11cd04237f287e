// Class numbers of multiclass labels, the class count, and the sizes of
// the n x K matrices a training call will hold.
#pragma once

#include <cstdint>
#include <span>

#include "boost/base_scores.hpp"
#include "model/model_record.hpp"
#include "platform/memory_size.hpp"

namespace korvane {

// A label's class: the label truncated toward zero (negative values and
// NaN give 0, values past the range saturate).
inline uint64_t class_of_label(double label) { return saturating_label(label); }

// 1 + the largest class of `labels`, saturating; 1 for no labels.
uint64_t class_count(std::span<const double> labels);

// rows x k entries of f64, or std::bad_alloc when that product (or its
// byte count) does not fit in memory's address range: a label such as
// 1e300 asks for such a matrix, and must fail before any round starts.
uint64_t checked_matrix_entries(uint64_t rows, uint64_t k);

// The rows a multiclass fit keeps K scores for, and the starting margins
// the caller hands it (a copy of n x K or eval_n x K values each).
struct ClassScoreRows {
    uint64_t train = 0;
    uint64_t eval = 0;
    bool init_score = false;
    bool eval_init_score = false;
};

// The bytes a multiclass fit of `m` holds at once for k classes (saturating):
// every n x K and eval_n x K matrix its settings keep (margins,
// probabilities, class-major gradients, score tracks, the refinement passes'
// own margins), the trees of one round (K per tree of a class) and, for the
// full softmax Hessian, one K x K system. A lower bound: the row and tree
// buffers that do not grow with K are left out.
uint64_t multiclass_fit_bytes(const KorvaneModel& m, const ClassScoreRows& rows, uint64_t k);

// Refuses, before any work starts, labels whose class count K makes
// multiclass_fit_bytes larger than `memory_bytes` (by default what this
// process may hold): a std::length_error naming the largest label, its row
// and K. A label such as 1e6 asks for that much, and would otherwise fail
// somewhere inside the first round.
void check_multiclass_room(const KorvaneModel& m, std::span<const double> labels, const ClassScoreRows& rows,
                           uint64_t memory_bytes = platform::memory_limit_bytes());

// a x b, saturating at the largest u64.
uint64_t saturating_product(uint64_t a, uint64_t b);

}  // namespace korvane
