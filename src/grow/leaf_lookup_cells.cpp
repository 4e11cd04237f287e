/*
 * Fits lookup tables for a leaf: the leaf's rows are grouped into cells by their bin in one
 * categorical column, and a cell gets its own value from its gradient and hessian sums. The path
 * runs from summing the cells of a column, through scoring them against the leaf taken whole, to
 * keeping the best column's sums and turning them into values. The search carries only sums, so
 * values are computed just for the candidate that wins. A separate routine derives the smoothing
 * strength from how much the cells differ.
 */
#include "grow/leaf_lookup_cells.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvane {

double lookup_cell_value(double Gc, double Hc, double d, double s, double lambda,
                         double min_child_weight) {
    // Negated so that a NaN hessian sum also falls back to d.
    if (!(Hc >= min_child_weight)) return d;
    // Blends the Newton value with d, weighted by Hc and s. With Gc = -6, Hc = 2, lambda = 1, d =
    // 0.5 and s = 2, the Newton value 2 becomes (1 + 4) / 4 = 1.25.
    if (s > 0.0) return (d * s - Hc * (Gc / (lambda + Hc))) / (s + Hc);
    // Newton step: -Gc / (lambda + Hc)
    return -Gc / (lambda + Hc);
}

CellScore score_lookup_cells(std::span<const double> Gc, std::span<const double> Hc, double lambda,
                             double min_child_weight) {
    CellScore out;
    const std::size_t n = std::min(Gc.size(), Hc.size());
    for (std::size_t j = 0; j < n; ++j) {
        if (!(Hc[j] >= min_child_weight)) continue;
        out.score += Gc[j] * Gc[j] / (lambda + Hc[j]);
        ++out.k;
    }
    return out;
}

double lookup_raw_gain(CellScore cells, double G, double H, double lambda, double gamma,
                       double size_cost) {
    // G and H are the leaf's totals, so rows in no cell or in a skipped light cell still count
    // here while adding nothing to the score.
    const double base = G * G / (H + lambda);
    // Two cells with G of -4 and 4, H of 3 each and lambda 1 score 4 + 4 = 8 against a base of 0;
    // with gamma 0.5 and size_cost 1 the gain is 4 - 0.71 = 3.29.
    return (cells.score - base) * 0.5 - size_cost * gamma * std::sqrt(static_cast<double>(cells.k));
}

bool lookup_capable(const BinnedData& data, uint64_t f) {
    return f < data.cll_is_categorical.size() && data.cll_is_categorical[f];
}

// Adds onto what Gc and Hc already hold, so the caller zeroes them first; Hc must be at least as
// long as Gc, whose size alone bounds the bins.
void sum_lookup_cells(const BinnedData& data, uint64_t f, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      std::span<double> Gc, std::span<double> Hc) {
    const uint64_t n_rows = data.n_rows;
    // A lookup-capable column whose bins lie outside the matrix breaks the
    // data's own layout: stop rather than read past it.
    if (data.cll_hash_bins.size() < (f + 1) * n_rows)
        throw std::logic_error("lookup cells: the lookup-bin matrix does not hold the column");
    const uint16_t* bins = data.cll_hash_bins.data() + f * n_rows;
    const uint64_t nb = Gc.size();
    for (uint32_t r : rows) {
        const uint16_t a = bins[r];
        if (a == MISSING_BIN || a >= nb) continue;
        Gc[a] += grad[r];
        Hc[a] += hess[r];
    }
}

std::optional<LookupCellSums> leaf_cat_lookup_sums(const BinnedData& data, std::span<const double> grad,
                                                   std::span<const double> hess,
                                                   std::span<const uint32_t> rows, double G, double H,
                                                   double lambda, double gamma, double min_child_weight) {
    std::optional<LookupCellSums> best;
    // One pass over the rows per column into two scratch vectors; a kept
    // candidate takes them over.
    std::vector<double> Gc, Hc;
    for (uint64_t f = 0; f < data.n_features; ++f) {
        if (!lookup_capable(data, f) || f >= data.cll_n_bins.size()) continue;
        const uint64_t nb = data.cll_n_bins[f];
        if (nb == 0) continue;
        Gc.assign(nb, 0.0);
        Hc.assign(nb, 0.0);
        sum_lookup_cells(data, f, grad, hess, rows, Gc, Hc);
        const CellScore cells = score_lookup_cells(Gc, Hc, lambda, min_child_weight);
        // With fewer than two cells heavy enough there is nothing to tell apart.
        if (cells.k < 2) continue;
        const double gain = lookup_raw_gain(cells, G, H, lambda, gamma, 1.0);
        keep_lookup_candidate(best, Gc, Hc, cells, gain, f);
    }
    return best;
}

