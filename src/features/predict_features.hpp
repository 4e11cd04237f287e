// The prediction-time feature transform: raw rows widened by the derived
// columns that training appended, in training column order.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <vector>

#include "model/model_record.hpp"

namespace korvane {

// An allocator that leaves doubles unset when a vector grows: the widening
// writes every value once, so a zero fill first would only double the
// memory traffic of a large prediction call.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct WidenedRows {
    std::vector<double, UninitAllocator<double>> values;  // row-major, n_rows x width
    uint64_t width = 0;
};

// Whether the model appended derived columns in training: interaction
// products or hashes, ordered target statistics, fold evidence or its
// residual tables.
bool has_derived_feature_tables(const KorvaneModel& model);

// How many derived columns build_predict_features appends to each row; the
// training rows were this much wider than x.
uint64_t derived_column_count(const KorvaneModel& model);

// The prediction rows for the row-major x (n_rows x c): each row's c raw
// values followed by the numeric interaction products, the categorical
// interaction hashes, then the ordered-statistic, fold-evidence and
// residual columns. A copy of x when the model has no derived column.
// A single, pair or tuple naming a column at or past c is refused with
// std::invalid_argument before any row is read.
WidenedRows build_predict_features(const KorvaneModel& model, std::span<const double> x,
                                   uint64_t n_rows, uint64_t c);

}  // namespace korvane
