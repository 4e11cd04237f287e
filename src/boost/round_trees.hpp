// The trees of one boosting round: grower settings, the grower call, the
// leaf post-steps, the score updates and the bookkeeping that ends with the
// tree in the model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/eval_set.hpp"
#include "boost/grow_settings.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"
#include "platform/rng.hpp"

namespace korvane {

// Loop state the tree steps read and write (owned by train_single_output).
struct RoundState {
    KorvaneModel& model;
    const BinnedData& data;
    std::span<const double> y;
    std::span<double> train_scores;
    std::span<double> eval_scores;           // empty without an evaluation set
    const EvalSet* eval;                     // may be null
    std::span<double> gradients;             // the round's; GOSS rescales its rows in place
    std::span<double> hessians;
    platform::Rng& rng;
    std::span<const uint32_t> all_rows;      // 0 .. n_rows - 1
    std::span<const int8_t> monotone;        // padded to the binned column count
};

// Values fixed once per round before its first tree.
struct RoundSettings {
    uint64_t round = 0;
    uint64_t n_rounds = 0;
    uint64_t depth = 0;
    double lambda = 1.0;
};

// Builds the trees of the round one after another, each on its own row
// sample and feature mask, and adds each to the scores and to the model
// before the next one is prepared.
void build_round_trees(RoundState& state, const RoundSettings& round);

}  // namespace korvane
