// The depth-wise grower that ranks splits by their gain on the growing rows
// combined with the same split's gain on held-out (honest) rows; the
// training loop uses it for its split audits.
#pragma once

#include <cstdint>
#include <span>

#include "grow/grow_params.hpp"
#include "grow/node_steps.hpp"
#include "tree/decision_tree.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {

// Grows one tree on p.rows, choosing splits by the gain combined with the
// gain on `honest_rows` under `honest_gain_mode` (1 geometric mean, 2
// minimum, 3 arithmetic mean, other non-zero values the growing gain only).
// Falls back to build_tree_depthwise (without L1, lookahead, oblique,
// interval, categorical-pair or thermal parts) when p.extra_trees is set,
// honest_rows is empty or the mode is 0. Leaf values come from the growing
// rows only; reads p.data, grad, hess, rows, lambda, gamma,
// min_child_weight, colsample_bylevel, random_strength, cat_smooth,
// cat_lookup_smooth, max_depth, feature_mask, seed, monotone_constraints,
// gain_penalty, extra_trees and leaf_models.
//
// With `leaf_ranges`, a tree grown level by level hands over its leaves:
// `rows` holds p.rows and then honest_rows, each permuted by the
// partitions, and every leaf has a range of the growing rows and one of
// the honest rows that reach it (empty ranges left out); `listed` is empty.
// Left empty when the tree is grown otherwise.
//
// Above a row count where it pays, the tree is grown on a compact copy of
// its rows in list order (see compact_rows.hpp), the same tree; `copy`
// forces either road (the copy still only where it applies: not with
// lookup leaves, nor where a column is walked by its entries).
enum class RowCopy { automatic, never, always };
DecisionTree build_tree_depthwise_honest(const GrowParams& p, std::span<const uint32_t> honest_rows,
                                         uint8_t honest_gain_mode, GrowProfile* profile = nullptr,
                                         GrownLeafRanges* leaf_ranges = nullptr,
                                         RowCopy copy = RowCopy::automatic);

// Whether build_tree_depthwise_honest, where it grows the tree itself, grows
// it level by level (one region per level for the partitions and one for
// the children's histograms): when no search reads a node's id (not under
// colsample_bylevel < 1) and the widest level's histograms fit in memory.
// The tree is the same either way.
bool depthwise_honest_grows_by_level(const GrowParams& p);

// The same tree grown node by node from the stack, whatever the settings
// (the reference the level-by-level growth is checked against).
DecisionTree build_tree_depthwise_honest_node_by_node(const GrowParams& p, std::span<const uint32_t> honest_rows,
                                                      uint8_t honest_gain_mode, GrowProfile* profile = nullptr);

}  // namespace korvane
