#include "numeric/split_target.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(SplitTarget, Transforms) {
    struct Case {
        std::string criterion;
        std::vector<double> in, out;
    };
    const std::vector<Case> cases = {
        {"sign", {1e-13, -1e-13, 2e-12, -3.0, 0.0, NaN}, {0, 0, 1, -1, 0, 0}},
        {"rank", {3.0, 1.0, 2.0}, {1.0, -1.0, 0.0}},
        {"rank", {5, 5, 5}, {0, 0, 0}},
        // A group is compared with its first value, not with a neighbour.
        {"rank", {1.0, 1.0 + 5e-13, 1.0 + 1.2e-12}, {-0.5, -0.5, 1.0}},
        {"rank", {2, 1, 2, 1, 3}, {0.5, -1.5, 0.5, -1.5, 2.0}},
        {"rank", {7.0}, {0.0}},
    };
    for (const Case& c : cases) {
        auto r = split_target_transform(c.in, c.criterion);
        ASSERT_TRUE(r) << c.criterion;
        EXPECT_EQ(r->first, c.out) << c.criterion;
        EXPECT_EQ(r->second, std::vector<double>(c.in.size(), 1.0));
    }
}

TEST(SplitTarget, NaNsNeverTie) {
    auto r = split_target_transform(std::vector<double>{NaN, 1.0, NaN, 0.0}, "rank");
    ASSERT_TRUE(r);
    // The finite values keep their order; every rank is distinct and they
    // sum to zero.
    EXPECT_LT(r->first[3], r->first[1]);
    EXPECT_NE(r->first[0], r->first[2]);
    EXPECT_DOUBLE_EQ(r->first[0] + r->first[1] + r->first[2] + r->first[3], 0.0);
}

// A row of weight k counts as k copies of itself (its value then divided
// back by k), a row of weight 0 gets 0 and moves no other row; unit
// weights give the unweighted transform.
TEST(SplitTarget, WeightedTransformsCountRowsByTheirWeight) {
    const std::vector<double> values = {3.0, 1.0, 2.0, 1.0, 9.0};
    const std::vector<double> weights = {2.0, 1.0, 0.0, 3.0, 1.0};
    for (const char* criterion : {"rank", "sign"}) {
        std::vector<double> copies, zero_free;
        std::vector<std::size_t> first_copy;
        for (std::size_t i = 0; i < values.size(); ++i) {
            first_copy.push_back(copies.size());
            for (int k = 0; k < int(weights[i]); ++k) copies.push_back(values[i]);
            if (weights[i] > 0.0) zero_free.push_back(values[i]);
        }
        const auto dup = split_target_transform(copies, criterion);
        const auto w = split_target_transform(values, criterion, weights);
        ASSERT_TRUE(dup && w) << criterion;
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(w->second[i], weights[i]) << criterion << " row " << i;
            const double want = weights[i] > 0.0 ? weights[i] * dup->first[first_copy[i]] : 0.0;
            EXPECT_DOUBLE_EQ(w->first[i], want) << criterion << " row " << i;
        }
        const std::vector<double> ones(values.size(), 1.0);
        const auto plain = split_target_transform(values, criterion);
        const auto unit = split_target_transform(values, criterion, ones);
        EXPECT_EQ(unit->first, plain->first) << criterion;
        EXPECT_EQ(unit->second, plain->second) << criterion;
    }
}

TEST(SplitTarget, AbsentCases) {
    const std::vector<double> v = {1, 2};
    for (const char* c : {"newton", "Rank", "sgn", "ranks", "", "sig"})
        EXPECT_FALSE(split_target_transform(v, c)) << c;
    EXPECT_FALSE(split_target_transform(std::vector<double>{}, "rank"));
}

}  // namespace
}  // namespace korvane
