/*
 * Fits one weight per tree of a finished round, then carries it into the trees and the running
 * scores. The constructor copies the scores and records the tree count, so it must run before the
 * round appends its trees, and finish() after. finish() evaluates the new trees on the training
 * rows, has sibling_block_weights() solve a small linear system on those contributions, and
 * rebuilds the scores from the copies. Its early returns all come before the first write, so a
 * skipped round keeps its trees and scores.
 */
#include "boost/sibling_correction.hpp"

#include <algorithm>
#include <cmath>

#include "leaves/leaf_newton.hpp"
#include "numeric/pivot_solve.hpp"
#include "predict/predict_rows.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

constexpr double kRidgeShare = 0.15;   // of the mean diagonal
constexpr double kMaxWeight = 2.5;
constexpr double kMinMove = 1e-4;

// Class i's weight as the rounds take it (1 without two weights).
double binary_class_weight(const std::vector<double>& w, uint64_t i) { return w.size() >= 2 ? w[i] : 1.0; }

// Trees beyond the end of dart_tree_weights count at weight 1.
double tree_weight(const KorvaneModel& m, uint64_t p) {
    return p < m.dart_tree_weights.size() ? m.dart_tree_weights[p] : 1.0;
}

}  // namespace

std::optional<std::vector<double>> sibling_block_weights(std::span<const std::vector<double>> c,
                                                         std::span<const double> s0, std::span<const double> y,
                                                         const SiblingSystem& sys) {
    const uint64_t m = c.size();
    const uint64_t n = s0.size();
    const double nu = 1.0 / double(std::max<uint64_t>(n, 1));
    std::vector<double> G(m * m, 0.0), b(m, 0.0);
    // Per-row gradient and hessian of the loss at the snapshot scores.
    for (uint64_t i = 0; i < n; ++i) {
        double g, h;
        if (sys.binary) {
            // Above 50 p is taken as exactly 1, and below -50 the score is held at -50, which
            // keeps the exponential finite.
            const double p = s0[i] > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-std::max(s0[i], -50.0)));
            const double kappa = y[i] > 0.5 ? sys.class_weight1 : sys.class_weight0;
            // At p = 1 the product is 0; the floor leaves such a row a tiny positive curvature.
            h = kappa * std::max(p * (1.0 - p), 1e-16);
            // This is the negative gradient, so solving G x = b gives the descent step without a
            // sign change.
            g = kappa * (y[i] - p);
        } else {
            g = y[i] - s0[i];
            h = 1.0;
        }
        for (uint64_t a = 0; a < m; ++a) {
            b[a] += nu * g * c[a][i];
            for (uint64_t bb = a; bb < m; ++bb) G[a * m + bb] += nu * h * c[a][i] * c[bb][i];
        }
    }
    for (uint64_t a = 0; a < m; ++a)
        for (uint64_t bb = a + 1; bb < m; ++bb) G[bb * m + a] = G[a * m + bb];
    double t = 0.0;
    for (uint64_t a = 0; a < m; ++a) t += G[a * m + a];
    t /= double(m);
    // The negated test also catches NaN, including the 0/0 of an empty set of trees.
    if (!(t > 1e-18) || !std::isfinite(t)) return std::nullopt;
    // Ridge toward weight 1: adding rho to the diagonal and to b draws x to 1.
    const double rho = kRidgeShare * t + 1e-12;
    // For a single tree with G = 1 and b = 2, rho is about 0.15 and x becomes 2.15 / 1.15, about
    // 1.87 instead of 2.
    for (uint64_t a = 0; a < m; ++a) {
        G[a * m + a] += rho;
        b[a] += rho;
    }
    std::optional<std::vector<double>> x = solve_with_partial_pivoting(m, std::move(G), std::move(b));
    if (!x) return std::nullopt;
    const double sigma = std::clamp(sys.strength, 0.0, 1.0);
    bool moved = false;
    for (double& w : *x) {
        // The solution is clamped first and then blended with 1: at strength 0.5 a solved 3.1
        // becomes 2.5 and then 1.75, and a negative one becomes 0 and then 0.5.
        w = 1.0 + sigma * (std::clamp(w, 0.0, kMaxWeight) - 1.0);
        moved = moved || std::fabs(w - 1.0) > kMinMove;
    }
    if (!moved) return std::nullopt;
    return x;
}

