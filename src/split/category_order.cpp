#include "split/category_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <optional>
#include <span>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.hpp"
#include "split/category_score_kernels.hpp"
#include "split/key_order.hpp"

namespace korvane {

namespace {

// The stable order of the items by key (stable_key_order: a NaN key
// neither faults nor moves out of its merges' order).
template <class Key>
std::vector<CategoryStat> sorted_by_key(const std::vector<CategoryStat>& items, Key key) {
    const size_t n = items.size();
    std::vector<double> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = key(items[i]);
    std::vector<uint32_t> order;
    stable_key_order(keys, order);
    std::vector<CategoryStat> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = items[order[i]];
    return sorted;
}

bool same_bins(const std::vector<CategoryStat>& a, const std::vector<CategoryStat>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].bin != b[i].bin) return false;
    return true;
}

void append_distinct(std::vector<std::vector<CategoryStat>>& out, std::vector<CategoryStat> o) {
    for (const auto& prev : out)
        if (same_bins(prev, o)) return;
    out.push_back(std::move(o));
}

// Sets the flags of the `take` best boundaries (score descending, the
// earlier boundary first on ties); a non-finite score is no candidate.
void flag_best(std::span<const double> scores, size_t take, std::vector<bool>& flags) {
    std::vector<size_t> best;
    best_scored_positions(scores, take, best);
    for (size_t k : best) flags[k] = true;
}

}  // namespace

std::vector<CategoryStat> category_list(const double* grad, const double* hess, uint64_t m) {
    // Every bin is written and the count moves only past the kept ones: a
    // column of many levels, about half of them in a node, would mispredict
    // a branch a bin.
    // The records are written to a buffer the thread keeps, so a column of
    // tens of thousands of levels costs no allocation of its width a node.
    thread_local std::vector<CategoryStat> all;
    if (all.size() < m) all.resize(m);
    size_t k = 0;
    for (uint64_t b = 0; b < m; ++b) {
        all[k] = {b, grad[b], hess[b]};
        k += hess[b] > 0.0;
    }
    return std::vector<CategoryStat>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));
}

std::optional<std::vector<CategoryStat>> category_ordering_of_kind_reference(const std::vector<CategoryStat>& stats,
                                                                             uint64_t q, double mu, double w,
                                                                             unsigned kind) {
    const size_t n = stats.size();
    switch (kind) {
        case 0:  // by bin
            if (n > 32) return std::nullopt;
            return sorted_by_key(stats, [](const CategoryStat& c) { return double(c.bin); });
        case 1: {  // smoothed mean
            const double wmu = w * mu;
            return sorted_by_key(stats, [&](const CategoryStat& c) { return (c.grad_sum + wmu) / (c.hess_sum + w); });
        }
        case 2: {  // shrunk mean
            if (n < 3) return std::nullopt;
            // Empirical-Bayes shrinkage of each category's mean towards the
            // prior; tau is the between-category variance beyond the noise.
            double htot = 0.0, s1 = 0.0, s2 = 0.0;
            for (const auto& c : stats) htot += c.hess_sum;
            for (const auto& c : stats) {
                double hc = std::fmax(c.hess_sum, 1e-12);
                double hp = std::fmax(c.hess_sum, 0.0);
                double dev = c.grad_sum / hc - mu;
                s1 += hp / hc;
                s2 += hp * dev * dev;
            }
            const double l = std::fmax(htot, 1e-12);
            const double tau = std::fmax(s2 / l - s1 / l, 0.0);
            if (!(std::isfinite(tau) && tau > 1e-12)) return std::nullopt;
            return sorted_by_key(stats, [&](const CategoryStat& c) {
                double hc = std::fmax(c.hess_sum, 1e-12);
                double b = hc * tau;
                return mu + (c.grad_sum / hc - mu) * (b / (b + 1.0));
            });
        }
        case 3:  // ratio
            if (!(q != 0 && n > std::max<uint64_t>(q, 32))) return std::nullopt;
            return sorted_by_key(stats, [](const CategoryStat& c) { return c.grad_sum / (c.hess_sum + 1e-12); });
        case 4: {  // z-score
            if (!(q != 0 && n > std::max<uint64_t>(q, 32))) return std::nullopt;
            const double c0 = std::fmax(w, 1.0);
            return sorted_by_key(stats, [&](const CategoryStat& c) {
                return (c.grad_sum - c.hess_sum * mu) / std::sqrt(c.hess_sum + c0);
            });
        }
        default: return std::nullopt;
    }
}

std::vector<std::vector<CategoryStat>> category_orderings(const std::vector<CategoryStat>& stats,
                                                          uint64_t q, double mu, double w) {
    std::vector<std::vector<CategoryStat>> out;
    for (unsigned kind = 0; kind < CATEGORY_ORDERING_KINDS; ++kind)
        if (auto o = category_ordering_of_kind(stats, q, mu, w, kind)) append_distinct(out, std::move(*o));
    return out;
}

