#include "split/honest_split_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "data/binning.hpp"
#include "grow/grow_fixtures.hpp"
#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "split/category_order.hpp"
#include "split/histogram.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// One node of the honest search: bins, gradients, the growing rows (whose
// histogram the scan reads) and the honest rows.
struct NodeCase {
    std::string name;
    uint64_t n_rows = 3000;
    uint64_t n_features = 37;      // blocks of 16, 4 and 1
    uint64_t n_honest = 900;       // the last rows; 0 = none
    double missing_share = 0.0;    // of the rows of every third feature
    uint64_t n_categorical = 0;    // the first features
    bool row_major = true;
    bool monotone = false;         // +1 / -1 on alternate features
    double gain_penalty = 0.0;
    double pessimism = 0.0;
    double gamma = 0.0;
    double random_strength = 0.0;
    double hess_scale = 1.0;       // small values leave children under min_child_weight
    uint64_t hist_bins = 33;       // more pads the columns (a longer scan)
    uint32_t n_bins = 32;          // bins per feature (slots of a numeric one)
    uint32_t missing_bins = 0;     // bins of every third feature (0: n_bins)
    bool fits_byte = true;         // every feature fits the one-byte row-major copy
    uint64_t distinct = 0;         // > 0: feature f repeats feature f % distinct (tied gains)
    // > 0: feature 0 a category of this many levels, each with an effect of
    // its own (a wide one is scanned one ordering kind a task).
    uint32_t wide_levels = 0;
    uint64_t prototype_bins = 0;   // not 0: the ratio and z-score orderings too
    // Rows take the wide levels in turn and every hessian is 1, so each
    // level has the same hessian sum and the orderings by mean, shrunk
    // mean, ratio and z-score tie.
    bool tied_kinds = false;
};

// Every field a caller reads; gains and sums compared bit for bit.
void expect_same(const SplitCandidate& a, const SplitCandidate& b, const std::string& where) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a.gain), std::bit_cast<uint64_t>(b.gain))
        << where << " gain " << a.gain << " vs " << b.gain;
    EXPECT_EQ(a.feature, b.feature) << where;
    EXPECT_EQ(a.bin, b.bin) << where;
    EXPECT_EQ(a.missing_goes_left, b.missing_goes_left) << where;
    EXPECT_EQ(a.is_cat_split, b.is_cat_split) << where;
    EXPECT_EQ(a.cat_left_mask, b.cat_left_mask) << where;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.left_grad_sum), std::bit_cast<uint64_t>(b.left_grad_sum)) << where;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.left_hess_sum), std::bit_cast<uint64_t>(b.left_hess_sum)) << where;
}

struct Built {
    BinnedData data;
    std::vector<double> grad, hess;
    std::vector<uint32_t> grow, honest;
    std::vector<uint64_t> hist_features;  // every feature but the last has a column
    std::vector<uint32_t> map;
    std::vector<int8_t> monotone;
    NodeHistogram hist;
    double G = 0, H = 0, Gh = 0, Hh = 0;
};

