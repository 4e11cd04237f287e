/*
 * Builds predictions for training rows from the trees that left each row out. add_tree adds a
 * tree's values to per-row sums, squared sums and counts, and rescale_tree corrects those sums
 * when the tree's weight changes later. blend_scores and track both scale a row's sum up to the
 * full tree count: the first mixes the result with the training scores, the second turns it into a
 * loss from which record_loss decides when to lower shrink_. rescale_tree needs the same in-sample
 * set the tree was added with, or it corrects the wrong rows.
 */
#include "boost/out_of_sample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "boost/gradients.hpp"
#include "boost/in_sample_set.hpp"
#include "numeric/row_weights.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

constexpr uint64_t kMinTrackedRows = 100;
constexpr uint64_t kMinLossRows = 20;        // fewer scored rows make no loss estimate
constexpr double kImprovement = 0.999;       // a loss must beat the best by 0.1 %
constexpr uint64_t kMissesPerShrink = 3;
constexpr double kShrinkStep = 0.7;
constexpr double kShrinkFloor = 0.25;

// NaN after every number, so that the median never depends on where the
// sort puts a NaN.
bool nan_last_less(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

double ordered_count_shrink(bool ordered_boost, bool prob_avg, std::string_view task) {
    if (!ordered_boost || prob_avg) return 0.0;
    if (task == "regression" || task == "poisson") return 2.0;
    if (task == "multiclass") return 4.0;
    return 3.0;
}

// The later members are sized from start_, so start_ has to be declared before them in the class.
OutOfSample::OutOfSample(std::span<const double> start_scores, bool carry_level,
                         std::optional<std::span<const double>> weights)
    : start_(start_scores.begin(), start_scores.end()),
      sum_(start_.size(), 0.0),
      sq_sum_(start_.size(), 0.0),
      count_(start_.size(), 0),
      blend_(start_),
      tracking_(start_.size() >= kMinTrackedRows),
      best_(std::numeric_limits<double>::infinity()),
      carry_level_(carry_level),
      weights_(weights ? *weights : std::span<const double>()) {}

void OutOfSample::add_tree(const DecisionTree& tree, const BinnedData& binned, std::span<const uint64_t> in_sample_set,
                           double step) {
    const uint64_t n = count_.size();
    values_.resize(n);
    for (uint64_t i = 0; i < n; ++i)
        values_[i] = in_sample(in_sample_set, i) ? 0.0 : step * tree_value_binned(tree, binned, i);
    // When the level is carried, the mean over the left-out rows moves into level_, which counts
    // for every row, and the sums keep just each row's deviation from it.
    const double m = carried_part(values_, in_sample_set);
    if (carry_level_) level_ += m;
    for (uint64_t i = 0; i < n; ++i) {
        if (in_sample(in_sample_set, i)) continue;
        const double v = values_[i] - m;
        sum_[i] += v;
        sq_sum_[i] += v * v;
        count_[i] += 1;
        left_out_any_ = true;
    }
}

// Takes c as the contributions already added at weight 1 and applies the difference to weight w.
// With w = 0.5 and v = 0.2 the sum drops by 0.1 and the squared sum by 0.03, from 0.04 to 0.01.
// Counts stay, since the tree still left the row out.
void OutOfSample::rescale_tree(std::span<const double> c, std::span<const uint64_t> in_sample_set, double w) {
    const double m = carried_part(c, in_sample_set);
    if (carry_level_) level_ += (w - 1.0) * m;
    for (uint64_t i = 0; i < count_.size(); ++i) {
        if (in_sample(in_sample_set, i)) continue;
        const double v = c[i] - m;
        sum_[i] += (w - 1.0) * v;
        sq_sum_[i] += (w * w - 1.0) * v * v;
    }
}

double OutOfSample::carried_part(std::span<const double> v, std::span<const uint64_t> in_sample_set) const {
    if (!carry_level_) return 0.0;
    if (!weights_.empty()) {
        double total = 0.0, weight = 0.0;
        for (uint64_t i = 0; i < count_.size(); ++i) {
            const double w = row_weight(weights_, i);
            // Skipping weight 0 also keeps a NaN value of such a row out of the total, because 0 *
            // NaN is NaN.
            if (in_sample(in_sample_set, i) || w == 0.0) continue;
            total += w * v[i];
            weight += w;
        }
        return weight > 0.0 ? total / weight : 0.0;
    }
    double total = 0.0;
    uint64_t n = 0;
    for (uint64_t i = 0; i < count_.size(); ++i) {
        if (in_sample(in_sample_set, i)) continue;
        total += v[i];
        ++n;
    }
    return n == 0 ? 0.0 : total / double(n);
}

std::span<const double> OutOfSample::blend_scores(std::span<const double> train_scores, uint64_t n_trees,
                                                  uint64_t round, uint64_t n_rounds) {
    // With no row left out (every tree took all rows, as GOSS's do) the
    // blend is the training scores.
    if (n_trees < 2 || !tracking_ || !left_out_any_) return {};
    const uint64_t n = count_.size();
    const double T = double(n_trees);
    // Rises from 0 at round 0 through 0.5 at the halfway round, so early blends stay close to the
    // training scores.
    const double ramp = 0.5 * (1.0 - std::cos(std::numbers::pi * double(round) / double(n_rounds)));
    // Spread scale: the median distance of the extrapolated predictions from
    // the starting score (the row's start is subtracted from the carried
    // level and scaled sum, not added).
    spread_.clear();
    for (uint64_t i = 0; i < n; ++i)
        if (count_[i] >= 2 && row_weight(weights_, i) > 0.0) spread_.push_back(std::fabs(level_ + (T / count_[i]) * sum_[i] - start_[i]));
    double kappa = 0.25;
    if (!spread_.empty()) {
        auto mid = spread_.begin() + spread_.size() / 2;
        std::nth_element(spread_.begin(), mid, spread_.end(), nan_last_less);
        // Half the median, squared: a median of 1 gives 0.25, the same as the default. The 1e-6
        // floor keeps kappa above 0 for the division below.
        const double half = (std::isnan(*mid) ? 1e-6 : std::max(*mid, 1e-6)) * 0.5;
        kappa = half * half;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t c = count_[i];
        // A row no tree has left out has no estimate, and the scaling below would divide by zero.
        if (c == 0) {
            blend_[i] = train_scores[i];
            continue;
        }
        const double dc = double(c);
        // A row left out of 5 of 20 trees with a sum of 0.3 is extrapolated by 20 / 5 to 1.2.
        const double p = start_[i] + level_ + (T / dc) * sum_[i];
        // Trust grows with the count: about 0.27 at 1 tree, 0.5 at 3 and 0.88 at 7.
        const double sig = 1.0 / (1.0 + std::exp(-(dc - 3.0) / 2.0));
        const double mean = sum_[i] / dc;
        // Rounding can push the difference slightly below 0. A variance equal to kappa halves the
        // weight.
        const double var = std::max(sq_sum_[i] / dc - mean * mean, 0.0);
        const double w = ramp * sig / (1.0 + var / kappa);
        blend_[i] = w * p + (1.0 - w) * train_scores[i];
    }
    // The result views blend_, so the next call overwrites it.
    return blend_;
}

void OutOfSample::track(std::span<const double> y, TrackedLossSettings loss, uint64_t n_trees) {
    const double T = double(n_trees);
    scored_y_.clear();
    scored_p_.clear();
    scored_w_.clear();
    for (uint64_t i = 0; i < count_.size(); ++i) {
        const double w = row_weight(weights_, i);
        if (count_[i] < 2 || w == 0.0) continue;
        scored_y_.push_back(y[i]);
        scored_p_.push_back(start_[i] + level_ + (T / count_[i]) * sum_[i]);
        if (!weights_.empty()) scored_w_.push_back(w);
    }
    if (loss.task == "regression" && loss.huber_delta < 0.0) {
        // The automatic delta is set once, at the first call with enough rows, and then kept, so
        // later losses are measured on the same scale as the best one.
        if (!huber_delta_ && scored_y_.size() >= kMinLossRows)
            huber_delta_ = auto_huber_delta(scored_y_, scored_p_, scored_w_);
        loss.huber_delta = huber_delta_.value_or(0.0);
    }
    const uint64_t n = scored_y_.size();
    record_loss(tracked_loss(loss, scored_y_, scored_p_, scored_w_), n);
}

void OutOfSample::record_loss(double loss, uint64_t n) {
    // Too few rows neither set a best loss nor count as a miss.
    if (n < kMinLossRows) return;
    if (loss < kImprovement * best_) {  // a NaN loss is a miss
        best_ = loss;
        misses_ = 0;
        return;
    }
    ++misses_;
    // Every third miss lowers the factor until the floor: from 1 it would go 0.7, 0.49, 0.343,
    // then 0.25. An improvement clears the misses but doesn't raise shrink_ again.
    if (misses_ >= kMissesPerShrink && shrink_ > kShrinkFloor) {
        misses_ = 0;
        shrink_ = std::max(kShrinkStep * shrink_, kShrinkFloor);
    }
}

}  // namespace korvane
