#include "boost/refine_trees.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "boost/gradients.hpp"
#include "leaves/leaf_linear_terms.hpp"
#include "leaves/leaf_refit_rows.hpp"
#include "leaves/prune_weak_splits.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"
#include "tree/leaf_id_cache.hpp"
#include "tree/monotone_order.hpp"

namespace korvane {

namespace {

// Per-row steps run serially up to this many rows, above it in parallel
// chunks of kChunkRows (and their sums per chunk, added in chunk order).
constexpr std::size_t kSerialMaxRows = 4095;
constexpr std::size_t kChunkRows = 1024;
// Passes of more than one refit each on a fresh subset of about this share
// of the rows, once there are more than kSubsetMinRows rows.
constexpr double kSubsetShare = 0.8;
constexpr uint64_t kSubsetMinRows = 100;
constexpr uint64_t kSubsetSeedOffset = 999;
constexpr int kNewtonStepUpdates = 5;
// An unsettled step search goes on up to this many updates in all; it is
// settled once its last update moves no score by more than kSettledMargin.
constexpr int kMaxStepUpdates = 100;
constexpr double kSettledMargin = 1e-6;

enum class SlopeMode { None, Linear, Ramp };

// The leaf terms every tree carries during the call.
struct TermLayout {
    SlopeMode mode = SlopeMode::None;
    uint64_t k = 0;                                   // slope slots per node
    std::vector<uint32_t> numeric;                    // linear mode's features
    std::vector<std::pair<uint64_t, uint64_t>> pairs; // quadratic pairs (P = size)
};

TermLayout install_terms(KorvaneModel& m, const BinnedData& b, uint64_t n_rows) {
    TermLayout l;
    l.numeric = numeric_features(b);
    if (m.leaf_linear && !l.numeric.empty()) {
        l.mode = SlopeMode::Linear;
        l.k = l.numeric.size();
        for (DecisionTree& t : m.trees) install_linear_terms(t, l.numeric);
    } else if (m.ramp) {
        l.mode = SlopeMode::Ramp;
        l.k = m.ramp_k;
        for (DecisionTree& t : m.trees) install_ramp_terms(t, l.k);
    }
    // Automatic interaction columns on a large fit already carry the pairs.
    const bool pairs_elsewhere = m.auto_interactions && !m.numeric_interaction_pairs.empty() && n_rows >= 5000;
    if (m.leaf_quadratic && m.leaf_linear && !pairs_elsewhere) {
        l.pairs = feature_pairs(l.numeric);
        // Fewer than two numeric features: no pairs, and the fields stay as they are.
        if (!l.pairs.empty())
            for (DecisionTree& t : m.trees) install_quad_terms(t, l.pairs);
    }
    return l;
}

template <class Body>
void for_rows(std::size_t n, Body&& body) {
    platform::parallel_for_sized(n, kSerialMaxRows + 1, kChunkRows, body);
}

// Two sums over the rows, per chunk and added in chunk order.
template <class Map>
std::pair<double, double> sum_rows(std::size_t n, Map&& map) {
    const std::size_t chunk = n <= kSerialMaxRows ? std::max<std::size_t>(n, 1) : kChunkRows;
    return platform::parallel_reduce(n, chunk, std::pair<double, double>{0.0, 0.0}, map,
                                     [](std::pair<double, double> a, std::pair<double, double> b) {
                                         return std::pair<double, double>{a.first + b.first, a.second + b.second};
                                     });
}

// Bins of the training rows in whichever layout is at hand: row-major when
// the copy exists (one cache line per row), else feature-major.
struct BinReader {
    const uint16_t* bins;
    const RowMajorBins* narrow = nullptr;  // the one-byte copy, when that is the one
    uint64_t row_stride, feature_stride, n_features;

