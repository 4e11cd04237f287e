#include "split/extra_trees_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "data/binning.hpp"
#include "grow/grow_fixtures.hpp"
#include "platform/parallel.hpp"
#include "split/histogram.hpp"
#include "split/split_gain.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// One node: the data, per-row gradients with unit hessians, all rows.
struct Node {
    BinnedData data;
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows;
    double G = 0.0, H = 0.0;

    Node(BinnedData d, std::vector<double> g) : data(std::move(d)), grad(std::move(g)) {
        hess.assign(grad.size(), 1.0);
        rows = all_rows(grad.size());
        for (double v : grad) G += v;
        H = double(grad.size());
    }

    SplitCandidate search(std::vector<uint64_t> features, uint64_t seed,
                          std::vector<int8_t> monotone = {}, double mcw = 1.0) const {
        std::vector<double> sg(64, 0.0), sh(64, 0.0);
        return best_split_extra_trees(data, grad, hess, rows, G, H, 1.0, 0.0, mcw, features, sg,
                                      sh, seed, monotone);
    }
};

// Marks the first feature of `d` categorical with `n_categories` bins
// (edges n_categories - 1, one slot per category).
void make_categorical(BinnedData& d, uint64_t f, uint64_t n_categories) {
    d.is_categorical[f] = true;
    d.bin_edges[f].resize(n_categories - 1);
}

}  // namespace

// The hashes written out by hand (wrapping 64-bit arithmetic).
TEST(ExtraTreesSplit, DrawIndexAndCutSizeByHand) {
    struct Draw {
        uint64_t p, seed, j, n, expected;
    };
    const Draw draws[] = {
        {0, 0, 0, 7, 0}, {0, 0, 1, 7, 2}, {3, 42, 2, 7, 5},
        {1, (uint64_t{1} << 63) + 5, 0, 255, 216}, {5, 123456789, 1, 1000, 417},
    };
    for (const Draw& d : draws)
        EXPECT_EQ(extra_trees_threshold_index(d.p, d.seed, d.j, d.n), d.expected)
            << d.p << " " << d.seed << " " << d.j;
    const Draw cuts[] = {
        {0, 0, 0, 5, 1}, {2, 42, 1, 5, 4}, {1, (uint64_t{1} << 63) + 5, 2, 9, 8}, {0, 7, 0, 2, 1},
    };
    for (const Draw& c : cuts)
        EXPECT_EQ(extra_trees_cut_size(c.p, c.seed, c.j, c.n), c.expected) << c.p << " " << c.seed;
}

// With every threshold drawable, the winner is the best of the drawn ones,
// scored by the Newton gain of its partition.
TEST(ExtraTreesSplit, WinnerIsTheBestDrawnThreshold) {
    std::vector<uint16_t> col;
    std::vector<double> g;
    for (int k = 0; k < 6; ++k)
        for (uint16_t b = 0; b < 8; ++b) {
            col.push_back(b);
            g.push_back(double(b * b % 5) - 2.0 + 0.1 * k);
        }
    Node node(binned_from_columns({col}, 8), g);
    for (uint64_t seed : {0ull, 1ull, 29ull, 1234567ull}) {
        const SplitCandidate c = node.search({0}, seed);
        ASSERT_TRUE(std::isfinite(c.gain));
        std::set<uint64_t> drawn;
        for (uint64_t j = 0; j < 3; ++j) drawn.insert(extra_trees_threshold_index(0, seed, j, 7));
        EXPECT_TRUE(drawn.count(c.bin)) << seed;
        double best = -std::numeric_limits<double>::infinity();
        for (uint64_t t : drawn) {
            double GL = 0, HL = 0;
            for (std::size_t r = 0; r < col.size(); ++r)
                if (col[r] <= t) GL += g[r], HL += 1.0;
            best = std::max(best, newton_gain(node.G, node.H, GL, HL, node.G - GL, node.H - HL, 1.0, 0.0, 0.0));
        }
        EXPECT_DOUBLE_EQ(c.gain, best) << seed;
        EXPECT_FALSE(c.is_cat_split);
        EXPECT_TRUE(std::isnan(c.left_grad_sum));
    }
}

// Two thresholds give two draws, which may name the same threshold.
TEST(ExtraTreesSplit, TwoThresholdsTwoDraws) {
    // Three bins: L = {0, 1}.
    std::vector<uint16_t> col = {0, 0, 1, 1, 2, 2};
    Node node(binned_from_columns({col}, 3), {-3.0, -2.5, -0.2, -0.1, 3.0, 2.8});
    ASSERT_EQ(extra_trees_threshold_index(0, 29, 0, 2), extra_trees_threshold_index(0, 29, 1, 2));
    ASSERT_NE(extra_trees_threshold_index(0, 0, 0, 2), extra_trees_threshold_index(0, 0, 1, 2));
    // Seed 29 draws threshold 0 twice: the better threshold 1 is never seen.
    EXPECT_EQ(node.search({0}, 29, {}, 0.5).bin, 0u);
    EXPECT_EQ(node.search({0}, 0, {}, 0.5).bin, 1u);
}

