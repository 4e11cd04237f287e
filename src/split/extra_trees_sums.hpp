// Per-bin gradient/hessian sums of one node for a few features at a time,
// as the extra-trees draws read them. Every bin, and every feature's
// missing pair, is summed from zero in the node's row order, the order the
// draws' sums are defined in: no row chunks and no sibling subtraction,
// whose roundings would move the drawn gains. The bins come from the
// row-major copy when the data has one, so a row's bins of all features
// share a cache line instead of costing a line per feature.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "data/binned_data.hpp"

namespace korvane {

// A gradient/hessian pair, interleaved so one 16-byte add updates a slot.
struct BinPair {
    double g = 0.0;
    double h = 0.0;
};

// One feature's slots, at least bin_sum_slots(data, count) pairs. After
// row_order_bin_sums, slots[b] holds bin b's sums for b < count and
// slots[count] the missing rows' sums.
struct FeatureSlots {
    uint64_t feature = 0;
    uint32_t count = 0;
    BinPair* slots = nullptr;
};

// The room a feature of `count` bins needs in row_order_bin_sums: on a
// one-byte row-major copy a slot for every byte value (so a stored byte is
// its own slot), else the bins, the missing pair and a trash slot.
uint64_t bin_sum_slots(const BinnedData& data, uint64_t count);

// pairs[i] = (grad[rows[i]], hess[rows[i]]) for every listed row; throws
// std::logic_error when a row is beyond the data or its gradients.
void gather_row_pairs(const BinnedData& data, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      BinPair* pairs);

// What node_sums gives over the gathered rows, from their pairs: the same
// four interleaved partial sums, combined the same way, then the tail.
std::pair<double, double> pair_sums(std::span<const BinPair> pairs);

// Adds pairs[i] to the slot of row rows[i]'s bin of every listed feature,
// rows in list order, each slot from zero. False when a stored value was
// neither a bin below the feature's count nor missing (the caller faults).
bool row_order_bin_sums(const BinnedData& data, std::span<const uint32_t> rows,
                        const BinPair* pairs, std::span<const FeatureSlots> features);

}  // namespace korvane
