/*
 * Checks the split search by running it along different routes that must agree. A small case
 * builder makes random binned columns with gradients tied to them, then offers a search straight
 * from rows and one from a prebuilt histogram. The tests compare a one-thread result with results
 * under larger pools, a whole feature list with one-feature searches, and a batch of nodes with
 * each node searched alone. Histograms, rows and the gradient and hessian totals must describe the
 * same node, so tests that change the rows recompute the totals. Ties are settled by listing
 * order, which is why many cases hold copied columns.
 */
#include "split/best_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "data/binned_fixture.hpp"
#include "grow/grow_fixtures.hpp"
#include "platform/parallel.hpp"
#include "split/category_order.hpp"
#include "split/histogram.hpp"
#include "split/holdout_split.hpp"
#include "split/split_scan.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// A node over random bins whose gradients depend on several features, so
// the per-feature gains differ.
struct SearchCase {
    BinnedData data;
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows;
    std::vector<uint64_t> features;
    // Totals of grad and hess over `rows`. They are passed to the searches as the node's sums, so
    // code that shrinks `rows` has to recompute them.
    double G = 0, H = 0;

    // The columns and the gradient noise use different seeds, `seed` and `seed + 1`. The same
    // arguments rebuild the same case, which lets a test make a second, unmodified copy.
    SearchCase(uint64_t n_rows, uint64_t n_features, uint32_t seed)
        : data(random_columns(n_rows, n_features, 32, seed)),
          grad(normal_values(n_rows, seed + 1)),
          hess(n_rows),
          rows(all_rows(n_rows)) {
        for (uint64_t r = 0; r < n_rows; ++r) {
            // The strength follows f % 3, so features 0 and 3 add nothing, 1 and 4 shift the
            // gradient by 0.02 and 2 and 5 by 0.04. The sign flips between bins 15 and 16, the
            // middle of the 32 bins.
            for (uint64_t f = 0; f < n_features; ++f)
                grad[r] += 0.02 * double(f % 3) * (data.bin_indices[f * n_rows + r] > 15 ? 1 : -1);
            // Hessians cycle through 0.5, 0.75 and 1.0 by row number, so hessian sums are not
            // plain row counts.
            hess[r] = 0.5 + 0.25 * double(r % 3);
            G += grad[r];
            H += hess[r];
        }
        for (uint64_t f = 0; f < n_features; ++f) features.push_back(f);
    }

    // `sg` and `sh` are work buffers with one slot per bin, 32 to match the columns. The trailing
    // 7 is the seed, which the audit test needs again to repeat the held-out estimate.
    SplitCandidate from_rows(std::span<const uint64_t> feats) {
        std::vector<double> sg(32, 0.0), sh(32, 0.0);
        return best_split_from_rows(data, grad, hess, rows, G, H, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0,
                                    feats, sg, sh, 7, {}, 0.0, false);
    }

    // `max_bins` above the 32 bins only pads the columns (long columns
    // take the parallel scan even without the audit).
    NodeHistogram histogram(uint64_t max_bins = 32) {
        // The layout has to be set before building, since it decides how many columns and bins
        // there are. Columns follow the order of `features`, so a later search must be given that
        // same list.
        NodeHistogram h;
        shape_histogram(h, uniform_histogram_layout(features.size(), max_bins));
        build_histograms(data, grad, hess, rows, features, h);
        return h;
    }

    // `features` names the histogram's columns, while `feats` lists the candidates to try and may
    // be shorter or in another order. Row data goes along too, because the held-out audit needs
    // it.
    SplitCandidate from_hist(const NodeHistogram& h, std::span<const uint64_t> feats,
                             std::span<const double> prior = {}) {
        return best_split_from_histograms(h, features, feats, data, grad, hess, rows, G, H, 1.0,
                                          0.0, 0.0, 1.0, 0.0, 0.0, 7, {}, 0.0, false, prior);
    }
};

// Two NaN gains count as equal here, which a plain == would deny. The child sums are not compared;
// identical_candidate below is the stricter check.
bool same_candidate(const SplitCandidate& a, const SplitCandidate& b) {
    return a.feature == b.feature && a.bin == b.bin && a.missing_goes_left == b.missing_goes_left &&
           (a.gain == b.gain || (std::isnan(a.gain) && std::isnan(b.gain)));
}

}  // namespace

