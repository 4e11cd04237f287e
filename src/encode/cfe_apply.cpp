#include "encode/cfe_apply.hpp"

#include <algorithm>

#include "encode/cfe_tuple_keys.hpp"
#include "encode/key_index.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// A table laid out for lookups: a flat key index and each entry's count
// and n_out sums side by side (missing sums read as 0).
struct FlatTable {
    KeyIndex index;
    std::vector<double> values;  // per entry: count, then n_out sums

    FlatTable(const CfeTable& table, uint64_t n_out) : index(table.size()) {
        values.reserve(table.size() * (n_out + 1));
        for (const auto& [key, entry] : table) {
            index.insert(key);
            values.push_back(entry.count);
            for (uint64_t d = 0; d < n_out; ++d) values.push_back(d < entry.sums.size() ? entry.sums[d] : 0.0);
        }
    }
    // The entry of a row's key, or nullptr.
    const double* find(int64_t key, uint64_t n_out) const {
        if (key == CFE_MISSING_KEY) return nullptr;
        const uint32_t e = index.find(key);
        return e == KeyIndex::NONE ? nullptr : values.data() + std::size_t(e) * (n_out + 1);
    }
};

// Fills a tuple's values for the rows from a lookup entry(key) -> {count,
// n_out sums} or nullptr.
template <class Lookup>
void fill_tuple(const std::vector<int64_t>& keys, Lookup&& entry_of, const std::vector<CfeEvidence>& ev,
                uint64_t n_out, const CfeSettings& s, CfeTupleColumns& col) {
    for (uint64_t r = 0; r < keys.size(); ++r) {
        const double* entry = entry_of(keys[r]);
        if (entry == nullptr) continue;
        const double count = entry[0];
        for (uint64_t d = 0; d < n_out; ++d) {
            col.main[r * n_out + d] = ev[d].main(count, entry[1 + d]);
            if (s.dual) col.dual[r * n_out + d] = ev[d].dual(count, entry[1 + d]);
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
    // A flat index costs a pass over the table: worth it only when the rows
    // are not far fewer than the keys; otherwise each row searches the map.
    if (n * 4 >= table.size()) {
        const FlatTable flat(table, n_out);
        fill_tuple(keys, [&](int64_t key) { return flat.find(key, n_out); }, ev, n_out, c.settings, col);
        return col;
    }
    std::vector<double> entry(n_out + 1);
    fill_tuple(
        keys,
        [&](int64_t key) -> const double* {
            const auto it = key == CFE_MISSING_KEY ? table.end() : table.find(key);
            if (it == table.end()) return nullptr;
            entry[0] = it->second.count;
            for (uint64_t d = 0; d < n_out; ++d) entry[1 + d] = d < it->second.sums.size() ? it->second.sums[d] : 0.0;
            return entry.data();
        },
        ev, n_out, c.settings, col);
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
        const FlatTable flat(tables[t], 1);
        const std::vector<int64_t> keys = cfe_tuple_keys(x, n_rows, n_cols, tuples[t]);
        std::vector<double>& column = out.emplace_back(n_rows, 0.0);
        for (uint64_t r = 0; r < n_rows; ++r) {
            const double* entry = flat.find(keys[r], 1);
            if (entry == nullptr) continue;
            const double n = entry[0], sum = entry[1];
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
