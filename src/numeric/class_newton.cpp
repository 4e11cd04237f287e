#include "numeric/class_newton.hpp"

#include <cmath>
#include <stdexcept>

namespace korvane {

namespace {

// Pivots and step norms at or below these count as zero.
constexpr double PIVOT_FLOOR = 1e-30;
constexpr double NORM_FLOOR = 1e-12;

// A = lambda I + diag(D) - C, row-major.
void write_system(uint64_t k, std::span<const double> d, std::span<const double> c, double lambda,
                  std::span<double> a) {
    for (uint64_t i = 0; i < k; ++i)
        for (uint64_t j = 0; j < k; ++j)
            a[i * k + j] = i == j ? (lambda + d[i]) - c[i * k + j] : -c[i * k + j];
}

// A = L L^T and the two substitutions into caller buffers: l (k * k, only
// its lower triangle is written and read), y and x (k each). False, with x
// untouched, when a pivot is at most the floor.
bool cholesky_into(uint64_t k, const double* a, const double* b, double* l, double* y, double* x) {
    for (uint64_t j = 0; j < k; ++j) {
        double s = 0.0;
        for (uint64_t q = 0; q < j; ++q) s += l[j * k + q] * l[j * k + q];
        const double piv = a[j * k + j] - s;
        // Not positive definite: the zero solution tells every caller to
        // fall back. A NaN pivot does not stop the factorisation.
        if (piv <= PIVOT_FLOOR) return false;
        const double ljj = std::sqrt(piv);
        l[j * k + j] = ljj;
        for (uint64_t i = j + 1; i < k; ++i) {
            double t = 0.0;
            for (uint64_t q = 0; q < j; ++q) t += l[i * k + q] * l[j * k + q];
            l[i * k + j] = (a[i * k + j] - t) / ljj;
        }
    }
    for (uint64_t i = 0; i < k; ++i) {
        double t = 0.0;
        for (uint64_t q = 0; q < i; ++q) t += l[i * k + q] * y[q];
        y[i] = (b[i] - t) / l[i * k + i];
    }
    for (uint64_t i = k; i-- > 0;) {
        double t = 0.0;
        for (uint64_t q = i + 1; q < k; ++q) t += l[q * k + i] * x[q];
        x[i] = (y[i] - t) / l[i * k + i];
    }
    return true;
}


}  // namespace

double centre_in_place(std::span<double> w) {
    if (w.empty()) return 0.0;
    double sum = 0.0;
    for (double x : w) sum += x;
    const double mean = sum / static_cast<double>(w.size());
    double sq = 0.0;
    for (double& x : w) {
        x -= mean;
        sq += x * x;
    }
    return std::sqrt(sq);
}

std::vector<double> newton_direction_diag(std::span<const double> g, std::span<const double> h,
                                          double lambda) {
    const uint64_t k = g.size();
    if (k == 0) return {};
    if (k == 1) return {1.0};
    if (h.size() < k) throw std::logic_error("class direction: hessian sums shorter than the classes");
    std::vector<double> w(k);
    // Newton step per class; fmax ignores a NaN denominator.
    for (uint64_t c = 0; c < k; ++c) w[c] = -g[c] / std::fmax(lambda + h[c], NORM_FLOOR);
    double n = centre_in_place(w);
    if (n <= NORM_FLOOR) {
        // No step: contrast the class with the largest gradient magnitude
        // against the rest (the later class on equal magnitudes).
        uint64_t best = 0;
        for (uint64_t c = 1; c < k; ++c)
            if (!(std::fabs(g[best]) > std::fabs(g[c]))) best = c;
        const double rest = -1.0 / static_cast<double>(k - 1);
        double sq = 0.0;
        for (uint64_t c = 0; c < k; ++c) {
            w[c] = c == best ? 1.0 : rest;
            sq += w[c] * w[c];
        }
        n = std::sqrt(sq);
    }
    if (n > NORM_FLOOR)
        for (double& x : w) x /= n;
    return w;
}

std::vector<double> newton_direction_full(std::span<const double> g, std::span<const double> d,
                                          std::span<const double> c, double lambda) {
    const uint64_t k = g.size();
    if (k < 2 || c.size() < k * k) return newton_direction_diag(g, d, lambda);
    if (d.size() < k) throw std::logic_error("class direction: probability sums shorter than the classes");
    std::vector<double> a(k * k), b(k);
    write_system(k, d, c, lambda, a);
    for (uint64_t i = 0; i < k; ++i) b[i] = -g[i];
    std::vector<double> x = cholesky_solve(k, a, b);
    const double n = centre_in_place(x);
    // A failed factorisation gives zeros, which land here too.
    if (n <= NORM_FLOOR) return newton_direction_diag(g, d, lambda);
    for (double& v : x) v /= n;
    return x;
}

double newton_gain_full(std::span<const double> g, std::span<const double> d,
                        std::span<const double> c, std::span<double> a_scratch, double lambda,
                        std::span<double> rhs_scratch) {
    const uint64_t k = g.size();
    if (k == 0 || d.size() < k || c.size() < k * k || a_scratch.size() < k * k ||
        rhs_scratch.size() < k)
        return 0.0;
    write_system(k, d, c, lambda, a_scratch);
    for (uint64_t i = 0; i < k; ++i) rhs_scratch[i] = g[i];
    constexpr uint64_t S = CLASS_NEWTON_STACK_CLASSES;
    double l_small[S * S], y_small[S], x_small[S];
    std::vector<double> l_big, y_big, x_big;
    double *l = l_small, *y = y_small, *x = x_small;
    if (k > S) {
        l_big.resize(k * k);
        y_big.resize(k);
        x_big.resize(k);
        l = l_big.data();
        y = y_big.data();
        x = x_big.data();
    }
    // A failed factorisation is the zero solution: a gain of 0.
    if (!cholesky_into(k, a_scratch.data(), rhs_scratch.data(), l, y, x)) return 0.0;
    double gain = 0.0;
    for (uint64_t i = 0; i < k; ++i) gain += g[i] * x[i];
    return gain > 0.0 && std::isfinite(gain) ? gain : 0.0;
}

std::vector<double> cholesky_solve(uint64_t k, std::span<const double> a,
                                   std::span<const double> b) {
    if (a.size() < k * k || b.size() < k) throw std::logic_error("cholesky solve: system shorter than K");
    std::vector<double> l(k * k, 0.0), y(k), x(k, 0.0);
    if (!cholesky_into(k, a.data(), b.data(), l.data(), y.data(), x.data())) return std::vector<double>(k, 0.0);
    return x;
}

}  // namespace korvane
