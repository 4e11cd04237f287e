#include "encode/cfe_apply.hpp"

#include <algorithm>

#include "encode/cfe_tuple_keys.hpp"
#include "encode/key_runs.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// Calls visit(run, entry) for every run of the rows' keys that the table
// holds. Both sides are in key order, so each search starts where the last
// one ended and gallops forward: a pass over the table when the rows cover
// it, a few probes per key when they are few.
template <class Visit>
void visit_matches(const KeyRuns& runs, std::span<const int64_t> table_keys, Visit&& visit) {
    const std::size_t size = table_keys.size();
    std::size_t pos = 0;
    for (std::size_t g = 0; g < runs.size() && pos < size; ++g) {
        const int64_t key = runs.keys[g];
        std::size_t step = 1;
        while (pos + step < size && table_keys[pos + step] < key) step *= 2;
        const auto first = table_keys.begin() + std::ptrdiff_t(pos);
        const auto last = table_keys.begin() + std::ptrdiff_t(std::min(size, pos + step + 1));
        pos = std::size_t(std::lower_bound(first, last, key) - table_keys.begin());
        if (pos < size && table_keys[pos] == key) visit(g, pos);
    }
}

// Output d's sum of an entry; a file's table may hold fewer sums than
// outputs, and a missing sum reads as 0.
double entry_sum(std::span<const double> sums, uint64_t d) { return d < sums.size() ? sums[d] : 0.0; }

CfeTupleColumns apply_tuple(std::span<const uint64_t> tuple, const CfeTable& table, const CfeApplyContext& c) {
    const uint64_t n = c.rows.n_rows, n_out = c.n_out;
    CfeTupleColumns col;
    col.arity = tuple.size();
    col.main.assign(n * n_out, 0.0);
    if (c.settings.dual) col.dual.assign(n * n_out, 0.0);
    if (c.settings.counter) col.counter.assign(n, 0.0);
    if (table.empty()) return col;
    const KeyRuns runs = sort_rows_by_key(cfe_row_keys(c.rows, tuple), CFE_MISSING_KEY);
    const std::vector<CfeEvidence> ev = cfe_evidence_per_output(c.prior, n_out, tuple.size(), c.settings);
    std::vector<double> main(n_out), dual(n_out);
    // A key's values once, for every row that holds it.
    visit_matches(runs, table.keys(), [&](std::size_t g, std::size_t e) {
        const double count = table.count_at(e);
        const std::span<const double> sums = table.sums_at(e);
        for (uint64_t d = 0; d < n_out; ++d) {
            main[d] = ev[d].main(count, entry_sum(sums, d));
            if (c.settings.dual) dual[d] = ev[d].dual(count, entry_sum(sums, d));
        }
        const double counter = c.settings.counter ? cfe_counter(count) : 0.0;
        for (const uint32_t r : runs.run(g)) {
            for (uint64_t d = 0; d < n_out; ++d) {
                col.main[std::size_t(r) * n_out + d] = main[d];
                if (c.settings.dual) col.dual[std::size_t(r) * n_out + d] = dual[d];
            }
            if (c.settings.counter) col.counter[r] = counter;
        }
    });
    return col;
}

}  // namespace

std::vector<CfeTupleColumns> cfe_apply_rows_par(std::span<const std::vector<uint64_t>> tuples,
                                                std::span<const CfeTable> tables,
                                                const CfeApplyContext& ctx) {
    const std::size_t n_pairs = std::min(tuples.size(), tables.size());
    return platform::parallel_collect(n_pairs, [&](std::size_t t) { return apply_tuple(tuples[t], tables[t], ctx); });
}

DerivedColumns cfe_residual_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                    std::span<const std::vector<uint64_t>> tuples,
                                    std::span<const CfeTable> tables, double smooth, double prior) {
    DerivedColumns out;
    if (tables.empty() || tuples.empty() || n_rows == 0) return out;
    const double s = cfe_smoothing(smooth), r0 = prior;
    std::vector<double> total(n_rows, 0.0);
    const std::size_t n_tables = std::min(tables.size(), tuples.size());
    for (std::size_t t = 0; t < n_tables; ++t) {
        const CfeTable& table = tables[t];
        const KeyRuns runs = sort_rows_by_key(cfe_tuple_keys(x, n_rows, n_cols, tuples[t]), CFE_MISSING_KEY);
        std::vector<double>& column = out.emplace_back(n_rows, 0.0);
        visit_matches(runs, table.keys(), [&](std::size_t g, std::size_t e) {
            // No logit form: residuals are additive on every task.
            const double v = cfe_residual_value(table.count_at(e), entry_sum(table.sums_at(e), 0), s, r0);
            for (const uint32_t r : runs.run(g)) {
                column[r] = v;
                total[r] += v;
            }
        });
    }
    const double scale = cfe_residual_scale(tuples.size());
    std::vector<double>& aggregate = out.emplace_back(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) aggregate[r] = r0 + total[r] / scale;
    return out;
}

}  // namespace korvane
