/*
 * Finds a split for one multi-output node by scoring a few hashed cuts per feature instead of
 * scanning them all. For each listed feature, random_split_multi rebuilds the class histograms and
 * missing-row sums from the node's rows in caller-owned scratch, then passes them to the
 * categorical or numeric search through a Scorer. That order matters, because the Scorer reads the
 * sums by reference and every feature overwrites the same buffers. One Best is carried across all
 * features, so a later candidate must beat the gain of the earlier ones.
 */
#include "multiclass/multi_random_split.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "multiclass/category_projection.hpp"
#include "multiclass/multi_partition_gain.hpp"
#include "numeric/class_newton.hpp"

namespace korvane {

namespace {

// A feature's histograms and the node's sums without its missing rows.
struct FeatureSums {
    uint64_t k = 0, stride = 0, n_bins = 0;
    std::span<double> grad, hess;            // class-major, stride B
    std::span<double> miss_grad, miss_hess;  // K
    std::vector<double> gn, hn;              // node sums minus the missing ones
    double miss_penalty = 0.0;               // 0.5 ln(1 + H) when both parts have hessian
    // Hessian of one bin summed over the classes; both searches use it to leave out cuts that no
    // hessian supports.
    double bin_hess(uint64_t u) const {
        double s = 0.0;
        for (uint64_t c = 0; c < k; ++c) s += hess[c * stride + u];
        return s;
    }
};

// Expects k, stride and n_bins to be set and gn and hn to hold K values. Only the first n_bins
// cells of each class are cleared, so cells past them may still hold an earlier feature's sums.
void fill_feature_sums(const BinnedData& data, const ClassGradients& g, const RandomSplitNode& node,
                       uint64_t f, FeatureSums& s) {
    const uint64_t k = s.k, B = s.stride, n = g.n_rows;
    for (uint64_t c = 0; c < k; ++c) {
        std::fill_n(s.grad.begin() + std::ptrdiff_t(c * B), s.n_bins, 0.0);
        std::fill_n(s.hess.begin() + std::ptrdiff_t(c * B), s.n_bins, 0.0);
        s.miss_grad[c] = 0.0;
        s.miss_hess[c] = 0.0;
    }
    const uint16_t* bins = data.bin_indices.data() + f * data.n_rows;
    for (uint32_t r : node.rows) {
        const uint16_t u = bins[r];
        // Tested before the range check, so the missing marker is never taken for a bin beyond the
        // feature.
        if (u == MISSING_BIN) {
            for (uint64_t c = 0; c < k; ++c) {
                s.miss_grad[c] += g.grad[c * n + r];
                s.miss_hess[c] += g.hess[c * n + r];
            }
            continue;
        }
        // A larger bin would add into cells not cleared above or, past the stride, into the next
        // class's block.
        if (u >= s.n_bins) throw std::logic_error("random multi-output split: bin beyond its feature");
        for (uint64_t c = 0; c < k; ++c) {
            s.grad[c * B + u] += g.grad[c * n + r];
            s.hess[c * B + u] += g.hess[c * n + r];
        }
    }
    // H = 8 with Hm = 2 is charged 0.5 ln 9, about 1.10; Hm = 0 or Hm = H costs nothing.
    double H = 0.0, Hm = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
        s.gn[c] = node.grad[c] - s.miss_grad[c];
        s.hn[c] = node.hess[c] - s.miss_hess[c];
        H += node.hess[c];
        Hm += s.miss_hess[c];
    }
    // Missing rows cost a charge when they split the node's mass.
    s.miss_penalty = (Hm > 1e-12 && std::fmax(H - Hm, 0.0) > 1e-12) ? 0.5 * std::log(1.0 + std::fmax(H, 0.0)) : 0.0;
}

// Scores one partition: the left sums (gl, hl) over non-missing rows, the
// missing rows on the left or the right.
struct Scorer {
    const MultiSplitSettings& settings;
    const RandomSplitNode& node;
    const FeatureSums& sums;
    double split_pessimism = 0.0;
    // Taken from the data set's feature count, not from the length of the list being searched.
    uint64_t n_features = 0;
    double pessimism = 0.0;  // log-count shrink strength of the feature, 0 = off

    // The shrink strength counts the feature's candidates.
    void set_candidates(uint64_t n_cand) { pessimism = pessimism_strength(split_pessimism, n_features, n_cand); }

