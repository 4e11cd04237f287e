// The ordered-bucket route of a multi-output round: every bucket's
// structures are grown on the rows of the other buckets, one after another
// on the training thread; each becomes K class trees that enter the
// training margins with learning_rate / n_buckets and their own bucket's
// score track with learning_rate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model_record.hpp"
#include "multiclass/multiclass_round.hpp"
#include "multiclass/ordered_buckets.hpp"
#include "platform/rng.hpp"

namespace korvane {

// The row samples of one bucket's T structures from its complement R,
// drawn from the model generator: one subsample when T < 2; windows of one
// shuffled copy of R with antithetic_subtrees (no bootstrap,
// 0 < subsample_rate < 1); else T independent subsamples.
std::vector<std::vector<uint32_t>> bucket_structure_samples(const KorvaneModel& model, platform::Rng& rng,
                                                            std::span<const uint32_t> complement, uint64_t T);

// Round r on this route: class_grad, class_hess and probs come from the
// rows' own bucket tracks. Appends K x n_buckets x T class trees, class
// 0's first (bucket by bucket, structure by structure), and updates the
// margins and the bucket tracks.
void train_ordered_multi_output_round(MulticlassRound& state, const MulticlassConstants& constants,
                                      OrderedBuckets& buckets, uint64_t r);

}  // namespace korvane
