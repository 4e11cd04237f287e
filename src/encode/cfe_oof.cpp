#include "encode/cfe_oof.hpp"

#include <algorithm>
#include <numeric>

#include "encode/cfe_tuple_keys.hpp"
#include "encode/key_runs.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"

namespace korvane {

namespace {

CfeOofTuple oof_tuple(std::span<const uint64_t> tuple, const CfeOofContext& c) {
    const uint64_t n = c.rows.n_rows, n_out = c.targets.n_out, F = c.n_folds;
    const KeyRuns runs =
        sort_rows_by_key(cfe_row_keys(c.rows, tuple), CFE_MISSING_KEY);

    CfeOofTuple out;
    CfeTupleColumns& col = out.columns;
    col.arity = tuple.size();
    col.main.assign(n * n_out, 0.0);
    if (c.settings.dual) col.dual.assign(n * n_out, 0.0);
    if (c.settings.counter) col.counter.assign(n, 0.0);
    const std::vector<CfeEvidence> ev = cfe_evidence_per_output(c.targets.prior, n_out, tuple.size(), c.settings);
    out.table.reserve(runs.size(), n_out);

    // One group at a time, in key order: its count and sums over all rows
    // and per fold, each summed in row order; then its rows' values from
    // the rows outside their own fold, and its table entry.
    // Counts are row weights (1 each without sample weights): whole numbers
    // add exactly, so the unweighted counts are the row counts.
    std::vector<double> fold_count(F);
    std::vector<double> all(n_out), fold_sums(F * n_out);
    for (std::size_t g = 0; g < runs.size(); ++g) {
        const std::span<const uint32_t> rows = runs.run(g);
        std::fill(fold_count.begin(), fold_count.end(), 0.0);
        std::fill(all.begin(), all.end(), 0.0);
        std::fill(fold_sums.begin(), fold_sums.end(), 0.0);
        double count = 0.0;
        for (const uint32_t r : rows) {
            const uint8_t f = c.folds[r];
            const double* t = c.targets.rows.data() + std::size_t(r) * n_out;
            double* fold = fold_sums.data() + f * n_out;
            const double w = c.targets.weight(r);
            fold_count[f] += w;
            count += w;
            for (uint64_t d = 0; d < n_out; ++d) {
                all[d] += t[d];
                fold[d] += t[d];
            }
        }
        for (const uint32_t r : rows) {
            const uint8_t f = c.folds[r];
            // Rows with this key outside r's fold.
            const double rest = count - fold_count[f];
            if (rest <= 0.0) continue;
            const double* fold = fold_sums.data() + f * n_out;
            for (uint64_t d = 0; d < n_out; ++d) {
                const double s = all[d] - fold[d];
                col.main[std::size_t(r) * n_out + d] = ev[d].main(rest, s);
                if (c.settings.dual) col.dual[std::size_t(r) * n_out + d] = ev[d].dual(rest, s);
            }
            if (c.settings.counter) col.counter[r] = cfe_counter(rest);
        }
        out.table.append(runs.keys[g], count, all);
    }
    return out;
}

}  // namespace

std::vector<CfeOofTuple> cfe_oof_columns_par(std::span<const std::vector<uint64_t>> tuples,
                                             const CfeOofContext& ctx) {
    return platform::parallel_collect(tuples.size(), [&](std::size_t i) { return oof_tuple(tuples[i], ctx); });
}

uint64_t cfe_fold_count(uint64_t cfe_folds, uint64_t n_rows) {
    return std::min<uint64_t>(std::max<uint64_t>(std::min(std::max<uint64_t>(cfe_folds, 2), n_rows / 8), 2), 16);
}

std::vector<uint8_t> cfe_row_folds(uint64_t n_rows, uint64_t n_folds, uint64_t seed) {
    std::vector<uint64_t> order(n_rows);
    std::iota(order.begin(), order.end(), uint64_t{0});
    if (n_rows >= 2) {
        platform::Rng rng(seed);
        rng.shuffle(std::span<uint64_t>(order));
    }
    std::vector<uint8_t> folds(n_rows);
    for (uint64_t p = 0; p < n_rows; ++p) folds[order[p]] = static_cast<uint8_t>(p % n_folds);
    return folds;
}

}  // namespace korvane
