/*
 * Checks the set of class directions built from a given direction and a gradient. Candidates come
 * in a fixed order: the direction, the negated gradient, one contrast per class, then pairs of the
 * classes with the largest absolute gradients. Each is centred and scaled to unit length, and is
 * dropped if it is non-finite, vanishes or repeats an earlier one. The ranking behind the pairs is
 * tested separately for stability, NaN and bad indices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "multiclass/class_basis.hpp"

namespace korvane {
namespace {

// Divides the expected vector by its norm, so callers can write it unscaled. The size assertion
// returns from this helper only, not from the calling test.
void expect_vector_near(const std::vector<double>& got, std::vector<double> want, double scale) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i] / scale, 1e-12) << "component " << i;
}

TEST(ClassBasis, WorkedExampleGivesSevenVectorsInOrder) {
    const std::vector<double> d = {1, -1, 0}, g = {3, -1, -2};
    const auto set = class_basis(d, g);
    ASSERT_EQ(set.size(), 7u);
    // Norms of the unscaled vectors: 1 + 1 = 2, 9 + 1 + 4 = 14 and 1 + 0.25 + 0.25 = 1.5.
    const double r2 = std::sqrt(2.0), r14 = std::sqrt(14.0), r15 = std::sqrt(1.5);
    expect_vector_near(set[0], {1, -1, 0}, r2);
    expect_vector_near(set[1], {-3, 1, 2}, r14);
    expect_vector_near(set[2], {1, -0.5, -0.5}, r15);
    expect_vector_near(set[3], {-0.5, 1, -0.5}, r15);
    expect_vector_near(set[4], {-0.5, -0.5, 1}, r15);
    // Pairs over the ranking (0, 2, 1); (1, -1, 0) repeats the first vector.
    expect_vector_near(set[5], {1, 0, -1}, r2);
    expect_vector_near(set[6], {0, -1, 1}, r2);
}

TEST(ClassBasis, SizesOfTheEdgeCases) {
    struct Case {
        const char* name;
        std::vector<double> d, g;
        size_t size;
    };
    // At K 1 centring turns any vector into zero, so nothing remains. At K 2 the contrasts are
    // opposite and both stay, while the pair equals the first. The padded direction {1, -1, 0}
    // equals the pair of classes 0 and 1, which leaves 1 + 3 + 2 = 6.
    const std::vector<Case> cases = {
        {"K 0", {}, {}, 0},
        {"K 1", {1}, {2}, 0},
        {"zero direction and gradient at K 3: 3 contrasts + 3 pairs", {0, 0, 0}, {0, 0, 0}, 6},
        {"K 2: both contrasts kept, the pair repeats one", {0, 0}, {0, 0}, 2},
        {"direction equal to -G is kept once", {-2, 1, 1}, {4, -2, -2}, 1 + 3 + 3},
        {"non-finite direction dropped", {std::numeric_limits<double>::quiet_NaN(), 1, 0}, {0, 0, 0}, 6},
        {"infinite gradient dropped", {0, 0, 0}, {std::numeric_limits<double>::infinity(), 0, 0}, 6},
        {"shorter direction padded; its pair repeat dropped", {1, -1}, {0, 0, 0}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(class_basis(c.d, c.g).size(), c.size);
    }
}

TEST(ClassBasis, TwelveClassesPairOnlyTheFiveLargestGradients) {
    std::vector<double> g(12, 0.01), d(12, 0.0);
    // Classes 11, 3, 7, 0, 5 have the largest |G|, in that order.
    g[11] = -9;
    g[3] = 8;
    g[7] = -7;
    g[0] = 6;
    g[5] = 5;
    const auto set = class_basis(d, g);
    // -G, the 12 contrasts and 10 pairs; the zero direction is dropped.
    ASSERT_EQ(set.size(), 1u + 12u + 10u);
    const std::vector<uint64_t> top = {11, 3, 7, 0, 5};
    // Skips -G at index 0 and the contrasts at 1 to 12. Pairs follow the ranking, so set[13] joins
    // classes 11 and 3.
    size_t at = 13;
    for (size_t a = 0; a < 5; ++a)
        for (size_t b = a + 1; b < 5; ++b, ++at) {
            std::vector<double> want(12, 0.0);
            // The sign comes from the rank, not from the gradient: class 11 gets +1 although its
            // gradient is -9.
            want[top[a]] = 1;
            want[top[b]] = -1;
            expect_vector_near(set[at], want, std::sqrt(2.0));
        }
}

TEST(ClassBasis, EveryVectorIsCentredUnitAndDistinct) {
    // The gradient sums to 0.5, so the zero-sum check depends on centring having been done.
    const std::vector<double> d = {0.3, -0.2, 0.5, -0.6}, g = {1.0, -3.0, 0.5, 2.0};
    const auto set = class_basis(d, g);
    for (size_t i = 0; i < set.size(); ++i) {
        double sum = 0, sq = 0;
        for (double x : set[i]) sum += x, sq += x * x;
        EXPECT_NEAR(sum, 0.0, 1e-12);
        EXPECT_NEAR(sq, 1.0, 1e-12);
        for (size_t j = 0; j < i; ++j) {
            double l1 = 0;
            for (size_t c = 0; c < 4; ++c) l1 += std::fabs(set[i][c] - set[j][c]);
            EXPECT_GE(l1, 1e-8);
        }
    }
}

TEST(ClassBasis, AddDropsEmptyTinyAndDuplicateVectors) {
    ClassDirections set;
    class_basis_add(set, {});
    class_basis_add(set, {1e-13, -1e-13});
    class_basis_add(set, {5, 5, 5});  // centres to zero
    EXPECT_TRUE(set.empty());
    class_basis_add(set, {2, 0});
    // Centring gives about {1.5, -1.5}, which has the same unit vector as {2, 0}, so it counts as
    // a duplicate despite the different input.
    class_basis_add(set, {3 + 1e-12, -1e-12});
    ASSERT_EQ(set.size(), 1u);
    // A vector of another length is never compared.
    class_basis_add(set, {1, -1, 0});
    EXPECT_EQ(set.size(), 2u);
    // The negation is a different direction.
    class_basis_add(set, {0, 2});
    EXPECT_EQ(set.size(), 3u);
}

TEST(ClassBasis, RankingIsStableAtEveryLength) {
    for (size_t n : {3u, 20u, 21u, 40u}) {
        std::vector<double> v(n);
        // -2.0 and 2.0 tie in magnitude, so stability is tested across signs as well as between
        // equal values.
        for (size_t i = 0; i < n; ++i) v[i] = (i % 3 == 0) ? -2.0 : (i % 3 == 1 ? 1.0 : 2.0);
        std::vector<uint64_t> idx(n);
        std::iota(idx.begin(), idx.end(), uint64_t{0});
        argsort_by_abs_value_desc(idx, v);
        for (size_t j = 1; j < n; ++j) {
            EXPECT_GE(std::fabs(v[idx[j - 1]]), std::fabs(v[idx[j]]));
            if (std::fabs(v[idx[j - 1]]) == std::fabs(v[idx[j]])) { EXPECT_LT(idx[j - 1], idx[j]); }
        }
        // A NaN magnitude moves past nothing, and nothing breaks.
        v[1] = std::numeric_limits<double>::quiet_NaN();
        std::iota(idx.begin(), idx.end(), uint64_t{0});
        argsort_by_abs_value_desc(idx, v);
        // With a NaN present only the permutation is checked, not the order.
        std::vector<uint64_t> sorted = idx;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);
    }
    // Index 3 is one past the last of the three values.
    std::vector<uint64_t> bad = {0, 3};
    EXPECT_THROW(argsort_by_abs_value_desc(bad, std::vector<double>{1, 2, 3}), std::logic_error);
}

}  // namespace
}  // namespace korvane
