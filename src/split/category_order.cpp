#include "split/category_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>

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

std::optional<std::vector<CategoryStat>> category_ordering_of_kind(const std::vector<CategoryStat>& stats,
                                                                   uint64_t q, double mu, double w, unsigned kind) {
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

std::vector<bool> coarse_bin_groups(const std::vector<CategoryStat>& items, uint64_t q) {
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

}  // namespace korvane
