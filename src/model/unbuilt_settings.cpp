/*
 * Walks the settings of a fit in a fixed order and returns a refusal text for the first one that
 * asks for a technique training lacks, or an empty string when none does. Some checks also depend
 * on the data, above all the split audit, which is predicted from a score over bin edges and row
 * count. The depth-wise grower is asked last, with parameters built from the same model and data,
 * and its answer goes into the same kind of text.
 */
#include "model/unbuilt_settings.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "model/grow_settings.hpp"
#include "tree/grow_params.hpp"

namespace korvane {

namespace {

std::string refuse(std::string_view setting, std::string_view technique) {
    std::string s(setting);
    s += " switches on ";
    s += technique;
    s += ", which is not built yet";
    return s;
}

bool any_set(const std::vector<bool>& flags) {
    return std::find(flags.begin(), flags.end(), true) != flags.end();
}

// Whether the trees of this fit would hold out rows to audit their splits.
// With every row sampled and every feature allowed the answer is the same
// for all trees of the fit.
bool audit_would_run(const KorvaneModel& m, const BinnedData& data, uint64_t n_rows) {
    if (m.grow_policy != "depthwise" || m.extra_trees || m.honest || n_rows <= 31) return false;
    // A mask of ones and the full row count describe the trees only because the caller has already
    // refused row and column sampling. Moving this check ahead of those would give wrong answers
    // for sampled fits.
    std::vector<uint8_t> mask(data.n_features, 1);
    // An explicit fraction counts only with a nonzero debias mode. Without one, the automatic
    // score below still decides, even if a fraction was set.
    if (m.split_audit_fraction > 0.0 && m.complement_debias_mode != 0) return true;
    return automatic_audit_fraction(data, mask, n_rows) > 0.0;
}

}  // namespace

double automatic_audit_fraction(const BinnedData& data, std::span<const uint8_t> mask,
                                uint64_t n_sampled) {
    if (n_sampled < 256) return 0.0;
    uint64_t n_binned = data.n_features;
    uint64_t c = 0, s = 0, e_max = 0;
    // The extra bounds allow mask or bin_edges to be shorter than n_features. Features beyond
    // them, like masked ones and ones without edges, are not counted in c and so end up in d.
    for (uint64_t f = 0; f < n_binned && f < mask.size() && f < data.bin_edges.size(); ++f) {
        uint64_t edges = data.bin_edges[f].size();
        if (!mask[f] || edges == 0) continue;
        ++c;
        // The sum caps each feature at 1024 edges while the maximum does not: a feature with 2000
        // edges adds 1024 to s but can set e_max to 2001, its number of bins.
        s += std::min<uint64_t>(edges, 1024);
        e_max = std::max(e_max, edges + 1);
    }
    uint64_t d = n_binned > c ? n_binned - c : 0;
    // No audit without a usable feature, with fewer than 64 edges in total, or with a single
    // usable feature among at most 7.
    if (c == 0 || s < 64 || (n_binned <= 7 && c < 2)) return 0.0;
    // With 10 usable features of 255 edges and 1000 rows, s is 2550, u about 1.135, v about 0.506
    // and the score about 0.85, giving 0.3. With 100000 rows u falls to about 0.68, v to about
    // 0.05 and the score to about 0.49, giving 0.
    double u = std::log(1.0 + double(s)) / std::max(std::log(1.0 + double(n_sampled)), 1e-12);
    u = std::clamp(u, 0.0, 1.2);
    double v = std::min(std::sqrt(double(e_max) / double(n_sampled)), 1.0);
    double score = 0.52 * u + 0.28 * v + (d > 3 ? 0.18 : 0.0) + (c > 1 ? 0.12 : 0.0);
    score = std::clamp(score, 0.0, 1.0);
    if (score >= 0.68) return 0.3;
    if (score >= 0.56) return 0.22;
    return 0.0;
}

// The first match wins, so the order of the checks decides which setting the user hears about, and
// a later check may rely on the earlier ones having passed.
std::string unbuilt_training_setting(const KorvaneModel& m, const BinnedData& data,
                                     uint64_t n_rows, bool has_init_score) {
    const bool binary = m.task == "binary";
    const bool binary_or_regression = binary || m.task == "regression";
    // Rounds.
    if (m.task == "multiclass") return refuse("task='multiclass'", "the multiclass rounds");
    if (m.n_trees_per_round > 1) return refuse("n_trees_per_round > 1", "several trees per round");
    if (m.cyclic_features) return refuse("cyclic_features", "cyclic feature rounds");
    if (m.main_effect_interval != 0) return refuse("main_effect_interval", "main-effect rounds");
    if (m.dart_rate > 0.0) return refuse("dart_rate > 0", "DART");
    if (m.fold_ordered >= 2) return refuse("fold_ordered", "fold-ordered boosting");
    if (m.ordered_boost) return refuse("ordered_boost", "ordered boosting");
    if (m.prob_avg) return refuse("prob_avg", "probability averaging");
    // Rows and features.
    if (m.use_bootstrap) return refuse("use_bootstrap", "bootstrap row sampling");
    // Written as a negation so that a NaN rate is refused too: NaN >= 1.0 is false. The
    // colsample_bytree check does the same.
    if (!(m.subsample_rate >= 1.0)) return refuse("subsample_rate < 1", "row sampling");
    if (m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0)
        return refuse("goss_top_rate and goss_other_rate", "GOSS");
    if (!(m.colsample_bytree >= 1.0)) return refuse("colsample_bytree < 1", "feature sampling");
    if (m.diversity_penalty > 0.0) return refuse("diversity_penalty", "usage-weighted feature sampling");
    // Groups matter only with one entry per feature and at least one above 0. The emptiness test
    // must come first, since max_element on an empty range returns end, which may not be
    // dereferenced.
    if (!m.feature_view_groups.empty() && m.feature_view_groups.size() == data.n_features &&
        *std::max_element(m.feature_view_groups.begin(), m.feature_view_groups.end()) > 0)
        return refuse("feature_view_groups", "feature views");
    if (m.adaptive_root_anchor) return refuse("adaptive_root_anchor", "the adaptive root anchor");
    if (m.adaptive_feature_mask) return refuse("adaptive_feature_mask", "the adaptive feature mask");
    // Gradient shaping.
    if (m.grad_momentum > 0.0) return refuse("grad_momentum", "gradient momentum");
    if (m.adam_beta2 > 0.0) return refuse("adam_beta2", "Adam gradient scaling");
    if (m.ortho_alpha > 0.0) return refuse("ortho_alpha", "gradient orthogonalisation");
    if (m.grad_clip > 0.0) return refuse("grad_clip", "gradient clipping");
    if (m.bagging_temperature > 0.0) return refuse("bagging_temperature", "Bayesian row weights");
    if (m.residual_focus_alpha > 0.0 && binary_or_regression)
        return refuse("residual_focus_alpha", "residual focus");
    if (m.split_criterion != "newton" && m.grow_policy == "depthwise")
        return refuse("split_criterion", "split-target transforms");
    // Growers and row partitions.
    if (m.grow_policy == "leafwise" || m.grow_policy == "trunk1_balanced")
        return refuse("grow_policy='" + m.grow_policy + "'", "the leaf-wise grower");
    if (m.grow_policy == "oblivious") return refuse("grow_policy='oblivious'", "the oblivious grower");
    if (m.honest) return refuse("honest", "honest leaf estimation");
    // This text is written out rather than built by refuse(), because the audit can follow from
    // the data shape alone and the user needs to know which change of shape avoids it.
    if (audit_would_run(m, data, n_rows))
        return "grow_policy='depthwise' switches on the automatic split audit (the honest "
               "depth-wise grower) on this data shape, which is not built yet; the audit stays off "
               "with fewer bins per feature or more rows";
    if (m.expert_leaf_admission && binary_or_regression)
        return refuse("expert_leaf_admission", "expert leaf admission");
    // Leaf steps.
    if (m.stein_leaves) return refuse("stein_leaves", "Stein leaf shrinkage");
    if (m.leaf_trim_pct > 0.0 || m.leaf_median || m.leaf_median_blend > 0.0 ||
        m.leaf_mad_clip > 0.0 || m.leaf_adaptive_blend_kappa != 0.0)
        return refuse("leaf_trim_pct/leaf_median/leaf_median_blend/leaf_mad_clip/leaf_adaptive_blend_kappa",
                      "the robust leaf refit");
    if (m.adaptive_leaf_experts) return refuse("adaptive_leaf_experts", "leaf experts");
    if (m.cat_lookup_smooth > 0.0) return refuse("cat_lookup_smooth > 0", "categorical lookup leaves");
    if (m.leaf_eb) return refuse("leaf_eb", "empirical-Bayes leaf shrinkage");
    if (m.leaf_sibling_smooth > 0.0) return refuse("leaf_sibling_smooth", "sibling leaf smoothing");
    if (binary && m.sign_confidence_gamma > 0.0)
        return refuse("sign_confidence_gamma", "sign-confidence leaf scaling");
    if (m.newton_decrement_cap > 0.0) return refuse("newton_decrement_cap", "the Newton decrement cap");
    if (m.leaf_correction > 0) return refuse("leaf_correction", "leaf correction passes");
    if (m.self_score_splits) return refuse("self_score_splits", "self-score splits");
    if (m.sibling_block_correction > 0.0) return refuse("sibling_block_correction", "the sibling block correction");
    if (m.ramp || m.leaf_linear || m.leaf_quadratic)
        return refuse("leaf_linear/leaf_quadratic/ramp", "leaf terms");
    // After the rounds.
    if (m.refine_every != 0) return refuse("refine_every", "the refinement sweep");
    if (m.n_refine != 0) return refuse("n_refine", "refinement passes");
    if (m.n_leaf_splits != 0) return refuse("n_leaf_splits", "leaf-split passes");
    if (m.soft_leaf_bandwidth != 0.0) return refuse("soft_leaf_bandwidth", "soft-leaf tuning");
    // All the conditions must hold together, so a binary fit with smoothing and passes set but no
    // feature flagged categorical is let through.
    if (binary && m.cat_offset_smooth > 0.0 && m.cat_offset_passes > 0 && any_set(m.cat_features))
        return refuse("cat_offset_smooth and cat_offset_passes", "categorical offset maps");
    if (m.corrective_block_refit) return refuse("corrective_block_refit", "the corrective block refit");
    // A fit that brings its own initial score is let through even with vertical_init on.
    if (m.vertical_init && binary_or_regression && !has_init_score)
        return refuse("vertical_init", "the vertical prior");
    // Whatever the depth-wise grower itself does not have yet.
    JitCatPairConfig jit = model_jit_catpair_config(m, true);
    GrowParams p = model_grow_params(m, data, m.max_depth, m.lambda_reg, jit);
    std::string_view grower = depthwise_unbuilt_setting(p);
    // The grower reports these two under its own parameter names; they are mapped to the setting
    // names that the message should show.
    if (grower == "sparse_oblique") grower = "sparse_oblique_splits";
    if (grower == "jit_catpair") grower = "jit_catpair_enabled";
    if (!grower.empty()) return refuse(grower, "a technique of the depth-wise grower");
    return {};
}

}  // namespace korvane
