/*
 * Computes sort keys and cut scores for categories held as parallel gradient and hessian arrays.
 * An exported function lets the vector helper, when wide() allows it, work through the leading
 * items in groups of four and report how many it finished; the portable loop then continues from
 * that index, or from 0 when no vector helper ran. The shrunk mean needs two such passes, because
 * its keys depend on a variance gathered over all items first. The contrast scores look at pairs
 * of neighbours, so their tail has to step back one item to cover the pair across the seam.
 */
#include "split/category_score_kernels.hpp"

#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.hpp"

namespace korvane {

namespace {

// Marks a position that must not be cut. A NaN compares false against any number, so a plain
// "greater than" test on the scores passes over it.
constexpr double kNoCut = std::numeric_limits<double>::quiet_NaN();

// max(x, 0) as the vector max computes it: x when x > 0, else +0 (NaN too).
double above_zero(double x) { return x > 0.0 ? x : 0.0; }

// The portable loops: one expression an item, the divisions of neighbouring
// items independent, so the processor runs them side by side.
void smoothed_mean_keys_portable(const double* g, const double* h, std::size_t from, std::size_t n, double w,
                                 double wmu, double* keys) {
    // The weight w acts as extra hessian sitting at the mean mu. With g = 3, h = 4, w = 10 and mu
    // = 0.5, wmu is 5 and the key is 8 / 14, about 0.571, against a raw mean of 0.75.
    for (std::size_t i = from; i < n; ++i) keys[i] = (g[i] + wmu) / (h[i] + w);
}

// The shrinkage statistics over [from, n), added to htot, s1, s2 in item
// order; the item's mean g / max(h, 1e-12) goes to ratio.
void shrunk_sums_portable(const double* g, const double* h, std::size_t from, std::size_t n, double mu,
                          double* ratio, double& htot, double& s1, double& s2) {
    for (std::size_t i = from; i < n; ++i) {
        // Two floors for two uses: hc is a divisor and must stay above zero, while hp is a weight
        // and may be zero. For h of 1e-12 or more they are equal and hp / hc adds exactly 1 to s1;
        // a negative or NaN h has hp = 0 and adds 0 there.
        const double hc = std::fmax(h[i], 1e-12);
        const double hp = std::fmax(h[i], 0.0);
        ratio[i] = g[i] / hc;
        const double dev = ratio[i] - mu;
        // The total takes the raw hessian, not a floored one, so a NaN here reaches htot; the
        // caller's fmax then replaces it with 1e-12.
        htot += h[i];
        s1 += hp / hc;
        s2 += hp * dev * dev;
    }
}

// Works in place: on entry keys holds the raw means left by the sums pass, on return the shrunk
// ones. Running it twice over an item would shrink that item twice.
void shrunk_keys_portable(const double* h, std::size_t from, std::size_t n, double mu, double tau, double* keys) {
    for (std::size_t i = from; i < n; ++i) {
        const double b = std::fmax(h[i], 1e-12) * tau;
        keys[i] = mu + (keys[i] - mu) * (b / (b + 1.0));
    }
}

void contrast_scores_portable(const double* g, const double* h, std::size_t from, std::size_t n, double* mean,
                              double* scores) {
    for (std::size_t i = from; i < n; ++i) mean[i] = g[i] / (h[i] + 1e-12);
    // Starts one before `from` because the score at from - 1 needs mean[from], which the line
    // above has just written. For n = 6 the vector part leaves means 0..3 and scores 0..2; this
    // loop adds scores 3 and 4. The last item has no right neighbour and gets no score.
    for (std::size_t k = from == 0 ? 0 : from - 1; k + 1 < n; ++k) {
        const double ha = h[k], hb = h[k + 1];
        scores[k] = std::fabs(mean[k + 1] - mean[k]) * std::sqrt(above_zero(ha * hb / (ha + hb + 1e-12)));
    }
}

void gain_scores_portable(const double* cum_g, const double* cum_h, std::size_t from, std::size_t count, double e,
                          double gtot, double parent, double* scores) {
    // With e = 10, gtot = 0, parent = 0 and running sums g = 2, h = 4, the right side has r = 6
    // and the score is 4/4 + 4/6, about 1.667.
    for (std::size_t k = from; k < count; ++k) {
        const double g = cum_g[k], h = cum_h[k], r = e - h;
        const double score = g * g / (h + 1e-12) + (gtot - g) * (gtot - g) / (r + 1e-12) - parent;
        scores[k] = h > 1e-12 && r > 1e-12 ? score : kNoCut;
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Tells the exported functions below that the vector helpers exist; their calls are compiled out
// otherwise. The compiler check is there because the target attribute is GCC and Clang syntax.
#define KORVANE_AVX2_KEYS 1
// AVX2 alone: with "fma" the compiler could fuse a multiply and an add into
// one rounding and change the bits.
#define KORVANE_AVX2 __attribute__((target("avx2")))

// Four items a step; the tail runs the portable loop.
KORVANE_AVX2 std::size_t smoothed_mean_keys_avx2(const double* g, const double* h, std::size_t n, double w,
                                                 double wmu, double* keys) {
    const __m256d vw = _mm256_set1_pd(w), vwmu = _mm256_set1_pd(wmu);
    std::size_t i = 0;
    // Stops while a full group of four still fits, so nothing is read or written past n. At most
    // three items are left to the portable loop, and all of them when n < 4.
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(keys + i, _mm256_div_pd(_mm256_add_pd(_mm256_loadu_pd(g + i), vwmu),
                                                 _mm256_add_pd(_mm256_loadu_pd(h + i), vw)));
    return i;
}

// The sums take the lanes one by one, in item order, as the portable loop.
KORVANE_AVX2 std::size_t shrunk_sums_avx2(const double* g, const double* h, std::size_t n, double mu, double* ratio,
                                          double& htot, double& s1, double& s2) {
    const __m256d floor = _mm256_set1_pd(1e-12), zero = _mm256_setzero_pd(), vmu = _mm256_set1_pd(mu);
    // The 32-byte alignment is required by _mm256_store_pd below. The caller's arrays carry no
    // such promise, hence the unaligned loads and stores for them.
    alignas(32) double t1[4], t2[4], hh[4];
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d vh = _mm256_loadu_pd(h + i);
        // max(h, c) is h when h > c, else c (NaN too), as std::fmax for
        // c = 1e-12; for c = 0 the two may differ in the sign of a zero,
        // which adds nothing to a sum that starts at +0.
        const __m256d hc = _mm256_max_pd(vh, floor), hp = _mm256_max_pd(vh, zero);
        const __m256d r = _mm256_div_pd(_mm256_loadu_pd(g + i), hc);
        _mm256_storeu_pd(ratio + i, r);
        const __m256d dev = _mm256_sub_pd(r, vmu);
        _mm256_store_pd(t1, _mm256_div_pd(hp, hc));
        _mm256_store_pd(t2, _mm256_mul_pd(_mm256_mul_pd(hp, dev), dev));
        _mm256_store_pd(hh, vh);
        for (int l = 0; l < 4; ++l) {
            htot += hh[l];
            s1 += t1[l];
            s2 += t2[l];
        }
    }
    return i;
}

KORVANE_AVX2 std::size_t shrunk_keys_avx2(const double* h, std::size_t n, double mu, double tau, double* keys) {
    const __m256d floor = _mm256_set1_pd(1e-12), vmu = _mm256_set1_pd(mu), vtau = _mm256_set1_pd(tau);
    const __m256d one = _mm256_set1_pd(1.0);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d b = _mm256_mul_pd(_mm256_max_pd(_mm256_loadu_pd(h + i), floor), vtau);
        const __m256d shrink = _mm256_div_pd(b, _mm256_add_pd(b, one));
        _mm256_storeu_pd(keys + i,
                         _mm256_add_pd(vmu, _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(keys + i), vmu), shrink)));
    }
    return i;
}

