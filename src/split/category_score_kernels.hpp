// The per-category arithmetic of a categorical scan's orderings: the sort
// keys of the two mean orderings and the scores that pick an ordering's
// contrast and gain cuts. Each loop has a portable form and an AVX2 one
// taken when the processor has it; both run the same operations on the same
// operands in the same order (no fused multiply-add), so every value keeps
// its bits whichever runs.
#pragma once

#include <cstddef>

namespace korvane {

// keys[i] = (g[i] + w * mu) / (h[i] + w): the smoothed mean.
void smoothed_mean_keys(const double* g, const double* h, std::size_t n, double w, double mu, double* keys,
                        bool portable = false);

// The shrunk mean of each category (empirical-Bayes shrinkage of its mean
// towards mu by the between-category variance tau beyond the noise), into
// keys; false, with keys unspecified, when tau is not a finite value above
// 1e-12 (the ordering does not apply).
bool shrunk_mean_keys(const double* g, const double* h, std::size_t n, double mu, double* keys,
                      bool portable = false);

// scores[k] = |mean[k+1] - mean[k]| * sqrt(max(h[k] h[k+1] / (h[k] + h[k+1] + 1e-12), 0)) for
// k < n - 1, mean[i] = g[i] / (h[i] + 1e-12) (written to `mean`, n
// entries): the contrast of neighbours. A NaN under the root counts as 0.
void contrast_scores(const double* g, const double* h, std::size_t n, double* mean, double* scores,
                     bool portable = false);

// The gain of cutting after each of `count` positions whose running sums
// are cum_g, cum_h (e, gtot the totals, parent gtot^2 / (e + 1e-12)), NaN
// where either side has hessian mass of 1e-12 or less.
void gain_scores(const double* cum_g, const double* cum_h, std::size_t count, double e, double gtot, double parent,
                 double* scores, bool portable = false);

}  // namespace korvane
