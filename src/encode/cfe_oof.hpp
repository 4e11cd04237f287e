// The out-of-fold pass of categorical fold evidence: every training row is
// encoded with the statistics of the rows sharing its tuple key outside its
// own fold, so no row sees its own target; the full-data table of each
// tuple is kept for new rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "encode/cfe_evidence.hpp"
#include "predict/category_maps.hpp"

namespace korvane {

// What every tuple task reads, shared read-only.
struct CfeOofContext {
    CfeRows rows;
    CfeTargets targets;
    std::span<const uint8_t> folds;  // one per row, below n_folds
    uint64_t n_folds = 2;
    CfeSettings settings;
};

struct CfeOofTuple {
    CfeTupleColumns columns;
    CfeTable table;  // key -> {count, n_out sums} over every row
};

// One result per tuple, in tuple order; one task per tuple on the calling
// context's pool. A row with a missing key, or whose key occurs only in its
// own fold, gets 0 in main, dual and counter.
std::vector<CfeOofTuple> cfe_oof_columns_par(std::span<const std::vector<uint64_t>> tuples,
                                             const CfeOofContext& ctx);

// Folds of n_rows rows: the indices shuffled by the seeded generator, and
// the row at shuffled position p in fold p mod n_folds.
std::vector<uint8_t> cfe_row_folds(uint64_t n_rows, uint64_t n_folds, uint64_t seed);

// F = min(max(min(max(cfe_folds, 2), n_rows / 8), 2), 16).
uint64_t cfe_fold_count(uint64_t cfe_folds, uint64_t n_rows);

}  // namespace korvane
