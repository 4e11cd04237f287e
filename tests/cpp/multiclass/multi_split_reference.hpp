// A plain reference for the multi-output split searches, written apart from
// them: a partition is given row by row, its class sums are taken straight
// from the rows, and every partition of a feature is enumerated.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "numeric/class_newton.hpp"

namespace korvane::testing {

struct ReferenceSettings {
    double lambda = 1.0, gamma = 0.0, min_child_weight = 0.0, gain_penalty = 0.0;
    bool full_hessian = false;  // score with the coupled class Hessian
};

// Sums of one side of a partition.
struct SideSums {
    std::vector<double> g, h, p, c;
    explicit SideSums(uint64_t k) : g(k, 0.0), h(k, 0.0), p(k, 0.0), c(k * k, 0.0) {}
    void add(const ClassRowsFixture& fx, uint32_t r) {
        const uint64_t k = fx.k;
        for (uint64_t q = 0; q < k; ++q) {
            g[q] += fx.grad[q * fx.n + r];
            h[q] += fx.hess[q * fx.n + r];
            p[q] += fx.probs[r * k + q];
            for (uint64_t l = 0; l < k; ++l) c[q * k + l] += fx.probs[r * k + q] * fx.probs[r * k + l];
        }
    }
    double score(const ReferenceSettings& s) const {
        const uint64_t k = g.size();
        if (s.full_hessian) {
            std::vector<double> a(k * k), rhs(k);
            return newton_gain_full(g, p, c, a, s.lambda, rhs);
        }
        double t = 0.0;
        for (uint64_t q = 0; q < k; ++q) t += g[q] * g[q] / (h[q] + s.lambda);
        return t;
    }
    double hess_total() const {
        double t = 0.0;
        for (double x : h) t += x;
        return t;
    }
};

// The gain of sending the rows with goes_left(r) left; -inf when a side's
// hessian total is below min_child_weight or the gain is not finite.
inline double reference_partition_gain(const ClassRowsFixture& fx, const std::vector<uint32_t>& rows,
                                       const std::function<bool(uint32_t)>& goes_left,
                                       const ReferenceSettings& s, double missing_penalty) {
    const uint64_t k = fx.k;
    SideSums left(k), right(k), node(k);
    for (uint32_t r : rows) {
        (goes_left(r) ? left : right).add(fx, r);
        node.add(fx, r);
    }
    const double none = -std::numeric_limits<double>::infinity();
    if (left.hess_total() < s.min_child_weight || right.hess_total() < s.min_child_weight) return none;
    double gain = 0.5 * (left.score(s) + right.score(s) - node.score(s)) - s.gamma;
    if (s.gain_penalty > 0.0) {
        double v = 0.0;
        for (uint64_t q = 0; q < k; ++q)
            v += 1.0 / (left.h[q] + s.lambda) + 1.0 / (right.h[q] + s.lambda) - 1.0 / (node.h[q] + s.lambda);
        gain -= s.gain_penalty * 0.5 * v;
    }
    gain -= missing_penalty;
    return std::isfinite(gain) ? gain : none;
}

// 0.5 ln(1 + H) when the feature's missing rows hold some, not all, of H.
inline double reference_missing_penalty(const ClassRowsFixture& fx, const std::vector<uint32_t>& rows,
                                        const std::vector<uint16_t>& column) {
    double total = 0.0, missing = 0.0;
    for (uint32_t r : rows)
        for (uint64_t q = 0; q < fx.k; ++q) {
            total += fx.hess[q * fx.n + r];
            if (column[r] == MISSING_BIN) missing += fx.hess[q * fx.n + r];
        }
    return missing > 1e-12 && total - missing > 1e-12 ? 0.5 * std::log(1.0 + total) : 0.0;
}

// The best gain over every threshold (numeric) or every subset of the
// present categories (categorical), with missing rows on either side.
inline double reference_best_gain(const ClassRowsFixture& fx, const std::vector<uint32_t>& rows,
                                  const std::vector<uint16_t>& column, uint16_t n_bins, bool categorical,
                                  const ReferenceSettings& s) {
    const double pen = reference_missing_penalty(fx, rows, column);
    double best = -std::numeric_limits<double>::infinity();
    auto consider = [&](const std::function<bool(uint16_t)>& bin_left) {
        for (int missing_left = 0; missing_left < 2; ++missing_left) {
            const double g = reference_partition_gain(
                fx, rows,
                [&](uint32_t r) { return column[r] == MISSING_BIN ? missing_left == 1 : bin_left(column[r]); },
                s, pen);
            best = std::fmax(best, g);
        }
    };
    if (!categorical) {
        for (uint16_t t = 0; t + 1 < n_bins; ++t) consider([t](uint16_t b) { return b <= t; });
        return best;
    }
    std::vector<uint16_t> present;
    for (uint16_t b = 0; b < n_bins; ++b)
        for (uint32_t r : rows)
            if (column[r] == b) {
                present.push_back(b);
                break;
            }
    const uint64_t m = present.size();
    if (m < 2) return best;
    for (uint64_t mask = 1; mask + 1 < (uint64_t{1} << m); ++mask)
        consider([&](uint16_t b) {
            for (uint64_t i = 0; i < m; ++i)
                if (present[i] == b) return ((mask >> i) & 1u) != 0;
            return false;
        });
    return best;
}

}  // namespace korvane::testing
