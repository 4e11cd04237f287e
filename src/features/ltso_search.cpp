#include "features/ltso_search.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "data/virtual_column.hpp"
#include "numeric/row_weights.hpp"
#include "platform/env.hpp"
#include "platform/parallel.hpp"
#include "platform/stderr_log.hpp"

namespace korvane {

namespace {

// Accepted columns more correlated than this with an earlier one add nothing.
constexpr double kRedundantCorrelation = 0.985;

// The (weighted) mean of the finite entries of rows of positive weight;
// `rows` counts them.
double finite_mean(const std::vector<double>& v, std::span<const double> w, uint64_t& rows) {
    double sum = 0.0, total = 0.0;
    rows = 0;
    for (uint64_t r = 0; r < v.size(); ++r) {
        const double wr = row_weight(w, r);
        if (std::isfinite(v[r]) && wr > 0.0) sum += wr * v[r], total += wr, ++rows;
    }
    return rows == 0 ? 0.0 : sum / total;
}

// Subtracts the mean of the finite entries from every finite entry.
void center_finite(std::vector<double>& v, std::span<const double> w) {
    uint64_t m = 0;
    const double mean = finite_mean(v, w, m);
    if (m == 0) return;
    for (double& a : v)
        if (std::isfinite(a)) a -= mean;
}

// Partials the accepted column x out of the working residual.
void partial_out(std::vector<double>& residual, const std::vector<double>& x, std::span<const double> w) {
    uint64_t m = 0;
    const double mx = finite_mean(x, w, m);
    if (m < 2) return;
    const uint64_t n = std::min(residual.size(), x.size());
    double sxx = 0.0, sxy = 0.0;
    for (uint64_t r = 0; r < n; ++r)
        if (std::isfinite(x[r]) && std::isfinite(residual[r])) {
            const double wd = row_weight(w, r) * (x[r] - mx);
            sxx += wd * (x[r] - mx);
            sxy += wd * residual[r];
        }
    if (sxx <= 1e-12) return;
    const double beta = sxy / sxx;
    for (uint64_t r = 0; r < n; ++r)
        if (std::isfinite(x[r]) && std::isfinite(residual[r])) residual[r] -= beta * (x[r] - mx);
    center_finite(residual, w);
}

// The (1 - alpha/m) quantile of the candidates' |correlation| with a
// permuted residual. Overflow can make a correlation NaN: those sort last.
double permutation_threshold(std::vector<double> null_values, double alpha) {
    std::sort(null_values.begin(), null_values.end(), [](double a, double b) {
        return std::isnan(b) ? !std::isnan(a) : a < b;
    });
    const auto m = static_cast<double>(null_values.size());
    const double q = std::clamp(1.0 - alpha / m, 0.0, 1.0);
    return null_values[static_cast<uint64_t>(q * (m - 1.0))];
}

// What a candidate scores against the fixed residuals (the training one,
// its permutation, and on the evaluation part the real and the permuted
// one), all read from one build of its columns.
struct FixedScores {
    double null_correlation = 0.0;     // |correlation| with the permuted training residual
    std::optional<double> null_gain;   // stump gain on the permuted evaluation residual
    std::optional<StumpScore> honest;  // the real evaluation score, when the candidate holds up
};

// Each residual with its rows' weights (empty: all 1); a permuted residual
// carries its weights along.
struct Residuals {
    std::span<const double> train, train_shuffled;
    const std::vector<double>* eval;  // null without an evaluation part
    std::span<const double> eval_shuffled;
    std::span<const double> w_train, w_train_shuffled, w_eval, w_eval_shuffled;
};

FixedScores fixed_scores(const VirtualFeatureDef& def, const RawColumns& train, const RawColumns* eval,
                         const Residuals& r, const LtsoConfig& config) {
    const std::vector<double> column = ltso_candidate_column(def, train);
    FixedScores f;
    f.null_correlation = std::fabs(finite_pearson(column, r.train_shuffled, r.w_train_shuffled));
    if (!r.eval) return f;
    const std::vector<double> eval_column = ltso_candidate_column(def, *eval);
    // The training-part fit does not depend on the evaluation residual: one
    // fit serves the null and the real scores.
    const std::optional<FittedStump> stump = fit_stump(column, r.train, r.w_train);
    const StumpScore null_st = score_fitted_stump(stump, eval_column, r.eval_shuffled, r.w_eval_shuffled);
    if (null_st.found) f.null_gain = null_st.eval_gain;
    const double rho_t = finite_pearson(column, r.train, r.w_train);
    const double rho_e = finite_pearson(eval_column, *r.eval, r.w_eval);
    const StumpScore st = score_fitted_stump(stump, eval_column, *r.eval, r.w_eval);
    if (ltso_holds_up(rho_t, rho_e, st, config)) f.honest = st;
    return f;
}

// A live candidate's standing in one round: its score against the working
// residual (searches without an evaluation part) and whether it repeats an
// accepted column.
struct RoundScore {
    double correlation = 0.0;
    bool redundant = false;
};

RoundScore round_score(const VirtualFeatureDef& def, const RawColumns& train, bool by_correlation,
                       const std::vector<double>& residual, const std::vector<LtsoAccepted>& accepted,
                       std::span<const double> w) {
    RoundScore s;
    if (!by_correlation && accepted.empty()) return s;
    const std::vector<double> column = ltso_candidate_column(def, train);
    if (by_correlation) s.correlation = std::fabs(finite_pearson(column, residual, w));
    s.redundant = std::any_of(accepted.begin(), accepted.end(), [&](const LtsoAccepted& a) {
        return std::fabs(finite_pearson(column, a.column, w)) > kRedundantCorrelation;
    });
    return s;
}

std::string accept_line(const VirtualFeatureDef& def, double score, double train_gain, double eval_gain) {
    using platform::format_fixed6;
    return std::string("[LTSO:accept] op=") + virtual_feature_short_name(def) + " score=" + format_fixed6(score) +
           " train_gain=" + format_fixed6(train_gain) + " eval_gain=" + format_fixed6(eval_gain);
}

}  // namespace


bool ltso_holds_up(double rho_t, double rho_e, const StumpScore& st, const LtsoConfig& config) {
    const bool same_sign = rho_t * rho_e > 0.0;  // false for NaN too
    return same_sign && std::fabs(rho_e) >= std::max(config.honest_ratio * std::fabs(rho_t), 0.01) && st.found &&
           st.eval_gain >= config.min_eval_gain;
}

double walsh_null_multiplier() {
    const double mult = platform::env_number("KORVANE_LTSO_WALSH_NULL_MULT", 2.5);
    return std::isnan(mult) || mult < 1.0 ? 1.0 : mult;
}

uint64_t ltso_accept_limit(uint64_t max_accept, bool walsh_only) {
    if (!walsh_only) return max_accept;
    return std::min(std::max<uint64_t>(max_accept, 1),
                    std::max<uint64_t>(platform::env_count("KORVANE_LTSO_WALSH_MAX_ACCEPT", 1), 1));
}

uint64_t LtsoXorshift::next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void LtsoXorshift::shuffle(std::vector<double>& v) {
    for (uint64_t i = v.size(); i-- > 1;) std::swap(v[i], v[next() % (i + 1)]);
}

std::vector<uint64_t> LtsoXorshift::permutation(uint64_t n) {
    std::vector<uint64_t> p(n);
    for (uint64_t i = 0; i < n; ++i) p[i] = i;
    for (uint64_t i = n; i-- > 1;) std::swap(p[i], p[next() % (i + 1)]);
    return p;
}

std::optional<FittedStump> fit_stump(std::span<const double> x_t, std::span<const double> r_t,
                                     std::span<const double> w_t) {
    // (x, r, weight) of the rows read; unit weights leave every sum as the
    // plain one, the summed weights being the row counts.
    struct Row {
        double first, second, weight;
    };
    std::vector<Row> pairs;
    for (uint64_t i = 0; i < std::min(x_t.size(), r_t.size()); ++i) {
        const double w = row_weight(w_t, i);
        if (std::isfinite(x_t[i]) && std::isfinite(r_t[i]) && w > 0.0) pairs.push_back({x_t[i], r_t[i], w});
    }
    const uint64_t n = pairs.size();
    // Each side holds a twentieth of the rows, between 8 and 64.
    const uint64_t min_side = std::min<uint64_t>(std::max<uint64_t>(n / 20, 8), 64);
    if (n < 2 * min_side) return std::nullopt;
    std::sort(pairs.begin(), pairs.end(), [](const Row& a, const Row& b) { return a.first < b.first; });
    double s = 0.0, q = 0.0, wn = 0.0;
    for (const Row& p : pairs) s += p.weight * p.second, q += p.weight * p.second * p.second, wn += p.weight;
    const double sst = q - s * s / wn;
    if (sst <= 1e-12) return std::nullopt;
    FittedStump best{0.0, 0.0, 0.0, 0.0, sst};
    double tl = 0.0, ssl = 0.0, wl = 0.0;
    for (uint64_t k = 0; k + 1 < n; ++k) {
        tl += pairs[k].weight * pairs[k].second;
        ssl += pairs[k].weight * pairs[k].second * pairs[k].second;
        wl += pairs[k].weight;
        const uint64_t nl = k + 1, nr = n - nl;
        if (nl < min_side || nr < min_side || pairs[k].first == pairs[k + 1].first) continue;
        const double tr = s - tl, wr = wn - wl;
        // SST minus the squared errors of both sides about their means.
        const double gain = sst + (tl * tl / wl - ssl) + ((ssl - q) + tr * tr / wr);
        if (gain > best.gain) best = {(pairs[k].first + pairs[k + 1].first) / 2.0, tl / wl, tr / wr, gain, sst};
    }
    if (!(best.gain > 0.0)) return std::nullopt;
    return best;
}

StumpScore score_fitted_stump(const std::optional<FittedStump>& stump, std::span<const double> x_e,
                              std::span<const double> r_e, std::span<const double> w_e) {
    if (!stump) return {};
    double e0 = 0.0, e1 = 0.0;
    uint64_t ne = 0;
    for (uint64_t i = 0; i < std::min(x_e.size(), r_e.size()); ++i) {
        const double w = row_weight(w_e, i);
        if (!std::isfinite(r_e[i]) || w == 0.0) continue;
        const double x = x_e[i];
        const double p = !std::isfinite(x) ? 0.0 : x <= stump->threshold ? stump->left_mean : stump->right_mean;
        e0 += w * r_e[i] * r_e[i];
        e1 += w * (r_e[i] - p) * (r_e[i] - p);
        ++ne;
    }
    // E0 is not centred: predicting 0 everywhere scores 0.
    if (ne < 2 || e0 <= 1e-12) return {};
    return {true, stump->gain / std::max(stump->sst, 1e-12), (e0 - e1) / e0};
}

StumpScore score_stump_candidate(std::span<const double> x_t, std::span<const double> r_t,
                                 std::span<const double> x_e, std::span<const double> r_e) {
    return score_fitted_stump(fit_stump(x_t, r_t), x_e, r_e);
}

std::vector<LtsoAccepted> ltso_search(const RawColumns& train, std::span<const uint64_t> numeric,
                                      std::span<const uint64_t> categorical, std::span<const double> r_train,
                                      const LtsoConfig& config, const RawColumns* eval,
                                      const std::vector<double>* r_eval, std::span<const double> w_train,
                                      std::span<const double> w_eval) {
    if (!config.enabled) return {};
    const bool has_eval = eval && r_eval;
    if (!has_eval && !platform::env_exact_one("KORVANE_LTSO_ALLOW_NO_EVAL")) return {};
    const bool debug = platform::env_exact_one("KORVANE_LTSO_DEBUG");
    const bool walsh_only = platform::env_switch("KORVANE_LTSO_WALSH_ONLY", false);

    const std::vector<VirtualFeatureDef> defs =
        ltso_candidate_defs(train, numeric, categorical, r_train, config, walsh_only, walsh_switches_from_env(),
                            w_train);
    if (defs.empty()) return {};

    // The permuted residuals, each value moving with its row's weight.
    LtsoXorshift rng;
    auto permuted = [&](std::span<const double> r, std::span<const double> w, std::vector<double>& r_out,
                        std::vector<double>& w_out) {
        const std::vector<uint64_t> p = rng.permutation(r.size());
        for (uint64_t i : p) r_out.push_back(r[i]);
        if (!w.empty())
            for (uint64_t i : p) w_out.push_back(w[i]);
    };
    std::vector<double> shuffled, shuffled_eval, shuffled_w, shuffled_eval_w;
    permuted(r_train, w_train, shuffled, shuffled_w);
    if (has_eval) permuted(*r_eval, w_eval, shuffled_eval, shuffled_eval_w);
    // Each candidate's columns are built where it is scored and dropped
    // after; the scores come back in candidate order.
    const Residuals fixed_residuals{r_train, shuffled, has_eval ? r_eval : nullptr, shuffled_eval,
                                    w_train, shuffled_w, w_eval, shuffled_eval_w};
    const std::vector<FixedScores> fixed = platform::parallel_collect(defs.size(), [&](std::size_t c) {
        return fixed_scores(defs[c], train, has_eval ? eval : nullptr, fixed_residuals, config);
    });
    std::vector<double> null_values;
    null_values.reserve(fixed.size());
    for (const FixedScores& f : fixed) null_values.push_back(f.null_correlation);
    const double tau_r = permutation_threshold(std::move(null_values), config.null_alpha);
    double tau_e = 0.0;
    if (has_eval) {
        for (const FixedScores& f : fixed)
            if (f.null_gain) tau_e = std::max(tau_e, *f.null_gain);
        if (walsh_only) tau_e *= walsh_null_multiplier();
    }
    const uint64_t limit = ltso_accept_limit(config.max_accept, walsh_only);

    std::vector<double> residual(r_train.begin(), r_train.end());
    center_finite(residual, w_train);
    std::vector<bool> alive(defs.size(), true), seen(defs.size(), false);
    uint64_t honest_rejected = 0;
    std::vector<LtsoAccepted> accepted;
    while (accepted.size() < limit) {
        double bar = has_eval ? std::max(config.min_eval_gain, tau_e) : tau_r;
        // A candidate that fails its honest check leaves on its first visit.
        if (has_eval)
            for (uint64_t c = 0; c < defs.size(); ++c)
                if (alive[c] && !seen[c]) {
                    seen[c] = true;
                    if (!fixed[c].honest) alive[c] = false, ++honest_rejected;
                }
        const std::vector<RoundScore> round = platform::parallel_collect(defs.size(), [&](std::size_t c) {
            return alive[c] ? round_score(defs[c], train, !has_eval, residual, accepted, w_train) : RoundScore{};
        });
        uint64_t winner = defs.size();
        StumpScore winner_stump;
        for (uint64_t c = 0; c < defs.size(); ++c) {
            if (!alive[c]) continue;
            if (round[c].redundant) {
                alive[c] = false;
                continue;
            }
            const StumpScore st = has_eval ? *fixed[c].honest : StumpScore{};
            const double score = has_eval ? st.eval_gain : round[c].correlation;
            if (score > bar) bar = score, winner = c, winner_stump = st;
        }
        if (winner == defs.size()) break;
        alive[winner] = false;
        LtsoAccepted rec{ltso_candidate_column(defs[winner], train), defs[winner], bar};
        if (debug)
            platform::write_stderr_line(has_eval ? accept_line(rec.def, bar, winner_stump.train_gain,
                                                               winner_stump.eval_gain)
                                                 : accept_line(rec.def, bar, bar, 0.0));
        partial_out(residual, rec.column, w_train);
        accepted.push_back(std::move(rec));
    }
    if (debug)
        platform::write_stderr_line(
            "[LTSO:summary] candidates=" + platform::format_u64(defs.size()) +
            " accepted=" + platform::format_u64(accepted.size()) + " honest_eval=" + platform::format_bool(has_eval) +
            " honest_rejected=" + platform::format_u64(honest_rejected) +
            " threshold=" + platform::format_fixed6(has_eval ? tau_e : tau_r));
    return accepted;
}

}  // namespace korvane
