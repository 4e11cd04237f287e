/*
 * Scores margins against labels as one weighted mean, picking the formula by task name. The
 * pointwise losses share one averaging loop that takes the formula as a callable, while the pair
 * loss needs two rows for a term and so walks the rows itself. No state is kept between calls.
 */
#include "boost/tracked_loss.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "boost/gradients.hpp"
#include "numeric/row_weights.hpp"

namespace korvane {

namespace {

// Keeps both logarithms of log_loss finite: a margin of 1000 gives q = 1, held just below it, so a
// label of 0 costs about 34.5 instead of infinity.
constexpr double kProbFloor = 1e-15;
constexpr double kMeanFloor = 1e-15, kMeanCap = 1e15;

double squared_or_huber(double delta, double y, double p) {
    const double r = p - y;
    // The negated test sends a NaN delta to the squared error too. Only the Huber branch carries
    // the factor 0.5: at delta = 1, r = 3 costs 9 here and 1 * (3 - 0.5) = 2.5 there.
    if (!(delta > 0.0)) return r * r;
    const double a = std::fabs(r);
    return a <= delta ? 0.5 * r * r : delta * (a - 0.5 * delta);
}

double log_loss(double y, double p) {
    const double q = std::clamp(1.0 / (1.0 + std::exp(-p)), kProbFloor, 1.0 - kProbFloor);
    return -(y * std::log(q) + (1.0 - y) * std::log(1.0 - q));
}

double poisson_deviance(double y, double p) {
    const double e = std::exp(p);
    // std::clamp would hand a NaN back, so a NaN margin is scored at the cap, the same mean an
    // overflowing e^p gets.
    const double mu = std::isnan(e) ? kMeanCap : std::clamp(e, kMeanFloor, kMeanCap);
    // At y = 0 the product would be 0 * -inf = NaN; its limit is 0, which leaves a deviance of 2
    // mu.
    return 2.0 * (y > 0.0 ? y * std::log(y / mu) - (y - mu) : mu);
}

// Pointwise losses: one term per row.
template <class RowLoss>
double mean_loss(std::span<const double> y, std::span<const double> p, std::span<const double> w, RowLoss loss) {
    double total = 0.0, weight = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double l = loss(y[i], p[i]);
        // Unit weights keep the plain sum and count.
        total += w.empty() ? l : w[i] * l;
        weight += w.empty() ? 1.0 : w[i];
    }
    return y.empty() ? 0.0 : total / weight;
}

double rank_pair_loss(std::span<const double> y, std::span<const double> p, std::span<const double> w) {
    std::vector<std::size_t> pos, neg;
    for (std::size_t i = 0; i < y.size(); ++i)
        if (row_weight(w, i) > 0.0) (y[i] > 0.5 ? pos : neg).push_back(i);
    if (pos.empty() || neg.empty()) return 0.0;
    double total = 0.0, weight = 0.0;
    uint64_t key = 0;
    // The key advances on skipped rows as well, so a row's draw depends on its index and not on
    // how many rows before it had weight 0. Its wrap past 2^64 is defined for unsigned integers.
    for (std::size_t i = 0; i < y.size(); ++i, key += RANK_PARTNER_STEP) {
        const double wi = row_weight(w, i);
        if (wi == 0.0) continue;
        const bool is_pos = y[i] > 0.5;
        const auto& other = is_pos ? neg : pos;
        const std::size_t j = other[key % uint64_t(other.size())];
        const double margin = is_pos ? p[i] - p[j] : p[j] - p[i];
        // ln(1 + e^-m) without overflow for a large negative m.
        const double l = margin > 0.0 ? std::log1p(std::exp(-margin)) : -margin + std::log1p(std::exp(margin));
        total += wi * l;
        weight += wi;
    }
    return total / weight;
}

}  // namespace

double tracked_loss(const TrackedLossSettings& s, std::span<const double> y, std::span<const double> p,
                    std::span<const double> w) {
    if (s.task == "binary") return mean_loss(y, p, w, log_loss);
    if (s.task == "rank") return rank_pair_loss(y, p, w);
    if (s.task == "poisson") return mean_loss(y, p, w, poisson_deviance);
    const double delta = s.task == "regression" ? s.huber_delta : 0.0;
    return mean_loss(y, p, w, [delta](double yi, double pi) { return squared_or_huber(delta, yi, pi); });
}

}  // namespace korvane
