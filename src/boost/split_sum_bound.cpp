#include "boost/split_sum_bound.hpp"

#include <algorithm>
#include <cmath>

#include "boost/base_scores.hpp"
#include "boost/gradients.hpp"

namespace korvane {

namespace {

// Sizes are compared at 2^-600 of themselves (products of two at 2^-1200),
// so that no sum of finite inputs overflows on the way to its verdict. A
// term that underflows there is below about 4e53, and 2^32 of them stay far
// under the bound.
constexpr double kDown = 0x1p-600;
constexpr double kLimit1 = kSplitSumLimit * kDown;          // one scaled factor
constexpr double kLimit2 = kSplitSumLimit * kDown * kDown;  // a scaled product
// Small sizes are compared at 2^600 of themselves, above the subnormals.
constexpr double kUp = 0x1p600;

double weight_of(std::span<const double> w, std::size_t i) {
    if (w.empty()) return 1.0;
    return std::isfinite(w[i]) && w[i] > 0.0 ? w[i] : 0.0;
}

// The labels' (weighted) mean, as the base score takes it, scaled by
// `scale` (kDown or kUp); weights are divided by their largest first so
// that no product overflows.
double scaled_mean(std::span<const double> y, std::span<const double> w, double scale) {
    double w_max = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) w_max = std::max(w_max, weight_of(w, i));
    double sw = 0.0, swy = 0.0;
    if (!w.empty() && w_max > 0.0)
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double u = weight_of(w, i) / w_max;
            sw += u;
            swy += u * (y[i] * scale);
        }
    if (sw > 0.0) return swy / sw;
    double sum = 0.0;
    for (double v : y) sum += v * scale;
    return y.empty() ? 0.0 : sum / double(y.size());
}

// Signed gradient per unit weight at row i, scaled by kDown; `both` marks a
// task whose sign is not known before training (the size then counts on
// either side).
struct ScaledGradient {
    double g = 0.0;
    bool both = false;
};

}  // namespace

std::optional<SplitSumExcess> split_sum_excess(const KorvaneModel& m, std::span<const double> y,
                                               std::span<const double> init_score,
                                               std::span<const double> weights) {
    if (m.task == "multiclass" || y.empty()) return std::nullopt;
    const std::size_t n = y.size();
    const bool margins = init_score.size() >= n;
    const bool regression = m.task == "regression", poisson = m.task == "poisson";
    const bool binary = m.task == "binary", rank = m.task == "rank";

    double w_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) w_max = std::max(w_max, weight_of(weights, i));
    bool rank_pairs = false;
    if (rank) {
        bool pos = false, neg = false;
        for (std::size_t i = 0; i < n; ++i) (y[i] > 0.5 ? pos : neg) = true;
        rank_pairs = pos && neg;
    }
    // The start where no margins are given: the mean for "regression", its
    // logarithm for "poisson", the constructor's base score for the default
    // branch ("binary" and "rank" do not need one).
    const double mean_s = (regression || poisson) && !margins ? scaled_mean(y, weights, kDown) : 0.0;
    const double base_s = regression ? mean_s : m.base_score * kDown;
    const double base_mu = poisson ? std::min(std::exp(poisson_start_margin(mean_s / kDown)), POISSON_MEAN_CAP) : 0.0;

    auto gradient = [&](std::size_t i) -> ScaledGradient {
        if (binary) return {kDown, true};  // |p - y| <= 1
        // A pair's gradient counts at the partner's weight; one class alone
        // falls back to p - y.
        if (rank) return {rank_pairs ? std::max(w_max, 1.0) * kDown : (1.0 + std::fabs(y[i])) * kDown, true};
        if (poisson) {
            double mu = base_mu;
            if (margins) {
                const double e = std::exp(init_score[i]);
                mu = std::isnan(e) ? POISSON_MEAN_CAP : std::min(e, POISSON_MEAN_CAP);
            }
            return {mu * kDown - y[i] * kDown, false};
        }
        double g = (margins ? init_score[i] * kDown : base_s) - y[i] * kDown;
        // Huber's gradient is the residual clipped at the delta.
        if (regression && m.huber_delta > 0.0) g = std::clamp(g, -m.huber_delta * kDown, m.huber_delta * kDown);
        return {g, false};
    };

    // Over all rows: the positive and negative weighted terms (P, N), the
    // largest per-unit gradient and the weight total; the same with every
    // weight 1, which tells whether the weights carry the excess.
    double P = 0.0, N = 0.0, g_max = 0.0, W = 0.0, Pu = 0.0, Nu = 0.0, term_max = -1.0;
    std::size_t term_row = 0, g_row = 0, w_row = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weight_of(weights, i);
        const ScaledGradient sg = gradient(i);
        const double a = std::fabs(sg.g), t = (w * kDown) * a;
        if (sg.g > 0.0 || sg.both) P += t, Pu += a;
        if (sg.g < 0.0 || sg.both) N += t, Nu += a;
        if (t > term_max) term_max = t, term_row = i;
        if (a > g_max) g_max = a, g_row = i;
        if (w > weight_of(weights, w_row)) w_row = i;
        W += w * kDown;
    }
    const double sums = std::max(P, N) / kLimit2, row = g_max / kLimit1, total = W / kLimit1;
    const double excess = std::max({sums, row, total});
    if (!(excess > 1.0)) return std::nullopt;

    SplitSumExcess e;
    // "binary" gradients and rank pairs are at most 1 per unit of weight:
    // only the weights can carry them past the bound.
    const bool label_free = binary || (rank && rank_pairs);
    if (!weights.empty() && total >= std::max(sums, row)) {
        e.source = SplitSumSource::Weights;
        e.row = w_row;
    } else {
        e.row = sums >= row ? term_row : g_row;
        const double unit = std::max({std::max(Pu, Nu) / kLimit1, row, double(n) * kDown / kLimit1});
        if (!weights.empty() && (label_free || !(unit > 1.0)))
            e.source = SplitSumSource::Weights;
        else if (margins && !poisson && std::fabs(init_score[e.row]) > std::fabs(y[e.row]))
            e.source = SplitSumSource::Margins;
        else
            e.source = SplitSumSource::Labels;
    }
    e.value = e.source == SplitSumSource::Weights ? weights[e.row]
              : e.source == SplitSumSource::Margins ? init_score[e.row]
                                                    : y[e.row];
    e.accepted = std::fabs(e.value) / excess;
    return e;
}

