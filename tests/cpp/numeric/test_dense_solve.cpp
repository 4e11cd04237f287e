/*
 * Checks the dense linear solver in its two forms: one reports success and leaves the solution in
 * its third work vector, the other returns the solution, or zeros on failure. Small tables cover
 * bad pivots and short input, random positive definite matrices up to size 64 the Cholesky solve,
 * and size 100 the conjugate gradient solve. Larger results are judged by their residual, since no
 * exact solution is at hand.
 */
#include "numeric/dense_solve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A = M M^T + ridge I, symmetric positive definite, row-major.
std::vector<double> spd_matrix(std::size_t k, double ridge, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> m(k * k), a(k * k, 0.0);
    // Dividing by sqrt(k) keeps the diagonal of M M^T near 1 at every size, so the ridge means the
    // same for k = 3 and k = 100.
    for (double& v : m) v = normal(rng) / std::sqrt(double(k));
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            double s = i == j ? ridge : 0.0;
            for (std::size_t l = 0; l < k; ++l) s += m[i * k + l] * m[j * k + l];
            a[i * k + j] = s;
        }
    return a;
}

// The largest |A x - b| over the rows. It reads the full matrix, so a must hold both triangles.
double max_residual(std::size_t k, const std::vector<double>& a, const std::vector<double>& b,
                    const std::vector<double>& x) {
    double worst = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double s = -b[i];
        for (std::size_t j = 0; j < k; ++j) s += a[i * k + j] * x[j];
        worst = std::max(worst, std::fabs(s));
    }
    return worst;
}

TEST(DenseSolve, SmallCases) {
    struct Case {
        const char* name;
        uint64_t k;
        std::vector<double> a, b;
        bool ok;
        std::vector<double> x;  // result of the zero-fallback form
    };
    // In the upper triangle case the solver must see 4x + 2y = 8 and 2x + 3y = 7, hence (1.25,
    // 1.5). The singular case fails on its second pivot, 1 - 1 = 0. Short input still yields k
    // zeros.
    const std::vector<Case> cases = {
        {"empty", 0, {}, {}, false, {}},
        {"one", 1, {4}, {2}, true, {0.5}},
        {"zero pivot", 1, {0}, {1}, false, {0}},
        {"negative pivot", 1, {-2}, {1}, false, {0}},
        {"NaN pivot", 1, {NaN}, {1}, false, {0}},
        {"singular 2x2", 2, {1, 1, 1, 1}, {1, 2}, false, {0, 0}},
        {"upper triangle ignored", 2, {4, 1e300, 2, 3}, {8, 7}, true, {1.25, 1.5}},
        {"short matrix", 2, {4, 0, 0}, {1, 1}, false, {0, 0}},
        {"short rhs", 2, {1, 0, 0, 1}, {1}, false, {0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> w1, w2, w3;
        EXPECT_EQ(solve_linear_system(c.k, c.a, c.b, w1, w2, w3), c.ok) << c.name;
        std::vector<double> x = solve_linear_system_or_zero(c.k, c.a, c.b);
        ASSERT_EQ(x.size(), c.x.size()) << c.name;
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.x[i], 1e-12) << c.name;
    }
}

TEST(DenseSolve, CholeskySolvesAndReusesWorkVectors) {
    for (std::size_t k : {3u, 17u, 64u}) {
        std::vector<double> a = spd_matrix(k, 0.5, unsigned(k));
        std::vector<double> b(k);
        for (std::size_t i = 0; i < k; ++i) b[i] = std::sin(double(i));
        std::vector<double> w1, w2, w3;
        ASSERT_TRUE(solve_linear_system(k, a, b, w1, w2, w3)) << k;
        EXPECT_LT(max_residual(k, a, b, w3), 1e-9) << k;
        // Same size again: no reallocation.
        const double *p1 = w1.data(), *p2 = w2.data(), *p3 = w3.data();
        ASSERT_TRUE(solve_linear_system(k, a, b, w1, w2, w3));
        EXPECT_EQ(p1, w1.data());
        EXPECT_EQ(p2, w2.data());
        EXPECT_EQ(p3, w3.data());
    }
}

TEST(DenseSolve, ConjugateGradientAboveSixtyFour) {
    const std::size_t k = 100;
    // Well conditioned: converges within the 12 iterations.
    std::vector<double> a = spd_matrix(k, 4.0, 5);
    std::vector<double> b(k);
    for (std::size_t i = 0; i < k; ++i) b[i] = std::cos(double(i));
    std::vector<double> x = solve_linear_system_or_zero(k, a, b);
    // Looser than the 1e-9 asked of Cholesky, because the iteration stops at an approximation. The
    // ridge of 4 puts every eigenvalue at 4 or above, which keeps convergence fast.
    EXPECT_LT(max_residual(k, a, b, x), 1e-6);

    std::vector<double> identity(k * k, 0.0);
    for (std::size_t i = 0; i < k; ++i) identity[i * k + i] = 1.0;
    std::vector<double> w1, w2, w3;
    // On the identity the first step length is b.b / b.b = 1, so one iteration lands on b.
    ASSERT_TRUE(solve_linear_system(k, identity, b, w1, w2, w3));
    for (std::size_t i = 0; i < k; ++i) EXPECT_DOUBLE_EQ(w3[i], b[i]);

    // b = 0 returns x = 0 at once, even for a singular matrix.
    std::vector<double> zeros(k, 0.0), singular(k * k, 0.0);
    // The work vectors still hold the previous solution, so x = 0 has to be written, not assumed.
    ASSERT_TRUE(solve_linear_system(k, singular, zeros, w1, w2, w3));
    EXPECT_EQ(w3, zeros);
    // Breakdown (pAp = 0) and a non-finite right-hand side fail.
    EXPECT_FALSE(solve_linear_system(k, singular, b, w1, w2, w3));
    std::vector<double> bad = b;
    bad[7] = NaN;
    EXPECT_FALSE(solve_linear_system(k, a, bad, w1, w2, w3));
    // A failed solve gives k zeros, not the iterate it had reached.
    EXPECT_EQ(solve_linear_system_or_zero(k, a, bad), zeros);
}

}  // namespace
}  // namespace korvane