Built build(const NodeCase& c) {
    Built b;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> bin(0, int(c.n_bins) - 1);
    std::uniform_int_distribution<int> missing_bin(0, int(c.missing_bins ? c.missing_bins : c.n_bins) - 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::vector<uint16_t>> cols(c.n_features, std::vector<uint16_t>(c.n_rows));
    for (uint64_t f = 0; f < c.n_features; ++f)
        for (auto& v : cols[f])
            v = f % 3 != 1 ? uint16_t(bin(rng)) : u(rng) < c.missing_share ? MISSING_BIN : uint16_t(missing_bin(rng));
    std::vector<double> effect;
    if (c.wide_levels > 0) {
        std::uniform_int_distribution<uint32_t> level(0, c.wide_levels - 1);
        for (uint64_t r = 0; r < c.n_rows; ++r)
            cols[0][r] = u(rng) < c.missing_share ? MISSING_BIN
                                                  : uint16_t(c.tied_kinds ? r % c.wide_levels : level(rng));
        effect = normal_values(c.wide_levels, 5);
    }
    if (c.distinct > 0)
        for (uint64_t f = c.distinct; f < c.n_features; ++f) cols[f] = cols[f % c.distinct];
    b.data = binned_from_columns(cols, uint16_t(c.n_bins));
    if (c.missing_bins)
        for (uint64_t f = 1; f < c.n_features; f += 3) b.data.bin_edges[f].resize(c.missing_bins);
    if (c.wide_levels > 0) b.data.bin_edges[0].resize(c.wide_levels);
    for (uint64_t f = 0; f < c.n_categorical; ++f) b.data.is_categorical[f] = true;
    b.data.split_pessimism = c.pessimism;
    b.data.cat_prototype_bins = c.prototype_bins;
    if (c.row_major) ensure_row_major_bins(b.data);
    // Gradients that follow several features (categorical ones out of bin
    // order), so many features have a positive gain.
    std::normal_distribution<double> z(0.0, 1.0);
    b.grad.resize(c.n_rows);
    b.hess.resize(c.n_rows);
    for (uint64_t r = 0; r < c.n_rows; ++r) {
        double g = z(rng);
        for (uint64_t f = 0; f < c.n_features; ++f) {
            const uint16_t v = cols[f][r];
            if (v == MISSING_BIN) g += 0.3;
            else if (f == 0 && c.wide_levels > 0) g += 1.5 * effect[v];
            else if (f < c.n_categorical) g += 0.4 * double((v * 7) % 5) - 0.8;
            else g += (v * 32 / c.n_bins > 10 + f % 12 ? 0.15 : -0.15) * double(1 + f % 4);
        }
        b.grad[r] = g;
        b.hess[r] = c.tied_kinds ? 1.0 : c.hess_scale * (0.5 + 0.25 * double(r % 4));
    }
    for (uint32_t r = 0; r < c.n_rows; ++r) (r + c.n_honest < c.n_rows ? b.grow : b.honest).push_back(r);
    std::shuffle(b.honest.begin(), b.honest.end(), rng);  // node order is not row order
    for (uint64_t f = 0; f + 1 < c.n_features; ++f) b.hist_features.push_back(f);
    b.map = histogram_column_map(b.hist_features, c.n_features);
    if (c.monotone)
        for (uint64_t f = 0; f < c.n_features; ++f)
            b.monotone.push_back(int8_t(f % 3 == 0 ? 1 : f % 3 == 1 ? -1 : 0));
    // A wide category's column as wide as its levels, the others as before.
    HistogramPool pool{{}, c.wide_levels > 0 ? histogram_layout(b.data, b.hist_features)
                                             : uniform_histogram_layout(b.hist_features.size(), c.hist_bins)};
    b.hist = histogram_pool_acquire(pool);
    build_histograms(b.data, b.grad, b.hess, b.grow, b.hist_features, b.hist);
    std::tie(b.G, b.H) = node_sums(b.grad, b.hess, b.grow);
    std::tie(b.Gh, b.Hh) = node_sums(b.grad, b.hess, b.honest);
    return b;
}

const std::vector<NodeCase>& node_cases() {
    static const std::vector<NodeCase> cases = [] {
        std::vector<NodeCase> v;
        auto add = [&](std::string name, auto change) {
            NodeCase c;
            c.name = std::move(name);
            change(c);
            v.push_back(c);
        };
        add("numeric", [](NodeCase&) {});
        add("numeric with missing", [](NodeCase& c) { c.missing_share = 0.2; });
        add("column-major bins", [](NodeCase& c) { c.missing_share = 0.2; c.row_major = false; });
        add("categorical", [](NodeCase& c) { c.n_categorical = 5; c.missing_share = 0.1; });
        add("monotone", [](NodeCase& c) { c.monotone = true; });
        add("gain penalty", [](NodeCase& c) { c.gain_penalty = 2.0; c.gamma = 0.5; });
        add("pessimism", [](NodeCase& c) { c.pessimism = 0.05; c.missing_share = 0.1; });
        add("random strength", [](NodeCase& c) { c.random_strength = 0.3; });
        add("no honest rows", [](NodeCase& c) { c.n_honest = 0; });
        add("one honest row", [](NodeCase& c) { c.n_honest = 1; });
        add("two honest rows", [](NodeCase& c) { c.n_honest = 2; });
        add("tiny node", [](NodeCase& c) { c.n_rows = 40; c.n_honest = 12; c.n_features = 6; });
        add("light hessians", [](NodeCase& c) { c.hess_scale = 0.004; c.n_honest = 300; });
        // Enough rows and slots for both parallel steps on several threads.
        add("large node", [](NodeCase& c) {
            c.n_rows = 20000;
            c.n_honest = 9000;
            c.n_features = 41;
            c.n_categorical = 2;
            c.missing_share = 0.1;
            c.hist_bins = 1024;
        });
        add("few features", [](NodeCase& c) { c.n_features = 3; c.missing_share = 0.3; });
        // Repeated columns in and across blocks of 16: equal gains, the
        // first listed wins.
        add("tied features", [](NodeCase& c) {
            c.n_features = 40;
            c.distinct = 3;
            c.missing_share = 0.2;
        });
        // The edges of the one-byte row-major copy: bins up to 255 without
        // missing rows, up to 254 with them (missing stored as 255), and
        // features past it (the copy stays two bytes).
        auto bins = [](uint32_t n, uint64_t hist, double missing) {
            return [=](NodeCase& c) {
                c.n_bins = n;
                c.hist_bins = hist;
                c.missing_share = missing;
            };
        };
        add("256 bins", bins(256, 256, 0.0));
        add("255 bins with missing", bins(255, 255, 0.2));
        // (A categorical feature has one slot more than its bins.)
        add("many categories with missing", [&](NodeCase& c) {
            bins(254, 255, 0.2)(c);
            c.n_categorical = 6;
        });
        // Blocks mixing 256-bin features (255 a bin) and 255-bin ones with
        // missing rows (255 stored for missing).
        add("256 and 255 bins with missing", [&](NodeCase& c) {
            bins(256, 256, 0.2)(c);
            c.missing_bins = 255;
        });
        add("256 bins with missing", [&](NodeCase& c) {
            bins(256, 256, 0.2)(c);
            c.fits_byte = false;
        });
        // A category of 4,000 to 40,000 levels: its scan is one task per
        // ordering kind, combined into the whole scan's candidate.
        auto wide = [](uint32_t levels, uint64_t rows, uint64_t honest, uint64_t features) {
            return [=](NodeCase& c) {
                c.wide_levels = levels;
                c.n_categorical = 1;
                c.n_rows = rows;
                c.n_honest = honest;
                c.n_features = features;
                c.fits_byte = false;
            };
        };
        // (The last feature has no column: the wide category is searched alone.)
        add("wide category alone", wide(6000, 12000, 4000, 2));
        add("wide category beside numeric", [&](NodeCase& c) {
            wide(40000, 30000, 10000, 21)(c);
            c.n_categorical = 3;
            c.missing_share = 0.1;
        });
        add("wide category, all five kinds", [&](NodeCase& c) {
            wide(4500, 10000, 3000, 9)(c);
            c.prototype_bins = 8;
        });
        add("wide category, tied kinds", [&](NodeCase& c) {
            wide(8000, 12000, 4000, 5)(c);
            c.prototype_bins = 8;
            c.tied_kinds = true;
        });
        add("wide category, no gain", [&](NodeCase& c) {
            wide(5000, 10000, 3000, 5)(c);
            c.gamma = 1e9;
        });
        add("wide category, random strength and gain penalty", [&](NodeCase& c) {
            wide(8000, 12000, 4000, 7)(c);
            c.random_strength = 0.3;
            c.gain_penalty = 2.0;
            c.gamma = 0.5;
            c.monotone = true;
        });
        return v;
    }();
    return cases;
}

// The reference: hist_feature_split_honest per feature, then the first
// strictly largest combined gain.
// (A node of a level: its honest rows and their sums, and its seed.)
std::vector<SplitCandidate> reference(const Built& b, const NodeCase& c, std::span<const uint64_t> features,
                                      uint8_t mode, const HonestSearchNode& node) {
    std::vector<SplitCandidate> out;
    for (uint64_t f : features)
        out.push_back(hist_feature_split_honest(f, b.map, b.hist, b.data, b.monotone, b.G, b.H, 1.0, c.gamma,
                                                1.0, c.random_strength, node.seed, 10.0, c.gain_penalty,
                                                b.grad, b.hess, node.honest_rows, node.honest_grad_sum,
                                                node.honest_hess_sum, mode));
    return out;
}

std::vector<SplitCandidate> reference(const Built& b, const NodeCase& c, std::span<const uint64_t> features,
                                      uint8_t mode) {
    return reference(b, c, features, mode, HonestSearchNode{&b.hist, b.G, b.H, 5, b.honest, b.Gh, b.Hh});
}

HonestSearchSettings settings(const Built& b, const NodeCase& c, uint8_t mode, bool portable = false) {
    return HonestSearchSettings{&b.data, b.map, b.monotone, b.grad, b.hess, 1.0, c.gamma, 1.0,
                                c.random_strength, 10.0, c.gain_penalty, mode, portable};
}

}  // namespace

