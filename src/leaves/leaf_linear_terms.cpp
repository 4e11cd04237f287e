#include "leaves/leaf_linear_terms.hpp"

#include <algorithm>

#include "numeric/dense_solve.hpp"

namespace korvane {

namespace {

double feature_scale(const BinnedData& data, uint32_t f) {
    const uint64_t edges = f < data.bin_edges.size() ? data.bin_edges[f].size() : 0;
    return static_cast<double>(std::max<uint64_t>(edges, 1));
}

}  // namespace

std::vector<uint32_t> numeric_features(const BinnedData& data) {
    std::vector<uint32_t> out;
    for (uint64_t f = 0; f < data.n_features; ++f)
        if (f >= data.is_categorical.size() || !data.is_categorical[f]) out.push_back(static_cast<uint32_t>(f));
    return out;
}

void install_linear_terms(DecisionTree& tree, std::span<const uint32_t> features) {
    const uint64_t k = features.size();
    const uint64_t n_nodes = tree.split_features.size();
    if (tree.ramp_slopes.size() == k * n_nodes) return;
    tree.ramp_k = k;
    tree.ramp_features.clear();
    tree.ramp_features.reserve(k * n_nodes);
    for (uint64_t v = 0; v < n_nodes; ++v)
        tree.ramp_features.insert(tree.ramp_features.end(), features.begin(), features.end());
    tree.ramp_slopes.resize(k * n_nodes, 0.0);
}

double newton_leaf_value(double G, double H, double lambda, double l1) {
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
    LeafRidgeFit fit;
    if (n_leaf == 0) return fit;
    const uint64_t m = features.size();
    const bool slopes = m >= 2 && n_leaf >= 2 * m;
    std::vector<double> inv_scale(m), z(slopes ? m : 0), gz(z.size(), 0.0), hz(z.size(), 0.0),
        mm(z.size() * z.size(), 0.0);
    for (uint64_t j = 0; j < m; ++j) inv_scale[j] = 1.0 / feature_scale(data, features[j]);
    double G = 0.0, H = 0.0;
    for (uint32_t r : rows) {
        const double g = grad[r], h = hess[r];
        G += g;
        H += h;
        if (!slopes) continue;
        for (uint64_t j = 0; j < m; ++j) {
            const uint16_t b = data.bin_indices[uint64_t(features[j]) * data.n_rows + r];
            z[j] = b == MISSING_BIN ? 0.0 : static_cast<double>(b) * inv_scale[j];
        }
        for (uint64_t a = 0; a < m; ++a) {
            gz[a] += g * z[a];
            hz[a] += h * z[a];
            for (uint64_t b = 0; b < m; ++b) mm[a * m + b] += h * z[a] * z[b];
        }
    }
    if (!(H > 0.0)) return fit;
    fit.value = newton_leaf_value(G, H, s.lambda, s.l1);
    if (!slopes) return fit;

    // Centred ridge system: (M - Hz mu^T + rho I) w = -(Gz - G mu), mu = Hz / H.
    const double rho = s.ramp_lambda * std::max(double(m) / double(n_leaf), 1.0);
    std::vector<double> mu(m), rhs(m);
    for (uint64_t a = 0; a < m; ++a) mu[a] = hz[a] / H;
    for (uint64_t a = 0; a < m; ++a) {
        for (uint64_t b = 0; b < m; ++b) mm[a * m + b] -= hz[a] * mu[b];
        mm[a * m + a] += rho;
        rhs[a] = -(gz[a] - G * mu[a]);
    }
    const std::vector<double> w = solve_linear_system_or_zero(m, mm, rhs);
    fit.slopes.resize(m);
    for (uint64_t j = 0; j < m; ++j) {
        fit.slopes[j] = w[j] * inv_scale[j];
        fit.value -= w[j] * mu[j];
    }
    return fit;
}

}  // namespace korvane
