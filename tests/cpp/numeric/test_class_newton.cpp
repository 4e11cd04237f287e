/*
 * Checks the class-wise Newton solvers on small systems worked by hand, then a stable sort of
 * indices. The solvers take a gradient sum G, a diagonal D or H, and for the full form a row-major
 * K x K matrix C, from which A = diag(lambda + D) - C is built. Directions are compared after
 * centring and scaling to unit length, gains as G^T A^-1 G. Many cases are degenerate: singular or
 * short input gives a zero gain and the diagonal direction, while the diagonal form and the
 * Cholesky solve throw on short input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "numeric/class_newton.hpp"
#include "numeric/stable_index_sort.hpp"

namespace korvane {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The size assertion returns from this helper alone, which keeps the loop within both vectors; the
// calling test still runs on to its next case.
void expect_vector_near(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "component " << i;
}

struct DiagCase {
    const char* name;
    std::vector<double> g, h;
    double lambda;
    std::vector<double> want;
};

TEST(ClassNewton, DiagonalDirectionTable) {
    // Lengths of the centred shapes: (-1, -1, 2) has length sqrt(6) and (-1, 1) has sqrt(2). In
    // the first case the steps -G / (lambda + H) are (-0.5, 1, -0.5), already centred, of length
    // sqrt(1.5), so the result is (-a, 2a, -a). When all steps are equal, centring leaves nothing,
    // and the expected vector is a centred one-hot of the chosen class.
    const double a = 1.0 / std::sqrt(6.0), s2 = 1.0 / std::sqrt(2.0);
    const std::vector<DiagCase> cases = {
        {"newton step", {1, -2, 1}, {1, 1, 1}, 1.0, {-a, 2 * a, -a}},
        {"zero gradient: last class wins the tie", {0, 0, 0}, {5, 1, 2}, 0.3, {-a, -a, 2 * a}},
        {"equal step on every class", {2, 2, 2}, {1, 1, 1}, 0.0, {-a, -a, 2 * a}},
        // Equal steps -G_k / (lambda + H_k) = -1: the largest |G| (class 0) wins.
        {"largest |G| wins the fallback", {3, 2, 1}, {2, 1, 0}, 1.0, {2 * a, -a, -a}},
        {"K 2 already centred", {3, -3}, {1, 1}, 0.0, {-s2, s2}},
        {"K 1", {7}, {0}, 0.0, {1.0}},
        {"K 0", {}, {}, 1.0, {}},
        // lambda + H <= 1e-12 uses 1e-12: class 0 gets -1e12, the rest 0.
        {"floored denominator", {1, 0, 0}, {-1, 1, 1}, 0.0, {-2 * a, a, a}},
        {"NaN denominator floored too", {1, 0, 0}, {kNaN, 1, 1}, 0.0, {-2 * a, a, a}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_vector_near(newton_direction_diag(c.g, c.h, c.lambda), c.want);
    }
}

TEST(ClassNewton, DiagonalDirectionIsUnitAndCentred) {
    const std::vector<double> g = {0.3, -1.7, 0.2, 4.0, -0.1}, h = {1, 2, 0.5, 3, 1};
    const auto w = newton_direction_diag(g, h, 0.7);
    double sum = 0, sq = 0;
    // A centred step has components summing to 0, a unit one has squares summing to 1; one pass
    // gathers both.
    for (double x : w) sum += x, sq += x * x;
    EXPECT_NEAR(sum, 0.0, 1e-12);
    EXPECT_NEAR(sq, 1.0, 1e-12);
}

// A NaN in one class makes the mean NaN, and subtracting it spreads NaN to every component.
// Falling back to a one-hot direction would give finite numbers and fail here.
TEST(ClassNewton, NaNGradientSkipsFallbackAndScaling) {
    const auto w = newton_direction_diag(std::vector<double>{kNaN, 1, 2}, std::vector<double>{1, 1, 1}, 0.0);
    ASSERT_EQ(w.size(), 3u);
    for (double x : w) EXPECT_TRUE(std::isnan(x));
}

// Three gradients with two h values is a caller's error and throws, unlike the full gain, which
// answers short input with 0.
TEST(ClassNewton, DiagonalDirectionNeedsHForEveryClass) {
    EXPECT_THROW(newton_direction_diag(std::vector<double>{1, 2, 3}, std::vector<double>{1, 1}, 0.0),
                 std::logic_error);
}

TEST(ClassNewton, FullGainAndDirectionOfTheWorkedExample) {
    const std::vector<double> g = {1, -1}, d = {0.5, 0.5}, c = {0.25, 0.25, 0.25, 0.25};
    // Filled with 99 so that the checks below can tell values written by the call from values left
    // over.
    std::vector<double> a(4, 99.0), rhs(2, 99.0);
    // G^T A^-1 G is 2 / 1.5 = 4/3 here. The equality is exact and the last digit is a rounding
    // result, so reordering the arithmetic can fail this line even when the formula still holds.
    EXPECT_EQ(newton_gain_full(g, d, c, a, 1.0, rhs), 1.3333333333333335);
    // The scratches hold A and G afterwards.
    EXPECT_EQ(a, (std::vector<double>{1.25, -0.25, -0.25, 1.25}));
    // The solution is not left in rhs: a caller finds G there after the call.
    EXPECT_EQ(rhs, g);
    // A^-1 G is (2/3, -2/3); negated and scaled to unit length it becomes (-1, 1) / sqrt(2).
    expect_vector_near(newton_direction_full(g, d, c, 1.0), {-1 / std::sqrt(2.0), 1 / std::sqrt(2.0)});
}

TEST(ClassNewton, FullGainMatchesTheDiagonalSolveWithoutCrossTerms) {
    // C = 0: A = diag(lambda + D), so the gain is sum G_k^2 / (lambda + D_k).
    const std::vector<double> g = {1.5, -0.5, 2.0}, d = {2, 3, 4}, c(9, 0.0);
    std::vector<double> a(9), rhs(3);
    EXPECT_NEAR(newton_gain_full(g, d, c, a, 0.5, rhs), 2.25 / 2.5 + 0.25 / 3.5 + 4.0 / 4.5, 1e-14);
    // And the direction is the diagonal one.
    expect_vector_near(newton_direction_full(g, d, c, 0.5), newton_direction_diag(g, d, 0.5));
}

TEST(ClassNewton, SingularSystemFallsBack) {
    // One softmax row p = (0.5, 0.5) with lambda 0: A = [[.25, -.25], [-.25, .25]]
    // is singular along the all-ones vector and its second pivot is exactly 0.
    const std::vector<double> g = {0.5, -0.5}, d = {0.5, 0.5}, c = {0.25, 0.25, 0.25, 0.25};
    std::vector<double> a(4), rhs(2);
    EXPECT_EQ(newton_gain_full(g, d, c, a, 0.0, rhs), 0.0);
    // Solves with a and rhs as the gain call left them, so the two lines must keep their order. A
    // failed factorisation gives one zero per class instead of an error.
    EXPECT_EQ(cholesky_solve(2, a, rhs), (std::vector<double>{0.0, 0.0}));
    expect_vector_near(newton_direction_full(g, d, c, 0.0), newton_direction_diag(g, d, 0.0));
    // An indefinite matrix: zero solution, gain 0, diagonal direction.
    const std::vector<double> ones = {1, 1, 1}, g3 = {0.2, 0.3, -0.5};
    // With D = 1 and C = 2 on the diagonal, A is -I and the first pivot is already negative.
    // Without the pivot check the gain would come out as -(0.04 + 0.09 + 0.25) = -0.38.
    const std::vector<double> cneg = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    std::vector<double> a3(9), rhs3(3);
    EXPECT_EQ(newton_gain_full(g3, ones, cneg, a3, 0.0, rhs3), 0.0);
    expect_vector_near(newton_direction_full(g3, ones, cneg, 0.0), newton_direction_diag(g3, ones, 0.0));
}

TEST(ClassNewton, ShortBuffersNeverFail) {
    const std::vector<double> g = {1, -1, 0.5}, d = {1, 1, 1}, c(9, 0.0);
    std::vector<double> a(9), rhs(3), short_a(8), short_rhs(2);
    // Each call shortens one argument: first C, then the two scratches, then D. The last takes an
    // empty G, which means no classes however long the other buffers are.
    EXPECT_EQ(newton_gain_full(g, d, std::vector<double>(8, 0.0), a, 1.0, rhs), 0.0);
    EXPECT_EQ(newton_gain_full(g, d, c, short_a, 1.0, rhs), 0.0);
    EXPECT_EQ(newton_gain_full(g, d, c, a, 1.0, short_rhs), 0.0);
    EXPECT_EQ(newton_gain_full(g, std::vector<double>{1, 1}, c, a, 1.0, rhs), 0.0);
    EXPECT_EQ(newton_gain_full(std::vector<double>{}, d, c, a, 1.0, rhs), 0.0);
    expect_vector_near(newton_direction_full(g, d, std::vector<double>(8, 0.0), 1.0),
                       newton_direction_diag(g, d, 1.0));
}

TEST(ClassNewton, OneClass) {
    std::vector<double> a(1), rhs(1);
    // Centring a single component would leave 0, with no direction to scale, so one class gets 1.0
    // whatever its gradient.
    EXPECT_EQ(newton_direction_full(std::vector<double>{5}, std::vector<double>{2},
                                    std::vector<double>{1}, 0.0),
              std::vector<double>{1.0});
    // a = (lambda + D0) - C00 = 1.5: gain 4 / 1.5 up to the two roundings.
    EXPECT_NEAR(newton_gain_full(std::vector<double>{2}, std::vector<double>{2}, std::vector<double>{1},
                                 a, 0.5, rhs),
                4.0 / 1.5, 1e-14);
    // a <= 1e-30: gain 0.
    EXPECT_EQ(newton_gain_full(std::vector<double>{2}, std::vector<double>{1}, std::vector<double>{1},
                               a, 0.0, rhs),
              0.0);
}

TEST(ClassNewton, NonFiniteGainIsZero) {
    // A is the identity in both calls and factorises without trouble, so the zero must come from a
    // check on the gain itself, not from a failed pivot.
    std::vector<double> a(4), rhs(2);
    EXPECT_EQ(newton_gain_full(std::vector<double>{kNaN, 1}, std::vector<double>{1, 1},
                               std::vector<double>{0, 0, 0, 0}, a, 0.0, rhs),
              0.0);
    EXPECT_EQ(newton_gain_full(std::vector<double>{kInf, 1}, std::vector<double>{1, 1},
                               std::vector<double>{0, 0, 0, 0}, a, 0.0, rhs),
              0.0);
}

TEST(ClassNewton, CholeskyReadsOnlyTheLowerTriangle) {
    // A = [[4, 2], [2, 3]] with garbage above the diagonal.
    const std::vector<double> a = {4, kNaN, 2, 3}, b = {2, 1};
    const auto x = cholesky_solve(2, a, b);
    EXPECT_NEAR(x[0], 0.5, 1e-15);
    EXPECT_NEAR(x[1], 0.0, 1e-15);
    EXPECT_THROW(cholesky_solve(2, std::vector<double>{1, 0, 1}, b), std::logic_error);
    EXPECT_THROW(cholesky_solve(2, a, std::vector<double>{1}), std::logic_error);
}

TEST(StableIndexSort, StableAscendingAtEveryLength) {
    for (size_t n : {0u, 1u, 5u, 20u, 21u, 57u}) {
        std::vector<double> key(n);
        // Keys repeat with period 5 (0, 2, 4, 1, 3), so from length 20 on each key occurs at least
        // four times and stability is put to the test.
        for (size_t i = 0; i < n; ++i) key[i] = double((i * 7) % 5);
        std::vector<uint64_t> idx(n);
        for (size_t i = 0; i < n; ++i) idx[i] = i;
        stable_index_sort(std::span<uint64_t>(idx), [&](uint64_t a, uint64_t b) { return key[a] < key[b]; });
        for (size_t j = 1; j < n; ++j) {
            EXPECT_LE(key[idx[j - 1]], key[idx[j]]);
            // The indices start in ascending order, so among equal keys a stable sort must leave
            // them ascending.
            if (key[idx[j - 1]] == key[idx[j]]) { EXPECT_LT(idx[j - 1], idx[j]); }
        }
    }
}

TEST(StableIndexSort, NaNKeysNeverBreakTheSort) {
    // A NaN key is before nothing and nothing is before it: the result is
    // still a permutation, at insertion and at merge lengths.
    for (size_t n : {5u, 20u, 21u, 57u}) {
        std::vector<double> key(n);
        for (size_t i = 0; i < n; ++i) key[i] = (i % 7 == 3) ? kNaN : double((i * 5) % 4);
        std::vector<uint64_t> idx(n);
        for (size_t i = 0; i < n; ++i) idx[i] = i;
        // With NaN keys the comparison is no strict weak ordering: NaN ties with 1 and with 2, yet
        // 1 is before 2. No particular order is therefore expected below.
        stable_index_sort(std::span<uint64_t>(idx), [&](uint64_t a, uint64_t b) { return key[a] < key[b]; });
        std::vector<bool> seen(n, false);
        for (auto i : idx) {
            // Must stop the test before an out-of-range index reaches seen.
            ASSERT_LT(i, n);
            seen[i] = true;
        }
        // All n results are in range and all n indices were seen, so none is lost or repeated.
        for (bool s : seen) EXPECT_TRUE(s);
    }
}

}  // namespace
}  // namespace korvane
