#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "boost/dart.hpp"

using namespace korvane;

TEST(Dart, NewTreeWeightAndRescale) {
    struct Case {
        std::vector<double> weights;
        std::vector<uint64_t> dropped;
        double new_weight;
        std::vector<double> after;
    };
    const Case cases[] = {
        {{1.0, 1.0, 1.0, 1.0}, {0, 1, 3}, 0.75, {0.75, 0.75, 1.0, 0.75}},
        {{0.8, 1.0}, {0}, 0.4, {0.4, 1.0}},  // d = 1 halves
        {{1.0, 1.0}, {}, 1.0, {1.0, 1.0}},
        {{0.5}, {0, 1}, 0.5, {1.0 / 3.0}},  // past the end counts as 1.0
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(dart_new_tree_weight(c.weights, c.dropped), c.new_weight);
        std::vector<double> w = c.weights;
        dart_rescale_dropped(w, c.dropped);
        for (std::size_t i = 0; i < w.size(); ++i) EXPECT_DOUBLE_EQ(w[i], c.after[i]);
    }
}

TEST(Dart, DrawsOnePerTreeAndNoneForANaNRate) {
    platform::Rng rng(3), copy(3);
    const std::vector<uint64_t> dropped = dart_drop(0.5, rng, 20);
    std::vector<uint64_t> expected;
    for (uint64_t t = 0; t < 20; ++t)
        if (copy.next_f64() < 0.5) expected.push_back(t);
    EXPECT_EQ(dropped, expected);
    EXPECT_EQ(rng.next_u64(), copy.next_u64());  // one draw per tree, dropped or not

    platform::Rng nan_rng(3), untouched(3);
    EXPECT_TRUE(dart_drop(std::numeric_limits<double>::quiet_NaN(), nan_rng, 20).empty());
    EXPECT_EQ(nan_rng.next_u64(), untouched.next_u64());
    EXPECT_TRUE(dart_drop(1.0, nan_rng, 0).empty());
}

TEST(Dart, AddScaledOutputsSerialAndChunked) {
    for (std::size_t n : {10u, 5000u}) {
        std::vector<double> s(n, 1.0), p(n);
        for (std::size_t i = 0; i < n; ++i) p[i] = double(i);
        add_scaled_outputs(s, p, -0.5);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(s[i], 1.0 - 0.5 * double(i));
    }
}

TEST(Dart, FirstRoundDrawsNothing) {
    DartState dart(1.0, 0.1);
    platform::Rng rng(1), copy(1);
    std::vector<double> scores(4, 0.0);
    EXPECT_EQ(dart.drop(rng, {}, scores), 1.0);
    EXPECT_FALSE(dart.dropped_any());
    EXPECT_EQ(rng.next_u64(), copy.next_u64());
}
