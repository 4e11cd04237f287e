// The row samples of a tree: a random share of the training rows, drawn
// with or without replacement, for one tree, for the trees of one round, or
// from a given list of rows (the multiclass rounds). All draws come from
// the generator passed in, in the order stated at each function.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.hpp"
#include "platform/rng.hpp"

namespace korvane {

struct RowSampling {
    bool bootstrap = false;   // draw with replacement
    double rate = 1.0;        // share of the rows per tree
    bool antithetic = false;  // the trees of a round take windows of one permutation
};

RowSampling row_sampling(const KorvaneModel& model);

// Whether a tree takes every row in order without drawing.
inline bool samples_all_rows(const RowSampling& s) { return !s.bootstrap && s.rate >= 1.0; }

// floor(rate * n) rows (no minimum of one). Without bootstrap: all rows in
// order when that is n or more, else the first k of a partial shuffle of
// 0..n-1 (i ascending, j uniform in [i, n)). With bootstrap: min(k, n)
// uniform draws in [0, n), duplicates kept.
std::vector<uint32_t> sample_row_indices(bool bootstrap, platform::Rng& rng, uint64_t n, double rate);

// One sample per tree of a round, in tree order: independent samples, or
// with `antithetic` (no bootstrap, 0 < rate < 1) windows of one shuffled
// permutation spaced n_rows / count apart, wrapping around.
std::vector<std::vector<uint32_t>> sample_rows_for_round(const RowSampling& s, platform::Rng& rng,
                                                         uint64_t n_rows, uint64_t count);

// `count` windows of `perm` after shuffling it whole (when it holds 2 or
// more rows): k = clamp(floor(rate * m), 1, max(m - 1, 1)) consecutive
// entries from position floor(m * j / count) for window j, wrapping
// around. An empty list gives empty windows.
std::vector<std::vector<uint32_t>> antithetic_windows(platform::Rng& rng, std::vector<uint32_t> perm,
                                                      uint64_t count, double rate);

// max(1, floor(rate * m)) entries of `rows` (never more than m): a copy in
// order when that is all of them, bootstrap draws of uniform positions, or
// the first entries of a partial shuffle of the copy.
std::vector<uint32_t> subsample_index_list(bool bootstrap, platform::Rng& rng,
                                           std::span<const uint32_t> rows, double rate);

}  // namespace korvane
