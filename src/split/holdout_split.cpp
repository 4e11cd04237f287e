/*
 * Scores a given split candidate on a node's rows in two ways. The holdout estimate hashes the
 * rows into two halves, fits leaf weights on one half, measures the loss reduction on the other,
 * then swaps the roles. The second way sums the rows on each side of a split and applies the gain
 * formula with its penalties. Minus infinity marks a split that cannot be scored, and the holdout
 * estimate turns it into an empty result. Right-hand sums come from subtracting the left from the
 * totals passed in, so those totals must belong to the same rows.
 */
#include "split/holdout_split.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "split/histogram.hpp"
#include "split/split_gain.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// Below every finite gain, so it loses any comparison, and std::isfinite detects it.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Fewest rows a node needs for the audit, and fewest rows per half.
constexpr size_t HOLDOUT_MIN_ROWS = 64;
constexpr size_t HOLDOUT_MIN_HALF = 24;

// Which half a row falls into: a hash of (row, seed), so the halves are
// reproducible and independent of the row order.
bool in_half_b(uint32_t row, uint64_t seed) {
    uint64_t h = (uint64_t(row) * 0xD6E8FD9D50D51735ull) ^ seed;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    // Bit 0 of the product depends on nothing but bit 0 of its input, since the multiplier is odd.
    // Folding in bit 33 lets higher bits of the hash decide the half too.
    return ((h ^ (h >> 33)) & 1u) == 1u;
}

void check_row(const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
               uint32_t r) {
    if (r >= data.n_rows || r >= grad.size() || r >= hess.size())
        throw std::logic_error("holdout split: row beyond the data");
}

}  // namespace

// Returns the gain fitted on A and measured on B, then the reverse. It is empty when the node or a
// half is too small, a half's hessian sum is below mcw, or either gain is not finite. G and H must
// be the sums over exactly these rows, as B's sums are derived from them.
std::optional<std::pair<double, double>> holdout_split_estimate(
    const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, double lambda, double l1, double mcw,
    const SplitCandidate& candidate, uint64_t seed) {
    if (rows.size() < HOLDOUT_MIN_ROWS) return std::nullopt;
    std::vector<uint32_t> a, b;
    a.reserve(rows.size() / 2 + 16);
    b.reserve(rows.size() / 2 + 16);
    for (uint32_t r : rows) (in_half_b(r, seed) ? b : a).push_back(r);
    // The hash does not split evenly: 64 rows that fall 42 and 22 pass the first size test and
    // stop here.
    if (a.size() < HOLDOUT_MIN_HALF || b.size() < HOLDOUT_MIN_HALF) return std::nullopt;
    const auto [GA, HA] = node_sums(grad, hess, a);
    if (HA < mcw) return std::nullopt;
    const double HB = H - HA;
    if (HB < mcw) return std::nullopt;
    const double GB = G - GA;  // B's sums are the complements
    const double e1 =
        holdout_split_gain(data, grad, hess, a, b, GA, HA, GB, HB, lambda, l1, mcw, candidate);
    const double e2 =
        holdout_split_gain(data, grad, hess, b, a, GB, HB, GA, HA, lambda, l1, mcw, candidate);
    if (!std::isfinite(e1) || !std::isfinite(e2)) return std::nullopt;
    return std::make_pair(e1, e2);
}