    explicit BinReader(const BinnedData& b)
        : bins(b.bin_indices.data()), row_stride(1), feature_stride(b.n_rows), n_features(b.n_features) {
        const RowMajorBins& rm = b.row_major_bins;
        if (rm.size() == b.n_rows * b.n_features && !rm.empty()) {
            bins = rm.wide_data();
            if (rm.narrow()) narrow = &rm;
            row_stride = b.n_features;
            feature_stride = 1;
        }
    }
    // False for a missing bin or a feature outside the data.
    bool get(uint64_t f, uint64_t r, double& out) const {
        if (f >= n_features) return false;
        if (narrow) {
            const uint8_t v = narrow->narrow_data()[r * row_stride + f];
            if (v > narrow->largest_bin(f)) return false;
            out = static_cast<double>(v);
            return true;
        }
        const uint16_t v = bins[r * row_stride + f * feature_stride];
        if (v == MISSING_BIN) return false;
        out = static_cast<double>(v);
        return true;
    }
};

// Whether leaf v carries a leaf-pair term of its own.
bool has_leaf_pair(const DecisionTree& t, uint64_t v) {
    return v < t.leaf_pair_slopes.size() && 2 * v + 1 < t.leaf_pair_features.size() &&
           t.leaf_pair_features[2 * v] != NO_FEATURE && t.leaf_pair_features[2 * v + 1] != NO_FEATURE;
}

// Whether a leaf of the tree names terms of its own (leaf experts: ramp
// slots chosen per leaf, a leaf-pair term).
bool carries_own_terms(const DecisionTree& t) {
    const uint64_t n = t.split_features.size();
    if (t.ramp_k > 0 && t.ramp_slopes.size() >= leaf_term_count(n, t.ramp_k) &&
        t.ramp_features.size() >= leaf_term_count(n, t.ramp_k))
        for (uint64_t v = 0; v < n; ++v)
            if (t.split_features[v] == LEAF_FEATURE)
                for (uint64_t j = 0; j < t.ramp_k; ++j)
                    if (t.ramp_features[v * t.ramp_k + j] != NO_FEATURE) return true;
    for (uint64_t v = 0; v < n; ++v)
        if (t.split_features[v] == LEAF_FEATURE && has_leaf_pair(t, v)) return true;
    return false;
}

// The terms one tree's refit fits: the call's layout, or, where the call
// installs none, the terms the tree's own leaves carry. A leaf's output is
// its value plus those terms; refitting the value alone would leave the old
// terms on top of a value that already took up what they explain.
struct TreeTerms {
    SlopeMode mode = SlopeMode::None;
    uint64_t k = 0;
    bool leaf_pairs = false;  // the leaves' own pair terms are refit
};

TreeTerms tree_terms(const TermLayout& l, const DecisionTree& t) {
    if (l.mode != SlopeMode::None) return {l.mode, l.k, false};
    if (l.pairs.empty() && carries_own_terms(t)) return {SlopeMode::Ramp, t.ramp_k, true};
    return {};
}

// The candidates of one tree's leaves, sized for the largest tree.
struct Candidates {
    std::vector<double> values, slopes, quad, pair;