TEST(BestSplit, SerialAndParallelAgreeForAnyThreadCount) {
    // 40000 rows x 12 features takes both parallel forms; 3 features stay
    // serial. Each setting once without and once with the held-out audit.
    for (double pessimism : {0.0, 0.05}) {
        // Built afresh from the same seed for each pessimism, so the two passes differ in that
        // setting alone.
        SearchCase c(40000, 12, 3);
        c.data.split_pessimism = pessimism;
        NodeHistogram h = c.histogram(8192);
        SplitCandidate rows1, hist1;
        {
            // The braces end the one-thread pool before the larger pools are opened below.
            platform::PoolScope one(1);
            rows1 = c.from_rows(c.features);
            hist1 = c.from_hist(h, c.features);
        }
        for (std::size_t threads : {2u, 5u, 8u}) {
            platform::PoolScope many(threads);
            EXPECT_TRUE(same_candidate(rows1, c.from_rows(c.features))) << threads;
            EXPECT_TRUE(same_candidate(hist1, c.from_hist(h, c.features))) << threads;
        }
        // The serial walk over the same features finds the same candidate.
        SplitCandidate best = empty_split_candidate(0);
        // One-feature lists leave nothing to share out between features. Starting from the empty
        // candidate and replacing on a strictly larger gain keeps the earlier feature on a tie,
        // which is the rule the full search must match.
        for (uint64_t f : c.features) {
            std::vector<uint64_t> one_feature = {f};
            SplitCandidate s = c.from_rows(one_feature);
            if (s.gain > best.gain) best = s;
        }
        EXPECT_TRUE(same_candidate(rows1, best));
        // Without this, two empty candidates would pass all the comparisons above.
        EXPECT_TRUE(std::isfinite(rows1.gain));
        // Across the row and histogram routes just the chosen feature is compared, not the gain.
        EXPECT_EQ(rows1.feature, hist1.feature);
    }
}

TEST(BestSplit, EmptyListAndTiesKeepTheEarlierFeature) {
    SearchCase c(2000, 3, 5);
    std::vector<uint64_t> none;
    // With nothing to try, the result is the empty candidate: feature 0 with a gain of negative
    // infinity, so any finite gain beats it.
    SplitCandidate e = c.from_rows(none);
    EXPECT_EQ(e.feature, 0u);
    EXPECT_EQ(e.gain, -std::numeric_limits<double>::infinity());

    // Features 3..6 are copies of feature 1: equal gains, the earliest wins
    // in any order of listing, serially and in parallel.
    std::vector<std::vector<uint16_t>> cols;
    // Columns are stored one after another with 2000 rows each, so column f covers the entries
    // from f * 2000 up to (f + 1) * 2000. The gradients stay as they were built from the old
    // columns.
    for (uint64_t f : {0, 1, 2, 1, 1, 1, 1})
        cols.emplace_back(c.data.bin_indices.begin() + f * 2000,
                          c.data.bin_indices.begin() + (f + 1) * 2000);
    c.data = binned_from_columns(cols, 32);
    for (std::size_t threads : {1u, 8u}) {
        platform::PoolScope pool(threads);
        // Feature 5 comes first though 3 is the smallest number, so a search that broke ties by
        // feature number would fail here.
        std::vector<uint64_t> copies = {5, 3, 6, 4};
        std::vector<double> sg(32), sh(32);
        SplitCandidate best = best_split_from_rows(c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0,
                                                   0.0, 0.0, 1.0, 0.0, 0.0, copies, sg, sh, 7, {},
                                                   0.0, false);
        EXPECT_EQ(best.feature, 5u);
    }
}

TEST(BestSplit, HistogramPathColumnsAndPrior) {
    SearchCase c(3000, 6, 9);
    NodeHistogram h = c.histogram();
    SplitCandidate plain = c.from_hist(h, c.features);
    // A candidate not among the histogram's features is skipped; so is one
    // beyond the data.
    std::vector<uint64_t> with_foreign = {99, plain.feature};
    // Feature 99 exists neither in the histogram nor in the six data columns. Skipping it must
    // leave the winner's candidate untouched.
    EXPECT_TRUE(same_candidate(c.from_hist(h, with_foreign), plain));

    // A prior of 1000 on another feature with a positive gain wins the
    // choice; the returned gain stays raw.
    uint64_t other = plain.feature == 0 ? 1 : 0;
    std::vector<uint64_t> just_other = {other};
    SplitCandidate other_alone = c.from_hist(h, just_other);
    // A weight of 1000 raises a positive gain but would push a negative one further down, so the
    // steering check needs this first.
    ASSERT_GT(other_alone.gain, 0.0);
    std::vector<double> prior(c.features.size(), 1.0);
    prior[other] = 1000.0;
    SplitCandidate steered = c.from_hist(h, c.features, prior);
    EXPECT_EQ(steered.feature, other);
    // The prior steers the comparison between features and must not leak into the reported gain,
    // or this would be 1000 times too large.
    EXPECT_EQ(steered.gain, other_alone.gain);
    // A prior shorter than the feature index counts as 1.
    std::vector<double> short_prior = {1.0};
    // Feature 0 gets its explicit 1.0 and features 1 to 5 lie past the end of the list, so the
    // choice equals the search without a prior.
    EXPECT_TRUE(same_candidate(c.from_hist(h, c.features, short_prior), plain));
}

