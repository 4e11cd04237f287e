#include "split/split_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.hpp"
#include "split/categorical_missing_side.hpp"
#include "split/category_order.hpp"
#include "split/histogram.hpp"
#include "split/interval_split.hpp"
#include "split/split_gain.hpp"

namespace korvane {

namespace {

// What the common scan needs besides the per-bin sums.
struct ScanInput {
    uint64_t feature;
    uint64_t m;  // slot count
    const double* grad;
    const double* hess;
    double Gm, Hm, G, H;
    double min_child_weight;
    double cat_smooth;
    int8_t monotone;
    bool interval_splits;
    bool missing_right_always;  // the row variant scores missing-right even without missing rows
    SplitScoreSettings st;
};

bool sides_valid(double HL, double HR, double mcw) { return HL >= mcw && HR >= mcw; }

// Monotone constraint on the unthresholded leaf values; NaN fails.
bool monotone_ok(int8_t monotone, double GL, double HL, double GR, double HR, double lambda) {
    if (monotone == 0) return true;
    const double wl = -GL / (lambda + HL), wr = -GR / (lambda + HR);
    return monotone > 0 ? wl <= wr : wl >= wr;
}

// The plain Newton gain is the whole score when every optional rule is off;
// the template drops their tests from the bin loop, and the parent term
// T(G)^2 / (H + lambda), the same for every threshold, is divided out once.
// Both forms give the same scores to the last bit.
template <bool kPlain>
double score(const ScanInput& in, const PartitionSums& ps, const SplitSite& site, double parent) {
    if constexpr (kPlain) {
        const double lambda = in.st.lambda_reg;
        return (ps.GL * ps.GL / (ps.HL + lambda) + ps.GR * ps.GR / (ps.HR + lambda) - parent) * 0.5 -
               in.st.gamma;
    } else {
        (void)parent;
        return split_score(in.st, ps, site);
    }
}

template <bool kPlain>
SplitCandidate numeric_scan(const ScanInput& in) {
    const double G_nm = in.G - in.Gm, H_nm = in.H - in.Hm;
    SplitSite site;
    site.feature = in.feature;
    site.n_points = in.m - 1;
    site.missing_penalty = missing_mass_penalty(in.H, in.Hm);
    site.noise_base = split_noise_base(in.feature, in.st.seed);
    const bool missing_right = in.missing_right_always || !(in.Gm == 0.0 && in.Hm == 0.0);
    const double lambda = in.st.lambda_reg, mcw = in.min_child_weight;
    const double parent = in.G * in.G / (in.H + lambda);  // used by the plain form (no L1)

    NeighbourSmoothing smooth;
    double cum_g = 0.0, cum_h = 0.0;
    for (uint64_t j = 0; j + 1 < in.m; ++j) {
        cum_g += in.grad[j];
        cum_h += in.hess[j];
        if (in.hess[j] == 0.0) continue;  // an empty bin is no threshold
        site.k = j;
        {
            PartitionSums ps{in.G, in.H, in.Gm + cum_g, in.Hm + cum_h, G_nm - cum_g, H_nm - cum_h};
            if (sides_valid(ps.HL, ps.HR, mcw) &&
                monotone_ok(in.monotone, ps.GL, ps.HL, ps.GR, ps.HR, lambda)) {
                site.missing_left = true;
                smooth.offer(true, score<kPlain>(in, ps, site, parent), j, ps.GL, ps.HL);
            }
        }
        if (missing_right) {
            PartitionSums ps{in.G, in.H, cum_g, cum_h, in.Gm + (G_nm - cum_g), in.Hm + (H_nm - cum_h)};
            if (sides_valid(ps.HL, ps.HR, mcw) &&
                monotone_ok(in.monotone, ps.GL, ps.HL, ps.GR, ps.HR, lambda)) {
                site.missing_left = false;
                smooth.offer(false, score<kPlain>(in, ps, site, parent), j, ps.GL, ps.HL);
            }
        }
    }
    return smooth.finish(in.feature);
}

// The operands of the plain score shared by every bin of a feature.
struct PlainScoreTerms {
    double Gm, Hm, G_nm, H_nm;  // missing and non-missing sums
    double lambda, mcw, parent, gamma;
    double missing_penalty = 0.0;  // subtracted when the node has missing mass
};

// The two sides of a threshold whose running sums are cg, ch, missing rows
// sent left or right, in the operand order of numeric_scan.
template <bool kMissingLeft, class D>
void plain_sides(const PlainScoreTerms& t, D cg, D ch, D& gl, D& hl, D& gr, D& hr) {
    if constexpr (kMissingLeft) {
        gl = t.Gm + cg, hl = t.Hm + ch, gr = t.G_nm - cg, hr = t.H_nm - ch;
    } else {
        gl = cg, hl = ch, gr = t.Gm + (t.G_nm - cg), hr = t.Hm + (t.H_nm - ch);
    }
}

// Bins a block of the plain scan takes; its lists have room for a vector
// of bins more, which the vector kernel writes past the last listed bin.
constexpr std::size_t kPlainBlock = 64;
constexpr std::size_t kPlainListRoom = kPlainBlock + 8;

// Lists the bins [first, first + len) of a block that pass their tests (not
// empty, both sides at the minimum child weight) with their scores, from
// the running sums cg, ch of the block's bins; returns how many, and
// whether every listed score is finite. The score is the plain Newton gain,
// the same expression on the same operands whichever kernel lists it.
// kMissingLeft picks the side of the missing rows; kPenalty subtracts the
// missing-mass penalty, as the full score does last when it is not 0.
template <bool kMissingLeft = true, bool kPenalty = false>
std::size_t list_plain_scores(const PlainScoreTerms& t, const double* cg, const double* ch, const double* hess,
                              std::size_t len, uint32_t first, double* listed, uint32_t* bin, bool& finite) {
    double score[kPlainBlock];
    std::size_t k = 0;
    for (std::size_t i = 0; i < len; ++i) {
        bin[k] = static_cast<uint32_t>(first + i);
        double gl, hl, gr, hr;
        plain_sides<kMissingLeft>(t, cg[i], ch[i], gl, hl, gr, hr);
        // An empty bin is no threshold.
        k += static_cast<std::size_t>((hess[i] != 0.0) & (hl >= t.mcw) & (hr >= t.mcw));
    }
    // Scored apart from the tests so that the divisions run side by side.
    for (std::size_t i = 0; i < len; ++i) {
        double gl, hl, gr, hr;
        plain_sides<kMissingLeft>(t, cg[i], ch[i], gl, hl, gr, hr);
        score[i] = (gl * gl / (hl + t.lambda) + gr * gr / (hr + t.lambda) - t.parent) * 0.5 - t.gamma;
        if constexpr (kPenalty) score[i] -= t.missing_penalty;
    }
    finite = true;
    for (std::size_t j = 0; j < k; ++j) {
        listed[j] = score[bin[j] - first];
        // x - x is 0 for a finite x only (NaN for inf and NaN).
        finite &= listed[j] - listed[j] == 0.0;
    }
    return k;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANE_AVX512_SCAN 1
// GCC fuses a multiply and an add of intrinsics into one rounding unless
// told not to; clang keeps separate intrinsics separate.
#if defined(__clang__)
#define KORVANE_AVX512_SCORES __attribute__((target("avx512f,avx512vl")))
#else
#define KORVANE_AVX512_SCORES __attribute__((target("avx512f,avx512vl"), optimize("fp-contract=off")))
#endif

// list_plain_scores on AVX-512, eight bins a step: the tests are mask
// compares (!= unordered and >= ordered, as the C++ operators), the listed
// scores and bins are compressed into place, and the operations of each
// score are those of the plain kernel in its order (no fused multiply-add),
// so every listed score keeps its bits.
template <bool kMissingLeft = true, bool kPenalty = false>
KORVANE_AVX512_SCORES std::size_t list_plain_scores_avx512(
    const PlainScoreTerms& t, const double* cg, const double* ch, const double* hess, std::size_t len,
    uint32_t first, double* listed, uint32_t* bin, bool& finite) {
    const __m512d Gm = _mm512_set1_pd(t.Gm), Hm = _mm512_set1_pd(t.Hm);
    const __m512d G_nm = _mm512_set1_pd(t.G_nm), H_nm = _mm512_set1_pd(t.H_nm);
    const __m512d lambda = _mm512_set1_pd(t.lambda), mcw = _mm512_set1_pd(t.mcw);
    const __m512d parent = _mm512_set1_pd(t.parent), gamma = _mm512_set1_pd(t.gamma);
    const __m512d half = _mm512_set1_pd(0.5), zero = _mm512_setzero_pd();
    const __m512d penalty = _mm512_set1_pd(t.missing_penalty);
    __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    std::size_t k = 0;
    __mmask8 bad = 0;
    for (std::size_t i = 0; i < len; i += 8) {
        const __mmask8 in = len - i >= 8 ? __mmask8(0xFF) : __mmask8((1u << (len - i)) - 1);
        const __m512d sg = _mm512_maskz_loadu_pd(in, cg + i), sh = _mm512_maskz_loadu_pd(in, ch + i);
        const __m512d h = _mm512_maskz_loadu_pd(in, hess + i);
        __m512d gl, hl, gr, hr;
        if constexpr (kMissingLeft) {
            gl = _mm512_add_pd(Gm, sg), hl = _mm512_add_pd(Hm, sh);
            gr = _mm512_sub_pd(G_nm, sg), hr = _mm512_sub_pd(H_nm, sh);
        } else {
            gl = sg, hl = sh;
            gr = _mm512_add_pd(Gm, _mm512_sub_pd(G_nm, sg)), hr = _mm512_add_pd(Hm, _mm512_sub_pd(H_nm, sh));
        }
        const __mmask8 pass = in & _mm512_cmp_pd_mask(h, zero, _CMP_NEQ_UQ) &
                              _mm512_cmp_pd_mask(hl, mcw, _CMP_GE_OQ) & _mm512_cmp_pd_mask(hr, mcw, _CMP_GE_OQ);
        const __m512d left = _mm512_div_pd(_mm512_mul_pd(gl, gl), _mm512_add_pd(hl, lambda));
        const __m512d right = _mm512_div_pd(_mm512_mul_pd(gr, gr), _mm512_add_pd(hr, lambda));
        __m512d score =
            _mm512_sub_pd(_mm512_mul_pd(_mm512_sub_pd(_mm512_add_pd(left, right), parent), half), gamma);
        if constexpr (kPenalty) score = _mm512_sub_pd(score, penalty);
        _mm512_storeu_pd(listed + k, _mm512_maskz_compress_pd(pass, score));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bin + k), _mm256_maskz_compress_epi32(pass, at));
        bad |= pass & ~_mm512_cmp_pd_mask(_mm512_sub_pd(score, score), zero, _CMP_EQ_OQ);
        k += static_cast<std::size_t>(__builtin_popcount(pass));
        at = _mm256_add_epi32(at, _mm256_set1_epi32(8));
    }
    finite = bad == 0;
    return k;
}

// The fewest bins of a block the vector kernel lists.
constexpr std::size_t kWideFrom = 16;
#endif

// numeric_scan with every optional rule off, in blocks of bins: a first loop runs the sums of every bin of a block (two
// chains of dependent additions), the block's passing bins are listed with
// their scores, and the offers go to the listed bins only, in bin order.
// Small nodes leave most bins empty or under the weight, so their offers are
// few. Each listed score is the same expression on the same operands, so
// every candidate, and the winner, keeps its bits.
// kBothSides: a node with missing mass, each bin offered missing-left and
// then missing-right as numeric_scan offers them, every score less the
// missing-mass penalty (the full score's last step when every optional
// rule is off).
template <bool kBothSides>
SplitCandidate plain_block_scan(const ScanInput& in, bool portable) {
#ifdef KORVANE_AVX512_SCAN
    const bool wide = !portable && platform::cpu_has_avx512f_vl();
#else
    (void)portable;
#endif
    // The caller stored the sums one by one: loading them one by one too
    // keeps the compiler from pairing two into a vector load, which would
    // wait for both stores to retire instead of forwarding them.
    auto scalar = [](const double& x) {
        double v = x;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        asm("" : "+x"(v));
#endif
        return v;
    };
    const double Gm = scalar(in.Gm), Hm = scalar(in.Hm), G = scalar(in.G), H = scalar(in.H);
    const double lambda = scalar(in.st.lambda_reg);
    const PlainScoreTerms terms{Gm, Hm, G - Gm, H - Hm, lambda, scalar(in.min_child_weight),
                                G * G / (H + lambda), scalar(in.st.gamma),
                                kBothSides ? missing_mass_penalty(H, Hm) : 0.0};
    NeighbourSmoothing smooth;
    double cum_g = 0.0, cum_h = 0.0;
    double cg[kPlainBlock], ch[kPlainBlock], listed[kPlainListRoom], listed_right[kPlainListRoom];
    uint32_t bin[kPlainListRoom], bin_right[kPlainListRoom];
    // Lists one side of a block on the processor's kernel.
    auto list = [&]<bool kMissingLeft>(std::size_t len, uint32_t first, double* out, uint32_t* at, bool& finite) {
        const double* hess = in.hess + first;
#ifdef KORVANE_AVX512_SCAN
        // Under kWideFrom bins the vector kernel's set-up and masked tail
        // cost more than it saves (a 16-bin feature is about even).
        if (wide && len >= kWideFrom)
            return list_plain_scores_avx512<kMissingLeft, kBothSides>(terms, cg, ch, hess, len, first, out, at,
                                                                      finite);
#endif
        return list_plain_scores<kMissingLeft, kBothSides>(terms, cg, ch, hess, len, first, out, at, finite);
    };
    const uint64_t n = in.m - 1;
    for (uint64_t start = 0; start < n; start += kPlainBlock) {
        const std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(kPlainBlock, n - start));
        const double* grad = in.grad + start;
        const double* hess = in.hess + start;
        // The next block's sums: the node's histogram is rarely in cache.
        for (uint64_t j = start + kPlainBlock; j < std::min<uint64_t>(start + 2 * kPlainBlock, n); j += 8) {
            __builtin_prefetch(in.grad + j);
            __builtin_prefetch(in.hess + j);
        }
        for (std::size_t i = 0; i < len; ++i) {
            cum_g += grad[i];
            cum_h += hess[i];
            cg[i] = cum_g;
            ch[i] = cum_h;
        }
        bool finite = true;
        const uint32_t first = static_cast<uint32_t>(start);
        const std::size_t k = list.template operator()<true>(len, first, listed, bin, finite);
        auto left_sums = [&](std::size_t j) {
            const std::size_t i = bin[j] - first;
            return std::pair<double, double>{terms.Gm + cg[i], terms.Hm + ch[i]};
        };
        if constexpr (!kBothSides) {
            // A block of finite scores is offered without a branch per bin;
            // one with a score to skip, one by one.
            if (finite) {
                smooth.offer_finite_run(listed, bin, left_sums, k);
                continue;
            }
            for (std::size_t j = 0; j < k; ++j) {
                const auto [gl, hl] = left_sums(j);
                smooth.offer(true, listed[j], bin[j], gl, hl);
            }
        } else {
            bool finite_right = true;
            const std::size_t kr = list.template operator()<false>(len, first, listed_right, bin_right, finite_right);
            // Missing rows sent right: the left side holds the bins alone.
            auto right_sums = [&](std::size_t j) {
                const std::size_t i = bin_right[j] - first;
                return std::pair<double, double>{cg[i], ch[i]};
            };
            if (finite && finite_right) {
                smooth.offer_finite_runs(listed, bin, left_sums, k, listed_right, bin_right, right_sums, kr);
                continue;
            }
            // In bin order, missing-left first at a bin.
            for (std::size_t l = 0, r = 0; l < k || r < kr;) {
                if (r == kr || (l < k && bin[l] <= bin_right[r])) {
                    const auto [gl, hl] = left_sums(l);
                    smooth.offer(true, listed[l], bin[l], gl, hl);
                    ++l;
                } else {
                    const auto [gl, hl] = right_sums(r);
                    smooth.offer(false, listed_right[r], bin_right[r], gl, hl);
                    ++r;
                }
            }
        }
    }
    return smooth.finish(in.feature);
}

