// Building the record of a KorvaneDataset from checked, copied inputs: the
// training matrix binned once, and an optional evaluation part binned with
// the training edges.
#pragma once

#include <cstdint>
#include <vector>

#include "fit/dataset_record.hpp"

namespace korvane {

// x is row-major n_rows x n_features_raw and y holds n_rows values;
// cat_features is empty (every column numeric) or one flag per column.
// split_pessimism below 0 or NaN is stored as 0. Bins on the calling
// thread's pool.
KorvaneDataset build_dataset(std::vector<double>&& x, uint64_t n_rows, uint64_t n_features_raw,
                             std::vector<double>&& y, std::vector<bool> cat_features,
                             uint64_t num_bins, uint64_t max_cat_bins, double split_pessimism);

// The evaluation part: eval_x row-major eval_rows x the dataset's raw
// width, eval_y one value per row.
DatasetEvalPart build_dataset_eval_part(const KorvaneDataset& dataset,
                                        std::vector<double>&& eval_x, uint64_t eval_rows,
                                        std::vector<double>&& eval_y);

}  // namespace korvane
