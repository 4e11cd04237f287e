// The fit of ordered target statistics: score the categorical columns,
// keep the best, encode them, then score and encode pairs and triples of
// the kept ones (single-output), or encode the kept ones once per class
// (multiclass).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "encode/ctr_keys.hpp"
#include "encode/ctr_scores.hpp"
#include "encode/ordered_ctr_encode.hpp"
#include "features/categorical_stats.hpp"
#include "numeric/row_weights.hpp"

namespace korvane {

namespace {

// Separates the encoder's stream from the model's main one.
constexpr uint64_t ENCODER_SEED_SALT = 0xC7A5CE57ull;
// Labels within this of their rounded class count towards class frequencies.
constexpr double CLASS_TOLERANCE = 1e-6;

struct CtrFitSettings {
    CtrScoreSettings score;
    double density = 5.0;  // least rows per distinct key of a pair or triple
    uint64_t passes = 1;
    uint64_t top = 0;  // cap on kept singles, pairs and triples, each
};

CtrFitSettings settings_of(const KorvaneModel& m) {
    CtrFitSettings s;
    s.score.min_count = std::max<uint64_t>(m.ordered_ctr_min_count, 1);
    // A NaN or tiny strength becomes 1e-12: the means stay defined.
    s.score.smooth = m.ordered_ctr_smooth > 1e-12 ? m.ordered_ctr_smooth : 1e-12;
    s.score.binary = m.task == "binary";
    s.density = static_cast<double>(std::max<uint64_t>(m.ordered_ctr_min_count, 5));
    s.passes = std::max<uint64_t>(m.ordered_ctr_permutations, 1);
    s.top = m.ordered_ctr_top_features;
    return s;
}

void clear_fitted(KorvaneModel& m) {
    m.ordered_ctr_prior = 0.0;
    m.ordered_ctr_features.clear();
    m.ordered_ctr_priors.clear();
    m.ordered_ctr_maps.clear();
    m.ordered_ctr_count_maps.clear();
    m.ordered_ctr_pair_features.clear();
    m.ordered_ctr_pair_maps.clear();
    m.ordered_ctr_pair_count_maps.clear();
    m.ordered_ctr_triple_features.clear();
    m.ordered_ctr_triple_maps.clear();
    m.ordered_ctr_triple_count_maps.clear();
}

// A candidate: its columns (singles) or kept-single positions (pairs and
// triples), and its score. Keys are recomputed for the kept ones only, so
// that rejected and discarded candidates hold no key column.
struct CtrCandidate {
    std::array<uint64_t, 3> members{};
    double score = 0.0;
};

// Best first; equal scores keep the order in which they were produced.
void keep_best(std::vector<CtrCandidate>& candidates, uint64_t top) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CtrCandidate& a, const CtrCandidate& b) { return a.score > b.score; });
    if (candidates.size() > top) candidates.resize(top);
}

struct RawRows {
    std::span<const double> x;
    uint64_t n_rows = 0, n_features = 0;

    std::vector<int64_t> keys(uint64_t f) const {
        std::vector<int64_t> k(n_rows);
        for (uint64_t r = 0; r < n_rows; ++r) k[r] = category_key(x[r * n_features + f]);
        return k;
    }
};

bool categorical(const KorvaneModel& m, uint64_t f) { return f < m.cat_features.size() && m.cat_features[f]; }

// A kept single of the single-output path: its keys, the full-data value
// of each row's key (the baseline of the combination scores) and the
// position of its training value column among the result columns.
struct KeptSingle {
    uint64_t column = 0;
    std::vector<int64_t> keys;
    std::vector<double> full_value;
    std::size_t value_column = 0;
};

// The value map's entry of each row's key, by group rather than by a map
// lookup per row: the same sums in the same order give the same values.
std::vector<double> full_values(std::span<const int64_t> keys, std::span<const double> y, double prior,
                                double smooth, std::span<const double> weights) {
    std::vector<uint32_t> group;
    const CtrKeyStats stats = build_ctr_key_stats(keys, y, &group, weights);
    std::vector<double> by_group(stats.size());
    for (std::size_t g = 0; g < stats.size(); ++g)
        by_group[g] = ctr_smoothed_mean(prior * smooth, stats.entries[g].sum, stats.entries[g].weight, smooth);
    std::vector<double> out(keys.size());
    for (std::size_t r = 0; r < keys.size(); ++r) out[r] = by_group[group[r]];
    return out;
}

