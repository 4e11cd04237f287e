// The class levels of a caller's starting margins, for the rounds whose
// trees cannot take a per-class shift in full. A shared structure's class
// trees step every class of a leaf at once; from margins far off the
// classes' level (some classes far too likely, the others far too rare)
// the first rounds spend their leaves on that one per-class shift, each
// guarded step a fraction of it, and the structures grown meanwhile split
// on where the start is wrong rather than on the labels: the fit stalls
// well short of one started at the level. A confused-pair round moves one
// pair of classes against each other, the pair that most takes each
// other's probability: from such a start, two classes both far too likely,
// whose trade leaves the shift as it is.
// As the single-output fit does where its trees must not carry a level
// (see boost/start_level.hpp), such a fit starts its rounds from the
// margins moved by their class levels and hands each class's move to its
// first tree once the rounds are over, so that predictions from the
// caller's margins come out the same.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.hpp"
#include "multiclass/class_gradients.hpp"

namespace korvane {

// Whether a multiclass fit from the caller's margins (`has_start`) moves
// them to their class levels: multi-output or confused-pair rounds
// (`pair_rounds`), or rounds with refine sweeps (which shrink every tree
// toward zero, and with it a level the first trees carried), whose margins
// add up (probability averaging replaces them), at a positive learning rate.
bool moves_class_start(const KorvaneModel& model, bool has_start, bool pair_rounds);

// What the level search reads: the training labels, the class targets and
// the training softmax's temperature.
struct ClassLevelLoss {
    std::span<const double> labels;
    ClassTargets targets;
    double temperature = 1.0;
};

// The per-class constants c minimising the training loss at scores + c,
// found by per-class Newton updates on the summed class gradients (each
// update at most a few margin units); `scores` (n_rows x K, row-major) are
// left moved by them. probs, grad and hess are work buffers of n_rows x K,
// n_rows and n_rows.
std::vector<double> fit_class_levels(std::span<double> scores, const ClassLevelLoss& loss, uint64_t n_rows,
                                     uint64_t K, std::span<double> probs, std::span<double> grad,
                                     std::span<double> hess);

// Adds level[c] to every output of class c's first tree that can hold it
// (trees assigned to classes as prediction does, at the trees' prediction
// scale `scale`). Per class: whether the level is held (a zero level
// always is).
std::vector<uint8_t> hand_class_levels(KorvaneModel& model, std::span<const double> level, double scale);

}  // namespace korvane
