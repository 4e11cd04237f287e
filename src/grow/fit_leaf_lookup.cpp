/*
 * Finds the best expert for one leaf by letting a series of stages compete for a single incumbent,
 * an expert paired with its gain. A lookup stage sums gradients and hessians into cells chosen by
 * each row's bins, scores the sums, deflates the gain by the effective number of parameters, and
 * builds leaf values only for its own winner. Order matters: the first stage writes the incumbent
 * without comparing, and later lookup stages must beat what they find there, the tuple stage by a
 * margin. Ramps are fitted last against the surviving incumbent, and a result is returned only if
 * its gain is positive.
 */
#include "grow/fit_leaf_lookup.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "grow/leaf_lookup_cells.hpp"
#include "grow/leaf_ramps.hpp"
#include "numeric/descending_order.hpp"

namespace korvane {

namespace {

using Incumbent = std::optional<std::pair<LeafExpert, double>>;

// Size costs of the lookup kinds (times gamma * sqrt(k)).
constexpr double kSingleCost = 1.0;
constexpr double kPairCost = 1.5;
constexpr double kTripleCost = 2.0;
constexpr double kNumericCost = 1.25;
// Deflation per effective parameter: categorical and numeric lookups.
constexpr double kCategoricalDf = 4.0;
// Numeric lookups pay twice the categorical rate: with 100 rows and 3 effective parameters the
// gain is scaled by 100 / 124 = 0.81, against 100 / 112 = 0.89 for a categorical one.
constexpr double kNumericDf = 8.0;
// Stage 2 hashes pairs of its six strongest features into 64 cells.
constexpr uint64_t kHashedPairCells = 64;
// Six features bound the search at 15 pairs.
constexpr std::size_t kHashedPairFeatures = 6;

// The leaf every stage reads.
struct Leaf {
    // References and spans only, so a Leaf must not outlive the arguments of the fit_leaf_lookup
    // call that built it.
    const BinnedData& data;
    std::span<const double> grad, hess;
    std::span<const uint32_t> rows;
    double G, H, v, lambda, gamma, mcw;
    double n() const { return static_cast<double>(rows.size()); }
};

// An absent incumbent counts as gain 0, so with a strict comparison the first expert still needs a
// positive gain.
double incumbent_gain(const Incumbent& inc) { return inc ? inc->second : 0.0; }

// Effective parameter count of a lookup with prior strength p; absent when
// no cell has hessian.
std::optional<double> lookup_df(std::span<const double> Hc, double lambda, double mcw, double p) {
    // S1 adds up each cell's shrinkage factor r, weighted by q, which fades out cells whose
    // hessian is small against mcw. S2 / S3 is the weighted mean of r and is taken off for the
    // overall level. Two cells of hessian 10 with mcw 1 and no shrinkage give about 2 - 1 = 1;
    // with lambda + p = 10, r is 0.5 and the count drops to about 0.5.
    double S1 = 0.0, S2 = 0.0, S3 = 0.0;
    // The floors keep h / t defined when mcw is 0 and make a negative lambda or prior count as 0.
    const double t = std::max(mcw, 1e-12), l = std::max(lambda, 0.0), pp = std::max(p, 0.0);
    for (double h : Hc) {
        // Written as a negation so that a NaN hessian is skipped too.
        if (!(h > 0.0)) continue;
        const double q = 1.0 - std::exp(-h / t);
        const double r = h / std::max(h + l + pp, 1e-12);
        S1 += q * r;
        S2 += h * q * r;
        S3 += h * q;
    }
    if (!(S3 > 0.0)) return std::nullopt;
    // A lone cell gives q * r - r, which is at most 0, so the clamp reports no free parameters and
    // deflate leaves the gain alone.
    return std::max(S1 - S2 / S3, 0.0);
}

// gain * n / (n + per_df * df) for a finite positive gain and a positive df.
double deflate(double gain, std::optional<double> df, double n, double per_df) {
    // Gain 10 with n = 100, df = 3 and per_df = 4 becomes 10 * 100 / 112 = 8.93. A negative gain
    // is passed through, since scaling would move it towards 0, and so are NaN and infinity, which
    // callers have to reject themselves.
    if (std::isfinite(gain) && gain > 0.0 && df && *df > 0.0) return gain * n / (n + per_df * *df);
    return gain;
}

// The winner rule: first with gain > 0, then strictly greater.
bool beats(double gain, const std::optional<double>& best) {
    // A tie keeps the earlier candidate, so the loop order of the callers decides between equal
    // gains. NaN never wins.
    return best ? gain > *best : gain > 0.0;
}

// Columns lie one after another, n_rows entries each, and are indexed by the full data's row id,
// not by position in the leaf.
const uint16_t* lookup_column(const BinnedData& data, uint64_t f) {
    return data.cll_hash_bins.data() + f * data.n_rows;
}

// Cell sums of a candidate over n_cells cells, the cell of a row given by
// `cell_of` (returns false to skip the row).
template <class CellOf>
LookupCellSums sum_cells(const Leaf& L, uint64_t n_cells, CellOf&& cell_of) {
    // The cell index is not checked here: `cell_of` must return false or set a cell below n_cells.
    // A skipped row is missing from the cells but still counted in the leaf totals G and H used
    // for scoring.
    LookupCellSums c;
    c.cell_grad.assign(n_cells, 0.0);
    c.cell_hess.assign(n_cells, 0.0);
    c.n_cells = n_cells;
    for (uint32_t r : L.rows) {
        uint64_t cell;
        if (!cell_of(r, cell)) continue;
        c.cell_grad[cell] += L.grad[r];
        c.cell_hess[cell] += L.hess[r];
    }
    return c;
}

// Scores the sums by the gain rule; false when fewer than min_k cells count.
bool score(LookupCellSums& c, const Leaf& L, double cost, uint64_t min_k) {
    // True means only that enough cells count; the gain may still be negative. On false the gain
    // has not been set, so the caller must drop the candidate.
    const CellScore s = score_lookup_cells(c.cell_grad, c.cell_hess, L.lambda, L.mcw);
    c.n_valid_cells = s.k;
    if (s.k < min_k) return false;
    c.gain = lookup_raw_gain(s, L.G, L.H, L.lambda, L.gamma, cost);
    return true;
}

bool layout_feature_ok(const BinnedData& data, uint32_t f) {
    // The range test comes first so that the later calls get a valid feature, and the widening to
    // 64 bits keeps (f + 1) * n_rows from wrapping.
    return f < data.n_features && lookup_capable(data, f) && data.cll_hash_bins.size() >= (uint64_t(f) + 1) * data.n_rows;
}

// Stage 1 with a prescribed layout: one feature, or the pair of its first
// two features.
std::optional<LookupCellSums> layout_cells(const Leaf& L, const LookupSpec& layout) {
    const bool pair = layout.feature2 != NO_FEATURE;
    if (!layout_feature_ok(L.data, layout.feature) || (pair && !layout_feature_ok(L.data, layout.feature2)))
        return std::nullopt;
    // A count of 0 becomes one cell, which keeps the modulo below defined; one cell then fails the
    // two-cell minimum.
    const uint64_t N = std::max<uint64_t>(layout.n_cells, 1);
    const uint16_t* a_bins = lookup_column(L.data, layout.feature);
    const uint16_t* b_bins = pair ? lookup_column(L.data, layout.feature2) : nullptr;
    LookupCellSums c = sum_cells(L, N, [&](uint32_t r, uint64_t& cell) {
        const uint16_t a = a_bins[r];
        if (a == MISSING_BIN) return false;
        if (!pair) {
            cell = a;
        } else {
            const uint16_t b = b_bins[r];
            if (b == MISSING_BIN) return false;
            // A nonzero stride means exact cells: stride 5 with a = 2, b = 3 gives cell 13. Stride
            // 0 means hashed: with 64 cells the same row gives 517 % 64 = 5.
            cell = layout.pair_stride != 0 ? a * layout.pair_stride + b : (a * 257ull + b) % N;
        }
        // An exact cell past the cell count breaks the prescribed layout; the row
        // is left out rather than written past the cells.
        return cell < N;
    });
    c.feature = layout.feature;
    c.feature2 = pair ? layout.feature2 : NO_CELL_FEATURE;
    c.pair_stride = pair ? layout.pair_stride : 0;
    if (!score(c, L, pair ? kPairCost : kSingleCost, 2)) return std::nullopt;
    return c;
}

// Stage 1: the first lookup, from the layout or the best one-feature one.
void first_lookup(const Leaf& L, double s, bool adaptive, const std::optional<LookupSpec>& layout,
                  Incumbent& incumbent) {
    // A prescribed layout that is unusable yields nothing; there is no falling back to the
    // one-feature search.
    std::optional<LookupCellSums> c =
        layout ? layout_cells(L, *layout)
             : leaf_cat_lookup_sums(L.data, L.grad, L.hess, L.rows, L.G, L.H, L.lambda, L.gamma, L.mcw);
    if (!c) return;
    // The same strength p must feed both the parameter count and the leaf values, so that the
    // deflation matches the shrinkage actually applied. The tuple and numeric stages use s
    // directly instead.
    const double p = eb_lookup_smooth(c->cell_grad, c->cell_hess, adaptive, L.G, L.H, L.lambda, L.mcw, s);
    const double gain = deflate(c->gain, lookup_df(c->cell_hess, L.lambda, L.mcw, p), L.n(), kCategoricalDf);
    if (gain > 0.0)
        incumbent = std::make_pair(LeafExpert{build_cat_lookup_values(*c, L.v, p, L.lambda, L.mcw)}, gain);
}

struct FeatureRecord {
    // Raw gain in the hashed-pair stage, deflated gain in the tuple stage.
    double gain;
    uint64_t f;
};

// Records ordered by gain, descending; equal gains (and NaN, last) keep
// their order.
std::vector<FeatureRecord> by_gain(const std::vector<FeatureRecord>& records) {
    std::vector<double> gains(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) gains[i] = records[i].gain;
    std::vector<FeatureRecord> out;
    out.reserve(records.size());
    for (uint32_t i : descending_order(gains)) out.push_back(records[i]);
    return out;
}

uint64_t lookup_bin_count(const BinnedData& data, uint64_t f) {
    // A feature beyond the table reports 0 bins, which makes the searching stages skip it.
    return f < data.cll_n_bins.size() ? data.cll_n_bins[f] : 0;
}

// One-feature lookup cells of f over its nb lookup bins.
LookupCellSums single_cells(const Leaf& L, uint64_t f, uint64_t nb) {
    LookupCellSums c;
    c.cell_grad.assign(nb, 0.0);
    c.cell_hess.assign(nb, 0.0);
    c.n_cells = nb;
    c.feature = f;
    sum_lookup_cells(L.data, f, L.grad, L.hess, L.rows, c.cell_grad, c.cell_hess);
    return c;
}

// Stage 2: hashed pairs of the six strongest lookup-capable features.
void hashed_pairs(const Leaf& L, double s, bool adaptive, Incumbent& incumbent) {
    uint64_t capable = 0;
    for (uint64_t f = 0; f < L.data.n_features; ++f) capable += lookup_capable(L.data, f) ? 1 : 0;
    // Counting capable features first spares the cell sums when no pair could be formed.
    if (L.rows.size() < 24 || capable < 2) return;
    std::vector<FeatureRecord> records;
    for (uint64_t f = 0; f < L.data.n_features; ++f) {
        const uint64_t nb = lookup_bin_count(L.data, f);
        if (!lookup_capable(L.data, f) || nb == 0) continue;
        LookupCellSums c = single_cells(L, f, nb);
        // Features enter the ranking whatever the sign of their gain, so two that are useless
        // alone can still be tried as a pair.
        if (score(c, L, kSingleCost, 2)) records.push_back({c.gain, f});
    }
    if (records.size() < 2) return;
    records = by_gain(records);
    records.resize(std::min(records.size(), kHashedPairFeatures));
    std::optional<LookupCellSums> best;
    for (std::size_t i = 0; i < records.size(); ++i)
        for (std::size_t j = i + 1; j < records.size(); ++j) {
            const uint16_t* ab = lookup_column(L.data, records[i].f);
            const uint16_t* bb = lookup_column(L.data, records[j].f);
            // (a * 257 + b) mod 64 = (a + b) mod 64.
            LookupCellSums c = sum_cells(L, kHashedPairCells, [&](uint32_t r, uint64_t& cell) {
                if (ab[r] == MISSING_BIN || bb[r] == MISSING_BIN) return false;
                // The hash is symmetric in the two bins: (1, 2) and (2, 1) share cell 3.
                cell = (uint64_t(ab[r]) + bb[r]) % kHashedPairCells;
                return true;
            });
            if (!score(c, L, kPairCost, 2)) continue;
            if (!beats(c.gain, best ? std::optional<double>(best->gain) : std::nullopt)) continue;
            c.feature = records[i].f;
            c.feature2 = records[j].f;
            best = std::move(c);
        }
    if (!best) return;
    const double p = eb_lookup_smooth(best->cell_grad, best->cell_hess, adaptive, L.G, L.H, L.lambda, L.mcw, s);
    const double gain = deflate(best->gain, lookup_df(best->cell_hess, L.lambda, L.mcw, p), L.n(), kCategoricalDf);
    // Pairs were compared with each other on raw gain; only the winner is deflated, to be on the
    // same scale as the incumbent.
    if (gain > incumbent_gain(incumbent))
        incumbent = std::make_pair(LeafExpert{build_cat_lookup_values(*best, L.v, p, L.lambda, L.mcw)}, gain);
}

// a * b when it does not overflow.
std::optional<uint64_t> product(uint64_t a, uint64_t b) {
    uint64_t r;
    // A wrapped product could look small enough to pass the cell cap and wrongly select exact
    // cells.
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Stage 3: exact or hashed pairs and triples of the strongest features.
void tuple_lookups(const Leaf& L, double s, const CatTupleConfig& cfg, Incumbent& incumbent) {
    const uint64_t n = L.rows.size();
    if (!cfg.enabled || cfg.cat_tuple_max_order < 2 || n < std::max<uint64_t>(cfg.cat_tuple_min_leaf, 2))
        return;
    std::vector<FeatureRecord> records;
    for (uint64_t f = 0; f < L.data.n_features; ++f) {
        const uint64_t nb = lookup_bin_count(L.data, f);
        if (!lookup_capable(L.data, f) || nb < 2) continue;
        LookupCellSums c = single_cells(L, f, nb);
        if (!score(c, L, kSingleCost, 2)) continue;
        const double gain = deflate(c.gain, lookup_df(c.cell_hess, L.lambda, L.mcw, s), L.n(), kCategoricalDf);
        // Stricter than the hashed-pair stage: a feature must have a positive deflated gain on its
        // own to join a tuple.
        if (std::isfinite(gain) && gain > 0.0) records.push_back({gain, f});
    }
    if (records.size() < 2) return;
    records = by_gain(records);
    const uint64_t top = std::max<uint64_t>(cfg.cat_tuple_top_features, 2);
    // Twelve features at most, which bounds the work at 66 pairs and 220 triples. Both other terms
    // are at least 2 here, so a pair always exists.
    const std::size_t m = std::min<uint64_t>({top, records.size(), 12});
    const uint64_t cap = std::min<uint64_t>(std::max<uint64_t>(cfg.cat_tuple_hash_bins, 8), 512);
    auto bins_of = [&](std::size_t i) { return std::max<uint64_t>(lookup_bin_count(L.data, records[i].f), 1); };

    std::optional<std::pair<double, LookupCellSums>> best;
    // Pairs and triples compete in one pool on deflated gain, so a triple has to earn its higher
    // size cost and its extra cells. The sums are moved from only when they win.
    auto offer = [&](LookupCellSums&& c, double cost, uint64_t min_k) {
        if (!score(c, L, cost, min_k)) return;
        const double gain = deflate(c.gain, lookup_df(c.cell_hess, L.lambda, L.mcw, s), L.n(), kCategoricalDf);
        if (!std::isfinite(gain)) return;
        if (!beats(gain, best ? std::optional<double>(best->first) : std::nullopt)) return;
        best = std::make_pair(gain, std::move(c));
    };
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) {
            const uint64_t na = bins_of(i), nb = bins_of(j);
            const uint16_t* ab = lookup_column(L.data, records[i].f);
            const uint16_t* bb = lookup_column(L.data, records[j].f);
            const std::optional<uint64_t> cells = product(na, nb);
            // With a cap of 512, 20 x 20 bins get 400 exact cells, while 30 x 30 would need 900
            // and are hashed into 512.
            const bool exact = cells && *cells <= cap;
            LookupCellSums c = sum_cells(L, exact ? *cells : cap, [&](uint32_t r, uint64_t& cell) {
                const uint64_t a = ab[r], b = bb[r];
                if (a == MISSING_BIN || b == MISSING_BIN) return false;
                if (exact) {
                    // A bin past its count would land in another pair's cell: with nb = 5, (0, 5)
                    // would fall on cell 5, which belongs to (1, 0).
                    if (a >= na || b >= nb) return false;
                    cell = a * nb + b;
                } else {
                    cell = (a * 257 + b) % cap;
                }
                return true;
            });
            c.feature = records[i].f;
            c.feature2 = records[j].f;
            // Stride 0 marks the cells as hashed, the same convention layout_cells reads.
            c.pair_stride = exact ? nb : 0;
            offer(std::move(c), kPairCost, 2);
        }
    // Triples need at least 48 rows even when the configured minimum leaf is smaller.
    const bool triples = n >= std::max<uint64_t>(cfg.cat_tuple_min_leaf, 48) && cfg.cat_tuple_max_order != 2 &&
                         std::min<uint64_t>(top, records.size()) >= 3;
    if (triples)
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = i + 1; j < m; ++j)
                for (std::size_t l = j + 1; l < m; ++l) {
                    const uint64_t na = bins_of(i), nb = bins_of(j), nc = bins_of(l);
                    const uint16_t* ab = lookup_column(L.data, records[i].f);
                    const uint16_t* bb = lookup_column(L.data, records[j].f);
                    const uint16_t* cb = lookup_column(L.data, records[l].f);
                    std::optional<uint64_t> cells = product(na, nb);
                    // An overflow in the first product leaves `cells` empty, which also selects
                    // hashing.
                    if (cells) cells = product(*cells, nc);
                    const bool exact = cells && *cells <= cap;
                    LookupCellSums c = sum_cells(L, exact ? *cells : cap, [&](uint32_t r, uint64_t& cell) {
                        const uint64_t a = ab[r], b = bb[r], d = cb[r];
                        if (a == MISSING_BIN || b == MISSING_BIN || d == MISSING_BIN) return false;
                        if (exact) {
                            if (a >= na || b >= nb || d >= nc) return false;
                            // Mixed radix: nb = 5, nc = 4 and bins (2, 3, 1) give (2 * 5 + 3) * 4
                            // + 1 = 53.
                            cell = (a * nb + b) * nc + d;
                        } else {
                            cell = (a * 257 + b * 17 + d) % cap;
                        }
                        return true;
                    });
                    c.feature = records[i].f;
                    c.feature2 = records[j].f;
                    c.feature3 = records[l].f;
                    c.pair_stride = exact ? nb : 0;
                    c.triple_stride = exact ? nc : 0;
                    offer(std::move(c), kTripleCost, 3);
                }
    if (!best) return;
    const std::optional<double> current = incumbent ? std::optional<double>(incumbent->second) : std::nullopt;
    if (!tuple_lookup_replaces(best->first, current, cfg.cat_tuple_gain_margin)) return;
    auto [lookup, gain] = finish_cat_lookup(LookupFillSettings{L.v, s, L.lambda, L.mcw}, std::move(*best));
    incumbent = std::make_pair(LeafExpert{std::move(lookup)}, gain);
}

// Stage 4: coarse bins of one numeric feature.
void numeric_lookup(const Leaf& L, double s, Incumbent& incumbent) {
    // One cell per 8 rows, held between 2 and 4: below 24 rows there are 2 cells, from 24 to 31
    // there are 3, and from 32 on 4.
    const uint64_t nc = std::min<uint64_t>(std::max<uint64_t>(L.rows.size() / 8, 2), 4);
    std::optional<LookupCellSums> best;
    for (uint64_t f = 0; f < L.data.n_features; ++f) {
        if (!ramp_numeric(L.data, f)) continue;
        const uint16_t* bins = L.data.bin_indices.data() + f * L.data.n_rows;
        LookupCellSums c = sum_cells(L, nc, [&](uint32_t r, uint64_t& cell) {
            const uint64_t b = bins[r];
            if (b == MISSING_BIN) return false;
            // Scales bins 0 to 255 evenly onto nc cells: with nc = 4, bin 130 gives 520 >> 8 = 2.
            // The min puts any bin of 256 or more in the last cell.
            cell = std::min(nc - 1, (b * nc) >> 8);
            return true;
        });
        if (!score(c, L, kNumericCost, 2)) continue;
        if (!beats(c.gain, best ? std::optional<double>(best->gain) : std::nullopt)) continue;
        c.feature = f;
        best = std::move(c);
    }
    if (!best) return;
    const double gain = deflate(best->gain, lookup_df(best->cell_hess, L.lambda, L.mcw, s), L.n(), kNumericDf);
    if (!(gain > incumbent_gain(incumbent))) return;
    CatLookup lk = build_cat_lookup_values(*best, L.v, s, L.lambda, L.mcw);
    lk.is_numeric = true;
    // The cell count depends on the leaf's row count, so it is stored with the lookup.
    lk.n_coarse_bins = nc;
    incumbent = std::make_pair(LeafExpert{std::move(lk)}, gain);
}

}  // namespace

