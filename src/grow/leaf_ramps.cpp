/*
 * Fits linear terms to a leaf's gradient and hessian sums by ridge-regularised weighted least
 * squares on binned features, and offers them to the expert the leaf already holds. Each fit makes
 * one pass over the leaf's rows, centres its sums on hessian-weighted means and solves for the
 * slopes. One-feature fits come first; their gains choose up to four features, whose pairs are
 * then tried without and finally with a product term. The held expert gives way only to a strictly
 * greater gain, so the order of the stages settles ties in favour of the earlier, simpler fit.
 */
#include "grow/leaf_ramps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric/descending_order.hpp"

namespace korvane {

namespace {

// A ramp search's ridge and hessian floors.
constexpr double kRidgeFloor = 1e-12;
// Variances, determinants and pivots at or below this are singular.
constexpr double kSingular = 1e-12;

struct SingleRamp {
    double gain = 0.0;
    uint64_t f = 0;
    double slope = 0.0;  // on the normalised coordinate
    double mean = 0.0;   // hessian-weighted mean coordinate
};

// Present bins of a feature over the leaf: their count and range.
struct BinRange {
    uint64_t count = 0;
    // An empty range starts inverted, lo at the maximum and hi at 0, so the first add sets both
    // ends and varies() is false while nothing was added.
    uint16_t lo = std::numeric_limits<uint16_t>::max();
    uint16_t hi = 0;
    void add(uint16_t b) {
        ++count;
        lo = std::min(lo, b);
        hi = std::max(hi, b);
    }
    // count is in rows, not distinct bins, so both tests are needed: six rows sharing one bin pass
    // the first but give no slope to fit.
    bool varies(uint64_t min_count) const { return count >= min_count && lo < hi; }
};

// gain * n / (n + k) when finite and > 0; anything else stays as it is.
double deflate_ramp(double gain, double n, double k) {
    // With k = 8 a gain of 3 becomes 1.5 at n = 8 and 2.7 at n = 72. Callers pass 8, 16 and 24 for
    // one, two and three slopes, so richer fits pay more on small leaves.
    if (std::isfinite(gain) && gain > 0.0) return gain * n / (n + k);
    return gain;
}

bool usable(double gain) { return std::isfinite(gain) && gain > 0.0; }

// Bins lie feature by feature, n_rows to each, so the returned pointer is indexed by the row ids
// in L.rows.
const uint16_t* column(const BinnedData& data, uint64_t f) {
    return data.bin_indices.data() + f * data.n_rows;
}

// Stage 5 step 1 for one feature: the one-feature ramp and its gain.
std::optional<SingleRamp> single_ramp(const RampLeaf& L, uint64_t f) {
    const double lam = std::max(L.lambda, kRidgeFloor), Hp = std::max(L.H, kRidgeFloor);
    const double scale = ramp_scale(L.data, f);
    const uint16_t* bins = column(L.data, f);
    double Sg = 0.0, Sh = 0.0, Sxx = 0.0;
    BinRange range;
    for (uint32_t r : L.rows) {
        const uint16_t b = bins[r];
        // Skipping a missing row has the same effect on the sums as coordinate 0. The row still
        // counts in L.G, L.H and the row count used below.
        if (b == MISSING_BIN) continue;
        const double x = static_cast<double>(b) / scale;
        Sg += L.grad[r] * x;
        Sh += L.hess[r] * x;
        Sxx += L.hess[r] * x * x;
        range.add(b);
    }
    if (!range.varies(6)) return std::nullopt;
    const double mean = Sh / Hp;
    // The hessian-weighted sum of squared deviations from the mean. It is tested before the ridge
    // is added, so a nearly constant column is rejected whatever lambda is; the negated comparison
    // rejects NaN too.
    const double C = Sxx - Sh * mean;
    if (!(C > kSingular)) return std::nullopt;
    // Gradient against the centred coordinate. Take eight rows of hessian 1, four at x = 0 with
    // gradient 1 and four at x = 1 with gradient -1: mean = 0.5, C = 2, gc = -4. With lam = 2 the
    // raw gain is 0.5 * 16 / 4 = 2, deflated to 1, and the slope is 1.
    const double gc = Sg - L.G * mean;
    const double gain = deflate_ramp(gc * (0.5 * gc) / (lam + C), double(L.rows.size()), 8.0);
    if (!usable(gain)) return std::nullopt;
    return SingleRamp{gain, f, -gc / (lam + C), mean};
}

// The usable one-feature ramps in feature order.
std::vector<SingleRamp> single_ramps(const RampLeaf& L) {
    std::vector<SingleRamp> out;
    for (uint64_t f = 0; f < L.data.n_features; ++f) {
        if (!ramp_numeric(L.data, f)) continue;
        if (auto r = single_ramp(L, f)) out.push_back(*r);
    }
    return out;
}

// The first min(count, 4) records by gain, descending, equal gains in
// feature order.
std::vector<SingleRamp> strongest(const std::vector<SingleRamp>& records) {
    std::vector<double> gains(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) gains[i] = records[i].gain;
    std::vector<SingleRamp> out;
    for (uint32_t i : descending_order(gains)) {
        if (out.size() == 4) break;
        out.push_back(records[i]);
    }
    return out;
}

// Normalised coordinate of a row (missing = 0), recording its bin.
inline double coordinate(const uint16_t* bins, uint32_t r, double scale, BinRange& range) {
    const uint16_t b = bins[r];
    // The row is left out of the range but not out of the caller's sums, where its 0 still enters
    // the fit.
    if (b == MISSING_BIN) return 0.0;
    range.add(b);
    return static_cast<double>(b) / scale;
}

// Stage 5 step 2 for features a, b: the two-feature ramp, its gain.
std::optional<std::pair<LeafExpert::Ramp, double>> two_feature_ramp(const RampLeaf& L, uint64_t fa,
                                                                    uint64_t fb) {
    const double lam = std::max(L.lambda, kRidgeFloor), Hp = std::max(L.H, kRidgeFloor);
    const double scale_a = ramp_scale(L.data, fa), scale_b = ramp_scale(L.data, fb);
    const uint16_t* ba = column(L.data, fa);
    const uint16_t* bb = column(L.data, fb);
    double Sa = 0.0, Sb = 0.0, Saa = 0.0, Sbb = 0.0, Sab = 0.0, Ga = 0.0, Gb = 0.0;
    BinRange ra, rb;
    for (uint32_t r : L.rows) {
        const double xa = coordinate(ba, r, scale_a, ra), xb = coordinate(bb, r, scale_b, rb);
        const double g = L.grad[r], h = L.hess[r];
        Sa += h * xa;
        Sb += h * xb;
        Saa += h * xa * xa;
        Sbb += h * xb * xb;
        Sab += h * xa * xb;
        Ga += g * xa;
        Gb += g * xb;
    }
    if (!ra.varies(6) || !rb.varies(6)) return std::nullopt;
    const double ma = Sa / Hp, mb = Sb / Hp;
    // Unlike in single_ramp, the ridge is already inside these diagonals when they are tested
    // against kSingular.
    const double Caa = lam + (Saa - Sa * ma), Cbb = lam + (Sbb - Sb * mb);
    if (!(Caa > kSingular) || !(Cbb > kSingular)) return std::nullopt;
    // Both are the same centred cross term, since Sb * ma and Sa * mb are each Sa * Sb / Hp; they
    // can differ only by rounding.
    const double Cab1 = Sab - Sb * ma, Cab2 = Sab - Sa * mb;
    const double det = Caa * Cbb - Cab1 * Cab2;
    if (!(det > kSingular)) return std::nullopt;
    const double ga = Ga - L.G * ma, gb = Gb - L.G * mb;
    // Cramer's rule for the 2x2 system whose right-hand side is (-ga, -gb). At that solution the
    // objective falls by half the negated dot product of slopes and gradients, which is the gain
    // taken below.
    const double sb = (ga * Cab1 - gb * Caa) / det;
    const double sa = (gb * Cab2 - ga * Cbb) / det;
    const double gain = deflate_ramp(0.5 * (-sb * gb - sa * ga), double(L.rows.size()), 16.0);
    if (!usable(gain)) return std::nullopt;
    LeafExpert::Ramp ramp;
    ramp.feature_a = static_cast<uint32_t>(fa);
    ramp.feature_b = static_cast<uint32_t>(fb);
    ramp.slope_a = sa / scale_a;
    ramp.slope_b = sb / scale_b;
    ramp.n_terms = 2;
    ramp.intercept = (L.v - ma * sa) - mb * sb;
    return std::make_pair(ramp, gain);
}

// Stage 6 for features a, b: the ramp with their product, its gain (not
// yet tested for being finite).
std::optional<std::pair<LeafExpert::RampPair, double>> product_ramp(const RampLeaf& L, uint64_t fa,
                                                                    uint64_t fb) {
    const double lam = std::max(L.lambda, kRidgeFloor), Hp = std::max(L.H, kRidgeFloor);
    const double scale_a = ramp_scale(L.data, fa), scale_b = ramp_scale(L.data, fb);
    const uint16_t* ba = column(L.data, fa);
    const uint16_t* bb = column(L.data, fb);
    double Ga = 0.0, Gb = 0.0, Gp = 0.0, Sa = 0.0, Sb = 0.0, Sp = 0.0;
    double Saa = 0.0, Sbb = 0.0, Spp = 0.0, Sab = 0.0, Sap = 0.0, Sbp = 0.0;
    uint64_t both = 0;
    double p_lo = std::numeric_limits<double>::infinity(), p_hi = -p_lo;
    for (uint32_t r : L.rows) {
        const uint16_t a = ba[r], b = bb[r];
        const double xa = a == MISSING_BIN ? 0.0 : static_cast<double>(a) / scale_a;
        const double xb = b == MISSING_BIN ? 0.0 : static_cast<double>(b) / scale_b;
        const double p = xa * xb;
        const double g = L.grad[r], h = L.hess[r];
        Ga += g * xa;
        Gb += g * xb;
        Gp += g * p;
        Sa += h * xa;
        Sb += h * xb;
        Sp += h * p;
        Saa += h * xa * xa;
        Sbb += h * xb * xb;
        Spp += h * p * p;
        Sab += h * xa * xb;
        Sap += h * xa * p;
        Sbp += h * xb * p;
        // The product's range counts only rows with both bins present. A row missing either one
        // has p = 0 in the sums, and would otherwise make a constant product look as if it varied.
        if (a != MISSING_BIN && b != MISSING_BIN) {
            ++both;
            p_lo = std::min(p_lo, p);
            p_hi = std::max(p_hi, p);
        }
    }
    if (both < 8 || !(p_lo < p_hi)) return std::nullopt;
    const double ma = Sa / Hp, mb = Sb / Hp, mp = Sp / Hp;
    const double ga = Ga - L.G * ma, gb = Gb - L.G * mb, gp = Gp - L.G * mp;
    // Centred second moments with the ridge on the diagonal. solve_ramp_system overwrites both
    // arguments: s goes in as the negated gradients and comes out as the slopes, while ga, gb and
    // gp stay intact for the gain.
    double A[3][3] = {{lam + (Saa - Sa * ma), Sab - Sa * mb, Sap - Sa * mp},
                      {Sab - Sb * ma, lam + (Sbb - Sb * mb), Sbp - Sb * mp},
                      {Sap - Sp * ma, Sbp - Sp * mb, lam + (Spp - Sp * mp)}};
    double s[3] = {-ga, -gb, -gp};
    if (!solve_ramp_system(A, s)) return std::nullopt;
    const double gain = deflate_ramp(0.5 * (-gb * s[1] - ga * s[0] - gp * s[2]), double(L.rows.size()), 24.0);
    LeafExpert::RampPair out;
    out.feature_a = static_cast<uint32_t>(fa);
    out.feature_b = static_cast<uint32_t>(fb);
    out.slope_a = s[0] / scale_a;
    out.slope_b = s[1] / scale_b;
    out.n_terms = 2;
    // The product was formed from two normalised coordinates, so its slope per unit of bin a times
    // bin b is divided by both scales.
    out.pair_slope = s[2] / (scale_a * scale_b);
    out.intercept = L.v - ma * s[0] - mb * s[1] - mp * s[2];
    return std::make_pair(out, gain);
}

// An absent incumbent counts as gain 0, so a first expert needs a gain above 0.
double incumbent_gain(const std::optional<std::pair<LeafExpert, double>>& incumbent) {
    return incumbent ? incumbent->second : 0.0;
}

}  // namespace

bool ramp_numeric(const BinnedData& data, uint64_t f) {
    const bool cat = f < data.is_categorical.size() && data.is_categorical[f];
    const bool lookup = f < data.cll_is_categorical.size() && data.cll_is_categorical[f];
    return !cat && !lookup;
}

// The floor of 1 keeps the callers' divisions defined for a feature without edges. With 20 edges,
// bin 5 has coordinate 0.25.
double ramp_scale(const BinnedData& data, uint64_t f) {
    const uint64_t edges = f < data.bin_edges.size() ? data.bin_edges[f].size() : 0;
    return static_cast<double>(std::max<uint64_t>(edges, 1));
}

bool solve_ramp_system(double A[3][3], double b[3]) {
    for (int c = 0; c < 3; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(A[r][c]) > std::fabs(A[pivot][c])) pivot = r;
        // The negated test also stops on a NaN pivot. On failure A and b are left partly reduced,
        // so a caller must not read b.
        if (!(std::fabs(A[pivot][c]) > kSingular)) return false;
        if (pivot != c) {
            for (int k = 0; k < 3; ++k) std::swap(A[pivot][k], A[c][k]);
            std::swap(b[pivot], b[c]);
        }
        const double d = A[c][c];
        for (int k = c; k < 3; ++k) A[c][k] /= d;
        b[c] /= d;
        for (int i = 0; i < 3; ++i) {
            if (i == c || !(std::fabs(A[i][c]) > 1e-18)) continue;
            // Copied first because the loop's first step, k = c, overwrites A[i][c].
            const double m = A[i][c];
            for (int k = c; k < 3; ++k) A[i][k] -= m * A[c][k];
            b[i] -= m * b[c];
        }
    }
    return true;
}

