/*
 * Replaces the constant of some leaves with a small linear model over binned numeric features,
 * when held-back rows show that it pays. Rows are routed to leaves in two lists: the fit rows
 * choose the features, the ridge coefficients and the step sizes, and the calibration rows supply
 * the evidence. That evidence must beat a margin plus the best result of trials fitted on
 * deliberately mismatched rows. Leaves are examined in parallel against an unchanged tree, and the
 * admitted models are written into its ramp tables together at the end.
 */
#include "leaves/expert_leaves.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "leaves/leaf_newton.hpp"
#include "numeric/dense_solve.hpp"
#include "platform/parallel.hpp"
#include "platform/hash.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Bounds the width of the ramp tables and keeps each ridge system at five unknowns or fewer,
// intercept included.
constexpr uint64_t kMaxExpertTerms = 4;
// Each trial costs a further ridge fit per leaf, so this caps the work whatever the settings ask
// for.
constexpr uint64_t kMaxShadowTrials = 8;
constexpr double kMinStep = 1e-9;  // a step at or below this admits nothing

bool is_numeric(const BinnedData& data, uint64_t f) {
    // A feature beyond the end of is_categorical counts as numeric.
    return f < data.n_features && (f >= data.is_categorical.size() || !data.is_categorical[f]);
}

// Bins are stored column by column, so a feature's rows lie next to each other.
uint16_t bin_of(const BinnedData& data, uint64_t f, uint32_t r) { return data.bin_indices[f * data.n_rows + r]; }

// Loss of score u for label y: logistic (score clamped to +-50) or squared.
double row_loss(double u, double y, bool binary) {
    if (!binary) return 0.5 * (u - y) * (u - y);
    const double v = std::clamp(u, -50.0, 50.0);
    return y > 0.5 ? std::log1p(std::exp(-v)) : std::log1p(std::exp(v));
}

// How much more the expert output p lowers the row's loss than the constant v.
double improvement(double s, double y, double p, double v, double alpha_e, double alpha_c, double lr, bool binary) {
    // base cancels out, leaving the constant's loss minus the expert's. For squared loss with s =
    // 0, y = 1, lr and both alphas 1, p = 0.5 and v = 0.25, that is 0.28125 - 0.125 = 0.15625; a
    // positive result favours the expert.
    const double base = row_loss(s, y, binary);
    return (base - row_loss(s + alpha_e * lr * p, y, binary)) - (base - row_loss(s + alpha_c * lr * v, y, binary));
}

// The leaf's rows and their standardised values z (row-major, m per row;
// 0 for a missing bin) for the kept candidates.
struct LeafRows {
    std::vector<uint32_t> rows;
    std::vector<double> z;
};
// The mean and deviation come from the candidate, which was measured on the fit rows, so
// calibration rows are put on the same scale instead of their own. With mean 4 and deviation 2,
// bin 7 becomes 1.5. The division relies on score_candidate having turned away features that do
// not vary.
void standardise(LeafRows& lr, const BinnedData& data, std::span<const ExpertCandidate> kept) {
    const uint64_t m = kept.size();
    lr.z.assign(lr.rows.size() * m, 0.0);
    for (std::size_t i = 0; i < lr.rows.size(); ++i)
        for (uint64_t k = 0; k < m; ++k) {
            const uint16_t b = bin_of(data, kept[k].feature, lr.rows[i]);
            if (b != MISSING_BIN) lr.z[i * m + k] = (double(b) - kept[k].mean) / kept[k].std_dev;
        }
}

