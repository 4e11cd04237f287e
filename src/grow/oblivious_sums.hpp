// The per-node bin sums an oblivious level is scored from: for a block of
// features, per node of the level that takes part (>= 2 rows) and per bin,
// the sums of the gradient, hessian and optionally squared gradient and row
// count, each added in the node's row order (so the bits do not depend on
// how the features are grouped or on the thread count).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/grow_oblivious.hpp"

namespace korvane {

// Features one row pass serves: the pass reads each row's index, values
// and row-major bins once for all of them.
inline constexpr uint64_t OBLIVIOUS_BLOCK_FEATURES = 8;

// A level's rows as the sums read them. `values` holds `width` values per
// position of the working buffer: g and h, then g*g and 1 when width is 4.
struct LevelRows {
    const BinnedData* data = nullptr;
    std::span<const uint32_t> rows;
    std::span<const ObliviousNode> nodes;
    std::span<const uint64_t> participants;  // level indices of the nodes of >= 2 rows, ascending
    std::span<const double> values;
    uint64_t width = 2;
};

// Values per position of a level's rows: 4 (the squares and counts too)
// when the signal shrinkage reads them, else 2.
inline uint64_t oblivious_value_width(double leaf_var_shrink) { return leaf_var_shrink > 0.0 ? 4 : 2; }

// out = the LevelRows values of `rows` under `grad` and `hess` (g, h, and
// g*g, 1 when width is 4), in parallel over positions when they are many.
void gather_level_values(std::span<const uint32_t> rows, std::span<const double> grad,
                         std::span<const double> hess, uint64_t width, std::vector<double>& out);

// Where a block's sums lie in its buffer: feature j from offset[j], node
// (participant) i at offset[j] + i * stride[j], bin b at + b * width and the
// missing rows at + missing[j] * width. Other slots take bins >= nb and are
// never read.
struct BlockLayout {
    uint64_t n = 0;
    bool narrow = false;  // read from the one-byte row-major copy
    uint64_t nb[OBLIVIOUS_BLOCK_FEATURES] = {};
    uint64_t missing[OBLIVIOUS_BLOCK_FEATURES] = {};
    uint64_t offset[OBLIVIOUS_BLOCK_FEATURES] = {};
    uint64_t stride[OBLIVIOUS_BLOCK_FEATURES] = {};
    uint64_t size = 0;  // doubles the block takes
};

// The layout of `features` (at most OBLIVIOUS_BLOCK_FEATURES) for the
// level's participants.
BlockLayout oblivious_block_layout(const LevelRows& lv, std::span<const uint64_t> features);

// Zeroes out[0 .. layout.size) and fills it with the block's sums, reading
// the row-major copy of the bins when the data holds one.
void oblivious_block_sums(const LevelRows& lv, std::span<const uint64_t> features,
                          const BlockLayout& layout, std::span<double> out);

// The bins' and missing slots of oblivious_block_sums the plain way, one
// feature and node at a time from the bin columns; for tests.
void oblivious_block_sums_reference(const LevelRows& lv, std::span<const uint64_t> features,
                                    const BlockLayout& layout, std::span<double> out);

// Per category bin < nb of a categorical feature, the gradient and hessian
// sums over every node of the level (missing rows aside), node by node in
// row order.
void oblivious_category_totals(const LevelRows& lv, uint64_t feature, uint64_t nb,
                               std::span<double> grad, std::span<double> hess);

// Buffers lent to a level's tasks and taken back, so a tree allocates as
// many as run at once rather than one per feature and level.
class SumBuffers {
public:
    std::vector<double> take();
    void give(std::vector<double>&& buffer);

private:
    std::mutex lock_;
    std::vector<std::vector<double>> free_;
};

}  // namespace korvane
