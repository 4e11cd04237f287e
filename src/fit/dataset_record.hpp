// The record behind a KorvaneDataset: a training matrix binned once, so that
// many models can train on identical bins.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"

namespace korvane {

// Evaluation rows binned with the training edges, kept in the layout the
// rounds read so that fit_binned trains on them in place: raw_x the rows
// row-major, y their targets, bins and lookup_bins feature-major
// (f * n_rows + r).
using DatasetEvalPart = EvalSet;

struct KorvaneDataset {
    BinnedData binned;
    // Row-major copy of the training matrix: the vertical prior, the leaf
    // terms, the corrective refit and the output checks read raw values.
    // fit_binned reads it, the targets and the evaluation part in place.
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