// Candidate of feature f over the fit rows, if it varies and sees curvature.
bool score_candidate(const BinnedData& data, uint64_t f, std::span<const uint32_t> rows, std::span<const double> g,
                     std::span<const double> h, ExpertCandidate& out) {
    // Works in two stages: the mean and deviation over the non-missing bins, then the gradient and
    // curvature sums along the standardised values, where a missing bin adds nothing.
    uint64_t cnt = 0;
    double sum = 0.0;
    for (uint32_t r : rows)
        if (uint16_t b = bin_of(data, f, r); b != MISSING_BIN) {
            ++cnt;
            sum += double(b);
        }
    if (cnt == 0) return false;
    const double mu = sum / double(cnt);
    double ss = 0.0;
    for (uint32_t r : rows)
        if (uint16_t b = bin_of(data, f, r); b != MISSING_BIN) ss += (double(b) - mu) * (double(b) - mu);
    const double sigma = std::sqrt(ss / double(cnt));
    // The negated comparison also turns away a NaN deviation, which a plain "sigma <= 1e-9" would
    // let through.
    if (!(sigma > 1e-9) || !std::isfinite(sigma)) return false;
    double sgz = 0.0, shzz = 0.0;
    for (uint32_t r : rows) {
        const uint16_t b = bin_of(data, f, r);
        const double z = b == MISSING_BIN ? 0.0 : (double(b) - mu) / sigma;
        sgz += z * g[r];
        shzz += z * z * h[r];
    }
    // Keeps zero, negative or NaN curvature away from the square root and division below.
    if (!(shzz > 1e-12)) return false;
    // The score ranks features by the loss a single slope could remove: its square is twice the
    // drop of an unpenalised Newton step along z. Sums of -6 and 9 score 6 / 3 = 2.
    out = ExpertCandidate{std::abs(sgz) / std::sqrt(shzz), f, mu, sigma};
    return true;
}

// Ridge fit of -g / w on (1, z) with weights w = max(h, 1e-6); row i takes
// its z from row (i + shift) mod n. Returns beta, or empty when not finite.
std::vector<double> ridge_fit(const LeafRows& fit, uint64_t m, uint64_t shift, std::span<const double> g,
                              std::span<const double> h, double ridge) {
    const uint64_t p = m + 1, n = fit.rows.size();
    std::vector<double> A(p * p, 0.0), b(p, 0.0), x(p, 1.0);
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t r = fit.rows[i];
        // A shift of 0 pairs each row with its own z. Any other shift below n breaks the link
        // between features and gradients while keeping every z row intact, which is what the
        // shadow trials need.
        const uint64_t src = (i + shift) % n;
        for (uint64_t k = 0; k < m; ++k) x[k + 1] = fit.z[src * m + k];
        // NaN has to be tested apart, because std::max with a NaN first argument returns the NaN.
        const double w = std::isnan(h[r]) ? 1e-6 : std::max(h[r], 1e-6);
        const double t = -g[r] / w;
        for (uint64_t a = 0; a < p; ++a) {
            const double wa = w * x[a];
            // Only the upper triangle is summed here; the loop after the rows mirrors it, so that
            // the solver gets the full matrix.
            for (uint64_t c = a; c < p; ++c) A[a * p + c] += wa * x[c];
            b[a] += t * wa;
        }
    }
    for (uint64_t a = 0; a < p; ++a)
        for (uint64_t c = a + 1; c < p; ++c) A[c * p + a] = A[a * p + c];
    // The penalty starts at index 1: slopes are shrunk towards zero, while the intercept gets just
    // the tiny term below and stays free to follow the leaf's level.
    for (uint64_t k = 1; k < p; ++k) A[k * p + k] += ridge;
    A[0] += 1e-8;
    std::vector<double> beta = solve_linear_system_or_zero(p, A, b);
    for (double v : beta)
        if (!std::isfinite(v)) return {};
    return beta;
}

// beta_0 + sum beta_k z_k for the z row `i` of `rows`.
double standardised_output(std::span<const double> beta, const LeafRows& rows, uint64_t i, uint64_t m) {
    double out = beta[0];
    for (uint64_t k = 0; k < m; ++k) out += beta[k + 1] * rows.z[i * m + k];
    return out;
}

