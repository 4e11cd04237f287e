/*
 * Ranks the numeric columns by variance and builds definitions of derived features over the best
 * of them, using a residual to place cuts and to rank sign products. ltso_candidate_defs drives
 * this: it selects the features, emits hinges, ratios, differences and gated values, then passes
 * the same selection to the sign-product and per-category steps. It returns definitions only;
 * ltso_candidate_column turns one into values, and build_ltso_candidates does both. Non-finite
 * values are left out of the statistics, and the residual-based ones also drop rows of weight 0.
 */
#include "features/ltso_candidates.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "data/virtual_column.hpp"
#include "numeric/row_weights.hpp"
#include "platform/env.hpp"

namespace korvane {

namespace {

// Most distinct levels a categorical column may have to get statistics.
constexpr uint64_t kMaxCategoryLevels = 128;

// Feature numbers index the columns directly, so one past the end throws here instead of reading
// outside the vector.
const std::vector<double>& column_of(const RawColumns& columns, uint64_t f) {
    if (f >= columns.size()) throw std::out_of_range("virtual-feature candidates: feature past the columns");
    return columns[f];
}

// With no finite value all three fields stay 0, so callers look at m to tell a true zero variance
// from a missing one.
struct FiniteStats {
    uint64_t m = 0;
    double mean = 0.0, variance = 0.0;  // population variance
};

// Mean, then the mean of squared deviations, over the finite values.
FiniteStats finite_stats(std::span<const double> x) {
    FiniteStats s;
    double sum = 0.0;
    for (double v : x)
        if (std::isfinite(v)) sum += v, ++s.m;
    if (s.m == 0) return s;
    s.mean = sum / static_cast<double>(s.m);
    double dev = 0.0;
    for (double v : x)
        if (std::isfinite(v)) dev += (v - s.mean) * (v - s.mean);
    s.variance = dev / static_cast<double>(s.m);
    return s;
}

// Numeric features by population variance, descending, stable.
std::vector<uint64_t> select_features(const RawColumns& train, std::span<const uint64_t> numeric, uint64_t top_k) {
    std::vector<std::pair<double, uint64_t>> scored;
    for (uint64_t f : numeric) {
        const FiniteStats s = finite_stats(column_of(train, f));
        // A column with fewer than two finite values ranks as if constant; it can still be
        // selected when top_k exceeds the number of better columns.
        scored.emplace_back(s.m >= 2 ? s.variance : 0.0, f);
    }
    // Ties keep the order of `numeric`, which in turn fixes the order of the candidates.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<uint64_t> selected;
    for (uint64_t k = 0; k < std::min<uint64_t>(top_k, scored.size()); ++k) selected.push_back(scored[k].second);
    return selected;
}

// Smallest divisor size for a ratio, scaled to the divisor's own spread: scale 0.001 and a
// deviation of 2 give 0.002, while a constant column gets 1e-6. NaN needs its own test because
// std::max would return it when it is the first argument.
double ratio_floor(const std::vector<double>& divisor, double scale) {
    const FiniteStats s = finite_stats(divisor);
    const double sigma = s.m >= 2 ? std::sqrt(s.variance) : 1.0;
    const double e = scale * sigma;
    return std::isnan(e) ? 1e-6 : std::max(e, 1e-6);
}

// Reports the number of finite values through m, since the 0 returned for fewer than two could
// also be a real median. The values 1, 2, 5, 9 give (2 + 5) / 2 = 3.5.
double median_of_finite(std::span<const double> x, uint64_t& m) {
    std::vector<double> v;
    for (double a : x)
        if (std::isfinite(a)) v.push_back(a);
    m = v.size();
    if (m < 2) return 0.0;
    std::sort(v.begin(), v.end());
    return m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2.0;
}

// Elementwise product over the rows below the shortest length.
std::vector<double> sign_product(std::initializer_list<const std::vector<double>*> parts) {
    uint64_t n = UINT64_MAX;
    for (const auto* p : parts) n = std::min<uint64_t>(n, p->size());
    std::vector<double> out(n, 1.0);
    // A NaN sign in one part makes the whole product NaN, so finite_pearson later skips that row.
    for (const auto* p : parts)
        for (uint64_t r = 0; r < n; ++r) out[r] *= (*p)[r];
    return out;
}

// |correlation| with r when positive and finite, else nothing.
std::optional<double> sign_score(const std::vector<double>& p, std::span<const double> r, std::span<const double> w) {
    const double s = std::fabs(finite_pearson(p, r, w));
    // NaN fails the first comparison, so the scores that reach the sorts below are ordinary
    // positive numbers and their ordering is well defined.
    if (s > 0.0 && std::isfinite(s)) return s;
    return std::nullopt;
}

// Beam search over products of sign columns: all pairs are scored against the residual, the best
// pair_beam are kept, and only those are extended by a third column. With 16 usable columns and a
// beam of 32, 120 pairs are scored, then at most 32 * 14 = 448 triples.
void add_walsh_candidates(std::vector<VirtualFeatureDef>& defs, const RawColumns& train,
                          std::span<const uint64_t> selected, std::span<const double> r, const WalshSwitches& sw,
                          std::span<const double> rw) {
    if (!sw.enabled || selected.size() < 2) return;
    // Repeats the floor of walsh_switches_from_env, because the switches may also be filled in by
    // a caller.
    const uint64_t pair_beam = std::max<uint64_t>(sw.pair_beam, 1);
    std::vector<WalshColumn> w;
    uint64_t pos = 0;
    while (auto col = next_median_sign_candidate(selected, pos, train, r, rw)) w.push_back(std::move(*col));

    // Here a and b are positions in w, not feature numbers; the feature is looked up only when a
    // definition is written.
    struct Pair { uint64_t a, b; double score; };
    std::vector<Pair> pairs;
    for (uint64_t a = 0; a < w.size(); ++a)
        for (uint64_t b = a + 1; b < w.size(); ++b)
            if (auto s = sign_score(sign_product({&w[a].signs, &w[b].signs}), r, rw)) pairs.push_back({a, b, *s});
    // Generated in (a, b) order, so a stable sort by score keeps that order on ties.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.score > y.score; });
    if (pairs.size() > pair_beam) pairs.resize(pair_beam);
    for (const Pair& p : pairs)
        defs.push_back(vf::Walsh2{static_cast<uint32_t>(w[p.a].feature), w[p.a].threshold,
                                  static_cast<uint32_t>(w[p.b].feature), w[p.b].threshold});

    // Triples grow from kept pairs only, so a triple whose three pairs all missed the beam is not
    // tried.
    if (pairs.empty() || w.size() < 3 || sw.triple_beam == 0) return;
    struct Triple { uint64_t i, j, k; double score; };
    std::vector<Triple> triples;
    for (const Pair& p : pairs)
        for (uint64_t c = 0; c < w.size(); ++c) {
            if (c == p.a || c == p.b) continue;
            if (auto s = sign_score(sign_product({&w[p.a].signs, &w[p.b].signs, &w[c].signs}), r, rw)) {
                // Sorted positions give a triple one spelling: pair (0, 1) with 2 and pair (0, 2)
                // with 1 both become (0, 1, 2).
                std::array<uint64_t, 3> ijk = {p.a, p.b, c};
                std::sort(ijk.begin(), ijk.end());
                triples.push_back({ijk[0], ijk[1], ijk[2], *s});
            }
        }
    std::stable_sort(triples.begin(), triples.end(), [](const Triple& x, const Triple& y) {
        // The position tie-break is what brings duplicates together; std::unique removes only
        // neighbours, so different triples with equal scores must not be interleaved. Products of
        // signs are exact, so the order of multiplication cannot change a score.
        if (x.score != y.score) return x.score > y.score;
        return std::tie(x.i, x.j, x.k) < std::tie(y.i, y.j, y.k);
    });
    // The same triple reached from two pairs has the same score: adjacent.
    const auto same = [](const Triple& x, const Triple& y) { return x.i == y.i && x.j == y.j && x.k == y.k; };
    triples.erase(std::unique(triples.begin(), triples.end(), same), triples.end());
    for (uint64_t t = 0; t < std::min<uint64_t>(sw.triple_beam, triples.size()); ++t) {
        const WalshColumn &a = w[triples[t].i], &b = w[triples[t].j], &c = w[triples[t].k];
        defs.push_back(vf::Walsh3{static_cast<uint32_t>(a.feature), a.threshold, static_cast<uint32_t>(b.feature),
                                  b.threshold, static_cast<uint32_t>(c.feature), c.threshold});
    }
}

// For each pair of a categorical column and a selected numeric one, builds tables of the numeric
// mean and deviation per category level, each pulled toward the overall figure by `prior`. It
// reads no residual, so these tables do not depend on the target of the search.
void add_category_candidates(std::vector<VirtualFeatureDef>& defs, const RawColumns& train,
                             std::span<const uint64_t> selected, std::span<const uint64_t> categorical,
                             double prior) {
    if (selected.empty()) return;
    for (uint64_t c : categorical) {
        const std::vector<double>& xc = column_of(train, c);
        std::vector<double> distinct;
        for (double v : xc)
            if (std::isfinite(v)) distinct.push_back(v);
        std::sort(distinct.begin(), distinct.end());
        // std::unique moves the distinct values to the front, and the distance to its end is their
        // count: 128 levels pass, 129 skip the column.
        if (std::unique(distinct.begin(), distinct.end()) - distinct.begin() > static_cast<std::ptrdiff_t>(kMaxCategoryLevels))
            continue;
        for (uint64_t v : selected) {
            const std::vector<double>& xv = column_of(train, v);
            std::vector<std::pair<double, double>> pairs;
            for (uint64_t r = 0; r < std::min(xc.size(), xv.size()); ++r)
                if (std::isfinite(xc[r]) && std::isfinite(xv[r])) pairs.emplace_back(xc[r], xv[r]);
            if (pairs.size() < 4) continue;
            // Sorting by category turns each level into one contiguous run, which the loop below
            // walks, and leaves the level list ascending.
            std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<double> values(pairs.size());
            for (uint64_t k = 0; k < pairs.size(); ++k) values[k] = pairs[k].second;
            const FiniteStats global = finite_stats(values);
            const double mu = global.mean;
            // Floored so that a constant numeric column still gives a positive overall deviation.
            const double sigma = std::max(std::sqrt(std::max(global.variance, 0.0)), 1e-6);
            std::vector<double> levels, means, stds;
            for (uint64_t start = 0; start < pairs.size();) {
                uint64_t end = start;
                while (end < pairs.size() && pairs[end].first == pairs[start].first) ++end;
                const FiniteStats level = finite_stats(std::span<const double>(values).subspan(start, end - start));
                const double n = static_cast<double>(end - start);
                levels.push_back(pairs[start].first);
                // The prior acts like that many extra rows at the overall mean. With prior 10, mu
                // 2 and a level of 30 rows averaging 6, the result is (20 + 180) / 40 = 5; a level
                // with few rows stays nearer mu.
                means.push_back((prior * mu + n * level.mean) / (n + prior));
                stds.push_back((prior * sigma + n * std::sqrt(std::max(level.variance, 0.0))) / (n + prior));
                start = end;
            }
            // A single level would give every row of that level the same mean and deviation, which
            // separates nothing.
            if (levels.size() < 2) continue;
            const auto vi = static_cast<uint32_t>(v), ci = static_cast<uint32_t>(c);
            defs.push_back(vf::CatMeanBy{vi, ci, levels, means, mu});
            defs.push_back(vf::CatDevBy{vi, ci, levels, means, mu});
            // levels and stds are moved here, so this definition has to come after the two that
            // copy levels.
            defs.push_back(vf::CatStdBy{vi, ci, std::move(levels), std::move(stds), sigma});
        }
    }
}

// Kinds whose columns are clamped to their quantiles before scoring.
bool clipped_kind(const VirtualFeatureDef& d) {
    // A definition kind not listed here is scored with its raw values, so a new kind with long
    // tails has to be added.
    return std::holds_alternative<vf::HingePos>(d) || std::holds_alternative<vf::HingeNeg>(d) ||
           std::holds_alternative<vf::Ratio>(d) || std::holds_alternative<vf::GatedAbove>(d) ||
           std::holds_alternative<vf::GatedBelow>(d) || std::holds_alternative<vf::CatDevBy>(d);
}

}  // namespace

std::vector<double> ltso_candidate_column(const VirtualFeatureDef& def, const RawColumns& columns) {
    std::vector<double> c = compute_virtual_column(def, columns);
    // The clamp receives only the column just built, so training and evaluation columns are each
    // clamped by their own values.
    return clipped_kind(def) ? clip_column_to_quantiles(c) : c;
}

WalshSwitches walsh_switches_from_env() {
    WalshSwitches s;
    s.enabled = platform::env_switch("KORVANE_LTSO_WALSH", true);
    s.pair_beam = std::max<uint64_t>(platform::env_count("KORVANE_LTSO_WALSH_PAIR_BEAM", 32), 1);
    s.triple_beam = platform::env_count("KORVANE_LTSO_WALSH_TRIPLE_BEAM", 16);
    // The pair beam is raised to at least 1, but a triple beam of 0 is kept, as
    // add_walsh_candidates reads it as off.
    return s;
}

// Gathers weighted sums in one pass and forms covariance and variances from them. For a = 1, 2, 3
// and b = 2, 4, 6 the covariance is 28/3 - 8 = 4/3 and the variances are 2/3 and 8/3, giving 4/3 /
// sqrt(16/9) = 1.
double finite_pearson(std::span<const double> a, std::span<const double> b, std::span<const double> w) {
    // Unit weights: every product by the weight is the value itself, and the
    // summed weight the row count.
    double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0, n = 0.0;
    // m counts rows for the two-row minimum, while n sums weights for the means; the two differ
    // once weights are given.
    uint64_t m = 0;
    for (uint64_t r = 0; r < std::min(a.size(), b.size()); ++r) {
        const double wr = row_weight(w, r);
        if (!std::isfinite(a[r]) || !std::isfinite(b[r]) || wr == 0.0) continue;
        const double wa = wr * a[r], wb = wr * b[r];
        sa += wa, sb += wb, saa += wa * a[r], sbb += wb * b[r], sab += wa * b[r];
        n += wr;
        ++m;
    }
    if (m < 2) return 0.0;
    const double ma = sa / n, mb = sb / n;
    const auto variance = [](double mean_sq, double mean) {
        const double v = mean_sq - mean * mean;
        // Rounding can push a constant column's variance to 0 or slightly below; the floor keeps
        // the square root and the division defined.
        return std::isnan(v) ? 1e-12 : std::max(v, 1e-12);
    };
    return (sab / n - ma * mb) / std::sqrt(variance(saa / n, ma) * variance(sbb / n, mb));
}

// Sorts the rows by x and tries a cut between each two neighbours, updating the left sums as it
// goes, so the right side is always the total minus the left.
std::optional<double> best_stump_threshold(std::span<const double> x, std::span<const double> r,
                                           std::span<const double> w) {
    constexpr uint64_t kMinPairs = 32, kMinSide = 16;
    // (x, weighted residual, weight) of the rows read; the sides' sizes
    // count rows, their sums and weights weigh them.
    struct Row {
        double first, second, weight;
    };
    std::vector<Row> pairs;
    for (uint64_t i = 0; i < std::min(x.size(), r.size()); ++i) {
        const double wi = row_weight(w, i);
        if (std::isfinite(x[i]) && std::isfinite(r[i]) && wi > 0.0) pairs.push_back({x[i], wi * r[i], wi});
    }
    if (pairs.size() < kMinPairs) return std::nullopt;
    std::stable_sort(pairs.begin(), pairs.end(), [](const Row& a, const Row& b) { return a.first < b.first; });
    double total = 0.0, total_weight = 0.0;
    for (const Row& p : pairs) total += p.second, total_weight += p.weight;
    const uint64_t n = pairs.size();
    double left = 0.0, left_weight = 0.0, best = 0.0;
    std::optional<double> threshold;
    for (uint64_t k = 0; k + 1 < n; ++k) {
        left += pairs[k].second;
        left_weight += pairs[k].weight;
        const uint64_t nl = k + 1, nr = n - nl;
        // Both sides need 16 rows, so with exactly 32 rows only the middle cut is tried. Equal
        // neighbours cannot be separated by a threshold on x.
        if (nl < kMinSide || nr < kMinSide || pairs[k].first == pairs[k + 1].first) continue;
        // Between-group sum of squares of the two sides: S_L^2/n_L + S_R^2/n_R.
        const double score = left * left / left_weight +
                             (total - left) * (total - left) / (total_weight - left_weight);
        // The strict comparison keeps the lowest of equally good cuts. Neighbours 1 and 2 give the
        // threshold 1.5, which puts the first on the left under the x <= threshold rule.
        if (score > best) best = score, threshold = (pairs[k].first + pairs[k + 1].first) / 2.0;
    }
    return threshold;
}

std::optional<WalshColumn> next_median_sign_candidate(std::span<const uint64_t> features, uint64_t& pos,
                                                      const RawColumns& columns, std::span<const double> r,
                                                      std::span<const double> w) {
    while (pos < features.size()) {
        // pos moves on before any test, so skipped features are not visited again and the next
        // call resumes after the one returned.
        const uint64_t f = features[pos++];
        const std::vector<double>& x = column_of(columns, f);
        std::optional<double> t = best_stump_threshold(x, r, w);
        if (!t) {
            uint64_t m = 0;
            const double median = median_of_finite(x, m);
            // The mean of two huge middle values can overflow to infinity, which would be useless
            // as a threshold.
            if (m < 2 || !std::isfinite(median)) continue;
            t = median;
        }
        // Signs keep the full column length, so row i still lines up with the residual and the
        // weights in finite_pearson.
        WalshColumn col{f, *t, std::vector<double>(x.size())};
        uint64_t finite = 0;
        for (uint64_t i = 0; i < x.size(); ++i) {
            const bool ok = std::isfinite(x[i]);
            col.signs[i] = ok ? (x[i] <= *t ? -1.0 : 1.0) : std::nan("");
            finite += ok;
        }
        if (finite >= 2) return col;
    }
    return std::nullopt;
}

// The order of the definitions matters: ltso_search replaces its current best only on a strictly
// higher score, so the earlier of two equal candidates wins.
std::vector<VirtualFeatureDef> ltso_candidate_defs(const RawColumns& train, std::span<const uint64_t> numeric,
                                                   std::span<const uint64_t> categorical, std::span<const double> r,
                                                   const LtsoConfig& config, bool walsh_only,
                                                   const WalshSwitches& walsh, std::span<const double> w) {
    const std::vector<uint64_t> selected = select_features(train, numeric, config.top_k);
    std::vector<VirtualFeatureDef> defs;
    std::vector<std::pair<uint64_t, double>> stumps;
    for (uint64_t s = 0; s < selected.size(); ++s) {
        const uint64_t f = selected[s];
        const auto fi = static_cast<uint32_t>(f);
        const std::optional<double> t = best_stump_threshold(column_of(train, f), r, w);
        if (t) stumps.emplace_back(f, *t);
        // With walsh_only the hinges, ratios, differences, gates and category tables are all left
        // out and only sign products remain.
        if (walsh_only) continue;
        if (t) {
            defs.push_back(vf::HingePos{fi, *t});
            defs.push_back(vf::HingeNeg{fi, *t});
        }
        // Each unordered pair appears once, with the feature ranked lower by variance as the
        // divisor. Sixteen features make 120 pairs, hence 240 definitions.
        for (uint64_t g = s + 1; g < selected.size(); ++g) {
            const auto gi = static_cast<uint32_t>(selected[g]);
            defs.push_back(vf::Ratio{fi, gi, ratio_floor(column_of(train, selected[g]), config.ratio_eps_scale)});
            defs.push_back(vf::Diff{fi, gi});
        }
    }
    // Only features with a stump cut can act as a gate, but any other selected feature can be the
    // gated value, so both directions of a pair may occur.
    if (!walsh_only)
        for (const auto& [g, t] : stumps)
            for (uint64_t v : selected) {
                if (v == g) continue;
                defs.push_back(vf::GatedAbove{static_cast<uint32_t>(g), static_cast<uint32_t>(v), t});
                defs.push_back(vf::GatedBelow{static_cast<uint32_t>(g), static_cast<uint32_t>(v), t});
            }
    add_walsh_candidates(defs, train, selected, r, walsh, w);
    if (!walsh_only) add_category_candidates(defs, train, selected, categorical, config.cat_prior_weight);
    return defs;
}

// Passes no weights on, so every row counts as 1 in the cuts and sign-product scores.
std::vector<LtsoCandidate> build_ltso_candidates(const RawColumns& train, std::span<const uint64_t> numeric,
                                                 std::span<const uint64_t> categorical, std::span<const double> r,
                                                 const LtsoConfig& config, const RawColumns* eval, bool walsh_only,
                                                 const WalshSwitches& walsh) {
    std::vector<LtsoCandidate> out;
    for (VirtualFeatureDef& def : ltso_candidate_defs(train, numeric, categorical, r, config, walsh_only, walsh)) {
        // Braced initializers run left to right, so the column is built from def before def is
        // moved into the candidate; swapping the fields would break this.
        LtsoCandidate c{ltso_candidate_column(def, train), std::move(def), std::nullopt};
        if (eval) c.eval_column = ltso_candidate_column(c.def, *eval);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace korvane
