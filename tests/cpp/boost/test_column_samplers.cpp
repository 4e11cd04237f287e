#include "boost/column_samplers.hpp"
#include "boost/feature_usage.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using korvane::ColumnSampling;
using korvane::platform::Rng;

namespace {

uint64_t on_count(const std::vector<uint8_t>& m) { return std::accumulate(m.begin(), m.end(), uint64_t{0}); }

korvane::DecisionTree tree_on(std::vector<uint32_t> split_features) {
    korvane::DecisionTree t;
    t.split_features = std::move(split_features);
    return t;
}

}  // namespace

TEST(ColumnSamplers, Counts) {
    struct Case {
        double c;
        uint64_t n, expected;
        bool draws;
    };
    // floor(c * n), at least 1; 1 or more: all columns without a draw.
    for (Case x : {Case{0.3, 10, 3, true}, Case{0.25, 10, 2, true}, Case{0.01, 10, 1, true},
                   Case{1.0, 10, 10, false}, Case{0.5, 1, 1, false}, Case{std::nan(""), 10, 1, true}}) {
        ColumnSampling s;
        s.colsample_bytree = x.c;
        Rng rng(3), untouched(3);
        const std::vector<uint8_t> mask = korvane::sample_features_for_round(s, rng, x.n, 0, 0);
        EXPECT_EQ(mask.size(), x.n);
        EXPECT_EQ(on_count(mask), x.expected) << x.c;
        EXPECT_EQ(rng.next_u64() != untouched.next_u64(), x.draws) << x.c;
    }
}

TEST(ColumnSamplers, UsageWeightedDraw) {
    // Heavily used columns are drawn rarely; with the full rate all are on
    // yet each column still draws one number.
    const std::vector<double> usage = {1.0, 1.0, 0.0, 0.0, 1.0, 0.0};
    ColumnSampling s;
    s.colsample_bytree = 0.5;
    s.diversity_penalty = 20.0;
    s.usage = usage;
    Rng rng(1);
    std::vector<uint64_t> hits(6, 0);
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> mask = korvane::sample_columns_weighted(s, rng, 6);
        EXPECT_EQ(on_count(mask), 3u);
        for (int f = 0; f < 6; ++f) hits[f] += mask[f];
    }
    EXPECT_EQ(hits[2] + hits[3] + hits[5], 600u);
    s.colsample_bytree = 1.0;
    Rng a(2), b(2);
    EXPECT_EQ(on_count(korvane::sample_columns_weighted(s, a, 6)), 6u);
    for (int f = 0; f < 6; ++f) b.next_f64();
    EXPECT_EQ(a.next_u64(), b.next_u64());
    // A usage list of another length (a score column) takes the uniform form.
    s.colsample_bytree = 0.5;
    Rng c(3), d(3);
    ColumnSampling uniform;
    uniform.colsample_bytree = 0.5;
    EXPECT_EQ(korvane::sample_columns_weighted(s, c, 7), korvane::sample_columns_weighted(uniform, d, 7));
}

TEST(ColumnSamplers, Views) {
    const std::vector<uint32_t> groups = {0, 1, 1, 2};
    ColumnSampling s;
    s.view_groups = groups;
    // One tree per round: rounds 0, 1, 2 use views 1, 2, 1; group 0 is in every view.
    const std::vector<std::vector<uint8_t>> expected = {{1, 1, 1, 0}, {1, 0, 0, 1}, {1, 1, 1, 0}};
    for (uint64_t r = 0; r < 3; ++r) {
        Rng rng(5), untouched(5);
        EXPECT_EQ(korvane::sample_features_for_round(s, rng, 4, r, 0), expected[r]) << r;
        EXPECT_EQ(rng.next_u64(), untouched.next_u64());  // the full rate draws nothing
    }
    // Two trees per round: tree t of round r uses view ((2r + t) mod 2) + 1.
    s.n_trees_per_round = 2;
    Rng rng(5);
    EXPECT_EQ(korvane::sample_features_for_round(s, rng, 4, 3, 1), expected[1]);
    // That is view turn 2r + t of a fit whose rounds hold all their trees.
    for (uint64_t turn = 0; turn < 4; ++turn) {
        Rng a(5), b(5);
        EXPECT_EQ(korvane::sample_features_at_view_turn(s, a, 4, turn),
                  korvane::sample_features_for_round(s, b, 4, turn / 2, turn % 2));
        EXPECT_EQ(korvane::sample_features_at_view_turn(s, a, 4, turn), expected[turn % 2]);
    }
    // A small rate still keeps a shared column and a view column.
    s.colsample_bytree = 0.1;
    for (uint64_t seed = 0; seed < 20; ++seed) {
        Rng r(seed);
        std::vector<uint8_t> mask = korvane::sample_features_for_round(s, r, 4, 0, 0);
        EXPECT_EQ(mask[0], 1);
        EXPECT_EQ(mask[1] + mask[2], 1);
        EXPECT_EQ(mask[3], 0);
    }
    // Without a group 0 no shared column is forced in; a list of another
    // length is ignored.
    const std::vector<uint32_t> no_shared = {1, 1, 2, 2};
    s.view_groups = no_shared;
    s.n_trees_per_round = 1;
    Rng r2(9);
    std::vector<uint8_t> mask = korvane::sample_features_for_round(s, r2, 4, 1, 0);
    EXPECT_EQ(mask, (std::vector<uint8_t>{0, 0, mask[2], mask[3]}));
    EXPECT_EQ(mask[2] + mask[3], 1);
    Rng r3(9);
    EXPECT_EQ(on_count(korvane::sample_features_for_round(s, r3, 5, 1, 0)), 1u);
}

TEST(FeatureUsage, DecayWeightsNewestTreesMost) {
    std::vector<korvane::DecisionTree> trees = {tree_on({0, 0, korvane::LEAF_FEATURE}),
                                                tree_on({1, korvane::SCORE_SPLIT_FEATURE, 9}),
                                                tree_on({0, 1, 1})};
    std::vector<double> usage = {7.0};
    korvane::recompute_feature_usage_ema(trees, 1.0, 0.5, 3, usage);
    // Weights 0.125, 0.25, 0.5 (oldest first), once per tree that splits on a feature.
    EXPECT_EQ(usage, (std::vector<double>{0.125 + 0.5, 0.25 + 0.5, 0.0}));
    // decay <= 1e-9: every tree weighs (1 - d) * d^(T - 1).
    korvane::recompute_feature_usage_ema(trees, 1.0, 0.0, 2, usage);
    EXPECT_EQ(usage, (std::vector<double>{0.0, 0.0}));
    // Without a penalty nothing changes.
    usage = {3.0};
    korvane::recompute_feature_usage_ema(trees, 0.0, 0.5, 3, usage);
    EXPECT_EQ(usage, std::vector<double>{3.0});
}
