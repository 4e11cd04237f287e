/*
 * Builds a margin matrix from the given values or the base scores, keeping its initial zeros when
 * neither fits.
 */
#include "multiclass/class_margins.hpp"

#include <algorithm>

#include "multiclass/class_labels.hpp"

namespace korvane {

std::vector<double> starting_margins(uint64_t rows, uint64_t k,
                                     std::optional<std::span<const double>> given,
                                     std::span<const double> base) {
    // The checked count throws when rows x K is too large, where a wrapped product would allocate
    // too small a matrix.
    std::vector<double> out(checked_matrix_entries(rows, k), 0.0);
    if (given) {
        if (given->size() == out.size()) std::copy(given->begin(), given->end(), out.begin());
    } else if (base.size() == k) {
        for (uint64_t r = 0; r < rows; ++r) std::copy(base.begin(), base.end(), out.begin() + r * k);
    }
    return out;
}

}  // namespace korvane