// The best cut of one ordering: its score (negative infinity for none),
// position, side of the missing rows and left sums.
struct OrderingCut {
    double score = -std::numeric_limits<double>::infinity();
    size_t pos = 0;
    bool left = true;
    double gl = 0.0, hl = 0.0;
};

// The buffers of a node's categorical scan, the thread's own: a node of a
// column of tens of thousands of levels allocates nothing once they have
// grown.
struct CategoricalScratch {
    CategoryColumns list, ord, best_ord;
    CoarseCuts cuts;
};

CategoricalScratch& categorical_scratch() {
    thread_local CategoricalScratch s;
    return s;
}

// The node's category list into the scratch; returns the prior mean of
// the orderings' keys.
double categorical_stats(const ScanInput& in, CategoricalScratch& cs) {
    category_columns(in.grad, in.hess, in.m, cs.list);
    const double G_nm = in.G - in.Gm, H_nm = in.H - in.Hm;
    return H_nm > 1e-10 ? G_nm / H_nm : 0.0;
}

// The walk over one ordering's coarse cut positions, missing rows left
// then right at each; a later cut replaces the kept one only when strictly
// better.
OrderingCut scan_ordering(const ScanInput& in, const BinnedData& data, const CategoryColumns& ord,
                          CoarseCuts& cuts) {
    const double G_nm = in.G - in.Gm, H_nm = in.H - in.Hm;
    SplitSite site;
    site.feature = in.feature;
    site.missing_penalty = missing_mass_penalty(in.H, in.Hm);
    site.noise_base = split_noise_base(in.feature, in.st.seed);
    site.audit = true;
    const double mcw = in.min_child_weight;
    coarse_cuts(ord, data.cat_prototype_bins, cuts);
    const uint64_t n_cuts = cuts.count(ord.n);
    site.n_cuts = n_cuts;
    site.n_points = std::max<uint64_t>(n_cuts, 1);
    OrderingCut best;
    const auto at_cut = [&](size_t p) {
        // The running sums through p, formed as the coarse cuts form them.
        const double cum_g = cuts.cum_g[p], cum_h = cuts.cum_h[p];
        site.k = p;
        for (bool left : {true, false}) {
            PartitionSums ps = left ? PartitionSums{in.G, in.H, cum_g + in.Gm, cum_h + in.Hm,
                                                    G_nm - cum_g, H_nm - cum_h}
                                    : PartitionSums{in.G, in.H, cum_g, cum_h,
                                                    (G_nm - cum_g) + in.Gm, (H_nm - cum_h) + in.Hm};
            if (!sides_valid(ps.HL, ps.HR, mcw)) continue;
            site.missing_left = left;
            const double g = split_score(in.st, ps, site);
            if (std::isfinite(g) && g > best.score) best = OrderingCut{g, p, left, ps.GL, ps.HL};
        }
    };
    if (cuts.all)
        for (size_t p = 0; p < n_cuts; ++p) at_cut(p);
    else
        for (uint32_t p : cuts.listed) at_cut(p);
    return best;
}