// The combination keys of kept singles `members` (two or three).
std::vector<int64_t> combination_keys(std::span<const KeptSingle> kept, const CtrCandidate& c, std::size_t arity,
                                      uint64_t n_rows) {
    std::vector<int64_t> keys(n_rows);
    const auto& a = kept[c.members[0]].keys;
    const auto& b = kept[c.members[1]].keys;
    if (arity == 2) {
        for (uint64_t r = 0; r < n_rows; ++r) keys[r] = ctr_pair_key(a[r], b[r]);
    } else {
        const auto& k3 = kept[c.members[2]].keys;
        for (uint64_t r = 0; r < n_rows; ++r) keys[r] = ctr_triple_key(a[r], b[r], k3[r]);
    }
    return keys;
}

// The combination's score against the mean of its members' full-data
// values, or 0 when it has fewer than two keys or fewer than `density`
// rows per key (keys and rows of positive weight).
double combination_score(std::span<const KeptSingle> kept, const CtrCandidate& c, std::size_t arity,
                         std::span<const double> y, double prior, const CtrFitSettings& s,
                         std::span<const double> weights) {
    const uint64_t n = y.size();
    std::vector<uint32_t> group;
    const CtrKeyStats stats = build_ctr_key_stats(combination_keys(kept, c, arity, n), y, &group, weights);
    const CtrCovered covered = ctr_covered(stats);
    if (covered.groups < 2 || static_cast<double>(covered.rows) / static_cast<double>(covered.groups) < s.density)
        return 0.0;
    std::vector<double> base_sums(stats.size(), 0.0);
    const auto& va = kept[c.members[0]].full_value;
    const auto& vb = kept[c.members[1]].full_value;
    for (uint64_t r = 0; r < n; ++r) {
        const double base = arity == 2 ? (va[r] + vb[r]) * 0.5 : (va[r] + vb[r] + kept[c.members[2]].full_value[r]) / 3.0;
        base_sums[group[r]] += weights.empty() ? base : row_weight(weights, r) * base;
    }
    return ctr_combination_score(stats, base_sums, prior, s.score);
}

// Every combination of `arity` kept singles, lowest positions outermost,
// that scores above 0.
std::vector<CtrCandidate> combination_candidates(std::span<const KeptSingle> kept, std::size_t arity,
                                                 std::span<const double> y, double prior, const CtrFitSettings& s,
                                                 std::span<const double> weights) {
    std::vector<CtrCandidate> out;
    const uint64_t k1 = kept.size();
    auto consider = [&](CtrCandidate c) {
        c.score = combination_score(kept, c, arity, y, prior, s, weights);
        if (c.score > 0.0) out.push_back(c);
    };
    for (uint64_t i = 0; i < k1; ++i)
        for (uint64_t j = i + 1; j < k1; ++j) {
            if (arity == 2) {
                consider({{i, j, 0}, 0.0});
                continue;
            }
            for (uint64_t k = j + 1; k < k1; ++k) consider({{i, j, k}, 0.0});
        }
    return out;
}

// Appends an encoding's two training columns and returns its maps.
std::pair<CategoryMap, CategoryMap> take_columns(OrderedCtrEncoding&& e, DerivedColumns& columns) {
    columns.push_back(std::move(e.values));
    columns.push_back(std::move(e.log_counts));
    return {std::move(e.value_map), std::move(e.count_map)};
}

