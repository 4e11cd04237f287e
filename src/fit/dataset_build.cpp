/*
 * Bins a training matrix once into a reusable record, and bins evaluation rows against that
 * record's edges; both functions read their matrix for binning first and move it into the result
 * afterwards.
 */
#include "fit/dataset_build.hpp"

#include <utility>

#include "data/bin_rows.hpp"
#include "data/binning.hpp"

namespace korvane {

KorvaneDataset build_dataset(std::vector<double>&& x, uint64_t n_rows, uint64_t n_features_raw,
                             std::vector<double>&& y, std::vector<bool> cat_features,
                             uint64_t num_bins, uint64_t max_cat_bins, double split_pessimism) {
    KorvaneDataset d;
    // An empty list is expanded to one false per raw column, so the binning below and later
    // readers of the record find a flag for each column.
    if (cat_features.empty()) cat_features.assign(n_features_raw, false);
    d.binned = binned_data_new(x, n_rows, n_features_raw, base_bin_count(num_bins, n_rows),
                               cat_features, max_cat_bins);
    d.binned.split_pessimism = split_pessimism > 0.0 ? split_pessimism : 0.0;  // NaN gives 0
    // The binning above reads x and cat_features, so neither may be moved any earlier.
    d.x = std::move(x);
    d.y = std::move(y);
    d.cat_features = std::move(cat_features);
    d.num_bins = num_bins;
    d.max_cat_bins = max_cat_bins;
    d.n_rows = n_rows;
    d.n_features_raw = n_features_raw;
    return d;
}

DatasetEvalPart build_dataset_eval_part(const KorvaneDataset& dataset,
                                        std::vector<double>&& eval_x, uint64_t eval_rows,
                                        std::vector<double>&& eval_y) {
    DatasetEvalPart e;
    const BinnedData& b = dataset.binned;
    e.eval_rows = eval_rows;
    // Edges and overflow data come from the training bins, so a bin number means the same in both
    // sets. Both binnings must finish before eval_x is moved away.
    e.eval_bins = bin_rows_feature_major(eval_x, eval_rows, dataset.n_features_raw, b.bin_edges,
                                         b.is_categorical, b.cat_overflow);
    e.eval_lookup_bins = bin_lookup_rows(eval_x, eval_rows, dataset.n_features_raw,
                                         dataset.cat_features, b.bin_edges, b.cat_overflow);
    e.eval_x = std::move(eval_x);
    e.eval_y = std::move(eval_y);
    return e;
}

}  // namespace korvane
