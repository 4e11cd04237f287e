// Score tracks: per part of the training rows (an ordered bucket or a
// fold), a full copy of the n_rows x K margins, laid out part-major, then
// row, then class. A row's gradients come from its own part's track, which
// trees that learned from that part's rows did not move (or moved without
// those rows).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace korvane {

// parts x n_rows x K entries of f64, or std::bad_alloc when that product
// (or its byte count) cannot be held.
uint64_t checked_track_entries(uint64_t parts, uint64_t n_rows, uint64_t k);

// `parts` copies of the n_rows x K block `start`.
std::vector<double> repeated_tracks(uint64_t parts, std::span<const double> start, uint64_t n_rows,
                                    uint64_t k);

// grad_scores[i] = tracks[row_part[i]][i], K entries per row: the margins a
// round's softmax is taken of.
template <class Part>
void own_track_scores(std::span<const double> tracks, std::span<const Part> row_part, uint64_t k,
                      std::span<double> grad_scores) {
    const uint64_t n = row_part.size();
    if (grad_scores.size() < n * k) throw std::out_of_range("own_track_scores: margins do not cover the rows");
    for (uint64_t i = 0; i < n; ++i) {
        const double* from = tracks.data() + (uint64_t(row_part[i]) * n + i) * k;
        for (uint64_t c = 0; c < k; ++c) grad_scores[i * k + c] = from[c];
    }
}

}  // namespace korvane
