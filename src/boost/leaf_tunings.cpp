#include "boost/leaf_tunings.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "boost/eval_metrics.hpp"
#include "boost/round_gradients.hpp"
#include "platform/parallel.hpp"
#include "predict/predict_raw.hpp"
#include "predict/predict_soft.hpp"

namespace korvane {

namespace {

constexpr double kAutoBandwidths[] = {0.3, 0.5, 0.8, 1.2};
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kChunkRows = 256;

double tree_scale(const KorvaneModel& m, std::size_t t) {
    return t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] * m.learning_rate : m.learning_rate;
}

bool eval_usable(const EvalSet* eval, std::span<const double> eval_rows, uint64_t width) {
    return eval != nullptr && eval->n_rows > 0 && width > 0 && eval_rows.size() == eval->n_rows * width;
}

// The leaf-linear tuning needs raw rows whose columns are the binned ones.
bool raw_matches_bins(const PostFitInputs& in) { return in.n_raw > 0 && in.n_raw == in.data.n_features; }

// The rows the soft tuning routes: the widened ones when the bins hold
// derived columns, else the raw ones.
struct SoftRows {
    std::span<const double> train;
    std::span<const double> eval;
    uint64_t width = 0;
};

SoftRows soft_rows(const PostFitInputs& in) {
    if (in.wide.width > 0) return {in.wide.train, in.wide.eval, in.wide.width};
    const EvalSet* e = in.rows.eval;
    return {in.raw_x, e ? std::span<const double>(e->raw_x) : std::span<const double>(), in.n_raw};
}

// Whether rows of this width hold every column of the bins but the virtual
// ones, which the evaluators compute from the row.
bool rows_hold_bin_columns(const BinnedData& data, uint64_t width) {
    if (width == 0) return false;
    if (data.virtual_defs.empty()) return width == data.n_features;
    return data.virtual_first_id == width && data.n_features == width + data.virtual_defs.size();
}

bool auc_metric(const KorvaneModel& m) {
    std::string metric = m.eval_metric;
    for (char& ch : metric) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return metric == "auc" || metric == "1-auc" || metric == "roc_auc";
}

// The loss difference below which leaf terms do not pay.
double leaf_term_tolerance(const KorvaneModel& m, const EvalSet& eval, double without) {
    if (m.task == "binary" && auc_metric(m)) {
        const uint64_t rows = std::min<uint64_t>(eval.n_rows, eval.y.size());
        uint64_t positives = 0;
        for (uint64_t j = 0; j < rows; ++j) positives += eval.y[j] > 0.5;
        const uint64_t negatives = eval.n_rows > positives ? eval.n_rows - positives : 0;
        return 1.0 / std::max(double(positives) * double(negatives), 1.0);
    }
    return 0.0005 * std::max(std::abs(without), 1e-12);
}

std::vector<std::vector<double>> clone_tree_vectors(const std::vector<DecisionTree>& trees,
                                                    std::vector<double> DecisionTree::* field) {
    std::vector<std::vector<double>> out;
    out.reserve(trees.size());
    for (const DecisionTree& t : trees) out.push_back(t.*field);
    return out;
}

void put_back(std::vector<DecisionTree>& trees, std::vector<double> DecisionTree::* field,
              const std::vector<std::vector<double>>& saved) {
    for (std::size_t i = 0; i < trees.size() && i < saved.size(); ++i) trees[i].*field = saved[i];
}

std::span<const double> row_of(const SoftRows& r, uint64_t i) { return r.train.subspan(i * r.width, r.width); }

// Every row's soft output of one tree.
void soft_outputs(const DecisionTree& t, const PostFitInputs& in, const SoftRows& r, std::span<const double> scales,
                  double b, std::span<double> out) {
    platform::parallel_for(0, in.rows.n_rows(), kChunkRows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = tree_value_soft(t, in.data, row_of(r, i), scales, b);
    });
}

// Whether the refit sets this node's output: a leaf without lookup, whose
// output is its value plus terms the refit keeps.
bool refits_value(const DecisionTree& t, uint64_t n) {
    return t.split_features[n] == LEAF_FEATURE && !(n < t.cat_lookups.size() && t.cat_lookups[n]);
}

