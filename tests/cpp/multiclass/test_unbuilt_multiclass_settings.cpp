/*
 * Checks which multiclass settings unbuilt_multiclass_setting accepts and which it refuses. A
 * table pairs a function that changes a default model with a class count and the expected answer,
 * and one loop runs every row against the same data. An empty string means accepted; otherwise the
 * returned text explains the refusal. Only the check is called and nothing is trained, so an
 * accepted row says no more than that the settings pass it. Just one row expects a refusal, and
 * the others pin down combinations that have to stay accepted.
 */
#include "multiclass/unbuilt_multiclass_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../grow/grow_fixtures.hpp"

using korvane::KorvaneModel;

TEST(UnbuiltMulticlassSettings, RefusedWhereThePathWouldUseThem) {
    // Shared by all rows and never changed, so differences between rows come from the model
    // settings and the class count alone.
    const korvane::BinnedData d = korvane::testing::random_columns(20, 3, 8, 1);
    struct Case {
        const char* text;  // the start of the refusal; nullptr: accepted
        // A plain function pointer, so the lambdas in the table cannot capture anything; each row
        // has to write its values out in full.
        void (*set)(KorvaneModel&);
        // Handed to the check as its own argument, not set on the model. One pair-sequence row
        // uses 1 to cover a single class.
        uint64_t k;
    };
    // Rows are independent of each other, so a new one can go anywhere. A row that sets several
    // options tests them together: when it fails, the returned text has to tell which of them was
    // refused.
    const Case cases[] = {
        {nullptr, [](KorvaneModel&) {}, 3},
        {nullptr, [](KorvaneModel& m) { m.n_trees_per_round = 3; m.ncl_lambda = 0.5; m.ordered_boost = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.dart_rate = 0.3; m.goss_top_rate = 0.2; m.goss_other_rate = 0.1; }, 3},
        {nullptr, [](KorvaneModel& m) { m.grad_momentum = 0.5; m.hetero_trees = true; m.thermal = 1.0; }, 3},
        {nullptr, [](KorvaneModel& m) { m.refine_every = 2; m.n_refine = 1; m.leaf_linear = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.prob_avg = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.grow_policy = "adaptive"; }, 3},
        // Multi-output trees: the single-output growers' and the per-class
        // path's refusals do not apply; the route's own do.
        {nullptr, [](KorvaneModel& m) { m.multi_output_tree = true; }, 3},
        {nullptr,
         [](KorvaneModel& m) {
             // This flag decides the row: it selects the multi-output route, and the options below
             // are piled on to show that none of them is refused there.
             m.multi_output_tree = true;
             m.grow_policy = "leafwise";
             m.extra_trees = true;
             m.jit_catpair_enabled = true;
             m.lookahead_alpha = 0.5;
             m.stein_leaves = true;
             m.fold_ordered = 3;
             m.multiclass_pair_sequence = true;
             m.hetero_trees = true;
             // Two trees per round together with prob_avg is the very pair that is refused further
             // down, where multi_output_tree is not set.
             m.n_trees_per_round = 2;
             m.prob_avg = true;
         }, 3},
        {nullptr, [](KorvaneModel& m) { m.multi_output_tree = true; m.ordered_boost = true; m.honest = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.multi_output_tree = true; m.multiclass_coupled_leaves = true; m.prob_avg = true; }, 3},
        // Oblivious and mixed structures, coupled leaves, lookups and
        // ordered buckets train.
        {nullptr, [](KorvaneModel& m) { m.multi_output_tree = true; m.grow_policy = "oblivious"; }, 3},
        {nullptr, [](KorvaneModel& m) { m.multi_output_tree = true; m.hetero_trees = true; m.n_trees_per_round = 3; }, 3},
        {nullptr, [](KorvaneModel& m) { m.multi_output_tree = true; m.multiclass_coupled_leaves = true; }, 3},
        {nullptr,
         [](KorvaneModel& m) {
             // The leaf experts, the lookup smoothing and the joint lookups are set in one model,
             // so the row covers their combination and not each one alone.
             m.multi_output_tree = true;
             m.adaptive_leaf_experts = true;
             m.cat_lookup_smooth = 1.0;
             m.multiclass_joint_cll = true;
         }, 3},
        {nullptr, [](KorvaneModel& m) { m.multi_output_tree = true; m.ordered_boost = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.multi_output_tree = true; m.ordered_boost = true; m.grow_policy = "oblivious"; }, 3},
        {nullptr, [](KorvaneModel& m) { m.multiclass_pair_sequence = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.multiclass_pair_sequence = true; m.n_trees_per_round = 2; }, 3},
        {nullptr, [](KorvaneModel& m) { m.multiclass_pair_sequence = true; }, 1},
        {"prob_avg with n_trees_per_round >= 2 needs multi_output_tree",
         [](KorvaneModel& m) { m.prob_avg = true; m.n_trees_per_round = 2; }, 3},
        {nullptr, [](KorvaneModel& m) { m.fold_ordered = 3; }, 3},
        {nullptr, [](KorvaneModel& m) { m.fold_ordered = 300; m.multiclass_pair_sequence = true; }, 3},
        // Sampling, main-effect rounds and honest trees train.
        {nullptr, [](KorvaneModel& m) { m.main_effect_interval = 2; m.main_effect_depth = 1; }, 3},
        {nullptr, [](KorvaneModel& m) { m.subsample_rate = 0.5; m.use_bootstrap = true; m.antithetic_subtrees = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.colsample_bytree = 0.5; m.diversity_penalty = 0.5; }, 3},
        {nullptr, [](KorvaneModel& m) { m.feature_view_groups = {0, 1, 1}; m.cyclic_features = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.honest = true; m.subsample_rate = 0.5; m.honest_fraction = 0.0; }, 3},
        {nullptr, [](KorvaneModel& m) { m.honest = true; m.multiclass_pair_sequence = true; }, 3},
        // A main-effect tree is depth-wise under any policy; its searches
        // train under cyclic features too.
        {nullptr, [](KorvaneModel& m) { m.grow_policy = "leafwise"; m.lookahead_alpha = 0.5; }, 3},
        {nullptr,
         [](KorvaneModel& m) {
             // The row above accepts this policy and lookahead by themselves. Here main-effect
             // rounds and cyclic features join them, so if only this row fails, the cause lies in
             // what was added.
             m.grow_policy = "leafwise";
             m.lookahead_alpha = 0.5;
             m.main_effect_interval = 2;
             m.cyclic_features = true;
         }, 3},
        // The class trees take every grow policy; refusals are per grower.
        {nullptr, [](KorvaneModel& m) { m.grow_policy = "trunk1_balanced"; m.interval_splits = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.grow_policy = "oblivious"; m.extra_trees = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.grow_policy = "leafwise"; m.sparse_oblique_splits = true; }, 3},
        // Stein leaves, lookup leaves and leaf experts finish the class trees.
        {nullptr, [](KorvaneModel& m) { m.stein_leaves = true; m.stein_levels = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.cat_lookup_smooth = 1.0; m.grow_policy = "oblivious"; m.honest = true; }, 3},
        {nullptr, [](KorvaneModel& m) { m.adaptive_leaf_experts = true; m.cat_lookup_smooth = 1.0; }, 3},
        {nullptr, [](KorvaneModel& m) { m.adaptive_leaf_experts = true; m.multiclass_pair_sequence = true; }, 3},
        // The leaf post-steps after the shrinkages train.
        {nullptr, [](KorvaneModel& m) { m.leaf_eb = true; m.leaf_sibling_smooth = 0.5; m.newton_decrement_cap = 1.0; }, 3},
        {nullptr, [](KorvaneModel& m) { m.n_leaf_splits = 2; }, 3},
        {nullptr, [](KorvaneModel& m) { m.interval_splits = true; m.jit_catpair_enabled = true; }, 3},
    };
    // The checks in the loop are EXPECTs, which do not stop the test, so one run reports every row
    // that fails.
    for (const Case& c : cases) {
        // A fresh model for each row keeps the settings of one case from leaking into the next.
        KorvaneModel m;
        m.task = "multiclass";
        // Runs after the task is set and before the check, so the check sees the defaults plus
        // exactly this row's changes.
        c.set(m);
        const std::string text = korvane::unbuilt_multiclass_setting(m, d, c.k);
        // The null test must come first, because rfind cannot take a null pointer. rfind(text, 0)
        // tries a match at position 0 only, which makes it a prefix test: the refusal may go on
        // after the expected words, but an empty answer gives npos and fails. Accepted rows need
        // the answer to be exactly empty, and a failure then prints the refusal that came back.
        if (c.text == nullptr)
            EXPECT_EQ(text, "");
        else
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    }
}
