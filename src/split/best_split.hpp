// The best single-output split of a node over a list of candidate features:
// from the node's rows (each feature's bins accumulated into scratch) or
// from a prebuilt node histogram. Serial and parallel forms return the same
// candidate: the strictly largest gain, the earliest feature on ties.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/histogram.hpp"
#include "split/row_sums.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Blend weight of the held-out estimate for pessimism p > 0:
// 1.6 p + 0.12, capped at 0.32.
double holdout_blend_weight(double split_pessimism);

// The row path. `scratch_grad` and `scratch_hess` hold at least the largest
// slot count of the listed features; the serial form uses them, parallel
// tasks allocate their own.
SplitCandidate best_split_from_rows(const BinnedData& data, std::span<const double> grad,
                                    std::span<const double> hess,
                                    std::span<const uint32_t> rows, double node_grad_sum,
                                    double node_hess_sum, double lambda_reg, double l1_reg,
                                    double gamma, double min_child_weight,
                                    double random_strength, double cat_smooth,
                                    std::span<const uint64_t> features,
                                    std::span<double> scratch_grad,
                                    std::span<double> scratch_hess, uint64_t seed,
                                    std::span<const int8_t> monotone, double gain_penalty,
                                    bool interval_splits);

// best_split_from_rows with each feature's per-bin sums already
// accumulated: column c of `sums` holds features[c] over `rows`
// (accumulate_row_sums). Serial; `scratch_grad` and `scratch_hess` take a
// column at a time, max_bins entries each. The same candidate, bit for bit.
SplitCandidate best_split_from_row_sums(const RowSums& sums, std::span<const uint64_t> features,
                                        const BinnedData& data, std::span<const double> grad,
                                        std::span<const double> hess,
                                        std::span<const uint32_t> rows, double node_grad_sum,
                                        double node_hess_sum, double lambda_reg, double l1_reg,
                                        double gamma, double min_child_weight,
                                        double random_strength, double cat_smooth, uint64_t seed,
                                        std::span<const int8_t> monotone, double gain_penalty,
                                        bool interval_splits, std::span<double> scratch_grad,
                                        std::span<double> scratch_hess);

// best_split_from_rows over [feature] alone from column `column` of `sums`.
SplitCandidate best_split_from_row_sums_column(const RowSums& sums, std::size_t column, uint64_t feature,
                                               const BinnedData& data, std::span<const double> grad,
                                               std::span<const double> hess, std::span<const uint32_t> rows,
                                               double node_grad_sum, double node_hess_sum, double lambda_reg,
                                               double l1_reg, double gamma, double min_child_weight,
                                               double random_strength, double cat_smooth, uint64_t seed,
                                               std::span<const int8_t> monotone, double gain_penalty,
                                               bool interval_splits, std::span<double> scratch_grad,
                                               std::span<double> scratch_hess);

// The histogram path. Column c of `hist` belongs to hist_features[c].
// `grad`, `hess` and `rows` serve only the held-out audit: pass empty spans
// when the caller has no row-level data. An empty `feature_gain_prior`
// means no prior; the prior steers the choice, the returned gain is raw.
SplitCandidate best_split_from_histograms(
    const NodeHistogram& hist, std::span<const uint64_t> hist_features,
    std::span<const uint64_t> features, const BinnedData& data, std::span<const double> grad,
    std::span<const double> hess, std::span<const uint32_t> rows, double node_grad_sum,
    double node_hess_sum, double lambda_reg, double l1_reg, double gamma,
    double min_child_weight, double random_strength, double cat_smooth, uint64_t seed,
    std::span<const int8_t> monotone, double gain_penalty, bool interval_splits,
    std::span<const double> feature_gain_prior);

// The settings every node of a batched histogram search shares; the
// arguments of best_split_from_histograms that are not the node's own.
struct HistogramSearchSettings {
    std::span<const uint64_t> hist_features;
    const BinnedData& data;
    std::span<const double> grad, hess;  // for the held-out audit; may be empty
    double lambda_reg = 0.0, l1_reg = 0.0, gamma = 0.0, min_child_weight = 0.0;
    double cat_smooth = 0.0;
    std::span<const int8_t> monotone;
    double gain_penalty = 0.0;
    std::span<const double> feature_gain_prior;
};

