/*
 * Checks how categories are ordered by a class projection and how the cuts of such an order are
 * scored. The fixture draws random class histograms, derives the node totals and parent score from
 * them, and hands them to evaluate_feature_multi through a context whose best split is read back
 * afterwards. Expected gains are recomputed directly from the histograms. The remaining tests
 * cover the comparison and the two sorts, including ties, NaN and bad indices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "multiclass/category_projection.hpp"
#include "split/category_order.hpp"

namespace korvane {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One feature's class histograms over n items (bins 0..n-1), K classes, no
// missing rows, and the context evaluate_feature_multi reads.
struct OrderingFixture {
    uint64_t k, n;
    // Histograms are class-major: class c, bin b sits at c * n + b. The key holds one value per
    // bin.
    std::vector<double> hg, hh, node_grad, node_hess, zeros, key;
    MultiMissingSide missing;
    MultiGainTerms terms;
    BinnedData data;
    MultiSplitBest best;

    OrderingFixture(uint64_t classes, uint64_t items, uint32_t seed) : k(classes), n(items) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> z(0.0, 1.0);
        hg.resize(k * n);
        hh.resize(k * n);
        for (auto& x : hg) x = z(rng);
        // At least 0.5, so the key's division and every gain denominator stay well above zero.
        for (auto& x : hh) x = 0.5 + std::fabs(z(rng));
        node_grad.assign(k, 0.0);
        node_hess.assign(k, 0.0);
        for (uint64_t c = 0; c < k; ++c)
            for (uint64_t b = 0; b < n; ++b) {
                node_grad[c] += hg[c * n + b];
                node_hess[c] += hh[c * n + b];
            }
        zeros.assign(k, 0.0);
        key.resize(n);
        // The first n entries belong to class 0, so the key is the gradient to hessian ratio of
        // that class alone.
        for (uint64_t b = 0; b < n; ++b) key[b] = hg[b] / hh[b];
        missing.grad = zeros;
        missing.hess = zeros;
        // With zero missing sums the present rows are the whole node, so the node totals have to
        // be summed before this call.
        missing.set_present(node_grad, node_hess);
        terms.k = k;
        terms.lambda = 1.0;
        terms.node_hess = node_hess;
        // The 1.0 is terms.lambda written out; cut_gain uses the same constant, and changing one
        // without the others breaks the expected gains.
        for (uint64_t c = 0; c < k; ++c) terms.parent += node_grad[c] * node_grad[c] / (1.0 + node_hess[c]);
        data.n_features = 1;
    }

    // The context points into the fixture, which must outlive it. Every context shares the same
    // best, so a second evaluation on one fixture starts from the result of the first.
    OrderingEvalContext context() {
        OrderingEvalContext ctx;
        ctx.stride = n;
        ctx.hist_grad = hg;
        ctx.hist_hess = hh;
        ctx.missing = &missing;
        ctx.terms = &terms;
        ctx.data = &data;
        ctx.smoothed_projected_mean = key;
        ctx.best = &best;
        return ctx;
    }

    // The diagonal gain of sending order[0..=i] left, from the histograms.
    double cut_gain(const std::vector<uint64_t>& order, uint64_t i) const {
        std::vector<double> gl(k, 0.0), hl(k, 0.0);
        for (uint64_t j = 0; j <= i; ++j)
            for (uint64_t c = 0; c < k; ++c) {
                gl[c] += hg[c * n + order[j]];
                hl[c] += hh[c * n + order[j]];
            }
        double s = 0.0;
        for (uint64_t c = 0; c < k; ++c) {
            // The right side is the node minus the left side, which holds only because no rows are
            // missing.
            const double gr = node_grad[c] - gl[c], hr = node_hess[c] - hl[c];
            s += gl[c] * gl[c] / (hl[c] + 1.0) + gr * gr / (hr + 1.0);
        }
        return 0.5 * (s - terms.parent);
    }
};

TEST(CategoryProjection, TwoItemsScoreOneCutOneItemNone) {
    OrderingFixture fx(3, 2, 1);
    // A single item leaves nothing for the right side, so no cut exists and the gain keeps its
    // initial minus infinity.
    evaluate_feature_multi(fx.context(), std::vector<uint64_t>{1});
    EXPECT_EQ(fx.best.gain, -std::numeric_limits<double>::infinity());
    const std::vector<uint64_t> order = {1, 0};
    evaluate_feature_multi(fx.context(), order);
    ASSERT_TRUE(fx.best.categorical);
    // prefix_end is inclusive: 0 sends order[0], category 1, left and category 0 right.
    EXPECT_EQ(fx.best.prefix_end, 0u);
    EXPECT_EQ(fx.best.order, order);
    EXPECT_TRUE(fx.best.missing_goes_left);  // no missing rows: both passes tie
    EXPECT_NEAR(fx.best.gain, fx.cut_gain(order, 0), 1e-12);
}

TEST(CategoryProjection, WhichCutsAreScored) {
    // Up to 32 items, or a group target at least the item count, scores
    // every cut; otherwise only the cuts coarse_bin_groups flags.
    struct Case {
        uint64_t items, prototype_bins;
        bool every_cut, some_skipped;
    };
    // With 60 items and target 2 some cuts must be skipped. Target 0 is compared with the flagged
    // cuts too, but without demanding that skipping changes the result.
    for (const Case& c : std::vector<Case>{{32, 0, true, false}, {60, 60, true, false}, {60, 2, false, true},
                                           {60, 0, false, false}}) {
        SCOPED_TRACE(::testing::Message() << c.items << " items, target " << c.prototype_bins);
        // For a single seed the best cut may happen to be a flagged one, so the difference is
        // collected over six seeds and needs to show up once.
        bool flagged_differs = false;
        for (uint32_t seed = 0; seed < 6; ++seed) {
            OrderingFixture fx(3, c.items, 10 + seed);
            fx.data.cat_prototype_bins = c.prototype_bins;
            std::vector<uint64_t> order(c.items);
            std::iota(order.begin(), order.end(), uint64_t{0});
            evaluate_feature_multi(fx.context(), order);
            std::vector<CategoryStat> recs;
            for (uint64_t b : order) {
                double w = 0.0;
                for (uint64_t q = 0; q < fx.k; ++q) w += fx.hh[q * fx.n + b];
                // Weight is the bin's hessian over all classes, and the middle value is weight
                // times key, so dividing the two gives the key back. These records must match what
                // the search groups by, or the flags would describe other cuts.
                recs.push_back({b, w * fx.key[b], w});
            }
            const auto flags = coarse_bin_groups(recs, c.prototype_bins);
            double every = -1e300, flagged = -1e300;
            // Stops before the last item, since a cut there would leave the right side empty.
            for (uint64_t i = 0; i + 1 < c.items; ++i) {
                every = std::max(every, fx.cut_gain(order, i));
                if (flags[i]) flagged = std::max(flagged, fx.cut_gain(order, i));
            }
            const double want = c.every_cut ? every : flagged;
            EXPECT_NEAR(fx.best.gain, want, 1e-9 * (1 + std::fabs(want)));
            // Equal gains alone would not show which cut was chosen, so the chosen one must be
            // flagged as well.
            EXPECT_TRUE(c.every_cut || flags[fx.best.prefix_end]);
            flagged_differs = flagged_differs || flagged < every;
        }
        if (c.some_skipped) { EXPECT_TRUE(flagged_differs); }
    }
}

TEST(CategoryProjection, CompareByProjectionTable) {
    // Items 0..3, K 2: rows and tie values.
    const std::vector<double> rows = {1, 0, 0, 1, 1, 0, kNaN, 0};
    const std::vector<double> tie = {0.5, 0.2, 0.1, 0.0};
    struct Case {
        const char* name;
        std::vector<double> v;
        uint64_t a, b;
        bool before;
    };
    // Rows are item-major, so direction {1, 0} projects items 0 and 2 to 1 and item 1 to 0. Items
    // 2 and 0 are then settled by ties 0.1 < 0.5, while item 3, whose projection is NaN, precedes
    // item 1 by 0.0 < 0.2.
    const std::vector<Case> cases = {
        {"smaller projection first", {0, 1}, 0, 1, true},
        {"larger projection after", {0, 1}, 1, 0, false},
        {"equal projection: smaller tie first", {1, 0}, 2, 0, true},
        {"equal projection, larger tie", {1, 0}, 0, 2, false},
        {"NaN projection falls to the tie", {1, 0}, 3, 1, true},
        {"direction shorter than K projects its own length", {1}, 1, 0, true},
        {"empty direction: ties only", {}, 3, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compare_by_projection(2, c.v, rows, tie, c.a, c.b), c.before);
    }
}

TEST(CategoryProjection, SortsAreStableAndSurviveNaN) {
    for (uint64_t n : {5u, 20u, 21u, 37u}) {
        std::vector<double> rows(n * 3), tie(n), values(n);
        for (uint64_t i = 0; i < n; ++i) {
            // Only the values 0, 1 and 2 occur, so many projections are equal and the tie values,
            // some of them NaN, decide.
            for (uint64_t c = 0; c < 3; ++c) rows[i * 3 + c] = double((i * (c + 2)) % 3);
            tie[i] = i % 4 == 1 ? kNaN : double(i % 2);
            values[i] = i % 6 == 2 ? kNaN : double((i * 7) % 4);
        }
        rows[3] = kNaN;
        std::vector<uint64_t> a(n), b(n);
        std::iota(a.begin(), a.end(), uint64_t{0});
        std::iota(b.begin(), b.end(), uint64_t{0});
        sort_by_projection(a, 3, rows, tie, std::vector<double>{1, -1, 0});
        argsort_by_value(b, values);
        // NaN leaves no meaningful order to assert, so this only checks that each result is still
        // a permutation, with no index lost or repeated.
        for (auto* v : {&a, &b}) {
            std::vector<uint64_t> sorted = *v;
            std::sort(sorted.begin(), sorted.end());
            for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);
        }
        // Without NaN: ascending, ties in input order.
        for (auto& x : values)
            if (std::isnan(x)) x = 1.5;
        // The sort works in place, so the indices are reset to make input order equal to index
        // order; the stability check below relies on that.
        std::iota(b.begin(), b.end(), uint64_t{0});
        argsort_by_value(b, values);
        for (size_t j = 1; j < n; ++j) {
            EXPECT_LE(values[b[j - 1]], values[b[j]]);
            if (values[b[j - 1]] == values[b[j]]) { EXPECT_LT(b[j - 1], b[j]); }
        }
    }
    // Equal projections and equal ties keep the input order.
    std::vector<uint64_t> idx = {4, 2, 0, 3, 1};
    // Starts from a shuffled order, so falling back to comparing indices would show up as 0, 1, 2,
    // 3, 4.
    sort_by_projection(idx, 1, std::vector<double>(5, 1.0), std::vector<double>(5, 0.0), std::vector<double>{1});
    EXPECT_EQ(idx, (std::vector<uint64_t>{4, 2, 0, 3, 1}));
    // Index 9 lies past the three values, and both sorts must throw instead of reading there.
    std::vector<uint64_t> out_of_range = {0, 9};
    EXPECT_THROW(argsort_by_value(out_of_range, std::vector<double>(3, 0.0)), std::logic_error);
    EXPECT_THROW(sort_by_projection(out_of_range, 1, std::vector<double>(3, 0.0), std::vector<double>(3, 0.0),
                                    std::vector<double>{1}),
                 std::logic_error);
}

}  // namespace
}  // namespace korvane
