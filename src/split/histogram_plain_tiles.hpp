// The plain tiles: the row-major road of nodes whose slots are few and
// whose stored bins are all below the slot count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/binned_data.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane::detail {

// Node positions [lo, hi) into the zeroed partial `p` (k * s pairs), columns
// feat0 .. feat0 + k - 1 of the one-byte copy `rm`, whose stored bins are
// all below s.
void plain_tiles(const uint8_t* rm, size_t nf, size_t feat0, bool all_rows, const uint32_t* rows,
                 size_t lo, size_t hi, const double* grad, const double* hess, size_t k, size_t s,
                 GradHess* p);

// Every tile over one block of n rows (row i's k bins at bins + i * stride,
// each below s) into p (k * s pairs), rows in order.
void plain_tiles_block(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs,
                       size_t k, size_t s, GradHess* p);

// Whether k listed columns f0, f0 + 1, ... of s slots take the plain tiles.
bool plain_applies(const BinnedData& data, bool contiguous, size_t k, size_t s);

}  // namespace korvane::detail
