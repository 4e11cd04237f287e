/*
 * Rescales a finished ensemble by giving consecutive blocks of trees one weight each. The trees
 * are replayed to get every row's contribution per block, then the block weights are fitted by
 * ridge least squares for regression or Newton steps for binary labels, and blended toward 1. When
 * folds can be formed, cross-validation must show a gain first, and when usable evaluation rows
 * exist, the final weights must also pass an audit on them. Only then are they written, one per
 * tree, to the model; every earlier exit leaves its tree weights as they were.
 */
#include "fit/corrective_refit.hpp"

#include <algorithm>
#include <cmath>

#include "features/predict_features.hpp"
#include "numeric/dense_solve.hpp"
#include "platform/parallel.hpp"
#include "predict/predict_raw.hpp"
#include "predict/predict_rows.hpp"
#include "tree/monotone_order.hpp"

namespace korvane {

namespace {

// The salts are mixed into the seed so that the two tasks split the same rows differently under
// one seed.
constexpr uint64_t kFoldSaltRegression = 0xC0B10C0A7E575EEDull;
constexpr uint64_t kFoldSaltBinary = 0xB10CC0A7E57B1A5Eull;
constexpr uint64_t kMinCvRows = 80;
constexpr uint64_t kMinFoldRows = 24;
constexpr uint64_t kMinTrainRows = 32;
// Bounds every fitted block weight to [-5, 5], both inside the Newton loop and before blending.
constexpr double kWeightLimit = 5.0;
constexpr int kNewtonIterations = 12;
constexpr std::size_t kChunkRows = 256;

// The refit's data: per row the block contributions C (n x B), the start
// margin s, the residual r = y - s and the row's weight. The weights are
// scaled to a mean of 1 over the rows of positive weight, so that the
// penalties counted in rows see as many rows as carry weight; a row of
// weight 0 is left out of every sum and count.
struct BlockData {
    uint64_t n = 0, B = 0;
    std::vector<double> C, s, y;
    std::vector<double> w;  // empty: every row counts once
    double r(uint64_t i) const { return y[i] - s[i]; }
    const double* row(uint64_t i) const { return &C[i * B]; }
    double weight(uint64_t i) const { return w.empty() ? 1.0 : w[i]; }
    bool counts(uint64_t i) const { return w.empty() || w[i] > 0.0; }
    // The rows of positive weight: n without weights.
    double weighted_rows() const {
        double total = 0.0;
        for (uint64_t i = 0; i < n; ++i) total += weight(i);
        return total;
    }
};

// The weights scaled to a mean of 1 over the rows of positive weight.
std::vector<double> unit_mean_weights(std::span<const double> w) {
    double sum = 0.0;
    uint64_t positive = 0;
    for (double v : w) {
        sum += v;
        positive += v > 0.0;
    }
    std::vector<double> out(w.begin(), w.end());
    // Without any positive weight there is no mean to scale to, so the values go back unchanged.
    // Otherwise weights 0, 1, 3 have 2 positive rows and sum 4, giving a scale of 0.5 and the
    // result 0, 0.5, 1.5, which sums to the 2 rows that count.
    if (!(sum > 0.0)) return out;
    const double scale = double(positive) / sum;
    for (double& v : out) v *= scale;
    return out;
}

// The evaluation rows the audit reads (raw rows may be empty: no audit)
// and their starting margins (base_score when absent).
struct CorrectiveEvalView {
    std::span<const double> raw_x;
    std::span<const double> y;
    uint64_t n_rows = 0;
    std::optional<std::span<const double>> margins;
};

// The caller's evaluation margins count only when they cover its rows.
std::optional<CorrectiveEvalView> corrective_eval_view(const EvalSet* eval,
                                                       std::optional<std::span<const double>> margins) {
    if (!eval) return std::nullopt;
    if (margins && margins->size() < eval->n_rows) margins.reset();
    return CorrectiveEvalView{eval->raw_x, eval->y, eval->n_rows, margins};
}

// Which rows a fit or loss reads: all, or those of fold k (`inside`), or
// those of the other folds.
struct RowFilter {
    // With folds set, inside = false selects the rows to fit for fold k and inside = true the rows
    // held out from that fit. The default filter selects every row.
    const std::vector<uint64_t>* folds = nullptr;
    uint64_t fold = 0;
    bool inside = false;
    bool operator()(uint64_t i) const { return folds == nullptr || (((*folds)[i] == fold) == inside); }
};

// Replays the ensemble on raw rows and records how much each block adds to each row. Training and
// audit rows both pass through here, so their contributions are formed the same way. Gives nothing
// when the widened rows do not match the layout of the binned data.
std::optional<BlockData> block_contributions(const KorvaneModel& m, const BinnedData& binned,
                                             std::span<const double> x, uint64_t n, uint64_t c,
                                             std::span<const double> y, std::optional<std::span<const double>> margins,
                                             std::optional<std::span<const double>> weights,
                                             std::span<const uint64_t> block_of, uint64_t B) {
    const WidenedRows rows = build_predict_features(m, x, n, c);
    if (rows.width != binned.n_features || rows.values.size() != n * rows.width) return std::nullopt;
    BlockData d;
    d.n = n;
    d.B = B;
    d.C.assign(n * B, 0.0);
    d.s.resize(n);
    d.y.assign(y.begin(), y.begin() + n);
    if (weights && weights->size() >= n) d.w = unit_mean_weights(weights->first(n));
    std::vector<uint8_t> scored(m.trees.size());
    // Looked up once per tree, because the answer does not depend on the row and the loop below
    // runs for every row and tree.
    for (std::size_t t = 0; t < m.trees.size(); ++t) scored[t] = tree_has_score_split(m.trees[t]);
    platform::parallel_for(0, n, kChunkRows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            d.s[i] = margins && margins->size() >= n ? (*margins)[i] : m.base_score;
            const std::span<const double> row(rows.values.data() + i * rows.width, rows.width);
            // Trees with score splits need the margin reached before them, so the trees must run
            // in their order. The running margin adds each contribution at weight 1, as it stands
            // before any block weight is applied.
            double running = d.s[i];
            for (std::size_t t = 0; t < m.trees.size(); ++t) {
                const double v = scored[t] ? tree_value_raw_scored(m.trees[t], 0, binned, row, running)
                                           : tree_value_raw(m.trees[t], 0, binned, row);
                const double contribution = v * m.learning_rate;
                // Several trees share a block, hence the sum. Each row belongs to one chunk, so no
                // two tasks write the same slot.
                d.C[i * B + block_of[t]] += contribution;
                running += contribution;
            }
        }
    });
    return d;
}

