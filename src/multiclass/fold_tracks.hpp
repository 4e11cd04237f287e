// Fold-ordered boosting of the per-class rounds: the training rows dealt
// into fob_f folds, and per fold a track of the n_rows x K margins in which
// every tree's leaves were re-estimated without that fold's rows. A row's
// gradients come from its own fold's track.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "data/binned_data.hpp"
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

struct FoldTracks {
    uint64_t fob_f = 0;
    uint64_t n_tracks = 0;            // min(fob_f, 256): the folds a row can be in
    uint64_t n_rows = 0;
    uint64_t n_classes = 1;           // K
    std::vector<uint8_t> row_fold;    // fold of every training row
    std::vector<double> fold_tracks;  // n_tracks x n_rows x K
};

// Deals the rows into fob_f folds (the rows shuffled whole by a generator
// seeded with seed + 77177, wrapping; position p gets fold (p mod fob_f) mod
// 256) and starts every track at `train_scores` (n_rows x K). Throws
// std::bad_alloc when the tracks cannot be held.
FoldTracks deal_fold_tracks(uint64_t fob_f, uint64_t seed, std::span<const double> train_scores, uint64_t n_rows,
                            uint64_t n_classes);

// The update after a tree added to class c with gradients g and hessians h
// (every training row, its leaf in `row_leaf`, or walked when row_leaf is
// empty): fold_tracks[f_i][i][c] -= step (G - G_f) / (lambda + H - H_f)
// over row i's leaf and fold, skipped when the other folds hold no hessian
// there. The sums run serially in row order.
void update_fold_tracks(FoldTracks& folds, const DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> grad, std::span<const double> hess,
                        std::span<const uint32_t> row_leaf, double lambda, double step, uint64_t c);

// Row i's margins from its own fold's track, into grad_scores (n_rows x K).
void fold_grad_scores(const FoldTracks& folds, std::span<double> grad_scores);

// Sum over rows of |fold_tracks[f_i][i][0] - train_scores[i][0]|.
double track_divergence(const FoldTracks& folds, std::span<const double> train_scores);

// "[fob-debug] round={r} k=0 track-divergence={D, six decimals}" to
// standard error, when KVN_DEBUG_FOB holds valid text (read anew each time).
void report_track_divergence(const FoldTracks& folds, std::span<const double> train_scores, uint64_t r);

}  // namespace korvane
