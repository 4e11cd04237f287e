/*
 * Chooses the rows a tree grows on and reweights some of them. goss_select ranks all rows, keeps
 * the top share and draws at random from the remainder. It scales the drawn gradients and hessians
 * in place, so calling it again on the same vectors would compound the weights.
 */
#include "boost/goss.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "numeric/descending_order.hpp"
#include "platform/parallel.hpp"

namespace korvane {

GossSettings goss_settings(const KorvaneModel& m) {
    return GossSettings{m.goss_mode == "classic", m.lambda_reg, m.goss_top_rate, m.goss_other_rate,
                        m.goss_anneal};
}

bool goss_applies(const KorvaneModel& m, uint64_t count) {
    return count == 1 && m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 &&
           !(m.bagging_temperature > 0.0) && !m.honest;
}

double goss_top_share(const GossSettings& s, uint64_t round, uint64_t n_rounds) {
    double a = s.top_rate;
    // Fades linearly: top_rate 0.2 and anneal 0.3 over 11 rounds give 0.5 at round 0, 0.35 at
    // round 5 and 0.2 at round 10. A single round is left out because it would divide 0 by 0.
    if (n_rounds != 1 && s.anneal > 0.0)
        a = std::clamp(a + s.anneal * (1.0 - double(round) / double(n_rounds - 1)), 0.01, 0.99);
    return std::clamp(a, 0.01, 0.99);
}

namespace {

// Rows a ranking task takes: the values are independent, so the chunks
// change nothing but who computes them.
constexpr std::size_t kRankChunkRows = 1 << 15;

}  // namespace

std::vector<uint32_t> goss_select(const GossSettings& s, uint64_t round, uint64_t n_rounds,
                                  platform::Rng& rng, std::span<double> grad, std::span<double> hess,
                                  GossScratch& scratch) {
    const uint64_t n = std::min(grad.size(), hess.size());
    platform::UninitialisedVector<double>& rank = scratch.rank;
    rank.resize(n);
    // The floor keeps the divisor positive for rows with zero hessian. NaN needs its own case
    // because std::max would return it.
    const double lam = std::isnan(s.lambda) ? 1e-6 : std::max(s.lambda, 1e-6);
    platform::parallel_for_sized(n, kRankChunkRows, kRankChunkRows, [&](std::size_t lo, std::size_t hi) {
        if (s.classic) {
            for (std::size_t i = lo; i < hi; ++i) rank[i] = std::abs(grad[i]);
        } else {
            for (std::size_t i = lo; i < hi; ++i) rank[i] = grad[i] * grad[i] / (lam + hess[i]);
        }
    });
    const double a = goss_top_share(s, round, n_rounds);
    const double b = std::clamp(s.other_rate, 0.0, 0.99);
    // At least one row is kept, however small the share.
    const uint64_t top = std::max<uint64_t>(1, saturating_floor_u64(a * double(n)));
    // `order` views the scratch buffer, and the partial shuffle below rearranges it in place.
    const std::span<uint32_t> order = descending_order(rank, scratch.order);

    const uint64_t n_top = std::min(n, top);
    const uint64_t o = saturating_floor_u64(b * double(n));
    uint64_t k = 0;
    if (o > 0 && top < n) {
        // Partial shuffle of the rest (the rows after the top ones).
        const uint64_t n_rest = n - top;
        // When the two shares exceed the whole, the draw stops at the rows that remain.
        k = std::min(n_rest, o);
        rng.partial_shuffle(order.subspan(top), k);
        // The drawn rest rows stand for all rest rows: weight (1 - a) / b.
        const double w = (1.0 - a) / b;
        // For n = 1000, a = 0.2 and b = 0.1, 200 rows are kept and 100 drawn with weight 8, so
        // they count as the 800 they were drawn from.
        if (w > 0.0 && w != 1.0)
            for (uint64_t i = top; i < top + k; ++i) {
                grad[order[i]] *= w;
                hess[order[i]] *= w;
            }
    }
    // If the top share covers every row, k is 0 and all n rows are returned in ranking order.
    return std::vector<uint32_t>(order.begin(), order.begin() + std::ptrdiff_t(n_top + k));
}

}  // namespace korvane
