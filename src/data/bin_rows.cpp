#include "data/bin_rows.hpp"

#include <algorithm>
#include <cmath>

#include "data/bin_rule.hpp"
#include "data/binning.hpp"
#include "data/numeric_column.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// Rows per task of the row-major binning; fixed so that chunk boundaries
// never depend on the thread count.
constexpr std::size_t ROW_CHUNK = 1024;

// Category bin of a new value: its stored level, else the overflow bin for
// a column whose training rows used it (unkept levels went there), else
// MISSING_BIN. A demoted column has the one level 0 for every present value.
inline uint16_t stored_category_bin(double x, const std::vector<double>& e, bool overflow, bool demoted) {
    if (demoted) return std::isnan(x) ? MISSING_BIN : 0;
    uint16_t b = category_bin(x, e);
    if (b == MISSING_BIN && overflow && !std::isnan(x)) return static_cast<uint16_t>(e.size());
    return b;
}

// The row binners' rule: no edges or NaN is missing; a category must match
// a stored level exactly (or takes the overflow bin); a number takes its
// clamped lower bound.
inline uint16_t stored_edge_bin(double x, const std::vector<double>& e, bool categorical, bool overflow,
                                bool demoted) {
    if (e.empty()) return MISSING_BIN;
    return categorical ? stored_category_bin(x, e, overflow, demoted) : numeric_bin(x, e);
}

inline bool flag_at(const std::vector<bool>& flags, uint64_t f) {
    return f < flags.size() && flags[f];
}

void column_into(uint64_t f, std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                 const std::vector<double>& e, bool categorical, bool overflow, bool demoted, uint16_t* out) {
    if (categorical || e.empty()) {
        for (uint64_t r = 0; r < n_rows; ++r)
            out[r] = stored_edge_bin(x[f + r * n_features], e, categorical, overflow, demoted);
        return;
    }
    // Numeric: gather the column, then the branch-free search.
    std::vector<double> col(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) col[r] = x[f + r * n_features];
    bin_numeric_values(col, e, std::span<uint16_t>(out, n_rows));
}

// Fresh quantile bins of one column of values, with its missing flag and
// non-missing count.
struct QuantileColumn {
    std::vector<double> edges;
    std::vector<uint16_t> bins;
    bool has_missing = false;
    uint32_t non_missing_count = 0;
};

QuantileColumn quantile_column(std::span<const double> values, uint64_t bin_count) {
    QuantileColumn c;
    c.bins.resize(values.size());
    NumericColumnBins binned = bin_numeric_column(values, bin_count, c.bins);
    c.edges = std::move(binned.edges);
    c.non_missing_count = static_cast<uint32_t>(binned.non_missing);
    c.has_missing = binned.non_missing < values.size();
    return c;
}

void append_column(BinnedData& data, QuantileColumn&& c) {
    data.bin_indices.insert(data.bin_indices.end(), c.bins.begin(), c.bins.end());
    data.bin_edges.push_back(std::move(c.edges));
    data.is_categorical.push_back(false);
    data.feature_has_missing.push_back(c.has_missing);
    data.feature_non_missing_count.push_back(c.non_missing_count);
    push_non_missing_column(data, c.bins, c.has_missing);
    ++data.n_features;
    ++data.n_raw_features;
}

}  // namespace

std::vector<uint16_t> apply_edges_to_column(uint64_t f, std::span<const double> x,
                                            uint64_t n_rows, uint64_t n_features,
                                            const std::vector<std::vector<double>>& edges,
                                            const std::vector<bool>& is_categorical,
                                            const std::vector<bool>& cat_overflow,
                                            const std::vector<bool>& cat_demoted) {
    std::vector<uint16_t> out(n_rows);
    column_into(f, x, n_rows, n_features, edges[f], flag_at(is_categorical, f), flag_at(cat_overflow, f),
                flag_at(cat_demoted, f), out.data());
    return out;
}

std::vector<uint16_t> bin_rows_feature_major(std::span<const double> x, uint64_t n_rows,
                                             uint64_t n_features,
                                             const std::vector<std::vector<double>>& edges,
                                             const std::vector<bool>& is_categorical,
                                             const std::vector<bool>& cat_overflow,
                                            const std::vector<bool>& cat_demoted) {
    std::vector<uint16_t> out(n_features * n_rows);
    // One task per column, each writing its own slice.
    platform::parallel_for(0, n_features, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f)
            column_into(f, x, n_rows, n_features, edges[f], flag_at(is_categorical, f),
                        flag_at(cat_overflow, f), flag_at(cat_demoted, f), out.data() + f * n_rows);
    });
    return out;
}

