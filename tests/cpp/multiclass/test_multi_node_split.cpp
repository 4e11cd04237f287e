/*
 * Compares the search for a node's best multiclass split with a plain scan that visits features
 * one at a time. NodeSearch bundles one node's inputs: run() calls the library search, while
 * by_features() forms the sums itself and keeps the first best candidate. The two must match
 * exactly, whether the search runs serially, in parallel or on a scratch left over from other
 * nodes. A histogram buffer still full of 7.0 after a search tells that the parallel path was
 * taken. Further tests cover ties, fallbacks to diagonal mode, the held-out audit and rejected
 * inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "multiclass/multi_holdout.hpp"
#include "multiclass/multi_node_split.hpp"
#include "numeric/class_newton.hpp"
#include "platform/parallel.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::HistFixture;
using testing::multi_columns;

// Numeric and categorical columns of n rows with some missing values.
BinnedData mixed_columns(uint64_t n, uint64_t n_features, uint16_t n_bins, uint32_t seed) {
    std::vector<std::vector<uint16_t>> cols(n_features, std::vector<uint16_t>(n));
    std::vector<uint16_t> bins(n_features, n_bins);
    std::vector<bool> cat(n_features, false);
    uint64_t state = seed;
    for (uint64_t f = 0; f < n_features; ++f) {
        // Features 2, 5, 8 and so on are categorical with 6 bins whatever n_bins says, so a call
        // with two features gives numeric columns only.
        cat[f] = f % 3 == 2;
        if (cat[f]) bins[f] = 6;
        for (uint64_t r = 0; r < n; ++r) {
            // The state runs on across features, so the columns differ. The high bits are used
            // because the low bits of such a generator repeat with short periods.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const uint64_t u = state >> 33;
            // About one draw in 17 becomes missing: u = 34 does, while u = 35 with 12 bins gives
            // bin 11.
            cols[f][r] = u % 17 == 0 ? MISSING_BIN : static_cast<uint16_t>(u % bins[f]);
        }
    }
    return multi_columns(cols, bins, cat);
}

// fx and data are references, so both must outlive this object. The tests fill the first four
// members by position, so their order matters.
struct NodeSearch {
    const ClassRowsFixture& fx;
    const BinnedData& data;
    std::vector<uint32_t> rows;
    std::vector<uint64_t> features;
    // The held-out test repeats 1.0 and 1e-3 as literals, so change them together.
    MultiSplitSettings settings{1.0, 0.0, 1e-3, 0.0, 1.0, 0.0};
    bool full_hessian = false;
    JitCatPairConfig jit{};
    uint64_t depth = 1, seed = 77;
    MultiSearchScratch* scratch = nullptr;

    SplitCandidate run(HistFixture& hist) const {
        std::vector<double> g, h;
        fx.node_sums(rows, g, h);
        return best_split_multi(data, fx.view(), settings, rows, features, g, h, hist.view(), seed, full_hessian,
                                jit, depth, scratch);
    }
    SplitCandidate run() const {
        HistFixture hist(fx.k, 16);
        return run(hist);
    }
    // The serial scan written out: each feature in list order, strictly
    // greater replaces.
    // In full-Hessian mode with the node's p and p p^T sums formed here, and
    // without the node's gathered copies (each feature sums its own rows).
    SplitCandidate by_features() const {
        const uint64_t k = fx.k;
        std::vector<double> g, h, ps(k, 0.0), cr(k * k, 0.0), a(k * k), rhs(k);
        fx.node_sums(rows, g, h);
        for (uint32_t r : rows)
            for (uint64_t i = 0; i < k; ++i) {
                // Probabilities are stored row by row (r * K + i), unlike the gradients, which are
                // stored class by class.
                ps[i] += fx.probs[r * k + i];
                for (uint64_t j = 0; j < k; ++j) cr[i * k + j] += fx.probs[r * k + i] * fx.probs[r * k + j];
            }
        const auto dir = full_hessian ? newton_direction_full(g, ps, cr, settings.lambda)
                                      : newton_direction_diag(g, h, settings.lambda);
        const double parent = full_hessian ? newton_gain_full(g, ps, cr, a, settings.lambda, rhs) : 0.0;
        MultiNode node{rows, g, h, ps, cr, dir, parent, seed, {}, {}};
        HistFixture hist(k, 16);
        SplitCandidate best = empty_split_candidate();
        for (uint64_t f : features) {
            SplitCandidate c =
                best_split_multi_feature(f, data, fx.view(), settings, node, hist.view(), full_hessian);
            // An equal gain keeps the earlier feature, and a NaN gain never wins. No held-out
            // audit is applied here, and the audit test relies on that for its unaudited gain.
            if (c.gain > best.gain) best = c;
        }
        return best;
    }
};

// Gains are compared exactly, not within a tolerance, so a different order of floating-point
// additions between the paths can fail here.
void expect_same(const SplitCandidate& a, const SplitCandidate& b) {
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.feature, b.feature);
    EXPECT_EQ(a.bin, b.bin);
    EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
    EXPECT_EQ(a.is_cat_split, b.is_cat_split);
    EXPECT_EQ(a.cat_left_mask, b.cat_left_mask);
}

// Relies on the fixture's gradients starting at 7.0; a search that writes its sums into them
// leaves other values.
bool untouched(const HistFixture& h) {
    for (double x : h.grad)
        if (x != 7.0) return false;
    return true;
}

TEST(MultiNodeSplit, SerialAndParallelPathsGiveTheSerialCandidate) {
    struct Case {
        uint64_t classes, features, rows;
        bool full, parallel;
    };
    // Full-Hessian work per feature: (rows + 16 K) K^2 against 2^20 / features.
    const std::vector<Case> cases = {
        {3, 3, 40000, false, false},  // fewer than 4 features
        {3, 4, 24999, false, false},  // 99,996 feature-rows
        {3, 4, 25000, false, true},   // 100,000
        {3, 4, 29079, true, false},   // 262,143 of 262,144
        {3, 4, 29080, true, true},    // 262,152
        {3, 6, 25000, true, true},
        {6, 8, 4000, true, true},     // 147,456 of 131,072
        {6, 3, 9000, true, false},    // fewer than 4 features
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "K " << c.classes << ", " << c.features << " x " << c.rows
                                          << (c.full ? " full" : ""));
        ClassRowsFixture fx(c.classes, c.rows, 5);
        BinnedData data = mixed_columns(c.rows, c.features, 12, 3);
        NodeSearch s{fx, data, testing::every_row(c.rows), {}};
        for (uint64_t f = 0; f < c.features; ++f) s.features.push_back(f);
        s.full_hessian = c.full;
        HistFixture hist(c.classes, 16);
        const SplitCandidate got = s.run(hist);
        EXPECT_EQ(untouched(hist), c.parallel);
        expect_same(got, s.by_features());
        SplitCandidate one, all;
        {
            // Each scope closes before the next opens, so the searches run on pools of one and
            // then eight; the candidate must not depend on the size.
            platform::PoolScope pool(1);
            one = s.run();
        }
        {
            platform::PoolScope pool(8);
            all = s.run();
        }
        expect_same(one, all);
        expect_same(one, got);
        // The coupled score of these random rows may gain nothing.
        if (c.full)
            EXPECT_TRUE(std::isfinite(got.gain));
        else
            EXPECT_GT(got.gain, 0.0);
    }
}

// One scratch carried from node to node, as a grower does: stale sums of
// an earlier node, another class count, a chunk made without the
// categorical histograms that a later node needs; each search must still
// give the candidate the plain feature-by-feature scan gives.
TEST(MultiNodeSplit, ReusedScratchGivesEachNodesOwnCandidate) {
    struct Case {
        uint64_t classes, features, rows, first_row;
        bool full, numeric_only;
    };
    // Every case is sized for the parallel path. In the first, dropping features 2 and 5 leaves 6,
    // so 5,096 * 36 = 183,456 stands against about 174,763. The second has 3,696 * 36 = 133,056
    // against 131,072, and below 3,545 rows it would turn serial.
    const std::vector<Case> cases = {
        {6, 8, 5000, 0, true, true},       // chunks made without categorical parts
        {6, 8, 3600, 500, true, false},    // now they are needed
        {6, 8, 13000, 0, false, false},    // diagonal mode on the same chunks
        {4, 12, 6000, 100, true, false},   // another K: chunks remade
        {4, 12, 9000, 0, true, true},
        {6, 8, 5000, 0, true, true},       // back to the first node
    };
    MultiSearchScratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "K " << c.classes << ", " << c.features << " x " << c.rows
                                          << (c.full ? " full" : "") << (c.numeric_only ? " numeric" : ""));
        ClassRowsFixture fx(c.classes, c.first_row + c.rows, 9);
        BinnedData data = mixed_columns(c.first_row + c.rows, c.features, 12, 4);
        std::vector<uint32_t> rows;
        // Starting at first_row makes row ids differ from list positions, so mixing up the two
        // would change the sums.
        for (uint64_t r = c.first_row; r < c.first_row + c.rows; ++r) rows.push_back(static_cast<uint32_t>(r));
        NodeSearch s{fx, data, rows, {}};
        for (uint64_t f = 0; f < c.features; ++f)
            if (!c.numeric_only || !data.is_categorical[f]) s.features.push_back(f);
        s.full_hessian = c.full;
        s.scratch = &scratch;
        HistFixture hist(c.classes, 16);
        const SplitCandidate got = s.run(hist);
        EXPECT_TRUE(untouched(hist));  // the parallel path, on the scratch's chunks
        expect_same(got, s.by_features());
        s.scratch = nullptr;
        expect_same(got, s.run());
    }
}

TEST(MultiNodeSplit, EqualGainsGoToTheFirstListedFeature) {
    // With 4 features, 200 rows stay serial while 30,000 give 120,000 feature-rows and go
    // parallel, so the tie rule is checked on both paths.
    for (uint64_t n : {200u, 30000u}) {
        ClassRowsFixture fx(3, n, 6);
        BinnedData base = mixed_columns(n, 4, 10, 8);
        // Features 1 and 3 copy feature 0's column; 2 is constant.
        BinnedData data = base;
        for (uint64_t f : {1u, 3u})
            std::copy(base.bin_indices.begin(), base.bin_indices.begin() + n, data.bin_indices.begin() + f * n);
        std::fill(data.bin_indices.begin() + 2 * n, data.bin_indices.begin() + 3 * n, uint16_t{0});
        // Features 3, 1 and 0 hold equal columns and tie; 3 must win as the first in the list,
        // though 0 has the lowest index.
        NodeSearch s{fx, data, testing::every_row(n), {3, 1, 0, 2}};
        const SplitCandidate got = s.run();
        EXPECT_EQ(got.feature, 3u);
        expect_same(got, s.by_features());
    }
}

TEST(MultiNodeSplit, EmptyFeatureListAndTwoClassFullRequest) {
    ClassRowsFixture fx(2, 100, 9);
    BinnedData data = mixed_columns(100, 3, 8, 1);
    NodeSearch s{fx, data, testing::every_row(100), {}};
    const SplitCandidate none = s.run();
    EXPECT_EQ(none.gain, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(none.feature, 0u);
    s.features = {0, 1, 2};
    const SplitCandidate diag = s.run();
    s.full_hessian = true;  // needs K >= 3: still diagonal
    expect_same(s.run(), diag);
    // K >= 3 without a long enough probability array: diagonal too.
    ClassRowsFixture fx3(3, 100, 9);
    NodeSearch s3{fx3, data, testing::every_row(100), {0, 1, 2}};
    const SplitCandidate d3 = s3.run();
    ClassRowsFixture short_probs = fx3;
    // Three classes and 100 rows need 300 probabilities, so 299 is one short.
    short_probs.probs.resize(299);
    NodeSearch s3f{short_probs, data, testing::every_row(100), {0, 1, 2}};
    s3f.full_hessian = true;
    expect_same(s3f.run(), d3);
}

TEST(MultiNodeSplit, HeldOutAuditFromNinetySixRows) {
    for (uint64_t n : {95u, 96u, 500u}) {
        SCOPED_TRACE(n);
        ClassRowsFixture fx(3, n, 12);
        BinnedData data = mixed_columns(n, 3, 8, 4);
        data.split_pessimism = 0.05;
        NodeSearch s{fx, data, testing::every_row(n), {0, 1, 2}};
        const SplitCandidate plain = s.by_features();
        const SplitCandidate got = s.run();
        // The audit leaves a non-positive gain alone, which would make the comparison below prove
        // nothing.
        ASSERT_GT(plain.gain, 0.0);
        const double audited = holdout_audit_multi(data, fx.grad, fx.hess, 3, n, s.rows, plain, 1.0, 1e-3,
                                                   s.depth, s.seed);
        // The audit is expected on the plain scan's winner, with the search's own depth and seed,
        // since these decide how the rows are halved.
        EXPECT_EQ(got.gain, n < 96 ? plain.gain : audited);
    }
}

TEST(MultiNodeSplit, PreconditionsAreInternalFaults) {
    ClassRowsFixture fx(3, 50, 1);
    BinnedData data = mixed_columns(50, 2, 8, 1);
    // Only features 0 and 1 exist, so index 5 is out of range.
    NodeSearch s{fx, data, testing::every_row(50), {0, 5}};
    EXPECT_THROW(s.run(), std::logic_error);
    NodeSearch r{fx, data, {0, 1, 50}, {0}};
    EXPECT_THROW(r.run(), std::logic_error);
    // run() forms the sums itself, so the search is called directly here to pass two sums for
    // three classes.
    std::vector<double> g(2), h(2);
    HistFixture hist(3, 16);
    EXPECT_THROW(best_split_multi(data, fx.view(), {}, s.rows, std::vector<uint64_t>{0}, g, h, hist.view(), 0,
                                  false, JitCatPairConfig{}, 0),
                 std::logic_error);
}

}  // namespace
}  // namespace korvane
