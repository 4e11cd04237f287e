// Choosing the raw feature pairs of the automatic interaction columns: how
// often two features split directly below one another in a short boosting
// run, and, for numeric pairs, whether their product tracks the target
// better than either factor in both halves of the rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// A candidate pair (a < b) and its score.
struct ScoredPair {
    uint64_t a = 0;
    uint64_t b = 0;
    double score = 0.0;
};

// Stable sort: score descending (equal or NaN scores tie), then a, then b
// ascending.
void sort_scored_pairs(std::vector<ScoredPair>& pairs);

// What the preliminary trees say about the columns: splits per column, and
// one weight per parent-child edge whose two split features differ, summed
// over the unordered pair.
struct TreePairStats {
    std::vector<uint64_t> split_counts;  // per column
    std::vector<ScoredPair> pair_weights;  // (a, b) ascending, score = summed weight
};
TreePairStats tree_pair_statistics(std::span<const DecisionTree> trees, uint64_t n_columns);

// The weighted pairs whose two features are both in `candidates`, scored
// w * sqrt(count_a * count_b) and sorted.
std::vector<ScoredPair> score_tree_pairs(const TreePairStats& stats, std::span<const uint64_t> candidates);

// The split-half correlation screen of the products of numeric candidate
// pairs against y (row-major x, n_rows x n_features); empty for fewer than
// 2 or more than 128 candidates or fewer than 64 rows. Sorted. With
// `weights` (one per row) the correlations are weighted and a half needs 8
// rows of positive weight.
std::vector<ScoredPair> correlation_screen(std::span<const double> x, std::span<const double> y,
                                           uint64_t n_rows, uint64_t n_features,
                                           std::span<const uint64_t> candidates,
                                           std::span<const double> weights = {});

// Up to max(k / 2, 1) screen entries looked at (a pair already taken is
// skipped), then tree-scored pairs not yet taken until k pairs.
U64PairList merge_numeric_pairs(std::span<const ScoredPair> screen, std::span<const ScoredPair> scored,
                                uint64_t k);

// The first min(k, 8) scored categorical pairs.
U64PairList pick_categorical_pairs(std::span<const ScoredPair> scored, uint64_t k);

}  // namespace korvane