TEST(BestSplit, HeldOutAuditBlendsTheGainDown) {
    SearchCase c(4000, 4, 13);
    // Taken while pessimism is still 0. It serves to pick a feature with a real gain for the
    // audited runs.
    const SplitCandidate raw = c.from_rows(c.features);
    ASSERT_GT(raw.gain, 0.0);
    for (double p : {0.05, 0.5}) {
        c.data.split_pessimism = p;
        std::vector<uint64_t> f = {raw.feature};
        // The scan itself changes with pessimism; compare to it.
        std::vector<double> sg(32), sh(32);
        SplitCandidate scanned = best_split_for_feature_rows(
            raw.feature, c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 7,
            sg, sh, 0, 0.0, false);
        SplitCandidate audited = c.from_rows(f);
        // The seed must be formed exactly as the search forms it, 7 mixed with the feature number.
        // A different seed could hold out other rows, and the exact comparison of gains below
        // would break.
        auto est = holdout_split_estimate(c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0, 0.0, 1.0,
                                          scanned, 7 ^ (raw.feature * 0x9E3779B97F4A7C15ull));
        ASSERT_TRUE(est.has_value());
        const double w = holdout_blend_weight(p);
        // For p = 0.05 the weight is 0.08 + 0.12 = 0.20. For p = 0.5 the formula gives 0.92 and
        // the cap makes it 0.32, so the two values cover both branches.
        EXPECT_EQ(w, std::min(1.6 * p + 0.12, 0.32));
        const double e = est->first + est->second;
        // The min keeps the audit from raising a gain. With a scanned gain of 10 and weight 0.2,
        // an estimate of 5 gives 9, while an estimate of 20 would give 12 and leaves 10.
        EXPECT_EQ(audited.gain, std::min(scanned.gain, (1 - w) * scanned.gain + w * e));
        EXPECT_LE(audited.gain, scanned.gain);
    }
    // 95 rows: no audit, the scan's gain unchanged.
    c.rows.resize(95);
    // The node now has fewer rows, so the old totals would credit the children with gradient and
    // hessian that is no longer there.
    c.G = c.H = 0;
    for (uint32_t r : c.rows) {
        c.G += c.grad[r];
        c.H += c.hess[r];
    }
    std::vector<double> sg(32), sh(32);
    SplitCandidate scanned = best_split_for_feature_rows(0, c.data, c.grad, c.hess, c.rows, c.G,
                                                         c.H, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 7, sg,
                                                         sh, 0, 0.0, false);
    std::vector<uint64_t> f0 = {0};
    // Pessimism is still 0.5 from the last pass of the loop, so the equal gain comes from the row
    // count and not from a disabled audit.
    EXPECT_EQ(c.from_rows(f0).gain, scanned.gain);
    // Without row data the histogram path cannot audit.
    SearchCase d(4000, 4, 13);
    d.data.split_pessimism = 0.5;
    NodeHistogram h = d.histogram();
    // The three empty spans stand in the places of gradients, hessians and rows. The histogram
    // alone is enough for the scan.
    SplitCandidate unaudited = best_split_from_histograms(
        h, d.features, d.features, d.data, {}, {}, {}, d.G, d.H, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 7,
        {}, 0.0, false, {});
    std::vector<uint64_t> one = {unaudited.feature};
    SplitCandidate scan_only = best_split_from_histograms(
        h, d.features, one, d.data, {}, {}, {}, d.G, d.H, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 7, {},
        0.0, false, {});
    EXPECT_EQ(unaudited.gain, scan_only.gain);
    // The same seed rebuilds the same node, and from_hist does pass the rows, so here the audit
    // can act on the winning feature.
    EXPECT_GE(unaudited.gain, d.from_hist(h, one).gain) << "with rows the audit may only lower it";
}

