#include "encode/cfe_apply.hpp"

#include <algorithm>

#include "encode/cfe_tuple_keys.hpp"
#include "encode/key_index.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// A hash index over a table's keys, for many lookups: each row probes once
// instead of searching the sorted keys.
struct HashedTable {
    const CfeTable& table;
    KeyIndex index;

    explicit HashedTable(const CfeTable& t) : table(t), index(t.size()) {
        for (std::size_t i = 0; i < t.size(); ++i) index.insert(t.key_at(i));
    }
    // The entry's position (its insertion number), or CfeTable::npos.
    std::size_t find(int64_t key) const {
        if (key == CFE_MISSING_KEY) return CfeTable::npos;
        const uint32_t e = index.find(key);
        return e == KeyIndex::NONE ? CfeTable::npos : e;
    }
};

// Output d's sum of an entry; a file's table may hold fewer sums than
// outputs, and a missing sum reads as 0.
double entry_sum(std::span<const double> sums, uint64_t d) { return d < sums.size() ? sums[d] : 0.0; }

// Fills a tuple's values for the rows from position_of(key) -> the table
// position or CfeTable::npos.
template <class Position>
void fill_tuple(const std::vector<int64_t>& keys, const CfeTable& table, Position&& position_of,
                const std::vector<CfeEvidence>& ev, uint64_t n_out, const CfeSettings& s, CfeTupleColumns& col) {
    for (uint64_t r = 0; r < keys.size(); ++r) {
        const std::size_t e = position_of(keys[r]);
        if (e == CfeTable::npos) continue;
        const double count = table.count_at(e);
        const std::span<const double> sums = table.sums_at(e);
        for (uint64_t d = 0; d < n_out; ++d) {
            col.main[r * n_out + d] = ev[d].main(count, entry_sum(sums, d));
            if (s.dual) col.dual[r * n_out + d] = ev[d].dual(count, entry_sum(sums, d));
        }
        if (s.counter) col.counter[r] = cfe_counter(count);
    }
}

CfeTupleColumns apply_tuple(std::span<const uint64_t> tuple, const CfeTable& table, const CfeApplyContext& c) {
    const uint64_t n = c.rows.n_rows, n_out = c.n_out;
    CfeTupleColumns col;
    col.arity = tuple.size();
    col.main.assign(n * n_out, 0.0);
    if (c.settings.dual) col.dual.assign(n * n_out, 0.0);
    if (c.settings.counter) col.counter.assign(n, 0.0);
    if (table.empty()) return col;
    const std::vector<int64_t> keys = cfe_tuple_keys(c.rows.x, n, c.rows.n_cols, tuple);
    const std::vector<CfeEvidence> ev = cfe_evidence_per_output(c.prior, n_out, tuple.size(), c.settings);
    // A hash index costs a pass over the table: worth it only when the rows
    // are not far fewer than the keys; otherwise each row searches the keys.
    if (n * 4 >= table.size()) {
        const HashedTable hashed(table);
        fill_tuple(keys, table, [&](int64_t key) { return hashed.find(key); }, ev, n_out, c.settings, col);
        return col;
    }
    fill_tuple(
        keys, table,
        [&](int64_t key) { return key == CFE_MISSING_KEY ? CfeTable::npos : table.find(key); }, ev, n_out,
        c.settings, col);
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
        const HashedTable hashed(tables[t]);
        const std::vector<int64_t> keys = cfe_tuple_keys(x, n_rows, n_cols, tuples[t]);
        std::vector<double>& column = out.emplace_back(n_rows, 0.0);
        for (uint64_t r = 0; r < n_rows; ++r) {
            const std::size_t e = hashed.find(keys[r]);
            if (e == CfeTable::npos) continue;
            const double n = tables[t].count_at(e), sum = entry_sum(tables[t].sums_at(e), 0);
            // No logit form: residuals are additive on every task.
            column[r] = cfe_residual_value(n, sum, s, r0);
            total[r] += column[r];
        }
    }
    const double scale = cfe_residual_scale(tuples.size());
    std::vector<double>& aggregate = out.emplace_back(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) aggregate[r] = r0 + total[r] / scale;
    return out;
}

}  // namespace korvane