// Row-major data is searched from the one-byte copy where it fits and from
// the two-byte copy: both must give the walk's candidates bit for bit.
TEST(HonestSplitSearch, EveryFeatureAndTheWinnerEqualThePerFeatureWalk) {
    // The kinds whose cut a wide category's candidate took, over the cases.
    std::set<unsigned> winning_kinds;
    bool wide_wins = false;
    for (const NodeCase& c : node_cases()) {
        for (bool allow_narrow : {true, false}) {
            if (!c.row_major && !allow_narrow) continue;
            Built b = build(c);
            if (c.row_major) {
                b.data.row_major_bins.clear();
                ensure_row_major_bins(b.data, allow_narrow);
                ASSERT_EQ(b.data.row_major_bins.narrow(), allow_narrow && c.fits_byte) << c.name;
            }
            const std::string width = !c.row_major ? "" : allow_narrow && c.fits_byte ? ", one byte" : ", two bytes";
            // Every feature (the last has no column), then a reordered list
            // with a repeat.
            std::vector<uint64_t> all(c.n_features);
            std::iota(all.begin(), all.end(), 0);
            std::vector<uint64_t> mixed(all.rbegin(), all.rend());
            mixed.push_back(all[c.n_features / 2]);
            bool any_positive = false, any_cat = false, any_tie = false;
            for (uint8_t mode = 0; mode <= 3; ++mode) {
                for (const auto* features : {&all, &mixed}) {
                    const std::vector<SplitCandidate> ref = reference(b, c, *features, mode);
                    SplitCandidate ref_best = empty_split_candidate();
                    for (const SplitCandidate& r : ref)
                        if (r.gain > ref_best.gain) ref_best = r;
                    // Threads, and the processor's count kernel or the portable one.
                    for (auto [threads, portable] : {std::pair{size_t{1}, false}, std::pair{size_t{8}, false},
                                                     std::pair{size_t{8}, true}}) {
                        platform::PoolScope pool(threads);
                        const HonestSearchNode node{&b.hist, b.G, b.H, 5, b.honest, b.Gh, b.Hh};
                        HonestSearchScratch scratch;
                        const std::string where = c.name + width + ", mode " + std::to_string(mode) + ", " +
                                                  std::to_string(threads) + " threads" +
                                                  (portable ? ", portable" : "");
                        const HonestSearchSettings st = settings(b, c, mode, portable);
                        std::span<SplitCandidate> got = honest_feature_splits(st, node, *features, scratch);
                        ASSERT_EQ(got.size(), ref.size()) << where;
                        for (size_t i = 0; i < ref.size(); ++i) {
                            expect_same(got[i], ref[i], where + ", feature " + std::to_string((*features)[i]));
                            any_positive = any_positive || ref[i].gain > 0.0;
                            any_cat = any_cat || ref[i].is_cat_split;
                        }
                        // The scratch of the first search serves the second.
                        expect_same(best_honest_split(st, node, *features, scratch), ref_best, where + ", winner");
                    }
                    wide_wins = wide_wins || (c.wide_levels > 0 && ref_best.feature == 0 && ref_best.gain > 0.0);
                    if (c.distinct > 0 && features == &all) {
                        // Features 0 and distinct repeat one column: the
                        // tie goes to the one listed first.
                        ASSERT_EQ(std::bit_cast<uint64_t>(ref[0].gain), std::bit_cast<uint64_t>(ref[c.distinct].gain));
                        any_tie = any_tie || ref_best.feature < c.distinct;
                    }
                }
            }
            // The fixture reaches what it is named for (a gamma of 1e9
            // outweighs every gain).
            const bool positive = c.gamma < 1e9;
            if (c.n_honest > 2 && c.hess_scale == 1.0 && positive) {
                EXPECT_TRUE(any_positive) << c.name;
            }
            if (c.n_categorical > 0 && positive) {
                EXPECT_TRUE(any_cat) << c.name;
            }
            if (c.distinct > 0) {
                EXPECT_TRUE(any_tie) << c.name;
            }
            if (c.wide_levels > 0) {
                ASSERT_TRUE(wide_categorical_column(b.data, b.map, 0)) << c.name;
                std::vector<double> gains;
                for (unsigned kind = 0; kind < CATEGORY_ORDERING_KINDS; ++kind)
                    gains.push_back(hist_feature_split_training_kind(0, b.map, b.hist, b.data, b.G, b.H, 1.0, c.gamma,
                                                                     1.0, c.random_strength, 5, 10.0, c.gain_penalty,
                                                                     kind)
                                        .gain);
                const auto top = std::max_element(gains.begin(), gains.end());
                if (!positive) {
                    EXPECT_FALSE(*top > 0.0) << c.name;
                } else {
                    EXPECT_GT(*top, 0.0) << c.name;
                    winning_kinds.insert(unsigned(top - gains.begin()));
                }
                if (c.tied_kinds) {
                    EXPECT_EQ(std::count(gains.begin(), gains.end(), *top), 4) << c.name;
                }
            }
        }
    }
    // More than one kind wins a wide category, and one wins its node.
    EXPECT_GE(winning_kinds.size(), 2u);
    EXPECT_TRUE(wide_wins);
}

