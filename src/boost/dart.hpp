// DART: a round drops a random subset of the earlier trees from the
// training scores, gives its own trees the weight 1 / (d + lr), then shrinks
// the dropped trees' weights by d / (d + lr) and puts them back. d counts
// the dropped trees at their share of their round (1 / k for a round of k
// trees), as the round's new trees together make one such share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "platform/rng.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// One draw per existing tree, in tree order; tree t is dropped when its
// draw is below rate. A NaN rate drops nothing and draws nothing.
std::vector<uint64_t> dart_drop(double rate, platform::Rng& rng, uint64_t n_trees);

// The new trees of a round that dropped d trees fit what the drops took out
// (their Newton steps reach for it whole) but enter the scores at
// learning_rate times their weight, while the dropped trees come back at the
// share they keep. The two balance when lr * new weight + kept share = 1:
// new trees 1 / (d + lr), dropped trees keep d / (d + lr). A rule that gives
// back less than the drops take (W / (d + 1) against d / (d + 1) kept, at
// lr < 1) settles at a fraction of the target whatever the rounds.
// d is the dropped trees' summed round shares: counted whole, the 1 / k
// trees of a k-tree round (one per feature in a cyclic round) would make a
// round's trees k times too light, and the fit crawl near its start.
// 1.0 when nothing was dropped.
double dart_new_tree_weight(double dropped_share, double learning_rate);

// Each dropped tree inside the list keeps d / (d + lr) of its weight, d the
// dropped trees' summed round shares.
void dart_rescale_dropped(std::span<double> weights, std::span<const uint64_t> dropped, double dropped_share,
                          double learning_rate);

// scores[i] += a * preds[i] over all rows; fixed 1024-row chunks above 4095 rows.
void add_scaled_outputs(std::span<double> scores, std::span<const double> preds, double a);

// The loop's DART state: every tree's unscaled output on the training rows
// (and on the evaluation rows, so the evaluation scores follow the
// rescaling), and the round's dropped list.
class DartState {
public:
    DartState(double rate, double learning_rate) : rate_(rate), lr_(learning_rate) {}

    // Draws the round's drops and removes them from the training scores.
    // Returns the weight of the round's new trees.
    double drop(platform::Rng& rng, std::span<const double> weights, std::span<double> train_scores);

    bool dropped_any() const { return !dropped_.empty(); }

    // Caches a finished tree's unscaled outputs and its share of its round;
    // a failed growth of the cache raises std::bad_alloc.
    void record_tree(const DecisionTree& tree, const BinnedData& data, const EvalSet* eval, double share = 1.0);

    // Recomputes the cached outputs of trees whose leaves were refit in
    // place (their structure unchanged), one entry per recorded tree.
    void refresh_trees(std::span<const DecisionTree> trees, const BinnedData& data, const EvalSet* eval);

    // Rescales the dropped trees and adds them back to the training and
    // evaluation scores at their new weights.
    void restore(std::vector<double>& weights, std::span<double> train_scores, std::span<double> eval_scores);

    // A tree's unscaled output on every training row: a value per row, or,
    // for a tree whose output is its leaf value alone and whose node ids fit
    // a byte, each row's leaf and the leaf values, in an eighth of the
    // memory (a long fit holds one per tree, each first touched page by page).
    struct TrainOutput {
        std::vector<double> values;       // per row; empty in the leaf form
        std::vector<uint8_t> leaf;        // per row, the leaf form
        std::vector<double> leaf_values;  // per node id, the leaf form
        double operator[](std::size_t row) const { return values.empty() ? leaf_values[leaf[row]] : values[row]; }
        std::size_t size() const { return values.empty() ? leaf.size() : values.size(); }
    };

private:
    double rate_, lr_;
    std::vector<uint64_t> dropped_;
    double dropped_share_ = 0.0;
    std::vector<double> shares_;  // per recorded tree
    std::vector<TrainOutput> train_preds_;
    std::vector<std::vector<double>> eval_preds_;
};

}  // namespace korvane