bool tuple_lookup_replaces(double tuple_gain, std::optional<double> incumbent_gain, double margin) {
    if (!incumbent_gain) return tuple_gain > 0.0;
    // With margin 0.1 and an incumbent gain of 10, a tuple must exceed 11. A negative margin
    // counts as 0, so it cannot make replacement easier.
    return tuple_gain > (1.0 + std::max(margin, 0.0)) * *incumbent_gain;
}

std::optional<std::pair<LeafExpert, double>> fit_leaf_lookup(
    const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, double v, double lambda, double gamma,
    double mcw, double s, bool adaptive, const std::optional<LookupSpec>& layout,
    const std::optional<CatTupleConfig>& tuples) {
    const Leaf L{data, grad, hess, rows, G, H, v, lambda, gamma, mcw};
    Incumbent incumbent;
    // A smoothing of 0, below 0 or NaN turns off all lookup stages and leaves only the ramps.
    if (s > 0.0) {
        first_lookup(L, s, adaptive, layout, incumbent);
        // A prescribed layout rules out the search for other categorical combinations, though the
        // numeric stage still runs. Passing `tuples` is enough to run hashed pairs; its enabled
        // flag is read only by the tuple stage.
        if (!layout && tuples) {
            hashed_pairs(L, s, adaptive, incumbent);
            tuple_lookups(L, s, *tuples, incumbent);
        }
        numeric_lookup(L, s, incumbent);
    }
    fit_leaf_ramps(RampLeaf{data, grad, hess, rows, G, H, v, lambda, mcw}, incumbent);
    if (incumbent && incumbent->second > 0.0) return incumbent;
    return std::nullopt;
}

}  // namespace korvane
