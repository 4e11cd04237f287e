#include "split/split_scan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "data/binned_fixture.hpp"
#include "split/histogram.hpp"
#include "split/interval_split.hpp"
#include "split/split_gain.hpp"

namespace korvane {
namespace {

using testing::ColumnSpec;
using testing::make_binned;

struct Settings {
    double lambda = 1.0, l1 = 0.0, gamma = 0.0, mcw = 1.0, rho = 0.0, cat_smooth = 10.0;
    int8_t monotone = 0;
    double gain_penalty = 0.0;
    bool interval = false;
    uint64_t seed = 17;
};

SplitCandidate scan_hist(const BinnedData& d, uint64_t f, const std::vector<double>& gs,
                         const std::vector<double>& hs, double Gm, double Hm, double G, double H,
                         const Settings& s) {
    return best_split_for_feature_hist(f, d, gs, hs, s.seed, Gm, Hm, G, H, s.lambda, s.l1, s.gamma,
                                       s.mcw, s.rho, s.cat_smooth, s.monotone, s.gain_penalty,
                                       s.interval);
}

SplitCandidate scan_rows(const BinnedData& d, uint64_t f, const std::vector<double>& g,
                         const std::vector<double>& h, const std::vector<uint32_t>& rows, double G,
                         double H, const Settings& s) {
    std::vector<double> sg(300, 7.0), sh(300, 7.0);
    return best_split_for_feature_rows(f, d, g, h, rows, G, H, s.lambda, s.l1, s.gamma, s.mcw,
                                       s.rho, s.cat_smooth, s.seed, sg, sh, s.monotone,
                                       s.gain_penalty, s.interval);
}

void expect_same(const SplitCandidate& a, const SplitCandidate& b, const std::string& what) {
    EXPECT_EQ(a.gain, b.gain) << what;
    EXPECT_EQ(a.feature, b.feature) << what;
    EXPECT_EQ(a.bin, b.bin) << what;
    EXPECT_EQ(a.missing_goes_left, b.missing_goes_left) << what;
    EXPECT_EQ(a.is_cat_split, b.is_cat_split) << what;
    EXPECT_EQ(a.cat_left_mask, b.cat_left_mask) << what;
    if (std::isfinite(a.gain)) {
        EXPECT_EQ(a.left_grad_sum, b.left_grad_sum) << what;
        EXPECT_EQ(a.left_hess_sum, b.left_hess_sum) << what;
    }
}

// A 1-feature data set whose bins are given directly.
BinnedData one_column(const std::vector<uint16_t>& bins, uint32_t n_slots, bool categorical) {
    BinnedData d;
    d.n_rows = bins.size();
    d.n_features = 1;
    d.n_raw_features = 1;
    d.bin_indices = bins;
    std::vector<double> edges(categorical ? n_slots - 1 : n_slots);
    std::iota(edges.begin(), edges.end(), 0.0);
    d.bin_edges = {edges};
    d.is_categorical = {categorical};
    testing::finish_binned(d, false);
    return d;
}

TEST(SplitScan, NumericWorkedExample) {
    // Per-bin g = [-2, 0, 2], h = [1, 1, 1], lambda 0: thresholds 0 and 1 both
    // score (4/1 + 4/2 - 0) / 2 = 3. Smoothing settles threshold 0 at
    // 0.75 * 3 + 0.25 * 3 = 3 and the last at 0.92 * 3, so bin 0 wins with 3.
    BinnedData d = one_column({0, 1, 2}, 3, false);
    Settings s;
    s.lambda = 0.0;
    s.mcw = 0.0;
    SplitCandidate c = scan_hist(d, 0, {-2, 0, 2}, {1, 1, 1}, 0.0, 0.0, 0.0, 3.0, s);
    EXPECT_EQ(c.gain, 3.0);
    EXPECT_EQ(c.bin, 0u);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(c.left_grad_sum, -2.0);
    EXPECT_EQ(c.left_hess_sum, 1.0);
    // The row variant also scores missing-right with equal sums; missing-left
    // wins the tie.
    expect_same(scan_rows(d, 0, {-2, 0, 2}, {1, 1, 1}, {0, 1, 2}, 0.0, 3.0, s), c, "rows");
}

TEST(SplitScan, ZeroHessianBinsAndLastBin) {
    // Bin 1 has no hessian: no threshold there, but its gradient counts for
    // threshold 2. The last bin is never a threshold.
    BinnedData d = one_column({0, 1, 2, 3}, 4, false);
    Settings s;
    s.lambda = 0.0;
    s.mcw = 0.0;
    // Threshold 0: (1/1 + 1/2) / 2 = 0.75; threshold 2: GL = -1 - 3 + 0 = -4,
    // (16/2 + 16/1) / 2 = 12, settled last at 0.92 * 12.
    SplitCandidate c = scan_hist(d, 0, {-1, -3, 0, 4}, {1, 0, 1, 1}, 0.0, 0.0, 0.0, 3.0, s);
    EXPECT_EQ(c.bin, 2u);
    EXPECT_EQ(c.gain, 0.92 * 12.0);
    EXPECT_EQ(c.left_grad_sum, -4.0);
    EXPECT_EQ(c.left_hess_sum, 2.0);
    // Only the last bin holds rows: no threshold at all.
    SplitCandidate none = scan_hist(d, 0, {0, 0, 0, 5}, {0, 0, 0, 2}, 0.0, 0.0, 5.0, 2.0, s);
    EXPECT_EQ(none.gain, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(none.bin, 0u);
    EXPECT_TRUE(std::isnan(none.left_grad_sum));
    // A single-bin feature.
    BinnedData single = one_column({0, 0}, 1, false);
    EXPECT_EQ(scan_hist(single, 0, {1}, {1}, 0, 0, 1, 1, s).gain,
              -std::numeric_limits<double>::infinity());
}

TEST(SplitScan, MonotoneSkipsOnlyTheViolatingDirection) {
    // Missing rows carry a large positive gradient. With monotone +1 the
    // left value must not exceed the right one.
    BinnedData d = one_column({0, 1, MISSING_BIN}, 2, false);
    Settings s;
    s.lambda = 0.0;
    s.mcw = 0.0;
    s.monotone = 1;
    // Bin 0: g = 2 (w = -2), bin 1: g = -2 (w = 2), missing: g = 10 (w = -10).
    // missing-left: wL = -(12)/2 = -6 <= wR = 2: allowed.
    // missing-right: wL = -2 <= wR = -(8)/2 = -4? no: skipped.
    SplitCandidate c = scan_hist(d, 0, {2, -2}, {1, 1}, 10.0, 1.0, 10.0, 3.0, s);
    ASSERT_TRUE(std::isfinite(c.gain));
    EXPECT_TRUE(c.missing_goes_left);
    s.monotone = -1;
    SplitCandidate r = scan_hist(d, 0, {2, -2}, {1, 1}, 10.0, 1.0, 10.0, 3.0, s);
    ASSERT_TRUE(std::isfinite(r.gain));
    EXPECT_FALSE(r.missing_goes_left);
}

TEST(SplitScan, CategoricalTwoCategories) {
    // Slot count 3 (two edges + overflow); bins 0 and 2 hold rows.
    BinnedData d = one_column({0, 2}, 3, true);
    Settings s;
    s.lambda = 0.0;
    s.mcw = 0.0;
    s.cat_smooth = 0.0;
    SplitCandidate c = scan_hist(d, 0, {3, 0, -1}, {1, 0, 1}, 0.0, 0.0, 2.0, 2.0, s);
    ASSERT_TRUE(std::isfinite(c.gain));
    EXPECT_TRUE(c.is_cat_split);
    EXPECT_EQ(c.bin, 0u);
    // Both orderings (by bin; by mean: -1 before 3) cut between the two; the
    // by-bin one comes first and wins the tie: bin 0 goes left.
    EXPECT_EQ(c.cat_left_mask, (std::vector<uint64_t>{1}));
    // (9/1 + 1/1 - 4/2) / 2 = 4, minus nothing else.
    EXPECT_EQ(c.gain, 4.0);
    EXPECT_EQ(c.left_grad_sum, 3.0);
    // One kept category: empty.
    EXPECT_EQ(scan_hist(d, 0, {3, 0, -1}, {1, 0, 0}, 0, 0, 3, 1, s).gain,
              -std::numeric_limits<double>::infinity());
}

// The numeric scan written plainly from the shared score and smoothing:
// every threshold, both directions, split_score for each.
SplitCandidate reference_numeric_scan(const BinnedData& d, uint64_t f, const std::vector<double>& gs,
                                      const std::vector<double>& hs, double Gm, double Hm,
                                      double G, double H, const Settings& s, bool missing_right) {
    SplitScoreSettings st = split_score_settings(d, s.lambda, s.l1, s.gamma, s.gain_penalty, s.rho, s.seed);
    NeighbourSmoothing smooth;
    double cg = 0.0, ch = 0.0;
    for (size_t j = 0; j + 1 < gs.size(); ++j) {
        cg += gs[j];
        ch += hs[j];
        if (hs[j] == 0.0) continue;
        for (bool left : {true, false}) {
            if (!left && !missing_right) continue;
            PartitionSums ps = left ? PartitionSums{G, H, Gm + cg, Hm + ch, (G - Gm) - cg, (H - Hm) - ch}
                                    : PartitionSums{G, H, cg, ch, Gm + ((G - Gm) - cg), Hm + ((H - Hm) - ch)};
            if (!(ps.HL >= s.mcw && ps.HR >= s.mcw)) continue;
            SplitSite site{f, gs.size() - 1, missing_mass_penalty(H, Hm), split_noise_base(f, s.seed),
                           j, left, false, 0};
            smooth.offer(left, split_score(st, ps, site), j, ps.GL, ps.HL);
        }
    }
    return smooth.finish(f);
}

// The plain loop used when every optional rule is off gives the same result
// as the full score, and so does the full loop under every rule.
TEST(SplitScan, NumericScanEqualsPlainReference) {
    BinnedData d = one_column(std::vector<uint16_t>(64, 0), 64, false);
    std::mt19937_64 rng(3);
    std::normal_distribution<double> gn(0.0, 2.0);
    std::uniform_real_distribution<double> hn(0.0, 3.0);
    Settings plain;
    Settings ruled = plain;
    ruled.l1 = 0.4;
    ruled.gain_penalty = 0.2;
    ruled.rho = 0.3;
    ruled.gamma = 0.05;
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> gs(64), hs(64);
        double G = 0.0, H = 0.0;
        for (size_t b = 0; b < 64; ++b) {
            gs[b] = gn(rng) + (b > 40 ? 1.5 : 0.0);
            hs[b] = b % 9 == 4 ? 0.0 : hn(rng);
            G += gs[b];
            H += hs[b];
        }
        const bool with_missing = trial % 2 == 1;
        const double Gm = with_missing ? 3.0 : 0.0, Hm = with_missing ? 2.5 : 0.0;
        for (const Settings& s : {plain, ruled}) {
            d.split_pessimism = &s == &ruled ? 0.3 : 0.0;
            d.split_contrast_penalty = &s == &ruled ? 0.05 : 0.0;
            SplitCandidate got = scan_hist(d, 0, gs, hs, Gm, Hm, G + Gm, H + Hm, s);
            SplitCandidate want = reference_numeric_scan(d, 0, gs, hs, Gm, Hm, G + Gm, H + Hm, s, with_missing);
            ASSERT_TRUE(std::isfinite(want.gain));
            expect_same(got, want, "trial " + std::to_string(trial));
        }
    }
}

struct VariantCase {
    std::string name;
    ColumnSpec col;
    Settings s;
    bool subset;
};

// The histogram and row variants of the scan agree on every kind of feature
// and setting, including the tie rule of nodes without missing rows.
TEST(SplitScan, HistVariantEqualsRowVariant) {
    std::vector<VariantCase> cases;
    Settings base;
    Settings noisy = base;
    noisy.rho = 0.3;
    Settings pen = base;
    pen.gain_penalty = 0.5;
    pen.l1 = 0.3;
    pen.gamma = 0.1;
    Settings mono = base;
    mono.monotone = 1;
    Settings inter = base;
    inter.interval = true;
    for (bool subset : {false, true}) {
        std::string t = subset ? "_subset" : "_all";
        cases.push_back({"numeric" + t, {32, false, 0.0}, base, subset});
        cases.push_back({"numeric_missing" + t, {32, false, 0.2}, base, subset});
        cases.push_back({"numeric_sparse" + t, {16, false, 0.7}, base, subset});
        cases.push_back({"numeric_penalties" + t, {32, false, 0.2}, pen, subset});
        cases.push_back({"numeric_monotone" + t, {32, false, 0.2}, mono, subset});
        cases.push_back({"numeric_interval" + t, {32, false, 0.1}, inter, subset});
        cases.push_back({"categorical" + t, {12, true, 0.0}, base, subset});
        cases.push_back({"categorical_missing" + t, {40, true, 0.2}, pen, subset});
        cases.push_back({"categorical_noise" + t, {12, true, 0.1}, noisy, subset});
    }
    for (const VariantCase& vc : cases) {
        for (double audit : {0.0, 0.5}) {
            const uint64_t n = 600;
            BinnedData d = make_binned(n, {vc.col, vc.col}, 5);
            d.split_pessimism = audit;
            d.cat_audit_strength = audit;
            d.split_contrast_penalty = audit * 0.1;
            d.cat_prototype_bins = 4;
            std::vector<double> g, h;
            testing::random_gradients(n, 8, g, h);
            // A signal on bins so that splits exist.
            for (uint64_t r = 0; r < n; ++r) g[r] += (d.bin_indices[r] % 5) * 0.4 - 0.8;
            std::vector<uint32_t> rows;
            for (uint32_t r = 0; r < n; ++r)
                if (!vc.subset || r % 3 != 1) rows.push_back(r);
            auto [G, H] = node_sums(g, h, rows);
            std::vector<uint64_t> feats{0, 1};
            uint64_t m = feature_slot_count(d, 0);
            HistogramPool pool{{}, uniform_histogram_layout(2, m)};
            NodeHistogram hist = histogram_pool_acquire(pool);
            build_histograms_with_switch(d, g, h, rows, feats, hist, false);
            std::vector<double> gs(hist.grad.begin(), hist.grad.begin() + m);
            std::vector<double> hs(hist.hess.begin(), hist.hess.begin() + m);
            SplitCandidate a = scan_hist(d, 0, gs, hs, hist.missing_grad[0], hist.missing_hess[0], G, H, vc.s);
            SplitCandidate b = scan_rows(d, 0, g, h, rows, G, H, vc.s);
            ASSERT_TRUE(std::isfinite(a.gain)) << vc.name;
            if (vc.s.rho > 0.0 && vc.col.missing_rate == 0.0) {
                // Without missing rows the histogram variant never proposes
                // missing-right; the row variant may, under noise.
                EXPECT_TRUE(a.missing_goes_left) << vc.name;
                if (b.missing_goes_left) expect_same(a, b, vc.name);
                continue;
            }
            expect_same(a, b, vc.name + (audit > 0 ? "_audit" : ""));
            if (vc.col.missing_rate == 0.0) {
                EXPECT_TRUE(a.missing_goes_left) << vc.name;
            }
        }
    }
}

TEST(SplitScan, RowVariantFillsScratchWithPerBinSums) {
    BinnedData d = make_binned(200, {{10, false, 0.3}}, 2);
    std::vector<double> g, h;
    testing::dyadic_gradients(200, 4, g, h);
    std::vector<uint32_t> rows(200);
    std::iota(rows.begin(), rows.end(), 0u);
    auto [G, H] = node_sums(g, h, rows);
    std::vector<double> sg(12, 99.0), sh(12, 99.0);
    best_split_for_feature_rows(0, d, g, h, rows, G, H, 1.0, 0.0, 0.0, 1.0, 0.0, 10.0, 1, sg, sh,
                                0, 0.0, false);
    auto ref = testing::reference_histograms(d, g, h, rows, {0});
    for (size_t b = 0; b < 10; ++b) EXPECT_EQ(sg[b], ref[0].grad[b]);
    EXPECT_EQ(sg[10], 99.0);  // only the feature's slots are touched
    std::vector<double> tiny(5);
    EXPECT_THROW(best_split_for_feature_rows(0, d, g, h, rows, G, H, 1.0, 0.0, 0.0, 1.0, 0.0,
                                             10.0, 1, tiny, tiny, 0, 0.0, false),
                 std::logic_error);
}

// Per-bin sums of a numeric feature with a bump of negative gradient in
// bins lo..hi: an interval split picks it out.
struct Bump {
    std::vector<double> g, h;
    double G = 0.0, H = 0.0;
};

Bump bump(size_t n_bins, size_t lo, size_t hi, double depth, double tilt) {
    Bump b;
    for (size_t i = 0; i < n_bins; ++i) {
        b.g.push_back((i >= lo && i <= hi ? -depth : 0.0) + tilt * double(i));
        b.h.push_back(10.0);
        b.G += b.g.back();
        b.H += b.h.back();
    }
    return b;
}

TEST(IntervalSplit, FindsTheBump) {
    BinnedData d = one_column(std::vector<uint16_t>(10, 0), 10, false);
    Bump b = bump(10, 4, 5, 20.0, 0.0);
    SplitCandidate c = best_interval_split(d, 0, b.g, b.h, 3, 0.0, 0.0, b.G, b.H, 1.0, 0.0, 0.0,
                                           1.0, 0.0, 0.0);
    ASSERT_TRUE(c.is_cat_split);
    EXPECT_EQ(c.cat_left_mask, (std::vector<uint64_t>{0x30}));
    EXPECT_EQ(c.bin, 0u);
    // No missing rows: both directions tie, the missing-outside one (listed
    // first) is kept.
    EXPECT_FALSE(c.missing_goes_left);
    EXPECT_EQ(c.gain, newton_gain(b.G, b.H, -40.0, 20.0, 0.0, 80.0, 1.0, 0.0, 0.0));
    EXPECT_EQ(c.left_grad_sum, -40.0);
    EXPECT_EQ(c.left_hess_sum, 20.0);

    // Fewer than 4 bins, or a categorical feature: nothing.
    BinnedData three = one_column({0}, 3, false);
    EXPECT_EQ(best_interval_split(three, 0, b.g, b.h, 3, 0, 0, b.G, b.H, 1, 0, 0, 1, 0, 0).gain,
              -std::numeric_limits<double>::infinity());
    BinnedData cat = one_column({0}, 11, true);
    EXPECT_EQ(best_interval_split(cat, 0, b.g, b.h, 3, 0, 0, b.G, b.H, 1, 0, 0, 1, 0, 0).gain,
              -std::numeric_limits<double>::infinity());
    // A bump at the edge bin never enters an interval.
    Bump edge = bump(10, 0, 1, 20.0, 0.0);
    SplitCandidate e = best_interval_split(d, 0, edge.g, edge.h, 3, 0, 0, edge.G, edge.H, 1, 0, 0,
                                           1, 0, 0);
    if (std::isfinite(e.gain)) {
        EXPECT_EQ(e.cat_left_mask[0] & 1u, 0u);
    }
    // Per-bin lists shorter than the bins are a fault.
    std::vector<double> short_list(5, 1.0);
    EXPECT_THROW(best_interval_split(d, 0, short_list, short_list, 3, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0),
                 std::logic_error);
}

TEST(IntervalSplit, MissingRowsJoinTheSideTheyHelp) {
    BinnedData d = one_column(std::vector<uint16_t>(10, 0), 10, false);
    Bump b = bump(10, 4, 5, 20.0, 0.0);
    // Missing rows that look like the interval go with it (missing left).
    SplitCandidate c = best_interval_split(d, 0, b.g, b.h, 3, -30.0, 10.0, b.G - 30.0, b.H + 10.0,
                                           1.0, 0.0, 0.0, 1.0, 0.0, 0.0);
    ASSERT_TRUE(std::isfinite(c.gain));
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(c.left_grad_sum, -70.0);
    EXPECT_EQ(c.left_hess_sum, 30.0);
}

// The scan returns the interval only when its gain exceeds
// max(best threshold gain, 0) * 1.5 + 1e-12; otherwise the threshold split.
TEST(SplitScan, IntervalReplacesThresholdOnlyWhenClearlyBetter) {
    BinnedData d = one_column(std::vector<uint16_t>(12, 0), 12, false);
    Settings with;
    with.interval = true;
    Settings without;
    bool saw_interval = false, saw_threshold = false;
    for (double depth : {2.0, 5.0, 10.0, 20.0}) {
        for (double tilt : {0.0, 1.0, 3.0, 6.0}) {
            Bump b = bump(12, 5, 7, depth, tilt);
            SplitCandidate plain = scan_hist(d, 0, b.g, b.h, 0, 0, b.G, b.H, without);
            SplitCandidate interval = best_interval_split(d, 0, b.g, b.h, with.seed, 0, 0, b.G, b.H,
                                                          1.0, 0.0, 0.0, 1.0, 0.0, 0.0);
            SplitCandidate got = scan_hist(d, 0, b.g, b.h, 0, 0, b.G, b.H, with);
            if (interval.gain > std::fmax(plain.gain, 0.0) * 1.5 + 1e-12) {
                saw_interval = true;
                expect_same(got, interval, "interval");
            } else {
                saw_threshold = true;
                expect_same(got, plain, "threshold");
            }
            // A monotone constraint never asks for an interval.
            Settings mono = with;
            mono.monotone = 1;
            EXPECT_FALSE(scan_hist(d, 0, b.g, b.h, 0, 0, b.G, b.H, mono).is_cat_split);
        }
    }
    EXPECT_TRUE(saw_interval);
    EXPECT_TRUE(saw_threshold);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The plain scan as first written, each bin tested before it is scored:
// the reference for the blocked scan that lists the bins passing their tests.
SplitCandidate plain_scan_reference(uint64_t f, const std::vector<double>& gs, const std::vector<double>& hs,
                                    uint64_t m, double Gm, double Hm, double G, double H, const Settings& s) {
    const double parent = G * G / (H + s.lambda);
    NeighbourSmoothing smooth;
    double cum_g = 0.0, cum_h = 0.0;
    for (uint64_t j = 0; j + 1 < m; ++j) {
        cum_g += gs[j];
        cum_h += hs[j];
        if (hs[j] == 0.0) continue;
        const double GL = Gm + cum_g, HL = Hm + cum_h, GR = (G - Gm) - cum_g, HR = (H - Hm) - cum_h;
        if (!(HL >= s.mcw && HR >= s.mcw)) continue;
        const double score =
            (GL * GL / (HL + s.lambda) + GR * GR / (HR + s.lambda) - parent) * 0.5 - s.gamma;
        smooth.offer(true, score, j, GL, HL);
    }
    return smooth.finish(f);
}

// Bit equality of two candidates' sums (EXPECT_EQ takes -0.0 for +0.0).
void expect_same_bits(const SplitCandidate& a, const SplitCandidate& b, const std::string& what) {
    expect_same(a, b, what);
    EXPECT_EQ(std::bit_cast<uint64_t>(a.gain), std::bit_cast<uint64_t>(b.gain)) << what;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.left_grad_sum), std::bit_cast<uint64_t>(b.left_grad_sum)) << what;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.left_hess_sum), std::bit_cast<uint64_t>(b.left_hess_sum)) << what;
}