TEST(HonestSplitSearch, EmptyListAndMissingHistogram) {
    Built b = build(node_cases()[0]);
    const HonestSearchNode node{&b.hist, b.G, b.H, 5, b.honest, b.Gh, b.Hh};
    HonestSearchScratch scratch;
    const SplitCandidate none = best_honest_split(settings(b, node_cases()[0], 2), node, {}, scratch);
    EXPECT_EQ(none.gain, -std::numeric_limits<double>::infinity());
    HonestSearchNode no_hist = node;
    no_hist.hist = nullptr;
    std::vector<uint64_t> f = {0};
    EXPECT_THROW(best_honest_split(settings(b, node_cases()[0], 2), no_hist, f, scratch), std::invalid_argument);
    // An honest row outside the data is refused, as the walk refuses it.
    std::vector<uint32_t> bad = {0, 1, uint32_t(b.data.n_rows)};
    HonestSearchNode bad_rows = node;
    bad_rows.honest_rows = bad;
    bad_rows.honest_hess_sum = 10.0;
    std::vector<uint64_t> all(b.data.n_features - 1);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_THROW(best_honest_split(settings(b, node_cases()[0], 2), bad_rows, all, scratch), std::logic_error);
}

// A level's nodes searched together give each node's every candidate the
// per-feature walk's bits, and its winner, which is also its search alone:
// nodes of many sizes (no honest rows, one, two, most of them) on one
// histogram, several fixtures (missing rows, categorical columns, tied
// features) and modes, on 1 and 8 threads (where counting tasks of ready
// nodes run while others are still scanned).
TEST(HonestSplitSearch, ALevelSearchedTogetherEqualsThePerFeatureWalkOfEachNode) {
    for (const char* name : {"numeric", "numeric with missing", "column-major bins", "categorical", "large node",
                             "tied features", "256 bins with missing", "wide category beside numeric",
                             "wide category, all five kinds"}) {
        const NodeCase& c = *std::find_if(node_cases().begin(), node_cases().end(),
                                          [&](const NodeCase& n) { return n.name == name; });
        Built b = build(c);
        std::vector<uint64_t> all(c.n_features);
        std::iota(all.begin(), all.end(), 0);
        // With a wide category listed twice, the level's ten wide scans are
        // too many to be cut by ordering kind: both roads, the walk's bits.
        std::vector<std::vector<uint64_t>> lists{all};
        if (c.wide_levels > 0) {
            lists.push_back(all);
            lists.back().push_back(0);
        }
        // Honest-row spans of the shuffled honest rows, one node each.
        const size_t h = b.honest.size();
        const std::vector<std::pair<size_t, size_t>> spans{
            {0, h * 2 / 3}, {h * 2 / 3, h * 2 / 3}, {h * 2 / 3, h * 2 / 3 + 1}, {h * 2 / 3 + 1, h * 2 / 3 + 3}, {h * 2 / 3 + 3, h}};
        std::vector<HonestSearchNode> nodes;
        for (const auto& [lo, hi] : spans) {
            const std::span<const uint32_t> rows = std::span<const uint32_t>(b.honest).subspan(lo, hi - lo);
            const auto [Gh, Hh] = node_sums(b.grad, b.hess, rows);
            nodes.push_back(HonestSearchNode{&b.hist, b.G, b.H, 5 + lo, rows, Gh, Hh});
        }
        for (const std::vector<uint64_t>& list : lists) {
            for (uint8_t mode : {uint8_t{1}, uint8_t{2}}) {
                std::vector<std::vector<SplitCandidate>> walked;
                for (const HonestSearchNode& node : nodes) walked.push_back(reference(b, c, list, mode, node));
                for (size_t threads : {size_t{1}, size_t{8}}) {
                    platform::PoolScope pool(threads);
                    const std::string where = c.name + ", " + std::to_string(list.size()) + " listed, mode " +
                                              std::to_string(mode) + ", " + std::to_string(threads) + " threads";
                    std::vector<HonestSearchScratch> scratch(nodes.size());
                    std::vector<SplitCandidate> winners(nodes.size());
                    HonestRowBins bins;
                    // Twice with the same scratch: the second reuses the first's buffers.
                    for (int pass = 0; pass < 2; ++pass)
                        best_honest_splits(settings(b, c, mode), nodes, list, scratch, bins, winners);
                    bool any_split = false;
                    for (size_t i = 0; i < nodes.size(); ++i) {
                        const std::string at = where + ", node " + std::to_string(i);
                        SplitCandidate first_largest = empty_split_candidate();
                        for (size_t f = 0; f < list.size(); ++f) {
                            // The winner's category mask was moved out of the
                            // scratch (checked on the winner): the rest, bit for bit.
                            SplitCandidate got = scratch[i].candidates[f];
                            got.cat_left_mask = walked[i][f].cat_left_mask;
                            expect_same(got, walked[i][f], at + ", feature " + std::to_string(f));
                            if (walked[i][f].gain > first_largest.gain) first_largest = walked[i][f];
                        }
                        expect_same(winners[i], first_largest, at + ", winner");
                        HonestSearchScratch own;
                        expect_same(winners[i], best_honest_split(settings(b, c, mode), nodes[i], list, own),
                                    at + ", alone");
                        any_split = any_split || winners[i].gain > 0.0;
                    }
                    EXPECT_TRUE(any_split) << where;
                }
            }
        }
    }
}

