/*
 * Sizes and fills the margin tracks, with every part starting from the same n_rows x K block.
 */
#include "multiclass/score_tracks.hpp"

#include <algorithm>
#include <new>

#include "multiclass/class_labels.hpp"

namespace korvane {

uint64_t checked_track_entries(uint64_t parts, uint64_t n_rows, uint64_t k) {
    const uint64_t block = checked_matrix_entries(n_rows, k);
    return checked_matrix_entries(parts, block);
}

std::vector<double> repeated_tracks(uint64_t parts, std::span<const double> start, uint64_t n_rows,
                                    uint64_t k) {
    const uint64_t block = checked_matrix_entries(n_rows, k);
    // The copy below writes start.size() entries per part, so a longer block would run past the
    // end of the last track.
    if (start.size() != block) throw std::out_of_range("repeated_tracks: the start block is not n_rows x K");
    std::vector<double> tracks(checked_track_entries(parts, n_rows, k));
    for (uint64_t p = 0; p < parts; ++p) std::copy(start.begin(), start.end(), tracks.begin() + p * block);
    return tracks;
}

}  // namespace korvane
