/*
 * Looks for a cut along a weighted sum of two features' bins in one tree node. Features are ranked
 * by how much their per-bin values differ, and the best few form pairs. Each pair gets a direction
 * fitted from row sums, then its rows are summed into a coarse grid whose cells are sorted along
 * that direction and scanned for the best threshold. One running best is shared by all pairs, and
 * only that final winner goes through the held-out estimate, which can still reject it. The stages
 * must run in this order, since each one narrows what the next has to examine.
 */
#include "split/oblique_split.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "split/holdout_split.hpp"
#include "split/split_gain.hpp"

namespace korvane {

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// Nodes up to this many rows keep 4 screened features (6 pairs) and fit
// the direction on every row; larger ones keep 3 and sample.
constexpr uint64_t OBLIQUE_FULL_ROWS = 4096;
// Bounds the grid of one pair at 64 * 64 = 4096 cells, however many bins or rows there are.
constexpr uint64_t OBLIQUE_MAX_CELLS = 64;

struct ScreenedFeature {
    double score = 0.0;
    uint64_t feature = 0;
};

// Per-axis geometry of a kept feature: bin count, scale to [-1, 1], cells.
struct Axis {
    uint64_t feature = 0;
    uint64_t n_bins = 0;
    // With 5 bins this is 2.0, so bins 0, 2 and 4 map to -1, 0 and 1. Both axes then share a range
    // whatever their bin counts.
    double half_span = 1.0;  // d_f / 2: x = bin / half_span - 1
    uint64_t cells = 0;
};

// proj is a hessian-weighted sum of projections, not a mean; it is divided by the hessian only
// when the cell is listed for the scan.
struct CellSums {
    double grad = 0.0, hess = 0.0, proj = 0.0;
};

struct ProjectedCell {
    double mean = 0.0, grad = 0.0, hess = 0.0;
};

// Projections ordered ascending, NaN after every number.
bool projection_less(const ProjectedCell& a, const ProjectedCell& b) {
    // Returning false here makes two NaN means compare equal, which keeps this a valid ordering
    // for the sort.
    if (std::isnan(a.mean)) return false;
    if (std::isnan(b.mean)) return true;
    return a.mean < b.mean;
}

uint64_t bin_count(const BinnedData& data, uint64_t f) { return data.bin_edges[f].size(); }

// Bins are stored feature by feature: with 100 rows, feature 2 of row 5 is at index 205.
uint16_t bin_of(const BinnedData& data, uint64_t f, uint32_t r) {
    return data.bin_indices[f * data.n_rows + r];
}

double scaled_bin(uint16_t b, const Axis& a) { return static_cast<double>(b) / a.half_span - 1.0; }

// Integer division spreads the bins evenly: with 4 cells over 10 bins, bin 2 gives 8 / 10 = 0, bin
// 3 gives 12 / 10 = 1 and bin 9 gives 36 / 10 = 3. The minimum keeps a bin at or past n_bins
// inside the grid.
uint64_t cell_of(uint16_t b, const Axis& a) {
    return std::min<uint64_t>(a.cells * b / a.n_bins, a.cells - 1);
}

// Variation of the per-bin Newton values around the node's, weighted by
// the feature's share of the node's hessian.
double screening_score(const double* g, const double* h, uint64_t m, double G, double H,
                       double lambda) {
    double Hf = 0.0;
    for (uint64_t b = 0; b < m; ++b) Hf += h[b];
    if (!(Hf > 1e-12)) return 0.0;
    // Parent and bin values both omit the Newton minus sign, which cancels in the squared
    // difference.
    const double parent = G / std::fmax(H + lambda, 1e-12);
    double s = 0.0;
    for (uint64_t b = 0; b < m; ++b) {
        if (!(h[b] > 1e-12)) continue;
        const double d = parent - g[b] / std::fmax(lambda + h[b], 1e-12);
        s += h[b] * d * d;
    }
    // Rows missing this feature are absent from Hf, so a feature covering 80 of a node hessian of
    // 100 has its score scaled by about 0.8.
    return (Hf / (H + 1e-12)) * s;
}

std::vector<ScreenedFeature> screen_features(const BinnedData& data, std::span<const double> grad,
                                             std::span<const double> hess,
                                             std::span<const uint32_t> rows, double G, double H,
                                             double lambda, std::span<const uint64_t> features,
                                             std::span<const int8_t> monotone,
                                             const std::optional<ObliqueHistogramSource>& src) {
    std::vector<ScreenedFeature> out;
    std::vector<double> g, h;
    for (uint64_t f : features) {
        if (f >= data.n_features) throw std::logic_error("oblique split: feature beyond the data");
        const uint64_t nf = bin_count(data, f);
        // The projection uses the bin index as a number, so categorical features are left out, as
        // are features with a single bin, which cannot separate rows.
        if (data.is_categorical[f] || nf < 2) continue;
        // Features past the end of the monotone span count as unconstrained.
        if (f < monotone.size() && monotone[f] != 0) continue;
        double score;
        if (src) {
            // The binary search relies on the columns being ascending. A feature without a
            // histogram column is skipped, not accumulated from the rows.
            auto it = std::lower_bound(src->columns.begin(), src->columns.end(), f);
            if (it == src->columns.end() || *it != f) continue;
            const uint64_t c = static_cast<uint64_t>(it - src->columns.begin());
            const std::span<const double> gs = column_grad(*src->hist, c), hs = column_hess(*src->hist, c);
            const uint64_t m = std::min<uint64_t>(nf, gs.size());
            score = screening_score(gs.data(), hs.data(), m, G, H, lambda);
        } else {
            g.assign(nf, 0.0);
            h.assign(nf, 0.0);
            for (uint32_t r : rows) {
                const uint16_t b = bin_of(data, f, r);
                if (b == MISSING_BIN || b >= nf) continue;
                g[b] += grad[r];
                h[b] += hess[r];
            }
            score = screening_score(g.data(), h.data(), nf, G, H, lambda);
        }
        // A zero score means that no bin differs from the node value, so the feature offers
        // nothing to pair.
        if (std::isfinite(score) && score > 0.0) out.push_back({score, f});
    }
    // Descending score; ties keep the ascending feature order.
    std::stable_sort(out.begin(), out.end(),
                     [](const ScreenedFeature& a, const ScreenedFeature& b) { return a.score > b.score; });
    return out;
}

}  // namespace

