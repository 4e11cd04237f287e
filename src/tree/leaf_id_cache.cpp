/*
 * Finds every tree's leaf ids once at construction if they fit the budget, then copies them out on
 * request or, past the budget, searches the tree anew.
 */
#include "tree/leaf_id_cache.hpp"

#include <algorithm>

#include "platform/parallel.hpp"
#include "tree/score_update.hpp"

namespace korvane {

namespace {

// The largest id in 65536 nodes is 65535, which still fits uint16_t.
constexpr uint64_t kNarrowNodes = 65536;

bool wide_tree(const DecisionTree& t) { return t.split_features.size() > kNarrowNodes; }

}  // namespace

LeafIdCache::LeafIdCache(std::span<const DecisionTree> trees, const BinnedData& binned, uint64_t max_entries) {
    const uint64_t n = binned.n_rows;
    // Dividing avoids overflow in rows x trees, and testing n first avoids dividing by zero: with
    // 300 rows and a budget of 1000, 3 trees are cached, 4 are not.
    cached_ = trees.empty() || n == 0 || trees.size() <= max_entries / n;
    if (!cached_) return;
    // Sized before the parallel run, so each task writes only its own tree's slot.
    narrow_.resize(trees.size());
    wide_.resize(trees.size());
    platform::detail::run_chunks(trees.size(), [&](std::size_t t) {
        std::vector<uint32_t> ids(n);
        find_leaves_binned(trees[t], binned, ids);
        if (wide_tree(trees[t])) {
            wide_[t] = std::move(ids);
        } else {
            narrow_[t].resize(n);
            std::copy(ids.begin(), ids.end(), narrow_[t].begin());
        }
    });
}

void LeafIdCache::leaves_of(std::span<const DecisionTree> trees, uint64_t t, const BinnedData& binned,
                            std::span<uint32_t> leaf_of) const {
    if (!cached_) {
        find_leaves_binned(trees[t], binned, leaf_of);
    } else if (!wide_[t].empty()) {
        std::copy(wide_[t].begin(), wide_[t].end(), leaf_of.begin());
    } else {
        std::copy(narrow_[t].begin(), narrow_[t].end(), leaf_of.begin());
    }
}

}  // namespace korvane