// The candidate of a kept cut: the bins before and at its position go left.
SplitCandidate categorical_candidate(const ScanInput& in, const CategoryColumns& ord, const OrderingCut& cut) {
    SplitCandidate c = empty_split_candidate(in.feature);
    if (!std::isfinite(cut.score)) return c;
    c.gain = cut.score;
    c.is_cat_split = true;
    c.missing_goes_left = categorical_missing_side(cut.left, in.Gm, in.Hm, cut.hl, in.H);
    c.left_grad_sum = cut.gl;
    c.left_hess_sum = cut.hl;
    uint64_t top = 0;
    for (size_t p = 0; p <= cut.pos; ++p) top = std::max<uint64_t>(top, ord.bin[p]);
    c.cat_left_mask.assign(top / 64 + 1, 0);
    for (size_t p = 0; p <= cut.pos; ++p) c.cat_left_mask[ord.bin[p] / 64] |= uint64_t{1} << (ord.bin[p] % 64);
    return c;
}

// Ties keep the earlier ordering, the earlier position, and missing-left
// before missing-right. An ordering whose bins repeat an earlier one's has
// its cuts and scores, so it never wins and needs no test for repeats.
SplitCandidate categorical_scan(const ScanInput& in, const BinnedData& data) {
    CategoricalScratch& cs = categorical_scratch();
    const double prior = categorical_stats(in, cs);
    if (cs.list.n < 2) return empty_split_candidate(in.feature);
    OrderingCut best;
    for (unsigned kind = 0; kind < CATEGORY_ORDERING_KINDS; ++kind) {
        if (!ordering_columns(cs.list, data.cat_prototype_bins, prior, in.cat_smooth, kind, cs.ord)) continue;
        const OrderingCut cut = scan_ordering(in, data, cs.ord, cs.cuts);
        if (cut.score > best.score) {
            best = cut;
            std::swap(cs.ord, cs.best_ord);
        }
    }
    if (!std::isfinite(best.score)) return empty_split_candidate(in.feature);
    return categorical_candidate(in, cs.best_ord, best);
}