    // The gain, or NaN when a side's hessian total is below the minimum.
    double gain(std::span<const double> gl, std::span<const double> hl, bool missing_left) const {
        const double lam = settings.lambda;
        // One class, lambda 1, no missing rows, left sums 3 and 2, right sums -3 and 2: the score
        // is 9/3 + 9/3 - 0 = 6, so the gain starts at 3 less gamma.
        double score = 0.0, a = 0.0, b = 0.0;
        for (uint64_t c = 0; c < sums.k; ++c) {
            double GL = gl[c], HL = hl[c];
            double GR = sums.gn[c] - GL, HR = sums.hn[c] - HL;
            if (missing_left) {
                GL += sums.miss_grad[c];
                HL += sums.miss_hess[c];
            } else {
                GR += sums.miss_grad[c];
                HR += sums.miss_hess[c];
            }
            const double G = node.grad[c], H = node.hess[c];
            // Per-class Newton score of the children against the parent.
            score += GL * GL / (lam + HL) + GR * GR / (lam + HR) - G * G / (lam + H);
            a += HL;
            b += HR;
        }
        // Written as a negated test so that a NaN total is refused too.
        if (!(a >= settings.min_child_weight && b >= settings.min_child_weight))
            return std::numeric_limits<double>::quiet_NaN();
        double g = 0.5 * score - settings.gamma;
        // The shrink works on the gain before the missing-value charge, which then comes off in
        // full.
        if (pessimism > 0.0) g = log_count_shrink(g, pessimism, a, b, lam);
        return g - sums.miss_penalty;
    }
};

// The smoothed projected mean of each record, in record order.
std::vector<double> projected_keys(const FeatureSums& s, std::span<const uint64_t> bins,
                                   std::span<const double> d, double smooth) {
    double dg = 0.0, hn = 0.0;
    for (uint64_t c = 0; c < s.k; ++c) {
        dg += d[c] * s.gn[c];
        hn += s.hn[c];
    }
    // Node-wide mean along the direction, which a category with little hessian is pulled towards.
    const double prior = hn > 1e-10 ? dg / hn : 0.0;
    std::vector<double> keys(bins.size());
    for (std::size_t i = 0; i < bins.size(); ++i) {
        double num = 0.0, den = 0.0;
        for (uint64_t c = 0; c < s.k; ++c) {
            num += d[c] * s.grad[c * s.stride + bins[i]];
            den += s.hess[c * s.stride + bins[i]];
        }
        // With smooth 10 and prior 0.5, a category with num 6 and den 2 gets (6 + 5) / 12, about
        // 0.92, rather than its raw mean of 3.
        keys[i] = (num + smooth * prior) / (den + smooth);
    }
    return keys;
}

struct Best {
    SplitCandidate cand = empty_split_candidate();
    // The finite test turns away the NaN of a refused partition, and the strict comparison lets
    // the earlier candidate win a tie.
    bool offer(double gain) const { return std::isfinite(gain) && gain > cand.gain; }
};

void search_categorical(Scorer& sc, std::span<const double> direction, uint64_t f, uint64_t i,
                        uint64_t seed, Best& best) {
    const FeatureSums& s = sc.sums;
    const uint64_t k = s.k;
    std::vector<uint64_t> bins;
    // Categories without hessian in this node are not ordered, so their bits are never set in the
    // left mask.
    for (uint64_t u = 0; u < s.n_bins; ++u)
        if (s.bin_hess(u) > 0.0) bins.push_back(u);
    const uint64_t R = bins.size();
    if (R < 2) return;
    const double smooth = sc.settings.cat_smooth > 0.0 ? sc.settings.cat_smooth : 10.0;
    const std::vector<double> keys = projected_keys(s, bins, direction, smooth);
    std::vector<uint64_t> order(R);
    // The order holds positions in bins, not bin numbers, hence the double lookup bins[order[p]]
    // below.
    for (uint64_t r = 0; r < R; ++r) order[r] = r;
    argsort_by_value(order, keys);

    const uint64_t n_cand = std::min<uint64_t>(R - 1, 3);
    sc.set_candidates(n_cand);
    // The feature's position i enters the hash, not its number, so reordering the feature list
    // changes the cuts drawn. Unsigned overflow simply wraps, which keeps the draw repeatable.
    const uint64_t seed_c = (seed + sc.node.depth + sc.node.node) * 0x9E3779B97F4A7C15ull + i;
    std::vector<double> gl(k), hl(k);
    for (uint64_t j = 0; j < n_cand; ++j) {
        // The cut lies in 1..R-1, so each side gets at least one category: with R = 5 the
        // remainder is 0..3 and pos is 1..4. Two draws may coincide; the repeat ties and changes
        // nothing.
        const uint64_t pos = 1 + (((seed_c + j * 0xD1B54A32D192ED03ull) * 0x517CC1B727220A95ull) >> 33) % (R - 1);
        std::fill(gl.begin(), gl.end(), 0.0);
        std::fill(hl.begin(), hl.end(), 0.0);
        uint64_t top = 0;
        for (uint64_t p = 0; p < pos; ++p) {
            const uint64_t u = bins[order[p]];
            top = std::max(top, u);
            for (uint64_t c = 0; c < k; ++c) {
                gl[c] += s.grad[c * s.stride + u];
                hl[c] += s.hess[c * s.stride + u];
            }
        }
        // Missing rows are tried on the left only, unlike in the numeric search.
        const double gain = sc.gain(gl, hl, true);
        if (!best.offer(gain)) continue;
        SplitCandidate c = empty_split_candidate(f);
        c.gain = gain;
        c.is_cat_split = true;
        c.missing_goes_left = true;
        // The mask reaches just to the highest left bin: top = 70 gives two words, with bin 70 at
        // bit 6 of the second.
        c.cat_left_mask.assign(top / 64 + 1, 0);
        for (uint64_t p = 0; p < pos; ++p) {
            const uint64_t u = bins[order[p]];
            c.cat_left_mask[u / 64] |= uint64_t{1} << (u % 64);
        }
        best.cand = std::move(c);
    }
}

void search_numeric(Scorer& sc, uint64_t f, uint64_t i, uint64_t seed, Best& best) {
    const FeatureSums& s = sc.sums;
    const uint64_t k = s.k;
    std::vector<uint64_t> thresholds;
    // The last bin is no threshold, as nothing would lie to its right. A cut between two bins
    // without hessian is dropped: bin hessians 3, 0, 0, 2 keep thresholds 0 and 2.
    for (uint64_t u = 0; u + 1 < s.n_bins; ++u)
        if (s.bin_hess(u) + s.bin_hess(u + 1) > 0.0) thresholds.push_back(u);
    if (thresholds.empty()) return;
    const uint64_t n_t = thresholds.size();
    const uint64_t n_cand = std::min<uint64_t>(n_t, 3);
    sc.set_candidates(n_cand);
    const uint64_t seed_n = (seed + sc.node.depth + sc.node.node) * 0x517CC1B727220A95ull + i;
    std::vector<double> gl(k), hl(k);
    for (uint64_t j = 0; j < n_cand; ++j) {
        const uint64_t u = thresholds[(((seed_n + j * 0x9FB21C651E98DF25ull) * 0x9E3779B97F4A7C15ull) >> 33) % n_t];
        // Left sums over bins 0..u, summed in bin order.
        for (uint64_t c = 0; c < k; ++c) {
            double g = 0.0, h = 0.0;
            for (uint64_t b = 0; b <= u; ++b) {
                g += s.grad[c * s.stride + b];
                h += s.hess[c * s.stride + b];
            }
            gl[c] = g;
            hl[c] = h;
        }
        // Without missing rows both directions score the same, and the left one, tried first, is
        // kept.
        for (const bool missing_left : {true, false}) {
            const double gain = sc.gain(gl, hl, missing_left);
            if (!best.offer(gain)) continue;
            SplitCandidate c = empty_split_candidate(f);
            c.gain = gain;
            // The threshold is inclusive: bins 0..u go left.
            c.bin = u;
            c.missing_goes_left = missing_left;
            best.cand = std::move(c);
        }
    }
}

}  // namespace

