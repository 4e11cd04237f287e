#include "boost/unbuilt_settings.hpp"
#include "fit/unbuilt_pipeline_setting.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "data/binning.hpp"

using korvane::BinnedData;
using korvane::KorvaneModel;

namespace {

// n rows of n_features normal columns, binned into `bins` bins.
BinnedData random_bins(uint64_t n, uint64_t n_features, uint64_t bins, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::vector<double> x(n * n_features);
    for (double& v : x) v = nd(rng);
    return korvane::binned_data_new(x, n, n_features, bins, {}, 0);
}

KorvaneModel default_model() {
    KorvaneModel m;
    m.num_bins = 16;
    return m;
}

}  // namespace

TEST(UnbuiltSettings, UnbuiltSettingsAreNamed) {
    BinnedData d = random_bins(300, 3, 16, 2);
    EXPECT_EQ(korvane::unbuilt_training_setting(default_model(), d, 300, false), "");
    // The split searches and audits of the growers train, whatever the policy.
    for (const char* policy : {"depthwise", "leafwise", "trunk1_balanced", "oblivious"}) {
        KorvaneModel m = default_model();
        m.grow_policy = policy;
        m.sparse_oblique_splits = true;
        m.jit_catpair_enabled = true;
        m.lookahead_alpha = 0.5;
        m.interval_splits = true;
        m.honest = true;
        m.honest_arbitration = true;
        m.hetero_trees = true;
        m.n_trees_per_round = 3;
        EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "") << policy;
    }
    // Settings whose technique is built, or off for the task or the data,
    // are not refused.
    KorvaneModel m = default_model();
    m.vertical_init = true;
    m.n_refine = 2;
    m.refine_every = 1;
    m.n_leaf_splits = 1;
    m.leaf_linear = m.leaf_quadratic = m.ramp = true;
    m.soft_leaf_bandwidth = -1.0;
    m.corrective_block_refit = true;
    m.task = "poisson";
    m.residual_focus_alpha = 1.0;
    m.goss_top_rate = 0.3;  // GOSS needs both rates
    m.leaf_correction = 2;
    m.adaptive_leaf_experts = true;
    m.cat_lookup_smooth = 1.0;
    m.ordered_boost = true;
    EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "");
    // Honest refits after bagging weights train, in either honest form.
    for (double fraction : {0.3, 0.0}) {
        m = default_model();
        m.honest = true;
        m.honest_fraction = fraction;
        m.subsample_rate = 0.7;
        m.bagging_temperature = 1.0;
        EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "") << fraction;
    }
    // Sampling trains; cyclic rounds of one tree train, whatever
    // n_trees_per_round says, and the adaptive anchor and mask wait for
    // negatively correlated rounds, which need several trees.
    m = default_model();
    m.subsample_rate = 0.5;
    m.use_bootstrap = true;
    m.goss_other_rate = 0.1;
    m.goss_top_rate = 0.2;
    m.colsample_bytree = 0.5;
    m.diversity_penalty = 1.0;
    m.feature_view_groups = {0, 1, 2};
    m.main_effect_interval = 2;
    m.adaptive_root_anchor = true;
    m.adaptive_feature_mask = true;
    m.cyclic_features = true;
    m.cyclic_max_features_per_round = 1;
    m.n_trees_per_round = 4;
    EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "");
    // Several trees per round, DART and the gradient shaping train; the
    // heterogeneous table waits only where rounds of three or more trees
    // run as parallel tasks.
    m = default_model();
    m.n_trees_per_round = 3;
    m.dart_rate = 0.2;
    m.grad_momentum = 0.5;
    m.adam_beta2 = 0.9;
    m.ortho_alpha = 0.5;
    m.grad_clip = 1.0;
    m.residual_focus_alpha = 1.0;
    m.split_criterion = "rank";
    m.cyclic_features = true;
    EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "");
    m.hetero_trees = true;
    EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "");
    // Without the table (trees one after another, or two per round) the
    // oblivious policy keeps its own searches.
    m = default_model();
    m.hetero_trees = true;
    m.n_trees_per_round = 3;
    m.grow_policy = "oblivious";
    m.interval_splits = true;
    m.bagging_temperature = 1.0;
    EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "");
    m.bagging_temperature = 0.0;
    m.n_trees_per_round = 2;
    EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "");
    // Honest trees, robust refits, the leaf post-steps and expert
    // admission train.
    m = default_model();
    m.expert_leaf_admission = true;
    m.leaf_median = true;
    m.leaf_eb = true;
    m.leaf_sibling_smooth = 0.5;
    m.sign_confidence_gamma = 1.0;
    m.newton_decrement_cap = 1.0;
    EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "");
    m.honest = true;
    m.complement_debias_mode = 1;
    EXPECT_EQ(korvane::unbuilt_training_setting(m, d, 300, false), "");
    // Grower settings the chosen grower has no use for, or serves.
    void (*served[])(KorvaneModel&) = {
        [](KorvaneModel& m) { m.grow_policy = "leafwise"; m.interval_splits = true; m.lookahead_alpha = 0.5; },
        [](KorvaneModel& m) { m.grow_policy = "trunk1_balanced"; m.max_leaves = 12; m.extra_trees = true; },
        [](KorvaneModel& m) { m.grow_policy = "leafwise"; m.extra_trees = true; m.sparse_oblique_splits = true; },
        [](KorvaneModel& m) {
            // The main-effect tree has no oblique search and no extra-trees.
            m.grow_policy = "leafwise";
            m.main_effect_interval = 3;
            m.extra_trees = true;
            m.sparse_oblique_splits = true;
        },
        [](KorvaneModel& m) {
            m.grow_policy = "oblivious";
            m.sparse_oblique_splits = true;
            m.jit_catpair_enabled = true;
            m.interval_splits = true;
            m.lookahead_alpha = 0.5;
        },
        [](KorvaneModel& m) {
            m.extra_trees = true;
            m.sparse_oblique_splits = true;
            m.jit_catpair_enabled = true;
            m.interval_splits = true;
            m.lookahead_alpha = 0.5;
            m.thermal = 1.0;
        },
    };
    for (auto set : served) {
        KorvaneModel s = default_model();
        set(s);
        EXPECT_EQ(korvane::unbuilt_training_setting(s, d, 300, false), "") << s.grow_policy;
    }
}