// The feature-choice count c: the ancestors' numeric split features when
// they hold every expert feature, else every numeric feature.
uint64_t feature_choices(const BinnedData& data, std::span<const uint32_t> ancestors,
                         std::span<const ExpertCandidate> kept, uint64_t n_numeric) {
    // The count feeds the admission margin, so a smaller one makes admission easier. Repeated
    // ancestors count once: ancestors 3, 3, 7 with expert feature 7 give 2, whereas expert feature
    // 5 falls back to n_numeric.
    std::vector<uint32_t> a;
    for (uint32_t f : ancestors)
        if (f != NO_FEATURE && is_numeric(data, f) && std::find(a.begin(), a.end(), f) == a.end()) a.push_back(f);
    if (a.empty()) return n_numeric;
    for (const ExpertCandidate& c : kept)
        if (std::find(a.begin(), a.end(), uint32_t(c.feature)) == a.end()) return n_numeric;
    return a.size();
}

// Read-only view shared by all leaf tasks. It holds references and spans, so the caller's data
// must outlive the parallel run; alpha_max is the cleaned bound, to be used in place of the one in
// s.
struct LeafInputs {
    const BinnedData& data;
    const ExpertSettings& s;
    std::span<const double> g, h, scores, y;
    double alpha_max;
};

// The best trimmed sum of the shuffled trials of one leaf (0 without any).
double shadow_sum(const LeafInputs& in, uint64_t j, const LeafRows& fit, const LeafRows& cal, uint64_t m,
                  double value, double alpha_c) {
    // Repeats the fit and the calibration with z rows rotated against their gradients and labels.
    // Whatever such a model still gains is chance, and the largest of these gains is added to the
    // bar the real expert must clear.
    const uint64_t T = expert_shadow_trial_count(in.s.shadow_trials);
    const uint64_t nf = fit.rows.size(), nc = cal.rows.size();
    double shadow = 0.0;
    // A rotation that moves rows needs at least two of them; with one row the modulus n - 1 below
    // would be zero.
    if (nc < 2 || nf < 2 || T == 0) return shadow;
    const double lr = in.s.learning_rate;
    // The offsets depend only on the seed, the leaf index and the trial number, so results do not
    // change with the order in which threads take the leaves.
    const uint64_t h0 = in.s.seed + j * 0x9E3779B97F4A7C15ull;
    std::vector<double> gf(nf), hf(nf), q(nf), d(nc);
    for (uint64_t i = 0; i < nf; ++i) {
        gf[i] = in.g[fit.rows[i]];
        hf[i] = in.h[fit.rows[i]];
    }
    for (uint64_t t = 0; t < T; ++t) {
        const uint64_t u = t * 0xBF58476D1CE4E5B9ull;
        // The offset falls in 1 to nf - 1, never 0, so no trial sees the true pairing. With 10
        // rows it is the hash modulo 9, plus 1.
        const uint64_t off_f = platform::splitmix64_finalize(u + h0 + 0xD1B54A32D192ED03ull) % (nf - 1) + 1;
        const std::vector<double> beta = ridge_fit(fit, m, off_f, in.g, in.h, in.s.ridge_lambda);
        if (beta.empty()) continue;
        // The outputs must use the same rotation as the fit, or the step size would belong to a
        // different model.
        for (uint64_t i = 0; i < nf; ++i) q[i] = lr * standardised_output(beta, fit, (i + off_f) % nf, m);
        const double alpha_s = expert_step_size(gf, hf, q, in.alpha_max);
        if (alpha_s <= kMinStep) continue;
        const uint64_t off_c = platform::splitmix64_finalize(u + h0 + 0xA24BAED4963EE407ull) % (nc - 1) + 1;
        for (uint64_t i = 0; i < nc; ++i) {
            const uint32_t r = cal.rows[i];
            const double p = standardised_output(beta, cal, (i + off_c) % nc, m);
            // The trial is set against the leaf's real constant with its real step alpha_c,
            // exactly as the expert itself is, so that the two sums can be compared.
            d[i] = improvement(in.scores[r], in.y[r], p, value, alpha_s, alpha_c, lr, in.s.binary);
        }
        const double sum = expert_trimmed_sum(d);
        // As shadow starts at 0, trials that lose to the constant never lower the bar.
        if (!std::isnan(sum)) shadow = std::max(shadow, sum);
    }
    return shadow;
}