// Every row's soft output of one tree (summed over its ends in the walk's
// order, as tree_value_soft sums them) and the part of it that the refit
// keeps: leaf terms, lookup cells and the values of internal ends, weighted
// by their shares. The leaf values are fitted on top of that part, so that
// no term is counted twice.
void soft_outputs_kept(const DecisionTree& t, const PostFitInputs& in, const SoftRows& r,
                       std::span<const double> scales, double b, std::span<double> out, std::span<double> kept) {
    platform::parallel_for(0, in.rows.n_rows(), kChunkRows, [&](std::size_t lo, std::size_t hi) {
        std::vector<std::pair<uint64_t, double>> ends;
        for (std::size_t i = lo; i < hi; ++i) {
            const std::span<const double> row = row_of(r, i);
            soft_route_ends(t, in.data, row, scales, b, ends);
            double sum = 0.0, keep = 0.0;
            for (const auto& [node, w] : ends) {
                const bool leaf = t.split_features[node] == LEAF_FEATURE;
                const double whole = leaf ? leaf_value_raw(t, node, in.data, row) : t.values[node];
                sum += w * whole;
                // A leaf without terms keeps exactly nothing.
                keep += w * (refits_value(t, node) ? whole - t.values[node] : whole);
            }
            out[i] = sum;
            kept[i] = keep;
        }
    });
}

// One tree's leaves refit from the soft shares of every row.
void refit_soft_leaves(DecisionTree& t, const KorvaneModel& m, const PostFitInputs& in, const SoftRows& r,
                       std::span<const double> scales, double b, std::span<const double> g,
                       std::span<const double> h) {
    const uint64_t n_nodes = t.split_features.size();
    std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0), C(n_nodes, 0.0);
    std::vector<std::pair<uint64_t, double>> ends;
    for (uint64_t i = 0; i < in.rows.n_rows(); ++i) {
        // A row of weight 0 (g and h are already weighted) adds no count to
        // the small-leaf ridge either.
        if (!in.rows.counts(i)) continue;
        soft_route_ends(t, in.data, row_of(r, i), scales, b, ends);
        for (const auto& [node, w] : ends) {
            G[node] += w * g[i];
            H[node] += w * h[i];
            C[node] += w;
        }
    }
    const double l1 = m.l1_reg;
    for (uint64_t j = 0; j < n_nodes; ++j) {
        if (t.split_features[j] != LEAF_FEATURE || !(H[j] > 0.0)) continue;
        double g1 = G[j];
        if (l1 > 0.0) g1 = g1 > l1 ? g1 - l1 : (g1 < -l1 ? g1 + l1 : 0.0);
        const double n = std::max(C[j], 1e-9);
        t.values[j] = -g1 / (H[j] + m.lambda_reg * std::max(10.0 / n, 1.0));
        if (j < t.node_h_sum.size()) t.node_h_sum[j] = H[j];
        if (j < t.node_count.size())
            t.node_count[j] = static_cast<uint32_t>(std::min(std::round(n), double(UINT32_MAX)));
    }
}

}  // namespace

std::vector<double> soft_bandwidth_candidates(double setting) {
    if (setting < 0.0) return std::vector<double>(std::begin(kAutoBandwidths), std::end(kAutoBandwidths));
    return {setting};
}

double eval_loss_at_bandwidth(const KorvaneModel& m, const BinnedData& binned, const EvalSet* eval,
                              std::span<const double> eval_rows, std::optional<std::span<const double>> eval_start,
                              uint64_t width, std::span<const double> scales, double bandwidth) {
    if (!eval_usable(eval, eval_rows, width)) return kInf;
    const uint64_t n = eval->n_rows;
    std::vector<double> s = eval_start && eval_start->size() == n
                                ? std::vector<double>(eval_start->begin(), eval_start->end())
                                : std::vector<double>(n, m.base_score);
    platform::parallel_for(0, n, kChunkRows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
            const std::span<const double> row = eval_rows.subspan(j * width, width);
            for (std::size_t t = 0; t < m.trees.size(); ++t) {
                const double v = bandwidth > 0.0 ? tree_value_soft(m.trees[t], binned, row, scales, bandwidth)
                                                 : tree_value_raw(m.trees[t], 0, binned, row);
                s[j] += tree_scale(m, t) * v;
            }
        }
    });
    return eval_loss(EvalLossSettings{m.task, m.eval_metric}, eval->y, s, n);
}

namespace {

void soft_refit(KorvaneModel& m, const PostFitInputs& in, const SoftRows& r, double b,
                std::span<const double> scales) {
    const uint64_t n = in.rows.n_rows();
    std::vector<double> s = in.rows.margins && in.rows.margins->size() >= n
                                ? std::vector<double>(in.rows.margins->begin(), in.rows.margins->begin() + n)
                                : std::vector<double>(n, m.base_score);
    std::vector<double> o(n), kept(n), at(n), g(n), h(n);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        soft_outputs(m.trees[t], in, r, scales, b, o);
        for (uint64_t i = 0; i < n; ++i) s[i] += tree_scale(m, t) * o[i];
    }
    const RoundGradientInputs loss{model_gradient_settings(m), in.rows.y, in.rows.weights};
    const uint64_t passes = std::max<uint64_t>(m.soft_leaf_passes, 1);
    for (uint64_t pass = 0; pass < passes; ++pass)
        for (std::size_t t = 0; t < m.trees.size(); ++t) {
            DecisionTree& tree = m.trees[t];
            const double w = tree_scale(m, t);
            // The tree's output is unchanged since it was last added; the
            // gradients are taken with the part of it the refit keeps.
            soft_outputs_kept(tree, in, r, scales, b, o, kept);
            for (uint64_t i = 0; i < n; ++i) {
                s[i] -= w * o[i];
                at[i] = kept[i] != 0.0 ? s[i] + w * kept[i] : s[i];
            }
            compute_round_gradients(loss, at, g, h);
            refit_soft_leaves(tree, m, in, r, scales, b, g, h);
            soft_outputs(tree, in, r, scales, b, o);
            for (uint64_t i = 0; i < n; ++i) s[i] += w * o[i];
        }
}

}  // namespace