    void reset(uint64_t n_nodes, uint64_t k, uint64_t P, bool leaf_pairs) {
        values.assign(n_nodes, 0.0);
        slopes.assign(leaf_term_count(n_nodes, k), 0.0);
        quad.assign(leaf_term_count(n_nodes, P), 0.0);
        pair.assign(leaf_pairs ? n_nodes : 0, 0.0);
    }
};

// Candidate output of a row at its leaf: value + slot slopes x bins + pair
// slopes x bin products (the tree's leaf-pair terms only where they are refit).
double candidate_output(const DecisionTree& t, const Candidates& c, const TermLayout& l, const TreeTerms& tt,
                        const BinReader& bins, uint64_t leaf, uint64_t r) {
    double u = c.values[leaf];
    double a, b;
    if (tt.mode != SlopeMode::None)
        for (uint64_t j = 0; j < tt.k; ++j) {
            const uint64_t i = leaf * tt.k + j;
            if (i < t.ramp_features.size() && t.ramp_features[i] != NO_FEATURE && bins.get(t.ramp_features[i], r, a))
                u += c.slopes[i] * a;
        }
    const uint64_t P = l.pairs.size();
    for (uint64_t p = 0; p < P; ++p)
        if (bins.get(l.pairs[p].first, r, a) && bins.get(l.pairs[p].second, r, b)) u += (c.quad[leaf * P + p] * a) * b;
    if (tt.leaf_pairs && has_leaf_pair(t, leaf) && bins.get(t.leaf_pair_features[2 * leaf], r, a) &&
        bins.get(t.leaf_pair_features[2 * leaf + 1], r, b))
        u += (c.pair[leaf] * a) * b;
    return u;
}

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// What one tree's refit works with.
struct TreePass {
    const BinnedData& binned;
    std::span<const double> y;
    std::span<const double> w;  // row weights; empty: every row counts once
    std::span<double> scores, grad, hess, u;
    std::span<const uint8_t> keep;  // the pass's subset
    const TermLayout& layout;
    LeafRidgeSettings ridge;
    double s;
    RefitLoss loss;
};

// The loss's gradient and hessian at one score.
LossDerivatives refit_derivatives(RefitLoss loss, double score, double y) {
    switch (loss) {
        case RefitLoss::Logistic: {
            const double q = sigmoid(score);
            return {q - y, std::max(q * (1.0 - q), 1e-16)};
        }
        case RefitLoss::Poisson:
            return poisson_derivatives(score, y);
        case RefitLoss::Squared:
            break;
    }
    return {score - y, 1.0};
}

// A row of weight 0 stays out of the refit and its step, as out of the rounds.
bool refit_row(const TreePass& p, const std::vector<uint64_t>* bits, uint32_t r) {
    return p.keep[r] && !in_tree_sample(bits, r) && (p.w.empty() || p.w[r] > 0.0);
}

// Steps 2-4 in one sweep over the rows: the tree's output out of the
// scores, the gradients at the reduced scores, and the refit rows.
// `in_place`: the derivatives are taken with the tree still in the scores
// and carried back along the same curvature to the scores without it. An
// expert leaf's output can lie far from 0, and a single Newton step of a
// curved loss taken from that far point lands far from the optimum.
void remove_tree(const TreePass& p, const DecisionTree& t, const std::vector<uint64_t>* bits,
                 std::span<const uint32_t> leaf_of, std::span<uint8_t> refit, bool in_place) {
    for_rows(p.scores.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
            const double out = p.s * refine_output(t, p.binned, leaf_of[r], r);
            const double w = p.w.empty() ? 1.0 : p.w[r];
            if (in_place) {
                const LossDerivatives d = refit_derivatives(p.loss, p.scores[r], p.y[r]);
                p.grad[r] = w * (d.grad - d.hess * out);
                p.hess[r] = w * d.hess;
                p.scores[r] -= out;
            } else {
                p.scores[r] -= out;
                const LossDerivatives d = refit_derivatives(p.loss, p.scores[r], p.y[r]);
                p.grad[r] = w * d.grad;
                p.hess[r] = w * d.hess;
            }
            refit[r] = refit_row(p, bits, static_cast<uint32_t>(r));
        }
    });
}