TEST(UnbuiltSettings, PipelinePhasesAreRefusedByTheirSetting) {
    struct Case {
        const char* setting;  // expected at the start of the text; nullptr: accepted
        void (*set)(KorvaneModel&);
        uint64_t n_rows, n_features;
        bool init_score;
    };
    const Case cases[] = {
        {nullptr, [](KorvaneModel&) {}, 100, 3, false},
        {nullptr, [](KorvaneModel& m) { m.task = "multiclass"; }, 100, 3, false},
        {nullptr, [](KorvaneModel& m) { m.auto_interactions = true; }, 100, 3, false},
        {nullptr, [](KorvaneModel& m) { m.auto_cat_interactions = true; m.task = "multiclass"; }, 100, 3, false},
        // Ordered target statistics train on every task.
        {nullptr, [](KorvaneModel& m) { m.ordered_ctr = true; }, 100, 3, false},
        {nullptr, [](KorvaneModel& m) { m.ordered_ctr = true; m.task = "multiclass"; }, 100, 3, false},
        // Fold evidence and the steps after it train.
        {nullptr, [](KorvaneModel& m) { m.cat_fold_evidence = true; m.cat_features = {false, true}; }, 40, 2, false},
        // The virtual-feature search trains (it does nothing below two columns).
        {nullptr, [](KorvaneModel& m) { m.jit_ltso_enabled = true; }, 100, 2, false},
        {nullptr, [](KorvaneModel& m) { m.jit_ltso_enabled = true; }, 100, 1, false},
        {nullptr, [](KorvaneModel& m) { m.vertical_init = true; }, 100, 3, false},
        {nullptr, [](KorvaneModel& m) { m.vertical_init = true; m.task = "binary"; }, 100, 3, false},
    };
    for (const Case& c : cases) {
        KorvaneModel m;
        c.set(m);
        std::string text = korvane::unbuilt_pipeline_setting(m, c.n_rows, c.n_features, c.init_score);
        if (c.setting == nullptr) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text.rfind(c.setting, 0), 0u) << text;
            EXPECT_NE(text.find("not built yet"), std::string::npos) << text;
        }
    }
}