// An admitted expert: the scaled intercept and slopes of its features.
struct AdmittedExpert {
    // value is the intercept already multiplied by the step size, and slopes[k] belongs to the
    // feature in kept[k].
    double value = 0.0;
    std::vector<ExpertCandidate> kept;
    std::vector<double> slopes;
};

// Examines leaf j; true with `out` filled when it is admitted.
bool examine_leaf(const LeafInputs& in, uint64_t j, double value, LeafRows& fit, LeafRows& cal,
                  std::span<const uint32_t> ancestors, std::span<const uint64_t> numeric, uint64_t K,
                  AdmittedExpert& out) {
    const BinnedData& data = in.data;
    const double lr = in.s.learning_rate;
    std::vector<ExpertCandidate> candidates;
    for (uint64_t f : numeric)
        if (ExpertCandidate c; score_candidate(data, f, fit.rows, in.g, in.h, c)) candidates.push_back(c);
    if (candidates.empty()) return false;
    // Sorting has to come before the cut to K, which keeps the front of the list. A leaf may end
    // with fewer than K features when few of them qualify.
    sort_expert_candidates(candidates);
    const uint64_t m = std::min<uint64_t>(candidates.size(), K);
    candidates.resize(m);
    standardise(fit, data, candidates);
    standardise(cal, data, candidates);
    const std::vector<double> beta = ridge_fit(fit, m, 0, in.g, in.h, in.s.ridge_lambda);
    if (beta.empty()) return false;

    // Raw form: pred = intercept + sum slope_k * bin_k over non-missing bins.
    std::vector<double> slopes(m);
    double intercept = beta[0];
    // Undoes the standardisation so that the model reads bins directly. With beta = (0.5, 2), mean
    // 4 and deviation 2, the slope is 1 and the intercept -3.5; bin 7 then gives 3.5, the same as
    // 0.5 + 2 * 1.5.
    for (uint64_t k = 0; k < m; ++k) {
        slopes[k] = beta[k + 1] / candidates[k].std_dev;
        intercept -= beta[k + 1] * candidates[k].mean / candidates[k].std_dev;
    }
    auto pred = [&](uint32_t r) {
        double p = intercept;
        for (uint64_t k = 0; k < m; ++k)
            if (uint16_t b = bin_of(data, candidates[k].feature, r); b != MISSING_BIN) p += slopes[k] * double(b);
        return p;
    };

    const uint64_t nf = fit.rows.size();
    std::vector<double> gf(nf), hf(nf), q(nf);
    for (uint64_t i = 0; i < nf; ++i) {
        gf[i] = in.g[fit.rows[i]];
        hf[i] = in.h[fit.rows[i]];
        q[i] = lr * value;
    }
    // The constant gets its own best step too; otherwise the expert could win merely by being
    // better scaled. q is then overwritten with the expert's outputs for the second step size.
    const double alpha_c = expert_step_size(gf, hf, q, in.alpha_max);
    for (uint64_t i = 0; i < nf; ++i) q[i] = lr * pred(fit.rows[i]);
    const double alpha_e = expert_step_size(gf, hf, q, in.alpha_max);
    if (alpha_e <= kMinStep) return false;

    ExpertEvidence e;
    e.n = cal.rows.size();
    e.terms = m;
    std::vector<double> d(e.n);
    double sum = 0.0;
    for (uint64_t i = 0; i < e.n; ++i) {
        const uint32_t r = cal.rows[i];
        d[i] = improvement(in.scores[r], in.y[r], pred(r), value, alpha_e, alpha_c, lr, in.s.binary);
        sum += d[i];
        // A tie with the constant does not count as a win.
        if (d[i] > 0.0) ++e.positive;
    }
    if (e.n > 0) {
        const double mean = sum / double(e.n);
        double ss = 0.0;
        for (double x : d) ss += (x - mean) * (x - mean);
        e.sd = std::sqrt(ss / double(e.n));
    }
    e.trimmed = expert_trimmed_sum(d);
    e.choices = feature_choices(data, ancestors, candidates, numeric.size());
    e.shadow = shadow_sum(in, j, fit, cal, m, value, alpha_c);
    // The output is filled only past this point, so a rejected leaf leaves it untouched.
    if (!expert_evidence_admits(e, in.s)) return false;

    // The step size is folded into the stored intercept and slopes, but the learning rate is not.
    out.value = alpha_e * intercept;
    out.slopes.resize(m);
    for (uint64_t k = 0; k < m; ++k) out.slopes[k] = alpha_e * slopes[k];
    out.kept = std::move(candidates);
    return true;
}