SplitCandidate common_scan(const ScanInput& in, const BinnedData& data) {
    if (data.is_categorical[in.feature]) return categorical_scan(in, data);
    const SplitScoreSettings& st = in.st;
    // Every rule beyond the Newton gain and the missing-mass penalty is off:
    // the plain loops give the same scores with fewer tests per bin.
    const bool no_missing = in.Gm == 0.0 && in.Hm == 0.0;
    const bool plain = !(st.l1_reg > 0.0) && in.monotone == 0 && !(st.gain_penalty > 0.0) &&
                       !(st.random_strength > 0.0) && !(st.split_pessimism > 0.0) &&
                       !(st.split_contrast_penalty > 0.0);
    // Without missing mass only a forced missing-right side keeps a plain
    // scan off the listed-bins form.
    SplitCandidate best = !plain                    ? numeric_scan<false>(in)
                          : !no_missing             ? plain_block_scan<true>(in, false)
                          : in.missing_right_always ? numeric_scan<true>(in)
                                                    : plain_block_scan<false>(in, false);
    if (in.interval_splits && in.monotone == 0) {
        SplitCandidate interval = best_interval_split(
            data, in.feature, std::span<const double>(in.grad, in.m),
            std::span<const double>(in.hess, in.m), st.seed, in.Gm, in.Hm, in.G, in.H,
            st.lambda_reg, st.l1_reg, st.gamma, in.min_child_weight, st.random_strength,
            st.gain_penalty);
        // An interval must clearly beat the threshold split (a missing one
        // counts as 0) to replace it.
        if (interval.gain > std::fmax(best.gain, 0.0) * 1.5 + 1e-12) return interval;
    }
    return best;
}