// Steps 4-5: every leaf's candidate from its refit rows.
void fit_candidates(const TreePass& p, const DecisionTree& t, const TreeTerms& tt,
                    std::span<const uint8_t> refit_mask, std::span<const uint32_t> leaf_of, Candidates& c,
                    std::vector<uint64_t>& start, std::vector<uint32_t>& order) {
    const uint64_t n_nodes = t.split_features.size();
    const TermLayout& l = p.layout;
    c.reset(n_nodes, tt.mode == SlopeMode::None ? 0 : tt.k, l.pairs.size(), tt.leaf_pairs);
    rows_by_leaf(leaf_of, n_nodes, start, order);
    std::vector<uint32_t> refit;
    std::vector<double> slots(tt.k);
    std::vector<std::pair<uint64_t, uint64_t>> own_pair;
    for (uint64_t v = 0; v < n_nodes; ++v) {
        if (t.split_features[v] != LEAF_FEATURE) continue;
        const std::span<const uint32_t> rows(order.data() + start[v], start[v + 1] - start[v]);
        refit.clear();
        for (uint32_t r : rows)
            if (refit_mask[r]) refit.push_back(r);
        const bool lookup = v < t.cat_lookups.size() && t.cat_lookups[v].has_value();
        std::vector<uint32_t> features;
        if (!lookup && tt.mode == SlopeMode::Linear) features = l.numeric;
        if (!lookup && tt.mode == SlopeMode::Ramp) features = leaf_slot_features(t, p.binned, v);
        // A leaf's own pair term is refit as the one pair of its ridge system.
        own_pair.clear();
        if (!lookup && tt.leaf_pairs && has_leaf_pair(t, v))
            own_pair.emplace_back(t.leaf_pair_features[2 * v], t.leaf_pair_features[2 * v + 1]);
        const std::span<const std::pair<uint64_t, uint64_t>> pairs =
            own_pair.empty() ? std::span<const std::pair<uint64_t, uint64_t>>(l.pairs) : own_pair;
        const LeafRidgeFit fit = fit_leaf_terms(p.binned, refit, rows.size(), p.grad, p.hess, features, pairs, p.ridge);
        c.values[v] = fit.value;
        if (tt.mode != SlopeMode::None && !fit.slopes.empty()) {
            std::fill(slots.begin(), slots.end(), 0.0);
            slopes_to_slots(t, v, features, fit.slopes, slots);
            std::copy(slots.begin(), slots.end(), c.slopes.begin() + v * tt.k);
        }
        if (!own_pair.empty()) {
            if (!fit.quad.empty()) c.pair[v] = fit.quad[0];
        } else if (!fit.quad.empty()) {
            std::copy(fit.quad.begin(), fit.quad.end(), c.quad.begin() + v * l.pairs.size());
        }
    }
}

// Step 8: the scaled candidates into the tree's leaves.
void write_back(DecisionTree& t, const Candidates& c, const TermLayout& l, const TreeTerms& tt, double alpha) {
    const uint64_t P = l.pairs.size();
    for (uint64_t v = 0; v < t.split_features.size(); ++v) {
        if (t.split_features[v] != LEAF_FEATURE) continue;
        t.values[v] = alpha * c.values[v];
        if (tt.mode != SlopeMode::None)
            for (uint64_t j = 0; j < tt.k && v * tt.k + j < t.ramp_slopes.size(); ++j)
                t.ramp_slopes[v * tt.k + j] = alpha * c.slopes[v * tt.k + j];
        if (tt.leaf_pairs && has_leaf_pair(t, v)) t.leaf_pair_slopes[v] = alpha * c.pair[v];
        for (uint64_t q = 0; q < P && v * P + q < t.quad_slopes.size(); ++q) t.quad_slopes[v * P + q] = alpha * c.quad[v * P + q];
    }
}

// The subset of one pass: every row, or ~80 % drawn row by row.
void draw_subset(platform::Rng& rng, bool subsample, std::vector<uint8_t>& keep) {
    if (!subsample) {
        std::fill(keep.begin(), keep.end(), uint8_t{1});
        return;
    }
    for (uint8_t& k : keep) k = rng.next_f64() < kSubsetShare;
}

double clamp_step(double a) { return a < 0.0 ? 0.0 : (a > 2.0 ? 2.0 : a); }