double clamp_weight(double w) { return std::clamp(w, -kWeightLimit, kWeightLimit); }

// Moves each weight only part of the way from 1: with blend 0.5, a fitted 0.6 becomes 0.8, while a
// fitted 7 is first cut to 5 and becomes 3. Blend 0 leaves every weight at 1.
std::vector<double> applied_weights(std::span<const double> w, double blend) {
    std::vector<double> u(w.size());
    for (std::size_t b = 0; b < w.size(); ++b) u[b] = 1.0 + blend * (clamp_weight(w[b]) - 1.0);
    return u;
}

// "regression": ridge least squares of r on C over the selected rows.
std::optional<std::vector<double>> corrective_block_step(const BlockData& d, RowFilter sel, double lambda) {
    // Builds the normal equations, A from the products of block contributions and g from their
    // products with the residual, then solves for one weight per block. A non-finite residual or
    // contribution in a counted row ends the whole fit.
    const uint64_t B = d.B;
    std::vector<double> A(B * B, 0.0), g(B, 0.0);
    uint64_t count = 0;
    for (uint64_t i = 0; i < d.n; ++i) {
        if (!sel(i) || !d.counts(i)) continue;
        const double r = d.r(i), wi = d.weight(i);
        const double* c = d.row(i);
        if (!std::isfinite(r)) return std::nullopt;
        // Weighted least squares: sum w r c and sum w c c'.
        for (uint64_t a = 0; a < B; ++a) {
            if (!std::isfinite(c[a])) return std::nullopt;
            g[a] += (wi * r) * c[a];
            for (uint64_t b = 0; b < B; ++b) A[a * B + b] += (wi * c[a]) * c[b];
        }
        ++count;
    }
    // As many rows as weights could be matched exactly and would show nothing, so at least one
    // more is required.
    if (count <= B) return std::nullopt;
    double trace = 0.0;
    for (uint64_t a = 0; a < B; ++a) trace += A[a * B + a];
    const double mean = trace / double(B);
    // Blocks that contribute practically nothing leave no scale for the ridge; the negated
    // comparison also catches NaN.
    if (!(mean > 1e-18) || !std::isfinite(mean)) return std::nullopt;
    // The ridge is relative to the mean diagonal, so lambda means the same whatever the scale of
    // the labels: a mean of 2 and lambda 0.1 add 0.2 to each diagonal entry. The 1e-12 part
    // remains when lambda is 0. This ridge pulls toward 0, unlike the binary one.
    for (uint64_t a = 0; a < B; ++a) A[a * B + a] += mean * 1e-12 + mean * lambda;
    std::vector<double> w = solve_linear_system_or_zero(B, A, g);
    for (double v : w)
        if (!std::isfinite(v)) return std::nullopt;
    return w;
}

