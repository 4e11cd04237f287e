// The evidence of categorical fold evidence: how a key's smoothed target
// statistics become a row's values, and how the per-tuple values become the
// derived columns. Training (out of fold) and new rows (full tables) share
// both, so a row is encoded the same way wherever it comes from.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

using DerivedColumns = std::vector<std::vector<double>>;  // one n_rows column each

// The rows a tuple's keys are read from: row-major n_rows x n_cols, as raw
// values in x, or (when `mixed` is not empty) packed by pack_tuple_columns.
struct CfeRows {
    std::span<const double> x;
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
    std::span<const uint64_t> mixed = {};
    std::span<const uint8_t> finite = {};
};

// The training targets: n_rows x n_out values row-major (one-hot classes
// for "multiclass") and their column means. With sample weights each row's
// targets come multiplied by its weight, the means are weighted, and a
// key's count is the weight of its rows.
struct CfeTargets {
    std::span<const double> rows;
    uint64_t n_out = 1;
    std::span<const double> prior;
    std::span<const double> weights = {};  // one per row, or empty: every row counts 1

    double weight(std::size_t r) const { return weights.empty() ? 1.0 : weights[r]; }
};

// What the encoding reads of the model.
struct CfeSettings {
    double smooth = 20.0;  // s = max(cfe_smooth, 1e-6)
    bool logit = false;    // the logit rule ("binary", "multiclass"), else the difference rule
    bool dual = false;     // a second, 16x smoother column per tuple
    bool counter = false;  // log1p(count) per tuple
    bool aggmax = true;    // the maximum beside each aggregate
};

// s = max(smooth, 1e-6); a NaN setting gives 1e-6.
inline double cfe_smoothing(double smooth) { return smooth >= 1e-6 ? smooth : 1e-6; }

// Residual evidence of a key seen n times with residual sum S, centred on
// the mean residual q: n / (1.32 s + n) * ((q s + S) / (s + n) - q).
inline double cfe_residual_value(double n, double sum, double s, double q) {
    return n / (1.32 * s + n) * ((q * s + sum) / (s + n) - q);
}

// The divisor of the combined residual column over T tuples: T^0.723.
inline double cfe_residual_scale(std::size_t n_tuples) { return std::pow(double(n_tuples), 0.723); }

inline double cfe_clip(double v) { return std::min(std::max(v, 1e-6), 0.999999); }
inline double cfe_logit(double v) { return std::log(v / (1.0 - v)); }

// The logit-rule clamp of a tuple of `arity` columns: wider tuples have
// smaller groups, so their evidence is trusted less.
inline double cfe_arity_clamp(std::size_t arity) {
    return arity <= 1 ? 3.605 : arity == 2 ? 2.699 : 2.02;
}

// The base value an aggregate starts from: p, or logit(cl(p)) under the
// logit rule.
inline double cfe_base(double prior, bool logit) { return logit ? cfe_logit(cfe_clip(prior)) : prior; }

// A key's evidence for one output, given n rows with target sum S:
// main = n / (1.32 s + n) * E((S + s p) / (s + n)),
// dual = n / (16 s + n) * E((S + 16 s p) / (16 s + n)),
// E(v) = v - p, or clamp(logit(cl(v)) - logit(cl(p)), -c, c) under the
// logit rule (`base` = cfe_base(p)); the clamp comes before the weight.
struct CfeEvidence {
    double p, base, clamp, smooth;
    bool logit;

    double excess(double v) const {
        if (!logit) return v - p;
        return std::clamp(cfe_logit(cfe_clip(v)) - base, -clamp, clamp);
    }
    double main(double n, double sum) const {
        return n / (1.32 * smooth + n) * excess((sum + smooth * p) / (smooth + n));
    }
    double dual(double n, double sum) const {
        const double s16 = 16.0 * smooth;
        return n / (s16 + n) * excess((sum + s16 * p) / (s16 + n));
    }
};

// One CfeEvidence per output d of a tuple of `arity` columns.
std::vector<CfeEvidence> cfe_evidence_per_output(std::span<const double> prior, uint64_t n_out,
                                                 std::size_t arity, const CfeSettings& settings);

// counter = log1p(max(n, 0)); a NaN count gives 0.
inline double cfe_counter(double n) { return n > 0.0 ? std::log1p(n) : 0.0; }

// The per-tuple values of every row; dual and counter only when asked for.
struct CfeTupleColumns {
    std::vector<double> main;     // n_rows x n_out, row-major
    std::vector<double> dual;     // n_rows x n_out, or empty
    std::vector<double> counter;  // n_rows, or empty
    std::size_t arity = 0;
};

// The derived columns in their fixed order. One output: per tuple its main
// (then dual, counter when set) column; the overall aggregate
// b + sum(main) / max(T, 1)^0.723; per non-empty arity group (singles,
// pairs, higher) its aggregate and, with aggmax, its maximum (0 when not
// finite). Several outputs: per class its aggregate and, with aggmax, its
// maximum. Consumes the tuple values.
DerivedColumns assemble_cfe_columns(std::vector<CfeTupleColumns>&& tuples, uint64_t n_rows,
                                    uint64_t n_out, std::span<const double> prior,
                                    const CfeSettings& settings);

// The same columns built tuple by tuple, so that a caller holds one
// tuple's values at a time rather than every tuple's: add() takes the
// tuples in list order and returns each one's own columns (none with
// several outputs), finish() the aggregate columns after the last.
class CfeColumnAssembly {
public:
    CfeColumnAssembly(std::span<const std::size_t> arities, uint64_t n_rows, uint64_t n_out,
                      std::span<const double> prior, const CfeSettings& settings);
    DerivedColumns add(CfeTupleColumns&& tuple);
    DerivedColumns finish();

private:
    // One aggregate column (and its maximum, when kept) in the making.
    struct Aggregate {
        double base = 0.0, scale = 1.0;
        std::vector<double> sum, max;
    };
    uint64_t n_rows_, n_out_;
    CfeSettings settings_;
    std::vector<Aggregate> sets_;  // several outputs: one per class; one output: all tuples, then each arity group present
    int set_of_group_[3] = {-1, -1, -1};
};

// How many columns assemble_cfe_columns returns for tuples of these
// arities (0 without tuples).
uint64_t cfe_column_count(std::span<const std::size_t> arities, uint64_t n_out,
                          const CfeSettings& settings);

}  // namespace korvane