// One node of a batched histogram search.
struct NodeHistogramSearch {
    const NodeHistogram* hist = nullptr;
    std::span<const uint64_t> features;
    std::span<const uint32_t> rows;
    double grad_sum = 0.0, hess_sum = 0.0;
    double random_strength = 0.0;
    uint64_t seed = 0;
    bool interval_splits = false;
};

// best_split_from_histograms of every node, its (node, feature) scans in
// one parallel region of up to `max_threads` threads, in tasks of a few
// consecutive features of one node, so a few nodes with many features keep
// the threads busy. Each node's candidate equals its own
// best_split_from_histograms bit for bit, whatever the thread count.
// About this many tasks a thread: with as many nodes as that, a task is a
// whole node, and a region of one node a task does as well.
inline constexpr std::size_t SEARCH_RUNS_PER_THREAD = 4;
std::vector<SplitCandidate> best_splits_from_histograms(std::span<const NodeHistogramSearch> nodes,
                                                        const HistogramSearchSettings& settings,
                                                        std::size_t max_threads);

// Feature -> histogram column, one entry per feature of the data;
// NO_COLUMN where a feature has no column (a feature listed twice keeps its
// last column).
inline constexpr uint32_t NO_COLUMN = 0xFFFFFFFFu;
std::vector<uint32_t> histogram_column_map(std::span<const uint64_t> hist_features,
                                           uint64_t n_features);

// One feature of the honest grower: its best histogram split (no L1, no
// interval), re-scored on the honest rows, the two gains combined by
// `honest_gain_mode` (1 geometric mean, 2 minimum, 3 mean, else the
// training gain). Non-positive or non-finite gains count as 0.
SplitCandidate hist_feature_split_honest(
    uint64_t feature, std::span<const uint32_t> column_map, const NodeHistogram& hist,
    const BinnedData& data, std::span<const int8_t> monotone, double node_grad_sum,
    double node_hess_sum, double lambda_reg, double gamma, double min_child_weight,
    double random_strength, uint64_t seed, double cat_smooth, double gain_penalty,
    std::span<const double> honest_grad, std::span<const double> honest_hess,
    std::span<const uint32_t> honest_rows, double honest_grad_sum, double honest_hess_sum,
    uint8_t honest_gain_mode);

// The first half of hist_feature_split_honest: the feature's best histogram
// split (no L1, no interval), or the empty candidate of feature 0 when the
// feature has no column or the gain is not positive and finite.
SplitCandidate hist_feature_split_training(uint64_t feature, std::span<const uint32_t> column_map,
                                           const NodeHistogram& hist, const BinnedData& data,
                                           std::span<const int8_t> monotone, double node_grad_sum,
                                           double node_hess_sum, double lambda_reg, double gamma,
                                           double min_child_weight, double random_strength,
                                           uint64_t seed, double cat_smooth, double gain_penalty);

// A categorical feature with a column of at least this many slots: its
// scan, over tens of thousands of levels, outlasts every other column of
// the node, so the searches cut it into one task per ordering kind.
inline constexpr uint64_t ORDERING_TASK_MIN_SLOTS = 4096;
bool wide_categorical_column(const BinnedData& data, std::span<const uint32_t> column_map, uint64_t feature);

// hist_feature_split_training's scan of a categorical feature with a
// column over ordering kind `kind` alone (the same inputs, which reach
// categorical_split_of_kind as they reach the whole scan; monotone
// constraints never bind a category), the empty candidate at once for a
// kind past ordering_kinds_of. hist_feature_split_training_of_kinds of its
// kinds' candidates is hist_feature_split_training's, bit for bit.
SplitCandidate hist_feature_split_training_kind(uint64_t feature, std::span<const uint32_t> column_map,
                                                const NodeHistogram& hist, const BinnedData& data,
                                                double node_grad_sum, double node_hess_sum, double lambda_reg,
                                                double gamma, double min_child_weight, double random_strength,
                                                uint64_t seed, double cat_smooth, double gain_penalty,
                                                unsigned kind);
// `kinds` in kind order, as first_best_of_kinds takes them.
SplitCandidate hist_feature_split_training_of_kinds(uint64_t feature, std::span<SplitCandidate> kinds);

// The second half: a positive training gain and the honest-row gain
// combined by `honest_gain_mode`, the honest gain counting as 0 when it is
// not finite or negative.
double combine_honest_gain(double training_gain, double honest_gain, uint8_t honest_gain_mode);

}  // namespace korvane
