// The virtual-feature search: candidates scored against a residual and
// accepted greedily, each one required to hold up on an honest part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "features/ltso_candidates.hpp"

namespace korvane {

struct LtsoAccepted {
    std::vector<double> column;  // the candidate's training-part column
    VirtualFeatureDef def;
    double score;                // the value with which it won its round
};

// A one-split regression stump fitted on the training part and scored on
// the evaluation part.
struct StumpScore {
    bool found = false;
    double train_gain = 0.0;
    double eval_gain = 0.0;
};
StumpScore score_stump_candidate(std::span<const double> x_train, std::span<const double> r_train,
                                 std::span<const double> x_eval, std::span<const double> r_eval);

// The residuals' rows may carry sample weights (one per row, or empty:
// every row weighs 1): each row's terms are multiplied by its weight, the
// stump's sides still need their least counts of rows of positive weight.

// The two halves of score_stump_candidate: the fit on the training part
// (one sort), and its score on an evaluation part (one pass), so one fit
// serves several evaluation residuals.
struct FittedStump {
    double threshold, left_mean, right_mean, gain, sst;
};
std::optional<FittedStump> fit_stump(std::span<const double> x_train, std::span<const double> r_train,
                                     std::span<const double> w_train = {});
StumpScore score_fitted_stump(const std::optional<FittedStump>& stump, std::span<const double> x_eval,
                              std::span<const double> r_eval, std::span<const double> w_eval = {});

// The honest checks of a candidate against the evaluation part: the same
// sign of correlation on both parts, at least `honest_ratio` of the training
// correlation (and 0.01), and a stump gain of at least `min_eval_gain`.
bool ltso_holds_up(double rho_train, double rho_eval, const StumpScore& st, const LtsoConfig& config);

// KORVANE_LTSO_WALSH_NULL_MULT: 2.5 by default, at least 1 (NaN gives 1).
double walsh_null_multiplier();

// Most acceptances: `max_accept`, or with walsh_only at least 1 and at most
// KORVANE_LTSO_WALSH_MAX_ACCEPT (1 by default, at least 1).
uint64_t ltso_accept_limit(uint64_t max_accept, bool walsh_only);

// The permutation generator: 64-bit xorshift from a fixed state, so every
// search draws the same permutations.
struct LtsoXorshift {
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    uint64_t next();
    void shuffle(std::vector<double>& v);
    // The positions 0 .. n - 1 in the order shuffle() leaves n values in.
    std::vector<uint64_t> permutation(uint64_t n);
};

// Returns the accepted definitions in acceptance order. Reads the
// KORVANE_LTSO_* environment switches at each call; with KORVANE_LTSO_DEBUG=1
// writes its accept and summary lines to standard error. `w_train` and
// `w_eval` weigh the rows of the two parts (empty: all 1); the permutation
// null moves each residual with its weight.
std::vector<LtsoAccepted> ltso_search(const RawColumns& train, std::span<const uint64_t> numeric,
                                      std::span<const uint64_t> categorical, std::span<const double> r_train,
                                      const LtsoConfig& config, const RawColumns* eval,
                                      const std::vector<double>* r_eval, std::span<const double> w_train = {},
                                      std::span<const double> w_eval = {});

}  // namespace korvane
