/*
 * Applies the enabled gradient steps to a round's vectors in place and remembers which trees that
 * round added. Rounds have to run in order: shape comes first, then end_round with the new range,
 * because the next shape call takes its orthogonalisation targets from that range. Momentum
 * carries values between rounds in the same way.
 */
#include "boost/gradient_shaping.hpp"

#include "boost/grad_clip.hpp"
#include "boost/grad_orthogonalise.hpp"

namespace korvane {

GradientShapingSettings gradient_shaping_settings(const KorvaneModel& m) {
    return GradientShapingSettings{m.grad_momentum, m.adam_beta2, m.adam_eps, m.ortho_alpha,
                                   m.task == "poisson", m.grad_clip, residual_focus_settings(m)};
}

GradientShaping::GradientShaping(const GradientShapingSettings& s, std::size_t n_rows, std::span<const double> weights)
    : s_(s), weights_(weights) {
    if (s_.momentum > 0.0) momentum_.emplace(s_.momentum, n_rows);
    if (s_.adam_beta2 > 0.0) adam_.emplace(s_.adam_beta2, s_.adam_eps, n_rows);
}

void GradientShaping::shape(uint64_t round, std::span<const DecisionTree> trees, const BinnedData& data,
                            std::span<double> g, std::span<double> h) {
    if (momentum_) momentum_->apply(round, g, h);
    if (adam_) adam_->update(g);
    // Round 0 has no predecessor, and a range reaching past the current trees is skipped because
    // subspan would leave the span: with [6, 9) stored and 8 trees, nothing is removed.
    if (s_.ortho_alpha > 0.0 && round > 0 && previous_end_ > previous_first_ && previous_end_ <= trees.size())
        orthogonalise_gradients(trees.subspan(previous_first_, previous_end_ - previous_first_), data,
                                s_.ortho_alpha, g, s_.ortho_by_hessian ? h : std::span<double>());
    if (s_.clip > 0.0) clip_gradients(g, s_.clip, weights_);
}

// Uses the same greater-than-zero tests as shape, so a NaN setting counts as off in both.
bool GradientShaping::shapes_nothing() const {
    return !momentum_ && !adam_ && !(s_.ortho_alpha > 0.0) && !(s_.clip > 0.0);
}

void GradientShaping::focus(std::span<double> g, std::span<double> h) const {
    if (!residual_focus_split_only(s_.focus)) residual_focus_weights(s_.focus, g, h);
}

void GradientShaping::end_round(uint64_t first, uint64_t end) {
    previous_first_ = first;
    previous_end_ = end;
}

}  // namespace korvane
