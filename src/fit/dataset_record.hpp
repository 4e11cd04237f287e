// The record behind a KorvaneDataset: a training matrix binned once, so that
// many models can train on identical bins.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

// Evaluation rows binned with the training edges.
struct DatasetEvalPart {
    std::vector<double> eval_x;             // row-major
    std::vector<double> eval_y;
    uint64_t eval_rows = 0;
    std::vector<uint16_t> eval_bins;        // feature-major: f * eval_rows + r
    std::vector<uint16_t> eval_lookup_bins; // category-lookup bins, feature-major
};

struct KorvaneDataset {
    BinnedData binned;
    // Row-major copy of the training matrix: the vertical prior, the leaf
    // terms, the corrective refit and the output checks read raw values.
    // fit_binned reads it and the targets in place.
    std::vector<double> x;
    std::vector<double> y;
    std::vector<bool> cat_features;         // one flag per raw column
    uint64_t num_bins = 0;                  // the argument, not the bin count used
    uint64_t max_cat_bins = 0;
    uint64_t n_rows = 0;
    uint64_t n_features_raw = 0;
    std::optional<DatasetEvalPart> eval_part;
};

}  // namespace korvane
