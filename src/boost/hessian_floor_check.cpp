#include "boost/hessian_floor_check.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/gradients.hpp"
#include "boost/row_partition.hpp"
#include "boost/split_audit.hpp"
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

namespace {

// The rows every tree of a fit on all of `data` holds out to check its
// splits, where a split they cannot score gains nothing (the combining
// modes 1 and 2); 0 where some tree might grow without them.
uint64_t rows_held_out_by_every_tree(const KorvaneModel& m, const BinnedData& data, uint64_t n) {
    const bool every_row_and_column = !(m.subsample_rate < 1.0) && !m.use_bootstrap && !(m.goss_top_rate > 0.0) &&
                                      !(m.goss_other_rate > 0.0) && !(m.bagging_temperature > 0.0) &&
                                      !(m.colsample_bytree < 1.0);
    if (m.grow_policy != "depthwise" || !m.phase_schedule.empty() || m.extra_trees || m.honest ||
        m.max_depth == 0 || !every_row_and_column)
        return 0;
    const std::vector<uint8_t> mask(data.n_features, 1);
    const Audit a = tree_audit(audit_settings(m), true, false, data, mask, n);
    if (!a.active || (a.mode != 1 && a.mode != 2)) return 0;
    return audit_hold_count(a.fraction, n);
}

}  // namespace

std::optional<SplitSumExcess> held_out_floor_shortfall(const KorvaneModel& m, const BinnedData& data,
                                                       std::span<const double> y,
                                                       std::span<const double> hessians,
                                                       std::span<const double> weights) {
    const std::size_t n = hessians.size();
    if (m.task == "multiclass" || n == 0 || y.size() < n) return std::nullopt;
    const double need = 2.0 * MIN_CHILD_WEIGHT_FLOOR;
    const double mcw = std::isnan(m.min_child_weight) ? 0.0 : m.min_child_weight;
    double H = 0.0;
    for (double h : hessians) H += h;
    // What the floor forbids where min_child_weight alone would not.
    const auto floor_binds = [&](double sum) { return sum < need && 2.0 * mcw < sum; };
    bool short_of_floor = floor_binds(H);
    if (!short_of_floor) {
        const uint64_t q = rows_held_out_by_every_tree(m, data, n);
        if (q == 0 || q >= n) return std::nullopt;
        // The heaviest q rows hold at least their share of the sum: most
        // fits end here, without sorting the rows.
        if (!(H * (double(q) / double(n)) < need)) return std::nullopt;
        std::vector<double> heaviest(hessians.begin(), hessians.end());
        std::nth_element(heaviest.begin(), heaviest.begin() + std::ptrdiff_t(q), heaviest.end(), std::greater<>());
        double Hq = 0.0;
        for (std::size_t i = 0; i < q; ++i) Hq += heaviest[i];
        short_of_floor = floor_binds(Hq);
    }
    if (!short_of_floor) return std::nullopt;

    // About the size at which a row of the average hessian meets the floor
    // alone, every row of the named input scaled alike. A "rank" pair
    // counts at the product of its rows' weights: its hessians scale with
    // the square of theirs.
    double scale = double(n) * MIN_CHILD_WEIGHT_FLOOR / H;
    if (m.task == "rank") scale = std::sqrt(scale);
    SplitSumExcess e;
    if (!weights.empty()) {
        e.source = SplitSumSource::Weights;
        e.row = std::size_t(std::max_element(weights.begin(), weights.begin() + std::ptrdiff_t(n)) - weights.begin());
        e.value = weights[e.row];
    } else if (m.task == "poisson") {
        e.source = SplitSumSource::Labels;
        e.row = std::size_t(std::max_element(y.begin(), y.begin() + std::ptrdiff_t(n)) - y.begin());
        e.value = y[e.row];
    } else if (m.task == "binary" && m.class_weights.size() >= 2) {
        e.source = SplitSumSource::ClassWeights;
        e.row = m.class_weights[1] > m.class_weights[0] ? 1 : 0;
        e.value = m.class_weights[e.row];
    } else {
        return std::nullopt;
    }
    e.accepted = e.value * scale;
    return e;
}

std::optional<SplitSumExcess> class_floor_shortfall(const KorvaneModel& m,
                                                    std::span<const double> class_hessian_sums, uint64_t n_rows) {
    const std::span<const double> cw = m.class_weights;
    if (class_hessian_sums.empty() || cw.size() != class_hessian_sums.size() || n_rows == 0) return std::nullopt;
    const double need = 2.0 * MIN_CHILD_WEIGHT_FLOOR;
    const double mcw = std::isnan(m.min_child_weight) ? 0.0 : m.min_child_weight;
    double heaviest = 0.0;
    for (double H : class_hessian_sums) {
        if (!(H < need && 2.0 * mcw < H)) return std::nullopt;
        heaviest = std::max(heaviest, H);
    }
    SplitSumExcess e;
    e.source = SplitSumSource::ClassWeights;
    e.row = std::size_t(std::max_element(cw.begin(), cw.end()) - cw.begin());
    e.value = cw[e.row];
    e.accepted = e.value * (double(n_rows) * MIN_CHILD_WEIGHT_FLOOR / heaviest);
    return e;
}

}  // namespace korvane
