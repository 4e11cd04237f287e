/*
 * Tests the split search over a single feature, numeric or categorical, for multiclass nodes.
 * FeatureSearch prepares a node from fixture rows (sums, parent score, direction) and calls
 * best_split_multi_feature. Its results are compared with a plain full-Hessian scan bit for bit,
 * and with brute-force reference gains within a tolerance. Further tests pin the noise, penalty
 * and shrink formulas, the tie rules, the category mask layout and the faults raised on broken
 * input. FeatureSearch refers to its data by reference, so some tests change the data between runs
 * of the same object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "multi_split_reference.hpp"
#include "multiclass/multi_feature_split.hpp"
#include "multiclass/multi_partition_gain.hpp"
#include "numeric/class_newton.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::HistFixture;
using testing::multi_columns;

// Its negative is the gain of a candidate for which no usable split was found.
const double kInf = std::numeric_limits<double>::infinity();

// Runs best_split_multi_feature on `rows` the way the node search sets it
// up: node sums, direction, and in full-Hessian mode sum p and sum p p^T.
struct FeatureSearch {
    // Both references must outlive this object. Copies share them, so a change to the data reaches
    // the copies too, while rows and settings belong to each copy.
    const ClassRowsFixture& fx;
    const BinnedData& data;
    std::vector<uint32_t> rows;
    MultiSplitSettings settings;
    bool full_hessian = false;
    uint64_t seed = 0;

    // A stride of 0 means the widest feature's bin count; a test passes its own to try one that is
    // too small. Empty products leave the search to work from the class probabilities.
    SplitCandidate run(uint64_t feature, uint64_t stride = 0, std::span<const double> products = {}) const {
        const uint64_t k = fx.k;
        std::vector<double> g, h, ps(k, 0.0), cr(k * k, 0.0);
        fx.node_sums(rows, g, h);
        // The r < fx.n test skips rows outside the data here, so that this loop does not read past
        // probs when a test passes a bad row on purpose.
        for (uint32_t r : rows)
            for (uint64_t i = 0; i < k && r < fx.n; ++i) {
                // Probabilities are stored row by row (r * k + i), unlike gradients and hessians,
                // which are stored class by class (i * n + r).
                ps[i] += fx.probs[r * k + i];
                for (uint64_t j = 0; j < k; ++j) cr[i * k + j] += fx.probs[r * k + i] * fx.probs[r * k + j];
            }
        // Work space for the solve in newton_gain_full.
        std::vector<double> a(k * k), rhs(k);
        MultiNode node;
        node.rows = rows;
        node.grad = g;
        node.hess = h;
        node.prob_sum = ps;
        node.cross = cr;
        node.parent_score = newton_gain_full(g, ps, cr, a, settings.lambda, rhs);
        // The direction has to come from the same Hessian form as the search mode.
        const auto dir = full_hessian ? newton_direction_full(g, ps, cr, settings.lambda)
                                      : newton_direction_diag(g, h, settings.lambda);
        node.direction = dir;
        node.seed = seed;
        node.products = products;
        if (stride == 0)
            for (uint64_t f = 0; f < data.n_features; ++f) stride = std::max(stride, multi_feature_bins(data, f));
        // One histogram row of stride bins for each class; the stride must cover the feature's
        // bins or the search throws.
        HistFixture hist(k, stride);
        return best_split_multi_feature(feature, data, fx.view(), settings, node, hist.view(), full_hessian);
    }
};

std::vector<uint32_t> rows_of(const std::vector<uint16_t>& col) { return testing::every_row(col.size()); }

// The full-Hessian threshold scan written plainly: histograms summed row by
// row, then every threshold and missing side scored with its own two
// solves. The search reuses scores of repeated partitions, solves the two
// sides together, reads the node's gathered products and skips features
// with no admissible threshold; none of it may change a bit.
SplitCandidate plain_full_scan(const FeatureSearch& fs, uint64_t feature, uint64_t n_bins) {
    const ClassRowsFixture& fx = fs.fx;
    const uint64_t k = fx.k, kk = k * k, stride = n_bins;
    // Gradient and hessian histograms are laid out by class, then bin; the probability sums and
    // their products by bin, then class. add_bin below receives them in these layouts.
    std::vector<double> hg(k * stride, 0.0), hh(k * stride, 0.0), hp(stride * k, 0.0), hc(stride * kk, 0.0);
    // Rows missing the feature are summed apart, because each threshold is scored with them on
    // either side.
    std::vector<double> mg(k, 0.0), mh(k, 0.0), mp(k, 0.0), mc(kk, 0.0);
    std::vector<double> g, h, ps(k, 0.0), cr(kk, 0.0);
    fx.node_sums(fs.rows, g, h);
    for (uint32_t r : fs.rows) {
        const uint16_t b = fs.data.bin_indices[feature * fs.data.n_rows + r];
        const bool miss = b == MISSING_BIN;
        const double* p = &fx.probs[r * k];
        for (uint64_t i = 0; i < k; ++i) {
            (miss ? mg[i] : hg[i * stride + b]) += fx.grad[i * fx.n + r];
            (miss ? mh[i] : hh[i * stride + b]) += fx.hess[i * fx.n + r];
            (miss ? mp[i] : hp[b * k + i]) += p[i];
            // Node totals take in each row, missing or not, in the same order as
            // FeatureSearch::run. Floating-point sums depend on that order, and the comparison is
            // bit for bit.
            ps[i] += p[i];
            for (uint64_t j = 0; j < k; ++j) {
                (miss ? mc[i * k + j] : hc[b * kk + i * k + j]) += p[i] * p[j];
                cr[i * k + j] += p[i] * p[j];
            }
        }
    }
    std::vector<double> a(kk), rhs(k);
    MultiGainTerms t = multi_gain_terms(fs.settings, k, h);
    t.full_hessian = true;
    t.parent = newton_gain_full(g, ps, cr, a, fs.settings.lambda, rhs);
    t.node_prob_sum = ps;
    t.node_cross = cr;
    t.missing_penalty = missing_value_penalty(h, mh, k);
    MultiMissingSide miss;
    miss.grad = mg;
    miss.hess = mh;
    miss.prob = mp;
    miss.cross = mc;
    // The missing sums have to be in place first, since this call is given just the node totals.
    miss.set_present(g, h);
    MultiLeftSums left;
    // Cleared once, before the loop: the left side grows from threshold to threshold.
    left.clear_for(k, true);
    MultiSides sd;
    sd.size_for(k, true);
    // A feature with n_bins bins has n_bins - 1 thresholds, and that count goes into the
    // pessimism.
    const double q = pessimism_strength(fs.data.split_pessimism, fs.data.n_features, n_bins - 1);
    const uint64_t hash = split_hash_base(fs.seed, feature);
    SplitCandidate best = empty_split_candidate(feature);
    // The last bin is no threshold, as it would leave no present row on the right. Writing b + 1 <
    // n_bins avoids the unsigned wrap of n_bins - 1 at 0.
    for (uint64_t b = 0; b + 1 < n_bins; ++b) {
        // Adds bin b to what is already on the left, so bins must be visited in ascending order
        // without gaps.
        left.add_bin(b, stride, hg, hh, hp, hc);
        // Pass 0 sends missing rows left, pass 1 sends them right.
        for (int pass = 0; pass < 2; ++pass) {
            fill_pass_sides(t, miss, left, pass, sd);
            // An inadmissible partition is not solved and keeps NaN as its score.
            double score = std::numeric_limits<double>::quiet_NaN();
            if (multi_partition_admissible(t, sd))
                score = newton_gain_full(std::span<const double>(sd.gl), sd.pl, sd.cl, a, fs.settings.lambda, rhs) +
                        newton_gain_full(std::span<const double>(sd.gr), sd.pr, sd.cr, a, fs.settings.lambda, rhs);
            // The position 2 * b + pass gives each threshold and side its own noise; bin 3 with
            // missing right uses 7. The search must number them the same way for the gains to
            // agree.
            const double gain = multi_partition_gain_scored(t, sd, score, q, 0.0, hash + 2 * b + pass);
            // The strict comparison keeps the first of equal gains, which is the lower threshold
            // and, within a threshold, missing left.
            if (!(std::isfinite(gain) && gain > best.gain)) continue;
            best.gain = gain;
            best.bin = b;
            best.missing_goes_left = pass == 0;
        }
    }
    return best;
}

// Compares with EXPECT_EQ rather than a tolerance, so even a changed order of additions in the
// search can fail here.
TEST(MultiFeatureSplit, FullHessianScanEqualsThePlainScanBitForBit) {
    struct Case {
        const char* name;
        uint64_t k, rows;
        uint16_t bins;
        int missing_every;  // 0: no missing rows
        int empty_every;    // bins b with b % empty_every == 1 stay empty (0: none)
        double min_child_weight, random_strength, pessimism;
        bool constant;
    };
    const Case cases[] = {
        {"missing rows", 3, 300, 12, 7, 0, 0.5, 0.0, 0.0, false},
        {"no missing rows", 4, 300, 12, 0, 0, 0.5, 0.0, 0.0, false},
        {"empty bins", 5, 200, 16, 0, 3, 0.2, 0.0, 0.0, false},
        {"empty bins and missing rows", 3, 200, 16, 9, 2, 0.2, 0.0, 0.0, false},
        {"empty bins with noise", 4, 250, 14, 0, 3, 0.2, 0.4, 0.0, false},
        {"pessimism and noise", 3, 250, 10, 6, 4, 0.2, 0.3, 0.05, false},
        {"ten classes", 10, 400, 17, 0, 5, 1.0, 0.0, 0.0, false},
        {"past the stack solves", 30, 150, 6, 8, 0, 0.01, 0.0, 0.0, false},
        {"nothing admissible", 3, 40, 8, 0, 0, 1e9, 0.0, 0.0, false},
        {"constant column", 4, 100, 8, 0, 0, 0.5, 0.0, 0.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed seed per case keeps the columns reproducible.
        std::mt19937 rng(c.k * 131 + c.rows);
        std::vector<uint16_t> col(c.rows);
        for (auto& b : col) {
            uint16_t v = static_cast<uint16_t>(rng() % c.bins);
            // With 16 bins and empty_every 3, bins 1, 4, 7, 10 and 13 are moved down to 0, 3, 6, 9
            // and 12 and so stay empty.
            if (c.empty_every > 0 && v % c.empty_every == 1) v = static_cast<uint16_t>(v - 1);
            b = c.constant ? 3 : c.missing_every > 0 && rng() % c.missing_every == 0 ? MISSING_BIN : v;
        }
        ClassRowsFixture fx(c.k, c.rows, 5 + c.k);
        // The column appears twice, so the feature count that enters the pessimism is 2.
        BinnedData data = multi_columns({col, col}, {c.bins, c.bins}, {false, false});
        data.split_pessimism = c.pessimism;
        FeatureSearch s{fx, data, testing::every_row(c.rows),
                        {0.7, 0.0, c.min_child_weight, c.random_strength, 1.0, 0.0}, true, 19};
        const SplitCandidate want = plain_full_scan(s, 0, c.bins);
        const SplitCandidate got = s.run(0);
        EXPECT_EQ(got.gain, want.gain);
        EXPECT_EQ(got.bin, want.bin);
        EXPECT_EQ(got.missing_goes_left, want.missing_goes_left);
        EXPECT_FALSE(got.is_cat_split);
        // A minimum child weight of 1e9 exceeds what these rows can reach. In the constant column
        // each row is in bin 3, so each threshold leaves one side empty.
        if (std::string(c.name) == "nothing admissible" || c.constant)
            EXPECT_EQ(got.gain, -kInf);
        else
            EXPECT_TRUE(std::isfinite(got.gain));
        // From the node's gathered products (as the node search hands them).
        std::vector<double> products;
        // Gathered for the same rows in the same order as the node, so the second run may differ
        // from the first in speed but not in result.
        gather_node_products(fx.view(), s.rows, products);
        FeatureSearch with_products = s;
        const SplitCandidate via = with_products.run(0, 0, products);
        EXPECT_EQ(via.gain, want.gain);
        EXPECT_EQ(via.bin, want.bin);
        EXPECT_EQ(via.missing_goes_left, want.missing_goes_left);
    }
}

// Pins the noise to known values, so a change to the hash shows up here. The position is 2 * bin +
// pass: the first two cases are bin 3 with missing rows left, then right.
TEST(MultiFeatureSplit, GainNoiseAndHashTable) {
    struct Case {
        uint64_t seed, feature, position;
        double r;
    };
    const std::vector<Case> cases = {
        {1, 2, 2 * 3 + 0, 0.5103846733857759},
        {1, 2, 2 * 3 + 1, 0.0052662348131004},
        {42, 0, 0, 0.7955295428622575},
    };
    for (const auto& c : cases) EXPECT_NEAR(gain_noise(split_hash_base(c.seed, c.feature) + c.position), c.r, 1e-15);
}

// With a third of the hessian missing the expected value is ln 2. Both ends, nothing missing and
// everything missing, give exactly 0.
TEST(MultiFeatureSplit, MissingValuePenalty) {
    // Class hessians total 3, of which 1 on rows missing the feature.
    EXPECT_DOUBLE_EQ(missing_value_penalty(std::vector<double>{1, 2}, std::vector<double>{0.5, 0.5}, 2),
                     0.6931471805599453);
    EXPECT_EQ(missing_value_penalty(std::vector<double>{1, 2}, std::vector<double>{0, 0}, 2), 0.0);
    // Every row missing: no penalty either.
    EXPECT_EQ(missing_value_penalty(std::vector<double>{1, 2}, std::vector<double>{1, 2}, 2), 0.0);
}

// In the excess, 1/3, 1/4 and 1/6 come from the child hessians 2 and 3 and their total 5, each
// plus lambda 1.
TEST(MultiFeatureSplit, LogCountShrinkAndStrengths) {
    // m = 2, lambda 1: excess 0.5 (1/3 + 1/4 - 1/6) = 5/24.
    EXPECT_NEAR(log_count_shrink(3.0, 1.0, 2.0, 3.0, 1.0), 3.0 * 2.0 / 3.0 - 5.0 / 24.0, 1e-15);
    // Gains that are zero, negative or infinite come back unchanged.
    EXPECT_EQ(log_count_shrink(-1.0, 1.0, 2.0, 3.0, 1.0), -1.0);
    EXPECT_EQ(log_count_shrink(0.0, 1.0, 2.0, 3.0, 1.0), 0.0);
    EXPECT_EQ(log_count_shrink(kInf, 1.0, 2.0, 3.0, 1.0), kInf);
    EXPECT_DOUBLE_EQ(pessimism_strength(0.5, 10, 7), 0.5 * std::log(70.0));
    // The logarithm's argument is at least 2, so zero counts give ln 2 instead of the log of 0.
    EXPECT_DOUBLE_EQ(pessimism_strength(0.5, 0, 0), 0.5 * std::log(2.0));
    EXPECT_EQ(pessimism_strength(0.0, 10, 7), 0.0);
    // The audit strength uses the logarithm of its count in the same way, again with ln 2 for a
    // count of 1.
    EXPECT_DOUBLE_EQ(audit_strength(0.25, 127), 0.25 * std::log(127.0));
    EXPECT_DOUBLE_EQ(audit_strength(0.25, 1), 0.25 * std::log(2.0));
}

// In the categorical case one row is missing and could stand alone against category 2, yet the
// search is expected to find nothing: missing rows do not count as a second category.
TEST(MultiFeatureSplit, NoUsableSplitTable) {
    ClassRowsFixture fx(3, 6, 1);
    const uint16_t M = MISSING_BIN;
    struct Case {
        const char* name;
        std::vector<uint16_t> col;
        uint16_t n_bins;
        bool categorical;
    };
    const std::vector<Case> cases = {
        {"one-bin numeric feature", {0, 0, 0, 0, 0, 0}, 1, false},
        {"all rows missing", {M, M, M, M, M, M}, 4, false},
        {"one occupied category", {2, 2, M, 2, 2, 2}, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinnedData data = multi_columns({c.col}, {c.n_bins}, {c.categorical});
        FeatureSearch s{fx, data, rows_of(c.col), {1.0, 0.0, 1e-3, 0.0, 0.0, 0.0}};
        // An explicit stride of 8 covers the largest bin count in the table, 5.
        const SplitCandidate got = s.run(0, 8);
        EXPECT_EQ(got.gain, -kInf);
        EXPECT_EQ(got.feature, 0u);
        EXPECT_EQ(got.bin, 0u);
        EXPECT_TRUE(got.missing_goes_left);
        EXPECT_FALSE(got.is_cat_split);
        EXPECT_TRUE(got.cat_left_mask.empty());
    }
}

// Random nodes: the search's gain is the best over every threshold or
// category subset and missing side, and its own partition scores it.
TEST(MultiFeatureSplit, MatchesBruteForceOnRandomNodes) {
    std::mt19937 rng(11);
    // Counts the nodes that had a finite best gain, so the test cannot pass by skipping nearly
    // everything.
    int checked = 0;
    for (uint64_t k : {1u, 2u, 3u, 5u})
        for (int trial = 0; trial < 12; ++trial) {
            const bool categorical = trial % 2 == 1;
            // Trials 3, 7 and 11 are odd and thus categorical, so full-Hessian mode is tried on
            // category subsets here; numeric thresholds in that mode are covered by the plain scan
            // test.
            const bool full = k >= 3 && trial % 4 == 3;
            const uint64_t n = 20 + rng() % 40;
            // Eight categories is the limit up to which the search tries each subset. Beyond it
            // the gain could fall short of the brute-force best. Numeric columns get 2 to 10 bins.
            const uint16_t n_bins = categorical ? 2 + rng() % 7 : 2 + rng() % 9;  // at most 8 categories
            std::vector<uint16_t> col(n);
            for (auto& b : col) b = rng() % 5 == 0 ? MISSING_BIN : static_cast<uint16_t>(rng() % n_bins);
            ClassRowsFixture fx(k, n, 100 + trial);
            BinnedData data = multi_columns({col}, {n_bins}, {categorical});
            testing::ReferenceSettings ref;
            // The settings repeat with different periods (2, 3 and 5), which mixes their values
            // over the twelve trials.
            ref.lambda = 0.1 + (trial % 3);
            ref.gamma = trial % 3 == 1 ? 0.01 : 0.0;
            ref.gain_penalty = trial % 5 == 2 ? 0.05 : 0.0;
            ref.min_child_weight = trial % 2 ? 0.5 : 1e-10;
            ref.full_hessian = full;
            // The fifth setting alternates between 1 and 2 without being given to the reference,
            // so the best gain must not depend on it here.
            FeatureSearch s{fx, data, testing::every_row(n),
                            {ref.lambda, ref.gamma, ref.min_child_weight, 0.0, 1.0 + trial % 2, ref.gain_penalty},
                            full};
            const SplitCandidate got = s.run(0);
            const double want = testing::reference_best_gain(fx, s.rows, col, n_bins, categorical, ref);
            SCOPED_TRACE(::testing::Message() << "K " << k << " trial " << trial);
            // No admissible partition exists for this node; the search has to agree by returning
            // the empty gain.
            if (!std::isfinite(want)) {
                EXPECT_EQ(got.gain, -kInf);
                continue;
            }
            ASSERT_TRUE(std::isfinite(got.gain));
            EXPECT_NEAR(got.gain, want, 1e-9 * (1.0 + std::fabs(want)));
            // Rescoring the returned candidate's own partition catches a right gain reported with
            // a wrong bin, mask or missing side, which the comparison above would let through.
            const double own = testing::reference_partition_gain(
                fx, s.rows, [&](uint32_t r) { return split_goes_left(got, data, r); }, ref,
                testing::reference_missing_penalty(fx, s.rows, col));
            EXPECT_NEAR(own, got.gain, 1e-9 * (1.0 + std::fabs(want)));
            EXPECT_EQ(got.is_cat_split, categorical);
            ++checked;
        }
    // 4 class counts times 12 trials make 48 nodes, of which more than 30 must have been checked
    // in full.
    EXPECT_GT(checked, 30);
}

TEST(MultiFeatureSplit, NineCategoriesAreCutOnlyAlongOrderings) {
    // With 8 occupied categories every subset is tried, so the search finds
    // the best partition; with 9 only prefix cuts of orderings are scored,
    // which some nodes (here: uneven hessians) miss. Never better than the
    // best partition.
    int nine_missed = 0;
    for (uint32_t seed = 0; seed < 40; ++seed)
        for (uint16_t cats : {8, 9}) {
            std::mt19937 rng(seed);
            std::normal_distribution<double> z;
            std::exponential_distribution<double> e(1.0);
            // Three rows for each category and none missing, so 8 or 9 categories are occupied as
            // intended.
            const uint64_t n = 3 * uint64_t(cats);
            ClassRowsFixture fx(3, n, seed);
            for (auto& x : fx.grad) x = z(rng);
            // The offset 0.05 keeps each hessian positive, while the exponential draw makes them
            // uneven between categories.
            for (auto& x : fx.hess) x = 0.05 + e(rng);
            std::vector<uint16_t> col(n);
            for (uint64_t r = 0; r < n; ++r) col[r] = static_cast<uint16_t>(r % cats);
            BinnedData data = multi_columns({col}, {cats}, {true});
            testing::ReferenceSettings ref;
            FeatureSearch s{fx, data, testing::every_row(n), {1.0, 0.0, 1e-10, 0.0, 0.0, 0.0}};
            const double got = s.run(0).gain;
            const double want = testing::reference_best_gain(fx, s.rows, col, cats, true, ref);
            const double tol = 1e-9 * (1 + std::fabs(want));
            if (cats == 8) {
                EXPECT_NEAR(got, want, tol) << "seed " << seed;
            } else {
                // Each cut of an ordering is itself one of the subsets the reference tries, so the
                // search can equal the best gain but not exceed it.
                EXPECT_LE(got, want + tol);
                nine_missed += got < want - tol;
            }
        }
    // At least one seed must miss the best partition; otherwise nine categories would look the
    // same as the exhaustive case.
    EXPECT_GT(nine_missed, 0);
}

// Dyadic gradients keep every sum exact, so equal gains are truly equal.
struct ExactRows {
    // Placeholder sizes; the constructor replaces the class count, the row count and the arrays.
    ClassRowsFixture fx{2, 0, 0};
    // Takes one gradient vector per class. They must be of equal length, as the row count is read
    // from the first.
    explicit ExactRows(const std::vector<std::vector<double>>& grad_per_class, double hess = 0.25) {
        fx.k = grad_per_class.size();
        fx.n = grad_per_class[0].size();
        fx.grad.clear();
        // Appending class after class gives the i * n + r layout in which gradients are read.
        for (const auto& g : grad_per_class) fx.grad.insert(fx.grad.end(), g.begin(), g.end());
        fx.hess.assign(fx.k * fx.n, hess);
        fx.probs.assign(fx.k * fx.n, 1.0 / double(fx.k));
    }
};

TEST(MultiFeatureSplit, TieRules) {
    // Bins 0, 1, 3 occupied, bin 2 empty: thresholds 1 and 2 give the same
    // partition and the lower wins; with no missing rows both passes tie and
    // missing-left is kept.
    const std::vector<uint16_t> col = {0, 0, 1, 1, 3, 3};
    // Class 0 sums to -4 over bins 0 and 1 and to 2 in bin 3, so the signal changes between those
    // groups and threshold 1 separates them.
    ExactRows ex({{-1, -1, -1, -1, 1, 1}, {1, 1, 1, 1, -1, -1}});
    BinnedData data = multi_columns({col}, {4}, {false});
    FeatureSearch s{ex.fx, data, rows_of(col), {0.5, 0.0, 0.0, 0.0, 0.0, 0.0}};
    const SplitCandidate got = s.run(0);
    EXPECT_EQ(got.bin, 1u);
    EXPECT_TRUE(got.missing_goes_left);
    EXPECT_GT(got.gain, 0.0);

    // Two categories, no missing rows: the single mask puts the first
    // category left; the key ordering puts the second first and would give
    // the mirrored partition with the same gain. Exhaustive (and natural
    // order) win, so bin 0 is on the left.
    const std::vector<uint16_t> cat = {0, 0, 0, 1, 1, 1};
    ExactRows ec({{1, 1, 1, -1, -1, -1}, {-1, -1, -1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}});
    // Declares three bins although just two occur; the empty category must not appear in the left
    // mask.
    BinnedData cdata = multi_columns({cat}, {3}, {true});
    FeatureSearch cs{ec.fx, cdata, rows_of(cat), {0.5, 0.0, 0.0, 0.0, 0.0, 0.0}};
    const SplitCandidate c = cs.run(0);
    ASSERT_TRUE(c.is_cat_split);
    EXPECT_EQ(c.bin, 0u);
    // Bit 0 alone is set, meaning category 0 goes left.
    EXPECT_EQ(c.cat_left_mask, std::vector<uint64_t>{1});
    EXPECT_TRUE(c.missing_goes_left);
}

TEST(MultiFeatureSplit, RandomStrengthScalesOnlyPositiveGains) {
    ClassRowsFixture fx(3, 40, 9);
    std::vector<uint16_t> col(40);
    // Every seventh row is missing, so both sides for missing rows are real choices.
    for (uint64_t r = 0; r < 40; ++r) col[r] = r % 7 == 0 ? MISSING_BIN : static_cast<uint16_t>(r % 6);
    BinnedData data = multi_columns({col}, {6}, {false});
    FeatureSearch plain{fx, data, rows_of(col), {1.0, 0.0, 1e-10, 0.0, 0.0, 0.0}};
    plain.seed = 5;
    const SplitCandidate a = plain.run(0);
    FeatureSearch noisy = plain;
    noisy.settings.random_strength = 0.5;
    const SplitCandidate b = noisy.run(0);
    // The noisy winner's gain is its plain gain times 1 + 0.5 r for its hash.
    const double r = gain_noise(split_hash_base(5, 0) + 2 * b.bin + (b.missing_goes_left ? 0 : 1));
    ASSERT_TRUE(std::isfinite(b.gain));
    testing::ReferenceSettings ref;
    // The noise may pick another winner than the plain run, so the plain gain is recomputed for
    // the noisy winner's own partition.
    const double base = testing::reference_partition_gain(
        fx, plain.rows, [&](uint32_t row) { return split_goes_left(b, data, row); }, ref,
        testing::reference_missing_penalty(fx, plain.rows, col));
    if (base > 0.0) { EXPECT_NEAR(b.gain, base * (1.0 + 0.5 * r), 1e-9); }
    // A gamma so large that every gain is negative: the noise changes nothing.
    FeatureSearch neg = plain, neg_noisy = plain;
    // Scaling a negative gain by 1 + 0.9 r would push it further down by a different amount for
    // each threshold and could change the winner, so equal gain and bin show that it was left
    // alone.
    neg.settings.gamma = neg_noisy.settings.gamma = 100.0;
    neg_noisy.settings.random_strength = 0.9;
    const SplitCandidate n0 = neg.run(0), n1 = neg_noisy.run(0);
    EXPECT_EQ(n0.gain, n1.gain);
    EXPECT_EQ(n0.bin, n1.bin);
    EXPECT_GT(a.gain, n0.gain);
}

TEST(MultiFeatureSplit, PessimismAndAuditShrinkTheGain) {
    ClassRowsFixture fx(3, 60, 21);
    std::vector<uint16_t> col(60);
    for (uint64_t r = 0; r < 60; ++r) col[r] = static_cast<uint16_t>((r * 7) % 5);
    BinnedData data = multi_columns({col}, {5}, {true});
    FeatureSearch s{fx, data, rows_of(col), {1.0, 0.0, 1e-10, 0.0, 0.0, 0.0}};
    const double plain = s.run(0).gain;
    // The shrink leaves gains at or below 0 unchanged, so the strict comparisons below need a
    // positive start.
    ASSERT_GT(plain, 0.0);
    // The search s holds data by reference and sees this change on its next run.
    data.split_pessimism = 0.3;
    const double pess = s.run(0).gain;
    // Set on top of the pessimism, so the last gain carries both reductions and must be the
    // smallest of the three.
    data.cat_audit_strength = 0.3;
    const double both = s.run(0).gain;
    EXPECT_LT(pess, plain);
    EXPECT_LT(both, pess);
}

// With two classes the flag must not change a bit of the gain, although run then passes the
// full-Hessian direction. With three classes the two forms must give different gains.
TEST(MultiFeatureSplit, FullHessianOnlyFromThreeClasses) {
    for (uint64_t k : {2u, 3u}) {
        ClassRowsFixture fx(k, 50, 31);
        std::vector<uint16_t> col(50);
        for (uint64_t r = 0; r < 50; ++r) col[r] = static_cast<uint16_t>((r * 3) % 8);
        BinnedData data = multi_columns({col}, {8}, {false});
        FeatureSearch diag{fx, data, rows_of(col), {1.0, 0.0, 1e-10, 0.0, 0.0, 0.0}};
        FeatureSearch full = diag;
        full.full_hessian = true;
        const double a = diag.run(0).gain, b = full.run(0).gain;
        if (k == 2)
            EXPECT_EQ(a, b);
        else
            EXPECT_NE(a, b);
    }
}

TEST(MultiFeatureSplit, CategoryPastSixtyFourSetsTheSecondWord) {
    // Bins 3, 66 and 68 occupied; class 0 separates bin 66 from the rest.
    std::vector<uint16_t> col;
    std::vector<double> g0, g1;
    for (uint16_t b : {3, 66, 68})
        for (int i = 0; i < 4; ++i) {
            col.push_back(b);
            // Class 0 sums to -4 in bin 66 and to 2 in each of the others, which makes bin 66
            // against the rest the clear split.
            g0.push_back(b == 66 ? -1.0 : 0.5);
            g1.push_back(b == 66 ? 1.0 : -0.5);
        }
    ExactRows ex({g0, g1});
    BinnedData data = multi_columns({col}, {70}, {true});
    FeatureSearch s{ex.fx, data, rows_of(col), {0.5, 0.0, 0.0, 0.0, 0.0, 0.0}};
    const SplitCandidate got = s.run(0);
    ASSERT_TRUE(got.is_cat_split);
    EXPECT_EQ(got.bin, 0u);
    // Category 66 is in word 66 / 64 = 1 at bit 66 % 64 = 2; word 0 stays empty because category 3
    // goes right.
    EXPECT_EQ(got.cat_left_mask, (std::vector<uint64_t>{0, uint64_t{1} << 2}));
    for (uint32_t r = 0; r < col.size(); ++r) EXPECT_EQ(split_goes_left(got, data, r), col[r] == 66);
}

TEST(MultiFeatureSplit, CategoricalOrderingsBeyondEightCategories) {
    // 40 categories (more than 32: natural order skipped, cut positions
    // reduced): the result is still a valid subset whose own partition
    // scores its gain, and never beats the reference's best threshold-free
    // partition of a per-category signal.
    ClassRowsFixture fx(4, 400, 41);
    std::vector<uint16_t> col(400);
    // The values run from 0 to 39, so bin 40 of the 41 declared bins stays empty, and one row in
    // eleven is missing.
    for (uint64_t r = 0; r < 400; ++r) col[r] = r % 11 == 0 ? MISSING_BIN : static_cast<uint16_t>((r * 13) % 40);
    BinnedData data = multi_columns({col}, {41}, {true});
    FeatureSearch s{fx, data, rows_of(col), {1.0, 0.0, 1e-10, 0.0, 1.0, 0.0}};
    const SplitCandidate got = s.run(0);
    ASSERT_TRUE(std::isfinite(got.gain));
    ASSERT_TRUE(got.is_cat_split);
    testing::ReferenceSettings ref;
    // With this many categories the best subset is not known, so the check is that the reported
    // gain belongs to the returned partition.
    const double own = testing::reference_partition_gain(
        fx, s.rows, [&](uint32_t r) { return split_goes_left(got, data, r); }, ref,
        testing::reference_missing_penalty(fx, s.rows, col));
    EXPECT_NEAR(own, got.gain, 1e-9 * (1 + std::fabs(own)));
}

TEST(MultiFeatureSplit, PreconditionsAreInternalFaults) {
    ClassRowsFixture fx(3, 10, 3);
    std::vector<uint16_t> col = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1};
    BinnedData data = multi_columns({col}, {4}, {false});
    FeatureSearch s{fx, data, rows_of(col), {1.0, 0.0, 0.0, 0.0, 0.0, 0.0}};
    EXPECT_THROW(s.run(0, 3), std::logic_error);  // stride below the bin count
    // The data holds feature 0 alone, so index 1 is the first one outside.
    EXPECT_THROW(s.run(1), std::logic_error);     // feature beyond the data
    FeatureSearch bad_row = s;
    // Each fault goes into a fresh copy, so that one broken rule at a time causes the throw. Row
    // 10 is just past the valid rows 0 to 9.
    bad_row.rows.push_back(10);
    EXPECT_THROW(bad_row.run(0), std::logic_error);
    BinnedData bad_bin = data;
    // Bin 7 is neither below the feature's 4 bins nor the missing marker.
    bad_bin.bin_indices[4] = 7;
    FeatureSearch b2{fx, bad_bin, rows_of(col), s.settings};
    EXPECT_THROW(b2.run(0), std::logic_error);
    ClassRowsFixture none(3, 10, 3);
    // Without classes there is nothing to score; the stride is given, so the class count is the
    // one thing out of order.
    none.k = 0;
    FeatureSearch b3{none, data, rows_of(col), s.settings};
    EXPECT_THROW(b3.run(0, 4), std::logic_error);
}

}  // namespace
}  // namespace korvane
