#include "grow/oblivious_sums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "data/binning.hpp"
#include "grow/grow_fixtures.hpp"
#include "platform/parallel.hpp"
#include "split/split_gain.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

enum class Copy { columns, narrow, wide };

// 500 rows: f0 16 bins; f1 40 bins with missing entries; f2 stores bins up
// to 15 but has 10 (the rest are ignored); f3 categorical with missing
// entries; f4 6 bins; f5 60 bins of which only the first 6 occur (above
// every bin stored).
BinnedData mixed_data() {
    std::mt19937 rng(17);
    const uint64_t n = 500;
    std::vector<std::vector<uint16_t>> cols(6, std::vector<uint16_t>(n));
    const uint16_t bins[] = {16, 40, 16, 9, 6, 6};
    for (uint64_t f = 0; f < 6; ++f)
        for (auto& b : cols[f]) b = static_cast<uint16_t>(rng() % bins[f]);
    for (uint64_t r = 0; r < n; r += 7) cols[1][r] = MISSING_BIN;
    for (uint64_t r = 3; r < n; r += 11) cols[3][r] = MISSING_BIN;
    BinnedData d = binned_from_columns(cols, 40);
    const uint64_t edges[] = {16, 40, 10, 8, 6, 60};
    for (uint64_t f = 0; f < 6; ++f) d.bin_edges[f].resize(edges[f]);
    d.is_categorical[3] = true;  // 8 edges + the overflow bin
    return d;
}

void make_copy(BinnedData& d, Copy copy) {
    d.row_major_bins.clear();
    if (copy != Copy::columns) ensure_row_major_bins(d, copy == Copy::narrow);
}

// The level: a shuffled buffer cut into nodes of 180 rows, 1 row, none, 5
// rows (fewer than most features' thresholds) and 314 rows; the one-row and
// empty nodes take no part.
struct LevelCase {
    std::vector<uint32_t> rows;
    std::vector<ObliviousNode> nodes{{0, 180}, {180, 181}, {181, 181}, {181, 186}, {186, 500}};
    std::vector<uint64_t> participants{0, 3, 4};
    std::vector<double> values;

    explicit LevelCase(uint64_t width) : rows(all_rows(500)) {
        std::shuffle(rows.begin(), rows.end(), std::mt19937(5));
        const std::vector<double> g = normal_values(500, 3);
        for (uint64_t i = 0; i < rows.size(); ++i) {
            const double v = g[rows[i]];
            const double w[] = {v, 0.25 + 0.01 * (rows[i] % 13), v * v, 1.0};
            values.insert(values.end(), w, w + width);
        }
    }
    LevelRows level(const BinnedData& d, uint64_t width) const {
        return LevelRows{&d, rows, nodes, participants, values, width};
    }
};

}  // namespace

// Every read slot (the bins below nb and the missing rows') of the row pass
// equals the plain per-feature walk bit for bit, whichever copy of the bins
// it reads, with and without the squares, for contiguous, scattered and
// single-feature blocks.
TEST(ObliviousSums, BlockSumsMatchTheReference) {
    const std::vector<std::vector<uint64_t>> blocks = {{0, 1, 2, 3, 4, 5}, {4, 1, 3}, {2}, {1, 2}, {5, 0}};
    for (Copy copy : {Copy::columns, Copy::narrow, Copy::wide}) {
        BinnedData d = mixed_data();
        make_copy(d, copy);
        ASSERT_EQ(d.row_major_bins.narrow(), copy == Copy::narrow);
        for (uint64_t width : {2u, 4u}) {
            const LevelCase lc(width);
            const LevelRows lv = lc.level(d, width);
            for (const auto& features : blocks) {
                const BlockLayout layout = oblivious_block_layout(lv, features);
                EXPECT_EQ(layout.narrow, copy == Copy::narrow);
                std::vector<double> fast(layout.size, -1.0), plain(layout.size, -1.0);
                oblivious_block_sums(lv, features, layout, fast);
                oblivious_block_sums_reference(lv, features, layout, plain);
                for (uint64_t j = 0; j < layout.n; ++j) {
                    for (uint64_t i = 0; i < lc.participants.size(); ++i) {
                        const double* a = fast.data() + layout.offset[j] + i * layout.stride[j];
                        const double* b = plain.data() + layout.offset[j] + i * layout.stride[j];
                        const uint64_t bins = layout.nb[j] * width;
                        EXPECT_EQ(std::memcmp(a, b, bins * sizeof(double)), 0)
                            << int(copy) << " w" << width << " f" << features[j] << " node " << i;
                        const uint64_t m = layout.missing[j] * width;
                        EXPECT_EQ(std::memcmp(a + m, b + m, width * sizeof(double)), 0)
                            << int(copy) << " w" << width << " f" << features[j] << " missing";
                    }
                }
                // The missing rows are counted, and only in their slot.
                if (width == 4 && features[0] == 4 && copy == Copy::narrow) {
                    const double* node0 = fast.data() + layout.offset[1];
                    double missing = node0[layout.missing[1] * 4 + 3], counted = missing;
                    for (uint64_t b = 0; b < layout.nb[1]; ++b) counted += node0[b * 4 + 3];
                    EXPECT_GT(missing, 0.0);
                    EXPECT_EQ(counted, 180.0);
                }
            }
        }
    }
}