// Returns how many means it wrote (a multiple of 4); the scores before the
// last of them are written too.
KORVANE_AVX2 std::size_t contrast_scores_avx2(const double* g, const double* h, std::size_t n, double* mean,
                                              double* scores) {
    const __m256d eps = _mm256_set1_pd(1e-12), zero = _mm256_setzero_pd();
    // -0.0 has just the sign bit set, so the andnot below clears that bit and yields the absolute
    // value, as std::fabs does.
    const __m256d sign = _mm256_set1_pd(-0.0);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(mean + i, _mm256_div_pd(_mm256_loadu_pd(g + i), _mm256_add_pd(_mm256_loadu_pd(h + i), eps)));
    const std::size_t done = i;
    std::size_t k = 0;
    // The load at mean + k + 1 reaches index k + 4, which must already be written, so k + 5 may
    // not exceed done. With done = 8 one step writes scores 0..3 and the scalar loop below fills
    // 4..6; with done = 4 the scalar loop does all three.
    for (; k + 5 <= done; k += 4) {
        const __m256d ha = _mm256_loadu_pd(h + k), hb = _mm256_loadu_pd(h + k + 1);
        const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(mean + k + 1), _mm256_loadu_pd(mean + k));
        const __m256d d = _mm256_andnot_pd(sign, diff);  // |diff|
        const __m256d x = _mm256_div_pd(_mm256_mul_pd(ha, hb), _mm256_add_pd(_mm256_add_pd(ha, hb), eps));
        _mm256_storeu_pd(scores + k, _mm256_mul_pd(d, _mm256_sqrt_pd(_mm256_max_pd(x, zero))));
    }
    for (; k + 1 < done; ++k) {
        const double ha = h[k], hb = h[k + 1];
        scores[k] = std::fabs(mean[k + 1] - mean[k]) * std::sqrt(above_zero(ha * hb / (ha + hb + 1e-12)));
    }
    return done;
}

