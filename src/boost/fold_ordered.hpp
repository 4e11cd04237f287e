// Fold-ordered boosting: the training rows are dealt into K folds, and each
// row keeps a second score in which every tree's leaves were re-estimated
// without the rows of its own fold. A round's split search is fed from those
// scores; the leaves still fit the model's own residual.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "boost/round_gradients.hpp"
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

// Where row i's entry of one fold block lives: i * stride + offset from the
// block's start, so one update serves a plain score per row (stride 1) and
// a class column of n x K margins (stride K, offset c).
struct FoldScoreLayout {
    uint64_t stride = 1;
    uint64_t offset = 0;
};

// A tree as the fold blocks take it: every training row's leaf, the node
// count, the L2 term of its Newton values and the scale it was added with.
struct FoldTree {
    std::vector<uint32_t> leaf;
    uint64_t nodes = 0;
    double lambda = 0.0;
    double step = 0.0;
};

// Every row's leaf: row_leaf[i] when row_leaf has one entry per row and the
// entry is not 0xFFFFFFFF, else the walked one.
void fold_tree_leaves(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> row_leaf,
                      std::vector<uint32_t>& leaf);

// Cross-fitting of block k for one tree: per leaf, G and H summed in row
// order over the rows outside fold k, then every row's entry moves by
// -step * G / (lambda + H), unless those rows hold no hessian in its leaf.
// g and h are the gradients at block k's own scores; `sums` is scratch.
void cross_fit_block(const FoldTree& tree, std::span<const double> g, std::span<const double> h,
                     std::span<const uint8_t> row_fold, uint64_t k, std::span<double> block,
                     FoldScoreLayout layout, std::vector<double>& sums);

// The loop's fold state for one training call. Block k is an ordinary
// boosted model of the rows outside fold k: it takes every tree with leaves
// re-estimated on those rows, from gradients at its own scores, and row i
// reads block row_fold[i]. The blocks therefore cannot drift apart from one
// another, and a row's own target never shaped the score it is judged on.
class FoldOrdered {
public:
    FoldOrdered(uint64_t k, uint64_t seed, std::span<const double> start_scores);

    // Each row's own-fold score, the scores a round's split search is fed from.
    std::span<const double> own_fold_scores();

    // Keeps the round's growth vectors apart from the round's own ones,
    // which the loop then recomputes at the training scores for the leaves.
    void keep_growth(std::span<const double> g, std::span<const double> h);
    std::span<const double> growth_grad() const { return growth_g_; }
    std::span<const double> growth_hess() const { return growth_h_; }

    // A tree the round added with `step`, its whole scale; the blocks take it
    // when the round ends.
    void add_tree(const DecisionTree& tree, const BinnedData& binned, double lambda, double step,
                  std::span<const uint32_t> row_leaf);
    // The round's trees were multiplied by `factors`, one per tree in order.
    void rescale_round(std::span<const double> factors);
    // Every block takes the round's trees, from the gradients at its scores
    // as they stand before any of them (the growth vectors serve as scratch).
    void end_round(const RoundGradientInputs& loss);

    std::span<const uint8_t> row_fold() const { return row_fold_; }
    std::span<const double> block(uint64_t k) const;

private:
    uint64_t k_;
    std::vector<uint8_t> row_fold_;
    std::vector<double> fold_scores_;  // block f holds fold f's scores of all rows
    std::vector<double> work_;
    std::vector<double> growth_g_, growth_h_;
    std::vector<FoldTree> round_trees_;  // the first round_count_ hold this round's
    uint64_t round_count_ = 0;
    std::vector<double> sums_;
};

}  // namespace korvane