TEST(SplitScan, PlainScanMatchesTheTestFirstLoop) {
    // Slot counts from 2 to 1000 (across the scan's 64-bin blocks and its
    // vector kernel's 8-bin steps), empty bins (up to nine in ten, as in
    // small nodes), bins under the minimum child weight, signed-zero missing
    // sums, a gamma that makes every score negative, all-zero gradients (every
    // score tied at 0: the first wins), and no lambda nor weight (side sums
    // of 0 give infinite and NaN scores, which are skipped): every
    // candidate's bits equal the one-loop scan's, through the histogram scan
    // and through each kernel.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> g(-3.0, 3.0), h(0.0, 2.0), u(0.0, 1.0);
    for (uint32_t slots : {2u, 3u, 9u, 17u, 20u, 64u, 65u, 66u, 80u, 129u, 256u, 1000u})
        for (int trial = 0; trial < 10; ++trial) {
            BinnedData d = one_column({0}, slots, false);
            std::vector<double> gs(slots), hs(slots);
            double G = 0.0, H = 0.0;
            for (uint32_t j = 0; j < slots; ++j) {
                const bool empty = u(rng) < (trial == 6 || trial == 7 ? 0.9 : trial % 2 ? 0.5 : 0.1);
                gs[j] = empty || trial == 8 ? 0.0 : g(rng);
                hs[j] = empty ? 0.0 : trial == 9 ? 1.0 : h(rng);
                G += gs[j];
                H += hs[j];
            }
            Settings s;
            s.lambda = trial < 3 ? 1.0 : 0.0;
            s.mcw = trial == 2 ? H * 0.3 : trial == 9 ? 0.0 : 1e-3;
            s.gamma = trial == 5 ? 1e9 : 0.0;
            const double Gm = trial == 4 ? -0.0 : 0.0;
            const uint64_t m = feature_slot_count(d, 0);
            const std::string what = std::to_string(slots) + " slots, trial " + std::to_string(trial);
            const SplitCandidate want = plain_scan_reference(0, gs, hs, m, Gm, 0.0, G, H, s);
            expect_same_bits(scan_hist(d, 0, gs, hs, Gm, 0.0, G, H, s), want, what);
            const std::span<const double> gv(gs.data(), m), hv(hs.data(), m);
            for (bool portable : {false, true})
                expect_same_bits(plain_threshold_scan(0, gv, hv, Gm, 0.0, G, H, s.lambda, s.gamma, s.mcw, portable),
                                 want, what + (portable ? ", portable" : ", vector"));
        }
}