void fit_leaf_ramps(const RampLeaf& L, std::optional<std::pair<LeafExpert, double>>& incumbent) {
    const double n = static_cast<double>(L.rows.size());
    // This bound lies above kRidgeFloor, so the floor on H inside the fits leaves H unchanged and
    // their means are exact weighted means.
    const bool enough_hessian = L.H > std::max(L.mcw, 1e-10);
    if (!(L.rows.size() >= 8 && enough_hessian)) return;
    const std::vector<SingleRamp> records = single_ramps(L);
    // Left empty for fewer than two records, so the pair loops below do not run. When they do run,
    // records is not empty and ramp already holds a value to compare with.
    const std::vector<SingleRamp> top = records.size() >= 2 ? strongest(records) : std::vector<SingleRamp>{};

    // Stage 5: the best one-feature ramp, then any better two-feature one.
    std::optional<std::pair<LeafExpert::Ramp, double>> ramp;
    for (const SingleRamp& r : records) {
        // Records come in feature order, so on equal gains the lower feature index stays.
        if (ramp && !(r.gain > ramp->second)) continue;
        LeafExpert::Ramp one;
        one.feature_a = static_cast<uint32_t>(r.f);
        one.slope_a = r.slope / ramp_scale(L.data, r.f);
        one.n_terms = 1;
        // Makes the ramp's hessian-weighted mean over the leaf equal v. With v = 1, scale 10,
        // slope 0.5 and mean 0.4, the intercept is 0.8 and the slope per bin 0.05, so bin 4, the
        // mean, gives 1.
        one.intercept = L.v - r.mean * r.slope;
        ramp = std::make_pair(one, r.gain);
    }
    for (std::size_t i = 0; i < top.size(); ++i)
        for (std::size_t j = i + 1; j < top.size(); ++j)
            if (auto two = two_feature_ramp(L, top[i].f, top[j].f); two && two->second > ramp->second)
                ramp = two;
    if (ramp && ramp->second > incumbent_gain(incumbent))
        incumbent = std::make_pair(LeafExpert{ramp->first}, ramp->second);

    // Stage 6: two features and their product, on 2 to 10 numeric features.
    uint64_t n_numeric = 0;
    for (uint64_t f = 0; f < L.data.n_features; ++f) n_numeric += ramp_numeric(L.data, f) ? 1 : 0;
    // n_numeric counts all numeric features, including those whose one-feature ramp was unusable;
    // top holds only usable ones, hence the separate size test.
    if (!(n >= 12 && n_numeric >= 2 && n_numeric <= 10) || top.size() < 2) return;
    std::optional<std::pair<LeafExpert::RampPair, double>> best;
    for (std::size_t i = 0; i < top.size(); ++i)
        for (std::size_t j = i + 1; j < top.size(); ++j) {
            // Four features give at most six pairs, each costing a full pass over the rows.
            // product_ramp may return a non-finite gain, which is filtered here before it can
            // become best.
            auto pair = product_ramp(L, top[i].f, top[j].f);
            if (pair && std::isfinite(pair->second) && pair->second > (best ? best->second : 0.0))
                best = pair;
        }
    if (best && best->second > incumbent_gain(incumbent))
        incumbent = std::make_pair(LeafExpert{best->first}, best->second);
}

}  // namespace korvane
