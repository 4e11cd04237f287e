#include "boost/hessian_floor_check.hpp"

#include <algorithm>
#include <cmath>

#include "boost/base_scores.hpp"
#include "boost/gradients.hpp"
#include "grow/node_steps.hpp"

namespace korvane {

std::optional<SplitSumExcess> hessian_floor_shortfall(const KorvaneModel& m, std::span<const double> y,
                                                      std::span<const double> init_score,
                                                      std::span<const double> weights) {
    const bool poisson = m.task == "poisson";
    if (m.task == "binary" || m.task == "rank" || m.task == "multiclass" || y.empty()) return std::nullopt;
    const std::size_t n = y.size();
    if (poisson && init_score.size() >= n) return std::nullopt;
    // Without weights the squared-error sum is the row count.
    if (!poisson && weights.empty()) return std::nullopt;

    // Weight total and the labels' weighted mean, as the base score takes it.
    double W = 0.0, wy = 0.0;
    std::size_t w_row = 0, y_row = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights.empty() ? 1.0 : weights[i];
        W += w;
        wy += w * y[i];
        if (!weights.empty() && w > weights[w_row]) w_row = i;
        if (y[i] > y[y_row]) y_row = i;
    }
    // Hessian per unit of weight, the same on every row at the start.
    double h = 1.0;
    if (poisson) {
        const double mean = W > 0.0 ? wy / W : 0.0;
        h = std::clamp(std::exp(poisson_start_margin(mean)), POISSON_HESSIAN_FLOOR, POISSON_MEAN_CAP);
    }
    const double need = 2.0 * MIN_CHILD_WEIGHT_FLOOR, H = h * W;
    const double mcw = std::isnan(m.min_child_weight) ? 0.0 : m.min_child_weight;
    if (!(H < need) || !(2.0 * mcw < H)) return std::nullopt;

    // The size named is the one at which a row of the average hessian
    // meets the floor alone: below twice the floor no split is possible,
    // and a little above it only a few; from there on single rows count.
    const double fits = double(n) * MIN_CHILD_WEIGHT_FLOOR;
    SplitSumExcess e;
    if (!weights.empty() && h * double(n) >= need) {
        e.source = SplitSumSource::Weights;
        e.row = w_row;
        e.value = weights[w_row];
        e.accepted = e.value * (fits / H);
    } else {
        // Labels scaled by k move the starting mean by k (above the floor).
        e.source = SplitSumSource::Labels;
        e.row = y_row;
        e.value = y[y_row];
        e.accepted = e.value * (fits / W) / (wy / W);
    }
    return e;
}

}  // namespace korvane
