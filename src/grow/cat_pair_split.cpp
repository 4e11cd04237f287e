/*
 * Searches one tree node for a split on two categorical features at once. best_split_cat_pair
 * scores each categorical feature alone, keeps the best top_k, folds the categories of each into k
 * buckets by smoothed mean, and sums the node's gradients over the k * k cells of each pair. The
 * cells are sorted by smoothed mean in turn, and their prefixes are tried as the left side with
 * the missing rows on either side. The best prefix is blended with a holdout estimate, and the
 * pair with the highest blend above the required gain wins; otherwise the empty candidate is
 * returned.
 */
#include "grow/cat_pair_split.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "split/category_order.hpp"
#include "split/histogram.hpp"
#include "split/holdout_split.hpp"
#include "split/split_gain.hpp"

namespace korvane {

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
constexpr uint64_t MAX_CELLS = 64;  // one bit per cell in the u64 mask

// One categorical feature of the node: its categories in smoothed-mean
// order and its best single-feature gain.
struct ScoredFeature {
    uint64_t feature = 0;
    // Stays NEG_INF when no prefix gave a finite gain; such a feature is never paired.
    double score = NEG_INF;
    std::vector<CategoryStat> sorted;
};

// Ascending key with NaN after every number, so no sort faults on one.
bool key_less(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Smoothed mean of a category or cell: (G + w prior) / (H + w).
double smoothed_key(double g, double h, double w, double prior) { return (g + w * prior) / (h + w); }

// Gradient per unit of hessian over the rows that have a value, or 0 when they hold almost no
// hessian to divide by.
double non_missing_prior(double G, double H, double Gm, double Hm) {
    return H - Hm > 1e-10 ? (G - Gm) / (H - Hm) : 0.0;
}

void sort_by_smoothed_mean(std::vector<CategoryStat>& stats, double w, double prior) {
    std::stable_sort(stats.begin(), stats.end(), [&](const CategoryStat& a, const CategoryStat& b) {
        return key_less(smoothed_key(a.grad_sum, a.hess_sum, w, prior),
                        smoothed_key(b.grad_sum, b.hess_sum, w, prior));
    });
}

// Shrinks a gain for being the best of several cuts: 5 sorted entries allow 4 prefixes, so 4 is
// passed on. The test on `items` keeps 0 from wrapping around. A split_pessimism of 0, below 0 or
// NaN leaves the gain as it is.
double pessimism_step(const BinnedData& data, double g, double HL, double HR, double H,
                      double lambda, uint64_t items) {
    if (!(data.split_pessimism > 0.0)) return g;
    return pessimism_shrink(g, HL, HR, H, lambda,
                            pessimism_strength(data.split_pessimism, data.n_features,
                                               items > 0 ? items - 1 : 0));
}

// Bins lie column by column: with 100 rows, row 7 of feature 2 is at 2 * 100 + 7 = 207.
uint16_t bin_of(const BinnedData& data, uint64_t f, uint32_t r) {
    return data.bin_indices[f * data.n_rows + r];
}

// The feature's sorted categories and its best prefix gain (missing rows
// on neither side).
ScoredFeature score_feature(const BinnedData& data, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> rows,
                            uint64_t f, double G, double H, double lambda, double l1, double gamma,
                            double mcw, double w, std::vector<double>& g, std::vector<double>& h) {
    ScoredFeature out{f, NEG_INF, {}};
    const uint64_t nf = feature_slot_count(data, f);
    if (nf <= 1) return out;
    // g and h are the caller's scratch buffers, resized and zeroed for each feature.
    g.assign(nf, 0.0);
    h.assign(nf, 0.0);
    double Gm = 0.0, Hm = 0.0;
    for (uint32_t r : rows) {
        const uint16_t b = bin_of(data, f, r);
        if (b == MISSING_BIN) {
            Gm += grad[r];
            Hm += hess[r];
        } else if (b < nf) {
            g[b] += grad[r];
            h[b] += hess[r];
        } else {
            throw std::logic_error("categorical pair split: bin beyond the feature's slots");
        }
    }
    out.sorted = category_list(g.data(), h.data(), nf);
    if (out.sorted.size() < 2) return out;
    sort_by_smoothed_mean(out.sorted, w, non_missing_prior(G, H, Gm, Hm));
    double GL = 0.0, HL = 0.0;
    const uint64_t count = out.sorted.size();
    for (uint64_t t = 0; t + 1 < count; ++t) {
        GL += out.sorted[t].grad_sum;
        HL += out.sorted[t].hess_sum;
        // The missing rows are taken off the right side as well, so the two children need not add
        // up to the G and H that newton_gain receives.
        const double GR = G - Gm - GL, HR = H - Hm - HL;
        // The negated form also skips a NaN hessian sum, which a plain `<` would let through.
        if (!(HL >= mcw) || !(HR >= mcw)) continue;
        double gain = newton_gain(G, H, GL, HL, GR, HR, lambda, l1, gamma);
        gain = pessimism_step(data, gain, HL, HR, H, lambda, count);
        // A negative gain still counts as a score, so a feature that does not pay alone can be
        // paired.
        if (std::isfinite(gain) && (!std::isfinite(out.score) || gain > out.score)) out.score = gain;
    }
    return out;
}

// A slot that s.sorted does not list keeps bucket 0, the bucket of the categories with the lowest
// smoothed means.
std::vector<uint8_t> bucket_map(const ScoredFeature& s, uint64_t n_slots, uint64_t k) {
    std::vector<uint8_t> map(n_slots, 0);
    const uint64_t count = s.sorted.size();
    for (uint64_t t = 0; t < count; ++t) map[s.sorted[t].bin] = cat_pair_bucket(t, count, k);
    return map;
}

}  // namespace

// Cuts the ranks into k nearly equal runs: count 5 and k 3 give buckets 0, 0, 1, 1, 2. With fewer
// categories than buckets some stay empty: count 2 and k 4 give 0 and 2. `count` must not be 0.
uint8_t cat_pair_bucket(uint64_t t, uint64_t count, uint64_t k) {
    return static_cast<uint8_t>(std::min(t * k / count, k - 1));
}

// With a margin of 1.1 and a best gain of 2.0 a pair must beat 2.2; without a positive finite
// best, it must beat 0.
double cat_pair_required_gain(double gain_margin, double best) {
    return std::isfinite(best) && best > 0.0 ? gain_margin * best : 0.0;
}

SplitCandidate best_split_cat_pair(const BinnedData& data, std::span<const double> grad,
                                   std::span<const double> hess, std::span<const uint32_t> rows,
                                   double G, double H, double lambda, double l1, double gamma,
                                   double mcw, double w, double best_so_far,
                                   std::span<const uint64_t> features, uint64_t depth,
                                   const JitCatPairConfig& cfg) {
    SplitCandidate result = empty_split_candidate(0);
    if (!cfg.enabled || depth > cfg.max_node_depth || rows.size() < cfg.min_node_rows) return result;
    // k below 2 puts every row into one cell; k * k above 64 overflows the
    // mask. Neither can split, so neither is searched.
    const uint64_t k = cfg.k_buckets;
    if (k < 2 || k * k > MAX_CELLS || cfg.top_k < 2) return result;
    // Checked once up front, since the loops below index the bins and gradients by row without a
    // check.
    for (uint32_t r : rows)
        if (r >= data.n_rows || r >= grad.size() || r >= hess.size())
            throw std::logic_error("categorical pair split: row beyond the data");

    std::vector<ScoredFeature> scored;
    std::vector<double> g, h;
    uint64_t n_candidates = 0;
    for (uint64_t f : features) {
        if (f >= data.n_features) throw std::logic_error("categorical pair split: feature beyond the data");
        if (!data.is_categorical[f]) continue;
        ++n_candidates;
        ScoredFeature s = score_feature(data, grad, hess, rows, f, G, H, lambda, l1, gamma, mcw, w, g, h);
        if (std::isfinite(s.score)) scored.push_back(std::move(s));
    }
    if (n_candidates < 2) return result;
    // Features of equal score keep their order in `features`, so the cut to top_k is repeatable.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const ScoredFeature& a, const ScoredFeature& b) { return a.score > b.score; });
    if (scored.size() > cfg.top_k) scored.resize(cfg.top_k);

    // maps[i] belongs to scored[i], so `scored` must not be reordered or shortened from here on.
    std::vector<std::vector<uint8_t>> maps;
    for (const ScoredFeature& s : scored) maps.push_back(bucket_map(s, feature_slot_count(data, s.feature), k));
    const double required = cat_pair_required_gain(cfg.gain_margin, best_so_far);
    double best_pair_gain = NEG_INF;

    std::array<double, MAX_CELLS> cg{}, ch{};
    std::vector<CategoryStat> cells;
    cells.reserve(MAX_CELLS);
    for (uint64_t ia = 0; ia < scored.size(); ++ia) {
        for (uint64_t ib = ia + 1; ib < scored.size(); ++ib) {
            const uint64_t fa = scored[ia].feature, fb = scored[ib].feature;
            const std::vector<uint8_t>& ma = maps[ia];
            const std::vector<uint8_t>& mb = maps[ib];
            cg.fill(0.0);
            ch.fill(0.0);
            double Gm = 0.0, Hm = 0.0;
            for (uint32_t r : rows) {
                const uint16_t a = bin_of(data, fa, r), b = bin_of(data, fb, r);
                // A row missing in either feature is missing for the pair and belongs to no cell.
                if (a == MISSING_BIN || b == MISSING_BIN) {
                    Gm += grad[r];
                    Hm += hess[r];
                    continue;
                }
                // With k = 4, buckets 2 and 3 give cell 4 * 2 + 3 = 11. The same number is the
                // cell's bit in the mask, so the order of the two features matters.
                const uint64_t c = k * ma[a] + mb[b];
                cg[c] += grad[r];
                ch[c] += hess[r];
            }
            cells = category_list(cg.data(), ch.data(), k * k);
            if (cells.size() < 2) continue;
            sort_by_smoothed_mean(cells, w, non_missing_prior(G, H, Gm, Hm));
            double pair_gain = NEG_INF;
            uint64_t best_len = 0;
            bool best_missing_left = true;
            double GL = 0.0, HL = 0.0;
            for (uint64_t t = 0; t + 1 < cells.size(); ++t) {
                GL += cells[t].grad_sum;
                HL += cells[t].hess_sum;
                const double GR = G - Gm - GL, HR = H - Hm - HL;
                // Left is tried first and a later gain must be strictly higher, so with no missing
                // rows, where both sides tie, missing goes left.
                for (bool missing_left : {true, false}) {
                    const double gl = missing_left ? Gm + GL : GL, hl = missing_left ? Hm + HL : HL;
                    const double gr = missing_left ? GR : Gm + GR, hr = missing_left ? HR : Hm + HR;
                    if (!(hl >= mcw) || !(hr >= mcw)) continue;
                    double gain = newton_gain(G, H, gl, hl, gr, hr, lambda, l1, gamma);
                    gain = pessimism_step(data, gain, hl, hr, H, lambda, cells.size());
                    if (std::isfinite(gain) && gain > pair_gain) {
                        pair_gain = gain;
                        best_len = t + 1;
                        best_missing_left = missing_left;
                    }
                }
            }
            if (!std::isfinite(pair_gain)) continue;
            SplitCandidate c = empty_split_candidate(fa);
            c.is_cat_pair_split = true;
            c.cat_pair_feat2 = static_cast<uint32_t>(fb);
            c.cat_pair_bucket_map_a = ma;
            c.cat_pair_bucket_map_b = mb;
            c.cat_pair_k_buckets = static_cast<uint8_t>(k);
            c.missing_goes_left = best_missing_left;
            // Cells 5 and 0 on the left give the mask 32 + 1 = 33; a cell without a bit is on the
            // right. The mask must be complete before the holdout estimate takes the candidate.
            for (uint64_t t = 0; t < best_len; ++t) c.cat_pair_cell_mask |= uint64_t{1} << cells[t].bin;
            // Built from the two features and the depth alone, so a repeated search uses the same
            // seed; the products wrap mod 2^64.
            const uint64_t seed = (fa * 0x9E3779B97F4A7C15ull) ^ (depth * 0x94D049BB133111EBull) ^
                                  (fb * 0xBF58476D1CE4E5B9ull);
            const auto est = holdout_split_estimate(data, grad, hess, rows, G, H, lambda, l1, mcw, c, seed);
            // A pair with no estimate, or with a sum that is not above 0, is dropped however high
            // its gain on the node's rows.
            if (!est || !std::isfinite(est->first + est->second) || !(est->first + est->second > 0.0))
                continue;
            // A pair gain of 10 and a holdout sum of 4 give 4.5 + 2.2 = 6.7, and this blend, not
            // the raw gain, must beat `required`.
            c.gain = 0.45 * pair_gain + 0.55 * (est->first + est->second);
            if (c.gain > required && c.gain > best_pair_gain) {
                best_pair_gain = c.gain;
                result = std::move(c);
            }
        }
    }
    return result;
}

}  // namespace korvane