// Two categories: one cut, the first category of the smoothed order goes
// left, with the missing rows.
TEST(ExtraTreesSplit, TwoCategoriesOneCut) {
    BinnedData d = binned_from_columns({{0, 0, 0, 1, 1, 1, MISSING_BIN, MISSING_BIN}}, 2);
    make_categorical(d, 0, 3);  // bins 0..2; bin 2 unused
    Node node(std::move(d), {2.0, 2.5, 3.0, -1.0, -1.5, -2.0, 0.5, 0.5});
    const SplitCandidate c = node.search({0}, 99);
    ASSERT_TRUE(c.is_cat_split);
    EXPECT_TRUE(c.missing_goes_left);
    // Category 1 has the lower mean gradient: it alone goes left.
    ASSERT_EQ(c.cat_left_mask.size(), 1u);
    EXPECT_EQ(c.cat_left_mask[0], uint64_t{1} << 1);
    double GL = -1.0 - 1.5 - 2.0 + 1.0, HL = 5.0;
    EXPECT_DOUBLE_EQ(c.gain, newton_gain(node.G, node.H, GL, HL, node.G - GL, node.H - HL, 1.0, 0.0, 0.0) -
                                 missing_mass_penalty(node.H, 2.0));
}

// A monotone constraint rejects one missing direction of a draw and keeps
// the other.
TEST(ExtraTreesSplit, MonotoneRejectsOneDirection) {
    // Bin 0's value is below bin 1's; the missing rows' value is far below
    // both. Missing-left (the better gain) keeps left <= right, missing-right
    // keeps left >= right.
    std::vector<uint16_t> col = {0, 0, 0, 1, 1, 1, MISSING_BIN, MISSING_BIN};
    Node node(binned_from_columns({col}, 2), {2, 2, 2, -1, -1, -1, 9, 9});
    EXPECT_TRUE(node.search({0}, 5, {0}).missing_goes_left);
    EXPECT_TRUE(node.search({0}, 5, {1}).missing_goes_left);
    const SplitCandidate down = node.search({0}, 5, {-1});
    EXPECT_TRUE(std::isfinite(down.gain));
    EXPECT_FALSE(down.missing_goes_left);
}

// Equal gains keep the earlier feature and, without missing rows, the
// missing-left direction; nothing to draw gives the empty candidate.
TEST(ExtraTreesSplit, TiesAndEmptySearches) {
    std::vector<uint16_t> col = {0, 0, 1, 1};
    Node node(binned_from_columns({col, col, {0, 0, 0, 0}}, 2), {1, 1, -1, -1});
    for (uint64_t seed : {0ull, 3ull, 77ull}) {
        SplitCandidate c = node.search({1, 0}, seed);
        EXPECT_EQ(c.feature, 1u);
        EXPECT_TRUE(c.missing_goes_left);
        EXPECT_EQ(node.search({0, 1}, seed).feature, 0u);
    }
    // Feature 2 has one bin in use: its one threshold leaves a side empty.
    EXPECT_FALSE(std::isfinite(node.search({2}, 0).gain));
    EXPECT_FALSE(std::isfinite(node.search({}, 0).gain));
    // A one-edge numeric feature is skipped.
    Node one(binned_from_columns({col}, 1), {1, 1, -1, -1});
    EXPECT_FALSE(std::isfinite(one.search({0}, 0).gain));
}

// NaN sort keys go last without upsetting the others.
TEST(ExtraTreesSplit, SortKeepsNaNKeysLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<CategoryStat> stats = {{0, 5.0, 1.0}, {1, nan, 1.0}, {2, -5.0, 1.0}, {3, 0.0, 1.0}};
    sort_extra_trees_cat_stats(stats, 0.0);
    EXPECT_EQ(stats[0].bin, 2u);
    EXPECT_EQ(stats[1].bin, 3u);
    EXPECT_EQ(stats[2].bin, 0u);
    EXPECT_EQ(stats[3].bin, 1u);
}

