/*
 * Lays out the linear and quadratic term slots of a tree and fits one leaf's value and slopes from
 * gradient and hessian sums. The install functions size the per-node columns, while the two fit
 * entry points only return a LeafRidgeFit and never touch a tree. Each entry point picks between a
 * value-only fit, a closed-form single slope and a centred ridge system, depending on the number
 * of terms and routed rows. Fitting runs on bins divided by a per-feature scale, and the slopes
 * are converted back to raw bins before they are returned.
 */
#include "leaves/leaf_linear_terms.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "grow/poisson_leaf_value.hpp"
#include "leaves/leaf_newton.hpp"
#include "numeric/dense_solve.hpp"

namespace korvane {

namespace {

// Divisor that brings bin indices to a common range, so one ridge strength suits features with few
// or many bins: with 200 edges, bin 50 becomes 0.25. The floor of 1 keeps the inverse finite for a
// feature without edges.
double feature_scale(const BinnedData& data, uint64_t f) {
    const uint64_t edges = f < data.bin_edges.size() ? data.bin_edges[f].size() : 0;
    return static_cast<double>(std::max<uint64_t>(edges, 1));
}

// Resizes the slope vector to k per node and points the slots at `slot_features`.
void set_slots(DecisionTree& tree, uint64_t k, std::vector<uint32_t> slot_features) {
    // Computed before any assignment, so an impossible size throws while the tree is still
    // unchanged.
    const uint64_t n = leaf_term_count(k, tree.split_features.size());
    tree.ramp_k = k;
    tree.ramp_features = std::move(slot_features);
    tree.ramp_slopes.resize(n, 0.0);
}

// Bin of feature f of row r as a double, or nullopt-like: false when missing.
inline bool bin_of(const BinnedData& d, uint64_t f, uint32_t r, double& out) {
    if (f >= d.n_features) return false;
    // Bins are stored feature by feature, n_rows entries each. On a false return out is left
    // unset, so callers must test the result before reading it.
    const uint16_t b = d.bin_indices[f * d.n_rows + r];
    if (b == MISSING_BIN) return false;
    out = static_cast<double>(b);
    return true;
}

// Sums of the centred design fit over the refit rows.
struct DesignSums {
    double G = 0.0, H = 0.0;
    std::vector<double> gz, hz, mm;  // d, d, d x d (lower triangle)
};

// The design vector of a row: x_f for the features, then x_a * x_b per pair.
void design_row(const BinnedData& d, uint32_t r, std::span<const uint32_t> features,
                std::span<const double> inv_scale, std::span<const std::pair<uint64_t, uint64_t>> pairs,
                std::span<const double> pair_scale, std::span<double> z) {
    const uint64_t m = features.size();
    for (uint64_t j = 0; j < m; ++j) {
        double b;
        z[j] = bin_of(d, features[j], r, b) ? b * inv_scale[j] : 0.0;
    }
    for (uint64_t p = 0; p < pairs.size(); ++p) {
        double a, b;
        // A pair counts as 0 as soon as either bin is missing; the && also keeps an unset a or b
        // from being read.
        z[m + p] = bin_of(d, pairs[p].first, r, a) && bin_of(d, pairs[p].second, r, b) ? a * b * pair_scale[p] : 0.0;
    }
}

// Solves (M - Hz mu^T + rho I) w = -(Gz - G mu), mu = Hz / H, and turns w
// into the fit: slopes per raw bin, quadratic slopes per raw bin product,
// and the value shifted by -w . mu.
void solve_design(DesignSums& s, uint64_t m, std::span<const double> inv_scale,
                  std::span<const double> pair_scale, uint64_t n_leaf, double ramp_lambda, LeafRidgeFit& fit) {
    const uint64_t d = s.gz.size();
    // The ridge grows when there are more terms than routed rows: d = 6 and n_leaf = 3 double
    // ramp_lambda, while d <= n_leaf leaves it as is.
    const double rho = ramp_lambda * std::max(double(d) / double(n_leaf), 1.0);
    std::vector<double> mu(d), rhs(d);
    for (uint64_t a = 0; a < d; ++a) mu[a] = s.hz[a] / s.H;
    for (uint64_t a = 0; a < d; ++a) {
        // Only the lower triangle was summed. Subtracting the hessian-weighted means centres it,
        // and the mirror write fills the upper half for the solver. The ridge goes on the diagonal
        // after this loop, because the loop itself overwrites the diagonal entry.
        for (uint64_t b = 0; b <= a; ++b) {
            const double v = s.mm[a * d + b] - s.hz[a] * mu[b];
            s.mm[a * d + b] = v;
            s.mm[b * d + a] = v;
        }
        s.mm[a * d + a] += rho;
        rhs[a] = -(s.gz[a] - s.G * mu[a]);
    }
    const std::vector<double> w = solve_linear_system_or_zero(d, s.mm, rhs);
    fit.slopes.assign(m, 0.0);
    fit.quad.assign(d - m, 0.0);
    for (uint64_t j = 0; j < d; ++j) {
        if (j < m)
            fit.slopes[j] = w[j] * inv_scale[j];
        else
            fit.quad[j - m] = w[j] * pair_scale[j - m];
        // The shift uses the scaled w and mu, not the raw-bin slopes. It makes the fit return the
        // Newton value at the weighted mean row, so the slopes only tilt the leaf around it.
        fit.value -= w[j] * mu[j];
    }
}

// The centred ridge fit over features and pairs (d = m + P >= 1).
LeafRidgeFit design_fit(const BinnedData& data, std::span<const uint32_t> rows, uint64_t n_leaf,
                        std::span<const double> grad, std::span<const double> hess,
                        std::span<const uint32_t> features, std::span<const std::pair<uint64_t, uint64_t>> pairs,
                        const LeafRidgeSettings& settings) {
    const uint64_t m = features.size(), d = m + pairs.size();
    DesignSums s;
    s.gz.assign(d, 0.0);
    s.hz.assign(d, 0.0);
    s.mm.assign(leaf_term_count(d, d), 0.0);
    std::vector<double> inv_scale(m), pair_scale(pairs.size()), z(d);
    for (uint64_t j = 0; j < m; ++j) inv_scale[j] = 1.0 / feature_scale(data, features[j]);
    for (uint64_t p = 0; p < pairs.size(); ++p)
        pair_scale[p] = 1.0 / (feature_scale(data, pairs[p].first) * feature_scale(data, pairs[p].second));
    for (uint32_t r : rows) {
        const double g = grad[r], h = hess[r];
        s.G += g;
        s.H += h;
        design_row(data, r, features, inv_scale, pairs, pair_scale, z);
        for (uint64_t a = 0; a < d; ++a) {
            s.gz[a] += g * z[a];
            s.hz[a] += h * z[a];
            const double hza = h * z[a];
            double* row = &s.mm[a * d];
            for (uint64_t b = 0; b <= a; ++b) row[b] += hza * z[b];
        }
    }
    LeafRidgeFit fit;
    // Written as a negation so that a NaN sum also returns the zero fit; solve_design divides by
    // H.
    if (!(s.H > 0.0)) return fit;
    // Must be set before solve_design, which subtracts the centring shift from it.
    fit.value = newton_leaf_value(s.G, s.H, settings.lambda, settings.l1);
    solve_design(s, m, inv_scale, pair_scale, n_leaf, settings.ramp_lambda, fit);
    return fit;
}

// Newton value alone over the refit rows; H <= 0 gives 0.
LeafRidgeFit newton_fit(std::span<const uint32_t> rows, std::span<const double> grad,
                        std::span<const double> hess, const LeafRidgeSettings& settings) {
    double G = 0.0, H = 0.0;
    for (uint32_t r : rows) {
        G += grad[r];
        H += hess[r];
    }
    LeafRidgeFit fit;
    if (H > 0.0) {
        fit.value = newton_leaf_value(G, H, settings.lambda, settings.l1);
        if (settings.poisson) fit.value = poisson_leaf_value(fit.value, G, H, settings.lambda, settings.l1);
    }
    return fit;
}

// One slope: b = -(Gx - G mu) / (ramp_lambda + Hxx - Hx mu), mu = Hx / H.
LeafRidgeFit one_slope_fit(const BinnedData& data, std::span<const uint32_t> rows, std::span<const double> grad,
                           std::span<const double> hess, uint32_t feature, const LeafRidgeSettings& settings) {
    const double inv_scale = 1.0 / feature_scale(data, feature);
    double G = 0.0, H = 0.0, Gx = 0.0, Hx = 0.0, Hxx = 0.0;
    for (uint32_t r : rows) {
        const double g = grad[r], h = hess[r];
        double b;
        const double x = bin_of(data, feature, r, b) ? b * inv_scale : 0.0;
        G += g;
        H += h;
        Gx += g * x;
        Hx += h * x;
        Hxx += h * x * x;
    }
    LeafRidgeFit fit;
    if (!(H > 0.0)) return fit;
    const double v = newton_leaf_value(G, H, settings.lambda, settings.l1);
    const double mu = Hx / H;
    const double D = settings.ramp_lambda + Hxx - Hx * mu;
    // A denominator near zero, as when x is constant and ramp_lambda is 0, gives a flat slope
    // instead of a huge one.
    const double slope = D > 1e-12 ? -(Gx - G * mu) / D : 0.0;
    fit.slopes = {slope * inv_scale};
    fit.value = v - mu * slope;
    return fit;
}

}  // namespace

uint64_t leaf_term_count(uint64_t a, uint64_t b) {
    uint64_t n;
    // Besides the product itself, the byte size n * 8 must fit, since the counts go on to size
    // vectors of doubles.
    if (__builtin_mul_overflow(a, b, &n) || n > std::numeric_limits<std::size_t>::max() / sizeof(double))
        throw std::bad_alloc();
    return n;
}

std::vector<uint32_t> numeric_features(const BinnedData& data) {
    std::vector<uint32_t> out;
    for (uint64_t f = 0; f < data.n_features; ++f)
        if (f >= data.is_categorical.size() || !data.is_categorical[f]) out.push_back(static_cast<uint32_t>(f));
    return out;
}

void install_linear_terms(DecisionTree& tree, std::span<const uint32_t> features) {
    const uint64_t k = features.size();
    const uint64_t n_nodes = tree.split_features.size();
    // Only the slope count is compared, so a repeated call keeps both the slots and the slopes
    // already fitted.
    if (tree.ramp_slopes.size() == leaf_term_count(k, n_nodes)) return;
    std::vector<uint32_t> slots;
    slots.reserve(leaf_term_count(k, n_nodes));
    for (uint64_t v = 0; v < n_nodes; ++v) slots.insert(slots.end(), features.begin(), features.end());
    set_slots(tree, k, std::move(slots));
}

void install_ramp_terms(DecisionTree& tree, uint64_t k) {
    const uint64_t n_nodes = tree.split_features.size();
    // leaf_term_count has to run before node_row_table, which multiplies the node count by k
    // without a check.
    if (tree.ramp_slopes.size() == leaf_term_count(k, n_nodes)) return;
    leaf_term_count(k, n_nodes);  // the table below has that many entries
    set_slots(tree, k, node_row_table(tree, k));
}

std::vector<std::pair<uint64_t, uint64_t>> feature_pairs(std::span<const uint32_t> features) {
    const uint64_t m = features.size();
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    // Four features give 4 * 3 / 2 = 6 pairs.
    pairs.reserve(m < 2 ? 0 : leaf_term_count(m, m - 1) / 2);
    for (uint64_t i = 0; i < m; ++i)
        for (uint64_t j = i + 1; j < m; ++j) pairs.emplace_back(features[i], features[j]);
    return pairs;
}

void install_quad_terms(DecisionTree& tree, std::span<const std::pair<uint64_t, uint64_t>> pairs) {
    // The pair list is shared by the whole tree while slopes are per node, with node v's slope for
    // pair i at v * pairs.size() + i.
    const uint64_t n = leaf_term_count(pairs.size(), tree.split_features.size());
    tree.quad_pairs.assign(pairs.begin(), pairs.end());
    tree.quad_n_interactions = pairs.size();
    tree.quad_slopes.resize(n, 0.0);
}

double newton_leaf_value(double G, double H, double lambda, double l1) {
    // Callers here pass H > 0, so a non-negative lambda keeps the denominator positive.
    // Thresholding the value equals thresholding G first: G = -10, H = 4, lambda = 1, l1 = 2 give
    // 2 - 0.4 = 1.6, the same as (10 - 2) / 5.
    double v = -G / (lambda + H);
    if (l1 > 0.0) {
        const double theta = l1 / (lambda + H);
        v = v > theta ? v - theta : (v < -theta ? v + theta : 0.0);
    }
    return v;
}

LeafRidgeFit fit_leaf_ridge(const BinnedData& data, std::span<const uint32_t> rows,
                            uint64_t n_leaf, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> features,
                            const LeafRidgeSettings& s) {
    // The ridge scale divides by n_leaf, so an unreached leaf must stop here.
    if (n_leaf == 0) return {};
    const uint64_t m = features.size();
    // Slopes need at least two routed rows each: three features need six rows. A single feature
    // also gets the value only, unlike in fit_leaf_terms.
    if (m < 2 || n_leaf < 2 * m) return newton_fit(rows, grad, hess, s);
    return design_fit(data, rows, n_leaf, grad, hess, features, {}, s);
}

LeafRidgeFit fit_leaf_terms(const BinnedData& data, std::span<const uint32_t> rows,
                            uint64_t n_leaf, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> features,
                            std::span<const std::pair<uint64_t, uint64_t>> pairs,
                            const LeafRidgeSettings& s) {
    if (n_leaf == 0) return {};
    const uint64_t m = features.size();
    if (m == 0 && pairs.empty()) return newton_fit(rows, grad, hess, s);
    // Tested before the row minimum below, so a single slope is fitted even in a leaf with one or
    // two rows.
    if (m == 1 && pairs.empty()) return one_slope_fit(data, rows, grad, hess, features[0], s);
    if (n_leaf < 3) return newton_fit(rows, grad, hess, s);
    return design_fit(data, rows, n_leaf, grad, hess, features, pairs, s);
}

}  // namespace korvane
