// Column forms of the derived ("virtual") columns: whole columns of values
// for the search and the training bins, and the bins of a virtual value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "data/virtual_feature.hpp"

namespace korvane {

// The raw columns a definition's value depends on (the numeric column of
// CatMeanBy / CatStdBy only names what the table summarises, so it is not
// one of them).
struct VirtualInputs {
    std::array<uint32_t, 3> columns{};
    uint32_t count = 0;
};
VirtualInputs virtual_feature_inputs(const VirtualFeatureDef& def);

// The label printed for an accepted definition ("ratio", "hinge_pos", ...).
const char* virtual_feature_short_name(const VirtualFeatureDef& def);

// The definition's value on every row of raw columns (raw-column order, all
// of one length). Unlike the row form, a non-finite input gives NaN;
// Identity copies its column unchanged. No columns give an empty result. A
// column index past the list or a column shorter than the first throws
// std::out_of_range.
std::vector<double> compute_virtual_column(const VirtualFeatureDef& def,
                                           std::span<const std::vector<double>> columns);

// MISSING_BIN for a non-finite value; 0 without edges; else the number of
// edges strictly below v, capped at the last bin.
uint16_t virtual_value_bin(double v, std::span<const double> edges);

// Appends one block of n_rows bins per definition of `binned` (in order),
// evaluating each row of the row-major `rows` with the training edges of
// its column; `lookup`, when given, gets n_rows zeros per definition.
void append_virtual_feature_bins(const BinnedData& binned, std::vector<uint16_t>& bins,
                                 std::vector<uint16_t>* lookup, std::span<const double> rows,
                                 uint64_t n_rows, uint64_t width);

// Outlier clamp to the 0.1% and 99.9% order statistics of the finite
// values; non-finite entries become 0.
std::vector<double> clip_column_to_quantiles(std::span<const double> column);

// Registers a numeric virtual column (its bins, one per training row, and
// its edges) as the last column of `binned`.
void append_virtual_column(BinnedData& binned, const VirtualFeatureDef& def,
                           std::span<const uint16_t> bins, std::vector<double> edges);

}  // namespace korvane