TEST(BestSplit, HonestFeatureCombinesTrainingAndHonestGains) {
    SearchCase c(3000, 4, 17);
    NodeHistogram h = c.histogram();
    // Maps a feature number to its column in the histogram, as hist_feature_split_honest takes the
    // feature by number.
    const std::vector<uint32_t> map = histogram_column_map(c.features, c.data.n_features);
    // Honest rows: the second half of the node, with their own sums.
    std::vector<uint32_t> honest(c.rows.begin() + 1500, c.rows.end());
    // Sums over the honest rows alone. The histogram and c.G, c.H still cover the whole node, so
    // the two sets overlap here.
    double hg = 0, hh = 0;
    for (uint32_t r : honest) {
        hg += c.grad[r];
        hh += c.hess[r];
    }
    // Everything but the mode and the honest gradients is fixed, so differences between runs come
    // from how the two gains are combined.
    auto run = [&](uint8_t mode, std::span<const double> honest_grad) {
        return hist_feature_split_honest(1, map, h, c.data, {}, c.G, c.H, 1.0, 0.0, 1.0, 0.0, 7,
                                         0.0, 0.0, honest_grad, c.hess, honest, hg, hh, mode);
    };
    std::vector<uint64_t> f1 = {1};
    const SplitCandidate train = c.from_hist(h, f1);
    ASSERT_GT(train.gain, 0.0);
    const double g = train.gain;
    // Scores the split found in training on the honest rows, with no new search. This gives the
    // second gain independently of the function under test.
    const double hgain = split_gain_on_rows(c.data, c.grad, c.hess, honest, 1, hg, hh, 1.0, 0.0,
                                            1.0, 0.0, static_cast<uint16_t>(train.bin),
                                            train.missing_goes_left, false, {});
    // A gain that is not finite or is negative becomes 0, which also keeps the square root in mode
    // 1 defined.
    const double b = std::isfinite(hgain) ? std::max(hgain, 0.0) : 0.0;
    // Mode 1 is the geometric mean, 2 the smaller gain, 3 the average and 0 the training gain
    // alone. For g = 8 and b = 2 they give 4, 2, 5 and 8.
    EXPECT_EQ(run(1, c.grad).gain, std::sqrt(g * b));
    EXPECT_EQ(run(2, c.grad).gain, std::min(g, b));
    EXPECT_EQ(run(3, c.grad).gain, (g + b) * 0.5);
    EXPECT_EQ(run(0, c.grad).gain, g);
    EXPECT_EQ(run(1, c.grad).bin, train.bin) << "every other field kept";
    // An honest gain that cannot be formed (one honest row: negative
    // infinity) counts as 0: modes 1 and 2 give 0, mode 3 half the gain.
    const std::vector<uint32_t> one_row = {honest[0]};
    // The honest sums are those of the single row, so they still agree with the row list.
    auto run_one = [&](uint8_t mode) {
        return hist_feature_split_honest(1, map, h, c.data, {}, c.G, c.H, 1.0, 0.0, 1.0, 0.0, 7,
                                         0.0, 0.0, c.grad, c.hess, one_row, c.grad[honest[0]],
                                         c.hess[honest[0]], mode);
    };
    EXPECT_EQ(run_one(1).gain, 0.0);
    EXPECT_EQ(run_one(2).gain, 0.0);
    EXPECT_EQ(run_one(3).gain, g * 0.5);
    // A feature without a column: the empty candidate.
    EXPECT_EQ(hist_feature_split_honest(9, map, h, c.data, {}, c.G, c.H, 1.0, 0.0, 1.0, 0.0, 7,
                                        0.0, 0.0, c.grad, c.hess, honest, hg, hh, 1)
                  .gain,
              -std::numeric_limits<double>::infinity());
}

namespace {

// Compares bytes, so a NaN equals the same NaN while 0.0 and -0.0 differ. The batch has to repeat
// the single search to the last bit.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool identical_candidate(const SplitCandidate& a, const SplitCandidate& b) {
    return a.feature == b.feature && a.bin == b.bin && a.missing_goes_left == b.missing_goes_left &&
           same_bits(a.gain, b.gain) && same_bits(a.left_grad_sum, b.left_grad_sum) &&
           same_bits(a.left_hess_sum, b.left_hess_sum) && a.is_cat_split == b.is_cat_split &&
           a.cat_left_mask == b.cat_left_mask;
}

// One setting of the batched search: what every node shares.
struct BatchSetting {
    const char* name;
    // The settings table fills these by position, so changing the order or adding a field in
    // between silently turns one case into another.
    double l1 = 0.0, gamma = 0.0, random_strength = 0.0, gain_penalty = 0.0, pessimism = 0.0;
    bool monotone = false, prior = false, interval = false;
};

}  // namespace