SplitCandidate random_split_multi(const BinnedData& data, const ClassGradients& grads,
                                  const MultiSplitSettings& settings, const RandomSplitNode& node,
                                  std::span<const uint64_t> features, const MultiHistograms& hist,
                                  uint64_t seed) {
    const uint64_t k = grads.k;
    Best best;
    // Must come before the stride is computed, which divides by k.
    if (features.empty() || k == 0) return best.cand;
    // Depends on the node's sums alone, so one direction serves every categorical feature.
    const std::vector<double> direction = newton_direction_diag(node.grad, node.hess, settings.lambda);
    FeatureSums sums;
    sums.k = k;
    sums.stride = hist.grad.size() / k;
    sums.grad = hist.grad;
    sums.hess = hist.hess;
    sums.miss_grad = hist.miss_grad;
    sums.miss_hess = hist.miss_hess;
    sums.gn.assign(k, 0.0);
    sums.hn.assign(k, 0.0);
    for (uint64_t i = 0; i < features.size(); ++i) {
        const uint64_t f = features[i];
        sums.n_bins = multi_feature_bins(data, f);
        // A single bin offers no cut, and such a feature is skipped even if it has missing rows.
        if (sums.n_bins < 2) continue;
        if (sums.n_bins > sums.stride) throw std::logic_error("random multi-output split: histograms too short");
        fill_feature_sums(data, grads, node, f, sums);
        Scorer sc{settings, node, sums, data.split_pessimism, data.n_features, 0.0};
        // Features past the end of the categorical flags are treated as numeric.
        if (f < data.is_categorical.size() && data.is_categorical[f]) {
            search_categorical(sc, direction, f, i, seed, best);
        } else {
            search_numeric(sc, f, i, seed, best);
        }
    }
    return best.cand;
}

}  // namespace korvane
