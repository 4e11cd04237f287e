// Row and feature samples of the per-class trees: which draws a class and
// its trees make, in which order, and the main-effect tree of a class.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "boost/column_samplers.hpp"
#include "boost/dominant_feature.hpp"
#include "boost/grow_settings.hpp"
#include "boost/row_samplers.hpp"
#include "data/binning.hpp"
#include "grow/grow_depthwise.hpp"
#include "leaves/leaf_experts.hpp"
#include "leaves/stein_leaves.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/train_multiclass.hpp"
#include "multiclass_fixtures.hpp"

using korvane::BinnedData;
using korvane::DecisionTree;
using korvane::KorvaneModel;

namespace {

using Problem = korvane::testing::ClassProblem;

// Three classes: class 0 holds the rows with a low column 0; column 2
// splits the others into classes 1 and 2. The remaining columns are noise.
Problem make_problem(uint64_t n, uint64_t f, uint64_t seed) {
    return korvane::testing::normal_class_problem(n, f, seed, [](std::span<const double> x, auto noise) {
        return x[0] < -0.3 ? 0.0 : (x[2] + 0.3 * noise() < 0.0 ? 1.0 : 2.0);
    });
}

BinnedData bins_of(const Problem& p) { return korvane::binned_data_new(p.x, p.n, p.f, 16, {}, 0); }

KorvaneModel multiclass_model() {
    KorvaneModel m;
    m.task = "multiclass";
    m.max_depth = 3;
    m.learning_rate = 0.3;
    m.seed = 11;
    return m;
}

// Round 0 of three classes starts from zero margins: every probability is 1/3.
struct FirstRound {
    std::vector<double> probs, grad, hess;
    explicit FirstRound(uint64_t n) : probs(3 * n, 1.0 / 3.0), grad(n), hess(n) {}
    void gradients(const Problem& p, uint64_t c) {
        korvane::class_gradients(korvane::ClassTargets{3, 0.0, {}}, probs, p.y, c, grad, hess);
    }
};

// The grower settings of a class tree on these rows and this mask; the seed
// is the generator's next draw. The settings point at `jit`.
korvane::GrowParams replay_params(const KorvaneModel& m, const BinnedData& d, const FirstRound& round,
                                  std::span<const uint32_t> rows, std::span<const uint8_t> mask,
                                  const korvane::JitCatPairConfig& jit, korvane::platform::Rng& rng) {
    static const std::vector<int8_t> kNoMonotone(64, 0);
    korvane::GrowParams g = korvane::model_grow_params(m, d, m.max_depth, m.lambda_reg, jit);
    g.grad = round.grad;
    g.hess = round.hess;
    g.rows = rows;
    g.feature_mask = mask;
    g.monotone_constraints = std::span<const int8_t>(kNoMonotone).first(d.n_features);
    g.seed = rng.next_u64();
    return g;
}

std::set<uint32_t> split_features(const DecisionTree& t) {
    std::set<uint32_t> s;
    for (uint32_t f : t.split_features)
        if (f != korvane::LEAF_FEATURE) s.insert(f);
    return s;
}

}  // namespace