// Sum of a row's block contributions times the weights; no weights means
// every weight is 1 (the ensemble as the rounds left it).
double weighted_sum(const double* c, uint64_t B, std::span<const double> w) {
    double s = 0.0;
    for (uint64_t b = 0; b < B; ++b) s += c[b] * (w.empty() ? 1.0 : w[b]);
    return s;
}

// "binary": Newton on the logistic likelihood, the ridge pulling toward 1.
std::optional<std::vector<double>> fit_corrective_block_weights_2(const BlockData& d, RowFilter sel, double ridge) {
    // The first pass over the rows checks the contributions and measures their mean square; the
    // Newton loop then starts from weight 1 for every block, which is the unchanged ensemble.
    const uint64_t B = d.B;
    double sq = 0.0, weighted = 0.0;
    uint64_t count = 0;
    for (uint64_t i = 0; i < d.n; ++i) {
        if (!sel(i) || !d.counts(i)) continue;
        const double wi = d.weight(i);
        for (uint64_t b = 0; b < B; ++b) {
            const double c = d.row(i)[b];
            if (!std::isfinite(c)) return std::nullopt;
            sq += wi * (c * c);
        }
        weighted += wi;
        ++count;
    }
    if (count <= B) return std::nullopt;
    const double mean = sq / (double(B) * weighted);
    if (!(mean > 1e-18) || !std::isfinite(mean)) return std::nullopt;
    // The ridge scales with the mean square contribution per row, not with the sum over rows, so
    // its pull weakens against the data as rows are added.
    const double lambda = std::max(mean, 1e-12) * ridge;
    std::vector<double> w(B, 1.0), G(B), H(B * B);
    for (int it = 0; it < kNewtonIterations; ++it) {
        std::fill(G.begin(), G.end(), 0.0);
        std::fill(H.begin(), H.end(), 0.0);
        for (uint64_t i = 0; i < d.n; ++i) {
            if (!sel(i) || !d.counts(i)) continue;
            const double* c = d.row(i);
            // Holding the score at -50 or above keeps the exponential finite, and scores above 50
            // take probability 1 directly.
            const double z = std::max(d.s[i] + weighted_sum(c, B, w), -50.0);
            const double p = z > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-z));
            const double wi = d.weight(i);
            // The floor keeps saturated rows from emptying the curvature matrix.
            const double h = wi * std::max(p * (1.0 - p), 1e-8);
            for (uint64_t a = 0; a < B; ++a) {
                // G collects the downhill direction, the negative gradient, which is why the step
                // is added to the weights below.
                G[a] -= (wi * (p - d.y[i])) * c[a];
                for (uint64_t b = 0; b < B; ++b) H[a * B + b] += h * c[a] * c[b];
            }
        }
        for (uint64_t a = 0; a < B; ++a) {
            G[a] -= lambda * (w[a] - 1.0);
            H[a * B + a] += lambda;
        }
        const std::vector<double> step = solve_linear_system_or_zero(B, H, G);
        double largest = 0.0;
        for (uint64_t a = 0; a < B; ++a) {
            if (!std::isfinite(step[a])) return std::nullopt;
            // A step of at most 1 per block stops a poorly curved system from throwing the weights
            // far away in one iteration.
            const double st = std::clamp(step[a], -1.0, 1.0);
            largest = std::max(largest, std::abs(st));
            w[a] = clamp_weight(w[a] + st);
        }
        // Convergence is judged on the limited step. If it is not reached within the 12
        // iterations, the last weights are still returned.
        if (largest < 1e-5) break;
    }
    return w;
}

