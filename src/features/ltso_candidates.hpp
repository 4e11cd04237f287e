// Candidate derived features for the virtual-feature search: hinges,
// ratios, differences, gated values, sign products and per-category
// statistics over the highest-variance numeric columns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/virtual_feature.hpp"

namespace korvane {

using RawColumns = std::vector<std::vector<double>>;

// Settings of one search (built by the fit pipeline's virtual-feature phase).
struct LtsoConfig {
    uint64_t top_k = 16;             // numeric features ranked in
    uint64_t max_accept = 3;         // most definitions accepted
    double null_alpha = 0.05;        // level of the permutation threshold
    double ratio_eps_scale = 0.001;  // a ratio's floor, in standard deviations of the divisor
    double cat_prior_weight = 10.0;  // prior weight of the per-category statistics
    double honest_ratio = 0.15;      // least evaluation / training correlation
    double min_eval_gain = 0.001;    // least out-of-sample gain
    bool enabled = true;
};

// The sign-product switches, read from the environment at each search.
struct WalshSwitches {
    bool enabled = true;       // KORVANE_LTSO_WALSH
    uint64_t pair_beam = 32;   // KORVANE_LTSO_WALSH_PAIR_BEAM, at least 1
    uint64_t triple_beam = 16; // KORVANE_LTSO_WALSH_TRIPLE_BEAM, 0 turns triples off
};
WalshSwitches walsh_switches_from_env();

struct LtsoCandidate {
    std::vector<double> train_column;
    VirtualFeatureDef def;
    std::optional<std::vector<double>> eval_column;  // present when the search has an evaluation part
};

// A selected feature's sign column: -1 at or below the threshold, +1
// above, NaN for a non-finite value.
struct WalshColumn {
    uint64_t feature;
    double threshold;
    std::vector<double> signs;
};

// The residual-reading functions below take the rows' sample weights `w`
// (one per row, or empty: every row weighs 1): a row's terms are multiplied
// by its weight and a row of weight 0 is left out, as if it were not there.

// Pearson correlation over the rows where both are finite (0 below 2 rows).
double finite_pearson(std::span<const double> a, std::span<const double> b, std::span<const double> w = {});

// Threshold of the best regression stump of r on x (at least 16 finite pairs
// a side); none below 32 pairs or when no cut beats 0.
std::optional<double> best_stump_threshold(std::span<const double> x, std::span<const double> r,
                                           std::span<const double> w = {});

// Advances `pos` over `features` to the next one whose sign column can be
// built (stump threshold, else the median of its finite values).
std::optional<WalshColumn> next_median_sign_candidate(std::span<const uint64_t> features, uint64_t& pos,
                                                      const RawColumns& columns, std::span<const double> r,
                                                      std::span<const double> w = {});

// The candidate definitions, in the order the search visits them. Their
// columns are left to ltso_candidate_column, so a search holds only the few
// it is reading: all of them at full height would dwarf the training bins.
std::vector<VirtualFeatureDef> ltso_candidate_defs(const RawColumns& train, std::span<const uint64_t> numeric,
                                                   std::span<const uint64_t> categorical, std::span<const double> r,
                                                   const LtsoConfig& config, bool walsh_only,
                                                   const WalshSwitches& walsh, std::span<const double> w = {});

// A candidate's column over `columns` as the search scores it: the
// definition's values, clamped to their quantiles for the kinds with
// unbounded tails.
std::vector<double> ltso_candidate_column(const VirtualFeatureDef& def, const RawColumns& columns);

// Every candidate with its columns (the evaluation columns when `eval` is
// given): ltso_candidate_defs with each column built.
std::vector<LtsoCandidate> build_ltso_candidates(const RawColumns& train, std::span<const uint64_t> numeric,
                                                 std::span<const uint64_t> categorical, std::span<const double> r,
                                                 const LtsoConfig& config, const RawColumns* eval, bool walsh_only,
                                                 const WalshSwitches& walsh);

}  // namespace korvane
