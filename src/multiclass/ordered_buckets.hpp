// Ordered buckets of the multi-output rounds: the training rows dealt into
// n_buckets buckets, each bucket's trees grown on the rows of the other
// buckets, and one score track per bucket that only its own trees move.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.hpp"

namespace korvane {

// Offset of the bucket dealing's generator seed from the model seed.
inline constexpr uint64_t kBucketSeedOffset = 9001;

struct OrderedBuckets {
    uint64_t n_buckets = 1;
    uint64_t n_rows = 0;
    uint64_t n_classes = 1;                                    // K
    std::vector<uint64_t> row_bucket;                          // bucket of every training row
    std::vector<std::vector<uint32_t>> bucket_rows;            // per bucket, increasing rows
    std::vector<std::vector<uint32_t>> bucket_complement_rows; // per bucket, the other buckets' rows
    std::vector<double> bucket_tracks;                         // n_buckets x n_rows x K
};

// Whether a multiclass fit of `m` on n_rows rows keeps ordered buckets:
// ordered_boost with multi-output trees, not averaged as probabilities nor
// honest, on two rows or more.
bool ordered_multi_output(const KorvaneModel& m, uint64_t n_rows);

// max(1, min(n_rows, ordered_n_buckets)): a model file may hold 0 buckets,
// which would leave rows without a bucket.
uint64_t bucket_count(uint64_t n_rows, uint64_t ordered_n_buckets);

// Deals rows 0 .. n_rows - 1 into n_buckets (at least 1) buckets: the rows
// shuffled whole by a generator seeded with seed + 9001 (wrapping), the row
// at position p to bucket p mod n_buckets. The complement of bucket b is
// the other buckets' row lists in increasing bucket order. Every track
// starts at `train_scores` (n_rows x K), the margins the training starts
// from, so that a caller's init_score is the level each bucket's trees
// learn from. Throws std::bad_alloc when the tracks cannot be held.
OrderedBuckets deal_ordered_buckets(uint64_t n_rows, uint64_t n_classes, uint64_t n_buckets, uint64_t seed,
                                    std::span<const double> train_scores);

// The bucket-track update after a class tree of bucket b and class c:
// bucket_tracks[b][i][c] += learning_rate * outputs[i] for every training
// row i (the tree's full output, tree_value_binned).
void update_bucket_track(OrderedBuckets& buckets, uint64_t b, uint64_t c, std::span<const double> outputs,
                         double learning_rate);

// Row i's margins from its own bucket's track, into grad_scores (n_rows x K).
void bucket_grad_scores(const OrderedBuckets& buckets, std::span<double> grad_scores);

}  // namespace korvane
