// Fold-ordered boosting: the training rows are dealt into K folds, and each
// row keeps a second score in which every tree's leaves were re-estimated
// without the rows of its own fold. A round's gradients come from those
// scores, so a row's own target never shaped the score it is judged on.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// What decides whether fold-ordered boosting runs.
struct FoldOrderedSettings {
    uint64_t fold_ordered = 0;
    std::string_view task;
    bool out_of_sample = false;  // the out-of-sample ordered mode is on
    double ncl_lambda = 0.0;
    double dart_rate = 0.0;
};

// K, or 0 when fold-ordered boosting stays off for n_rows rows.
uint64_t fold_count(const FoldOrderedSettings& s, uint64_t n_rows);

// Rows 0 .. n_rows - 1 shuffled whole by a generator seeded with
// `generator_seed` (nothing is drawn below 2 rows): the order in which rows
// are dealt into folds or buckets.
std::vector<uint32_t> dealing_order(uint64_t n_rows, uint64_t generator_seed);

// The row at position p of the dealing order gets fold p mod k, kept in 8
// bits (a wider k wraps its fold numbers past 255).
std::vector<uint8_t> deal_row_folds(uint64_t n_rows, uint64_t k, uint64_t generator_seed);

// Fold of every row: the rows shuffled by a generator of their own (seed +
// 77178), then dealt round-robin.
std::vector<uint8_t> assign_row_folds(uint64_t n_rows, uint64_t k, uint64_t seed);

// Where fold f's score of row i lives: (f * n + i) * stride + offset, so one
// update serves a plain score per row (stride 1) and a class column of
// n x K rows (stride K, offset c).
struct FoldScoreLayout {
    uint64_t stride = 1;
    uint64_t offset = 0;
};

// Re-estimates the tree just added with scale `step` fold by fold:
// fold_scores[f * n + i] -= step * (G - GF) / (lambda + H - HF) for row i of
// fold f in leaf l, skipped when the other folds hold no hessian there.
// row_leaf, when it has one entry per row, gives the leaf of every row not
// marked 0xFFFFFFFF.
void update_fold_scores(const DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                        std::span<const double> hess, std::span<const uint8_t> row_fold, double lambda,
                        double step, uint64_t k, std::span<const uint32_t> row_leaf,
                        std::span<double> fold_scores, FoldScoreLayout layout = {});

// The loop's fold state for one training call.
class FoldOrdered {
public:
    FoldOrdered(uint64_t k, uint64_t seed, std::span<const double> start_scores);

    // Each row's own-fold score, the scores a round's gradients come from.
    std::span<const double> own_fold_scores();

    void add_tree(const DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                  std::span<const double> hess, double lambda, double step, std::span<const uint32_t> row_leaf) {
        update_fold_scores(tree, binned, grad, hess, row_fold_, lambda, step, k_, row_leaf, fold_scores_);
    }

    std::span<const uint8_t> row_fold() const { return row_fold_; }

private:
    uint64_t k_;
    std::vector<uint8_t> row_fold_;
    std::vector<double> fold_scores_;  // block f holds fold f's scores of all rows
    std::vector<double> work_;
};

}  // namespace korvane
