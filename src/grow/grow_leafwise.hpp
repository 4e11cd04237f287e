// The leaf-wise grower: best-first growth that always splits the leaf with
// the highest priority until the leaf budget is used or no leaf with a
// positive gain remains ("leafwise"; "trunk1_balanced" favours splits that
// share the hessian evenly). Small samples are searched from rows, large
// ones from pooled histograms (the smaller child built, its sibling by
// subtraction); rows are partitioned in place in one working buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grow/grow_params.hpp"
#include "grow/node_steps.hpp"
#include "platform/rng.hpp"
#include "split/histogram.hpp"
#include "tree/decision_tree.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// One splittable leaf waiting in the heap.
struct LeafCandidate {
    SplitCandidate split;                  // best split after every search
    std::optional<NodeHistogram> histogram;  // histogram mode only
    double gain = 0.0;                     // the adjusted gain
    double priority = 0.0;                 // heap key
    uint64_t node = 0;
    uint64_t row_start = 0;
    uint64_t row_end = 0;
    uint64_t depth = 0;
    double grad_sum = 0.0;
    double hess_sum = 0.0;
};

// Marks a row outside the sample in row_leaf.
inline constexpr uint32_t NO_LEAF = 0xFFFFFFFFu;

// The heap key under "trunk1_balanced": gain * (b + 0.25) with
// b = clamp(4 fL fR, 1e-4, 1) the balance of the children's hessian shares;
// the plain gain when the gain is not finite or a share is not positive.
double trunk1_priority(double gain, double H, double HL);

// The features nodes of each depth scan under colsample_bylevel: list d is
// a shuffle of the candidates drawn from one generator in depth order and
// cut to k = min(max(trunc(c n), 1), n) entries. Lists are drawn when first
// asked for, so a huge depth limit costs nothing.
class LevelFeatureLists {
public:
    LevelFeatureLists(std::span<const uint64_t> candidates, double colsample_bylevel, uint64_t seed);
    std::span<const uint64_t> for_depth(uint64_t depth);

private:
    std::vector<uint64_t> candidates_;
    bool sampled_ = false;
    uint64_t k_ = 0;
    std::vector<std::vector<uint64_t>> lists_;
    std::optional<platform::Rng> rng_;  // kept between draws
};

// Whether a tree of this sample is grown from rows rather than histograms:
// small samples (below max(8192, 64 * max_bins) rows), fewer than 4
// candidate features, or extra_trees.
bool leafwise_row_mode(uint64_t n_rows, uint64_t max_bins, uint64_t n_candidates, bool extra_trees);

// Grows one tree of at most max(leaf_budget, 1) leaves. When `row_leaf` is
// given it is refilled with one entry per data row: the leaf id of every
// sampled row, NO_LEAF for the others.
DecisionTree build_tree_leafwise(const GrowParams& p, uint64_t leaf_budget, bool trunk1_balanced,
                                 std::vector<uint32_t>* row_leaf = nullptr,
                                 GrowProfile* profile = nullptr);

}  // namespace korvane