TEST(BestSplit, BatchedSearchEqualsEachNodesOwnSearch) {
    // Five nodes over one data set: three row ranges with their own
    // histograms, one listing a foreign and a repeated feature, one with no
    // features. Columns 6 and 7 copy column 1 (ties go to the earlier
    // listed), column 2 has missing rows.
    SearchCase c(6000, 6, 21);
    std::vector<std::vector<uint16_t>> cols;
    for (uint64_t f : {0, 1, 2, 3, 4, 5, 1, 1})
        cols.emplace_back(c.data.bin_indices.begin() + f * 6000, c.data.bin_indices.begin() + (f + 1) * 6000);
    // Every seventh row loses its value. This has to happen before the columns are binned into
    // `data` on the next line.
    for (uint64_t r = 0; r < 6000; r += 7) cols[2][r] = MISSING_BIN;
    c.data = binned_from_columns(cols, 32);
    // The case was built with six features. The list must name all eight columns, since
    // histogram() sizes and fills its columns from it.
    c.features = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<std::vector<uint32_t>> node_rows = {
        std::vector<uint32_t>(c.rows.begin(), c.rows.begin() + 3000),
        std::vector<uint32_t>(c.rows.begin() + 3000, c.rows.begin() + 3100),
        std::vector<uint32_t>(c.rows.begin() + 3100, c.rows.end())};
    // There are five lists for three row sets. Nodes 3 and 4 reuse sets 0 and 1 through i % 3
    // below, so nodes with different features also share a histogram.
    const std::vector<std::vector<uint64_t>> node_features = {
        c.features, {7, 6, 1, 3}, {5, 4, 3, 2, 1, 0}, {99, 2, 2, 0}, {}};
    const std::vector<BatchSetting> settings = {
        {"plain"},
        {"l1 gamma", 0.5, 0.3},
        {"noise", 0.0, 0.0, 0.8},
        {"gain penalty", 0.0, 0.0, 0.0, 0.2},
        {"audit", 0.0, 0.0, 0.0, 0.0, 0.05},
        {"monotone", 0.0, 0.0, 0.0, 0.0, 0.0, true},
        {"prior", 0.0, 0.0, 0.0, 0.0, 0.0, false, true},
        {"interval", 0.0, 0.0, 0.0, 0.0, 0.0, false, false, true},
    };
    std::vector<NodeHistogram> hists;
    std::vector<double> G, H;
    for (const auto& rows : node_rows) {
        NodeHistogram h = c.histogram();
        build_histograms(c.data, c.grad, c.hess, rows, c.features, h);
        hists.push_back(std::move(h));
        double g = 0, hs = 0;
        for (uint32_t r : rows) {
            g += c.grad[r];
            hs += c.hess[r];
        }
        G.push_back(g);
        H.push_back(hs);
    }
    for (const BatchSetting& s : settings) {
        c.data.split_pessimism = s.pessimism;
        std::vector<int8_t> monotone;
        // One direction per column. Copies 1 and 6 share -1 while copy 7 has 1, so equal columns
        // can end up with different gains.
        if (s.monotone) monotone = {1, -1, 1, 0, 0, 1, -1, 1};
        std::vector<double> prior;
        // Seven weights for eight features: feature 7 lies past the end and counts as 1.
        if (s.prior) prior = {1.0, 0.5, 3.0, 1.0, 1.0, 2.0, 1.0};
        // Holds what is the same for all nodes. Noise strength, seed and the interval flag are
        // given per node instead.
        const HistogramSearchSettings shared{c.features, c.data, c.grad, c.hess, 1.0, s.l1, s.gamma,
                                             1.0, 0.0, monotone, s.gain_penalty, prior};
        std::vector<NodeHistogramSearch> nodes;
        std::vector<SplitCandidate> expected;
        for (size_t i = 0; i < node_features.size(); ++i) {
            const size_t k = i % node_rows.size();
            // Each node has its own seed, 11 + i, and the single search below must use the same
            // one or the noise case would differ.
            nodes.push_back(NodeHistogramSearch{&hists[k], node_features[i], node_rows[k], G[k], H[k],
                                                s.random_strength, 11 + i, s.interval});
            // Lives until the end of the loop body, so the reference result is computed with one
            // thread.
            platform::PoolScope one(1);
            expected.push_back(best_split_from_histograms(
                hists[k], c.features, node_features[i], c.data, c.grad, c.hess, node_rows[k], G[k],
                H[k], 1.0, s.l1, s.gamma, 1.0, s.random_strength, 0.0, 11 + i, monotone,
                s.gain_penalty, s.interval, prior));
        }
        // Shows that the setting leaves node 0 a real split, so the comparison is not between
        // empty candidates.
        ASSERT_TRUE(std::isfinite(expected[0].gain)) << s.name;
        EXPECT_EQ(expected[4].gain, -std::numeric_limits<double>::infinity()) << s.name;
        for (std::size_t threads : {1u, 3u, 8u}) {
            platform::PoolScope pool(threads);
            // The cap is an argument of the batched call alone; like the thread count it may not
            // change any result.
            for (std::size_t cap : {std::size_t{1}, std::size_t{64}}) {
                const std::vector<SplitCandidate> got = best_splits_from_histograms(nodes, shared, cap);
                ASSERT_EQ(got.size(), nodes.size());
                for (size_t i = 0; i < nodes.size(); ++i)
                    EXPECT_TRUE(identical_candidate(got[i], expected[i]))
                        << s.name << " node " << i << " threads " << threads << " cap " << cap;
            }
        }
    }
    // Copies of one column tie: the first listed wins, in the batch too.
    platform::PoolScope pool(8);
    const HistogramSearchSettings shared{c.features, c.data, c.grad, c.hess, 1.0, 0.0, 0.0, 1.0,
                                         0.0, {}, 0.0, {}};
    const std::vector<uint64_t> copies = {7, 6, 1};
    const NodeHistogramSearch tie{&hists[0], copies, node_rows[0], G[0], H[0], 0.0, 3, false};
    // Wraps the single node in a span of length one, so the batched route is also run with just
    // one node.
    const SplitCandidate won = best_splits_from_histograms(std::span<const NodeHistogramSearch>(&tie, 1), shared, 8)[0];
    ASSERT_GT(won.gain, 0.0);
    EXPECT_EQ(won.feature, 7u);
}

