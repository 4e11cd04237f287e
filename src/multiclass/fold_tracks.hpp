// Fold-ordered boosting of the per-class rounds: the training rows dealt
// into fob_f folds, and per fold a track of the n_rows x K margins in which
// every tree's leaves were re-estimated without that fold's rows. A row's
// split search is fed from its own fold's track.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boost/fold_ordered.hpp"
#include "data/binned_data.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/pair_gradients.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Offset of the fold dealing's generator seed from the model seed.
inline constexpr uint64_t kFoldTrackSeedOffset = 77177;

// Fold numbers are kept in 8 bits, so at most this many tracks are read.
inline constexpr uint64_t kMaxFoldTracks = 256;

struct FoldOrderedDecision {
    bool use_fob = false;
    uint64_t fob_f = 0;  // 0 when off
};

// On when fold_ordered >= 2, neither multi-output trees nor ordered buckets
// are in force, and n_rows >= 4 x fold_ordered (the product saturating);
// then fob_f = max(min(n_rows / 2, fold_ordered), 2), which is
// fold_ordered itself.
FoldOrderedDecision fold_ordered_decision(uint64_t fold_ordered, bool multi_output, bool ordered_multi,
                                          uint64_t n_rows);

// "[fob-debug] fold_ordered={} multi_output={} ordered_multi={} n_rows={}
// -> use_fob={} fob_f={}", without the line feed.
std::string fold_ordered_decision_line(uint64_t fold_ordered, bool multi_output, bool ordered_multi,
                                       uint64_t n_rows, const FoldOrderedDecision& decision);

// A tree the round added to the tracks: class classes.a takes it and, for a
// pair tree, class classes.b its negation.
struct FoldTrackTree {
    FoldTree tree;
    ClassPair classes;
    bool pair = false;
};

struct FoldTracks {
    uint64_t fob_f = 0;
    uint64_t n_tracks = 0;            // min(fob_f, 256): the folds a row can be in
    uint64_t n_rows = 0;
    uint64_t n_classes = 1;           // K
    std::vector<uint8_t> row_fold;    // fold of every training row
    std::vector<double> fold_tracks;  // n_tracks x n_rows x K
    // The round's probabilities of the training margins, n_rows x K: the
    // gradients the leaves fit.
    std::vector<double> plain_probs;
    // A tree's own-fold growth vectors; scratch when the round ends.
    std::vector<double> growth_grad, growth_hess;
    std::vector<FoldTrackTree> round_trees;  // the first round_count are this round's
    uint64_t round_count = 0;
    std::vector<double> sums;
};

// Deals the rows into fob_f folds (the rows shuffled whole by a generator
// seeded with seed + 77177, wrapping; position p gets fold (p mod fob_f) mod
// 256) and starts every track at `train_scores` (n_rows x K). Throws
// std::bad_alloc when the tracks cannot be held.
FoldTracks deal_fold_tracks(uint64_t fob_f, uint64_t seed, std::span<const double> train_scores, uint64_t n_rows,
                            uint64_t n_classes);

// Records a tree the round added with scale `step` to class c, or, for a
// pair tree, to pair.a and negated to pair.b (row_leaf: every row's leaf, or
// empty to walk the tree).
void add_fold_track_tree(FoldTracks& folds, const DecisionTree& tree, const BinnedData& binned,
                         std::span<const uint32_t> row_leaf, double lambda, double step, uint64_t c);
void add_fold_track_pair_tree(FoldTracks& folds, const DecisionTree& tree, const BinnedData& binned,
                              std::span<const uint32_t> row_leaf, double lambda, double step, ClassPair pair);

// What the end of a round needs to take a track's gradients.
struct TrackGradients {
    const ClassTargets& targets;
    std::span<const double> labels;
    double temperature;       // of the round's softmax
    std::span<double> probs;  // n_rows x K scratch
};

// Cross-fitting at the end of a round: every track takes the round's trees
// with leaves re-estimated without its fold, from the class (or pair)
// gradients of its own softmax as it stood at the round's start. Track p is
// then an ordinary boosted model of the other folds' rows. Returns how many
// of the round's trees moved class 0.
uint64_t end_fold_track_round(FoldTracks& folds, const TrackGradients& gradients);

// Row i's margins from its own fold's track, into grad_scores (n_rows x K).
void fold_grad_scores(const FoldTracks& folds, std::span<double> grad_scores);

// Sum over rows of |fold_tracks[f_i][i][0] - train_scores[i][0]|.
double track_divergence(const FoldTracks& folds, std::span<const double> train_scores);

// "[fob-debug] round={r} k=0 track-divergence={D, six decimals}" to
// standard error, when KVN_DEBUG_FOB holds valid text (read anew each time).
void report_track_divergence(const FoldTracks& folds, std::span<const double> train_scores, uint64_t r);

}  // namespace korvane
