/*
 * Carries out two steps that both need `cfe_tuples` filled beforehand and do nothing without it.
 * One overwrites the bins of flagged columns with many levels, leaving only present against
 * missing. The other boosts shallow trees out of fold, subtracts their predictions from the
 * targets and groups what is left by tuple key, which gives training columns plus tables stored in
 * the model. A single fold assignment serves both the trees and the key sums, so a row's own fold
 * stays out of each.
 */
#include "features/cfe_followup.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "data/binning.hpp"
#include "encode/cfe_evidence.hpp"
#include "encode/cfe_oof.hpp"
#include "encode/cfe_tuple_keys.hpp"
#include "features/preliminary_tree.hpp"
#include "numeric/row_weights.hpp"
#include "platform/parallel.hpp"
#include "tree/score_update.hpp"

namespace korvane {

namespace {

// Step of each residual-run tree.
constexpr double RESIDUAL_STEP = 0.3;
constexpr uint64_t RESIDUAL_DEPTH = 3;

// A flag vector shorter than the column count is fine: a column past its end reads as not flagged.
bool flag_at(const std::vector<bool>& flags, uint64_t f) { return f < flags.size() && flags[f]; }

// The clamp keeps exp finite and the result strictly between 0 and 1, about 9.4e-14 at z = -30.
double sigmoid_clamped(double z) { return 1.0 / (1.0 + std::exp(-std::clamp(z, -30.0, 30.0))); }

// Out-of-fold scores of the short boosting run: each fold's rows scored by
// trees grown on the other folds' rows.
// Rows weigh their sample weights (`weights`, or empty) as in the rounds.
std::vector<double> out_of_fold_scores(const KorvaneModel& m, const BinnedData& binned,
                                       std::span<const double> y, uint64_t n_rows,
                                       std::span<const uint8_t> folds, uint64_t n_folds,
                                       std::span<const double> weights) {
    const bool binary = m.task == "binary";
    double sum = 0.0;
    for (uint64_t i = 0; i < n_rows; ++i) sum += y[i];
    const double mean = weights.empty() ? sum / double(n_rows) : weighted_mean(y, weights, n_rows);
    // A target that is all 0 or all 1 would make the log-odds below infinite; the clamp holds them
    // to about -13.8 and 13.8. A mean of 0.2 starts the scores at ln(0.25), about -1.386.
    const double p0 = std::clamp(mean, 1e-6, 0.999999);
    const double start = binary ? std::log(p0 / (1.0 - p0)) : mean;

    // Flagged columns with more levels than the demotion threshold stay out.
    std::vector<uint8_t> mask(binned.n_features, 1);
    for (uint64_t f = 0; f < binned.n_features; ++f)
        if (flag_at(m.cat_features, f) && column_cardinality(binned, f) > m.cfe_demote_min_card) mask[f] = 0;
    PreliminaryTreeSettings s;
    // NaN needs its own branch because std::max(NaN, 1.0) returns NaN. Any other value is raised
    // to at least 1.
    s.lambda = std::isnan(m.lambda_reg) ? 1.0 : std::max(m.lambda_reg, 1.0);
    s.gamma = 0.0;
    s.min_child_weight = 1.0;
    s.max_depth = RESIDUAL_DEPTH;

    std::vector<double> oof(n_rows, start), score(n_rows), g(n_rows), h(n_rows);
    std::vector<uint32_t> rows;
    for (uint64_t k = 0; k < n_folds; ++k) {
        rows.clear();
        // Row numbers are stored in 32 bits, so n_rows must fit in them.
        for (uint64_t i = 0; i < n_rows; ++i)
            if (folds[i] != k) rows.push_back(static_cast<uint32_t>(i));
        // The scores restart for each fold. Carried over, they would hold trees grown on the very
        // rows this fold keeps out.
        std::fill(score.begin(), score.end(), start);
        for (uint64_t r = 0; r < m.cfe_residual_rounds; ++r) {
            // Every row gets a gradient and a score update, but `rows` names the ones a tree grows
            // on. The held-out rows need current scores too, since those are what the fold
            // delivers.
            for (uint64_t i = 0; i < n_rows; ++i) {
                if (binary) {
                    const double p = sigmoid_clamped(score[i]);
                    g[i] = p - y[i];
                    // Keeps the curvature of a nearly certain row above zero: p = 1e-9 gives 1e-6
                    // instead of 1e-9.
                    h[i] = std::max(p * (1.0 - p), 1e-6);
                } else {
                    g[i] = score[i] - y[i];
                    h[i] = 1.0;
                }
                if (!weights.empty()) {
                    const double w = row_weight(weights, i);
                    // Weight 0 must give exactly 0; multiplying would turn an infinite or NaN
                    // gradient into NaN and spoil the sums.
                    g[i] = w == 0.0 ? 0.0 : w * g[i];
                    h[i] *= w;
                }
            }
            // Each round gets its own seed, round 0 using m.seed itself; the same round shares its
            // seed across folds.
            s.seed = m.seed ^ (r * 0x9E3779B9ull);
            const DecisionTree tree = grow_preliminary_tree(binned, g, h, rows, mask, s);
            add_tree_predictions_binned(tree, binned, score, RESIDUAL_STEP);
        }
        for (uint64_t i = 0; i < n_rows; ++i)
            if (folds[i] == k) oof[i] = score[i];
    }
    return oof;
}

// One tuple's residual column (written into `column`, 0 for rows without a
// key) and its full-data table. Rows are grouped by key through a sort of
// (key, row) pairs, so every sum runs in row order whatever the key values.
// With `weights` a key's count is the weight of its rows and its sum their
// weighted residuals.
CfeTable residual_tuple_column(std::span<const int64_t> keys, std::span<const double> resid,
                               std::span<const uint8_t> folds, uint64_t n_folds, double s, double q,
                               std::span<double> column, std::span<const double> weights) {
    // (key, row) pairs: sorting them groups each key with its rows ascending.
    std::vector<std::pair<int64_t, uint32_t>> order;
    order.reserve(keys.size());
    // Rows with a missing key never enter the list, so they add to no sum and their column entry
    // is left as the caller set it.
    for (uint64_t i = 0; i < keys.size(); ++i)
        if (keys[i] != CFE_MISSING_KEY) order.emplace_back(keys[i], static_cast<uint32_t>(i));
    std::sort(order.begin(), order.end());
    CfeTable table;
    std::vector<double> fold_n(n_folds), fold_s(n_folds);
    // Each pass handles one key, whose rows fill the range lo to hi, and then continues at hi.
    for (std::size_t lo = 0; lo < order.size();) {
        std::size_t hi = lo;
        const int64_t key = order[lo].first;
        // The per-fold sums are reused from key to key, so they must be zeroed before the next
        // one.
        std::fill(fold_n.begin(), fold_n.end(), 0.0);
        std::fill(fold_s.begin(), fold_s.end(), 0.0);
        double n = 0.0, sum = 0.0;
        for (; hi < order.size() && order[hi].first == key; ++hi) {
            const uint32_t i = order[hi].second;
            const double w = row_weight(weights, i);
            const double r = weights.empty() ? resid[i] : (w == 0.0 ? 0.0 : w * resid[i]);
            n += w;
            sum += r;
            fold_n[folds[i]] += w;
            fold_s[folds[i]] += r;
        }
        // Each row's evidence leaves its own fold out.
        for (std::size_t j = lo; j < hi; ++j) {
            const uint32_t i = order[j].second;
            // If a key has count 5 and sum 2.0, of which fold 1 holds count 2 and sum 0.5, a row
            // of fold 1 is valued from count 3 and sum 1.5.
            column[i] = cfe_residual_value(n - fold_n[folds[i]], sum - fold_s[folds[i]], s, q);
        }
        // The table keeps the sums over all folds, as new rows belong to none. Keys arrive in
        // ascending order because of the sort.
        table.append(key, n, std::span<const double>(&sum, 1));
        lo = hi;
    }
    return table;
}

}  // namespace

uint64_t column_cardinality(const BinnedData& data, uint64_t f) {
    if (f >= data.bin_edges.size()) return 0;
    return data.bin_edges[f].size() + (flag_at(data.is_categorical, f) ? 1 : 0);
}

bool column_needs_demotion(const BinnedData& data, const std::vector<bool>& cat_features, uint64_t f,
                           uint64_t min_card) {
    if (!flag_at(cat_features, f) || f >= data.bin_edges.size()) return false;
    // A column flagged only in `cll_is_categorical` is demoted whatever its edge count. Otherwise
    // the limit itself still passes: with min_card 50, a categorical column of 49 edges stays and
    // one of 50 edges goes.
    const bool hashed = flag_at(data.cll_is_categorical, f) && !flag_at(data.is_categorical, f);
    return hashed || column_cardinality(data, f) > min_card;
}

void demote_raw_categorical_columns(const KorvaneModel& m, BinnedData& binned, uint64_t n_features) {
    // Without tuples no fold evidence describes the levels, so erasing them here would lose them
    // altogether.
    if (!m.cfe_demote_raw || m.cfe_tuples.empty() || n_features == 0) return;
    const uint64_t nr = binned.n_rows;
    for (uint64_t f = 0; f < n_features && f < binned.n_features; ++f) {
        if (!column_needs_demotion(binned, m.cat_features, f, m.cfe_demote_min_card)) continue;
        // Fold evidence describes the levels; the trees keep present vs missing.
        for (uint64_t r = 0; r < nr; ++r) {
            // Bins are stored column by column, so column f starts at f * nr. Missing rows keep
            // their marker.
            uint16_t& b = binned.bin_indices[f * nr + r];
            if (b != MISSING_BIN) b = 0;
        }
        // The list of non-missing bins repeats the same data and has to change together with
        // `bin_indices`; offsets f and f + 1 bound this column's part.
        if (f + 1 < binned.non_missing_offsets.size())
            std::fill(binned.non_missing_bin_values.begin() + static_cast<std::ptrdiff_t>(binned.non_missing_offsets[f]),
                      binned.non_missing_bin_values.begin() + static_cast<std::ptrdiff_t>(binned.non_missing_offsets[f + 1]),
                      uint16_t{0});
        if (f < binned.cll_is_categorical.size()) binned.cll_is_categorical[f] = false;
        if (f < binned.cat_overflow.size()) binned.cat_overflow[f] = false;
        binned.bin_edges[f] = {0.0};
    }
    // A row-major copy would still hold the bins from before the loop, so it is dropped, even if
    // no column was demoted.
    binned.row_major_bins.clear();
    mark_demoted_columns(binned, m.cat_features);
}

std::vector<std::vector<double>> fit_cfe_residual(KorvaneModel& m, const BinnedData& binned,
                                                  std::span<const double> x, std::span<const double> y,
                                                  uint64_t n_rows, uint64_t n_features,
                                                  std::span<const double> weights) {
    // Cleared before the checks, so that a fit that stops early keeps no tables from a previous
    // one.
    m.cfe_resid_tables.clear();
    m.cfe_resid_prior = 0.0;
    std::vector<std::vector<double>> columns;
    if (m.cfe_residual_rounds == 0 || n_rows < 80 || m.cfe_tuples.empty() ||
        (m.task != "regression" && m.task != "binary"))
        return columns;

    const uint64_t n_folds = cfe_fold_count(m.cfe_folds, n_rows);
    const std::vector<uint8_t> folds = cfe_row_folds(n_rows, n_folds, m.seed);
    const std::vector<double> oof = out_of_fold_scores(m, binned, y, n_rows, folds, n_folds, weights);
    std::vector<double> resid(n_rows);
    double sum = 0.0;
    for (uint64_t i = 0; i < n_rows; ++i) {
        // For "binary" the residual is taken on the probability scale: y = 1 with score 0 gives
        // 0.5.
        resid[i] = m.task == "binary" ? y[i] - sigmoid_clamped(oof[i]) : y[i] - oof[i];
        sum += resid[i];
    }
    // The mean residual serves as the prior for every key and is stored in the model for use on
    // new rows.
    const double q = weights.empty() ? sum / double(n_rows) : weighted_mean(resid, weights, n_rows);
    const double s = cfe_smoothing(m.cfe_smooth);
    m.cfe_resid_prior = q;

    // Tuples are independent: one task each. The running sum then adds
    // their columns in tuple order, as a serial pass would.
    struct TupleResult {
        std::vector<double> column;
        CfeTable table;
    };
    // Tasks share only data they read; each writes to its own TupleResult, and the model is
    // updated after all are done.
    std::vector<TupleResult> done = platform::parallel_collect(m.cfe_tuples.size(), [&](std::size_t t) {
        const std::vector<int64_t> keys = cfe_tuple_keys(x, n_rows, n_features, m.cfe_tuples[t]);
        TupleResult r;
        r.column.assign(n_rows, 0.0);
        r.table = residual_tuple_column(keys, resid, folds, n_folds, s, q, r.column, weights);
        return r;
    });
    std::vector<double> total(n_rows, 0.0);
    for (TupleResult& r : done) {
        // The column has to be added to the total before the next line moves it away.
        for (uint64_t i = 0; i < n_rows; ++i) total[i] += r.column[i];
        columns.push_back(std::move(r.column));
        m.cfe_resid_tables.push_back(std::move(r.table));
    }
    const double scale = cfe_residual_scale(m.cfe_tuples.size());
    // The combined column goes last, so 3 tuples yield 4 columns. With q = 0.1, a total of 0.4 and
    // a scale of 2, a row gets 0.3.
    std::vector<double>& combined = columns.emplace_back(n_rows);
    for (uint64_t i = 0; i < n_rows; ++i) combined[i] = q + total[i] / scale;
    return columns;
}

}  // namespace korvane
