#include "encode/cfe_score.hpp"

#include <algorithm>
#include <cmath>

#include "encode/cfe_tuple_keys.hpp"
#include "encode/key_runs.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

constexpr uint32_t NO_GROUP = 0xFFFFFFFFu;
// How far ahead a group's sum fetches the target of a row to come: the
// rows of small groups are scattered over the targets.
constexpr std::size_t PREFETCH_ROWS = 16;

// One output: each group's term lands at its first row and the terms then
// add up in row order, which is the order of first occurrence (adding the
// zeros between them changes no total: the terms are never negative).
double single_output_total(const KeyRuns& runs, std::size_t n_rows, std::span<const double> targets,
                           double prior, double smooth) {
    std::vector<double> term_at_row(n_rows, 0.0);
    const uint32_t* rows = runs.rows.data();
    const std::size_t n_sorted = runs.rows.size();
    for (std::size_t g = 0; g < runs.size(); ++g) {
        const std::size_t lo = runs.starts[g], hi = runs.starts[g + 1];
        double sum = 0.0;
        for (std::size_t i = lo; i < hi; ++i) {
            if (i + PREFETCH_ROWS < n_sorted) __builtin_prefetch(targets.data() + rows[i + PREFETCH_ROWS]);
            sum += targets[rows[i]];
        }
        const double count = double(hi - lo), dev = sum - count * prior;
        term_at_row[rows[lo]] = dev * dev / (count + smooth);
    }
    double total = 0.0;
    for (const double term : term_at_row) total += term;
    return total;
}

// The weighted score: each group's weight in place of its row count. The
// groups add up in order of first occurrence, as the unweighted ones do.
double weighted_total(const KeyRuns& runs, std::size_t n_rows, std::span<const double> targets, uint64_t n_out,
                      std::span<const double> prior, double smooth, std::span<const double> weights,
                      std::size_t& groups) {
    std::vector<double> terms(runs.size(), 0.0), sums(n_out);
    std::vector<uint32_t> group_at_row(n_rows, NO_GROUP);
    groups = 0;
    for (std::size_t g = 0; g < runs.size(); ++g) {
        const std::span<const uint32_t> rows = runs.run(g);
        std::fill(sums.begin(), sums.end(), 0.0);
        double count = 0.0;
        for (const uint32_t r : rows) {
            count += weights[r];
            const double* t = targets.data() + std::size_t(r) * n_out;
            for (uint64_t d = 0; d < n_out; ++d) sums[d] += t[d];
        }
        if (count > 0.0) ++groups;
        for (uint64_t d = 0; d < n_out; ++d) {
            const double dev = sums[d] - count * prior[d];
            terms[g] += dev * dev / (count + smooth);
        }
        group_at_row[rows[0]] = static_cast<uint32_t>(g);
    }
    double total = 0.0;
    for (const uint32_t g : group_at_row)
        if (g != NO_GROUP) total += terms[g];
    return total;
}

}  // namespace

double score_cfe_tuple(std::span<const int64_t> keys, std::span<const double> targets,
                       uint64_t n_out, std::span<const double> prior, double smooth,
                       std::span<const double> weights) {
    const KeyRuns runs = sort_rows_by_key(keys, CFE_MISSING_KEY);
    if (!weights.empty()) {
        std::size_t groups = 0;
        const double total = weighted_total(runs, keys.size(), targets, n_out, prior, smooth, weights, groups);
        if (groups < 2) return 0.0;
        return total / std::pow(std::log(double(groups)) + 1.0, 0.539);
    }
    const std::size_t G = runs.size();
    if (G < 2) return 0.0;
    // The exponent damps the advantage of tuples with many small groups.
    const double damping = std::pow(std::log(double(G)) + 1.0, 0.539);
    if (n_out == 1) return single_output_total(runs, keys.size(), targets, prior[0], smooth) / damping;
    // Each group's terms, its rows summed in row order; the groups then
    // add up in order of first occurrence: a run's first row is its group's.
    std::vector<double> terms(G * n_out), sums(n_out);
    std::vector<uint32_t> group_at_row(keys.size(), NO_GROUP);
    for (std::size_t g = 0; g < G; ++g) {
        const std::span<const uint32_t> rows = runs.run(g);
        std::fill(sums.begin(), sums.end(), 0.0);
        for (const uint32_t r : rows) {
            const double* t = targets.data() + std::size_t(r) * n_out;
            for (uint64_t d = 0; d < n_out; ++d) sums[d] += t[d];
        }
        const double count = double(rows.size());
        for (uint64_t d = 0; d < n_out; ++d) {
            const double dev = sums[d] - count * prior[d];
            terms[g * n_out + d] = dev * dev / (count + smooth);
        }
        group_at_row[rows[0]] = static_cast<uint32_t>(g);
    }
    double total = 0.0;
    for (const uint32_t g : group_at_row)
        if (g != NO_GROUP)
            for (uint64_t d = 0; d < n_out; ++d) total += terms[std::size_t(g) * n_out + d];
    return total / damping;
}

std::vector<CfeCandidate> cfe_score_tuples_par(std::span<const std::vector<uint64_t>> tuples,
                                               const CfeScoreContext& ctx) {
    return platform::parallel_collect(tuples.size(), [&](std::size_t i) {
        const CfeRows& r = ctx.rows;
        const CfeTargets& t = ctx.targets;
        const std::vector<int64_t> keys = cfe_row_keys(r, tuples[i]);
        return CfeCandidate{score_cfe_tuple(keys, t.rows, t.n_out, t.prior, ctx.smooth, t.weights), tuples[i]};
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