// On success Gc and Hc come back holding the previous best's vectors, or empty ones, so the caller
// must refill them before reuse. The second and third features and the strides are not set here.
bool keep_lookup_candidate(std::optional<LookupCellSums>& best, std::vector<double>& Gc,
                           std::vector<double>& Hc, CellScore cells, double gain, uint64_t f) {
    // The first candidate must beat 0 and a later one the current best, strictly: ties keep the
    // earlier, and a NaN gain is refused.
    if (best ? !(gain > best->gain) : !(gain > 0.0)) return false;
    if (!best) best.emplace();
    best->n_cells = Gc.size();
    std::swap(best->cell_grad, Gc);
    std::swap(best->cell_hess, Hc);
    best->gain = gain;
    best->feature = f;
    best->n_valid_cells = cells.k;
    return true;
}

CatLookup build_cat_lookup_values(const LookupCellSums& sums, double d, double s, double lambda,
                                  double min_child_weight) {
    CatLookup lk;
    // The 64-bit "no feature" marker has to be mapped to the 32-bit one, not merely cast.
    auto narrow = [](uint64_t f) { return f == NO_CELL_FEATURE ? NO_FEATURE : static_cast<uint32_t>(f); };
    lk.feature = narrow(sums.feature);
    lk.feature2 = narrow(sums.feature2);
    lk.feature3 = narrow(sums.feature3);
    const uint64_t n = sums.n_cells;
    // Cells without sums keep d.
    lk.bin_values.assign(n, d);
    for (uint64_t j = 0; j < n && j < sums.cell_grad.size() && j < sums.cell_hess.size(); ++j)
        lk.bin_values[j] = lookup_cell_value(sums.cell_grad[j], sums.cell_hess[j], d, s, lambda, min_child_weight);
    lk.default_value = d;
    lk.is_numeric = false;
    lk.n_coarse_bins = 0;
    lk.pair_stride = sums.pair_stride;
    lk.triple_stride = sums.triple_stride;
    return lk;
}

std::optional<CatLookup> grower_lookup_leaf(const BinnedData& data, std::span<const double> grad,
                                            std::span<const double> hess, std::span<const uint32_t> rows,
                                            double G, double H, double v, double lambda, double gamma,
                                            double min_child_weight, double smooth, double rival) {
    if (!(smooth > 0.0)) return std::nullopt;
    std::optional<LookupCellSums> sums =
        leaf_cat_lookup_sums(data, grad, hess, rows, G, H, lambda, gamma, min_child_weight);
    // A negative or NaN rival counts as 0.
    const double bar = rival > 0.0 ? rival : 0.0;
    if (!sums || !(sums->gain > bar)) return std::nullopt;
    return build_cat_lookup_values(*sums, v, smooth, lambda, min_child_weight);
}

std::pair<CatLookup, double> finish_cat_lookup(const LookupFillSettings& settings,
                                               std::pair<double, LookupCellSums> candidate) {
    CatLookup lk = build_cat_lookup_values(candidate.second, settings.d, settings.s, settings.lambda,
                                           settings.min_child_weight);
    return {std::move(lk), candidate.first};
}

double eb_lookup_smooth(std::span<const double> Gc, std::span<const double> Hc, bool adaptive,
                        double G, double H, double lambda, double min_child_weight, double smooth) {
    const double s = smooth > 0.0 ? smooth : 0.0;  // NaN gives 0
    if (Gc.size() != Hc.size() || Gc.empty() || !(s > 0.0) || !adaptive) return s;
    const double t = std::max(min_child_weight, 1e-12);
    const double l = std::max(lambda, 0.0);
    const double m = G / std::max(H + l, 1e-12);  // minus the parent's Newton value
    double A = 0.0, B = 0.0, W = 0.0;
    uint64_t c = 0;
    for (std::size_t j = 0; j < Hc.size(); ++j) {
        if (!(Hc[j] > 0.0)) continue;
        // Cells with little hessian count for little.
        const double q = Hc[j] * (1.0 - std::exp(-Hc[j] / t));
        if (!(q > 0.0)) continue;
        const double e = std::max(l + Hc[j], 1e-12);
        const double delta = m - Gc[j] / e;  // the cell's Newton value minus the parent's
        A += q * delta * delta;
        B += q / e;
        W += q;
        ++c;
    }
    if (c < 2 || !(W > 0.0)) return s;
    // Between-cell variance of the Newton values minus their mean noise.
    const double tau2 = std::max(A / W - B / W, 0.0);
    // The noisier the differences, the stronger the smoothing: with s = 10 the limits are 2.5 and
    // 2500, so tau2 = 0.01 gives 100, while tau2 = 1 gives 1, raised to 2.5.
    if (tau2 > 1e-12 && std::isfinite(tau2)) {
        const double lo = std::max(0.25 * s, 1.0);
        const double hi = std::min(std::max(250.0 * s, lo), 5000.0);
        // From s = 20000 up, lo reaches the 5000 cap, and std::clamp requires lo not to exceed hi.
        if (hi <= lo) return lo;
        return std::clamp(1.0 / tau2, lo, hi);
    }
    // No measurable spread between cells: smooth hard towards the default, for example 2500 for s
    // = 10.
    return std::min(std::max(250.0 * s, s), 5000.0);
}

}  // namespace korvane
