// The quantised feature matrix every tree is grown on.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "data/row_major_bins.hpp"
#include "data/virtual_feature.hpp"

namespace korvane {

// Bin value of a missing entry in every bin matrix; no real bin takes it.
inline constexpr uint16_t MISSING_BIN = 0xFFFF;
inline constexpr uint64_t NO_VIRTUAL_FEATURE = std::numeric_limits<uint64_t>::max();

struct BinnedData {
    std::vector<uint16_t> bin_indices;             // feature-major: f * n_rows + r
    std::vector<std::vector<double>> bin_edges;    // per column
    uint64_t n_features = 0;
    uint64_t n_rows = 0;
    std::vector<bool> is_categorical;
    std::vector<bool> feature_has_missing;
    std::vector<uint32_t> feature_non_missing_count;
    std::vector<uint64_t> non_missing_offsets;     // n_features + 1 entries
    std::vector<uint32_t> non_missing_row_indices;
    std::vector<uint16_t> non_missing_bin_values;
    std::vector<uint16_t> cll_hash_bins;           // category-lookup bins, feature-major
    std::vector<bool> cll_is_categorical;
    std::vector<uint64_t> cll_n_bins;
    uint64_t n_raw_features = 0;
    uint64_t virtual_first_id = NO_VIRTUAL_FEATURE;
    std::vector<VirtualFeatureDef> virtual_defs;
    // Split-search settings that travel with the data.
    double split_pessimism = 0.0;
    uint64_t cat_prototype_bins = 0;
    double cat_audit_strength = 0.0;
    double split_contrast_penalty = 0.0;
    double signal_gate = 0.0;
    // Transient row-major copy (r * n_features + f); never persisted.
    RowMajorBins row_major_bins;
    // Transient, derived from bin_indices (mark_overflow_columns): the
    // categorical columns in which some training row took the overflow bin
    // (bin = number of kept levels). New rows of such a column bin an
    // unkept level there too, as training did. Never persisted.
    std::vector<bool> cat_overflow;
    // Transient, derived from the persisted state (mark_demoted_columns): the
    // raw categorical columns demoted to present/missing. New rows of such a
    // column put every present value in bin 0. Never persisted.
    std::vector<bool> cat_demoted;
};

}  // namespace korvane
