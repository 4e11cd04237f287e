#include "multiclass/vector_leaf_guard.hpp"

#include <cmath>
#include <stdexcept>

#include "leaves/leaf_newton.hpp"
#include "multiclass/class_labels.hpp"
#include "tree/monotone_order.hpp"
#include "tree/score_update.hpp"

namespace korvane {

namespace {

// Halvings before a leaf's step is dropped altogether.
constexpr int kMaxHalvings = 40;
// A rise of the leaf's loss below this much per unit of row weight is
// rounding, not overshoot.
constexpr double kRiseTolerance = 1e-9;

// log(1 + p (e^m - 1)): a row's log-sum after class c (probability p)
// moves by m. When the other classes' share has rounded away it is p e^m.
double moved_log_sum(double p, double m) {
    const double moved = p * std::expm1(m);
    return moved > -1.0 ? std::log1p(moved) : std::log(p) + m;
}

// A node's output scaled by f: value, leaf terms and lookup.
void scale_node(DecisionTree& tree, uint64_t v, double f) {
    tree.values[v] *= f;
    scale_leaf_terms(tree, v, f);
    if (v < tree.cat_lookups.size() && tree.cat_lookups[v]) {
        for (double& b : tree.cat_lookups[v]->bin_values) b *= f;
        tree.cat_lookups[v]->default_value *= f;
    }
}

// An upper bound on the loss change of a leaf's rows when class c moves by
// m, from the leaf's row weight W and its sums of weight x probability and
// weight x target. log(1 + x) <= x gives (e^m - 1) sum w p - m sum w t,
// tight where the class's probabilities are tiny. A row's change is convex
// in m with slope w (p - t) at 0 and curvature w q (1 - q), q its
// probability moved by s between 0 and m; with G = sum w (p - t),
// q (1 - q) <= 1/4 gives G m + W m^2 / 8, an upward step leaves
// 1 - q <= 1 - p, giving G m + (W - sum w p) m^2 / 2; a downward one
// q <= p, giving G m + sum w p m^2 / 2, and 1 - q <= (1 - p) e^-s, giving
// G m + (e^-m - 1 + m) (W - sum w p).
double constant_step_bound(double m, double W, double wp, double wt) {
    const double G = wp - wt, rest = W - wp;
    double bound = std::expm1(m) * wp - m * wt;
    auto tighten = [&](double b) {
        if (b < bound) bound = b;
    };
    tighten(G * m + W * m * m / 8.0);
    if (m > 0.0) {
        tighten(G * m + rest * m * m / 2.0);
    } else {
        tighten(G * m + wp * m * m / 2.0);
        tighten(G * m + (std::expm1(-m) + m) * rest);
    }
    return bound;
}

}  // namespace

std::vector<double> guard_class_step(const ClassStepRound& round, uint64_t c, DecisionTree& tree,
                                     std::span<const uint32_t> sample, double step_scale,
                                     std::span<double> outputs, std::span<const uint32_t> leaf_of) {
    const uint64_t n = round.binned.n_rows;
    if (leaf_of.size() < n) throw std::logic_error("class step guard: buffers do not cover the rows");
    ClassLeafSums sums;
    const ClassSumRound sum_round{round.probs, round.labels, round.targets};
    class_leaf_sums(leaf_of.first(n), sample, {}, {}, tree.values.size(), &sum_round, c, sums);
    return guard_class_step(round, c, tree, sample, step_scale, outputs, leaf_of, sums);
}

std::vector<double> guard_class_step(const ClassStepRound& round, uint64_t c, DecisionTree& tree,
                                     std::span<const uint32_t> sample, double step_scale,
                                     std::span<double> outputs, std::span<const uint32_t> leaf_of,
                                     const ClassLeafSums& sums) {
    const uint64_t K = round.targets.n_classes, n = round.binned.n_rows, n_nodes = tree.values.size();
    if (c >= K || outputs.size() < n || leaf_of.size() < n || round.probs.size() / K < n || round.labels.size() < n)
        throw std::logic_error("class step guard: buffers do not cover the rows");
    const double t = round.temperature;
    // The training softmax divides the margins by its temperature.
    const double w = std::fabs(t - 1.0) < 1e-9 || !(t > 0.0) ? step_scale : step_scale / t;
    // Lookups and leaf terms make a leaf's output vary by row; otherwise
    // every row of a leaf takes its value.
    bool by_row = !tree.ramp_slopes.empty() || !tree.leaf_pair_slopes.empty() || !tree.quad_slopes.empty();
    for (const auto& lookup : tree.cat_lookups) by_row = by_row || lookup.has_value();
    if (by_row) tree_values_binned(tree, round.binned, outputs.first(n));
    auto output = [&](uint32_t r) { return by_row ? outputs[r] : tree.values[leaf_of[r]]; };

    // The loss change of row r when class c moves by f x its step.
    auto rise = [&](uint32_t r, double f) {
        const uint64_t y = class_of_label(round.labels[r]);
        const double m = f * w * output(r);
        return class_row_weight(round.targets, y) *
               (moved_log_sum(round.probs[uint64_t(r) * K + c], m) - class_target(round.targets, y, c) * m);
    };
    // Per leaf, apart for the rows of class c (at 2 v + 1) and the others
    // (at 2 v), whose probabilities differ most: the row weight, and the
    // sums of weight x probability and weight x target, which bound a
    // constant step's change from above (constant_step_bound). Leaves below
    // the tolerance by the sum of the two bounds need no row-by-row look.
    if (sums.weight.size() < n_nodes || sums.part_weight.size() < 2 * n_nodes)
        throw std::logic_error("class step guard: sums do not cover the nodes");
    const std::vector<double>& weight = sums.weight;
    const std::vector<double>& part_weight = sums.part_weight;
    const std::vector<double>& wp = sums.part_wp;
    const std::vector<double>& wt = sums.part_wt;
    std::vector<double> change(by_row ? n_nodes : 0, 0.0);
    if (by_row)
        for (uint32_t r : sample) change[leaf_of[r]] += rise(r, 1.0);
    std::vector<uint32_t> at(n_nodes, 0);  // position + 1 of a leaf among the looked-at ones
    std::vector<uint32_t> looked;
    for (uint64_t v = 0; v < n_nodes; ++v) {
        if (weight[v] == 0.0) continue;
        const double m = w * tree.values[v];
        const double bound = by_row ? change[v]
                                    : constant_step_bound(m, part_weight[2 * v], wp[2 * v], wt[2 * v]) +
                                          constant_step_bound(m, part_weight[2 * v + 1], wp[2 * v + 1], wt[2 * v + 1]);
        // A NaN bound (a non-finite output) is left to the fit's own checks.
        if (!(bound > kRiseTolerance * weight[v])) continue;
        looked.push_back(uint32_t(v));
        at[v] = uint32_t(looked.size());
    }
    if (looked.empty()) return {};
    std::vector<std::vector<uint32_t>> rows(looked.size());
    for (uint32_t r : sample)
        if (at[leaf_of[r]] != 0) rows[at[leaf_of[r]] - 1].push_back(r);
    std::vector<uint32_t> shrunk;
    std::vector<std::vector<uint32_t>> shrunk_rows;
    for (uint64_t q = 0; q < looked.size(); ++q) {
        const uint32_t v = looked[q];
        if (!by_row) {
            double sum = 0.0;
            for (uint32_t r : rows[q]) sum += rise(r, 1.0);
            if (!(sum > kRiseTolerance * weight[v])) continue;
        }
        shrunk.push_back(v);
        shrunk_rows.push_back(std::move(rows[q]));
    }
    if (shrunk.empty()) return {};
    std::vector<double> factors(n_nodes, 1.0);
    for (uint64_t q = 0; q < shrunk.size(); ++q) {
        const std::vector<uint32_t>& leaf_rows = shrunk_rows[q];
        const uint32_t v = shrunk[q];
        double f = 1.0;
        int halvings = 0;
        for (; halvings < kMaxHalvings; ++halvings) {
            f *= 0.5;
            double sum = 0.0;
            for (uint32_t r : leaf_rows) sum += rise(r, f);
            if (!(sum > kRiseTolerance * weight[v])) break;
        }
        if (halvings == kMaxHalvings) f = 0.0;
        factors[v] = f;
        scale_node(tree, v, f);
    }
    // A shrunk leaf may fall past a neighbour along a constrained feature.
    keep_monotone_order(tree, round.monotone, round.binned.is_categorical);
    return factors;
}

}  // namespace korvane
