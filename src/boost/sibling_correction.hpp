// The sibling block correction: after a round of several trees, one weight
// per tree of the round is refitted by a ridge-regularised Newton step drawn
// toward 1, and the trees are rescaled by their weights.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/eval_set.hpp"
#include "boost/out_of_sample.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The loss the weights are fitted under.
struct SiblingSystem {
    bool binary = false;               // logistic; otherwise squared error
    double class_weight0 = 1.0, class_weight1 = 1.0;
    double strength = 1.0;             // sibling_block_correction, clamped to [0, 1]
};

// The weights of the round's trees whose contributions (learning rate x tree
// weight x output, per training row) are `contributions`, from the scores
// `s0` before the round; none when the system is degenerate or no weight
// moves by more than 1e-4.
std::optional<std::vector<double>> sibling_block_weights(std::span<const std::vector<double>> contributions,
                                                         std::span<const double> s0, std::span<const double> y,
                                                         const SiblingSystem& system);

// Whether the correction applies to the rounds of this model.
bool sibling_correction_active(const KorvaneModel& m, uint64_t trees_per_round);

// One round's correction: a snapshot at the start, the refit at the end.
class SiblingCorrection {
public:
    SiblingCorrection(const KorvaneModel& m, std::span<const double> train_scores,
                      std::span<const double> eval_scores);

    // Rescales the trees added since the snapshot and rebuilds the scores;
    // `in_sample` holds the round's in-bag sets when `oos` is given. Returns
    // the factor of every tree, empty when the round stays as it is.
    std::vector<double> finish(KorvaneModel& m, const BinnedData& data, std::span<const double> y, const EvalSet* eval,
                std::span<double> train_scores, std::span<double> eval_scores, OutOfSample* oos,
                std::span<const std::vector<uint64_t>> in_sample) const;

private:
    std::vector<double> train_, eval_;
    uint64_t first_tree_;
};

}  // namespace korvane
