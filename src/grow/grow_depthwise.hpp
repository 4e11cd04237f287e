// The default single-output grower: depth-first from an explicit stack,
// best split per node from pooled gradient/hessian histograms (the smaller
// child built, its sibling by subtraction), the winner re-scored before it
// is written, rows partitioned in place in one working buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "grow/grow_params.hpp"
#include "grow/node_steps.hpp"
#include "tree/decision_tree.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {

// The features a node scans under colsample_bylevel: the first k of
// `candidates` after a shuffle seeded from (node, depth, seed) alone.
std::vector<uint64_t> sample_level_features(std::span<const uint64_t> candidates, uint64_t k,
                                            uint64_t seed, uint64_t node, uint64_t depth);

// Grows one tree; reports no errors of its own.
// `row_leaf`, when given, receives each row's leaf (one entry per row of
// the data, NOT_PLACED for rows not grown on) where the tree grows level by
// level, and is left empty otherwise.
DecisionTree build_tree_depthwise(const GrowParams& p, GrowProfile* profile = nullptr,
                                  RowLeafIds* row_leaf = nullptr);

// The same, handing over the leaves as ranges of the grower's row buffer
// (no placement pass), level by level or node by node alike.
DecisionTree build_tree_depthwise(const GrowParams& p, GrowProfile* profile, GrownLeafRanges* leaves);

// Whether build_tree_depthwise grows `p`'s tree level by level (one
// parallel region per level for the searches, the partitions and the
// histograms): when no decision reads a node's id or a shared held-out
// range, and the widest level's histograms fit in memory. The tree is the
// same either way.
bool depthwise_grows_by_level(const GrowParams& p);

// The same tree grown node by node from the stack, whatever the settings
// (the reference the level-by-level growth is checked against).
DecisionTree build_tree_depthwise_node_by_node(const GrowParams& p);

}  // namespace korvane
