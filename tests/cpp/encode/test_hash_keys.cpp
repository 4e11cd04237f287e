/*
 * Checks the hashing of matrix columns into one integer key per row. pcf_hash_keys reads a strided
 * view, turns each chosen value into an int64 as pcf_key_value does and combines them in column
 * order: 0 bins give a full key, a positive number of bins a key below that number. Bad arguments
 * come back as text in `error`.
 */
#include "encode/hash_keys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using korvane::StridedMatrixF64;

// A row-major matrix view over `values`.
StridedMatrixF64 view(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
    // Strides are in bytes: cols * 8 to the next row, 8 to the next column. The view only points
    // into `values`, which must outlive it.
    return {reinterpret_cast<const char*>(values.data()), rows, cols,
            std::ptrdiff_t(cols * sizeof(double)), std::ptrdiff_t(sizeof(double))};
}

TEST(PcfHashKeys, KeyValueTruncatesSaturatesAndMapsNanToZero) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(korvane::pcf_key_value(-7.9), -7);
    EXPECT_EQ(korvane::pcf_key_value(0.3), 0);
    EXPECT_EQ(korvane::pcf_key_value(-0.7), 0);
    EXPECT_EQ(korvane::pcf_key_value(std::nan("")), 0);
    EXPECT_EQ(korvane::pcf_key_value(inf), INT64_MAX);
    EXPECT_EQ(korvane::pcf_key_value(-inf), INT64_MIN);
    // 2^63 is one more than INT64_MAX and a plain cast of it would be undefined, so it has to
    // saturate; -2^63 is exactly INT64_MIN.
    EXPECT_EQ(korvane::pcf_key_value(9223372036854775808.0), INT64_MAX);
    EXPECT_EQ(korvane::pcf_key_value(-9223372036854775808.0), INT64_MIN);
}

TEST(PcfHashKeys, WorkedValues) {
    std::vector<double> x = {3.0, 5.0, -2.0, 1.5};
    auto keys = [&](std::vector<uint64_t> cols, int64_t bins) {
        return korvane::pcf_hash_keys(view(x, 2, 2), cols, bins).keys;
    };
    // Row 0 is (3, 5). A binned key is not the full key reduced: the full key ends in 531, while
    // 1000 bins give 501.
    EXPECT_EQ(keys({0, 1}, 1000)[0], 501);
    EXPECT_EQ(keys({0, 1}, 7)[0], 1);
    EXPECT_EQ(keys({0, 1}, 0)[0], 8888826774961814531);
    EXPECT_EQ(keys({1, 0}, 0)[0], 5122436222766539453);
    EXPECT_EQ(keys({0, 1}, 1000)[1], 789);
}

TEST(PcfHashKeys, StridedViewMatchesRowMajorAndRulesMatchReference) {
    // Column-major storage of the same 3 x 2 matrix.
    std::vector<double> row_major = {1.0, -4.0, 2.5, 7.0, -3.2, 0.0};
    std::vector<double> col_major = {1.0, 2.5, -3.2, -4.0, 7.0, 0.0};
    // Element (r, c) lies at byte 8r + 24c: (1, 1) is at byte 32, the fifth value, 7.0.
    StridedMatrixF64 fortran{reinterpret_cast<const char*>(col_major.data()), 3, 2,
                             std::ptrdiff_t(sizeof(double)), std::ptrdiff_t(3 * sizeof(double))};
    for (int64_t bins : {0, 1, 13, 1000}) {
        std::vector<uint64_t> cols = {1, 0, 1};
        auto a = korvane::pcf_hash_keys(view(row_major, 3, 2), cols, bins).keys;
        auto b = korvane::pcf_hash_keys(fortran, cols, bins).keys;
        EXPECT_EQ(a, b);
        for (std::size_t r = 0; r < 3; ++r) {
            std::vector<int64_t> v;
            for (uint64_t c : cols) v.push_back(korvane::pcf_key_value(row_major[r * 2 + c]));
            int64_t expected = bins == 0 ? korvane::pcf_full_tuple_key(v)
                                         : korvane::pcf_modular_tuple_key(v, bins);
            EXPECT_EQ(a[r], expected);
            EXPECT_GE(a[r], 0);
            if (bins == 1) {
                EXPECT_EQ(a[r], 0);
            }
        }
    }
}

TEST(PcfHashKeys, ModularKeyIsNonNegativeWhenEveryProductIsNegative) {
    std::vector<double> x = {-3.0, -5.0, -11.0};
    // The remainder in C++ takes the sign of the dividend, so a negative total has to be brought
    // back into 0 to 96.
    auto keys = korvane::pcf_hash_keys(view(x, 1, 3), std::vector<uint64_t>{0, 1, 2}, 97).keys;
    EXPECT_GE(keys[0], 0);
    EXPECT_LT(keys[0], 97);
}

TEST(PcfHashKeys, ErrorsInOrder) {
    std::vector<double> x(6, 1.0);
    auto error = [&](std::vector<uint64_t> cols, int64_t bins) {
        return korvane::pcf_hash_keys(view(x, 2, 3), cols, bins).error.value_or("");
    };
    // The first three calls are each wrong in two ways and show which check comes first: the empty
    // list, then the bins, then the columns from left to right, so 3 is named and not 4.
    EXPECT_EQ(error({}, -1), "cols must not be empty");
    EXPECT_EQ(error({3}, -1), "hash_bins must be non-negative; use 0 for full tuple keys");
    EXPECT_EQ(error({0, 3, 4}, 5), "column 3 outside n_features=3");
    EXPECT_EQ(error({18446744073709551615ull}, 0), "column 18446744073709551615 outside n_features=3");
    EXPECT_EQ(error({2}, 0), "");
}

}  // namespace
