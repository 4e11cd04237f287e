/*
 * Keeps one copy of the training margins per fold, so that a row's gradients can come from scores
 * whose leaves were fit without that row. Dealing assigns each row a fold and starts every copy at
 * the same margins. During a round the trees are only queued with their row-to-leaf maps; ending
 * the round replays the queue on each copy in turn and empties it. After that, the per-row margins
 * and the divergence from the plain training scores can be read from the copies.
 */
#include "multiclass/fold_tracks.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "boost/eval_metrics.hpp"
#include "multiclass/score_tracks.hpp"
#include "platform/env.hpp"
#include "platform/stderr_log.hpp"

namespace korvane {

// The integer division gives an exact bound: 5 folds need 20 rows, since 19 / 4 = 4 turns them off
// and 20 / 4 = 5 keeps them on.
FoldOrderedDecision fold_ordered_decision(uint64_t fold_ordered, bool multi_output, bool ordered_multi,
                                          uint64_t n_rows) {
    // n_rows / 4 >= f is n_rows >= 4 f without the product overflowing.
    if (fold_ordered < 2 || multi_output || ordered_multi || n_rows / 4 < fold_ordered) return {};
    // The guard leaves n_rows / 2 >= fold_ordered >= 2, so neither clamp changes the value: 5
    // folds on 20 rows give min(10, 5) = 5, then max(5, 2) = 5.
    return {true, std::max<uint64_t>(std::min(n_rows / 2, fold_ordered), 2)};
}

std::string fold_ordered_decision_line(uint64_t fold_ordered, bool multi_output, bool ordered_multi,
                                       uint64_t n_rows, const FoldOrderedDecision& d) {
    std::string s("[fob-debug] fold_ordered=");
    s.append(platform::format_u64(fold_ordered)).append(" multi_output=").append(platform::format_bool(multi_output));
    s.append(" ordered_multi=").append(platform::format_bool(ordered_multi));
    s.append(" n_rows=").append(platform::format_u64(n_rows)).append(" -> use_fob=").append(platform::format_bool(d.use_fob));
    s.append(" fob_f=").append(platform::format_u64(d.fob_f));
    return s;
}

FoldTracks deal_fold_tracks(uint64_t fob_f, uint64_t seed, std::span<const double> train_scores, uint64_t n_rows,
                            uint64_t n_classes) {
    if (fob_f == 0) throw std::invalid_argument("deal_fold_tracks: no folds");
    FoldTracks f;
    f.fob_f = fob_f;
    // Folds past 255 are never dealt, so their tracks would never be read.
    f.n_tracks = std::min(fob_f, kMaxFoldTracks);
    f.n_rows = n_rows;
    f.n_classes = n_classes;
    // Tracks lie one after another: class c of row i in track p is at (p * n_rows + i) * n_classes
    // + c.
    f.fold_tracks = repeated_tracks(f.n_tracks, train_scores, n_rows, n_classes);
    // The dealing takes fob_f, not n_tracks. With 300 folds, position 299 gets 299 mod 256 = 43,
    // still below the 256 tracks kept.
    f.row_fold = deal_row_folds(n_rows, fob_f, seed + kFoldTrackSeedOffset);  // wraps
    f.plain_probs.assign(checked_track_entries(1, n_rows, n_classes), 0.0);
    // One value per row is enough, because the gradients of a single class or pair are held at a
    // time.
    f.growth_grad.assign(n_rows, 0.0);
    f.growth_hess.assign(n_rows, 0.0);
    return f;
}

namespace {

// Fills the next queue entry except for classes and pair, which the caller must set: a reused
// entry still holds those of an earlier round. The reference is good only until the next call,
// which may grow the vector.
FoldTrackTree& next_tree(FoldTracks& f, const DecisionTree& tree, const BinnedData& binned,
                         std::span<const uint32_t> row_leaf, double lambda, double step) {
    // The entries outlive the round, so their leaf vectors are reused.
    if (f.round_count == f.round_trees.size()) f.round_trees.emplace_back();
    FoldTrackTree& t = f.round_trees[f.round_count++];
    fold_tree_leaves(tree, binned, row_leaf, t.tree.leaf);
    t.tree.nodes = tree.split_features.size();
    t.tree.lambda = lambda;
    t.tree.step = step;
    return t;
}

}  // namespace

void add_fold_track_tree(FoldTracks& f, const DecisionTree& tree, const BinnedData& binned,
                         std::span<const uint32_t> row_leaf, double lambda, double step, uint64_t c) {
    // Checked before next_tree, so a bad class leaves the queue as it was.
    if (c >= f.n_classes) throw std::out_of_range("add_fold_track_tree: class out of range");
    FoldTrackTree& t = next_tree(f, tree, binned, row_leaf, lambda, step);
    t.classes = ClassPair{c, c};
    t.pair = false;
}

void add_fold_track_pair_tree(FoldTracks& f, const DecisionTree& tree, const BinnedData& binned,
                              std::span<const uint32_t> row_leaf, double lambda, double step, ClassPair pair) {
    if (pair.a >= f.n_classes || pair.b >= f.n_classes)
        throw std::out_of_range("add_fold_track_pair_tree: class out of range");
    FoldTrackTree& t = next_tree(f, tree, binned, row_leaf, lambda, step);
    t.classes = pair;
    t.pair = true;
}

uint64_t end_fold_track_round(FoldTracks& f, const TrackGradients& in) {
    const uint64_t n = f.n_rows, k = f.n_classes;
    const std::span<double> g(f.growth_grad), h(f.growth_hess);
    for (uint64_t p = 0; p < f.n_tracks; ++p) {
        const std::span<double> track = std::span<double>(f.fold_tracks).subspan(p * n * k, n * k);
        // No tree of the round has touched the track yet: its softmax is the
        // one of the round's start.
        softmax_rows_tempered(track, in.probs, n, k, in.temperature);
        // Reset for every track, because g and h still hold the gradients of the previous track's
        // softmax.
        bool have = false;
        FoldTrackTree* last = nullptr;
        // Queued classes 0, 0, 1, 2 cost three gradient passes per track, not four. Gradients come
        // from in.probs, which stays fixed while the trees change the track, so the trees of a
        // class all fit the same ones.
        for (uint64_t t = 0; t < f.round_count; ++t) {
            FoldTrackTree& tree = f.round_trees[t];
            // Trees of one class (or pair) follow one another: their
            // gradients are taken once.
            if (!have || last->pair != tree.pair || last->classes.a != tree.classes.a ||
                last->classes.b != tree.classes.b) {
                if (tree.pair)
                    pair_gradients(in.targets, in.probs, in.labels, tree.classes, g, h);
                else
                    class_gradients(in.targets, in.probs, in.labels, tree.classes.a, g, h);
                have = true;
            }
            last = &tree;
            cross_fit_block(tree.tree, g, h, f.row_fold, p, track, FoldScoreLayout{k, tree.classes.a}, f.sums);
            if (!tree.pair) continue;
            // Class b takes the negated tree.
            tree.tree.step = -tree.tree.step;
            cross_fit_block(tree.tree, g, h, f.row_fold, p, track, FoldScoreLayout{k, tree.classes.b}, f.sums);
            tree.tree.step = -tree.tree.step;
        }
    }
    uint64_t moved_zero = 0;
    for (uint64_t t = 0; t < f.round_count; ++t) moved_zero += f.round_trees[t].classes.a == 0;
    // Empties the queue but keeps its entries, which the next round overwrites from the front.
    f.round_count = 0;
    return moved_zero;
}

void fold_grad_scores(const FoldTracks& f, std::span<double> grad_scores) {
    own_track_scores<uint8_t>(f.fold_tracks, f.row_fold, f.n_classes, grad_scores);
}

// With n = 100 and k = 3, row 7 of fold 2 compares entry (2 * 100 + 7) * 3 = 621 with
// train_scores[21]. Only class 0 is measured.
double track_divergence(const FoldTracks& f, std::span<const double> train_scores) {
    const uint64_t n = f.n_rows, k = f.n_classes;
    double d = 0.0;
    for (uint64_t i = 0; i < n; ++i)
        d += std::fabs(f.fold_tracks[(uint64_t(f.row_fold[i]) * n + i) * k] - train_scores[i * k]);
    return d;
}

// Returns before the pass over all rows, so the sum costs nothing when the variable is not set.
void report_track_divergence(const FoldTracks& f, std::span<const double> train_scores, uint64_t r) {
    if (!platform::env_value("KVN_DEBUG_FOB")) return;
    std::string s("[fob-debug] round=");
    s.append(platform::format_u64(r)).append(" k=0 track-divergence=");
    s.append(platform::format_fixed6(track_divergence(f, train_scores)));
    platform::write_stderr_line(s);
}

}  // namespace korvane