// Whether any node already holds a ramp term.
bool ramp_slots_used(const DecisionTree& tree) {
    if (tree.ramp_slopes.empty()) return false;
    return std::any_of(tree.ramp_features.begin(), tree.ramp_features.end(),
                       [](uint32_t f) { return f != NO_FEATURE; });
}

}  // namespace

// A request for 0 terms gives 1, and one for 9 gives 4.
uint64_t expert_terms(uint64_t max_terms) { return std::clamp<uint64_t>(max_terms, 1, kMaxExpertTerms); }

// Zero stays zero and switches the shadow trials off.
uint64_t expert_shadow_trial_count(uint64_t shadow_trials) { return std::min(shadow_trials, kMaxShadowTrials); }

// The Newton step along q, which minimises the sum of a*g*q + a*a*h*q*q/2 and is then clamped to
// 0..alpha_max. For g = (-2, -1), h = (1, 1) and q = (1, 1) it is 3 / 2.000001, about 1.5, or 1
// under a bound of 1.
double expert_step_size(std::span<const double> g, std::span<const double> h, std::span<const double> q,
                        double alpha_max) {
    if (g.empty()) return 0.0;
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        num += g[i] * q[i];
        den += h[i] * q[i] * q[i];
    }
    // Keeps the divisor above zero when every q is zero, so such a direction gives a zero step
    // instead of 0 / 0.
    den += 1e-6;
    if (den <= 1e-12) return 0.0;
    const double a = -num / den;
    // A negative step means that moving along q raises the loss.
    if (a < 0.0) return 0.0;
    if (a > alpha_max) return alpha_max;
    return a;
}

double expert_trimmed_sum(std::span<const double> values) {
    const std::size_t n = values.size();
    double sum = 0.0;
    if (n < 20) {
        for (double v : values) sum += v;
        return sum;
    }
    std::vector<double> sorted(values.begin(), values.end());
    // Plain less-than keeps a NaN from faulting the sort (it only lands somewhere).
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
    // A tenth is dropped at each end so that a few extreme rows cannot decide admission. With n =
    // 25, k is 2, and the mean of the middle 21 values is multiplied by 25 to stay on the scale of
    // a full sum.
    const std::size_t k = n / 10;
    for (std::size_t i = k; i < n - k; ++i) sum += sorted[i];
    return sum / double(n - 2 * k) * double(n);
}

void sort_expert_candidates(std::vector<ExpertCandidate>& candidates) {
    // Highest score first, with ties going to the lower feature index, so the chosen features do
    // not depend on the input order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const ExpertCandidate& a, const ExpertCandidate& b) {
        if (a.score > b.score) return true;
        if (b.score > a.score) return false;
        return a.feature < b.feature;  // equal or NaN scores
    });
}

bool expert_evidence_admits(const ExpertEvidence& e, const ExpertSettings& s) {
    // At least 55% of the rows must improve: 11 of 20 pass, 10 of 20 do not. The emptiness test
    // comes first and guards the division.
    if (e.n == 0 || !(double(e.positive) / double(e.n) >= 0.55)) return false;
    // sd * sqrt(n) is the standard error of a sum over n rows: 0.5 and 100 rows give 5, times
    // se_multiplier. The other part grows with the number of terms and, slowly, with the number of
    // features they could have been chosen from.
    const double margin =
        s.epsilon + (e.sd * (std::sqrt(double(e.n)) * s.se_multiplier) +
                     s.param_penalty * ((std::log(1.0 + double(e.choices)) + 1.0) * double(e.terms)));
    return e.trimmed > margin + e.shadow;
}