std::vector<bool> coarse_bin_groups_reference(const std::vector<CategoryStat>& items, uint64_t q) {
    const size_t n = items.size();
    if (n <= 1) return {};
    if (n <= 32 || q >= n) return std::vector<bool>(n - 1, true);
    const uint64_t d = q == 0 ? std::min<uint64_t>(n, 64) : (q == 1 ? 2 : q);
    double e = -0.0;
    for (const auto& c : items) e += c.hess_sum;
    if (e <= 1e-12 || !std::isfinite(e)) return std::vector<bool>(n - 1, true);

    std::vector<bool> flags(n - 1, false);
    // Quantile cuts: d - 1 cuts at equal shares of the hessian mass.
    uint64_t j = 1;
    double cum = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        cum += items[i].hess_sum;
        while (j < d && cum >= (e * double(j)) / double(d)) {
            flags[i] = true;
            ++j;
        }
    }
    flags[0] = true;
    flags[n - 2] = true;

    // Contrast cuts: the largest jumps of the mean between neighbours,
    // weighted by how much mass stands behind both. Each item's mean is
    // formed once and the scores in a loop of their own, which vectorises;
    // every score is the same expression on the same operands.
    std::vector<double> mean(n), scores(n - 1);
    for (size_t i = 0; i < n; ++i) mean[i] = items[i].grad_sum / (items[i].hess_sum + 1e-12);
    for (size_t k = 0; k + 1 < n; ++k) {
        const double ha = items[k].hess_sum, hb = items[k + 1].hess_sum;
        scores[k] = std::fabs(mean[k + 1] - mean[k]) * std::sqrt(std::fmax(ha * hb / (ha + hb + 1e-12), 0.0));
    }
    flag_best(scores, std::min<uint64_t>({std::max<uint64_t>(d / 3, 2), n - 1, 8}), flags);

    // Gain cuts: the best two-way partitions of the ordering. The running
    // sums first (a chain of dependent adds), then the scores; a boundary
    // with too little mass on a side scores NaN, which is no candidate.
    double gtot = -0.0;
    for (const auto& c : items) gtot += c.grad_sum;
    const double parent = gtot * gtot / (e + 1e-12);
    std::vector<double>& cum_g = mean;  // the means are done with
    std::vector<double> cum_h(n - 1);
    double cg = 0.0, ch = 0.0;
    for (size_t k = 0; k + 1 < n; ++k) {
        cg += items[k].grad_sum;
        ch += items[k].hess_sum;
        cum_g[k] = cg;
        cum_h[k] = ch;
    }
    constexpr double kNoCut = std::numeric_limits<double>::quiet_NaN();
    for (size_t k = 0; k + 1 < n; ++k) {
        const double g = cum_g[k], h = cum_h[k], r = e - h;
        const double score = g * g / (h + 1e-12) + (gtot - g) * (gtot - g) / (r + 1e-12) - parent;
        scores[k] = h > 1e-12 && r > 1e-12 ? score : kNoCut;
    }
    flag_best(scores, std::min<uint64_t>({std::max<uint64_t>(d / 4, 2), n - 1, 6}), flags);
    return flags;
}

void CategoryColumns::grow(std::size_t size) {
    if (bin.size() >= size) return;
    bin.resize(size);
    grad.resize(size);
    hess.resize(size);
}