// The category totals run over every node of the level, the one-row node
// included, and leave the missing rows and bins >= nb out.
TEST(ObliviousSums, CategoryTotalsCoverEveryNode) {
    BinnedData d = mixed_data();
    const LevelCase lc(2);
    const LevelRows lv = lc.level(d, 2);
    std::vector<double> g(9), h(9), want_g(9, 0.0), want_h(9, 0.0);
    oblivious_category_totals(lv, 3, 9, g, h);
    for (uint64_t pos = 0; pos < 500; ++pos) {
        const uint16_t b = d.bin_indices[3 * 500 + lc.rows[pos]];
        if (b == MISSING_BIN) continue;
        want_g[b] += lc.values[2 * pos];
        want_h[b] += lc.values[2 * pos + 1];
    }
    EXPECT_EQ(g, want_g);
    EXPECT_EQ(h, want_h);
}

// A numeric feature's level gain without gain adjustments (the grower's
// short road, two thresholds at a time, or only where a small node's prefix
// sums change) equals the per-node sum of the full score, thresholds and
// directions in order, bit for bit; so does its choice.
TEST(ObliviousSums, PlainLevelGainIsTheSumOfNodeScores) {
    BinnedData d = mixed_data();
    make_copy(d, Copy::narrow);
    const LevelCase lc(2);
    std::vector<double> grad(500), hess(500);
    for (uint64_t i = 0; i < 500; ++i) {
        grad[lc.rows[i]] = lc.values[2 * i];
        hess[lc.rows[i]] = lc.values[2 * i + 1];
    }
    std::vector<ObliviousNode> nodes = lc.nodes;
    for (ObliviousNode& n : nodes) {
        for (uint64_t i = n.start; i < n.end; ++i) {
            const uint32_t r = lc.rows[i];
            n.G += grad[r];
            n.H += hess[r];
            n.S += grad[r] * grad[r];
        }
        n.n = double(n.end - n.start);
    }
    struct Setting {
        double lambda, l1, gamma, mcw;
    } settings[] = {{1.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 0.0, 1e-10}, {3.0, 0.7, 0.2, 5.0}, {0.5, 0.0, 1.0, 40.0}};
    const std::vector<uint64_t> features{0, 1, 2, 4};
    for (const Setting& s : settings) {
        ObliviousLevel ctx;
        ctx.data = &d;
        ctx.rows = lc.rows;
        ctx.nodes = nodes;
        ctx.hess = hess;
        ctx.lambda = s.lambda;
        ctx.l1_reg = s.l1;
        ctx.gamma = s.gamma;
        ctx.mcw = s.mcw;
        ctx.candidate_features = features;
        const LevelRows lv{&d, lc.rows, nodes, lc.participants, lc.values, 2};
        for (uint64_t f : features) {
            const std::vector<uint64_t> one{f};
            const BlockLayout layout = oblivious_block_layout(lv, one);
            std::vector<double> sums(layout.size);
            oblivious_block_sums_reference(lv, one, layout, sums);
            const uint64_t nb = layout.nb[0];
            const SplitScoreSettings st = split_score_settings(d, s.lambda, s.l1, s.gamma, 0.0, 0.0, 0);
            double best = 0.0;
            uint64_t best_t = 0;
            bool best_left = true;
            for (uint64_t t = 0; t + 1 < nb; ++t) {
                for (int dir = 0; dir < 2; ++dir) {
                    double sum = 0.0;
                    for (uint64_t i = 0; i < lc.participants.size(); ++i) {
                        const ObliviousNode& n = nodes[lc.participants[i]];
                        const double* row = sums.data() + i * layout.stride[0];
                        double gl = 0.0, hl = 0.0;
                        for (uint64_t b = 0; b <= t; ++b) gl += row[2 * b], hl += row[2 * b + 1];
                        if (dir == 0) gl += row[2 * layout.missing[0]], hl += row[2 * layout.missing[0] + 1];
                        const double gr = n.G - gl, hr = n.H - hl;
                        if (!(hl >= s.mcw && hr >= s.mcw)) continue;
                        SplitSite site;
                        site.feature = f;
                        site.n_points = nb - 1;
                        site.k = t;
                        site.missing_left = dir == 0;
                        sum += split_score(st, PartitionSums{n.G, n.H, gl, hl, gr, hr}, site);
                    }
                    if (sum > best) best = sum, best_t = t, best_left = dir == 0;
                }
            }
            const LevelSplit got = eval_oblivious_feature(ctx, f, grad);
            EXPECT_EQ(std::memcmp(&got.gain, &best, sizeof best), 0) << "f" << f << " lambda " << s.lambda;
            EXPECT_EQ(got.bin, best_t) << f;
            EXPECT_EQ(got.missing_goes_left, best_left) << f;
        }
    }
}