TEST(ClassTreeSampling, EveryClassDrawsRowsThenPerTreeColumnsAndSeed) {
    // Replays the generator: per class the row samples of its trees, then
    // per tree the column sample and the seed. Growing with those draws
    // gives the stored trees exactly (structure and row counts).
    const Problem p = make_problem(300, 6, 1);
    KorvaneModel m = multiclass_model();
    m.subsample_rate = 0.5;
    m.colsample_bytree = 0.5;
    m.colsample_bylevel = 0.7;  // the grower's own draws depend on the seed
    m.n_trees_per_round = 2;
    BinnedData d = bins_of(p);
    korvane::train_multiclass(m, d, p.y, p.n, d.n_features, 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(m.trees.size(), 6u);

    korvane::platform::Rng rng(m.seed);
    FirstRound round(p.n);
    const korvane::JitCatPairConfig jit = korvane::model_jit_catpair_config(m, true);
    for (uint64_t c = 0; c < 3; ++c) {
        round.gradients(p, c);
        const auto samples = korvane::sample_rows_for_round(korvane::row_sampling(m), rng, p.n, 2);
        for (uint64_t j = 0; j < 2; ++j) {
            const std::vector<uint8_t> mask =
                korvane::sample_features_for_round(korvane::column_sampling(m), rng, d.n_features, 0, j);
            const DecisionTree expected =
                korvane::build_tree_depthwise(replay_params(m, d, round, samples[j], mask, jit, rng));
            const DecisionTree& stored = m.trees[2 * c + j];
            EXPECT_EQ(stored.split_features, expected.split_features) << c << " " << j;
            EXPECT_EQ(stored.split_bins, expected.split_bins) << c << " " << j;
            EXPECT_EQ(stored.node_count, expected.node_count) << c << " " << j;
            EXPECT_EQ(stored.node_count[0], 150u);
            for (uint32_t f : split_features(stored)) EXPECT_EQ(mask[f], 1) << f;
        }
    }
}

TEST(ClassTreeSampling, EachClassTakesItsOwnMainEffectFeature) {
    // Every class asks for the dominant feature of its own gradients; only
    // its first tree becomes a main-effect tree (depth-wise, depth
    // main_effect_depth, no random thresholds), the second an ordinary one.
    const Problem p = make_problem(600, 4, 2);
    KorvaneModel m = multiclass_model();
    m.main_effect_interval = 1;
    m.main_effect_depth = 1;
    m.n_trees_per_round = 2;
    m.grow_policy = "adaptive";
    BinnedData d = bins_of(p);
    korvane::train_multiclass(m, d, p.y, p.n, d.n_features, 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(m.trees.size(), 6u);

    FirstRound round(p.n);
    std::vector<std::optional<uint64_t>> picks;
    for (uint64_t c = 0; c < 3; ++c) {
        round.gradients(p, c);
        picks.push_back(korvane::pick_main_effect_feature(d, round.grad, round.hess, false, 0, m.gamma,
                                                          m.split_pessimism, m.lambda_reg));
    }
    // The fixture gives classes different dominant columns.
    ASSERT_EQ(picks[0], std::optional<uint64_t>(0));
    ASSERT_TRUE(picks[1].has_value() || picks[2].has_value());
    EXPECT_NE(picks[0], picks[2]);
    for (uint64_t c = 0; c < 3; ++c) {
        const DecisionTree& first = m.trees[2 * c];
        const DecisionTree& second = m.trees[2 * c + 1];
        if (picks[c]) {
            EXPECT_EQ(split_features(first), std::set<uint32_t>{uint32_t(*picks[c])}) << c;
            EXPECT_EQ(first.split_features.size(), 3u) << c;  // a stump
        } else {
            EXPECT_GT(first.split_features.size(), 3u) << c;
        }
        EXPECT_GT(second.split_features.size(), 3u) << c;  // deeper than a stump
    }
}

TEST(ClassTreeSampling, UsageAverageIsRebuiltAtEachRoundStart) {
    // With a diversity penalty the usage average holds, after the last
    // round, the trees of all earlier rounds weighted by the decay.
    const Problem p = make_problem(300, 5, 3);
    KorvaneModel m = multiclass_model();
    m.colsample_bytree = 0.6;
    m.diversity_penalty = 1.0;
    m.diversity_decay = 0.5;
    BinnedData d = bins_of(p);
    korvane::train_multiclass(m, d, p.y, p.n, d.n_features, 3, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(m.trees.size(), 9u);
    std::vector<double> expected(d.n_features, 0.0);
    for (uint64_t t = 0; t < 6; ++t)
        for (uint32_t f : split_features(m.trees[t])) expected[f] += 0.5 * std::pow(0.5, double(5 - t));
    ASSERT_EQ(m.feature_usage_ema.size(), expected.size());
    for (std::size_t f = 0; f < expected.size(); ++f) EXPECT_DOUBLE_EQ(m.feature_usage_ema[f], expected[f]) << f;
}

TEST(ClassTreeSampling, NoRowSampledGivesZeroLeaves) {
    // 0.3 of 3 rows is no row: every tree is one leaf of value 0, even with
    // a zero lambda, so the margins keep their starting values.
    const Problem p{{0.0, 1.0, 2.0}, {0.0, 1.0, 2.0}, 3, 1};
    KorvaneModel m = multiclass_model();
    m.subsample_rate = 0.3;
    m.lambda_reg = 0.0;
    BinnedData d = bins_of(p);
    korvane::train_multiclass(m, d, p.y, p.n, d.n_features, 2, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(m.trees.size(), 6u);
    for (const DecisionTree& t : m.trees) {
        EXPECT_EQ(t.split_features, std::vector<uint32_t>{korvane::LEAF_FEATURE});
        EXPECT_EQ(t.values, std::vector<double>{0.0});
    }
}

TEST(ClassTreeSampling, SteinAndLeafExpertsFinishTheReplayedTrees) {
    // Round 0 without sampling: each class tree is the grown tree with Stein
    // shrinkage on all rows, or the grown tree (its own lookup leaves off)
    // with leaf experts on all rows. Column 1 holds categories.
    Problem p = make_problem(400, 4, 4);
    for (uint64_t i = 0; i < p.n; ++i) p.x[i * p.f + 1] = double(i % 7);
    BinnedData d = korvane::binned_data_new(p.x, p.n, p.f, 16, {false, true, false, false}, 0);
    std::vector<uint32_t> all(p.n);
    for (uint32_t i = 0; i < p.n; ++i) all[i] = i;
    struct Case {
        const char* name;
        void (*set)(KorvaneModel&);
    };
    const Case cases[] = {
        {"stein", [](KorvaneModel& m) { m.stein_leaves = true; }},
        {"stein per level", [](KorvaneModel& m) { m.stein_leaves = true; m.stein_levels = true; }},
        {"leaf experts", [](KorvaneModel& m) { m.adaptive_leaf_experts = true; m.cat_lookup_smooth = 2.0; }},
    };
    for (const Case& c : cases) {
        KorvaneModel m = multiclass_model();
        c.set(m);
        korvane::train_multiclass(m, d, p.y, p.n, d.n_features, 1, nullptr, std::nullopt, std::nullopt);
        ASSERT_EQ(m.trees.size(), 3u);
        korvane::platform::Rng rng(m.seed);
        FirstRound round(p.n);
        const korvane::JitCatPairConfig jit = korvane::model_jit_catpair_config(m, true);
        bool changed = false, lookups = false;
        for (uint64_t k = 0; k < 3; ++k) {
            round.gradients(p, k);
            const std::vector<uint8_t> mask =
                korvane::sample_features_for_round(korvane::column_sampling(m), rng, d.n_features, 0, 0);
            korvane::GrowParams g = replay_params(m, d, round, all, mask, jit, rng);
            g.cat_lookup_smooth = 0.0;
            DecisionTree expected = korvane::build_tree_depthwise(g);
            const std::vector<double> grown = expected.values;
            if (m.stein_leaves) {
                korvane::stein_shrink_leaves(expected, d, round.grad, round.hess, all,
                                             korvane::SteinSettings{m.lambda_reg, true, m.stein_levels});
            } else {
                korvane::LeafExpertSettings e;
                e.lambda = m.lambda_reg;
                e.gamma = m.gamma;
                e.min_child_weight = m.min_child_weight;
                e.cat_lookup_smooth = m.cat_lookup_smooth;
                korvane::fit_leaf_experts(expected, d, round.grad, round.hess, all, e);
            }
            const DecisionTree& stored = m.trees[k];
            EXPECT_EQ(stored.split_features, expected.split_features) << c.name << " " << k;
            EXPECT_EQ(stored.values, expected.values) << c.name << " " << k;
            EXPECT_EQ(stored.ramp_slopes, expected.ramp_slopes) << c.name << " " << k;
            ASSERT_EQ(stored.cat_lookups.size(), expected.cat_lookups.size());
            for (std::size_t v = 0; v < stored.cat_lookups.size(); ++v) {
                ASSERT_EQ(stored.cat_lookups[v].has_value(), expected.cat_lookups[v].has_value()) << c.name;
                if (!stored.cat_lookups[v]) continue;
                lookups = true;
                EXPECT_EQ(stored.cat_lookups[v]->feature, expected.cat_lookups[v]->feature);
                EXPECT_EQ(stored.cat_lookups[v]->bin_values, expected.cat_lookups[v]->bin_values);
            }
            changed = changed || grown != stored.values || lookups;
        }
        // The fixture lets every step act.
        EXPECT_TRUE(changed) << c.name;
        EXPECT_EQ(lookups, m.adaptive_leaf_experts) << c.name;
    }
}