std::vector<uint16_t> bin_rows_row_major(std::span<const double> x, uint64_t n_rows,
                                         uint64_t n_features,
                                         const std::vector<std::vector<double>>& edges,
                                         const std::vector<bool>& is_categorical,
                                         const std::vector<bool>& cat_overflow,
                                            const std::vector<bool>& cat_demoted) {
    if (n_features == 0) return {};
    std::vector<uint16_t> out(n_rows * n_features);
    platform::parallel_for(0, n_rows, ROW_CHUNK, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r)
            for (uint64_t f = 0; f < n_features; ++f)
                out[r * n_features + f] = stored_edge_bin(x[r * n_features + f], edges[f],
                                                          flag_at(is_categorical, f),
                                                          flag_at(cat_overflow, f),
                                                          flag_at(cat_demoted, f));
    });
    return out;
}

std::vector<uint16_t> bin_lookup_rows(std::span<const double> x, uint64_t n_rows,
                                      uint64_t n_features, const std::vector<bool>& is_categorical,
                                      const std::vector<std::vector<double>>& edges,
                                      const std::vector<bool>& cat_overflow,
                                            const std::vector<bool>& cat_demoted) {
    std::vector<uint16_t> out(n_features * n_rows, 0);
    for (uint64_t f = 0; f < n_features; ++f) {
        if (!flag_at(is_categorical, f)) continue;
        const std::vector<double>& e = edges[f];
        const bool overflow = flag_at(cat_overflow, f), demoted = flag_at(cat_demoted, f);
        uint16_t* col = out.data() + f * n_rows;
        for (uint64_t r = 0; r < n_rows; ++r)
            col[r] = stored_category_bin(x[f + r * n_features], e, overflow, demoted);
    }
    return out;
}

int64_t category_bin_of_value(uint64_t f, std::span<const double> row, const BinnedData& data) {
    return category_level_index(row[f], data.bin_edges[f]);
}

std::optional<uint64_t> numeric_bin_of_value(std::span<const double> edges, double x) {
    if (edges.empty() || std::isnan(x)) return std::nullopt;
    auto it = std::lower_bound(edges.begin(), edges.end(), x);
    std::size_t i = static_cast<std::size_t>(it - edges.begin());
    return std::min(i, edges.size() - 1);
}

void append_quantile_columns(BinnedData& data, const std::vector<std::vector<double>>& columns,
                             uint64_t bin_count) {
    data.row_major_bins.clear();
    // Each column's edges and bins are its own work (a sort of its values);
    // the appends then run in column order.
    std::vector<QuantileColumn> binned =
        platform::parallel_collect(columns.size(), [&](std::size_t i) { return quantile_column(columns[i], bin_count); });
    for (QuantileColumn& c : binned) append_column(data, std::move(c));
}

void append_binned_columns(std::vector<uint16_t>& out, uint64_t n_rows,
                           const std::vector<std::vector<double>>& columns,
                           const std::vector<std::vector<double>>& edges) {
    const std::size_t n = std::min(columns.size(), edges.size());
    out.reserve(out.size() + n * n_rows);
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<double>& e = edges[i];
        for (uint64_t r = 0; r < n_rows; ++r) {
            double v = columns[i][r];
            out.push_back(std::isnan(v) ? MISSING_BIN : e.empty() ? 0 : numeric_bin(v, e));
        }
    }
}

void append_category_columns(std::vector<uint16_t>& out, uint64_t n_rows,
                             const std::vector<std::vector<double>>& columns,
                             const std::vector<std::vector<double>>& lists) {
    const std::size_t n = std::min(columns.size(), lists.size());
    out.reserve(out.size() + n * n_rows);
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<double>& levels = lists[i];
        // Bins at or past 65535 do not fit below MISSING_BIN; training never
        // keeps that many levels, and such a bin would read as missing.
        auto fit = [](std::size_t b) { return static_cast<uint16_t>(std::min<std::size_t>(b, MISSING_BIN)); };
        for (uint64_t r = 0; r < n_rows; ++r) {
            double v = columns[i][r];
            if (std::isnan(v)) {
                out.push_back(MISSING_BIN);
                continue;
            }
            auto it = std::lower_bound(levels.begin(), levels.end(), v);
            bool hit = it != levels.end() && *it == v;
            out.push_back(fit(hit ? static_cast<std::size_t>(it - levels.begin()) : levels.size()));
        }
    }
}

uint64_t set_quantile_column(BinnedData& data, bool replace, uint64_t col,
                             std::span<const double> values, uint64_t bin_count) {
    data.row_major_bins.clear();
    QuantileColumn c = quantile_column(values, bin_count);
    if (!replace) {
        uint64_t index = data.n_features;
        append_column(data, std::move(c));
        return index;
    }
    const bool old_missing = data.feature_has_missing[col];
    std::copy(c.bins.begin(), c.bins.end(), data.bin_indices.begin() + col * data.n_rows);
    data.bin_edges[col] = std::move(c.edges);
    data.is_categorical[col] = false;
    data.feature_has_missing[col] = c.has_missing;
    data.feature_non_missing_count[col] = c.non_missing_count;
    if (old_missing || c.has_missing) rebuild_non_missing_index(data);
    return col;
}

}  // namespace korvane
