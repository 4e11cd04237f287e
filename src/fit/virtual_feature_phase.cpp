#include "fit/virtual_feature_phase.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "data/virtual_column.hpp"
#include "features/ltso_search.hpp"
#include "numeric/row_weights.hpp"
#include "platform/env.hpp"
#include "platform/stderr_log.hpp"

namespace korvane {

namespace {

// Below this many rows no holdout is drawn; each part needs its minimum.
constexpr uint64_t kMinHoldoutRows = 160, kMinTrainPart = 64, kMinEvalPart = 32;
// Quantile picks k/32 for k = 1..31.
constexpr uint64_t kEdgePicks = 32;

RawColumns columns_from_rows(std::span<const double> x, uint64_t n, uint64_t c) {
    if (x.size() != n * c) return {};
    RawColumns cols(c, std::vector<double>(n));
    for (uint64_t r = 0; r < n; ++r)
        for (uint64_t f = 0; f < c; ++f) cols[f][r] = x[r * c + f];
    return cols;
}

template <class Column>
Column gather(const Column& column, std::span<const uint64_t> rows) {
    Column out(rows.size());
    for (uint64_t k = 0; k < rows.size(); ++k) out[k] = column[rows[k]];
    return out;
}

RawColumns select_rows_per_column(const RawColumns& columns, std::span<const uint64_t> rows) {
    RawColumns out;
    out.reserve(columns.size());
    for (const std::vector<double>& c : columns) out.push_back(gather(c, rows));
    return out;
}

}  // namespace

std::optional<HoldoutRows> ltso_holdout_rows(uint64_t seed, uint64_t n_rows) {
    if (n_rows < kMinHoldoutRows) return std::nullopt;
    HoldoutRows parts;
    for (uint64_t i = 0; i < n_rows; ++i) {
        const uint64_t h = seed + i * 0x5851F42D4C957F2DULL;  // wraps mod 2^64
        ((h >> 32) % 5 == 0 ? parts.eval : parts.train).push_back(i);
    }
    if (parts.train.size() < kMinTrainPart || parts.eval.size() < kMinEvalPart) return std::nullopt;
    return parts;
}

std::vector<double> virtual_column_edges(std::span<const double> column) {
    std::vector<double> sorted;
    for (double v : column)
        if (std::isfinite(v)) sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> edges;
    if (sorted.empty()) return edges;
    const uint64_t m = sorted.size();
    for (uint64_t k = 1; k < kEdgePicks; ++k) {
        const auto pos = static_cast<uint64_t>(static_cast<double>(k) / kEdgePicks * static_cast<double>(m - 1));
        const double e = sorted[std::min(m - 1, pos)];
        if (edges.empty() || e != edges.back()) edges.push_back(e);
    }
    return edges;
}

void add_virtual_features(KorvaneModel& m, BinnedData& binned, std::span<const double> x,
                          std::span<const double> y, uint64_t n_rows, uint64_t n_raw, EvalSet* eval,
                          std::span<const double> weights) {
    if (!m.jit_ltso_enabled || n_raw < 2 || n_rows == 0) return;
    const RawColumns raw = columns_from_rows(x.first(n_rows * n_raw), n_rows, n_raw);
    std::vector<uint64_t> numeric, categorical;
    for (uint64_t f = 0; f < n_raw; ++f)
        (f < m.cat_features.size() && m.cat_features[f] ? categorical : numeric).push_back(f);
    if (!(m.task == "binary" || m.task == "regression") || numeric.empty()) return;

    // The mean model's residual (for "binary" the positive rate), the mean
    // weighted as the rounds weigh the rows.
    double sum = 0.0;
    for (uint64_t r = 0; r < n_rows; ++r) sum += y[r];
    const double base = weights.empty() ? sum / static_cast<double>(n_rows) : weighted_mean(y, weights, n_rows);
    std::vector<double> residual(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) residual[r] = y[r] - base;

    LtsoConfig config;
    config.max_accept = categorical.empty() ? platform::env_count("KORVANE_LTSO_NUMERIC_MAX_ACCEPT", 3)
                                            : platform::env_count("KORVANE_LTSO_MIXED_MAX_ACCEPT", 1);

    // The honest part: the caller's evaluation set, else a hash holdout.
    RawColumns eval_columns;
    std::vector<double> r_eval;
    bool has_eval = false;
    std::optional<HoldoutRows> holdout;
    if (eval) {
        // Raw rows that do not split into n_raw columns count as no evaluation set.
        eval_columns = columns_from_rows(eval->raw_x, eval->n_rows, n_raw);
        has_eval = !eval_columns.empty();
        if (has_eval) {
            r_eval.resize(eval->n_rows);
            for (uint64_t r = 0; r < eval->n_rows; ++r) r_eval[r] = eval->y[r] - base;
        }
    }
    if (!has_eval) holdout = ltso_holdout_rows(m.seed, n_rows);
    std::vector<LtsoAccepted> accepted;
    // The search weighs the training rows (and a holdout's) as the rounds
    // do; the caller's evaluation rows carry no weights.
    if (holdout) {
        eval_columns = select_rows_per_column(raw, holdout->eval);
        r_eval = gather(residual, holdout->eval);
        const std::vector<double> all_w(weights.begin(), weights.end());
        const std::vector<double> w_train = weights.empty() ? all_w : gather(all_w, holdout->train);
        const std::vector<double> w_eval = weights.empty() ? all_w : gather(all_w, holdout->eval);
        accepted = ltso_search(select_rows_per_column(raw, holdout->train), numeric, categorical,
                               gather(residual, holdout->train), config, &eval_columns, &r_eval, w_train, w_eval);
    } else {
        accepted = ltso_search(raw, numeric, categorical, residual, config, has_eval ? &eval_columns : nullptr,
                               has_eval ? &r_eval : nullptr, weights);
    }
    if (accepted.empty()) return;

    std::vector<uint16_t> bins(n_rows);
    for (const LtsoAccepted& a : accepted) {
        // The definition's own values, not the search's column: that one
        // covers only the training part of a holdout, and for the clipped
        // kinds holds 0 where an input is missing, whereas the evaluation
        // rows and prediction take such a row as missing.
        const std::vector<double> column = compute_virtual_column(a.def, raw);
        if (column.size() != n_rows) throw std::logic_error("virtual feature train_bins must have length n_rows");
        std::vector<double> edges = virtual_column_edges(column);
        for (uint64_t r = 0; r < n_rows; ++r) bins[r] = virtual_value_bin(column[r], edges);
        append_virtual_column(binned, a.def, bins, std::move(edges));
    }
    // The mask may already be longer than the columns; it only ever grows.
    while (m.cat_features.size() < binned.n_features) m.cat_features.push_back(false);
    if (eval)
        append_virtual_feature_bins(binned, eval->bins, eval->lookup_bins.empty() ? nullptr : &eval->lookup_bins,
                                    eval->raw_x, eval->n_rows, n_raw);
    if (platform::env_exact_one("KORVANE_LTSO_DEBUG"))
        platform::write_stderr_line("[LTSO] registered " + platform::format_u64(accepted.size()) +
                                    " virtual features (raw " + platform::format_u64(n_raw) + " -> n_features " +
                                    platform::format_u64(binned.n_features) + ")");
}

}  // namespace korvane