bool sibling_correction_active(const KorvaneModel& m, uint64_t trees_per_round) {
    if (!(m.sibling_block_correction > 0.0) || m.dart_rate > 0.0 || trees_per_round <= 1) return false;
    return (m.task == "regression" && m.huber_delta <= 0.0) || m.task == "binary";
}

SiblingCorrection::SiblingCorrection(const KorvaneModel& m, std::span<const double> train_scores,
                                     std::span<const double> eval_scores)
    : train_(train_scores.begin(), train_scores.end()),
      eval_(eval_scores.begin(), eval_scores.end()),
      first_tree_(m.trees.size()) {}

std::vector<double> SiblingCorrection::finish(KorvaneModel& m, const BinnedData& data, std::span<const double> y,
                               const EvalSet* eval, std::span<double> train_scores, std::span<double> eval_scores,
                               OutOfSample* oos, std::span<const std::vector<uint64_t>> in_sample) const {
    const uint64_t end = m.trees.size();
    if (end < first_tree_ + 2) return {};
    const uint64_t count = end - first_tree_;
    if (oos && (in_sample.size() != count || oos->rows() != train_.size())) return {};
    // The binned walks cannot route a score split: such a round stays as it is.
    for (uint64_t p = first_tree_; p < end; ++p)
        if (tree_has_score_split(m.trees[p])) return {};
    const uint64_t n = train_.size();
    std::vector<std::vector<double>> c(count, std::vector<double>(n));
    for (uint64_t a = 0; a < count; ++a) {
        // The contributions already carry the learning rate and tree weight, so a fitted weight of
        // 1 means the tree stays unchanged.
        const double step = m.learning_rate * tree_weight(m, first_tree_ + a);
        for (uint64_t i = 0; i < n; ++i) c[a][i] = step * tree_value_binned(m.trees[first_tree_ + a], data, i);
    }
    const SiblingSystem sys{m.task == "binary", binary_class_weight(m.class_weights, 0),
                            binary_class_weight(m.class_weights, 1), m.sibling_block_correction};
    const std::optional<std::vector<double>> w = sibling_block_weights(c, train_, y.first(n), sys);
    if (!w) return {};
    // Summing from the snapshot replaces whatever the round itself added to train_scores, so no
    // unweighted contribution remains.
    for (uint64_t i = 0; i < n; ++i) {
        double s = train_[i];
        for (uint64_t a = 0; a < count; ++a) s += (*w)[a] * c[a][i];
        train_scores[i] = s;
    }
    if (eval && eval->n_rows > 0) {
        std::copy(eval_.begin(), eval_.end(), eval_scores.begin());
        for (uint64_t a = 0; a < count; ++a) {
            const uint64_t p = first_tree_ + a;
            const double scale = m.learning_rate * tree_weight(m, p) * (*w)[a];
            for (uint64_t i = 0; i < eval->n_rows; ++i)
                eval_scores[i] += scale * tree_value_bin_matrix(m.trees[p], eval->bins, eval->n_rows, i,
                                                                eval->lookup_bins);
        }
    }
    // c still holds the contributions at the old scale, which is what the factor is relative to.
    if (oos)
        for (uint64_t a = 0; a < count; ++a) oos->rescale_tree(c[a], in_sample[a], (*w)[a]);
    // The trees are scaled last because the evaluation loop reads their old outputs and multiplies
    // by the weight itself; scaling earlier would apply it twice there.
    for (uint64_t a = 0; a < count; ++a) scale_tree(m.trees[first_tree_ + a], (*w)[a]);
    return *w;
}

}  // namespace korvane
