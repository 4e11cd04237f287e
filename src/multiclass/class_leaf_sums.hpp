// The per-leaf sums of a class tree's sample that both the class step guard
// and the leave-one-out margins read, taken in one pass over the sample.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "multiclass/class_gradients.hpp"

namespace korvane {

struct ClassLeafSums {
    // Leave-one-out: per node, the sample's gradient and hessian sums and
    // its entry count; per row, whether the sample holds it.
    std::vector<double> grad, hess;
    std::vector<uint32_t> count;
    std::vector<uint8_t> in_sample;
    // The guard's, empty when not asked for: per node the row weight, and
    // apart for the rows of class c (at 2 v + 1) and the others (at 2 v)
    // the row weight and the sums of weight x probability and weight x
    // target.
    std::vector<double> weight, part_weight, part_wp, part_wt;
};

// What the guard's sums read of the round.
struct ClassSumRound {
    std::span<const double> probs;   // n_rows x K, row-major
    std::span<const double> labels;  // one per row
    ClassTargets targets;
};

// The sums over `sample` (in its order, a repeated row counted each time)
// of a tree of n_nodes nodes, whose leaf of row r is leaf_of[r]: the
// leave-one-out ones unless `grad` is empty, the guard's for class c when
// `round` is given.
void class_leaf_sums(std::span<const uint32_t> leaf_of, std::span<const uint32_t> sample,
                     std::span<const double> grad, std::span<const double> hess, uint64_t n_nodes,
                     const ClassSumRound* round, uint64_t c, ClassLeafSums& out);

}  // namespace korvane