// The full score's scan with missing mass: each bin scored by split_score
// (the missing-mass penalty its last step here), missing-left then
// missing-right, each offered as it comes.
SplitCandidate missing_scan_reference(uint64_t f, const std::vector<double>& gs, const std::vector<double>& hs,
                                      uint64_t m, double Gm, double Hm, double G, double H, const Settings& s) {
    SplitScoreSettings st;
    st.lambda_reg = s.lambda;
    st.gamma = s.gamma;
    SplitSite site;
    site.feature = f;
    site.n_points = m - 1;
    site.missing_penalty = missing_mass_penalty(H, Hm);
    const double G_nm = G - Gm, H_nm = H - Hm;
    NeighbourSmoothing smooth;
    double cum_g = 0.0, cum_h = 0.0;
    for (uint64_t j = 0; j + 1 < m; ++j) {
        cum_g += gs[j];
        cum_h += hs[j];
        if (hs[j] == 0.0) continue;
        site.k = j;
        for (bool left : {true, false}) {
            const PartitionSums ps = left ? PartitionSums{G, H, Gm + cum_g, Hm + cum_h, G_nm - cum_g, H_nm - cum_h}
                                          : PartitionSums{G, H, cum_g, cum_h, Gm + (G_nm - cum_g), Hm + (H_nm - cum_h)};
            if (!(ps.HL >= s.mcw && ps.HR >= s.mcw)) continue;
            site.missing_left = left;
            smooth.offer(left, split_score(st, ps, site), j, ps.GL, ps.HL);
        }
    }
    return smooth.finish(f);
}

