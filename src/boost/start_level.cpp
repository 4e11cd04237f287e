#include "boost/start_level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace korvane {

bool shift_tree_outputs(DecisionTree& tree, double c) {
    auto finite_after = [c](double v) { return std::isfinite(v + c); };
    if (!std::all_of(tree.values.begin(), tree.values.end(), finite_after)) return false;
    for (const auto& lk : tree.cat_lookups)
        if (lk && (!std::all_of(lk->bin_values.begin(), lk->bin_values.end(), finite_after) ||
                   !finite_after(lk->default_value)))
            return false;
    for (double& v : tree.values) v += c;
    for (auto& lk : tree.cat_lookups) {
        if (!lk) continue;
        for (double& b : lk->bin_values) b += c;
        lk->default_value += c;
    }
    return true;
}

double start_level(const RoundGradientInputs& in, std::span<const double> margins) {
    GradientSettings settings = in.settings;
    if (settings.task == "rank") return 0.0;
    if (settings.task == "binary") {
        // The pair part of a rank mix is blind to the level: only the
        // pointwise part has one.
        if (!(settings.rank_mix_alpha < 1.0)) return 0.0;
        settings.rank_mix_alpha = 0.0;
    }
    const RoundGradientInputs loss{settings, in.y, in.sample_weight};
    const std::size_t n = in.y.size();
    if (margins.size() < n || n == 0) return 0.0;
    std::vector<double> z(n), g(n), h(n);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double c = 0.0, lo = -kInf, hi = kInf;
    for (int it = 0; it < kMaxLevelUpdates; ++it) {
        for (std::size_t i = 0; i < n; ++i) z[i] = margins[i] + c;
        compute_round_gradients(loss, z, g, h);
        double G = 0.0, H = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            G += g[i];
            H += h[i];
        }
        // The focusing factor (2q)^gamma rises with the margin as fast as
        // the logistic gradient it scales: the gradient sum's slope is
        // (1 + gamma) times the hessian sum, and a step on the hessians
        // alone would land 1 + gamma times past the level (at gamma 1 it
        // swings about the level without settling).
        if (settings.task == "binary" && settings.binary_focus_gamma > 0.0) H *= 1.0 + settings.binary_focus_gamma;
        if (!std::isfinite(G) || !std::isfinite(H)) return 0.0;
        if (G == 0.0) break;
        // The loss is convex in c, so the gradient sum only grows: its sign
        // tells on which side of c the level lies.
        (G > 0.0 ? hi : lo) = c;
        const double newton = H > 0.0 ? -G / H : (G > 0.0 ? -kMaxLevelStep : kMaxLevelStep);
        const double step = std::clamp(newton, -kMaxLevelStep, kMaxLevelStep);
        if (std::abs(step) <= kSettledLevel * std::max(1.0, std::abs(c))) break;
        double next = c + step;
        // A Newton step out of the bracket halves it instead.
        if (!(next > lo && next < hi) && std::isfinite(lo) && std::isfinite(hi)) next = 0.5 * (lo + hi);
        c = next;
    }
    return std::isfinite(c) ? c : 0.0;
}

bool corrective_refit_follows(const KorvaneModel& m) {
    return m.corrective_block_refit && (m.task == "regression" || m.task == "binary");
}

MovedStart move_start_to_level(const KorvaneModel& m, const RoundGradientInputs& loss,
                               std::span<const double> margins,
                               std::optional<std::span<const double>> eval_margins) {
    // A vertical prior is fitted to the labels: its margins are at the level.
    if ((m.refine_every == 0 && !(m.dart_rate > 0.0) && !corrective_refit_follows(m)) ||
        !m.vertical_prior.effects.empty() ||
        !(m.learning_rate > 0.0))
        return {};
    const double level = start_level(loss, margins);
    // A level the trees cannot hold at this learning rate stays with them
    // as before.
    if (level == 0.0 || !std::isfinite(level / m.learning_rate)) return {};
    return shifted_start(level, margins, eval_margins);
}

double base_score_level(const KorvaneModel& m, const RoundGradientInputs& loss) {
    const std::span<const double> y = loss.y;
    if (y.empty()) return 0.0;
    if (m.task == "binary") {
        const bool pos = std::any_of(y.begin(), y.end(), [](double v) { return v > 0.5; });
        const bool neg = std::any_of(y.begin(), y.end(), [](double v) { return !(v > 0.5); });
        if (!pos || !neg) return 0.0;
    }
    const std::vector<double> at_base(y.size(), m.base_score);
    return move_start_to_level(m, loss, at_base, std::nullopt).level;
}

MovedStart shifted_start(double level, std::span<const double> margins,
                         std::optional<std::span<const double>> eval_margins) {
    MovedStart out{level, std::vector<double>(margins.begin(), margins.end()), {}};
    for (double& v : out.train) v += level;
    if (eval_margins) {
        out.eval.assign(eval_margins->begin(), eval_margins->end());
        for (double& v : out.eval) v += level;
    }
    return out;
}

bool hand_level_to_trees(KorvaneModel& m, double level) {
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
        DecisionTree& tree = m.trees[i];
        if (tree.split_features.empty()) continue;
        const double weight = i < m.dart_tree_weights.size() ? m.dart_tree_weights[i] : 1.0;
        const double scale = m.learning_rate * weight;
        if (!(scale > 0.0) || !std::isfinite(level / scale)) continue;
        if (shift_tree_outputs(tree, level / scale)) return true;
    }
    return false;
}

}  // namespace korvane