namespace {

// The list's records from bins [from, m) appended after the first k; returns
// the new count. Every bin is written and the count moves only past the
// kept ones (see category_list).
std::size_t list_portable(const double* grad, const double* hess, uint64_t from, uint64_t m, std::size_t k,
                          CategoryColumns& out) {
    uint32_t* bin = out.bin.data();
    double* g = out.grad.data();
    double* h = out.hess.data();
    for (uint64_t b = from; b < m; ++b) {
        bin[k] = static_cast<uint32_t>(b);
        g[k] = grad[b];
        h[k] = hess[b];
        k += hess[b] > 0.0;
    }
    return k;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANE_AVX2_LIST 1

// For each 4-bit mask of kept lanes, the 32-bit lanes that move the kept
// doubles to the front in order (the rest repeat lane 0).
struct CompressTable {
    alignas(32) int32_t lanes[16][8];
    constexpr CompressTable() : lanes{} {
        for (int mask = 0; mask < 16; ++mask) {
            int k = 0;
            for (int j = 0; j < 4; ++j)
                if (mask >> j & 1) {
                    lanes[mask][2 * k] = 2 * j;
                    lanes[mask][2 * k + 1] = 2 * j + 1;
                    ++k;
                }
        }
    }
};
constexpr CompressTable kCompress;

// list_portable four bins a step: the kept bins' records are moved to the
// front of a vector and stored whole, the count moving past the kept ones
// (the arrays have room for 3 records past the last). Returns the bins done
// (a multiple of 4) and, in k, the count.
__attribute__((target("avx2"))) uint64_t list_avx2(const double* grad, const double* hess, uint64_t m,
                                                   std::size_t& k, CategoryColumns& out) {
    uint32_t* bin = out.bin.data();
    double* g = out.grad.data();
    double* h = out.hess.data();
    const __m256d zero = _mm256_setzero_pd();
    __m256i at = _mm256_setr_epi32(0, 0, 1, 0, 2, 0, 3, 0);
    const __m256i step = _mm256_set1_epi32(4);
    std::size_t kept = k;
    uint64_t b = 0;
    for (; b + 4 <= m; b += 4) {
        const __m256d vh = _mm256_loadu_pd(hess + b), vg = _mm256_loadu_pd(grad + b);
        // > as the C++ operator: false for NaN.
        const int mask = _mm256_movemask_pd(_mm256_cmp_pd(vh, zero, _CMP_GT_OQ));
        const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress.lanes[mask]));
        _mm256_storeu_pd(h + kept, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(vh), lanes)));
        _mm256_storeu_pd(g + kept, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(vg), lanes)));
        // The bins ride in the low halves of 64-bit lanes; the even 32-bit
        // lanes of the moved vector are the kept bins in order.
        const __m256i moved = _mm256_permutevar8x32_epi32(at, lanes);
        const __m256i packed = _mm256_permutevar8x32_epi32(moved, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bin + kept), _mm256_castsi256_si128(packed));
        kept += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
        at = _mm256_add_epi32(at, step);
    }
    k = kept;
    return b;
}
#endif

}  // namespace

void category_columns(const double* grad, const double* hess, uint64_t m, CategoryColumns& out, bool portable) {
    if (m > uint64_t{1} << 32) throw std::length_error("category list: more slots than 32-bit bins");
    out.grow(m + 4);
    std::size_t k = 0;
    uint64_t from = 0;
#if defined(KORVANE_AVX2_LIST)
    if (!portable && platform::cpu_has_avx2()) from = list_avx2(grad, hess, m, k, out);
#else
    (void)portable;
#endif
    out.n = list_portable(grad, hess, from, m, k, out);
}

namespace {

// The keys and sorted positions of an ordering, the thread's own.
struct KeyScratch {
    std::vector<double> keys;
    std::vector<uint32_t> order;
};

KeyScratch& key_scratch() {
    thread_local KeyScratch s;
    return s;
}

bool prototype_kinds_apply(std::size_t n, uint64_t q) { return q != 0 && n > std::max<uint64_t>(q, 32); }

// The keys of the kind's ordering (category_ordering_of_kind_reference's
// expressions) into keys[0..n); false when the kind does not apply.
bool ordering_keys(const CategoryColumns& s, uint64_t q, double mu, double w, unsigned kind, double* keys,
                   bool portable) {
    const std::size_t n = s.n;
    const double* g = s.grad.data();
    const double* h = s.hess.data();
    switch (kind) {
        case 0:
            if (n > 32) return false;
            for (std::size_t i = 0; i < n; ++i) keys[i] = double(s.bin[i]);
            return true;
        case 1: smoothed_mean_keys(g, h, n, w, mu, keys, portable); return true;
        case 2: return n >= 3 && shrunk_mean_keys(g, h, n, mu, keys, portable);
        case 3:
            if (!prototype_kinds_apply(n, q)) return false;
            for (std::size_t i = 0; i < n; ++i) keys[i] = g[i] / (h[i] + 1e-12);
            return true;
        case 4: {
            if (!prototype_kinds_apply(n, q)) return false;
            const double c0 = std::fmax(w, 1.0);
            for (std::size_t i = 0; i < n; ++i) keys[i] = (g[i] - h[i] * mu) / std::sqrt(h[i] + c0);
            return true;
        }
        default: return false;
    }
}

// The stable order of the kind's keys into the scratch; false when the kind
// does not apply.
bool ordering_positions(const CategoryColumns& stats, uint64_t q, double mu, double w, unsigned kind,
                        KeyScratch& ks, bool portable) {
    if (ks.keys.size() < stats.n) ks.keys.resize(stats.n);
    if (!ordering_keys(stats, q, mu, w, kind, ks.keys.data(), portable)) return false;
    stable_key_order(std::span<const double>(ks.keys.data(), stats.n), ks.order);
    return true;
}

void add_best(std::span<const double> scores, std::size_t take, CoarseCuts& out) {
    best_scored_positions(scores, take, out.best);
    for (std::size_t k : out.best) out.listed.push_back(static_cast<uint32_t>(k));
}

}  // namespace

