#include "numeric/class_gain_batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric/class_newton.hpp"
#include "platform/cpu_features.hpp"

namespace korvane {

namespace {

constexpr double PIVOT_FLOOR = 1e-30;
constexpr uint64_t S = CLASS_NEWTON_STACK_CLASSES;

// Lanes of doubles: per lane IEEE addition, product and quotient, as the
// scalar solve does them.
typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));
typedef double Oct __attribute__((vector_size(64)));

// The Cholesky solve of newton_gain_full on W systems, a[e] and b[e] holding
// entry e of each. ok[lane] is false for a system with a pivot at most the
// floor; its lane then runs on with a unit pivot and its x is meaningless.
template <class V, int W>
inline __attribute__((always_inline)) void cholesky_lanes(uint64_t k, const V* a, const V* b, V* l, V* y, V* x,
                                                          bool* ok) {
    for (int lane = 0; lane < W; ++lane) ok[lane] = true;
    for (uint64_t j = 0; j < k; ++j) {
        V s = {};
        for (uint64_t q = 0; q < j; ++q) s += l[j * k + q] * l[j * k + q];
        V piv = a[j * k + j] - s;
        // A NaN pivot does not stop the factorisation, as in the scalar solve.
        V ljj = {};
        for (int lane = 0; lane < W; ++lane) {
            if (piv[lane] <= PIVOT_FLOOR) {
                ok[lane] = false;
                piv[lane] = 1.0;
            }
            ljj[lane] = std::sqrt(piv[lane]);
        }
        l[j * k + j] = ljj;
        for (uint64_t i = j + 1; i < k; ++i) {
            V t = {};
            for (uint64_t q = 0; q < j; ++q) t += l[i * k + q] * l[j * k + q];
            l[i * k + j] = (a[i * k + j] - t) / ljj;
        }
    }
    for (uint64_t i = 0; i < k; ++i) {
        V t = {};
        for (uint64_t q = 0; q < i; ++q) t += l[i * k + q] * y[q];
        y[i] = (b[i] - t) / l[i * k + i];
    }
    for (uint64_t i = k; i-- > 0;) {
        V t = {};
        for (uint64_t q = i + 1; q < k; ++q) t += l[q * k + i] * x[q];
        x[i] = (y[i] - t) / l[i * k + i];
    }
}

// W systems of K <= S classes whose D and C are long enough.
template <class V, int W>
inline __attribute__((always_inline)) void gains_lanes(uint64_t k, const GainSystem* sys, double lambda,
                                                       double* gains) {
    V a[S * S], b[S], l[S * S], y[S], x[S];
    // The lower triangle of each A, as newton_gain_full forms it.
    for (uint64_t i = 0; i < k; ++i) {
        for (int lane = 0; lane < W; ++lane) {
            const GainSystem& e = sys[lane];
            for (uint64_t j = 0; j < i; ++j) a[i * k + j][lane] = -e.c[i * k + j];
            a[i * k + i][lane] = (lambda + e.d[i]) - e.c[i * k + i];
            b[i][lane] = e.g[i];
        }
    }
    bool ok[W];
    cholesky_lanes<V, W>(k, a, b, l, y, x, ok);
    for (int lane = 0; lane < W; ++lane) {
        double sum = 0.0;
        if (ok[lane])
            for (uint64_t i = 0; i < k; ++i) sum += sys[lane].g[i] * x[i][lane];
        gains[lane] = sum > 0.0 && std::isfinite(sum) ? sum : 0.0;
    }
}

// Four lanes: one instruction per step where AVX2 is there (no fused
// multiply-add, which AVX2 alone does not bring), two otherwise.
KORVANE_WIDE_CLONES
void gains_quad(uint64_t k, const GainSystem* sys, double lambda, double* gains) {
    gains_lanes<Quad, 4>(k, sys, lambda, gains);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Eight lanes where AVX-512 is there. It brings fused multiply-add, which
// would round once where the scalar solve rounds twice: contraction is off.
constexpr uint64_t MAX_LANES = 8;
__attribute__((target("avx512f"), optimize("fp-contract=off"))) void gains_oct(uint64_t k, const GainSystem* sys,
                                                                                double lambda, double* gains) {
    gains_lanes<Oct, 8>(k, sys, lambda, gains);
}
bool have_oct() { return platform::cpu_has_avx512f_vl(); }
#else
constexpr uint64_t MAX_LANES = 4;
void gains_oct(uint64_t, const GainSystem*, double, double*) {}
bool have_oct() { return false; }
#endif

void gains_pair(uint64_t k, const GainSystem* sys, double lambda, double* gains) {
    gains_lanes<Pair, 2>(k, sys, lambda, gains);
}

bool fits(const GainSystem& e, uint64_t k) {
    return e.g.size() == k && e.d.size() >= k && e.c.size() >= k * k;
}

double single_gain(const GainSystem& e, double lambda) {
    std::vector<double> a(e.g.size() * e.g.size()), rhs(e.g.size());
    return newton_gain_full(e.g, e.d, e.c, a, lambda, rhs);
}

}  // namespace

void newton_gains_full(std::span<const GainSystem> systems, double lambda, std::span<double> gains) {
    const uint64_t n = systems.size();
    const uint64_t widest = have_oct() ? MAX_LANES : 4;
    for (uint64_t i = 0; i < n;) {
        const uint64_t k = systems[i].g.size();
        // The systems that can share lanes with system i: same K, in range.
        uint64_t m = 0;
        while (m < widest && i + m < n && k > 0 && k <= S && fits(systems[i + m], k)) ++m;
        if (m == 0) {
            gains[i] = single_gain(systems[i], lambda);
            ++i;
            continue;
        }
        GainSystem lanes[MAX_LANES];
        double out[MAX_LANES];
        // A short group repeats its last system in the spare lanes.
        for (uint64_t lane = 0; lane < MAX_LANES; ++lane) lanes[lane] = systems[i + std::min<uint64_t>(lane, m - 1)];
        if (m > 4)
            gains_oct(k, lanes, lambda, out);
        else if (m > 2)
            gains_quad(k, lanes, lambda, out);
        else
            gains_pair(k, lanes, lambda, out);
        for (uint64_t lane = 0; lane < m; ++lane) gains[i + lane] = out[lane];
        i += m;
    }
}

void newton_gain_full_pair(const GainSystem& first, const GainSystem& second, double lambda, double& gain0,
                           double& gain1) {
    const GainSystem both[2] = {first, second};
    double out[2];
    newton_gains_full(both, lambda, out);
    gain0 = out[0];
    gain1 = out[1];
}

}  // namespace korvane
