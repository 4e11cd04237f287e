#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/binning.hpp"
#include "grow/lookahead.hpp"
#include "grow/lookahead_bounds.hpp"
#include "grow/lookahead_search.hpp"
#include "grow/node_steps.hpp"
#include "grow_fixtures.hpp"
#include "lookahead_fixtures.hpp"
#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "split/split_gain.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

using testing::all_rows;
using testing::binned_from_columns;

// A random node: the target mixes a pair interaction (an XOR of two
// features' halves), a main effect and noise, so that candidates other
// than the greedy one can win on their children. Settings name what else
// it holds.
struct Problem {
    uint32_t seed;
    uint64_t rows, width;
    uint16_t bins;
    bool missing, categorical, monotone, row_major;
    double lambda, l1, gamma, pessimism, gain_penalty, alpha;
};

using Node = testing::LookaheadNode;

Node make_node(const Problem& p) {
    std::mt19937 rng(p.seed);
    std::vector<std::vector<uint16_t>> cols(p.width, std::vector<uint16_t>(p.rows));
    for (auto& col : cols)
        for (auto& b : col) b = static_cast<uint16_t>(rng() % p.bins);
    Node c;
    std::normal_distribution<double> z(0.0, 1.0);
    const uint16_t half = p.bins / 2;
    const uint64_t a = rng() % p.width, b = (a + 1 + rng() % (p.width - 1)) % p.width, m = (b + 1) % p.width;
    for (uint64_t r = 0; r < p.rows; ++r) {
        const bool y = (cols[a][r] >= half) != (cols[b][r] >= half);
        c.grad.push_back((y ? -1.0 : 1.0) + 0.4 * (cols[m][r] >= half ? 1.0 : -1.0) + 0.7 * z(rng));
        c.hess.push_back(0.1 + 0.3 * double(rng() % 100) / 100.0);
    }
    if (p.missing)
        for (uint64_t f = 0; f < p.width; f += 2)
            for (uint64_t r = f; r < p.rows; r += 7 + f) cols[f][r] = MISSING_BIN;
    c.data = binned_from_columns(cols, p.bins);
    c.data.split_pessimism = p.pessimism;
    if (p.categorical) c.data.is_categorical[p.width - 1] = c.data.is_categorical[m] = true;
    if (p.row_major) ensure_row_major_bins(c.data);
    c.rows = all_rows(p.rows);
    std::shuffle(c.rows.begin(), c.rows.end(), rng);
    for (uint64_t f = 0; f < p.width; ++f) c.candidates.push_back(f);
    std::shuffle(c.candidates.begin(), c.candidates.end(), rng);
    if (p.monotone) {
        c.monotone.assign(p.width, 0);
        c.monotone[a] = -1;
        c.monotone[m] = c.data.is_categorical[m] ? 0 : 1;
    }
    return c;
}

LookaheadContext context(const Node& c, const Problem& p) {
    LookaheadContext x = testing::lookahead_node_context(c, p.alpha);
    x.lambda = p.lambda;
    x.l1_reg = p.l1;
    x.gamma = p.gamma;
    x.gain_penalty = p.gain_penalty;
    x.random_strength = 0.3;
    x.lookahead_seed = p.seed;
    x.root_hess_sum = 4.0 * x.hess_sum;
    x.depth = 1;
    x.max_depth = 6;
    return x;
}

SplitCandidate one_feature(const LookaheadContext& x, uint64_t f) {
    std::vector<double> sg(x.max_bins, 0.0), sh(x.max_bins, 0.0);
    const uint64_t one[1] = {f};
    return best_split_from_rows(*x.data, x.grad, x.hess, x.rows, x.grad_sum, x.hess_sum, x.lambda, x.l1_reg,
                                x.gamma, x.min_child_weight, x.random_strength, 0.0, one, sg, sh, 3 * f, x.monotone,
                                x.gain_penalty, false);
}

