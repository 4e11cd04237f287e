/*
 * Maintains k score vectors over all training rows, each advanced by leaf values estimated without
 * one fold. Within a round add_tree records the trees and rescale_round may change their steps;
 * end_round then applies the record to every block and empties it. The growth vectors must be read
 * before end_round, which overwrites them with each block's gradients.
 */
#include "boost/fold_ordered.hpp"

#include <algorithm>
#include <numeric>

#include "platform/rng.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Offset of the fold shuffle's seed from the model seed, so that the folds
// never share a stream with the loop's own draws.
constexpr uint64_t kFoldSeedOffset = 77178;
// Below this much hessian from the other folds a leaf has no estimate.
constexpr double kMinOtherHessian = 1e-10;
constexpr uint32_t kNotCached = 0xFFFFFFFFu;

}  // namespace

uint64_t fold_count(const FoldOrderedSettings& s, uint64_t n_rows) {
    // NaN settings compare false: they keep the technique on as "not > 0".
    if (s.fold_ordered < 2 || s.task == "multiclass" || s.out_of_sample || s.ncl_lambda > 0.0 ||
        s.dart_rate > 0.0)
        return 0;
    // Five folds need 20 rows: 19 / 4 is 4, which is below 5. Dividing the row count avoids
    // overflow in 4 K.
    if (n_rows / 4 < s.fold_ordered) return 0;  // n_rows >= 4 K
    return std::max<uint64_t>(2, std::min(n_rows / 2, s.fold_ordered));
}

std::vector<uint32_t> dealing_order(uint64_t n_rows, uint64_t generator_seed) {
    std::vector<uint32_t> order(n_rows);
    std::iota(order.begin(), order.end(), 0u);
    if (n_rows >= 2) {
        platform::Rng rng(generator_seed);
        rng.shuffle(std::span<uint32_t>(order));
    }
    return order;
}

std::vector<uint8_t> deal_row_folds(uint64_t n_rows, uint64_t k, uint64_t generator_seed) {
    const std::vector<uint32_t> order = dealing_order(n_rows, generator_seed);
    std::vector<uint8_t> fold(n_rows);
    // Round-robin dealing keeps fold sizes within one row of each other for k up to 256: 10 rows
    // in 3 folds give 4, 3 and 3.
    for (uint64_t j = 0; j < n_rows; ++j) fold[order[j]] = static_cast<uint8_t>(j % k);
    return fold;
}

std::vector<uint8_t> assign_row_folds(uint64_t n_rows, uint64_t k, uint64_t seed) {
    return deal_row_folds(n_rows, k, seed + kFoldSeedOffset);  // wraps
}

void fold_tree_leaves(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> row_leaf,
                      std::vector<uint32_t>& leaf) {
    const uint64_t n = binned.n_rows;
    leaf.resize(n);
    // Without one cached leaf per row the cache is ignored as a whole and every row is walked
    // through the tree.
    if (row_leaf.size() != n) {
        find_leaves_binned(tree, binned, leaf);
        return;
    }
    for (uint64_t i = 0; i < n; ++i)
        leaf[i] = row_leaf[i] != kNotCached ? row_leaf[i] : static_cast<uint32_t>(find_leaf_binned(tree, binned, i));
}

