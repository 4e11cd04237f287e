// The evaluation step of a multiclass round: the log loss of the
// evaluation margins, the best-round bookkeeping, the stop test and the
// progress lines.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "model/model_record.hpp"

namespace korvane {

// Mean of -log softmax(x)_y over rows 0..n-1 of the row-major n x K
// margins, with the row maximum (NaN ignored) taken out first. A label
// whose class is K or more adds 0 (the denominator stays n); n = 0 gives
// NaN.
double multiclass_log_loss(std::span<const double> margins, std::span<const double> labels,
                           uint64_t n, uint64_t n_classes);

// "[{round}]\tvalid-logloss={loss}\tbest={best}\tbest_trees={trees}"
// without the line feed, numbers in fixed notation with six decimals. The
// stop line is the single-output loop's.
std::string multiclass_round_line(uint64_t round_number, double loss, double best_loss,
                                  uint64_t best_trees);

// Settings of the stop test and the lines.
struct StopSettings {
    uint64_t early_stopping_rounds = 0;  // 0: never stop
    uint64_t verbose = 0;                // 0: no lines
    uint64_t trees_per_round = 1;        // max(multiclass_trees_per_class, 1) x K
};

// The best loss so far and the rounds since it.
struct MulticlassStopping {
    double best_loss = std::numeric_limits<double>::max();
    uint64_t best_rounds = 0;  // rounds completed at the best loss; 0 = none improved
    uint64_t rounds_since_best = 0;

    // Records the loss of round r (0-based), writes its lines, and returns
    // whether training stops.
    bool record(const StopSettings& settings, double loss, uint64_t r);

    uint64_t best_trees(const StopSettings& s) const { return s.trees_per_round * best_rounds; }
};

// Sets best_round to the best round's tree count (0 without an evaluation
// set) and, under early stopping without keep_all_trees, cuts the trees and
// their in-sample sets to it. A fit in which no round improved (NaN losses)
// keeps every tree. Tree weights past the last tree are never read.
void cut_to_best_round(KorvaneModel& model, bool has_eval, const MulticlassStopping& stopping,
                       const StopSettings& settings);

}  // namespace korvane