// The step search of the Logistic and Poisson losses. slope(alpha) gives
// the loss's first and second derivative along alpha; the loss is convex,
// so the first only grows. Plain Newton updates from 1 settle a step near
// its optimum within a few updates. From a step far past it (a candidate
// fitted where the margins lie far below the counts, so that the Poisson
// mean e^z overshoots them many times) each update moves alpha by only
// about 1 / (s u), and five leave a step many times too long. An unsettled
// search therefore goes on, keeping the bracket the slopes' signs prove and
// halving it whenever an update leaves it or shrinks too slowly. `reach`
// is the largest |s u|: alpha counts as settled once its last move shifts
// no score by more than kSettledMargin.
template <class Slope>
double settle_step_factor(Slope&& slope, double reach) {
    double alpha = 1.0, lo = 0.0, hi = 2.0, last_move = hi - lo;
    for (int it = 0; it < kMaxStepUpdates; ++it) {
        const auto [N, D] = slope(alpha);
        if (std::abs(D) < 1e-30) break;
        if (N > 0.0) hi = alpha;
        if (N < 0.0) lo = alpha;
        double next = clamp_step(alpha - N / D);
        if (it >= kNewtonStepUpdates && (!(next >= lo && next <= hi) || std::abs(next - alpha) > 0.5 * last_move))
            next = 0.5 * (lo + hi);
        last_move = std::abs(next - alpha);
        alpha = next;
        if (it + 1 >= kNewtonStepUpdates && (last_move * reach <= kSettledMargin || (hi - lo) * reach <= kSettledMargin))
            break;
    }
    return alpha;
}

}  // namespace

double tree_output_scale(const KorvaneModel& m, std::size_t t) {
    const double s = m.learning_rate * m.multiclass_tree_lr_scale;
    return t < m.dart_tree_weights.size() ? s * m.dart_tree_weights[t] : s;
}

double tree_share(std::span<const double> tree_shares, std::size_t t) {
    return t < tree_shares.size() ? tree_shares[t] : 1.0;
}

RefitLoss refit_loss(std::string_view task) {
    if (task == "binary") return RefitLoss::Logistic;
    if (task == "poisson") return RefitLoss::Poisson;
    return RefitLoss::Squared;
}

double refine_step_factor(RefitLoss loss, double s, std::span<const double> scores, std::span<const double> y,
                          std::span<const double> u, std::span<const uint8_t> refit, std::span<const double> w) {
    const std::size_t n = scores.size();
    const bool weighted = !w.empty();
    if (loss != RefitLoss::Squared) {
        const double reach = platform::parallel_reduce(
            n, n <= kSerialMaxRows ? std::max<std::size_t>(n, 1) : kChunkRows, 0.0,
            [&](std::size_t lo, std::size_t hi) {
                double m = 0.0;
                for (std::size_t r = lo; r < hi; ++r)
                    if (refit[r]) m = std::max(m, std::abs(s * u[r]));
                return m;
            },
            [](double a, double b) { return std::max(a, b); });
        auto slope = [&](double alpha) {
            return sum_rows(n, [&](std::size_t lo, std::size_t hi) {
                double num = 0.0, den = 0.0;
                for (std::size_t r = lo; r < hi; ++r) {
                    if (!refit[r]) continue;
                    const double su = s * u[r];
                    const LossDerivatives d = refit_derivatives(loss, scores[r] + alpha * su, y[r]);
                    const double wr = weighted ? w[r] : 1.0;
                    num += su * (wr * d.grad);
                    den += su * su * (wr * d.hess);
                }
                return std::pair<double, double>{num, den};
            });
        };
        return settle_step_factor(slope, reach);
    }
    const auto [N, D] = sum_rows(n, [&](std::size_t lo, std::size_t hi) {
        double num = 0.0, den = 0.0;
        for (std::size_t r = lo; r < hi; ++r) {
            if (!refit[r]) continue;
            const double wr = weighted ? w[r] : 1.0;
            num += (wr * (scores[r] - y[r])) * u[r];
            den += (wr * u[r]) * u[r];
        }
        return std::pair<double, double>{num, den};
    });
    if (!(D > 1e-30)) return 1.0;
    const double alpha = -N / (D * s);
    // 0 / 0 (a zero output scale with no residual) keeps the refit as it is.
    return std::isnan(alpha) ? 1.0 : clamp_step(alpha);
}

