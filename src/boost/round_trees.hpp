// The trees of one boosting round: grower settings, the grower call, the
// leaf post-steps, the score updates and the bookkeeping that ends with the
// tree in the model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/eval_set.hpp"
#include "boost/goss.hpp"
#include "boost/grow_settings.hpp"
#include "boost/round_gradients.hpp"
#include "boost/split_targets.hpp"
#include "data/binned_data.hpp"
#include "leaves/leaf_post_steps.hpp"
#include "model/model_record.hpp"
#include "platform/rng.hpp"
#include "split/histogram.hpp"

namespace korvane {

class DartState;
class FoldOrdered;
class OutOfSample;
class ScoreColumn;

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
    const SplitTargetSettings& split_settings;
    SplitTargets& split_targets;             // formed by the loop for the round
    DartState* dart;                         // null unless dart_rate > 0
    FoldOrdered* folds = nullptr;            // fold-ordered boosting, when active
    OutOfSample* oos = nullptr;              // out-of-sample ordered boosting, when active
    // Out-of-sample ordered boosting, in a round whose blend acts: the
    // gradients at the blended scores, which the split search sees in place
    // of the round's vectors until the round recomputes those (empty
    // otherwise).
    std::span<double> blend_grad{}, blend_hess{};
    // The split search back on the round's own vectors.
    void drop_blend() {
        blend_grad = {};
        blend_hess = {};
    }
    std::vector<std::vector<uint64_t>>* round_in_sample = nullptr;  // with oos: the round's in-bag sets
    ScoreColumn* score_column = nullptr;     // self-score splits, when active
    FoldOrdered* score_blocks = nullptr;     // the column's own cross-fitted blocks, when not `folds`
    double count_shrink = 0.0;               // ordered boosting's count-shrink constant
    // Per tree of the model: the share of its round's step its values carry
    // (1 / the round's tree count); the refits keep it. May be null.
    std::vector<double>* tree_shares = nullptr;
    GossScratch goss_scratch{};              // GOSS's ranking buffers, reused round to round
    // The histograms each parallel tree task keeps from round to round.
    std::vector<HistogramPool> task_histograms{};
    LeafEbPrior leaf_eb_prior{};             // the fit's trees as fitted, with leaf_eb
    // Trees of the fit that drew their columns from the feature views: the
    // next such tree takes the view after (rounds may stop early).
    uint64_t view_turns = 0;
};

// Values fixed once per round before its first tree.
struct RoundSettings {
    uint64_t round = 0;
    uint64_t n_rounds = 0;
    uint64_t depth = 0;
    double lambda = 1.0;
    double dart_weight = 1.0;                // of every tree the round adds
    double oob_shrink = 1.0;                 // factor on every tree the round adds
    const RoundGradientInputs* gradients = nullptr;  // recomputes the round's vectors
};

// The round's tree count after the negative-correlation reduction, and
// whether the round is negatively correlated.
struct RoundTreeCount {
    uint64_t count = 1;
    bool negative_correlation = false;
};
RoundTreeCount round_tree_count(const KorvaneModel& m, const BinnedData& data, std::span<const double> split_grad,
                                std::span<const double> split_hess, double lambda);

// Forms the split targets from the round's vectors, or under fold-ordered
// boosting from the own-fold growth vectors, or from the out-of-sample
// blend's gradients while the round holds them.
void form_split_targets(RoundState& state);

// Builds the trees of the round: as parallel tasks finished in task order,
// or one after another, each on its own row sample and feature mask and
// added to the scores and to the model before the next one is prepared.
void build_round_trees(RoundState& state, const RoundSettings& round);

}  // namespace korvane
