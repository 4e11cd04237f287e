// The per-round shaping of the gradients before DART: momentum,
// orthogonalisation against the previous round's trees and clipping, in
// that order, with the Adam-like row factors taken from the gradients after
// momentum; and the in-place residual focus after DART.
// Owns the state these steps carry from round to round.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/adam_scaling.hpp"
#include "boost/grad_momentum.hpp"
#include "boost/residual_focus.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct GradientShapingSettings {
    double momentum = 0.0;
    double adam_beta2 = 0.0;
    double adam_eps = 1e-8;
    double ortho_alpha = 0.0;
    // Poisson gradients carry the counts' scale, which a plain leaf mean
    // hands to rows of low mean: their orthogonalisation weighs by hessian.
    bool ortho_by_hessian = false;
    double clip = 0.0;
    ResidualFocusSettings focus;
};

GradientShapingSettings gradient_shaping_settings(const KorvaneModel& model);

class GradientShaping {
public:
    // `weights`: the rows' sample weights, which the round's gradients
    // already carry (empty: none).
    GradientShaping(const GradientShapingSettings& s, std::size_t n_rows, std::span<const double> weights = {});

    // Momentum, Adam's row factors, orthogonalisation and clipping of round r.
    void shape(uint64_t round, std::span<const DecisionTree> trees, const BinnedData& data,
               std::span<double> g, std::span<double> h);

    // Adam's row factors (empty without Adam). They scale what the split
    // search sees, not the round's vectors: a leaf's Newton step on scaled
    // rows balances the signs of its rows' gradients instead of stopping at
    // the loss's minimum, and a binary level ran off the prior round after
    // round. The view stays valid as long as the shaping.
    std::span<const double> split_scale() const { return adam_ ? adam_->factors() : std::span<const double>(); }

    // Whether `shape` leaves every gradient and hessian as it finds them.
    bool shapes_nothing() const;

    // The residual focus on the round's own vectors (not the split-only modes).
    void focus(std::span<double> g, std::span<double> h) const;

    // The trees [first, end) the round added: the next round's
    // orthogonalisation works against them.
    void end_round(uint64_t first, uint64_t end);

private:
    GradientShapingSettings s_;
    std::span<const double> weights_;
    std::optional<GradientMomentum> momentum_;
    std::optional<AdamScaling> adam_;
    uint64_t previous_first_ = 0, previous_end_ = 0;
};

}  // namespace korvane
