#include "platform/zero_filled.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kp = korvane::platform;

namespace {

template <class T>
bool all_zero(const std::vector<T>& v) {
    return std::all_of(v.begin(), v.end(), [](T x) { return x == T{}; });
}

// Sizes below and above the parallel threshold, on fresh vectors, on ones
// that hold values, and on cleared ones whose kept capacity holds stale
// values.
TEST(ZeroFilled, AssignsZerosWhateverTheVectorHeldBefore) {
    const std::size_t big = kp::PARALLEL_TOUCH_MIN_BYTES / sizeof(uint16_t) + 12345;
    for (std::size_t threads : {1u, 4u}) {
        kp::PoolScope pool(threads);
        for (std::size_t n : {std::size_t{0}, std::size_t{5}, big}) {
            std::vector<uint16_t> fresh;
            kp::assign_zero_filled(fresh, n);
            EXPECT_EQ(fresh.size(), n);
            EXPECT_TRUE(all_zero(fresh)) << n;

            std::vector<uint16_t> holding(big / 2, 7);
            kp::assign_zero_filled(holding, n);
            EXPECT_EQ(holding.size(), n);
            EXPECT_TRUE(all_zero(holding)) << n;

            std::vector<uint16_t> cleared(big, 9);
            cleared.clear();
            kp::assign_zero_filled(cleared, n);
            EXPECT_EQ(cleared.size(), n);
            EXPECT_TRUE(all_zero(cleared)) << n;
        }
        std::vector<double> doubles;
        kp::assign_zero_filled(doubles, big);
        EXPECT_EQ(doubles.size(), big);
        EXPECT_TRUE(all_zero(doubles));
    }
}

}  // namespace
