// Scoring of candidate column tuples for categorical fold evidence: how
// strongly the groups of equal tuple keys move the targets away from the
// prior. The fit scores singles, then pairs, triples and quads of the best
// singles, with one task per candidate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "encode/cfe_evidence.hpp"

namespace korvane {

// What every candidate task reads, shared read-only.
struct CfeScoreContext {
    CfeRows rows;
    CfeTargets targets;
    double smooth = 20.0;  // s, already floored at 1e-6
};

struct CfeCandidate {
    double score = 0.0;
    std::vector<uint64_t> tuple;
};

// Groups the rows by key (missing keys left out, groups numbered by first
// occurrence); with G groups, 0 when G < 2, else
// sum_g sum_d (S_gd - n_g prior_d)^2 / (n_g + s) / (ln G + 1)^0.539.
// With `weights` (one per row, the targets already multiplied by them) n_g
// is a group's weight and G counts the groups of positive weight.
double score_cfe_tuple(std::span<const int64_t> keys, std::span<const double> targets,
                       uint64_t n_out, std::span<const double> prior, double smooth,
                       std::span<const double> weights = {});

// One scored candidate per tuple, in input order; one task per tuple on the
// calling context's pool.
std::vector<CfeCandidate> cfe_score_tuples_par(std::span<const std::vector<uint64_t>> tuples,
                                               const CfeScoreContext& ctx);

// The candidates sorted by score, highest first (stable; a NaN score sorts
// last), and the tuples of the first `limit` whose score is above 0.
std::vector<std::vector<uint64_t>> best_positive_tuples(std::vector<CfeCandidate> candidates,
                                                        uint64_t limit);

}  // namespace korvane