// A child's best split gain over the candidates (0 or more): the row path
// the lookahead's steps take.
double child_gain(const LookaheadContext& x, std::span<const uint32_t> rows, double G, double H) {
    std::vector<double> sg(x.max_bins, 0.0), sh(x.max_bins, 0.0);
    const SplitCandidate c = best_split_from_rows(*x.data, x.grad, x.hess, rows, G, H, x.lambda, x.l1_reg, x.gamma,
                                                  x.min_child_weight, 0.0, 0.0, x.candidates, sg, sh, 5, x.monotone,
                                                  x.gain_penalty, false);
    return std::isfinite(c.gain) ? std::max(c.gain, 0.0) : 0.0;
}

LookaheadNodeSums node_sums(const LookaheadContext& x) {
    LookaheadNodeSums s;
    const uint64_t k = x.candidates.size(), m = x.max_bins;
    shape_row_sums(s.sums, k, m);
    s.q_bins.resize(k * m);
    s.q_missing.resize(k);
    std::vector<ListedRow> listed;
    double abs_grad = 0.0, abs_hess = 0.0;
    for (uint32_t r : x.rows) {
        listed.push_back(ListedRow{x.grad[r], x.hess[r], x.grad[r] * x.grad[r] / x.hess[r]});
        abs_grad += std::fabs(x.grad[r]);
        abs_hess += x.hess[r];
    }
    accumulate_listed_row_sums(*x.data, x.rows, x.candidates, listed, s.sums, s.q_bins, s.q_missing);
    lookahead_node_margins(s, x.rows.size(), m, abs_grad, abs_hess);
    return s;
}

const std::vector<Problem>& problems() {
    static const std::vector<Problem> all = {
        // seed rows width bins missing categorical monotone row_major lambda l1 gamma pessimism penalty alpha
        {1, 900, 6, 16, false, false, false, true, 1.0, 0.0, 0.0, 0.0, 0.0, 0.5},
        {2, 1500, 9, 32, false, false, false, false, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0},
        {3, 700, 6, 8, true, false, false, true, 1.0, 0.0, 0.0, 0.0, 0.0, 2.0},
        {4, 1200, 7, 16, true, true, false, true, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0},
        {5, 800, 6, 16, false, true, true, false, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0},
        {6, 1000, 8, 16, true, false, true, true, 5.0, 0.8, 0.5, 0.1, 1.0, 0.5},
        {7, 2500, 12, 64, true, true, false, true, 1.0, 0.2, 0.1, 0.0, 0.3, 2.0},
        {8, 400, 5, 4, false, false, false, true, 0.0, 0.0, 0.0, 0.2, 0.0, 2.0},
    };
    return all;
}

std::string name(const Problem& p) { return "problem " + std::to_string(p.seed); }

TEST(LookaheadBounds, SiblingBoundHoldsForEveryChild) {
    // Every candidate's both children, each bounded from the node's sums
    // less its sibling's own: never below its best split gain, and on
    // numeric nodes close to it (the point of the bound; the scan's own
    // rules take up to a few tenths off the Newton gain it starts from).
    for (const Problem& p : problems()) {
        Node c = make_node(p);
        const LookaheadContext x = context(c, p);
        const LookaheadNodeSums node = node_sums(x);
        RowSums sibling;
        shape_row_sums(sibling, x.candidates.size(), x.max_bins);
        int checked = 0;
        for (uint64_t f : c.candidates) {
            const SplitCandidate k = one_feature(x, f);
            std::vector<uint32_t> buffer;
            const auto kids = lookahead_children(x, k, buffer);
            if (!kids) continue;
            const std::span<const uint32_t> side_rows[2] = {kids->left, kids->right};
            const double G[2] = {kids->GL, kids->GR}, H[2] = {kids->HL, kids->HR};
            for (int s = 0; s < 2; ++s) {
                accumulate_row_sums(c.data, x.grad, x.hess, side_rows[1 - s], x.candidates, sibling);
                const double bound = sibling_child_gain_bound(x, node, sibling, G[s], H[s]);
                const double exact = child_gain(x, side_rows[s], G[s], H[s]);
                EXPECT_GE(bound, exact) << name(p) << " feature " << f << " side " << s;
                // In runs of three columns, each with the sibling's sums of
                // its own columns: the largest run bound is the bound.
                double runs = 0.0;
                RowSums part;
                shape_row_sums(part, 3, x.max_bins);
                for (std::size_t lo = 0; lo < x.candidates.size(); lo += 3) {
                    const std::span<const uint64_t> cols = std::span<const uint64_t>(x.candidates)
                                                               .subspan(lo, std::min<std::size_t>(3, x.candidates.size() - lo));
                    accumulate_row_sums(c.data, x.grad, x.hess, side_rows[1 - s], cols, part);
                    runs = std::max(runs, sibling_child_gain_bound(x, node, part, G[s], H[s], lo, cols.size()));
                }
                EXPECT_EQ(std::bit_cast<uint64_t>(runs), std::bit_cast<uint64_t>(bound)) << name(p) << " feature " << f;
                if (!p.categorical && p.lambda == 1.0 && p.l1 == 0.0 && exact > 1.0) {
                    EXPECT_LE(bound, 1.5 * exact + 1.0) << name(p) << " feature " << f << " side " << s;
                }
                ++checked;
            }
        }
        EXPECT_GT(checked, 0) << name(p);
    }
}