TEST(HonestSplitSearch, ALevelSearchRefusesMissingScratchOrHistogram) {
    Built b = build(node_cases()[0]);
    const HonestSearchNode node{&b.hist, b.G, b.H, 5, b.honest, b.Gh, b.Hh};
    std::vector<uint64_t> f = {0, 1};
    std::vector<HonestSearchNode> nodes{node, node};
    std::vector<HonestSearchScratch> one(1), two(2);
    std::vector<SplitCandidate> winners(2);
    HonestRowBins bins;
    EXPECT_THROW(best_honest_splits(settings(b, node_cases()[0], 2), nodes, f, one, bins, winners), std::logic_error);
    nodes[1].hist = nullptr;
    EXPECT_THROW(best_honest_splits(settings(b, node_cases()[0], 2), nodes, f, two, bins, winners),
                 std::invalid_argument);
    // An honest row outside the data in one node of a level is refused on
    // every thread count, while the level's other nodes are searched.
    std::vector<uint32_t> bad = {0, 1, uint32_t(b.data.n_rows)};
    std::vector<uint64_t> all(b.data.n_features - 1);
    std::iota(all.begin(), all.end(), 0);
    std::vector<HonestSearchNode> level(4, node);
    level[2].honest_rows = bad;
    level[2].honest_hess_sum = 10.0;
    std::vector<HonestSearchScratch> four(4);
    std::vector<SplitCandidate> four_winners(4);
    for (size_t threads : {size_t{1}, size_t{8}}) {
        platform::PoolScope pool(threads);
        EXPECT_THROW(best_honest_splits(settings(b, node_cases()[0], 2), level, all, four, bins, four_winners),
                     std::logic_error)
            << threads << " threads";
    }
}
