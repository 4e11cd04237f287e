#include "encode/cfe_oof.hpp"

#include <algorithm>
#include <numeric>

#include "encode/cfe_tuple_keys.hpp"
#include "encode/key_index.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"

namespace korvane {

namespace {

// Rows grouped by the tuple's key; the keys themselves are dropped at once.
KeyGroups tuple_groups(std::span<const uint64_t> tuple, const CfeOofContext& c) {
    return group_rows_by_key(cfe_tuple_keys(c.rows.x, c.rows.n_rows, c.rows.n_cols, tuple), CFE_MISSING_KEY);
}

CfeOofTuple oof_tuple(std::span<const uint64_t> tuple, const CfeOofContext& c) {
    const uint64_t n = c.rows.n_rows, n_out = c.targets.n_out, F = c.n_folds;
    const KeyGroups g = tuple_groups(tuple, c);
    const std::size_t G = g.n_groups;

    // One block per group for all rows and then for each fold: the counts
    // (32 bits: a fit takes fewer than 2^32 rows) and the n_out sums, so a
    // row's statistics share a cache line or two. Wide tuples have nearly a
    // group per row, and several tuples run at once.
    const std::size_t blocks = F + 1, sum_block = n_out * blocks;
    std::vector<uint32_t> counts(G * blocks, 0);
    std::vector<double> sums(G * sum_block, 0.0);
    for (uint64_t r = 0; r < n; ++r) {
        const uint32_t k = g.group[r];
        if (k == KeyIndex::NONE) continue;
        uint32_t* count = counts.data() + std::size_t(k) * blocks;
        double* all = sums.data() + std::size_t(k) * sum_block;
        double* fold = all + n_out * (1 + c.folds[r]);
        const double* t = c.targets.rows.data() + r * n_out;
        ++count[0];
        ++count[1 + c.folds[r]];
        for (uint64_t d = 0; d < n_out; ++d) {
            all[d] += t[d];
            fold[d] += t[d];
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
        const uint32_t* count = counts.data() + std::size_t(k) * blocks;
        const double* all = sums.data() + std::size_t(k) * sum_block;
        const double* fold = all + n_out * (1 + c.folds[r]);
        // Rows with this key outside r's fold.
        const double rest = double(count[0]) - double(count[1 + c.folds[r]]);
        if (rest <= 0.0) continue;
        for (uint64_t d = 0; d < n_out; ++d) {
            const double s = all[d] - fold[d];
            col.main[r * n_out + d] = ev[d].main(rest, s);
            if (c.settings.dual) col.dual[r * n_out + d] = ev[d].dual(rest, s);
        }
        if (c.settings.counter) col.counter[r] = cfe_counter(rest);
    }

    // The table in key order (keys of distinct groups are distinct).
    std::vector<uint32_t> order(G);
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return g.group_keys[a] < g.group_keys[b]; });
    out.table.reserve(G, n_out);
    for (const uint32_t k : order)
        out.table.append(g.group_keys[k], double(counts[std::size_t(k) * blocks]),
                         std::span<const double>(sums.data() + std::size_t(k) * sum_block, n_out));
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
