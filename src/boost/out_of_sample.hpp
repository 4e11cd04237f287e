// Out-of-sample ordered boosting (ordered boosting with row subsampling):
// each row accumulates the outputs of the trees whose sample left it out.
// A round's split search sees the gradients at a blend of that out-of-sample
// prediction and the training score (the leaves fit the training scores'
// residual), and a tracked out-of-sample loss shrinks the leaves of new trees
// once it stops improving.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boost/tracked_loss.hpp"
#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Ordered boosting with row subsampling (a NaN rate keeps it off).
inline bool out_of_sample_active(bool ordered_boost, double subsample_rate) {
    return ordered_boost && subsample_rate < 1.0;
}

// The count-shrink constant k of ordered boosting (leaves scaled by
// n / (n + k)): 0 without ordered_boost or with prob_avg.
double ordered_count_shrink(bool ordered_boost, bool prob_avg, std::string_view task);

class OutOfSample {
public:
    // `start_scores`: the margins the training scores start from, one per
    // row; the out-of-sample predictions add to them. With `carry_level`
    // (a caller's init_score, which may lie far from the labels' level) each
    // tree's mean output over the rows it left out counts as a level shared
    // by every row and is carried whole, so that only the rest is
    // extrapolated: the early trees that close the gap would otherwise be
    // scaled by T / c row by row, a noise as large as the gap. From
    // base_score the sums extrapolate as they are. Tracking (and so the leaf
    // shrink) needs at least 100 rows, and so does the blend, kept off below
    // that as it was when the blend's gradients fed the leaves (the fit then
    // ran off to several times the mean model's loss). With `weights` (the rows' sample
    // weights, kept as a view) the carried level and the tracked loss are
    // weighted means and the spread leaves out the rows of weight 0, so
    // such rows change nothing.
    OutOfSample(std::span<const double> start_scores, bool carry_level,
                std::optional<std::span<const double>> weights = std::nullopt);

    // Adds step * tree output (less the carried level) to the sums of every
    // row outside `in_sample`.
    void add_tree(const DecisionTree& tree, const BinnedData& binned, std::span<const uint64_t> in_sample,
                  double step);

    // Moves the sums of the rows outside `in_sample` from contributions c to
    // w * c, after a tree was rescaled by w.
    void rescale_tree(std::span<const double> contributions, std::span<const uint64_t> in_sample, double w);

    // The scores round `round` grows its trees on, given the model's tree
    // count; empty while the model holds fewer than 2 trees, without
    // tracking, and while no tree has left a row out.
    std::span<const double> blend_scores(std::span<const double> train_scores, uint64_t n_trees, uint64_t round,
                                         uint64_t n_rounds);

    // Loss of the extrapolated out-of-sample predictions at the end of a
    // round, by the task's own loss; three misses in a row shrink new trees
    // by 0.7, down to 0.25. An estimated Huber threshold (huber_delta < 0)
    // is estimated once, from the first tracked round's residuals, so that
    // every round is scored on one loss.
    void track(std::span<const double> y, TrackedLossSettings loss, uint64_t n_trees);

    // Factor on the leaves of new trees (1 while tracking is off).
    double leaf_shrink() const { return tracking_ ? shrink_ : 1.0; }
    bool tracking() const { return tracking_; }
    uint64_t rows() const { return count_.size(); }

    // The shrink rule alone: the loss of one tracked round over n rows.
    void record_loss(double loss, uint64_t n);

private:
    std::vector<double> start_;
    std::vector<double> sum_, sq_sum_;
    std::vector<uint32_t> count_;
    std::vector<double> blend_;
    std::vector<double> spread_;  // the blend's sort buffer
    bool tracking_;
    double best_;
    uint64_t misses_ = 0;
    double shrink_ = 1.0;
    bool carry_level_;
    std::span<const double> weights_;  // empty: every row weighs 1
    double level_ = 0.0;          // the carried level, summed over the trees
    bool left_out_any_ = false;   // some tree has left some row out
    std::vector<double> values_;  // a tree's contributions, kept between rounds
    std::vector<double> scored_y_, scored_p_, scored_w_;  // the tracked rows of a round
    std::optional<double> huber_delta_;                   // the estimated threshold, once estimated

    // A tree's mean contribution over the rows it left out (0 without
    // carry_level).
    double carried_part(std::span<const double> v, std::span<const uint64_t> in_sample_set) const;
};

}  // namespace korvane