TEST(LookaheadBounds, SiblingBoundGivesUpWhereItCannotHold) {
    const Problem& p = problems()[0];
    Node c = make_node(p);
    LookaheadContext x = context(c, p);
    LookaheadNodeSums node = node_sums(x);
    RowSums none;
    shape_row_sums(none, x.candidates.size(), x.max_bins);
    std::fill(none.slots.begin(), none.slots.end(), GradHessSum{});
    std::fill(none.missing.begin(), none.missing.end(), GradHessSum{});
    const double inf = std::numeric_limits<double>::infinity();
    // The whole node as the child: its bound covers its own best split.
    EXPECT_GE(sibling_child_gain_bound(x, node, none, x.grad_sum, x.hess_sum),
              child_gain(x, x.rows, x.grad_sum, x.hess_sum));
    EXPECT_LT(sibling_child_gain_bound(x, node, none, x.grad_sum, x.hess_sum), inf);
    x.lambda = -0.5;
    EXPECT_EQ(sibling_child_gain_bound(x, node, none, x.grad_sum, x.hess_sum), inf);
    x.lambda = 1.0;
    x.leaf_gain = [](const LookaheadContext&, std::span<const uint32_t>, double, double H) { return H; };
    EXPECT_EQ(sibling_child_gain_bound(x, node, none, x.grad_sum, x.hess_sum), inf);
    x.leaf_gain = nullptr;
    node.error_grad = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(sibling_child_gain_bound(x, node, none, x.grad_sum, x.hess_sum), inf);
}

TEST(LookaheadBounds, PruningNeverChangesTheChosenSplit) {
    // Each problem from every candidate as the first winner: the search
    // with its bounds against the steps one by one, on 1 and 8 threads,
    // the same split bit for bit. Across the table the bounds leave open
    // candidates unscored and the winner moves, so both roads are taken.
    bool pruned = false, moved = false;
    for (const Problem& p : problems()) {
        Node c = make_node(p);
        const LookaheadContext x = context(c, p);
        for (uint64_t f : c.candidates) {
            const SplitCandidate first = one_feature(x, f);
            if (!(first.gain > 0.0)) continue;
            SplitCandidate want = first;
            lookahead_reselect_naive(x, want);
            moved = moved || want.feature != first.feature;
            const double first_score = lookahead_score(x, first, lookahead_children_gain(x, first));
            for (std::size_t threads : {1u, 8u}) {
                platform::PoolScope pool(threads);
                LookaheadWorkspace ws;
                SplitCandidate got = first;
                lookahead_reselect(x, got, ws);
                EXPECT_EQ(got.feature, want.feature) << name(p) << " from " << f << " on " << threads;
                EXPECT_EQ(got.bin, want.bin) << name(p) << " from " << f;
                EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << name(p) << " from " << f;
                EXPECT_EQ(got.cat_left_mask, want.cat_left_mask) << name(p) << " from " << f;
                EXPECT_EQ(std::bit_cast<uint64_t>(got.gain), std::bit_cast<uint64_t>(want.gain)) << name(p);
                const std::vector<LookaheadOutcome>& out = ws.outcomes();
                for (std::size_t i = 0; i < c.candidates.size(); ++i)
                    pruned = pruned || (c.candidates[i] != f && out[i + 1].split.gain > 0.0 &&
                                        out[i + 1].bound > first_score && std::isinf(out[i + 1].score));
            }
        }
    }
    EXPECT_TRUE(pruned);
    EXPECT_TRUE(moved);
}