// Summed logistic loss of the selected rows; nullopt unless at least one
// row was summed and the sum is finite.
std::optional<double> corrective_masked_loss(const BlockData& d, RowFilter sel, std::span<const double> w) {
    double sum = 0.0;
    uint64_t count = 0;
    for (uint64_t i = 0; i < d.n; ++i) {
        if (!sel(i) || !d.counts(i)) continue;
        // The same limits apply to the baseline and the refitted weights, so their losses stay
        // comparable for extreme scores.
        const double z = std::clamp(d.s[i] + weighted_sum(d.row(i), d.B, w), -50.0, 50.0);
        sum += d.weight(i) * (d.y[i] > 0.5 ? std::log1p(std::exp(-z)) : std::log1p(std::exp(z)));
        ++count;
    }
    if (count == 0 || !std::isfinite(sum)) return std::nullopt;
    return sum;
}

// The Newton fit over every row.
std::optional<std::vector<double>> fit_corrective_block_weights(const BlockData& d, double ridge) {
    return fit_corrective_block_weights_2(d, RowFilter{}, ridge);
}

// Summed logistic loss of every audit row.
std::optional<double> corrective_logloss(const BlockData& audit, std::span<const double> w) {
    return corrective_masked_loss(audit, RowFilter{}, w);
}

// Does not check for non-finite values itself; a bad residual or contribution in a counted row
// shows up in the sum, which audit_passes tests.
double squared_error(const BlockData& d, std::span<const double> w) {
    double sum = 0.0;
    for (uint64_t i = 0; i < d.n; ++i) {
        if (!d.counts(i)) continue;
        const double e = d.r(i) - weighted_sum(d.row(i), d.B, w);
        sum += d.weight(i) * (e * e);
    }
    return sum;
}

// Cross-validated check of the "regression" refit: true when it pays.
bool regression_cv_passes(const BlockData& d, const std::vector<uint64_t>& folds, uint64_t K, const KorvaneModel& m) {
    // For every fold the weights are fitted on the other folds and judged on this one. e0 gathers
    // the held-out error of the unchanged ensemble and e1 that of the blended weights, over the
    // same rows.
    double e0 = 0.0, e1 = 0.0, held_weight = 0.0;
    uint64_t held_out = 0;
    for (uint64_t k = 0; k < K; ++k) {
        const auto w = corrective_block_step(d, RowFilter{&folds, k, false}, m.corrective_lambda);
        if (!w) return false;
        const std::vector<double> u = applied_weights(*w, m.corrective_blend);
        uint64_t rows = 0;
        for (uint64_t i = 0; i < d.n; ++i) {
            if (folds[i] != k || !d.counts(i)) continue;
            const double r = d.r(i), wi = d.weight(i);
            if (!std::isfinite(r)) return false;
            for (uint64_t b = 0; b < d.B; ++b)
                if (!std::isfinite(d.row(i)[b])) return false;
            const double a0 = r - weighted_sum(d.row(i), d.B, {}), a1 = r - weighted_sum(d.row(i), d.B, u);
            e0 += wi * (a0 * a0);
            e1 += wi * (a1 * a1);
            held_weight += wi;
            ++rows;
        }
        // Rows of weight 0 are not counted here, so a fold that was large enough when the folds
        // were drawn can still fail, and with it the whole check.
        if (rows < kMinFoldRows) return false;
        held_out += rows;
    }
    const double N = held_weight;
    // A baseline error of practically zero leaves nothing to improve and would spoil the ratio
    // below.
    if (held_out < kMinFoldRows || !std::isfinite(e0) || !std::isfinite(e1) || e0 <= 1e-24) return false;
    if (e1 > e0 * (1.0 - m.corrective_min_rel_improve)) return false;
    // On top of the relative gain, each block costs log(N), as in the Bayesian information
    // criterion. With N = 1000 and B = 10 the cost is about 69.1, so e1 / e0 must be at most
    // exp(-0.0691), or about 0.933.
    return !(N * std::log(std::max(e1 / e0, 1e-30)) + double(d.B) * std::log(N) > 0.0);
}