// Large nodes are searched in parallel over features; any thread count and
// any bin layout (columns, one- or two-byte row-major copies) return the
// serial candidate of the columns (feature 5 copies feature 0, drawn at
// another position; feature 6 has missing entries).
TEST(ExtraTreesSplit, ParallelAndRowMajorEqualSerial) {
    const uint64_t n = 60000;
    BinnedData d = random_columns(n, 8, 32, 3);
    std::copy(d.bin_indices.begin(), d.bin_indices.begin() + n, d.bin_indices.begin() + 5 * n);
    for (uint64_t r = 0; r < n; r += 7) d.bin_indices[6 * n + r] = MISSING_BIN;
    d.feature_has_missing[6] = true;
    std::vector<double> g = normal_values(n, 4);
    for (uint64_t r = 0; r < n; ++r) g[r] += d.bin_indices[r] > 20 ? 1.0 : 0.0;
    const Node columns(d, g);
    BinnedData narrow_data = d, wide_data = d;
    ensure_row_major_bins(narrow_data, true);
    ensure_row_major_bins(wide_data, false);
    ASSERT_TRUE(narrow_data.row_major_bins.narrow());
    const Node narrow(std::move(narrow_data), g), wide(std::move(wide_data), g);
    for (const std::vector<uint64_t>& features :
         {std::vector<uint64_t>{5, 1, 2, 3, 0, 4, 6, 7}, std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}}) {
        for (uint64_t seed : {0ull, 5ull, 77ull}) {
            SplitCandidate one;
            {
                platform::PoolScope pool(1);
                one = columns.search(features, seed);
            }
            ASSERT_TRUE(std::isfinite(one.gain));
            for (const Node* node : {&columns, &narrow, &wide}) {
                for (std::size_t threads : {1, 3, 8}) {
                    platform::PoolScope pool(threads);
                    const SplitCandidate many = node->search(features, seed);
                    EXPECT_EQ(one.feature, many.feature) << seed << " " << threads;
                    EXPECT_EQ(one.bin, many.bin) << seed << " " << threads;
                    EXPECT_EQ(one.gain, many.gain) << seed << " " << threads;
                    EXPECT_EQ(one.missing_goes_left, many.missing_goes_left) << seed << " " << threads;
                }
            }
        }
    }
}

// A batch of nodes (children of one split, and unrelated nodes with their
// own candidate lists and seeds) returns exactly each node's search alone,
// on any thread count.
TEST(ExtraTreesSplit, BatchEqualsEachNodeAlone) {
    const uint64_t n = 40000;
    BinnedData d = random_columns(n, 10, 64, 8);
    for (uint64_t r = 0; r < n; r += 5) d.bin_indices[3 * n + r] = MISSING_BIN;
    d.feature_has_missing[3] = true;
    d.is_categorical[7] = true;
    d.bin_edges[7].resize(63);
    ensure_row_major_bins(d);
    std::vector<double> g = normal_values(n, 2), h(n);
    for (uint64_t r = 0; r < n; ++r) h[r] = 0.5 + 0.25 * (r % 3);
    std::vector<uint32_t> rows = all_rows(n);
    std::shuffle(rows.begin(), rows.end(), std::mt19937(4));
    const std::span<const uint32_t> all(rows);
    struct Part {
        std::size_t lo, hi;
        std::vector<uint64_t> features;
        uint64_t seed;
    };
    const std::vector<Part> parts = {
        {0, 30000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 11},
        {30000, 40000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 12},
        {100, 700, {9, 3, 7}, 5},
        {0, 2, {1}, 0},
        {0, 40000, {}, 3},
    };
    std::vector<BinPair> pairs(n);
    gather_row_pairs(d, g, h, all, pairs.data());
    std::vector<ExtraTreesNode> nodes;
    std::vector<SplitCandidate> alone;
    std::vector<double> sg(64), sh(64);
    for (const Part& p : parts) {
        const std::span<const uint32_t> r = all.subspan(p.lo, p.hi - p.lo);
        const auto [G, H] = node_sums(g, h, r);
        nodes.push_back(ExtraTreesNode{r, pairs.data() + p.lo, G, H, p.features, p.seed});
        alone.push_back(best_split_extra_trees(d, g, h, r, G, H, 1.0, 0.0, 1.0, p.features, sg, sh, p.seed, {}));
    }
    ASSERT_TRUE(std::isfinite(alone[0].gain) && std::isfinite(alone[2].gain));
    for (std::size_t threads : {1, 2, 8}) {
        platform::PoolScope pool(threads);
        const std::vector<SplitCandidate> batch = best_splits_extra_trees(d, nodes, 1.0, 0.0, 1.0, {});
        ASSERT_EQ(batch.size(), parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(batch[i].feature, alone[i].feature) << i << " " << threads;
            EXPECT_EQ(batch[i].bin, alone[i].bin) << i << " " << threads;
            EXPECT_EQ(batch[i].is_cat_split, alone[i].is_cat_split) << i << " " << threads;
            EXPECT_EQ(batch[i].cat_left_mask, alone[i].cat_left_mask) << i << " " << threads;
            EXPECT_EQ(batch[i].missing_goes_left, alone[i].missing_goes_left) << i << " " << threads;
            if (std::isfinite(alone[i].gain))
                EXPECT_EQ(batch[i].gain, alone[i].gain) << i << " " << threads;
            else
                EXPECT_FALSE(std::isfinite(batch[i].gain)) << i << " " << threads;
        }
    }
}