TEST(LookaheadBounds, FirstWinnersFeatureIsScoredWhenAnUnscoredCandidateBeatsIt) {
    // Main effects of weights 3 (feature 0), 1.5, 1.3, 0.9 and 0.8
    // (features 1 to 4) beside 15 noise features, listed 3, 4, 0, 1, 2,
    // then the noise; the first winner is feature 0's weakest cut. Features
    // 3 and 4 beat its score, so the walk meets feature 0 with another
    // winner and scores feature 0's own best cut, which wins. Features 1
    // and 2 score above 3 and 4's bounds, so the rounds leave 3 and 4
    // unscored: the search must still learn that the walk reaches feature 0.
    const uint64_t n = 3000, width = 20;
    const uint16_t bins = 16;
    const double weight[5] = {3.0, 1.5, 1.3, 0.9, 0.8};
    std::mt19937 rng(41);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<std::vector<uint16_t>> cols(width, std::vector<uint16_t>(n));
    for (auto& col : cols)
        for (auto& b : col) b = static_cast<uint16_t>(rng() % bins);
    Node c;
    for (uint64_t r = 0; r < n; ++r) {
        double g = 0.5 * z(rng);
        for (int f = 0; f < 5; ++f) g += weight[f] * (cols[f][r] >= bins / 2 ? 1.0 : -1.0);
        c.grad.push_back(g);
        c.hess.push_back(1.0);
    }
    c.data = binned_from_columns(cols, bins);
    ensure_row_major_bins(c.data);
    c.rows = all_rows(n);
    c.candidates = {3, 4, 0, 1, 2};
    for (uint64_t f = 5; f < width; ++f) c.candidates.push_back(f);
    Problem p = problems()[0];
    p.alpha = 0.1;
    const LookaheadContext x = context(c, p);
    SplitCandidate first = one_feature(x, 0);
    first.gain = std::numeric_limits<double>::infinity();
    for (uint16_t b = 0; b + 1 < bins; ++b) {
        double GL = 0.0, HL = 0.0;
        for (uint32_t r : c.rows)
            if (cols[0][r] <= b) {
                GL += c.grad[r];
                HL += c.hess[r];
            }
        const double g =
            newton_gain(x.grad_sum, x.hess_sum, GL, HL, x.grad_sum - GL, x.hess_sum - HL, x.lambda, 0.0, 0.0);
        if (g > 0.0 && g < first.gain) {
            first.gain = g;
            first.bin = b;
            first.left_grad_sum = GL;
            first.left_hess_sum = HL;
        }
    }
    SplitCandidate want = first;
    lookahead_reselect_naive(x, want);
    ASSERT_EQ(want.feature, 0u);
    ASSERT_NE(want.bin, first.bin);
    for (std::size_t threads : {1u, 8u}) {
        platform::PoolScope pool(threads);
        LookaheadWorkspace ws;
        SplitCandidate got = first;
        lookahead_reselect(x, got, ws);
        EXPECT_EQ(got.feature, want.feature) << threads;
        EXPECT_EQ(got.bin, want.bin) << threads;
        EXPECT_EQ(std::bit_cast<uint64_t>(got.gain), std::bit_cast<uint64_t>(want.gain)) << threads;
    }
}

}  // namespace
}  // namespace korvane