// For 50 rows, sqrt(100) allows 10 cells; from 2048 rows on, sqrt(4096) = 64 reaches the cap. A
// feature with 3 bins gets 3 cells, below the floor of 4, because n_bins also limits the result.
uint64_t oblique_cells_per_axis(uint64_t n_rows, uint64_t n_bins) {
    const auto g = std::max<uint64_t>(
        static_cast<uint64_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(n_rows)))), 4);
    return std::min({n_bins, g, OBLIQUE_MAX_CELLS});
}

std::optional<std::pair<double, double>> oblique_direction(const ObliquePairSums& s) {
    if (!(s.count >= 4.0)) return std::nullopt;
    // A small ridge, relative to the trace, keeps nearly collinear pairs solvable.
    const double tau = std::fmax(s.sxx + s.syy, 1e-6);
    // For sxx = syy = sxy = 1 the plain determinant is 0; the ridge makes A = B = 1.002 and the
    // determinant about 0.004, so the system can be solved.
    const double A = s.sxx + 0.001 * tau, B = s.syy + 0.001 * tau;
    const double det = A * B - s.sxy * s.sxy;
    if (!std::isfinite(det) || !(std::fabs(det) > 1e-12)) return std::nullopt;
    const double w1 = (B * s.sxt - s.syt * s.sxy) / det;
    const double w2 = (A * s.syt - s.sxt * s.sxy) / det;
    const double norm = std::sqrt(w1 * w1 + w2 * w2);
    if (!std::isfinite(norm) || !(norm > 1e-8)) return std::nullopt;
    // Only the direction matters, because the threshold is searched separately. Unit length keeps
    // the projections of different pairs on one scale.
    return std::make_pair(w1 / norm, w2 / norm);
}

