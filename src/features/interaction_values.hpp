// The values of the automatic interaction columns, computed the same way
// for training, evaluation and prediction rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.hpp"

namespace korvane {

// NaN when either value is NaN, else a * b (infinite factors pass through).
double interaction_product(double a, double b);

// NaN when either value is NaN; else the low 8 bits of
// (key(b) * 97) XOR (key(a) * 67) with wrap-around multiplication, as f64,
// where key truncates toward zero and saturates at the i64 range ends. The
// factor 67 belongs to the first (smaller-index) column of the pair.
double interaction_hash(double a, double b);

// One column per pair of the row-major rows x (n_rows x width):
// value(x_a, x_b) of every row, with value one of the two above.
template <class Value>
std::vector<std::vector<double>> pair_value_columns(const U64PairList& pairs, std::span<const double> x,
                                                    uint64_t n_rows, uint64_t width, Value value) {
    std::vector<std::vector<double>> columns;
    columns.reserve(pairs.size());
    for (const U64Pair& p : pairs) {
        std::vector<double>& col = columns.emplace_back(n_rows);
        for (uint64_t r = 0; r < n_rows; ++r) col[r] = value(x[r * width + p.first], x[r * width + p.second]);
    }
    return columns;
}

}  // namespace korvane
