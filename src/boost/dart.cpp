/*
 * Keeps every tree's outputs so that a round can take trees out of the scores and put them back
 * without routing the rows again. record_tree() fills parallel lists indexed by tree; drop()
 * subtracts the drawn trees and returns the new trees' weight, and restore() rescales the drawn
 * trees and adds them back. The dropped list and its share carry over from drop() to restore(), so
 * each drop() needs its restore() before the next one clears the list.
 */
#include "boost/dart.hpp"

#include <cmath>

#include "platform/parallel.hpp"
#include "platform/phase_timers.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

constexpr std::size_t kSerialRows = 4095;
constexpr std::size_t kChunkRows = 1024;

// A weight list shorter than the ensemble is allowed: trees past its end count at full weight.
inline double weight_at(std::span<const double> weights, uint64_t t) {
    return t < weights.size() ? weights[t] : 1.0;
}

}  // namespace

std::vector<uint64_t> dart_drop(double rate, platform::Rng& rng, uint64_t n_trees) {
    std::vector<uint64_t> dropped;
    if (std::isnan(rate)) return dropped;
    for (uint64_t t = 0; t < n_trees; ++t)
        if (rng.next_f64() < rate) dropped.push_back(t);
    return dropped;
}

double dart_new_tree_weight(double dropped_share, double learning_rate) {
    if (!(dropped_share > 0.0)) return 1.0;
    // With d = 2 and a learning rate of 0.1, a new tree weighs 1 / 2.1, about 0.476, and the
    // dropped trees keep 2 / 2.1, about 0.952; 0.1 * 0.476 + 0.952 comes to 1.
    return 1.0 / (dropped_share + learning_rate);
}

void dart_rescale_dropped(std::span<double> weights, std::span<const uint64_t> dropped, double dropped_share,
                          double learning_rate) {
    if (dropped.empty() || !(dropped_share > 0.0)) return;
    const double f = dropped_share / (dropped_share + learning_rate);
    for (uint64_t t : dropped)
        if (t < weights.size()) weights[t] *= f;
}

void add_scaled_outputs(std::span<double> scores, std::span<const double> preds, double a) {
    const std::size_t n = std::min(scores.size(), preds.size());
    auto body = [&](std::size_t lo, std::size_t hi) {
        // Each row belongs to one chunk, so the result does not depend on how the chunks are
        // spread over threads.
        for (std::size_t i = lo; i < hi; ++i) scores[i] += a * preds[i];
    };
    if (n > kSerialRows)
        platform::parallel_for(0, n, kChunkRows, body);
    else
        body(0, n);
}

namespace {

// add_scaled_outputs for each tree t of `trees` in order (factor a[j] for
// the j-th), in one pass over the rows: each row takes the same additions
// in the same order as pass after pass.
template <class Preds>
void add_scaled_tree_outputs(std::span<double> scores, const std::vector<Preds>& preds,
                             std::span<const uint64_t> trees, std::span<const double> a) {
    if (trees.empty()) return;
    std::size_t n = scores.size();
    // The shortest listed output sets the row count. Trees recorded without evaluation rows have
    // empty outputs, which makes the evaluation update in restore() do nothing.
    for (uint64_t t : trees) n = std::min(n, preds[t].size());
    auto body = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            double s = scores[i];
            for (std::size_t j = 0; j < trees.size(); ++j) s += a[j] * preds[trees[j]][i];
            scores[i] = s;
        }
    };
    if (n > kSerialRows)
        platform::parallel_for(0, n, kChunkRows, body);
    else
        body(0, n);
}

}  // namespace

double DartState::drop(platform::Rng& rng, std::span<const double> weights, std::span<double> train_scores) {
    const platform::PhaseTimer timer(platform::Phase::dart);
    dropped_.clear();
    if (train_preds_.empty()) return 1.0;  // the first round has nothing to drop
    dropped_ = dart_drop(rate_, rng, train_preds_.size());
    std::vector<double> a(dropped_.size());
    // Summed in tree order, so whole shares give exactly the tree count.
    dropped_share_ = 0.0;
    for (std::size_t j = 0; j < dropped_.size(); ++j) {
        // Uses the weight the tree has before rescaling, as that is the amount the scores hold;
        // restore() must therefore see the same weights.
        a[j] = -lr_ * weight_at(weights, dropped_[j]);
        dropped_share_ += shares_[dropped_[j]];
    }
    add_scaled_tree_outputs(train_scores, train_preds_, dropped_, a);
    return dart_new_tree_weight(dropped_share_, lr_);
}

