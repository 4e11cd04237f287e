#include "platform/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kp = korvane::platform;

TEST(Hash, SplitMix64FinalizerValues) {
    // The first outputs of the SplitMix64 generator from state 0 are the
    // finaliser applied to k * 0x9E3779B97F4A7C15 for k = 1, 2, 3.
    const std::uint64_t gamma = 0x9E3779B97F4A7C15ull;
    EXPECT_EQ(kp::splitmix64_finalize(gamma), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(kp::splitmix64_finalize(2 * gamma), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(kp::splitmix64_finalize(3 * gamma), 0x06C45D188009454Full);
    EXPECT_EQ(kp::splitmix64_finalize(0), 0u);
    static_assert(kp::splitmix64_finalize(0) == 0);
}