uint64_t admit_expert_leaves(DecisionTree& tree, const BinnedData& data, const ExpertSettings& s,
                             std::span<const double> g, std::span<const double> h, std::span<const double> scores,
                             std::span<const double> y, std::span<const uint32_t> fit_rows,
                             std::span<const uint32_t> cal_rows) {
    std::vector<uint64_t> numeric;
    for (uint64_t f = 0; f < data.n_features; ++f)
        if (is_numeric(data, f)) numeric.push_back(f);
    // Replacing the ramp tables would drop slopes other experts wrote.
    if (fit_rows.empty() || numeric.empty() || ramp_slots_used(tree)) return 0;
    const uint64_t K = expert_terms(s.max_terms);
    const uint64_t n_nodes = tree.split_features.size();
    // Both lists have one entry per node, so a leaf index from find_leaf_binned addresses them
    // directly.
    std::vector<LeafRows> fit(n_nodes), cal(n_nodes);
    for (uint32_t r : fit_rows) fit[find_leaf_binned(tree, data, r)].rows.push_back(r);
    for (uint32_t r : cal_rows) cal[find_leaf_binned(tree, data, r)].rows.push_back(r);
    const std::vector<uint32_t> ancestors = node_row_table(tree, K);

    // A negative or NaN bound would make the clamp meaningless: it admits nothing.
    const double alpha_max = s.alpha_max > 0.0 ? s.alpha_max : 0.0;
    const LeafInputs in{data, s, g, h, scores, y, alpha_max};
    // Working copies: the tasks below still read the tree's own values, and nothing is written
    // back unless some leaf is admitted.
    std::vector<double> values = tree.values;
    std::vector<uint32_t> features(n_nodes * K, NO_FEATURE);
    std::vector<double> slopes(n_nodes * K, 0.0);
    std::vector<uint64_t> examined;
    // A leaf short of rows in either list is not examined and keeps its constant.
    for (uint64_t j = 0; j < n_nodes; ++j)
        if (tree.split_features[j] == LEAF_FEATURE && fit[j].rows.size() >= s.min_leaf &&
            cal[j].rows.size() >= s.min_cal)
            examined.push_back(j);
    // The leaves are examined independently (each writes only its own rows'
    // z values), so they run as parallel tasks and are applied in node order.
    const std::vector<std::optional<AdmittedExpert>> experts =
        platform::parallel_collect(examined.size(), [&](std::size_t i) -> std::optional<AdmittedExpert> {
            const uint64_t j = examined[i];
            AdmittedExpert ex;
            // Each node owns K consecutive entries of the ancestor table.
            const std::span<const uint32_t> anc(ancestors.data() + j * K, K);
            if (!examine_leaf(in, j, tree.values[j], fit[j], cal[j], anc, numeric, K, ex)) return std::nullopt;
            return ex;
        });
    uint64_t admitted = 0;
    for (std::size_t i = 0; i < examined.size(); ++i) {
        if (!experts[i]) continue;
        const uint64_t j = examined[i];
        const AdmittedExpert& ex = *experts[i];
        values[j] = ex.value;
        // Slots are laid out by node, so with K = 4 the second term of node 3 sits at 13. Slots
        // beyond the kept features hold NO_FEATURE and slope 0 from the initial fill.
        for (uint64_t k = 0; k < ex.kept.size(); ++k) {
            features[j * K + k] = static_cast<uint32_t>(ex.kept[k].feature);
            slopes[j * K + k] = ex.slopes[k];
        }
        ++admitted;
    }
    // Returning here leaves the tree exactly as it was, without empty ramp tables.
    if (admitted == 0) return 0;
    // Values, ramp width, slopes and features change together, since the flat tables can only be
    // read with the ramp_k they were built for. Leaves not admitted carry over their old value.
    tree.values = std::move(values);
    tree.ramp_k = K;
    tree.ramp_slopes = std::move(slopes);
    tree.ramp_features = std::move(features);
    return admitted;
}

}  // namespace korvane
