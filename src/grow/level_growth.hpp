// What the depth-wise growers' level-by-level drivers share: the memory
// check that allows it, the work-sized region over a level's nodes, the
// children's histograms of a level in one batch, and the depth-first walk
// that gives the grown nodes the ids node-by-node growth gives them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "grow/node_steps.hpp"
#include "platform/parallel.hpp"
#include "split/histogram.hpp"

namespace korvane {

// Rows per thread of a level's partition region, and histogram slots per
// thread of its searches: below these a thread's share costs less than
// waking it.
inline constexpr uint64_t PARTITION_ROWS_PER_THREAD = 16384;
inline constexpr uint64_t SEARCH_SLOTS_PER_THREAD = 16384;
// Histogram slots per thread of a level's (node, feature) scans, a region
// whose tasks are runs of a node's column scans (about 1 ns a slot): a few
// columns a thread.
inline constexpr uint64_t SEARCH_PAIR_SLOTS_PER_THREAD = 1024;
// Nodes with fewer slots than this search one node a task: their scans are
// short enough that a column's fixed costs outweigh its bins (digits: 64
// columns of at most 17 bins lost a third of its fit time to the regions).
inline constexpr uint64_t SEARCH_PAIR_MIN_NODE_SLOTS = 4096;

// Whether the widest level of p's tree, with its children, can hold one
// histogram over `features` per node within the level budget (deeper or
// wider trees grow node by node).
bool level_histograms_fit(const GrowParams& p, std::span<const uint64_t> features);

// body(i) for each node i < n of a level, in one region on as many threads
// as `work` units at `per_thread` a thread keep busy.
template <class Body>
void for_level_nodes(std::size_t n, uint64_t work, uint64_t per_thread, Body&& body) {
    const std::size_t threads = std::max<uint64_t>(work / std::max<uint64_t>(per_thread, 1), 1);
    platform::parallel_for_capped(0, n, 1, threads, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) body(i);
    });
}

// A split node of a level whose children get histograms: the node's, and
// the slots and rows of its two children.
struct ChildHistograms {
    std::optional<NodeHistogram>* parent = nullptr;
    std::optional<NodeHistogram>* left = nullptr;
    std::optional<NodeHistogram>* right = nullptr;
    std::span<const uint32_t> left_rows, right_rows;
};

// For each split, the child with fewer rows (the left on a tie) is built
// from its rows and its sibling is the parent minus it, all in one
// build_histograms_batch; a child with fewer than 2 rows (it never splits)
// keeps none. The sibling takes over the parent's memory (the subtraction
// goes slot by slot, in place), so a level holds one histogram per child and
// none per parent. The values equal build_histograms and subtract_histogram
// node by node.
void build_child_histograms(const BinnedData& data, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint64_t> features,
                            HistogramPool& pool, std::span<const ChildHistograms> splits);

// What a level's children's histograms are built from.
struct LevelHistogramInputs {
    const BinnedData& data;
    std::span<const double> grad, hess;
    std::span<const uint64_t> features;
    HistogramPool& pool;
    std::span<const uint32_t> rows;  // the working buffer the nodes' ranges index
    uint64_t max_depth = 0;
    double* timer = nullptr;         // time spent on histograms, when profiled
};

// Appends the children of the level's split nodes to `nodes` in level order
// (children(node) gives the pending pair of a split grown node), builds the
// histograms of those that may split in one build_child_histograms, hands
// every histogram of the level back to the pool and returns the next level.
// A grown node has `pending` (histogram, row_start, row_end, depth),
// `decision.split` and the indices `left`, `right` it receives here.
template <class LevelNode, class Children>
std::vector<uint64_t> open_level_children(std::vector<LevelNode>& nodes, std::span<const uint64_t> level,
                                          Children&& children, const LevelHistogramInputs& in) {
    std::vector<uint64_t> next;
    for (uint64_t i : level) {
        if (!nodes[i].decision.split) continue;
        auto [left, right] = children(nodes[i]);
        nodes[i].left = nodes.size();
        nodes.emplace_back().pending = std::move(left);
        nodes[i].right = nodes.size();
        nodes.emplace_back().pending = std::move(right);
        next.push_back(nodes[i].left);
        next.push_back(nodes[i].right);
    }
    ScopedTimer t(in.timer);
    auto rows_of = [&](const auto& n) { return in.rows.subspan(n.row_start, n.row_end - n.row_start); };
    std::vector<ChildHistograms> splits;
    for (uint64_t i : level) {
        auto& node = nodes[i].pending;
        if (!nodes[i].decision.split || node.depth + 1 >= in.max_depth || !node.histogram) continue;
        auto& left = nodes[nodes[i].left].pending;
        auto& right = nodes[nodes[i].right].pending;
        splits.push_back(ChildHistograms{&node.histogram, &left.histogram, &right.histogram,
                                         rows_of(left), rows_of(right)});
    }
    build_child_histograms(in.data, in.grad, in.hess, in.features, in.pool, splits);
    for (uint64_t i : level) {
        auto& h = nodes[i].pending.histogram;
        if (h) histogram_pool_release(in.pool, std::move(*h));
        h.reset();
    }
    return next;
}

// A grown node's children: their indices among the grown nodes and the ids
// the split gave them.
struct GrownChildren {
    uint64_t left = 0, left_id = 0;
    uint64_t right = 0, right_id = 0;
};

// Visits grown node 0 (the root) under id 0, then every other grown node
// in the order the node-by-node stack walk reaches it (left subtree first):
// visit(i, id) writes grown node i under `id` and returns its children when
// it split, so the ids come out depth-first as node by node.
template <class Visit>
void walk_depth_first(Visit&& visit) {
    std::vector<std::pair<uint64_t, uint64_t>> walk{{0, 0}};  // (grown node, id)
    while (!walk.empty()) {
        const auto [i, id] = walk.back();
        walk.pop_back();
        const std::optional<GrownChildren> kids = visit(i, id);
        if (!kids) continue;
        walk.emplace_back(kids->right, kids->right_id);
        walk.emplace_back(kids->left, kids->left_id);
    }
}

}  // namespace korvane
