/*
 * Solves one dense symmetric system by one of two methods chosen by size: an exact factorisation
 * for small k, a short iteration for larger k. Both share three caller-owned work vectors, which
 * each method resets and lays out its own way, and both leave the solution in w3. The boolean
 * result decides whether w3 may be used, since a failed solve can leave zeros or a half-updated
 * iterate there. The wrapper at the end owns its buffers and turns failure into zeros.
 */
#include "numeric/dense_solve.hpp"

#include <cmath>

namespace korvane {

namespace {

// Cholesky A = L L^T from the lower triangle, then forward and back
// substitution. L lives in w1, y in w2, x in w3.
bool solve_cholesky(uint64_t k, std::span<const double> a, std::span<const double> b,
                    std::vector<double>& w1, std::vector<double>& w2, std::vector<double>& w3) {
    w1.assign(k * k, 0.0);
    w2.assign(k, 0.0);
    w3.assign(k, 0.0);
    double* l = w1.data();
    for (uint64_t j = 0; j < k; ++j) {
        double d = a[j * k + j];
        for (uint64_t m = 0; m < j; ++m) d -= l[j * k + m] * l[j * k + m];
        // A tiny, negative or NaN pivot: the matrix is not usefully
        // positive definite.
        if (!(d > 1e-30)) return false;
        const double ljj = std::sqrt(d);
        l[j * k + j] = ljj;
        for (uint64_t i = j + 1; i < k; ++i) {
            double s = a[i * k + j];
            for (uint64_t m = 0; m < j; ++m) s -= l[i * k + m] * l[j * k + m];
            l[i * k + j] = s / ljj;
        }
    }
    for (uint64_t i = 0; i < k; ++i) {
        double s = b[i];
        for (uint64_t m = 0; m < i; ++m) s -= l[i * k + m] * w2[m];
        w2[i] = s / l[i * k + i];
    }
    // Back substitution with L^T: l[m * k + i] walks down column i of L, so the unwritten upper
    // triangle is not needed.
    for (uint64_t i = k; i-- > 0;) {
        double s = w2[i];
        for (uint64_t m = i + 1; m < k; ++m) s -= l[m * k + i] * w3[m];
        w3[i] = s / l[i * k + i];
    }
    return true;
}

// Jacobi-preconditioned conjugate gradients from x = 0, at most 12
// iterations: w1 holds p, z and Ap in thirds, w2 the residual, w3 x.
bool solve_conjugate_gradient(uint64_t k, std::span<const double> a, std::span<const double> b,
                              std::vector<double>& w1, std::vector<double>& w2,
                              std::vector<double>& w3) {
    w1.assign(3 * k, 0.0);
    w2.assign(k, 0.0);
    w3.assign(k, 0.0);
    double* p = w1.data();
    double* z = p + k;
    double* ap = z + k;
    double* r = w2.data();
    double* x = w3.data();
    // Preconditioner D(i) = max(|A(i, i)|, 1e-18); a NaN diagonal gives 1e-18.
    auto diag = [&](uint64_t i) {
        double d = std::fabs(a[i * k + i]);
        return d > 1e-18 ? d : 1e-18;
    };
    double rr0 = 0.0, rz = 0.0;
    for (uint64_t i = 0; i < k; ++i) {
        // A NaN or infinity in b would spread through every later dot product, so it fails before
        // iterating.
        if (!std::isfinite(b[i])) return false;
        r[i] = b[i];
        z[i] = r[i] / diag(i);
        p[i] = z[i];
        rr0 += b[i] * b[i];
        rz += r[i] * z[i];
    }
    if (!std::isfinite(rz)) return false;
    // A right-hand side this close to zero counts as solved, with x still all zeros.
    if (std::fabs(rz) <= 1e-30 || rr0 <= 1e-30) return true;
    // Squared because rr is a squared norm. With rr0 = 4 the threshold is 4e-16, a residual norm
    // of 2e-8; below rr0 = 1 the limit stays at 1e-16.
    constexpr double eps = 1e-8 * 1e-8;
    const double threshold = std::fmax(rr0, 1.0) * eps;
    for (int it = 1; it <= CG_MAX_ITERATIONS; ++it) {
        double pap = 0.0;
        for (uint64_t i = 0; i < k; ++i) {
            double s = 0.0;
            for (uint64_t j = 0; j < k; ++j) s += a[i * k + j] * p[j];
            ap[i] = s;
            pap += p[i] * s;
        }
        // Curvature along p must be positive for the step length to make sense; the negated test
        // also catches NaN.
        if (!(pap > 1e-30) || !std::isfinite(pap)) return false;
        const double alpha = rz / pap;
        double rr = 0.0;
        for (uint64_t i = 0; i < k; ++i) {
            x[i] += alpha * p[i];
            r[i] -= alpha * ap[i];
            rr += r[i] * r[i];
        }
        if (!std::isfinite(rr)) return false;
        if (rr <= threshold) return true;
        double rz_next = 0.0;
        for (uint64_t i = 0; i < k; ++i) {
            z[i] = r[i] / diag(i);
            rz_next += r[i] * z[i];
        }
        if (!std::isfinite(rz_next)) return false;
        const double beta = rz_next / std::fmax(rz, 1e-30);
        for (uint64_t i = 0; i < k; ++i) p[i] = z[i] + beta * p[i];
        rz = rz_next;
    }
    // Running out of iterations still counts as success, so x may be only approximate here.
    return true;
}

}  // namespace

bool solve_linear_system(uint64_t k, std::span<const double> a, std::span<const double> b,
                         std::vector<double>& w1, std::vector<double>& w2, std::vector<double>& w3) {
    if (k == 0 || a.size() < k * k || b.size() < k) return false;
    // k = 64 is still factorised; from k = 65 the iteration multiplies by whole rows, so both
    // triangles of A must be filled.
    if (k <= CHOLESKY_MAX_K) return solve_cholesky(k, a, b, w1, w2, w3);
    return solve_conjugate_gradient(k, a, b, w1, w2, w3);
}

std::vector<double> solve_linear_system_or_zero(uint64_t k, std::span<const double> a,
                                                std::span<const double> b) {
    std::vector<double> w1, w2, w3(k, 0.0);
    // w3 is returned only on success, because the iteration can fail after it has already moved x.
    if (solve_linear_system(k, a, b, w1, w2, w3)) return w3;
    return std::vector<double>(k, 0.0);
}

}  // namespace korvane
