// Negative correlation between the trees of one class in a round: each
// later tree is grown on a blend of the round's class gradients and those
// at the margins the class's earlier trees of the round left, so it sees
// them without being driven past them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "multiclass/class_gradients.hpp"

namespace korvane {

// The class probability p of a softmax row after the class's margin moved
// by `delta`, at the softmax temperature of the round (plain within 1e-9
// of 1, as the round's softmax): the other margins stay, so only the odds
// of the class change, by exp(delta / T).
double shifted_class_probability(double p, double delta, double temperature);

// g <- (1 - l) g + l g', h <- (1 - l) h + l h', l = clamp(ncl_lambda, 0, 1),
// with g' and h' the class-c rule at the round's probabilities moved by
// margin_delta[i] on row i (what the class's trees of this round added to
// its training margin).
void class_ncl_blend(const ClassTargets& targets, double ncl_lambda, double temperature,
                     std::span<const double> probs, std::span<const double> labels, uint64_t c,
                     std::span<const double> margin_delta, std::span<double> grad, std::span<double> hess);

// How far column c of a row-major n x K margin matrix has moved since the
// class's first tree of the round: `start` is taken before that tree is
// added, `since` gives column - start per row (the buffers are reused from
// class to class).
class ClassMarginMoves {
public:
    void start(std::span<const double> scores, uint64_t n_classes, uint64_t c);
    std::span<const double> since(std::span<const double> scores, uint64_t n_classes, uint64_t c);

private:
    std::vector<double> start_, delta_;
};

}  // namespace korvane
