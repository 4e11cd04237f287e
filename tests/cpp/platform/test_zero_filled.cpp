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

// The fill's touches as tasks of a caller's region, taken in any order
// beside other tasks, then its serial step on a worker.
TEST(ZeroFilled, TasksInACallersRegion) {
    const std::size_t big = kp::PARALLEL_TOUCH_MIN_BYTES / sizeof(uint16_t) * 3 + 777;
    for (std::size_t threads : {1u, 4u}) {
        kp::PoolScope pool(threads);
        std::vector<uint16_t> v, w;
        std::vector<int> other(5, 0);
        kp::ZeroFillTasks<uint16_t> fill(v, big);
        EXPECT_EQ(fill.count() > 0, threads > 1);
        const std::size_t n = fill.count() + other.size();
        kp::parallel_for(0, n, 1, [&](std::size_t t, std::size_t) {
            const std::size_t i = n - 1 - t;
            if (i < fill.count())
                fill.run(i);
            else
                other[i - fill.count()] = int(i);
        });
        kp::parallel_join([&] { fill.finish(); }, [&] { w.assign(3, 1); });
        EXPECT_EQ(v.size(), big);
        EXPECT_TRUE(all_zero(v));
        EXPECT_EQ(w, std::vector<uint16_t>(3, 1));
        for (std::size_t k = 0; k < other.size(); ++k) EXPECT_EQ(other[k], int(fill.count() + k));
    }
}

}  // namespace
