// Evaluation rows binned with the training edges, as the training rounds
// read them.
#pragma once

#include <cstdint>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

struct EvalSet {
    std::vector<uint16_t> bins;         // feature-major: f * n_rows + r
    std::vector<uint16_t> lookup_bins;  // category-lookup bins of the columns the training bins have them for (may be empty)
    std::vector<double> y;
    std::vector<double> raw_x;          // row-major raw rows (may be empty)
    uint64_t n_rows = 0;
};

// Whether the evaluation rows carry every training column and, when they
// have lookup bins, lookup bins for the same columns as the training bins:
// derived columns have none on either side, so the two matrices differ in
// width whenever derived columns exist.
inline bool eval_set_covers(const EvalSet& e, const BinnedData& data) {
    if (e.n_rows == 0) return true;
    if (e.y.size() < e.n_rows || e.bins.size() / e.n_rows < data.n_features) return false;
    if (e.lookup_bins.empty() || data.n_rows == 0) return true;
    return e.lookup_bins.size() % e.n_rows == 0 &&
           e.lookup_bins.size() / e.n_rows == data.cll_hash_bins.size() / data.n_rows;
}

}  // namespace korvane