// Encodes the kept combinations of `arity`, appending value, count and
// residual columns (value minus the mean of the members' training values).
void encode_combinations(KorvaneModel& m, std::span<const KeptSingle> kept, std::span<const CtrCandidate> chosen,
                         std::size_t arity, std::span<const double> y, double prior, const CtrFitSettings& s,
                         platform::Rng& rng, DerivedColumns& columns, std::span<const double> weights) {
    const uint64_t n = y.size();
    for (const CtrCandidate& c : chosen) {
        const std::vector<int64_t> keys = combination_keys(kept, c, arity, n);
        auto [values, counts] =
            take_columns(ordered_ctr_encode(keys, y, n, s.passes, rng, prior, s.score.smooth, weights), columns);
        const std::vector<double>& own = columns[columns.size() - 2];
        std::vector<double> residual(n);
        const auto& va = columns[kept[c.members[0]].value_column];
        const auto& vb = columns[kept[c.members[1]].value_column];
        if (arity == 2) {
            for (uint64_t r = 0; r < n; ++r) residual[r] = own[r] + (va[r] + vb[r]) * -0.5;
            m.ordered_ctr_pair_features.push_back({kept[c.members[0]].column, kept[c.members[1]].column});
            m.ordered_ctr_pair_maps.push_back(std::move(values));
            m.ordered_ctr_pair_count_maps.push_back(std::move(counts));
        } else {
            const auto& vc = columns[kept[c.members[2]].value_column];
            for (uint64_t r = 0; r < n; ++r) residual[r] = own[r] + (va[r] + vb[r] + vc[r]) / -3.0;
            m.ordered_ctr_triple_features.push_back(
                {kept[c.members[0]].column, kept[c.members[1]].column, kept[c.members[2]].column});
            m.ordered_ctr_triple_maps.push_back(std::move(values));
            m.ordered_ctr_triple_count_maps.push_back(std::move(counts));
        }
        columns.push_back(std::move(residual));
    }
}

// With `weights` (one per row, or empty) every statistic weighs its rows,
// so a row of weight 0 changes no column and no choice.
DerivedColumns fit_single_output(KorvaneModel& m, const RawRows& rows, std::span<const double> y,
                                 const CtrFitSettings& s, std::span<const double> weights) {
    const uint64_t n = rows.n_rows;
    double total = -0.0;
    for (uint64_t r = 0; r < n; ++r) total += y[r];
    const double prior = weights.empty() ? total / static_cast<double>(n) : weighted_mean(y, weights, n);
    m.ordered_ctr_prior = prior;

    std::vector<CtrCandidate> singles;
    for (uint64_t f = 0; f < rows.n_features; ++f) {
        if (!categorical(m, f)) continue;
        const CtrKeyStats stats = build_ctr_key_stats(rows.keys(f), y, nullptr, weights);
        if (ctr_covered(stats).groups < 2) continue;
        const double score = ctr_single_score(stats, prior, s.score);
        if (score > 0.0) singles.push_back({{f, 0, 0}, score});
    }
    keep_best(singles, s.top);
    if (singles.empty()) return {};

    platform::Rng rng(m.seed ^ ENCODER_SEED_SALT);
    DerivedColumns columns;
    std::vector<KeptSingle> kept;
    for (const CtrCandidate& c : singles) {
        KeptSingle& k = kept.emplace_back();
        k.column = c.members[0];
        k.keys = rows.keys(k.column);
        k.value_column = columns.size();
        auto [values, counts] =
            take_columns(ordered_ctr_encode(k.keys, y, n, s.passes, rng, prior, s.score.smooth, weights), columns);
        k.full_value = full_values(k.keys, y, prior, s.score.smooth, weights);
        m.ordered_ctr_features.push_back(k.column);
        m.ordered_ctr_priors.push_back(prior);
        m.ordered_ctr_maps.push_back(std::move(values));
        m.ordered_ctr_count_maps.push_back(std::move(counts));
    }

    std::vector<CtrCandidate> pairs = combination_candidates(kept, 2, y.first(n), prior, s, weights);
    keep_best(pairs, s.top);
    encode_combinations(m, kept, pairs, 2, y.first(n), prior, s, rng, columns, weights);
    if (kept.size() >= 3 && s.score.binary) {
        std::vector<CtrCandidate> triples = combination_candidates(kept, 3, y.first(n), prior, s, weights);
        keep_best(triples, s.top);
        encode_combinations(m, kept, triples, 3, y.first(n), prior, s, rng, columns, weights);
    }
    return columns;
}

// A label's class when it names one: finite, not negative, rounded half
// away from zero and saturating at the largest u64.
bool label_class(double y, uint64_t& c) {
    if (!std::isfinite(y) || y < 0.0) return false;
    const double q = std::round(y);
    c = q >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(q);
    return true;
}

std::size_t checked_count(uint64_t a, uint64_t b) {
    uint64_t n = 0;
    if (__builtin_mul_overflow(a, b, &n) || n > std::vector<uint64_t>().max_size()) throw std::bad_alloc();
    return static_cast<std::size_t>(n);
}

