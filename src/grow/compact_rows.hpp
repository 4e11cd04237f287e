// A tree's rows copied side by side in list order: the growing rows, then
// the held-out rows, each at its position 0 .. m-1 of the copy. A grower
// that reads the copy instead of the full matrix reads rows that a node
// holds nearly in ascending order (the swap sweep keeps each side's order),
// so its bins, gradients and hessians stream instead of missing the cache
// at every level. Every sum adds the same values in the same order, so the
// tree grown on the copy is the tree grown on the full data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

struct CompactRows {
    BinnedData data;                   // row i is the row of ids[i]
    std::vector<double> grad, hess;    // by position
    std::vector<uint32_t> ids;         // position -> row id of the full data
    std::vector<uint32_t> growing;     // positions 0 .. n_growing-1
    std::vector<uint32_t> held_out;    // positions n_growing .. m-1
};

// Whether a tree grown on `features` of `data` can be grown on a compact
// copy of its rows: the data has its row-major copy, and no such feature
// is present in at most three rows of four (a histogram walks such a
// column's present entries in row-id order, which the copy's positions
// would change). Rows lists are checked by the caller.
bool compact_rows_apply(const BinnedData& data, std::span<const uint64_t> features);

// Fills `c` with the copy of `growing` then `held_out` (ids checked to lie
// inside the data; throws std::logic_error otherwise); false, with `c` of
// no use, when compact_rows_apply refuses or a feature of `features` is
// present in at most three of four copied rows. Only the columns of
// `features` are written, and no categorical lookup bins: a grower on the
// copy reads no others.
bool compact_tree_rows(CompactRows& c, const BinnedData& data, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> growing,
                       std::span<const uint32_t> held_out, std::span<const uint64_t> features);

// While a scope is open on a thread, the copies made there reuse one set of
// buffers from tree to tree: made afresh, a million-row copy's 60 MB
// cost their zero fill and page faults every tree. Freed with the scope.
class CompactRowsScope {
public:
    CompactRowsScope();
    ~CompactRowsScope();
    CompactRowsScope(const CompactRowsScope&) = delete;
    CompactRowsScope& operator=(const CompactRowsScope&) = delete;

private:
    CompactRows own_;
    CompactRows* saved_;
};

// The copy a grower fills: the open scope's buffers when this thread has a
// scope and no other lease holds them, else its own.
class CompactRowsLease {
public:
    CompactRowsLease();
    ~CompactRowsLease();
    CompactRowsLease(const CompactRowsLease&) = delete;
    CompactRowsLease& operator=(const CompactRowsLease&) = delete;
    CompactRows& get() { return *rows_; }
    // Whether they are the scope's buffers.
    bool kept() const { return rows_ != &own_; }

private:
    CompactRows own_;
    CompactRows* rows_;
};

}  // namespace korvane
