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
    for (uint64_t j = 0; j < n_rows; ++j) fold[order[j]] = static_cast<uint8_t>(j % k);
    return fold;
}

std::vector<uint8_t> assign_row_folds(uint64_t n_rows, uint64_t k, uint64_t seed) {
    return deal_row_folds(n_rows, k, seed + kFoldSeedOffset);  // wraps
}

void update_fold_scores(const DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                        std::span<const double> hess, std::span<const uint8_t> row_fold, double lambda,
                        double step, uint64_t k, std::span<const uint32_t> row_leaf,
                        std::span<double> fold_scores, FoldScoreLayout layout) {
    const uint64_t n = row_fold.size();
    const uint64_t nodes = tree.split_features.size();
    const bool cached = row_leaf.size() == n;
    // The walk is the costly part and each row's leaf is its own, so it may
    // run in parallel; the sums below stay serial, in row order.
    std::vector<uint32_t> leaf(n);
    if (cached) {
        for (uint64_t i = 0; i < n; ++i)
            leaf[i] = row_leaf[i] != kNotCached ? row_leaf[i] : static_cast<uint32_t>(find_leaf_binned(tree, binned, i));
    } else {
        find_leaves_binned(tree, binned, leaf);
    }
    std::vector<double> G(nodes, 0.0), H(nodes, 0.0), GF(nodes * k, 0.0), HF(nodes * k, 0.0);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t l = leaf[i], lf = l * k + row_fold[i];
        G[l] += grad[i];
        H[l] += hess[i];
        GF[lf] += grad[i];
        HF[lf] += hess[i];
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t l = leaf[i], f = row_fold[i], lf = l * k + f;
        const double d = H[l] - HF[lf];
        const double u = lambda + d;
        // Newton value of the leaf from the other folds' rows.
        if (d > kMinOtherHessian && u > kMinOtherHessian)
            fold_scores[(f * n + i) * layout.stride + layout.offset] -= step * (G[l] - GF[lf]) / u;
    }
}

FoldOrdered::FoldOrdered(uint64_t k, uint64_t seed, std::span<const double> start_scores)
    : k_(k), row_fold_(assign_row_folds(start_scores.size(), k, seed)), work_(start_scores.size()) {
    fold_scores_.reserve(k * start_scores.size());
    for (uint64_t f = 0; f < k; ++f) fold_scores_.insert(fold_scores_.end(), start_scores.begin(), start_scores.end());
}

std::span<const double> FoldOrdered::own_fold_scores() {
    const uint64_t n = work_.size();
    for (uint64_t i = 0; i < n; ++i) work_[i] = fold_scores_[row_fold_[i] * n + i];
    return work_;
}

}  // namespace korvane
