// The plain tiles: the row-major road of nodes whose slots are few and
// whose stored bins are all below the slot count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/binned_data.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane::detail {

// Node positions [lo, hi) into the zeroed partial `p` (k * s pairs), the
// listed columns feat[0 .. k) of the one-byte copy `rm`, whose stored bins
// are all below s. `contiguous`: the columns are feat[0], feat[0] + 1, ...
// (a column sample lists any subset; its rows are gathered a column at a
// time).
void plain_tiles(const uint8_t* rm, size_t nf, const uint32_t* feat, bool contiguous, bool all_rows,
                 const uint32_t* rows, size_t lo, size_t hi, const double* grad, const double* hess, size_t k,
                 size_t s, GradHess* p);

// Every tile over one block of n rows (row i's k bins at bins + i * stride,
// each below s) into p (k * s pairs), rows in order.
void plain_tiles_block(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs,
                       size_t k, size_t s, GradHess* p);

// Whether k listed columns of s slots take the plain tiles.
bool plain_applies(const BinnedData& data, size_t k, size_t s);

}  // namespace korvane::detail
