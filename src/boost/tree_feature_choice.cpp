/*
 * Picks the columns each tree of a round may split on. Settings are copied from the model once,
 * then a per-round object answers one call per tree, in order, trying the main-effect feature
 * first, then the cyclic schedule, then the adaptive or sampled mask. The branches that rank
 * features share one cached set of pressures, computed on first use from the round's gradients.
 */
#include "boost/tree_feature_choice.hpp"

#include "split/feature_pressure.hpp"

namespace korvane {

FeatureChoiceSettings feature_choice_settings(const KorvaneModel& m) {
    FeatureChoiceSettings s;
    s.cyclic = m.cyclic_features;
    s.cyclic_schedule = CyclicSettings{m.adaptive_cyclic_order, m.cyclic_feature_reuse,
                                       m.cyclic_revisit_min_pressure_ratio};
    s.cyclic_partners = m.cyclic_partner_features;
    s.partners = PartnerSettings{m.cyclic_partner_bins, m.cyclic_partner_min_pressure_ratio, m.split_pessimism};
    s.adaptive_root_anchor = m.adaptive_root_anchor;
    s.adaptive_feature_mask = m.adaptive_feature_mask;
    s.adaptive = AdaptiveFeatureSettings{m.adaptive_root_anchor_penalty, m.adaptive_feature_mask_penalty,
                                         m.colsample_bytree};
    s.columns = column_sampling(m);
    s.pessimism = m.split_pessimism;
    return s;
}

RoundFeatureChoice::RoundFeatureChoice(const FeatureChoiceSettings& s, const RoundFeatureInputs& in)
    : s_(s), in_(in), n_(in.data->n_features), view_turn_(in.view_turn), adaptive_(s.adaptive, n_) {
    if (s_.cyclic) {
        // P0 needs the pressures only when revisits may stop the round.
        const CyclicSettings& c = s_.cyclic_schedule;
        const bool p0_due = c.adaptive_order && c.reuse && c.revisit_min_pressure_ratio > 0.0;
        // P0 is computed once, from the gradients at construction; gradients_changed() refreshes
        // later pressures but not this value.
        const double p0 = p0_due ? cyclic_round_p0(c, pressures()) : 0.0;
        cyclic_.emplace(c, n_, in_.round, in_.count, p0);
    }
}

std::span<const double> RoundFeatureChoice::pressures() {
    // An empty vector means "not computed", which is how gradients_changed() forces a recompute.
    if (pressures_.empty() && n_ > 0)
        pressures_ = feature_pressures(*in_.data, in_.grad, in_.hess, s_.pessimism, in_.lambda);
    return pressures_;
}

TreeFeatures main_effect_features(uint64_t n, uint64_t feature) {
    TreeFeatures out;
    out.mask.assign(n, 0);
    out.mask[feature] = 1;
    out.main_effect = true;
    return out;
}

std::optional<TreeFeatures> RoundFeatureChoice::choose(uint64_t t, platform::Rng& rng) {
    // Returning here leaves the cyclic schedule, the generator and the view turn untouched by this
    // tree.
    if (t == 0 && in_.main_effect && *in_.main_effect < n_) return main_effect_features(n_, *in_.main_effect);
    TreeFeatures out;
    if (cyclic_) {
        const auto choice = cyclic_->next(t, cyclic_->needs_pressures() ? pressures() : std::span<const double>());
        if (choice.stop) return std::nullopt;
        out.mask.assign(n_, 0);
        // Without a feature and without a stop, the mask stays all zero.
        if (choice.feature) {
            out.mask[*choice.feature] = 1;
            if (s_.cyclic_partners)
                if (auto partner = select_cyclic_partners(s_.partners, *in_.data, *choice.feature, in_.grad,
                                                          in_.hess, in_.lambda))
                    out.mask[*partner] = 1;
        }
        return out;
    }
    const bool ncl = in_.negative_correlation && n_ > 0;
    if (s_.adaptive_root_anchor && ncl) out.root = adaptive_.anchor(pressures());
    // Only sampled masks use up a view turn: starting at 4, three sampled trees take 4, 5 and 6,
    // and view_turn() then gives 7.
    if (s_.adaptive_feature_mask && ncl)
        out.mask = adaptive_.mask(pressures());
    else
        out.mask = sample_features_at_view_turn(s_.columns, rng, n_, view_turn_++);
    // The mask is chosen independently of the anchor and may have left it out.
    if (out.root) out.mask[*out.root] = 1;
    return out;
}

}  // namespace korvane