// G and H must be the sums over all of rows, including those with missing bins, because the
// non-missing part is derived by subtraction.
SplitCandidate best_split_oblique(const BinnedData& data, std::span<const double> grad,
                                  std::span<const double> hess, std::span<const uint32_t> rows,
                                  double G, double H, double lambda, double gamma, double mcw,
                                  std::span<const uint64_t> features,
                                  std::span<const int8_t> monotone,
                                  std::optional<ObliqueHistogramSource> histogram) {
    const uint64_t n = rows.size();
    for (uint32_t r : rows)
        if (r >= data.n_rows || r >= grad.size() || r >= hess.size())
            throw std::logic_error("oblique split: row beyond the data");
    std::vector<ScreenedFeature> screened =
        screen_features(data, grad, hess, rows, G, H, lambda, features, monotone, histogram);
    const uint64_t K = n <= OBLIQUE_FULL_ROWS ? 4 : 3;
    if (screened.size() > K) screened.resize(K);
    if (screened.size() < 2) return empty_split_candidate(0);

    std::vector<Axis> axes;
    for (const ScreenedFeature& s : screened) {
        const uint64_t nf = bin_count(data, s.feature);
        axes.push_back({s.feature, nf, static_cast<double>(std::max<uint64_t>(nf - 1, 1)) / 2.0,
                        oblique_cells_per_axis(n, nf)});
    }
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (uint64_t a = 0; a < axes.size(); ++a)
        for (uint64_t b = a + 1; b < axes.size(); ++b) pairs.emplace_back(a, b);

    // Direction fit on every s-th row: the Newton target -g / (lambda + h)
    // regressed on the two scaled bins, weighted by the hessian.
    std::vector<ObliquePairSums> sums(pairs.size());
    // Up to 8191 rows the step is 1; 10000 rows give step 2 and 5000 sampled rows.
    const uint64_t step = std::max<uint64_t>(n / OBLIQUE_FULL_ROWS, 1);
    // Four slots are enough because at most four axes survive the screening; raising K means
    // enlarging this array.
    std::array<uint16_t, 4> bins{};
    for (uint64_t i = 0; i < n; i += step) {
        const uint32_t r = rows[i];
        for (uint64_t a = 0; a < axes.size(); ++a) bins[a] = bin_of(data, axes[a].feature, r);
        const double hp = std::fmax(hess[r], 1e-12);
        const double t = -grad[r] / std::fmax(lambda + hess[r], 1e-12);
        for (uint64_t p = 0; p < pairs.size(); ++p) {
            const auto [a, b] = pairs[p];
            // A missing bin removes the row from this pair only; pairs without that feature still
            // use it.
            if (bins[a] == MISSING_BIN || bins[b] == MISSING_BIN) continue;
            const double x = scaled_bin(bins[a], axes[a]), y = scaled_bin(bins[b], axes[b]);
            ObliquePairSums& s = sums[p];
            s.sxx += hp * x * x;
            s.sxy += hp * x * y;
            s.syy += hp * y * y;
            s.sxt += hp * x * t;
            s.syt += hp * y * t;
            s.count += 1.0;
        }
    }
    std::vector<std::optional<std::pair<double, double>>> dirs(pairs.size());
    bool any = false;
    for (uint64_t p = 0; p < pairs.size(); ++p) {
        dirs[p] = oblique_direction(sums[p]);
        any = any || dirs[p].has_value();
    }
    if (!any) return empty_split_candidate(0);

    const double strength = data.split_pessimism > 0.0
                                ? pessimism_strength(data.split_pessimism, data.n_features,
                                                     n > 0 ? n - 1 : 0)
                                : 0.0;
    SplitCandidate best = empty_split_candidate(0);
    std::vector<CellSums> cells;
    std::vector<ProjectedCell> listed;
    listed.reserve(OBLIQUE_MAX_CELLS * OBLIQUE_MAX_CELLS);
    for (uint64_t p = 0; p < pairs.size(); ++p) {
        if (!dirs[p]) continue;
        const auto [w1, w2] = *dirs[p];
        const Axis& A = axes[pairs[p].first];
        const Axis& B = axes[pairs[p].second];
        cells.assign(A.cells * B.cells, CellSums{});
        double Gm = 0.0, Hm = 0.0;
        // Unlike the direction fit, the grid takes every row, so the gains rest on full sums.
        for (uint32_t r : rows) {
            const uint16_t i = bin_of(data, A.feature, r), j = bin_of(data, B.feature, r);
            if (i == MISSING_BIN || j == MISSING_BIN) {
                Gm += grad[r];
                Hm += hess[r];
                continue;
            }
            // Row-major index: with 10 cells on B, cell 3 of A and cell 7 of B share slot 37.
            CellSums& c = cells[B.cells * cell_of(i, A) + cell_of(j, B)];
            c.grad += grad[r];
            c.hess += hess[r];
            c.proj += std::fmax(hess[r], 1e-12) * (w1 * scaled_bin(i, A) + w2 * scaled_bin(j, B));
        }
        listed.clear();
        for (const CellSums& c : cells)
            if (c.hess > 0.0) listed.push_back({c.proj / std::fmax(c.hess, 1e-12), c.grad, c.hess});
        if (listed.size() < 2) continue;
        std::stable_sort(listed.begin(), listed.end(), projection_less);
        const double M = missing_mass_penalty(H, Hm);
        // The right side of each cut comes from these totals minus the running left sums, so one
        // pass over the sorted cells is enough.
        const double Gp = G - Gm, Hp = H - Hm;  // the non-missing part
        double GL = 0.0, HL = 0.0;
        for (uint64_t k = 0; k + 1 < listed.size(); ++k) {
            GL += listed[k].grad;
            HL += listed[k].hess;
            // Cells with practically equal projections cannot be parted by a threshold. Their sums
            // are already in GL and HL, so they count towards the next usable cut. A NaN mean
            // fails the test too.
            if (!(listed[k].mean + 1e-12 < listed[k + 1].mean)) continue;
            // Midpoint of the projections, moved from scaled to raw bins.
            const float threshold =
                static_cast<float>((w1 + w2) + (listed[k].mean + listed[k + 1].mean) * 0.5);
            // Left is tried first and a later candidate must be strictly better, so without
            // missing rows, where both choices gain the same, missing_goes_left ends up true.
            for (bool missing_left : {true, false}) {
                const double gl = missing_left ? Gm + GL : GL;
                const double hl = missing_left ? Hm + HL : HL;
                const double gr = missing_left ? Gp - GL : Gm + (Gp - GL);
                const double hr = missing_left ? Hp - HL : Hm + (Hp - HL);
                // The negated form also rejects NaN sums.
                if (!(hl >= mcw) || !(hr >= mcw)) continue;
                double gain = newton_gain(G, H, gl, hl, gr, hr, lambda, 0.0, gamma);
                gain = pessimism_shrink(gain, hl, hr, H, lambda, strength);
                gain -= M;
                if (!std::isfinite(gain) || !(gain > best.gain)) continue;
                best.gain = gain;
                best.is_oblique_split = true;
                best.feature = A.feature;
                best.bin = 0;
                best.oblique_features = {static_cast<uint32_t>(A.feature),
                                         static_cast<uint32_t>(B.feature)};
                // Dividing by half_span turns scaled weights into raw-bin weights: 0.6 with
                // half_span 2 becomes 0.3, and bin 4 gives 1.2, which is the scaled 0.6 * 1 plus
                // the 0.6 that the threshold carries through w1 + w2.
                best.oblique_weights = {static_cast<float>(w1 / A.half_span),
                                        static_cast<float>(w2 / B.half_span)};
                best.oblique_threshold = threshold;
                best.missing_goes_left = missing_left;
            }
        }
    }
    if (!std::isfinite(best.gain) || !(best.gain > 0.0)) return best;
    const uint64_t fa = best.oblique_features[0], fb = best.oblique_features[1];
    // The seed depends only on the feature pair and the row count, so repeating the search on the
    // same node repeats it. Unsigned products wrap by definition.
    const uint64_t seed = (fa * 0x9E3779B97F4A7C15ull) ^ (uint64_t{n} * 0x94D049BB133111EBull) ^
                          (fb * 0xBF58476D1CE4E5B9ull);
    // Only the winner is estimated; when it fails, the node gets the empty candidate and no
    // runner-up is tried.
    const auto est = holdout_split_estimate(data, grad, hess, rows, G, H, lambda, 0.0, mcw, best, seed);
    if (!est || !std::isfinite(est->first + est->second) || !(est->first + est->second > 0.0))
        return empty_split_candidate(0);
    // Trust the held-out evidence slightly more than the in-sample gain.
    best.gain = 0.45 * best.gain + 0.55 * (est->first + est->second);
    // An in-sample gain of 10 with a held-out sum of 6 leaves as 4.5 + 3.3 = 7.8. Both parts are
    // positive here, so the blend is too.
    return best;
}

}  // namespace korvane