// Makes two passes, because a leaf's sums must be complete before any row moves. The second pass
// also moves the rows of fold k, whose gradients never entered the sums.
void cross_fit_block(const FoldTree& tree, std::span<const double> g, std::span<const double> h,
                     std::span<const uint8_t> row_fold, uint64_t k, std::span<double> block,
                     FoldScoreLayout layout, std::vector<double>& sums) {
    const uint64_t n = row_fold.size(), nodes = tree.nodes;
    // One buffer holds both sums: G in the first `nodes` entries, H in the rest. Each leaf index
    // must therefore be below tree.nodes.
    sums.assign(2 * nodes, 0.0);
    double* G = sums.data();
    double* H = G + nodes;
    for (uint64_t i = 0; i < n; ++i) {
        if (row_fold[i] == k) continue;
        G[tree.leaf[i]] += g[i];
        H[tree.leaf[i]] += h[i];
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t l = tree.leaf[i];
        const double u = tree.lambda + H[l];
        // The second test keeps the divisor positive even if lambda is negative. With lambda 1,
        // step 0.1, G = -6 and H = 2, the entry rises by 0.1 x 6 / 3 = 0.2.
        if (H[l] > kMinOtherHessian && u > kMinOtherHessian)
            block[i * layout.stride + layout.offset] -= tree.step * G[l] / u;
    }
}

FoldOrdered::FoldOrdered(uint64_t k, uint64_t seed, std::span<const double> start_scores)
    : k_(k),
      row_fold_(assign_row_folds(start_scores.size(), k, seed)),
      work_(start_scores.size()),
      growth_g_(start_scores.size()),
      growth_h_(start_scores.size()) {
    fold_scores_.reserve(k * start_scores.size());
    // All blocks start out equal and part only as trees are added.
    for (uint64_t f = 0; f < k; ++f) fold_scores_.insert(fold_scores_.end(), start_scores.begin(), start_scores.end());
}

// The returned span views work_, so the next call overwrites what it shows.
std::span<const double> FoldOrdered::own_fold_scores() {
    const uint64_t n = work_.size();
    for (uint64_t i = 0; i < n; ++i) work_[i] = fold_scores_[row_fold_[i] * n + i];
    return work_;
}

// The buffers were sized at construction, so g and h may hold at most one entry per training row.
void FoldOrdered::keep_growth(std::span<const double> g, std::span<const double> h) {
    std::copy(g.begin(), g.end(), growth_g_.begin());
    std::copy(h.begin(), h.end(), growth_h_.begin());
}

std::span<const double> FoldOrdered::block(uint64_t k) const {
    const uint64_t n = work_.size();
    return std::span<const double>(fold_scores_).subspan(k * n, n);
}

// Keeps the leaves, node count, lambda and step but not the tree itself, so later changes to the
// tree do not reach the blocks.
void FoldOrdered::add_tree(const DecisionTree& tree, const BinnedData& binned, double lambda, double step,
                           std::span<const uint32_t> row_leaf) {
    // The entries outlive the round, so their leaf vectors are reused.
    if (round_count_ == round_trees_.size()) round_trees_.emplace_back();
    FoldTree& t = round_trees_[round_count_++];
    fold_tree_leaves(tree, binned, row_leaf, t.leaf);
    t.nodes = tree.split_features.size();
    t.lambda = lambda;
    t.step = step;
}

// Trees beyond the end of `factors` keep their step. This has to come before end_round, which uses
// the steps.
void FoldOrdered::rescale_round(std::span<const double> factors) {
    for (uint64_t t = 0; t < round_count_ && t < factors.size(); ++t) round_trees_[t].step *= factors[t];
}

void FoldOrdered::end_round(const RoundGradientInputs& loss) {
    const uint64_t n = work_.size();
    if (round_count_ != 0) {
        for (uint64_t k = 0; k < k_; ++k) {
            const std::span<double> block = std::span<double>(fold_scores_).subspan(k * n, n);
            // No tree of the round has touched the block yet: these are the
            // gradients at its scores of the round's start.
            compute_round_gradients(loss, block, growth_g_, growth_h_);
            // All trees of the round share the gradients computed above, so none of them sees the
            // change an earlier one made to the block.
            for (uint64_t t = 0; t < round_count_; ++t)
                cross_fit_block(round_trees_[t], growth_g_, growth_h_, row_fold_, k, block, {}, sums_);
        }
    }
    // Only the count is reset; the entries and their leaf buffers stay for the next round.
    round_count_ = 0;
}

}  // namespace korvane