TEST(SplitScan, PlainScanWithMissingMassMatchesTheFullScore) {
    // Missing mass sends every bin's candidate both ways. Rows of one
    // gradient value (counts times 0.5, all sums exact) tie a missing-left
    // and a missing-right candidate whenever their sides hold the same
    // rows, the case where the order of the offers picks the winner, as it
    // does under a gamma so large that every score rounds to the same
    // negative value (the first settled wins: missing-left at a bin both
    // sides share). Besides them random sums, empty bins, bins under the
    // weight, and no lambda nor weight (infinite and NaN scores, skipped). Every candidate's bits equal the full score's
    // one-loop scan, through the histogram scan and through each kernel.
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> g(-3.0, 3.0), h(0.0, 2.0), u(0.0, 1.0);
    std::uniform_int_distribution<int> count(0, 6);
    bool saw_right = false, saw_left = false;
    for (uint32_t slots : {2u, 3u, 9u, 17u, 20u, 64u, 65u, 66u, 80u, 129u, 256u})
        for (int trial = 0; trial < 12; ++trial) {
            BinnedData d = one_column({0}, slots, false);
            std::vector<double> gs(slots), hs(slots);
            const bool tied = trial >= 8;
            double G = 0.0, H = 0.0;
            for (uint32_t j = 0; j < slots; ++j) {
                if (tied) {
                    const int c = count(rng) - (trial == 11 ? 0 : 2);
                    hs[j] = std::max(c, 0);
                    gs[j] = 0.5 * hs[j];
                } else {
                    const bool empty = u(rng) < (trial == 6 || trial == 7 ? 0.9 : trial % 2 ? 0.5 : 0.1);
                    gs[j] = empty ? 0.0 : g(rng);
                    hs[j] = empty ? 0.0 : h(rng);
                }
                G += gs[j];
                H += hs[j];
            }
            const double Hm = tied ? double(count(rng) + 1) : trial == 4 ? 1e-13 : 0.5 + h(rng);
            const double Gm = tied ? 0.5 * Hm : trial == 3 ? 0.0 : g(rng);
            G += Gm;
            H += Hm;
            Settings s;
            s.lambda = trial < 3 || tied ? 1.0 : 0.0;
            s.mcw = trial == 2 ? H * 0.3 : trial == 7 ? 0.0 : 1e-3;
            s.gamma = trial == 5 ? 1e20 : 0.0;
            const uint64_t m = feature_slot_count(d, 0);
            const std::string what = std::to_string(slots) + " slots, trial " + std::to_string(trial);
            const SplitCandidate want = missing_scan_reference(0, gs, hs, m, Gm, Hm, G, H, s);
            (want.missing_goes_left ? saw_left : saw_right) |= std::isfinite(want.gain);
            expect_same_bits(scan_hist(d, 0, gs, hs, Gm, Hm, G, H, s), want, what);
            const std::span<const double> gv(gs.data(), m), hv(hs.data(), m);
            for (bool portable : {false, true})
                expect_same_bits(plain_threshold_scan(0, gv, hv, Gm, Hm, G, H, s.lambda, s.gamma, s.mcw, portable),
                                 want, what + (portable ? ", portable" : ", vector"));
        }
    EXPECT_TRUE(saw_left);
    EXPECT_TRUE(saw_right);
}

}  // namespace
}  // namespace korvane