DerivedColumns fit_multiclass(KorvaneModel& m, const RawRows& rows, std::span<const double> y,
                              const CtrFitSettings& s) {
    const uint64_t n = rows.n_rows;
    bool any = false;
    uint64_t top = 0, c = 0;
    for (uint64_t r = 0; r < n; ++r)
        if (label_class(y[r], c)) {
            any = true;
            top = std::max(top, c);
        }
    // K = 1 + the largest class, saturating rather than wrapping to 0.
    const uint64_t k = top == std::numeric_limits<uint64_t>::max() ? top : top + 1;
    if (!any || k < 2) return {};

    // Rows whose label lies within the tolerance of a class below K count
    // towards the frequencies and the scores.
    std::vector<uint64_t> class_n(checked_count(k, 1), 0);
    std::vector<uint64_t> counted_rows, counted_class;
    for (uint64_t r = 0; r < n; ++r)
        if (label_class(y[r], c) && c < k && std::fabs(y[r] - static_cast<double>(c)) <= CLASS_TOLERANCE) {
            class_n[c] += 1;
            counted_rows.push_back(r);
            counted_class.push_back(c);
        }
    if (counted_rows.empty()) return {};
    std::vector<double> q(k);
    for (uint64_t cl = 0; cl < k; ++cl)
        q[cl] = ctr_clamp(static_cast<double>(class_n[cl]) / static_cast<double>(counted_rows.size()));
    m.ordered_ctr_prior = 1.0 / static_cast<double>(k);

    std::vector<CtrCandidate> singles;
    const std::vector<double> ones(counted_rows.size(), 1.0);
    std::vector<int64_t> counted_keys(counted_rows.size());
    for (uint64_t f = 0; f < rows.n_features; ++f) {
        if (!categorical(m, f)) continue;
        for (std::size_t i = 0; i < counted_rows.size(); ++i)
            counted_keys[i] = category_key(rows.x[counted_rows[i] * rows.n_features + f]);
        std::vector<uint32_t> group;
        const CtrKeyStats stats = build_ctr_key_stats(counted_keys, ones, &group);
        if (stats.size() < 2) continue;
        std::vector<uint64_t> class_counts(checked_count(stats.size(), k), 0);
        for (std::size_t i = 0; i < counted_rows.size(); ++i) class_counts[group[i] * k + counted_class[i]] += 1;
        const double score = ctr_multiclass_score(stats, class_counts, q, s.score);
        if (score > 0.0) singles.push_back({{f, 0, 0}, score});
    }
    keep_best(singles, s.top);
    if (singles.empty()) return {};

    platform::Rng rng(m.seed ^ ENCODER_SEED_SALT);
    DerivedColumns columns;
    std::vector<double> target(n);
    for (const CtrCandidate& cand : singles) {
        const std::vector<int64_t> keys = rows.keys(cand.members[0]);
        for (uint64_t cl = 0; cl < k; ++cl) {
            // The indicator has no tolerance: a label of 1.3 is class 1 here.
            for (uint64_t r = 0; r < n; ++r) target[r] = label_class(y[r], c) && c == cl ? 1.0 : 0.0;
            auto [values, counts] =
                take_columns(ordered_ctr_encode(keys, target, n, s.passes, rng, q[cl], s.score.smooth), columns);
            m.ordered_ctr_features.push_back(cand.members[0]);
            m.ordered_ctr_priors.push_back(q[cl]);
            m.ordered_ctr_maps.push_back(std::move(values));
            m.ordered_ctr_count_maps.push_back(std::move(counts));
        }
    }
    return columns;
}

}  // namespace

DerivedColumns fit_ordered_ctr(KorvaneModel& m, std::span<const double> x, std::span<const double> y,
                               uint64_t n_rows, uint64_t n_features, std::span<const double> weights) {
    clear_fitted(m);
    if (n_features == 0 || n_rows == 0 || !m.ordered_ctr || m.ordered_ctr_top_features == 0) return {};
    const CtrFitSettings s = settings_of(m);
    const RawRows rows{x, n_rows, n_features};
    if (m.task == "multiclass") return fit_multiclass(m, rows, y.first(n_rows), s);
    return fit_single_output(m, rows, y.first(n_rows), s, weights);
}

uint64_t ordered_ctr_column_count(const KorvaneModel& m) {
    return 2 * m.ordered_ctr_features.size() + 3 * m.ordered_ctr_pair_features.size() +
           3 * m.ordered_ctr_triple_features.size();
}

}  // namespace korvane
