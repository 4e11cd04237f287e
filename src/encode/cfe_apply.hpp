// Categorical fold evidence for new rows: the per-tuple values from the
// fitted full-data tables, and the residual-evidence columns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "encode/cfe_evidence.hpp"
#include "predict/category_maps.hpp"

namespace korvane {

// What every tuple task reads, shared read-only.
struct CfeApplyContext {
    CfeRows rows;
    uint64_t n_out = 1;
    std::span<const double> prior;  // n_out values
    CfeSettings settings;
};

// One result per (tuple, table) pair, in order; one task per pair on the
// calling context's pool. A row with the missing key or a key absent from
// the table gets 0. Every tuple column must be below n_cols.
std::vector<CfeTupleColumns> cfe_apply_rows_par(std::span<const std::vector<uint64_t>> tuples,
                                                std::span<const CfeTable> tables,
                                                const CfeApplyContext& ctx);

// The residual-evidence columns: per table t (with the keys of tuples[t])
// v = n / (1.32 s + n) * ((S + s r) / (s + n) - r) for a key in the table,
// else 0; then the aggregate r + sum(v) / len(tuples)^0.723. Empty without
// tables, tuples or rows. Every table entry must hold at least one sum.
DerivedColumns cfe_residual_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                    std::span<const std::vector<uint64_t>> tuples,
                                    std::span<const CfeTable> tables, double smooth, double prior);

}  // namespace korvane
