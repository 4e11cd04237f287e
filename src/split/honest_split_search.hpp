// The honest grower's split search over all candidate features of a node:
// each feature's best histogram split, then the left sums of every such
// split counted together over a copy of the node's honest rows (their
// gradients, hessians and bins gathered once in node order), block of
// features by block, instead of one walk of the honest rows per feature.
//
// Each feature's candidate is exactly what hist_feature_split_honest returns
// for it (the same sums, added in honest-row order), and the winner the
// first feature in list order with the largest combined gain.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/histogram.hpp"
#include "split/honest_row_bins.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// What stays fixed over a tree.
struct HonestSearchSettings {
    const BinnedData* data = nullptr;
    std::span<const uint32_t> column_map;  // histogram_column_map of the node histograms
    std::span<const int8_t> monotone;
    std::span<const double> grad;
    std::span<const double> hess;
    double lambda_reg = 0.0;
    double gamma = 0.0;
    double min_child_weight = 0.0;
    double random_strength = 0.0;
    double cat_smooth = 0.0;
    double gain_penalty = 0.0;
    uint8_t honest_gain_mode = 0;
    // The count without the processor-specific kernel (the tests compare
    // both with the per-feature walk; the sums are the same either way).
    bool portable_count = false;
};

// One node: its histogram and sums over the growing rows, its honest rows
// and their sums.
struct HonestSearchNode {
    const NodeHistogram* hist = nullptr;
    double grad_sum = 0.0;
    double hess_sum = 0.0;
    uint64_t seed = 0;
    std::span<const uint32_t> honest_rows;
    double honest_grad_sum = 0.0;
    double honest_hess_sum = 0.0;
};

// A counting task: `blocks` adjacent blocks of `width` numeric features
// from feature `first` (`missing`: one of them has missing rows), or, with
// no blocks, feature `first` counted alone.
struct HonestCountTask {
    uint64_t first = 0;
    uint64_t blocks = 0;
    uint64_t width = 0;
    bool missing = false;
};

// Buffers a grower keeps from node to node, so a search allocates nothing
// once they have grown.
struct HonestSearchScratch {
    std::vector<SplitCandidate> candidates;  // one per listed feature
    // The listed positions of the wide categorical features scanned one
    // ordering kind a task (none on a level of many), and their kinds'
    // candidates (feature by feature, in kind order).
    std::vector<uint32_t> wide;
    std::vector<SplitCandidate> kinds;
    std::vector<double> grad, hess;          // the honest rows' values in node order
    // Per feature id: the split each row is tested against and its sums.
    std::vector<uint16_t> threshold;
    std::vector<uint16_t> largest;  // stored values above it are missing rows
    std::vector<uint64_t> missing_left;  // all ones when missing rows go left
    std::vector<uint8_t> state;
    std::vector<uint32_t> owner;  // position of the feature's candidate
    std::vector<double> left_grad, left_hess, missing_hess;
    std::vector<HonestCountTask> tasks;
    HonestRowBins bins;        // the node's honest bins when searched alone
    bool copies_bins = false;  // the count reads a copy of the honest bins
    uint8_t row_beyond = 0;    // an honest row beyond the data was met
    std::size_t bins_at = 0;   // where the node's copy starts in the search's bins
};

// Every listed feature's candidate as hist_feature_split_honest gives it,
// in list order (a view of scratch.candidates, valid until its next use).
std::span<SplitCandidate> honest_feature_splits(const HonestSearchSettings& settings,
                                                const HonestSearchNode& node,
                                                std::span<const uint64_t> features,
                                                HonestSearchScratch& scratch);

// The first listed feature with the largest combined gain; the empty
// candidate when no feature is listed.
SplitCandidate best_honest_split(const HonestSearchSettings& settings, const HonestSearchNode& node,
                                 std::span<const uint64_t> features, HonestSearchScratch& scratch);

// best_honest_split for each of several nodes (winners[i] for nodes[i],
// scratch[i] its scratch): the same candidates and winners, with the scans
// as (node, feature range) tasks (on a level of few wide categories,
// wide_categorical_column, each one's as one task per ordering kind) and
// the gathering of the honest rows' values as (node, row range) tasks in
// one region, then the counts as (node, counting task) tasks in another,
// all nodes together, so a level's largest node no longer runs on one
// thread while the others wait.
// `bins` holds the copies of every node's honest bins, one after another.
void best_honest_splits(const HonestSearchSettings& settings, std::span<const HonestSearchNode> nodes,
                        std::span<const uint64_t> features, std::span<HonestSearchScratch> scratch,
                        HonestRowBins& bins, std::span<SplitCandidate> winners);

}  // namespace korvane