// Gf and Hf must be the sums over fit_rows, Ge and He those over eval_rows; neither pair is
// recomputed. The result can be negative, when weights fitted on one half raise the loss on the
// other.
double holdout_split_gain(const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> fit_rows,
                          std::span<const uint32_t> eval_rows, double Gf, double Hf, double Ge,
                          double He, double lambda, double l1, double mcw,
                          const SplitCandidate& candidate) {
    if (eval_rows.empty() || Hf < mcw) return NEG_INF;
    double GL = 0.0, HL = 0.0;
    for (uint32_t r : fit_rows) {
        check_row(data, grad, hess, r);
        if (split_goes_left(candidate, data, r)) {
            GL += grad[r];
            HL += hess[r];
        }
    }
    // mcw is applied to the fit half's children alone. An evaluation child may be empty; its sums
    // are then zero and it adds no loss.
    if (HL < mcw || Hf - HL < mcw) return NEG_INF;
    const double GR = Gf - GL, HR = Hf - HL;
    const double wp = -threshold_grad(Gf, l1) / (Hf + lambda);
    const double wl = -threshold_grad(GL, l1) / (lambda + HL);
    const double wr = -threshold_grad(GR, l1) / (lambda + HR);
    // With mcw and lambda both 0, a child with no hessian divides by zero; the resulting infinity
    // or NaN is caught here.
    if (!std::isfinite(wp) || !std::isfinite(wl) || !std::isfinite(wr)) return NEG_INF;
    double gl = 0.0, hl = 0.0;
    for (uint32_t r : eval_rows) {
        check_row(data, grad, hess, r);
        if (split_goes_left(candidate, data, r)) {
            gl += grad[r];
            hl += hess[r];
        }
    }
    // Worked case: weights wp = 0, wl = 1, wr = -1 and evaluation sums gl = -3, hl = 4, gr = 3, hr
    // = 4 give each child a loss of -3 + 2 = -1, so the gain is 0 - (-2) = 2. With the signs of gl
    // and gr swapped each child loses 5 and the gain is -10.
    const double gr = Ge - gl, hr = He - hl;
    // Second-order loss g*w + h*w^2/2 of the evaluation rows, parent minus children.
    return (Ge * wp + 0.5 * He * wp * wp) -
           ((gl * wl + 0.5 * hl * wl * wl) + (gr * wr + 0.5 * hr * wr * wr));
}

// Bins are stored column after column, so feature 2 of a 100-row table needs at least 300 entries.
void check_scored_feature(const BinnedData& data, uint64_t feature) {
    if (feature >= data.n_features || feature >= data.bin_edges.size() ||
        data.bin_indices.size() < (feature + 1) * data.n_rows)
        throw std::logic_error("split gain on rows: feature beyond the data");
}

double split_gain_on_rows(const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> rows,
                          uint64_t feature, double G, double H, double lambda, double gamma,
                          double mcw, double gain_penalty, uint16_t threshold_bin,
                          bool missing_goes_left, bool is_cat_split,
                          std::span<const uint64_t> cat_mask) {
    // Comes before the feature check, so a node that cannot be scored returns minus infinity even
    // for a feature out of range.
    if (!rows_can_be_scored(rows.size(), H, mcw)) return NEG_INF;
    check_scored_feature(data, feature);
    const uint16_t* column = data.bin_indices.data() + feature * data.n_rows;
    // side_sums pulls rows through this by position, and each row is checked just before its bin
    // and gradients are read.
    auto row = [&](std::size_t i) {
        const uint32_t r = rows[i];
        check_row(data, grad, hess, r);
        return RowOnFeature{column[r], grad[r], hess[r]};
    };
    const SideSums s =
        side_sums(rows.size(), row, threshold_bin, missing_goes_left, is_cat_split, cat_mask);
    return split_gain_from_sums(data, feature, G, H, s.GL, s.HL, s.Hm, lambda, gamma, mcw,
                                gain_penalty);
}

// Needs only the left sums and the missing rows' hessian Hm, and leaves checking the feature index
// to its caller. The order of adjustments matters: variance penalty, then the optional pessimism
// shrink, then the missing-mass penalty.
double split_gain_from_sums(const BinnedData& data, uint64_t feature, double G, double H,
                            double GL, double HL, double Hm, double lambda, double gamma,
                            double mcw, double gain_penalty) {
    if (HL < mcw || H - HL < mcw) return NEG_INF;
    const double GR = G - GL, HR = H - HL;
    double gain = newton_gain(G, H, GL, HL, GR, HR, lambda, 0.0, gamma);
    gain = variance_penalty(gain, HL, HR, H, lambda, gain_penalty);
    if (data.split_pessimism > 0.0) {
        const uint64_t k = data.bin_edges[feature].size();
        // Ten edges give a numeric feature 9 split points and a categorical one 10. The test for
        // zero keeps the unsigned k - 1 from wrapping to a huge count.
        const uint64_t n_points = data.is_categorical[feature] ? k : (k == 0 ? 0 : k - 1);
        gain = pessimism_shrink(gain, HL, HR, H, lambda,
                                pessimism_strength(data.split_pessimism, data.n_features, n_points));
    }
    // Subtracted last, so the shrink above does not scale it, and it applies with split_pessimism
    // at zero too.
    return gain - missing_mass_penalty(H, Hm);
}

}  // namespace korvane
