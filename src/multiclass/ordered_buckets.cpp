/*
 * Splits the training rows into buckets and keeps a separate n_rows x K copy of the margins for
 * each. Dealing fixes the row lists and the starting tracks; after that only the tracks change,
 * one class column at a time. A row's gradient scores are read from its own bucket's track, which
 * moves by trees grown on the complement, so a row never helps fit the trees behind its own
 * scores.
 */
#include "multiclass/ordered_buckets.hpp"

#include <algorithm>
#include <stdexcept>

#include "boost/fold_ordered.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/score_tracks.hpp"

namespace korvane {

// A single row would get one bucket, whose complement is empty and leaves nothing to grow on.
bool ordered_multi_output(const KorvaneModel& m, uint64_t n_rows) {
    return m.ordered_boost && m.multi_output_tree && !m.prob_avg && !m.honest && n_rows > 1;
}

uint64_t bucket_count(uint64_t n_rows, uint64_t ordered_n_buckets) {
    // Capping at n_rows keeps buckets from being empty: 3 rows with 8 asked give 3 buckets, and 0
    // rows still give 1.
    return std::max<uint64_t>(1, std::min(n_rows, ordered_n_buckets));
}

OrderedBuckets deal_ordered_buckets(uint64_t n_rows, uint64_t n_classes, uint64_t n_buckets, uint64_t seed,
                                    std::span<const double> train_scores) {
    OrderedBuckets b;
    b.n_buckets = std::max<uint64_t>(n_buckets, 1);
    b.n_rows = n_rows;
    b.n_classes = n_classes;
    // Sized before any dealing, so a size that cannot exist fails first.
    const uint64_t block = checked_matrix_entries(n_rows, n_classes);
    checked_track_entries(b.n_buckets, n_rows, n_classes);
    if (train_scores.size() != block)
        throw std::out_of_range("deal_ordered_buckets: the starting margins are not n_rows x K");
    const std::vector<uint32_t> order = dealing_order(n_rows, seed + kBucketSeedOffset);  // wraps
    b.row_bucket.assign(n_rows, 0);
    // Bucket sizes differ by at most one: 7 rows in 3 buckets give 3, 2 and 2.
    for (uint64_t p = 0; p < n_rows; ++p) b.row_bucket[order[p]] = p % b.n_buckets;
    b.bucket_rows.assign(b.n_buckets, {});
    for (uint64_t i = 0; i < n_rows; ++i) b.bucket_rows[b.row_bucket[i]].push_back(static_cast<uint32_t>(i));
    b.bucket_complement_rows.assign(b.n_buckets, {});
    // A complement increases only within each bucket's run, not overall, so it can't be searched
    // as a sorted list.
    for (uint64_t t = 0; t < b.n_buckets; ++t) {
        std::vector<uint32_t>& rows = b.bucket_complement_rows[t];
        rows.reserve(n_rows - b.bucket_rows[t].size());
        for (uint64_t o = 0; o < b.n_buckets; ++o)
            if (o != t) rows.insert(rows.end(), b.bucket_rows[o].begin(), b.bucket_rows[o].end());
    }
    b.bucket_tracks = repeated_tracks(b.n_buckets, train_scores, n_rows, n_classes);
    return b;
}

void update_bucket_track(OrderedBuckets& b, uint64_t bucket, uint64_t c, std::span<const double> outputs,
                         double learning_rate) {
    if (bucket >= b.n_buckets || c >= b.n_classes || outputs.size() != b.n_rows)
        throw std::out_of_range("update_bucket_track: bucket, class or rows out of range");
    // With 4 rows and 3 classes, bucket 1 starts at entry 12, and its row 2, class 1 is entry 12 +
    // 2 * 3 + 1 = 19.
    double* track = b.bucket_tracks.data() + bucket * b.n_rows * b.n_classes;
    for (uint64_t i = 0; i < b.n_rows; ++i) track[i * b.n_classes + c] += learning_rate * outputs[i];
}

void bucket_grad_scores(const OrderedBuckets& b, std::span<double> grad_scores) {
    own_track_scores<uint64_t>(b.bucket_tracks, b.row_bucket, b.n_classes, grad_scores);
}

}  // namespace korvane