void columns_of(const std::vector<CategoryStat>& items, CategoryColumns& out) {
    out.grow(items.size());
    out.n = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        out.bin[i] = static_cast<uint32_t>(items[i].bin);
        out.grad[i] = items[i].grad_sum;
        out.hess[i] = items[i].hess_sum;
    }
}

bool ordering_columns(const CategoryColumns& stats, uint64_t q, double mu, double w, unsigned kind,
                      CategoryColumns& out, bool portable) {
    KeyScratch& ks = key_scratch();
    if (!ordering_positions(stats, q, mu, w, kind, ks, portable)) return false;
    const std::size_t n = stats.n;
    out.grow(n);
    out.n = n;
    const uint32_t* order = ks.order.data();
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t at = order[i];
        out.bin[i] = stats.bin[at];
        out.grad[i] = stats.grad[at];
        out.hess[i] = stats.hess[at];
    }
    return true;
}

std::optional<std::vector<CategoryStat>> category_ordering_of_kind(const std::vector<CategoryStat>& stats,
                                                                   uint64_t q, double mu, double w, unsigned kind) {
    // The by-bin ordering has 32 items at most, and its key is the full
    // 64-bit bin.
    if (kind == 0) return category_ordering_of_kind_reference(stats, q, mu, w, kind);
    thread_local CategoryColumns cols;
    columns_of(stats, cols);
    KeyScratch& ks = key_scratch();
    if (!ordering_positions(cols, q, mu, w, kind, ks, false)) return std::nullopt;
    std::vector<CategoryStat> sorted(stats.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = stats[ks.order[i]];
    return sorted;
}

void coarse_cuts(const CategoryColumns& items, uint64_t q, CoarseCuts& out, bool portable) {
    const std::size_t n = items.n;
    const double* g = items.grad.data();
    const double* h = items.hess.data();
    out.listed.clear();
    out.all = true;
    if (n <= 1) return;
    if (out.cum_g.size() < n) {
        out.cum_g.resize(n);
        out.cum_h.resize(n);
        out.mean.resize(n);
        out.scores.resize(n);
    }
    double* cum_g = out.cum_g.data();
    double* cum_h = out.cum_h.data();
    // The running sums, and the totals from -0.0 as the reference forms
    // them: four chains of dependent adds side by side.
    double e = -0.0, gtot = -0.0, cg = 0.0, ch = 0.0;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        cg += g[k];
        ch += h[k];
        cum_g[k] = cg;
        cum_h[k] = ch;
        e += h[k];
        gtot += g[k];
    }
    e += h[n - 1];
    gtot += g[n - 1];
    if (n <= 32 || q >= n) return;
    const uint64_t d = q == 0 ? std::min<uint64_t>(n, 64) : (q == 1 ? 2 : q);
    if (e <= 1e-12 || !std::isfinite(e)) return;
    out.all = false;

    // Quantile cuts: d - 1 cuts at equal shares of the hessian mass, each
    // share's bound formed once.
    out.listed.push_back(0);
    uint64_t j = 1;
    double bound = (e * double(j)) / double(d);
    for (std::size_t i = 0; i + 1 < n && j < d; ++i) {
        if (!(cum_h[i] >= bound)) continue;
        out.listed.push_back(static_cast<uint32_t>(i));
        while (j < d && cum_h[i] >= bound) bound = (e * double(++j)) / double(d);
    }
    out.listed.push_back(static_cast<uint32_t>(n - 2));

    // Contrast cuts, then gain cuts (coarse_bin_groups_reference says which).
    const std::span<const double> scores(out.scores.data(), n - 1);
    contrast_scores(g, h, n, out.mean.data(), out.scores.data(), portable);
    add_best(scores, std::min<uint64_t>({std::max<uint64_t>(d / 3, 2), n - 1, 8}), out);
    const double parent = gtot * gtot / (e + 1e-12);
    gain_scores(cum_g, cum_h, n - 1, e, gtot, parent, out.scores.data(), portable);
    add_best(scores, std::min<uint64_t>({std::max<uint64_t>(d / 4, 2), n - 1, 6}), out);

    std::sort(out.listed.begin(), out.listed.end());
    out.listed.erase(std::unique(out.listed.begin(), out.listed.end()), out.listed.end());
}

std::vector<bool> coarse_bin_groups(const std::vector<CategoryStat>& items, uint64_t q) {
    const std::size_t n = items.size();
    if (n <= 1) return {};
    thread_local CategoryColumns cols;
    thread_local CoarseCuts cuts;
    columns_of(items, cols);
    coarse_cuts(cols, q, cuts);
    std::vector<bool> flags(n - 1, cuts.all);
    for (uint32_t p : cuts.listed) flags[p] = true;
    return flags;
}

}  // namespace korvane