KORVANE_AVX2 std::size_t gain_scores_avx2(const double* cum_g, const double* cum_h, std::size_t count, double e,
                                          double gtot, double parent, double* scores) {
    const __m256d eps = _mm256_set1_pd(1e-12), ve = _mm256_set1_pd(e), vgtot = _mm256_set1_pd(gtot);
    const __m256d vparent = _mm256_set1_pd(parent), nan = _mm256_set1_pd(kNoCut);
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256d g = _mm256_loadu_pd(cum_g + k), h = _mm256_loadu_pd(cum_h + k);
        const __m256d r = _mm256_sub_pd(ve, h), rest = _mm256_sub_pd(vgtot, g);
        const __m256d left = _mm256_div_pd(_mm256_mul_pd(g, g), _mm256_add_pd(h, eps));
        const __m256d right = _mm256_div_pd(_mm256_mul_pd(rest, rest), _mm256_add_pd(r, eps));
        const __m256d score = _mm256_sub_pd(_mm256_add_pd(left, right), vparent);
        // > as the C++ operator: false when either side is NaN.
        const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(h, eps, _CMP_GT_OQ), _mm256_cmp_pd(r, eps, _CMP_GT_OQ));
        // All four lanes are computed, even those with an almost empty side, and the mask then
        // keeps the score or puts NaN in its place. This matches the portable loop, which also
        // computes first and chooses after.
        _mm256_storeu_pd(scores + k, _mm256_blendv_pd(nan, score, ok));
    }
    return k;
}
#endif

// Decides the path at run time: the build must contain the AVX2 helpers, the processor must
// support them, and the caller must not have asked for the portable form.
bool wide(bool portable) {
#if defined(KORVANE_AVX2_KEYS)
    return !portable && platform::cpu_has_avx2();
#else
    (void)portable;
    return false;
#endif
}

}  // namespace

void smoothed_mean_keys(const double* g, const double* h, std::size_t n, double w, double mu, double* keys,
                        bool portable) {
    // Formed once and handed to both loops, so the vector part and the tail work from the same
    // rounded product.
    const double wmu = w * mu;
    std::size_t from = 0;
#if defined(KORVANE_AVX2_KEYS)
    if (wide(portable)) from = smoothed_mean_keys_avx2(g, h, n, w, wmu, keys);
#endif
    smoothed_mean_keys_portable(g, h, from, n, w, wmu, keys);
}

bool shrunk_mean_keys(const double* g, const double* h, std::size_t n, double mu, double* keys, bool portable) {
    double htot = 0.0, s1 = 0.0, s2 = 0.0;
    const bool vec = wide(portable);
    std::size_t from = 0;
#if defined(KORVANE_AVX2_KEYS)
    if (vec) from = shrunk_sums_avx2(g, h, n, mu, keys, htot, s1, s2);
#endif
    // The three totals carry on from where the vector part left them rather than being summed
    // apart and merged, since floating-point addition in another grouping could round differently.
    shrunk_sums_portable(g, h, from, n, mu, keys, htot, s1, s2);
    const double l = std::fmax(htot, 1e-12);
    // The weighted spread of the means around mu, less the part put down to noise. Two categories
    // with h = 4 and g = 4 and -4, at mu = 0, give htot = 8, s1 = 2, s2 = 8 and tau = 1 - 0.25 =
    // 0.75; both means then shrink by 3 / 4, to 0.75 and -0.75.
    const double tau = std::fmax(s2 / l - s1 / l, 0.0);
    // A NaN difference has already become 0 in the fmax above and fails here, as does an infinite
    // tau. At this point keys still holds raw means, which is why a caller may not use it after
    // false.
    if (!(std::isfinite(tau) && tau > 1e-12)) return false;
    from = 0;
#if defined(KORVANE_AVX2_KEYS)
    if (vec) from = shrunk_keys_avx2(h, n, mu, tau, keys);
#endif
    shrunk_keys_portable(h, from, n, mu, tau, keys);
    return true;
}

void contrast_scores(const double* g, const double* h, std::size_t n, double* mean, double* scores, bool portable) {
    std::size_t from = 0;
#if defined(KORVANE_AVX2_KEYS)
    if (wide(portable)) from = contrast_scores_avx2(g, h, n, mean, scores);
#endif
    // `from` counts finished means, not finished scores, which are one fewer; the portable loop
    // allows for that itself.
    contrast_scores_portable(g, h, from, n, mean, scores);
}

void gain_scores(const double* cum_g, const double* cum_h, std::size_t count, double e, double gtot, double parent,
                 double* scores, bool portable) {
    std::size_t from = 0;
#if defined(KORVANE_AVX2_KEYS)
    if (wide(portable)) from = gain_scores_avx2(cum_g, cum_h, count, e, gtot, parent, scores);
#endif
    gain_scores_portable(cum_g, cum_h, from, count, e, gtot, parent, scores);
}

}  // namespace korvane
