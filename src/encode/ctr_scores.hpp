// Candidate scores of ordered target statistics: how much a column, or a
// pair or triple of columns, moves the smoothed target means of its keys
// away from what is known without it. Only keys seen at least min_count
// times add to a score, their terms added in ascending key order; a score
// is 0 unless it is finite and its keys cover at least 2 * min_count rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "encode/ctr_key_stats.hpp"

namespace korvane {

struct CtrScoreSettings {
    uint64_t min_count = 1;  // at least 1
    double smooth = 1.0;     // positive
    bool binary = false;     // log-likelihood gains instead of squared shifts
};

// clamp(v, 1e-6, 0.999999), a NaN passing through.
inline double ctr_clamp(double v) { return std::min(std::max(v, 1e-6), 0.999999); }

// A single column against the global mean `prior`.
double ctr_single_score(const CtrKeyStats& stats, double prior, const CtrScoreSettings& s);

// A combination against its members' baseline: base_sums[g] is the
// (weighted) sum, over the rows of group g, of the mean of the members'
// full-data values. Sums and counts are the rows' weights where the stats
// were built with weights; min_count counts rows of positive weight.
double ctr_combination_score(const CtrKeyStats& stats, std::span<const double> base_sums, double prior,
                             const CtrScoreSettings& s);

// A single column of a multiclass target: stats count the rows of each key
// whose label names a class, class_counts[g * q.size() + c] those of class
// c, and q holds the clamped class frequencies.
double ctr_multiclass_score(const CtrKeyStats& stats, std::span<const uint64_t> class_counts,
                            std::span<const double> q, const CtrScoreSettings& s);

}  // namespace korvane