// The logistic counterpart of the regression check: both losses are summed over the held-out
// folds, and one failed fit or one fold without a finite loss rejects the refit.
bool binary_cv_passes(const BlockData& d, const std::vector<uint64_t>& folds, uint64_t K, const KorvaneModel& m) {
    double l0 = 0.0, l1 = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        const auto w = fit_corrective_block_weights_2(d, RowFilter{&folds, k, false}, m.corrective_lambda);
        if (!w) return false;
        const std::vector<double> u = applied_weights(*w, m.corrective_blend);
        const auto a = corrective_masked_loss(d, RowFilter{&folds, k, true}, {});
        const auto b = corrective_masked_loss(d, RowFilter{&folds, k, true}, u);
        if (!a || !b) return false;
        l0 += *a;
        l1 += *b;
    }
    if (!std::isfinite(l0) || !std::isfinite(l1) || l0 <= 1e-24) return false;
    // The loss is a negative log-likelihood, so half of B * log(N) is the matching cost: about
    // 34.5 for 10 blocks and 1000 weighted rows.
    const double penalty = 0.5 * double(d.B) * std::log(std::max<double>(d.weighted_rows(), 2.0));
    return !(l1 + penalty > l0 * (1.0 - m.corrective_min_rel_improve));
}

// The audit on the evaluation rows: true when the weights u pass it.
bool audit_passes(const BlockData& e, std::span<const double> u, bool binary, const KorvaneModel& m) {
    // The audit rows carry no weights, so their plain count is used; the floor of 2 keeps the
    // logarithm positive.
    const double n_e = std::max<double>(double(e.n), 2.0);
    const double keep = 1.0 - m.corrective_min_rel_improve;
    if (binary) {
        const auto a0 = corrective_logloss(e, {}), a1 = corrective_logloss(e, u);
        if (!a0 || !a1) return false;
        return *a1 + 0.5 * double(e.B) * std::log(n_e) <= *a0 * keep;
    }
    const double q0 = squared_error(e, {}), q1 = squared_error(e, u);
    if (!std::isfinite(q0) || !std::isfinite(q1)) return false;
    // Both conditions must hold: the relative gain the model asks for, and a gain that outweighs
    // the cost of the B weights. The inner floors keep the ratio and its logarithm finite when an
    // error is zero.
    return q1 <= q0 * keep &&
           std::log(std::max(q1 / std::max(q0, 1e-30), 1e-30)) * n_e + double(e.B) * std::log(n_e) <= 0.0;
}

}  // namespace

// Integer division spreads the remainder: 10 trees in 3 blocks start at 0, 3 and 6, making blocks
// of 3, 3 and 4 trees. With B no larger than T no two starts coincide.
std::vector<uint64_t> corrective_block_starts(uint64_t T, uint64_t B) {
    std::vector<uint64_t> starts(B);
    for (uint64_t b = 0; b < B; ++b) starts[b] = b * T / B;
    return starts;
}

// Turns the audit fraction into a number of folds: 0.2 gives 5, 0.5 gives 2, and 0.05 would give
// 20 but is held to 10. Zero, negative and NaN fractions give 0, which means no cross-validation.
uint64_t corrective_fold_count(double a) {
    a = std::isnan(a) ? 0.0 : std::clamp(a, 0.0, 0.5);
    if (a <= 0.0) return 0;
    return std::clamp<uint64_t>(static_cast<uint64_t>(std::llround(1.0 / a)), 2, 10);
}

std::optional<std::vector<uint64_t>> corrective_folds(double audit_fraction, uint64_t seed, bool binary,
                                                      uint64_t n, uint64_t B) {
    const uint64_t K = corrective_fold_count(audit_fraction);
    // Too few rows for a meaningful split give no folds, and the caller then goes on without
    // cross-validation.
    if (K == 0 || n < kMinCvRows || B + 2 >= n) return std::nullopt;
    std::vector<uint64_t> folds(n), sizes(K, 0);
    // Assigns the row's fold and counts it in one step.
    for (uint64_t i = 0; i < n; ++i) ++sizes[folds[i] = corrective_fold_of(seed, binary, i, K)];
    const uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
    const uint64_t smallest = *std::min_element(sizes.begin(), sizes.end());
    // Every fold must hold enough rows to be judged on, and the rows left after removing the
    // largest fold must still support a fit of B weights.
    if (smallest < kMinFoldRows || n - largest < std::max<uint64_t>(B + 2, kMinTrainRows)) return std::nullopt;
    return folds;
}