uint64_t checked_slot_count(const BinnedData& data, uint64_t feature) {
    if (feature >= data.bin_edges.size() || feature >= data.is_categorical.size() ||
        feature >= data.feature_has_missing.size())
        throw std::logic_error("split scan: feature beyond the data");
    return feature_slot_count(data, feature);
}

// The row variant's scan: the missing-right side is scored even when the
// rows have no missing entry.
SplitCandidate row_sums_scan(uint64_t feature, uint64_t m, const BinnedData& data,
                             std::span<const double> gs, std::span<const double> hs, double Gm,
                             double Hm, double G, double H, double lambda_reg, double l1_reg,
                             double gamma, double min_child_weight, double random_strength,
                             double cat_smooth, uint64_t seed, int8_t monotone, double gain_penalty,
                             bool interval_splits, bool missing_right_always = true) {
    ScanInput in{feature, m, gs.data(), hs.data(), Gm, Hm, G, H,
                 min_child_weight, cat_smooth, monotone, interval_splits, missing_right_always,
                 split_score_settings(data, lambda_reg, l1_reg, gamma, gain_penalty,
                                      random_strength, seed)};
    return common_scan(in, data);
}

}  // namespace

SplitCandidate best_split_for_feature_hist(uint64_t feature, const BinnedData& data,
                                           std::span<const double> grad_slots,
                                           std::span<const double> hess_slots, uint64_t seed,
                                           double Gm, double Hm, double G, double H,
                                           double lambda_reg, double l1_reg, double gamma,
                                           double min_child_weight, double random_strength,
                                           double cat_smooth, int8_t monotone,
                                           double gain_penalty, bool interval_splits) {
    const uint64_t m = checked_slot_count(data, feature);
    if (m < 2) return empty_split_candidate(feature);
    if (grad_slots.size() < m || hess_slots.size() < m)
        throw std::logic_error("split scan: per-bin sums shorter than the slot count");
    ScanInput in{feature, m, grad_slots.data(), hess_slots.data(), Gm, Hm, G, H,
                 min_child_weight, cat_smooth, monotone, interval_splits, false,
                 split_score_settings(data, lambda_reg, l1_reg, gamma, gain_penalty,
                                      random_strength, seed)};
    return common_scan(in, data);
}

