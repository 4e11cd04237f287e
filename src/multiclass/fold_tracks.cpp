#include "multiclass/fold_tracks.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "boost/fold_ordered.hpp"
#include "multiclass/score_tracks.hpp"
#include "platform/env.hpp"
#include "platform/stderr_log.hpp"

namespace korvane {

FoldOrderedDecision fold_ordered_decision(uint64_t fold_ordered, bool multi_output, bool ordered_multi,
                                          uint64_t n_rows) {
    // n_rows / 4 >= f is n_rows >= 4 f without the product overflowing.
    if (fold_ordered < 2 || multi_output || ordered_multi || n_rows / 4 < fold_ordered) return {};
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
    f.fold_tracks = repeated_tracks(f.n_tracks, train_scores, n_rows, n_classes);
    f.row_fold = deal_row_folds(n_rows, fob_f, seed + kFoldTrackSeedOffset);  // wraps
    return f;
}

void update_fold_tracks(FoldTracks& f, const DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> grad, std::span<const double> hess,
                        std::span<const uint32_t> row_leaf, double lambda, double step, uint64_t c) {
    if (c >= f.n_classes || grad.size() != f.n_rows || hess.size() != f.n_rows)
        throw std::out_of_range("update_fold_tracks: class or rows out of range");
    update_fold_scores(tree, binned, grad, hess, f.row_fold, lambda, step, f.n_tracks, row_leaf, f.fold_tracks,
                       FoldScoreLayout{f.n_classes, c});
}

void fold_grad_scores(const FoldTracks& f, std::span<double> grad_scores) {
    own_track_scores<uint8_t>(f.fold_tracks, f.row_fold, f.n_classes, grad_scores);
}

double track_divergence(const FoldTracks& f, std::span<const double> train_scores) {
    const uint64_t n = f.n_rows, k = f.n_classes;
    double d = 0.0;
    for (uint64_t i = 0; i < n; ++i)
        d += std::fabs(f.fold_tracks[(uint64_t(f.row_fold[i]) * n + i) * k] - train_scores[i * k]);
    return d;
}

void report_track_divergence(const FoldTracks& f, std::span<const double> train_scores, uint64_t r) {
    if (!platform::env_value("KVN_DEBUG_FOB")) return;
    std::string s("[fob-debug] round=");
    s.append(platform::format_u64(r)).append(" k=0 track-divergence=");
    s.append(platform::format_fixed6(track_divergence(f, train_scores)));
    platform::write_stderr_line(s);
}

}  // namespace korvane
