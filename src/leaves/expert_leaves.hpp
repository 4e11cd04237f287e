// Expert leaf admission: a leaf of a new tree may trade its constant for a
// small ridge model on up to four numeric features (its intercept as the
// leaf value, its slopes per raw bin as ramp terms), but only when the rows
// held back from the tree show that it lowers the loss by a clear margin.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct ExpertSettings {
    uint64_t max_terms = 2;       // expert size K = clamp(max_terms, 1, 4)
    uint64_t min_leaf = 64;       // fewest fit rows of an examined leaf
    uint64_t min_cal = 12;        // fewest calibration rows of an examined leaf
    double ridge_lambda = 25.0;   // ridge on the slope coefficients
    double alpha_max = 1.0;       // upper bound of a step size; negative or NaN counts as 0
    double param_penalty = 0.0001;
    double se_multiplier = 0.5;
    double epsilon = 0.00001;
    uint64_t shadow_trials = 0;   // shuffled trials, at most 8
    double learning_rate = 0.3;
    uint64_t seed = 0;
    bool binary = false;          // logistic loss, else squared loss
};

struct ExpertCandidate {
    double score = 0.0;
    uint64_t feature = 0;
    double mean = 0.0;
    double std_dev = 0.0;
};

// Expert size K: max_terms clamped to 1 .. 4.
uint64_t expert_terms(uint64_t max_terms);

// Shuffled trials per examined leaf: at most 8.
uint64_t expert_shadow_trial_count(uint64_t shadow_trials);

// The Newton step along q from the current scores, -sum(g q) /
// (sum(h q^2) + 1e-6), limited to [0, alpha_max]; 0 when the denominator
// is at most 1e-12 or the inputs are empty.
double expert_step_size(std::span<const double> g, std::span<const double> h, std::span<const double> q,
                        double alpha_max);

// Below 20 values their plain sum; otherwise n times the mean of the
// sorted values without the floor(n / 10) smallest and largest.
double expert_trimmed_sum(std::span<const double> values);

// Score descending (a NaN score ties with any), ties by feature ascending.
void sort_expert_candidates(std::vector<ExpertCandidate>& candidates);

// The evidence of one leaf's calibration rows.
struct ExpertEvidence {
    uint64_t n = 0;          // calibration rows
    uint64_t positive = 0;   // rows the expert helps more than the constant
    double trimmed = 0.0;    // R: trimmed sum of the improvements
    double sd = 0.0;         // population deviation of the improvements
    double shadow = 0.0;     // best trimmed sum of the shuffled trials
    uint64_t choices = 0;    // c: the feature-choice count
    uint64_t terms = 0;      // m: the expert's features
};

// Admits when at least 55 % of the rows improve and R beats the margin
// epsilon + sd sqrt(n) se + penalty (ln(1 + c) + 1) m, plus the shadow.
bool expert_evidence_admits(const ExpertEvidence& e, const ExpertSettings& s);

// Examines the leaves of `tree` with enough fit rows F and calibration rows
// C and rewrites the admitted ones; g, h, scores and y are per-row vectors.
// Leaves the tree exactly as it was when nothing is admitted, when F is
// empty, when there is no numeric feature, or when the tree's ramp slots
// already hold terms. Returns the number of admitted leaves.
uint64_t admit_expert_leaves(DecisionTree& tree, const BinnedData& data, const ExpertSettings& s,
                             std::span<const double> g, std::span<const double> h, std::span<const double> scores,
                             std::span<const double> y, std::span<const uint32_t> fit_rows,
                             std::span<const uint32_t> cal_rows);

}  // namespace korvane