void soft_leaf_refit_pass(KorvaneModel& m, const PostFitInputs& in, double b, std::span<const double> scales) {
    const SoftRows r = soft_rows(in);
    if (!(b > 0.0) || r.width == 0 || r.train.size() < in.rows.n_rows() * r.width) return;
    soft_refit(m, in, r, b, scales);
}

void tune_leaf_linear(KorvaneModel& m, const PostFitInputs& in) {
    const std::span<const double> eval_rows = in.rows.eval ? std::span<const double>(in.rows.eval->raw_x)
                                                           : std::span<const double>();
    if (!m.leaf_linear || !raw_matches_bins(in) || m.trees.empty() || !eval_usable(in.rows.eval, eval_rows, in.n_raw))
        return;
    if (std::none_of(m.trees.begin(), m.trees.end(), [](const DecisionTree& t) { return !t.ramp_slopes.empty(); }))
        return;
    // Hard routing: the scales are not read.
    const std::vector<double> scales;
    const auto loss = [&] {
        return eval_loss_at_bandwidth(m, in.data, in.rows.eval, eval_rows, in.rows.eval_margins, in.n_raw, scales, 0.0);
    };
    const double with = loss();
    if (!std::isfinite(with)) return;
    constexpr std::vector<double> DecisionTree::* kTerms[] = {&DecisionTree::ramp_slopes,
                                                              &DecisionTree::leaf_pair_slopes,
                                                              &DecisionTree::quad_slopes};
    std::vector<std::vector<std::vector<double>>> saved;
    for (auto field : kTerms) {
        saved.push_back(clone_tree_vectors(m.trees, field));
        for (DecisionTree& t : m.trees) std::fill((t.*field).begin(), (t.*field).end(), 0.0);
    }
    const double without = loss();
    // The terms stay only when they beat the loss without them by more
    // than the tolerance (equal losses drop them).
    if (!std::isfinite(without) || with + leaf_term_tolerance(m, *in.rows.eval, without) < without)
        for (std::size_t k = 0; k < std::size(kTerms); ++k) put_back(m.trees, kTerms[k], saved[k]);
}

void tune_soft_bandwidth(KorvaneModel& m, const PostFitInputs& in) {
    const double setting = m.soft_leaf_bandwidth;
    const SoftRows r = soft_rows(in);
    if (setting == 0.0 || std::isnan(setting) || !rows_hold_bin_columns(in.data, r.width) || in.rows.n_rows() == 0 ||
        r.train.size() < in.rows.n_rows() * r.width || m.trees.empty() ||
        !(m.task == "regression" || m.task == "binary"))
        return;
    // The scales prediction uses: every column's own, derived ones included.
    const std::vector<double> scales = soft_feature_scales(in.data);
    const std::vector<double> candidates = soft_bandwidth_candidates(setting);
    const bool measured = eval_usable(in.rows.eval, r.eval, r.width);
    if (!measured && setting < 0.0) return;
    const auto eval_loss_at = [&](double bandwidth) {
        return eval_loss_at_bandwidth(m, in.data, in.rows.eval, r.eval, in.rows.eval_margins, r.width, scales,
                                      bandwidth);
    };
    const auto saved = clone_tree_vectors(m.trees, &DecisionTree::values);
    double best = measured ? eval_loss_at(0.0) : kInf;
    double chosen = 0.0;
    for (double c : candidates) {
        put_back(m.trees, &DecisionTree::values, saved);
        soft_refit(m, in, r, c, scales);
        const double loss = measured ? eval_loss_at(c) : -kInf;
        if (loss < best) {  // ties keep the earlier candidate; NaN never wins
            chosen = c;
            best = loss;
        }
    }
    put_back(m.trees, &DecisionTree::values, saved);
    if (chosen > 0.0) soft_refit(m, in, r, chosen, scales);
    m.soft_predict_bandwidth = chosen;
}

}  // namespace korvane