// A SplitMix64-style mix of seed, task and row number. The fold depends on nothing else but K, so
// repeated runs agree, while reordering the rows changes the split.
uint64_t corrective_fold_of(uint64_t seed, bool binary, uint64_t row, uint64_t K) {
    uint64_t z = (seed ^ (binary ? kFoldSaltBinary : kFoldSaltRegression)) + 0x9E3779B97F4A7C15ull + row;
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z % K;
}

void run_corrective_block_refit(KorvaneModel& m, const BinnedData& binned, std::span<const double> x, uint64_t c,
                                const TrainingRows& rows) {
    const std::span<const double> y = rows.y;
    const uint64_t n_rows = rows.n_rows();
    const std::optional<CorrectiveEvalView> eval = corrective_eval_view(rows.eval, rows.eval_margins);
    const bool binary = m.task == "binary";
    const uint64_t T = m.trees.size();
    // The result goes into the model's DART tree weights, so a model with a positive DART rate is
    // left alone. A learning rate of practically zero would make every contribution vanish.
    if (!m.corrective_block_refit || !(binary || m.task == "regression") || y.size() != n_rows || n_rows == 0 ||
        !(std::abs(m.learning_rate) > 1e-15) || T < m.corrective_min_trees || T == 0 || m.dart_rate > 0.0)
        return;
    // A configured block count of 0 still gives one block holding all trees.
    const uint64_t B0 = std::min(T, m.corrective_blocks), B = std::max<uint64_t>(B0, 1);
    if (B0 > std::max<uint64_t>(n_rows - 1, 1)) return;

    const std::vector<uint64_t> starts = corrective_block_starts(T, B);
    std::vector<uint64_t> block_of(T, 0);
    for (uint64_t b = 0; b < B; ++b) {
        // The next block's start serves as this block's end, so with 10 trees and 3 blocks, block
        // 1 covers trees 3 to 5 and the last one trees 6 to 9.
        const uint64_t end = std::min(T, std::max(starts[b] + 1, (b + 1) * T / B));
        for (uint64_t t = starts[b]; t < end; ++t) block_of[t] = b;
    }
    const auto train = block_contributions(m, binned, x, n_rows, c, y, rows.margins, rows.weights, block_of, B);
    if (!train) return;
    std::optional<BlockData> audit;
    // An evaluation set that is absent, empty or of the wrong shape means no audit; it does not
    // stop the refit.
    if (eval && eval->n_rows > 0 && eval->y.size() >= eval->n_rows && eval->raw_x.size() == eval->n_rows * c)
        audit = block_contributions(m, binned, eval->raw_x, eval->n_rows, c, eval->y.first(eval->n_rows),
                                    eval->margins, std::nullopt, block_of, B);

    const auto folds = corrective_folds(m.corrective_audit_fraction, m.seed, binary, n_rows, B);
    // The folds only decide whether to go on. Their weights are dropped, and the final fit below
    // uses all training rows.
    if (folds) {
        const uint64_t K = corrective_fold_count(m.corrective_audit_fraction);
        if (!(binary ? binary_cv_passes(*train, *folds, K, m) : regression_cv_passes(*train, *folds, K, m))) return;
    }
    const auto w = binary ? fit_corrective_block_weights(*train, m.corrective_lambda)
                          : corrective_block_step(*train, RowFilter{}, m.corrective_lambda);
    if (!w) return;
    std::vector<double> u = applied_weights(*w, m.corrective_blend);
    // A negative weight turns its trees' order around along every
    // monotone-constrained feature.
    if (any_monotone_constraint(m.monotone_constraints))
        for (double& x : u) x = std::max(x, 0.0);
    // Runs after the limit at zero, so the audit judges exactly the weights that are stored.
    if (audit && !audit_passes(*audit, u, binary, m)) return;
    m.dart_tree_weights.assign(T, 1.0);
    for (uint64_t t = 0; t < T; ++t) m.dart_tree_weights[t] = u[block_of[t]];
}

}  // namespace korvane
