#include "encode/cfe_score.hpp"

#include <algorithm>
#include <cmath>

#include "encode/cfe_tuple_keys.hpp"
#include "encode/key_index.hpp"
#include "platform/parallel.hpp"

namespace korvane {

double score_cfe_tuple(std::span<const int64_t> keys, std::span<const double> targets,
                       uint64_t n_out, std::span<const double> prior, double smooth) {
    const KeyGroups g = group_rows_by_key(keys, CFE_MISSING_KEY);
    if (g.n_groups < 2) return 0.0;
    std::vector<double> count(g.n_groups, 0.0), sums(g.n_groups * n_out, 0.0);
    for (std::size_t r = 0; r < keys.size(); ++r) {
        const uint32_t k = g.group[r];
        if (k == KeyIndex::NONE) continue;
        count[k] += 1.0;
        const double* t = targets.data() + r * n_out;
        double* s = sums.data() + std::size_t(k) * n_out;
        for (uint64_t d = 0; d < n_out; ++d) s[d] += t[d];
    }
    double total = 0.0;
    for (std::size_t k = 0; k < g.n_groups; ++k)
        for (uint64_t d = 0; d < n_out; ++d) {
            const double dev = sums[k * n_out + d] - count[k] * prior[d];
            total += dev * dev / (count[k] + smooth);
        }
    // The exponent damps the advantage of tuples with many small groups.
    return total / std::pow(std::log(double(g.n_groups)) + 1.0, 0.539);
}

std::vector<CfeCandidate> cfe_score_tuples_par(std::span<const std::vector<uint64_t>> tuples,
                                               const CfeScoreContext& ctx) {
    return platform::parallel_collect(tuples.size(), [&](std::size_t i) {
        const CfeRows& r = ctx.rows;
        const CfeTargets& t = ctx.targets;
        const std::vector<int64_t> keys = cfe_tuple_keys(r.x, r.n_rows, r.n_cols, tuples[i]);
        return CfeCandidate{score_cfe_tuple(keys, t.rows, t.n_out, t.prior, ctx.smooth), tuples[i]};
    });
}

std::vector<std::vector<uint64_t>> best_positive_tuples(std::vector<CfeCandidate> candidates,
                                                        uint64_t limit) {
    // Total order: NaN after every number, so it is never among the best.
    std::stable_sort(candidates.begin(), candidates.end(), [](const CfeCandidate& a, const CfeCandidate& b) {
        if (std::isnan(a.score)) return false;
        return std::isnan(b.score) || a.score > b.score;
    });
    std::vector<std::vector<uint64_t>> kept;
    for (uint64_t i = 0; i < candidates.size() && i < limit; ++i)
        if (candidates[i].score > 0.0) kept.push_back(std::move(candidates[i].tuple));
    return kept;
}

}  // namespace korvane
