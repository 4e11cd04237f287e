#include "features/fold_evidence.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "encode/cfe_apply.hpp"
#include "encode/cfe_oof.hpp"
#include "encode/cfe_score.hpp"
#include "encode/cfe_tuple_keys.hpp"
#include "numeric/row_weights.hpp"

namespace korvane {

namespace {

// Fewer rows than this leave too few per fold for out-of-fold statistics.
constexpr uint64_t MIN_ROWS = 40;
// Bounds of the tuple search: kept singles, singles that form pairs, and
// singles that form triples and quads.
constexpr uint64_t MAX_SINGLES = 64;
constexpr std::size_t PAIR_POOL = 12;
constexpr std::size_t HIGHER_POOL = 6;
// Tuples per out-of-fold batch: enough tasks for the pool, few columns of
// f64 values alive at once.
constexpr std::size_t OOF_BATCH = 8;

CfeSettings settings_of(const KorvaneModel& m) {
    CfeSettings s;
    s.smooth = cfe_smoothing(m.cfe_smooth);
    s.logit = m.task == "binary" || m.task == "multiclass";
    s.dual = m.cfe_dual_prior;
    s.counter = m.cfe_counter;
    s.aggmax = m.cfe_aggmax;
    return s;
}

bool flagged(const KorvaneModel& m, uint64_t f) { return f < m.cat_features.size() && m.cat_features[f]; }

// A label rounded half away from zero to an unsigned class, saturating;
// negative and NaN labels are class 0.
uint64_t label_class(double y) {
    if (!(y > 0.0)) return 0;
    const double q = std::round(y);
    return q >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(q);
}

struct Targets {
    std::vector<double> rows;  // n_rows x n_out, row-major
    uint64_t n_out = 0;        // 0: nothing to fit
    std::vector<double> prior;
    std::vector<double> weights;  // with sample weights: each row's (the rows above carry it)
};

// One-hot class rows for "multiclass" (K = the largest counting label + 1,
// saturating rather than wrapping), the targets themselves otherwise; the
// prior is each column's mean. With `weights` each row's targets are
// multiplied by its weight and the prior is the weighted mean.
Targets build_targets(const KorvaneModel& m, std::span<const double> y, uint64_t n_rows,
                      std::span<const double> weights) {
    Targets t;
    if (m.task == "multiclass") {
        bool any = false;
        uint64_t top = 0;
        for (uint64_t i = 0; i < n_rows; ++i)
            if (std::isfinite(y[i]) && y[i] >= 0.0) {
                any = true;
                top = std::max(top, label_class(y[i]));
            }
        if (!any || top == 0) return t;
        const uint64_t k = top == std::numeric_limits<uint64_t>::max() ? top : top + 1;
        uint64_t cells = 0;
        if (__builtin_mul_overflow(n_rows, k, &cells) || cells > t.rows.max_size()) throw std::bad_alloc();
        t.rows.assign(cells, 0.0);
        for (uint64_t i = 0; i < n_rows; ++i) t.rows[i * k + std::min(label_class(y[i]), top)] = 1.0;
        t.n_out = k;
    } else {
        t.rows.assign(y.begin(), y.begin() + std::ptrdiff_t(n_rows));
        t.n_out = 1;
    }
    t.prior.assign(t.n_out, 0.0);
    if (!weights.empty()) {
        double total = 0.0;
        t.weights.resize(n_rows);
        for (uint64_t i = 0; i < n_rows; ++i) {
            const double w = t.weights[i] = row_weight(weights, i);
            total += w;
            for (uint64_t d = 0; d < t.n_out; ++d) {
                double& v = t.rows[i * t.n_out + d];
                v = w == 0.0 ? 0.0 : w * v;
                t.prior[d] += v;
            }
        }
        for (double& p : t.prior) p = total > 0.0 ? p / total : 0.0;
        return t;
    }
    for (uint64_t i = 0; i < n_rows; ++i)
        for (uint64_t d = 0; d < t.n_out; ++d) t.prior[d] += t.rows[i * t.n_out + d];
    for (double& p : t.prior) p /= double(n_rows);
    return t;
}

// Every k-subset of `pool` (pool order kept inside a tuple), in
// lexicographic order of positions.
void subsets(std::span<const uint64_t> pool, std::size_t k, std::size_t from, std::vector<uint64_t>& cur,
             std::vector<std::vector<uint64_t>>& out) {
    if (cur.size() == k) {
        out.push_back(cur);
        return;
    }
    for (std::size_t i = from; i < pool.size(); ++i) {
        cur.push_back(pool[i]);
        subsets(pool, k, i + 1, cur, out);
        cur.pop_back();
    }
}

// Appends the best positive candidates among the k-subsets of `pool`.
void add_tuples_of(std::span<const uint64_t> pool, std::size_t k, uint64_t limit, const CfeScoreContext& ctx,
                   std::vector<std::vector<uint64_t>>& tuples) {
    std::vector<std::vector<uint64_t>> candidates;
    std::vector<uint64_t> cur;
    subsets(pool, k, 0, cur, candidates);
    for (auto& t : best_positive_tuples(cfe_score_tuples_par(candidates, ctx), limit))
        tuples.push_back(std::move(t));
}

// Singles best first, then pairs of the best 12 singles, then triples and
// quads of the best 6, each group best first.
std::vector<std::vector<uint64_t>> select_tuples(const KorvaneModel& m, std::span<const std::vector<uint64_t>> singles,
                                                 const CfeScoreContext& ctx) {
    std::vector<std::vector<uint64_t>> tuples =
        best_positive_tuples(cfe_score_tuples_par(singles, ctx), MAX_SINGLES);
    const std::size_t kept = tuples.size();
    std::vector<uint64_t> top;
    for (std::size_t i = 0; i < std::min(kept, PAIR_POOL); ++i) top.push_back(tuples[i][0]);
    const std::span<const uint64_t> higher(top.data(), std::min(top.size(), HIGHER_POOL));
    if (m.cfe_max_pairs > 0 && kept >= 2) add_tuples_of(top, 2, m.cfe_max_pairs, ctx, tuples);
    if (m.cfe_max_triples > 0 && kept >= 3) add_tuples_of(higher, 3, m.cfe_max_triples, ctx, tuples);
    if (m.cfe_max_quads > 0 && kept >= 4) add_tuples_of(higher, 4, m.cfe_max_quads, ctx, tuples);
    return tuples;
}

}  // namespace

bool cfe_would_fit(const KorvaneModel& m, uint64_t n_rows, uint64_t n_features) {
    if (!m.cat_fold_evidence || n_rows < MIN_ROWS) return false;
    for (uint64_t f = 0; f < n_features; ++f)
        if (flagged(m, f)) return true;
    return false;
}

void fit_cfe_into(KorvaneModel& m, std::span<const double> x, std::span<const double> y, uint64_t n_rows,
                  uint64_t n_features, const CfeColumnSink& sink, std::span<const double> weights) {
    m.cfe_tuples.clear();
    m.cfe_tables.clear();
    m.cfe_prior.clear();
    m.cfe_n_out = 0;
    if (!cfe_would_fit(m, n_rows, n_features)) return;
    Targets t = build_targets(m, y, n_rows, weights);
    if (t.n_out == 0) return;
    const CfeSettings settings = settings_of(m);
    const uint64_t n_folds = cfe_fold_count(m.cfe_folds, n_rows);
    const std::vector<uint8_t> folds = cfe_row_folds(n_rows, n_folds, m.seed);

    // Every key scan reads only the flagged columns, packed side by side.
    std::vector<std::vector<uint64_t>> flagged_columns;
    for (uint64_t j = 0; j < n_features; ++j)
        if (flagged(m, j)) flagged_columns.push_back({j});
    const PackedTupleRows packed = pack_tuple_columns(x, n_rows, n_features, flagged_columns);
    const CfeRows rows = packed.rows(n_rows);
    const CfeTargets targets{t.rows, t.n_out, t.prior, t.weights};
    const CfeScoreContext score{rows, targets, settings.smooth};
    std::vector<std::vector<uint64_t>> tuples = select_tuples(m, packed.tuples, score);
    if (tuples.empty()) return;

    std::vector<std::size_t> arities;
    for (const auto& tuple : tuples) arities.push_back(tuple.size());
    if (sink.expect) sink.expect(cfe_column_count(arities, t.n_out, settings));
    // The out-of-fold pass a batch of tuples at a time: each batch's own
    // columns go to the sink at once, and only the aggregates in the making
    // outlive it.
    const CfeOofContext oof{rows, targets, folds, n_folds, settings};
    CfeColumnAssembly assembly(arities, n_rows, t.n_out, t.prior, settings);
    std::vector<CfeTable> tables;
    for (std::size_t lo = 0; lo < tuples.size(); lo += OOF_BATCH) {
        const std::size_t hi = std::min(tuples.size(), lo + OOF_BATCH);
        std::vector<CfeOofTuple> fitted =
            cfe_oof_columns_par(std::span<const std::vector<uint64_t>>(tuples).subspan(lo, hi - lo), oof);
        DerivedColumns batch;
        for (CfeOofTuple& f : fitted) {
            for (auto& column : assembly.add(std::move(f.columns))) batch.push_back(std::move(column));
            tables.push_back(std::move(f.table));
        }
        if (!batch.empty()) sink.take(std::move(batch));
    }
    sink.take(assembly.finish());
    for (auto& tuple : tuples)
        for (uint64_t& c : tuple) c = packed.columns[c];
    m.cfe_tuples = std::move(tuples);
    m.cfe_tables = std::move(tables);
    m.cfe_prior = std::move(t.prior);
    m.cfe_n_out = t.n_out;
}

DerivedColumns fit_cfe(KorvaneModel& m, std::span<const double> x, std::span<const double> y,
                       uint64_t n_rows, uint64_t n_features, std::span<const double> weights) {
    DerivedColumns columns;
    CfeColumnSink sink;
    sink.take = [&](DerivedColumns&& batch) {
        for (auto& column : batch) columns.push_back(std::move(column));
    };
    fit_cfe_into(m, x, y, n_rows, n_features, sink, weights);
    return columns;
}

DerivedColumns apply_cfe(const KorvaneModel& m, std::span<const double> x, uint64_t n_rows, uint64_t c) {
    if (m.cfe_tuples.empty() || n_rows == 0 || m.cfe_n_out == 0) return {};
    const PackedTupleRows packed = pack_tuple_columns(x, n_rows, c, m.cfe_tuples);
    const CfeApplyContext ctx{packed.rows(n_rows), m.cfe_n_out, m.cfe_prior, settings_of(m)};
    return assemble_cfe_columns(cfe_apply_rows_par(packed.tuples, m.cfe_tables, ctx), n_rows, m.cfe_n_out,
                                m.cfe_prior, ctx.settings);
}

DerivedColumns apply_cfe_residual(const KorvaneModel& m, std::span<const double> x, uint64_t n_rows,
                                  uint64_t c) {
    return cfe_residual_columns(x, n_rows, c, m.cfe_tuples, m.cfe_resid_tables, m.cfe_smooth, m.cfe_resid_prior);
}

uint64_t cfe_column_count(const KorvaneModel& m) {
    if (m.cfe_n_out == 0) return 0;
    std::vector<std::size_t> arities;
    for (std::size_t t = 0; t < std::min(m.cfe_tuples.size(), m.cfe_tables.size()); ++t)
        arities.push_back(m.cfe_tuples[t].size());
    return cfe_column_count(arities, m.cfe_n_out, settings_of(m));
}

uint64_t cfe_residual_column_count(const KorvaneModel& m) {
    if (m.cfe_resid_tables.empty() || m.cfe_tuples.empty()) return 0;
    return std::min(m.cfe_resid_tables.size(), m.cfe_tuples.size()) + 1;
}

}  // namespace korvane