SplitCandidate categorical_split_of_kind(uint64_t feature, const BinnedData& data,
                                         std::span<const double> grad_slots, std::span<const double> hess_slots,
                                         uint64_t seed, double Gm, double Hm, double G, double H,
                                         double lambda_reg, double l1_reg, double gamma, double min_child_weight,
                                         double random_strength, double cat_smooth, double gain_penalty,
                                         unsigned kind) {
    const uint64_t m = checked_slot_count(data, feature);
    if (!data.is_categorical[feature]) throw std::logic_error("split scan: a numeric feature has no orderings");
    if (m < 2) return empty_split_candidate(feature);
    if (grad_slots.size() < m || hess_slots.size() < m)
        throw std::logic_error("split scan: per-bin sums shorter than the slot count");
    const ScanInput in{feature, m, grad_slots.data(), hess_slots.data(), Gm, Hm, G, H,
                       min_child_weight, cat_smooth, 0, false, false,
                       split_score_settings(data, lambda_reg, l1_reg, gamma, gain_penalty, random_strength, seed)};
    // The by-bin ordering needs 32 categories at most: a wide column's
    // node is told apart by counting, without writing its list.
    if (kind == 0) {
        uint64_t kept = 0;
        for (uint64_t b = 0; b < m && kept <= 32; ++b) kept += hess_slots[b] > 0.0;
        if (kept > 32) return empty_split_candidate(feature);
    }
    CategoricalScratch& cs = categorical_scratch();
    const double prior = categorical_stats(in, cs);
    if (cs.list.n < 2) return empty_split_candidate(feature);
    if (!ordering_columns(cs.list, data.cat_prototype_bins, prior, cat_smooth, kind, cs.ord))
        return empty_split_candidate(feature);
    return categorical_candidate(in, cs.ord, scan_ordering(in, data, cs.ord, cs.cuts));
}

