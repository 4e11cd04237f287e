/*
 * Scores a candidate by summing one term per sufficiently frequent key. The three public functions
 * differ only in the term they hand to scored, which picks the keys, fixes the order of addition
 * and rejects unusable totals. Each term compares a key's smoothed mean or class frequency with a
 * baseline: the prior, the members' mean, or the overall class frequency.
 */
#include "encode/ctr_scores.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane {

namespace {

// Lets add(score, entry, group) add the terms of every key seen at least
// min_count times, in ascending key order; 0 unless finite with
// 2 * min_count rows covered.
template <class Add>
double scored(const CtrKeyStats& stats, uint64_t min_count, Add add) {
    double score = 0.0;
    uint64_t covered = 0;
    // Floating-point addition depends on order, so walking the keys in ascending order keeps the
    // sum independent of the row order in which groups were numbered.
    for (uint32_t g : groups_by_ascending_key(stats)) {
        const CtrKeyEntry& e = stats.entries[g];
        if (e.count < min_count) continue;
        covered += e.count;
        add(score, e, g);
    }
    // covered / 2 >= m is covered >= 2m without overflowing 2m.
    return std::isfinite(score) && covered / 2 >= min_count ? score : 0.0;
}

// Log-likelihood of `pos` positives in `count` rows at probability p.
double log_likelihood(double pos, double count, double p) {
    // p must lie strictly between 0 and 1, or a logarithm becomes infinite; callers clamp it
    // first.
    return pos * std::log(p) + (count - pos) * std::log(1.0 - p);
}

}  // namespace

double ctr_single_score(const CtrKeyStats& stats, double prior, const CtrScoreSettings& s) {
    const double p0 = ctr_clamp(prior);
    return scored(stats, s.min_count, [&](double& score, const CtrKeyEntry& e, uint32_t) {
        const double count = e.weight;
        // The prior acts like s.smooth extra rows. With smooth 1, prior 0.5 and three rows of sum
        // 3, post is 3.5 / 4 = 0.875, and the squared-shift term is 0.375 * 0.375 * 3 = 0.421875.
        const double post = (s.smooth * prior + e.sum) / (s.smooth + count);
        if (s.binary) {
            score += log_likelihood(e.sum, count, ctr_clamp(post)) - log_likelihood(e.sum, count, p0);
        } else {
            const double d = post - prior;
            score += d * (d * count);
        }
    });
}

double ctr_combination_score(const CtrKeyStats& stats, std::span<const double> base_sums, double prior,
                             const CtrScoreSettings& s) {
    return scored(stats, s.min_count, [&](double& score, const CtrKeyEntry& e, uint32_t g) {
        const double count = e.weight;
        const double post = (s.smooth * prior + e.sum) / (s.smooth + count);
        // Since min_count is at least 1, a group reaching this point has a row of positive weight,
        // so count is not zero.
        const double mean_base = base_sums[g] / count;
        if (s.binary) {
            score += log_likelihood(e.sum, count, ctr_clamp(post)) -
                     log_likelihood(e.sum, count, ctr_clamp(mean_base));
        } else {
            const double d = post - mean_base;
            score += d * (d * count);
        }
    });
}

double ctr_multiclass_score(const CtrKeyStats& stats, std::span<const uint64_t> class_counts,
                            std::span<const double> q, const CtrScoreSettings& s) {
    const std::size_t k = q.size();
    return scored(stats, s.min_count, [&](double& score, const CtrKeyEntry& e, uint32_t g) {
        for (std::size_t c = 0; c < k; ++c) {
            const uint64_t n_c = class_counts[g * k + c];
            // An absent class would add 0 times a logarithm, so it is skipped.
            if (n_c == 0) continue;
            const double nc = static_cast<double>(n_c);
            // Uses the row count, not the weight, because class_counts holds whole rows too.
            const double post = ctr_clamp((nc + s.smooth * q[c]) / (s.smooth + static_cast<double>(e.count)));
            score += nc * (std::log(post) - std::log(ctr_clamp(q[c])));
        }
    });
}

}  // namespace korvane