void refine_trees(KorvaneModel& m, const BinnedData& binned, const TrainingRows& rows, uint64_t passes,
                  std::span<const double> tree_shares) {
    const std::span<const double> y = rows.y;
    const uint64_t n_rows = rows.n_rows();
    const std::span<const double> start_scores = rows.margins.value_or(std::span<const double>());
    const std::span<const double> weights = rows.weights.value_or(std::span<const double>()).first(
        rows.weights ? n_rows : 0);
    if (m.trees.empty() || passes == 0 || n_rows == 0) return;
    const TermLayout layout = install_terms(m, binned, n_rows);
    const BinReader bins(binned);
    const LeafIdCache cache(m.trees, binned);

    // The trees were grown on top of the starting margins: without them the
    // refit would fold the prior (or the caller's margins) into the trees,
    // and the prediction would count it twice.
    std::vector<double> scores = start_scores.size() >= n_rows
                                     ? std::vector<double>(start_scores.begin(), start_scores.begin() + n_rows)
                                     : std::vector<double>(n_rows, m.base_score);
    std::vector<double> grad(n_rows), hess(n_rows), u(n_rows);
    std::vector<uint32_t> leaf_of(n_rows), order;
    std::vector<uint64_t> start;
    std::vector<uint8_t> keep(n_rows, 1), refit(n_rows);
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
        cache.leaves_of(m.trees, i, binned, leaf_of);
        const DecisionTree& t = m.trees[i];
        const double s = tree_output_scale(m, i);
        for_rows(n_rows, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t r = lo; r < hi; ++r) scores[r] += s * refine_output(t, binned, leaf_of[r], r);
        });
    }

    TreePass p{binned, y, weights, scores, grad, hess, u, keep, layout,
               LeafRidgeSettings{m.lambda_reg, m.l1_reg, m.ramp_lambda, refit_loss(m.task) == RefitLoss::Poisson},
               tree_output_scale(m, 0), refit_loss(m.task)};
    platform::Rng rng(m.seed + kSubsetSeedOffset);
    const bool subsample = passes > 1 && n_rows > kSubsetMinRows;
    Candidates cand;
    for (uint64_t pass = 0; pass < passes; ++pass) {
        draw_subset(rng, subsample, keep);
        for (std::size_t i = 0; i < m.trees.size(); ++i) {
            DecisionTree& t = m.trees[i];
            // A tree DART has weighted is taken out, stepped and put back at its own scale.
            p.s = tree_output_scale(m, i);
            const std::vector<uint64_t>* bits = i < m.tree_in_sample.size() ? &m.tree_in_sample[i] : nullptr;
            cache.leaves_of(m.trees, i, binned, leaf_of);
            const bool own_terms = layout.mode == SlopeMode::None && carries_own_terms(t);
            remove_tree(p, t, bits, leaf_of, refit, own_terms);
            const TreeTerms tt = tree_terms(layout, t);
            fit_candidates(p, t, tt, refit, leaf_of, cand, start, order);
            for_rows(n_rows, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t r = lo; r < hi; ++r)
                    u[r] = candidate_output(t, cand, layout, tt, bins, leaf_of[r], r);
            });
            // The candidate is a whole Newton step: it enters at the tree's share.
            const double share = tree_share(tree_shares, i);
            const double s = p.s * share;
            const double alpha = refine_step_factor(p.loss, s, scores, p.y, u, refit, p.w);
            write_back(t, cand, layout, tt, alpha * share);
            // A refit held to the monotone order enters the scores as it now stands.
            if (keep_monotone_order(t, m.monotone_constraints, binned.is_categorical)) {
                for_rows(n_rows, [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t r = lo; r < hi; ++r) scores[r] += p.s * refine_output(t, binned, leaf_of[r], r);
                });
                continue;
            }
            for_rows(n_rows, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t r = lo; r < hi; ++r) scores[r] += alpha * s * u[r];
            });
        }
    }
}

}  // namespace korvane
