// How far a leaf's output can reach, and the caps that act on that output
// rather than on the leaf's stored value. A leaf with ramp, pair or
// quadratic terms outputs its value plus the terms, and a leaf with a
// lookup outputs a cell: capping the value alone leaves such a leaf's
// output where it was, or (an intercept cut while its slopes stay) moves it
// far from anything the leaf was fitted to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// The largest bin index of each column of `data` (0 for a column without
// edges): the box every row's bins lie in.
std::vector<uint16_t> largest_column_bins(const BinnedData& data);

// Whether node v's output is something other than its value: a lookup, or
// a term whose slope is not 0.
bool leaf_has_output_terms(const DecisionTree& tree, uint64_t v);

// The largest |output| of node v over every row whose bins lie in the box
// 0 .. top_bins[f]: |value| for a node without terms; for a lookup its
// largest |cell| or |default|; otherwise the largest over the corners of
// the box of its term features (each term is linear in each bin, and a
// missing bin drops its terms as a bin of 0 would), or, past
// kMaxCornerFeatures features, the sum of each part's largest size. NaN
// when an output is NaN.
double leaf_output_bound(const DecisionTree& tree, uint64_t v, std::span<const uint16_t> top_bins);

// The size of each node's output for the Newton decrement cap: |value|,
// and for a leaf with terms or a lookup the root mean square of its output
// over the rows 0 .. n_rows - 1 of `data` that reach it (its
// leaf_output_bound when none does). Empty when no leaf has terms or a
// lookup.
std::vector<double> leaf_output_sizes(const DecisionTree& tree, const BinnedData& data, uint64_t n_rows);

// Multiplies node v's output by f: its value, its terms and its lookup.
void scale_leaf_output(DecisionTree& tree, uint64_t v, double f);

// max_delta_step on outputs: each node whose output can exceed `cap` is
// scaled so that it cannot (a lookup's cells are clamped one by one, as
// each is an output of its own); a node without terms has its value clamped
// to [-cap, cap], as clamp_node_values does. Nothing when cap is not > 0;
// NaN values stay NaN.
void clamp_leaf_outputs(DecisionTree& tree, std::span<const uint16_t> top_bins, double cap);

}  // namespace korvane
