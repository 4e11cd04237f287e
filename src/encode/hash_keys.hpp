// Hashed categorical keys: one signed 64-bit key per row from one or more
// categorical columns of a float matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

// A read-only strided float64 matrix (strides in bytes); the rows of a
// NumPy array in any memory order.
struct StridedMatrixF64 {
    const char* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    double at(std::size_t r, std::size_t c) const {
        double v;
        std::memcpy(&v, data + std::ptrdiff_t(r) * row_stride + std::ptrdiff_t(c) * col_stride,
                    sizeof v);
        return v;
    }
};

// The key value of one cell: truncation toward zero, saturating at the ends
// of the signed 64-bit range; NaN gives 0 (so NaN and (-1, 1) share a key).
inline int64_t pcf_key_value(double v) {
    if (v != v) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// One key per row of `x` from the columns `cols` (in order):
//  - one column: the cell's key value itself;
//  - several, hash_bins > 0: XOR of (w_k * v_k), w_k = 1000003 + (k+1) * 0x9E3779B1,
//    reduced to [0, hash_bins);
//  - several, hash_bins == 0: a full 63-bit tuple hash (FNV-1a basis and prime
//    around SplitMix64 finalisers).
// Returns the error text when cols is empty, hash_bins is negative or a
// column is out of range (checked in that order, before any work).
struct HashKeysResult {
    std::vector<int64_t> keys;
    std::optional<std::string> error;
};
HashKeysResult pcf_hash_keys(const StridedMatrixF64& x, std::span<const uint64_t> cols,
                             int64_t hash_bins);

// The plain per-row versions of the two tuple rules (reference for tests).
int64_t pcf_modular_tuple_key(std::span<const int64_t> values, int64_t hash_bins);
int64_t pcf_full_tuple_key(std::span<const int64_t> values);

}  // namespace korvane