std::optional<SplitSumExcess> split_sum_shortfall(const KorvaneModel& m, std::span<const double> y,
                                                  std::span<const double> init_score,
                                                  std::span<const double> weights) {
    // Squared error: "regression", and any task string not named, which
    // starts from the constructor's base score instead of the mean.
    if (m.task == "binary" || m.task == "poisson" || m.task == "rank" || m.task == "multiclass" || y.empty())
        return std::nullopt;
    const bool regression = m.task == "regression";
    const std::size_t n = y.size();
    const bool margins = init_score.size() >= n;
    constexpr double kSmall = 0x1p-400;
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::fabs(y[i]) < kSmall) || (margins && !(std::fabs(init_score[i]) < kSmall))) return std::nullopt;
    // Sizes at 2^600 of themselves, where none of these small terms is
    // subnormal and none passes 2^200.
    const double start = regression ? scaled_mean(y, weights, kUp) : m.base_score * kUp;
    double Pw = 0.0, Nw = 0.0, t_max = -1.0;
    std::size_t g_row = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double g = (margins ? init_score[i] * kUp : start) - y[i] * kUp;
        if (regression && m.huber_delta > 0.0) g = std::clamp(g, -m.huber_delta * kUp, m.huber_delta * kUp);
        const double a = std::fabs(g), t = weight_of(weights, i) * a;
        (g > 0.0 ? Pw : Nw) += t;
        if (t > t_max) t_max = t, g_row = i;
    }
    // The gains are made of the weighted sums: weights that lift them make
    // the gains whole, and light weights take them further down.
    const double floor = kSplitSumFloor * kUp, weighted = std::max(Pw, Nw);
    if (!(weighted > 0.0) || !(weighted < floor)) return std::nullopt;
    SplitSumExcess e;
    e.row = g_row;
    e.source = margins && std::fabs(init_score[g_row]) > std::fabs(y[g_row]) ? SplitSumSource::Margins
                                                                              : SplitSumSource::Labels;
    e.value = e.source == SplitSumSource::Margins ? init_score[g_row] : y[g_row];
    e.accepted = std::fabs(e.value) * (floor / weighted);
    return e;
}

}  // namespace korvane