unsigned ordering_kinds_of(const BinnedData& data) {
    return data.cat_prototype_bins == 0 ? 3u : CATEGORY_ORDERING_KINDS;
}

SplitCandidate first_best_of_kinds(uint64_t feature, std::span<SplitCandidate> kinds) {
    // categorical_scan's rule: a later ordering replaces the kept cut only
    // when strictly better.
    SplitCandidate best = empty_split_candidate(feature);
    for (SplitCandidate& c : kinds)
        if (c.gain > best.gain) best = std::move(c);
    return best;
}

SplitCandidate plain_threshold_scan(uint64_t feature, std::span<const double> grad_slots,
                                    std::span<const double> hess_slots, double Gm, double Hm, double G,
                                    double H, double lambda_reg, double gamma, double min_child_weight,
                                    bool portable) {
    const uint64_t m = std::min(grad_slots.size(), hess_slots.size());
    if (m < 2) return empty_split_candidate(feature);
    SplitScoreSettings st;
    st.lambda_reg = lambda_reg;
    st.gamma = gamma;
    const ScanInput in{feature, m, grad_slots.data(), hess_slots.data(), Gm, Hm, G, H, min_child_weight,
                       0.0, 0, false, false, st};
    if (Gm == 0.0 && Hm == 0.0) return plain_block_scan<false>(in, portable);
    return plain_block_scan<true>(in, portable);
}