namespace {

// One node of the run-splitting table: which histogram, which features.
struct RunNode {
    const char* name;
    // Index into the histograms, and through them into the matching G and H.
    size_t hist;
    // The order matters: it decides ties, and a feature may be repeated or unknown to the
    // histogram.
    std::vector<uint64_t> features;
};

}  // namespace

TEST(BestSplit, BatchedRunsKeepTheSerialWalksChoice) {
    // Columns 6, 7 and 8 copy column 2 and column 9 copies column 5, so the
    // strongest features tie; a node's features are cut into runs that
    // differ with the thread count, and a tie must still go to the
    // earliest listed, a NaN gain must never win, and a node without a
    // valid split must come back empty.
    SearchCase c(4000, 6, 31);
    std::vector<std::vector<uint16_t>> cols;
    // Columns 10 and 11 copy 0 and 1 as well, which brings the list to twelve features.
    for (uint64_t f : {0, 1, 2, 3, 4, 5, 2, 2, 2, 5, 0, 1})
        cols.emplace_back(c.data.bin_indices.begin() + f * 4000, c.data.bin_indices.begin() + (f + 1) * 4000);
    c.data = binned_from_columns(cols, 32);
    c.features.clear();
    for (uint64_t f = 0; f < 12; ++f) c.features.push_back(f);
    // Histograms: two halves of the rows, two rows of hessian 0.5 (no
    // child reaches the minimum weight of 1), and the first half with NaN
    // in a bin of column 4 and all through column 2.
    const std::vector<std::vector<uint32_t>> rows = {
        std::vector<uint32_t>(c.rows.begin(), c.rows.begin() + 2000),
        std::vector<uint32_t>(c.rows.begin() + 2000, c.rows.end()), {0, 3}, {}};
    std::vector<NodeHistogram> hists;
    std::vector<double> G, H;
    // Stops at three because the fourth histogram is made afterwards as an altered copy of the
    // first.
    for (size_t k = 0; k < 3; ++k) {
        NodeHistogram h = c.histogram();
        build_histograms(c.data, c.grad, c.hess, rows[k], c.features, h);
        hists.push_back(std::move(h));
        double g = 0, hs = 0;
        for (uint32_t r : rows[k]) {
            g += c.grad[r];
            hs += c.hess[r];
        }
        G.push_back(g);
        H.push_back(hs);
    }
    // The copy is taken before any NaN is written, so histogram 0 stays intact for the tie cases.
    hists.push_back(hists[0]);
    G.push_back(G[0]);
    H.push_back(H[0]);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With 32 bins per column, column 4 starts at entry 128, so this is its bin 9. The next line
    // fills column 2, entries 64 to 95.
    hists[3].grad[4 * 32 + 9] = nan;
    std::fill_n(hists[3].grad.begin() + 2 * 32, 32, nan);
    const std::vector<RunNode> table = {
        {"ties across runs", 0, {2, 0, 1, 3, 6, 4, 5, 7, 9, 8, 10, 11}},
        {"ties reversed", 0, {11, 10, 8, 9, 7, 5, 4, 6, 3, 1, 0, 2}},
        {"other half", 1, {5, 9, 0, 1, 2, 3, 4, 6, 7, 8, 10, 11}},
        {"no valid split", 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"NaN gains", 3, {2, 4, 0, 1, 2, 3, 4, 6, 7}},
        {"NaN only", 3, {2, 2, 2, 2, 2}},
        {"one feature", 1, {3}},
        {"no feature", 0, {}},
        {"foreign and repeated", 1, {99, 7, 7, 2, 99, 6, 5, 9, 9, 1, 0, 3, 4}},
    };
    struct PriorCase {
        const char* name;
        std::vector<double> prior;
    };
    const std::vector<PriorCase> priors = {
        {"no prior", {}},
        {"prior favours a late copy", {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 2.0, 1.0, 1.0, 1.0}},
        // A zero prior on feature 0 makes the empty candidate's score NaN:
        // nothing can win.
        {"zero prior on feature 0", {0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},
    };
    for (const PriorCase& pc : priors) {
        const HistogramSearchSettings shared{c.features, c.data, c.grad, c.hess, 1.0, 0.0, 0.0,
                                             1.0, 0.0, {}, 0.0, pc.prior};
        std::vector<NodeHistogramSearch> nodes;
        std::vector<SplitCandidate> expected;
        for (size_t i = 0; i < table.size(); ++i) {
            const size_t k = table[i].hist;
            nodes.push_back(NodeHistogramSearch{&hists[k], table[i].features, rows[std::min<size_t>(k, 2)],
                                                G[k], H[k], 0.0, 5 + i, false});
            platform::PoolScope one(1);
            expected.push_back(best_split_from_histograms(
                hists[k], c.features, table[i].features, c.data, c.grad, c.hess, rows[std::min<size_t>(k, 2)],
                G[k], H[k], 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 5 + i, {}, 0.0, false, pc.prior));
        }
        // The fixture does what the table says.
        const bool no_prior = pc.prior.empty();
        // These winners hold without weights. The first list meets 2 before its copies and the
        // reversed one meets 8 first. In the NaN case column 2 is unusable, so its first intact
        // copy, 6, wins.
        if (no_prior) {
            EXPECT_EQ(expected[0].feature, 2u);
            EXPECT_EQ(expected[1].feature, 8u);
            EXPECT_EQ(expected[4].feature, 6u);
        }
        // Picks out the case that favours feature 8; the size is tested first because the empty
        // prior has no entry 8. Its weight of 2 lets 8 beat the equal copies 2, 6 and 7 listed
        // before it.
        if (pc.prior.size() == 12 && pc.prior[8] == 2.0) {
            EXPECT_EQ(expected[0].feature, 8u);
        }
        // Written as "not greater than 0" so that negative infinity and NaN pass as well.
        EXPECT_FALSE(expected[3].gain > 0.0);
        EXPECT_EQ(expected[5].gain, -std::numeric_limits<double>::infinity());
        EXPECT_EQ(expected[7].gain, -std::numeric_limits<double>::infinity());
        for (std::size_t threads : {1u, 2u, 3u, 5u, 8u}) {
            platform::PoolScope pool(threads);
            for (std::size_t cap : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
                const std::vector<SplitCandidate> got = best_splits_from_histograms(nodes, shared, cap);
                ASSERT_EQ(got.size(), nodes.size());
                for (size_t i = 0; i < nodes.size(); ++i)
                    EXPECT_TRUE(identical_candidate(got[i], expected[i]))
                        << pc.name << ", " << table[i].name << ", threads " << threads << ", cap " << cap;
            }
        }
    }
}

namespace {

// A node whose first column is a category of many levels, each with an
// effect of its own, beside narrower columns (one of them a small
// category with missing rows).
struct WideCategoryCase {
    const char* name;
    uint32_t levels;
    // Share of the wide column's rows without a level.
    double missing_rate;
    uint64_t cat_prototype_bins;  // not 0: the ratio and z-score orderings too
    // `row_share` is the part of the rows that forms the node; at 1.0 the node holds all of them.
    double cat_smooth, min_child_weight, row_share, pessimism;
};

// Gains and child sums are compared by bytes, the rest by value, so even a change in summation
// order that alters the last bit shows up.
bool same_split(const SplitCandidate& a, const SplitCandidate& b) {
    return a.feature == b.feature && std::memcmp(&a.gain, &b.gain, sizeof(double)) == 0 &&
           a.is_cat_split == b.is_cat_split && a.cat_left_mask == b.cat_left_mask &&
           a.missing_goes_left == b.missing_goes_left && a.bin == b.bin &&
           std::memcmp(&a.left_grad_sum, &b.left_grad_sum, sizeof(double)) == 0 &&
           std::memcmp(&a.left_hess_sum, &b.left_hess_sum, sizeof(double)) == 0;
}

}  // namespace

TEST(BestSplit, WideCategoryOrderingTasksKeepTheSerialChoice) {
    const WideCategoryCase cases[] = {
        {"plain", 6000, 0.0, 0, 0.0, 1.0, 1.0, 0.0},
        {"missing rows", 6000, 0.1, 0, 0.0, 1.0, 0.7, 0.0},
        {"all five orderings", 5000, 0.05, 8, 3.0, 0.5, 1.0, 0.0},
        {"one prototype bin", 5000, 0.0, 1, 0.0, 1.0, 0.6, 0.0},
        {"heavy child weight", 8000, 0.0, 0, 10.0, 40.0, 1.0, 0.0},
        {"held-out audit", 4500, 0.02, 0, 0.0, 1.0, 0.8, 0.05},
    };
    for (const WideCategoryCase& wc : cases) {
        const uint64_t n = 30000;
        BinnedData data = make_binned(
            n, {{wc.levels, true, wc.missing_rate}, {32, false, 0.0}, {16, false, 0.1}, {9, true, 0.05}, {64, false, 0.0}},
            11);
        data.cat_prototype_bins = wc.cat_prototype_bins;
        data.split_pessimism = wc.pessimism;
        std::vector<double> g, h;
        random_gradients(n, 3, g, h);
        // One random effect per level, so the best left set depends on the levels' own values and
        // not on their numbering.
        std::vector<double> effect = normal_values(wc.levels, 5);
        for (uint64_t r = 0; r < n; ++r) {
            // Column 0 fills the first n entries, so the row number alone is the index. Column 4
            // starts at 4 * n, as used below.
            const uint16_t b = data.bin_indices[r];
            // The missing marker is not a level and must not be used as an index into `effect`.
            if (b != MISSING_BIN) g[r] += 1.5 * effect[b];
            g[r] += data.bin_indices[4 * n + r] > 40 ? 0.4 : -0.4;
        }
        std::vector<uint32_t> rows;
        // Multiplying wraps at 32 bits and scatters the row numbers, giving a repeatable selection
        // without a random generator. A share of 0.7 keeps remainders below 700; a share of 1.0
        // keeps every row, as the remainder is at most 999.
        for (uint32_t r = 0; r < n; ++r)
            if ((r * 2654435761u) % 1000 < wc.row_share * 1000) rows.push_back(r);
        double G = 0.0, H = 0.0;
        for (uint32_t r : rows) G += g[r], H += h[r];
        // The wide category is feature 0 but stands second here, so its histogram column is 1, the
        // index used for `gs` and `hs` further down.
        const std::vector<uint64_t> features{2, 0, 4, 3, 1};
        NodeHistogram hist;
        // Column widths follow the data here, unlike the uniform layout above, as the columns
        // range from 9 to thousands of bins.
        shape_histogram(hist, histogram_layout(data, features));
        build_histograms(data, g, h, rows, features, hist);
        auto search = [&](std::span<const uint64_t> feats) {
            return best_split_from_histograms(hist, features, feats, data, g, h, rows, G, H, 1.0, 0.0, 0.0,
                                              wc.min_child_weight, 0.0, wc.cat_smooth, 9, {}, 0.0, false, {});
        };
        // The serial walk: one feature a search (fewer than four features
        // are never cut into tasks), the strictly better one kept.
        SplitCandidate serial = empty_split_candidate(0);
        for (uint64_t f : features) {
            const std::vector<uint64_t> one{f};
            SplitCandidate c = search(one);
            if (c.gain > serial.gain) serial = c;
        }
        // Guards against all searches agreeing on an empty candidate.
        EXPECT_TRUE(std::isfinite(serial.gain)) << wc.name;
        for (std::size_t threads : {1u, 3u, 8u}) {
            platform::PoolScope scope(threads);
            EXPECT_TRUE(same_split(search(features), serial)) << wc.name << " threads " << threads;
        }
        // The wide column alone: its kinds' first best is its scan's candidate.
        const std::span<const double> gs = column_grad(hist, 1), hs = column_hess(hist, 1);
        const SplitCandidate whole = best_split_for_feature_hist(
            0, data, gs, hs, 9, hist.missing_grad[1], hist.missing_hess[1], G, H, 1.0, 0.0, 0.0,
            wc.min_child_weight, 0.0, wc.cat_smooth, 0, 0.0, false);
        SplitCandidate by_kind = empty_split_candidate(0);
        // Tries the orderings one at a time in index order. As a later kind must be strictly
        // better, a tie stays with the lower index, and the full scan has to settle ties the same
        // way.
        for (unsigned k = 0; k < CATEGORY_ORDERING_KINDS; ++k) {
            SplitCandidate c = categorical_split_of_kind(0, data, gs, hs, 9, hist.missing_grad[1], hist.missing_hess[1],
                                                         G, H, 1.0, 0.0, 0.0, wc.min_child_weight, 0.0,
                                                         wc.cat_smooth, 0.0, k);
            if (c.gain > by_kind.gain) by_kind = c;
        }
        // Makes sure the comparison that follows is about a real set of levels in `cat_left_mask`
        // and not about two empty results.
        EXPECT_TRUE(whole.is_cat_split) << wc.name;
        EXPECT_TRUE(same_split(by_kind, whole)) << wc.name;
    }
}