namespace {

// Node ids are stored as uint8_t, so 256 nodes, with ids 0 to 255, are the limit.
bool leaf_form(const DecisionTree& tree) { return tree_outputs_leaf_value(tree) && tree.values.size() <= 256; }

void set_leaf_values(const DecisionTree& tree, std::vector<double>& leaf_values) {
    // As the tree's output adds its (absent) leaf terms: a -0.0 leaf gives +0.0.
    leaf_values.resize(tree.values.size());
    for (std::size_t n = 0; n < tree.values.size(); ++n) leaf_values[n] = tree.values[n] + 0.0;
}

void set_eval_output(const DecisionTree& tree, const EvalSet* eval, std::vector<double>& ev) {
    if (!eval || eval->n_rows == 0) return;
    // Zeroed first because the predictions are added to what the vector holds; this matters when a
    // refresh reuses a filled one.
    ev.assign(eval->n_rows, 0.0);
    add_tree_predictions_bin_matrix(tree, eval->bins, eval->n_rows, ev, eval->lookup_bins, 1.0);
}

}  // namespace

void DartState::record_tree(const DecisionTree& tree, const BinnedData& data, const EvalSet* eval, double share) {
    const platform::PhaseTimer timer(platform::Phase::dart);
    TrainOutput train;
    if (leaf_form(tree)) {
        train.leaf.resize(data.n_rows);
        find_leaves_binned(tree, data, std::span<uint8_t>(train.leaf));
        set_leaf_values(tree, train.leaf_values);
    } else {
        train.values.resize(data.n_rows);
        tree_values_binned(tree, data, train.values);
    }
    std::vector<double> ev;
    set_eval_output(tree, eval, ev);
    // The outputs are built in locals, so an exception while routing rows leaves the lists
    // untouched. The three appends belong together: index t must mean the same tree in each list.
    train_preds_.push_back(std::move(train));
    eval_preds_.push_back(std::move(ev));
    shares_.push_back(share);
}

void DartState::refresh_trees(std::span<const DecisionTree> trees, const BinnedData& data, const EvalSet* eval) {
    const platform::PhaseTimer timer(platform::Phase::dart);
    const std::size_t n = std::min(trees.size(), train_preds_.size());
    for (std::size_t t = 0; t < n; ++t) {
        const DecisionTree& tree = trees[t];
        TrainOutput& train = train_preds_[t];
        // The rows' leaves stand while the structure does: only the values change.
        if (train.values.empty() && leaf_form(tree)) {
            set_leaf_values(tree, train.leaf_values);
        } else {
            train.leaf = {};
            train.leaf_values = {};
            train.values.resize(data.n_rows);
            tree_values_binned(tree, data, train.values);
        }
        set_eval_output(tree, eval, eval_preds_[t]);
    }
}

void DartState::restore(std::vector<double>& weights, std::span<double> train_scores,
                        std::span<double> eval_scores) {
    if (dropped_.empty()) return;
    const platform::PhaseTimer timer(platform::Phase::dart);
    std::vector<double> old(dropped_.size());
    // The old weights are read before the rescaling overwrites them; the evaluation update needs
    // the difference.
    for (std::size_t j = 0; j < dropped_.size(); ++j) old[j] = weight_at(weights, dropped_[j]);
    // The list must cover every recorded tree first: the rescaling skips trees past its end, and
    // weights[t] below would read outside it.
    if (weights.size() < train_preds_.size()) weights.resize(train_preds_.size(), 1.0);
    dart_rescale_dropped(weights, dropped_, dropped_share_, lr_);
    std::vector<double> a(dropped_.size()), change(dropped_.size());
    for (std::size_t j = 0; j < dropped_.size(); ++j) {
        const uint64_t t = dropped_[j];
        // For one dropped tree of share 1 and weight 1 at learning rate 0.1, the training scores
        // lost 0.1 of its output and get back 0.1 / 1.1, about 0.0909, while the evaluation scores
        // change by about -0.0091.
        a[j] = lr_ * weights[t];
        // The evaluation scores never lost the tree: only the change of weight.
        change[j] = lr_ * (weights[t] - old[j]);
    }
    add_scaled_tree_outputs(train_scores, train_preds_, dropped_, a);
    add_scaled_tree_outputs(eval_scores, eval_preds_, dropped_, change);
    // With the list empty, a second call adds nothing and dropped_any() is false again.
    dropped_.clear();
}

}  // namespace korvane