SplitCandidate best_split_for_feature_rows(uint64_t feature, const BinnedData& data,
                                           std::span<const double> grad,
                                           std::span<const double> hess,
                                           std::span<const uint32_t> rows, double G, double H,
                                           double lambda_reg, double l1_reg, double gamma,
                                           double min_child_weight, double random_strength,
                                           double cat_smooth, uint64_t seed,
                                           std::span<double> scratch_grad,
                                           std::span<double> scratch_hess, int8_t monotone,
                                           double gain_penalty, bool interval_splits) {
    const uint64_t m = checked_slot_count(data, feature);
    if (m < 2) return empty_split_candidate(feature);
    if (scratch_grad.size() < m || scratch_hess.size() < m)
        throw std::logic_error("split scan: scratch shorter than the slot count");
    if (data.bin_indices.size() < (feature + 1) * data.n_rows)
        throw std::logic_error("split scan: bin matrix shorter than the data");
    std::fill(scratch_grad.begin(), scratch_grad.begin() + m, 0.0);
    std::fill(scratch_hess.begin(), scratch_hess.begin() + m, 0.0);
    const std::span<const uint16_t> column(data.bin_indices.data() + feature * data.n_rows,
                                           data.n_rows);
    const auto gs = scratch_grad.first(m), hs = scratch_hess.first(m);
    double Gm = 0.0, Hm = 0.0;
    bool any_missing = false;
    if (data.feature_has_missing[feature]) {
        for (uint32_t r : rows) {
            if (r >= column.size()) throw std::logic_error("split scan: row beyond the data");
            if (column[r] == MISSING_BIN) {
                any_missing = true;
                break;
            }
        }
    }
    if (any_missing)
        accumulate_bins_with_missing(column, grad, hess, rows, gs, hs, Gm, Hm);
    else
        accumulate_bins(column, grad, hess, rows, gs, hs);
    return row_sums_scan(feature, m, data, gs, hs, Gm, Hm, G, H, lambda_reg, l1_reg, gamma,
                         min_child_weight, random_strength, cat_smooth, seed, monotone,
                         gain_penalty, interval_splits);
}

SplitCandidate best_split_for_feature_row_sums(uint64_t feature, const BinnedData& data,
                                               std::span<const double> grad_slots,
                                               std::span<const double> hess_slots, double Gm,
                                               double Hm, double G, double H, double lambda_reg,
                                               double l1_reg, double gamma,
                                               double min_child_weight, double random_strength,
                                               double cat_smooth, uint64_t seed, int8_t monotone,
                                               double gain_penalty, bool interval_splits) {
    const uint64_t m = checked_slot_count(data, feature);
    if (m < 2) return empty_split_candidate(feature);
    if (grad_slots.size() < m || hess_slots.size() < m)
        throw std::logic_error("split scan: per-bin sums shorter than the slot count");
    // Without missing mass a missing-right candidate has the sums, and so
    // the score, of the missing-left one at the same bin, which wins the
    // tie: unless noise tells the two sides apart, scanning the left side
    // alone (the histogram scan's form) finds the same candidate.
    return row_sums_scan(feature, m, data, grad_slots, hess_slots, Gm, Hm, G, H, lambda_reg,
                         l1_reg, gamma, min_child_weight, random_strength, cat_smooth, seed,
                         monotone, gain_penalty, interval_splits, random_strength > 0.0);
}

}  // namespace korvane
