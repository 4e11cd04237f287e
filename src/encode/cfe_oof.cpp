#include "encode/cfe_oof.hpp"

#include <algorithm>
#include <numeric>

#include "encode/cfe_tuple_keys.hpp"
#include "encode/key_index.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"

namespace korvane {

namespace {

CfeOofTuple oof_tuple(std::span<const uint64_t> tuple, const CfeOofContext& c) {
    const uint64_t n = c.rows.n_rows, n_out = c.targets.n_out, F = c.n_folds;
    const std::vector<int64_t> keys = cfe_tuple_keys(c.rows.x, n, c.rows.n_cols, tuple);
    const KeyGroups g = group_rows_by_key(keys, CFE_MISSING_KEY);
    const std::size_t G = g.n_groups;

    // One block per group, [count, sums] for all rows and then for each
    // fold, so a row's statistics share one or two cache lines.
    const std::size_t stat = n_out + 1, block = stat * (F + 1);
    std::vector<double> stats(G * block, 0.0);
    for (uint64_t r = 0; r < n; ++r) {
        const uint32_t k = g.group[r];
        if (k == KeyIndex::NONE) continue;
        double* all = stats.data() + std::size_t(k) * block;
        double* fold = all + stat * (1 + c.folds[r]);
        const double* t = c.targets.rows.data() + r * n_out;
        all[0] += 1.0;
        fold[0] += 1.0;
        for (uint64_t d = 0; d < n_out; ++d) {
            all[1 + d] += t[d];
            fold[1 + d] += t[d];
        }
    }

    CfeOofTuple out;
    CfeTupleColumns& col = out.columns;
    col.arity = tuple.size();
    col.main.assign(n * n_out, 0.0);
    if (c.settings.dual) col.dual.assign(n * n_out, 0.0);
    if (c.settings.counter) col.counter.assign(n, 0.0);
    const std::vector<CfeEvidence> ev = cfe_evidence_per_output(c.targets.prior, n_out, tuple.size(), c.settings);
    for (uint64_t r = 0; r < n; ++r) {
        const uint32_t k = g.group[r];
        if (k == KeyIndex::NONE) continue;
        const double* all = stats.data() + std::size_t(k) * block;
        const double* fold = all + stat * (1 + c.folds[r]);
        const double rest = all[0] - fold[0];  // rows with this key outside r's fold
        if (rest <= 0.0) continue;
        for (uint64_t d = 0; d < n_out; ++d) {
            const double s = all[1 + d] - fold[1 + d];
            col.main[r * n_out + d] = ev[d].main(rest, s);
            if (c.settings.dual) col.dual[r * n_out + d] = ev[d].dual(rest, s);
        }
        if (c.settings.counter) col.counter[r] = cfe_counter(rest);
    }

    // The table in key order.
    std::vector<std::pair<int64_t, uint32_t>> order(G);
    for (std::size_t k = 0; k < G; ++k) order[k] = {g.group_keys[k], uint32_t(k)};
    std::sort(order.begin(), order.end());
    out.table.reserve(G, n_out);
    for (const auto& [key, k] : order) {
        const double* all = stats.data() + std::size_t(k) * block;
        out.table.append(key, all[0], std::span<const double>(all + 1, n_out));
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
