/*
 * Pins the static tables that describe a model, the conversion from user parameters to a model
 * record, and the counter that guards shared access to one. Field-table checks fix names, kinds
 * and positions, while parameter-table checks fix the signature order and the printed defaults.
 * The conversion tests start from a ModelParams, change a value or two, pass it through new_model
 * and read the stored field back, so both defaults and clamping are seen from the outside. The
 * copy tests then separate a full copy from one that keeps only the settings. Each test builds its
 * own records, so they can run in any order.
 */
#include "model/model_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/borrow_flag.hpp"

namespace {

using korvane::FieldKind;
using korvane::KorvaneModel;
using korvane::ModelParams;
using korvane::new_model;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The three kinds partition the table: 147 + 46 + 37 = 230. The set drops duplicates, so a size of
// 230 also shows that no two fields share a name. Adding a field means raising the count of its
// kind and the total together.
TEST(ModelRecord, FieldCountsByKind) {
    int hp = 0, is = 0, fs = 0;
    std::set<std::string_view> names;
    for (const auto& f : korvane::MODEL_FIELDS) {
        names.insert(f.name);
        if (f.kind == FieldKind::HyperParameter) ++hp;
        if (f.kind == FieldKind::InternalSetting) ++is;
        if (f.kind == FieldKind::Fitted) ++fs;
    }
    EXPECT_EQ(hp, 147);
    EXPECT_EQ(is, 46);
    EXPECT_EQ(fs, 37);
    EXPECT_EQ(names.size(), 230u);
}

// Positions matter here, not just names. A field inserted before index 34 would push
// split_audit_fraction to 35 and shift the later entries too, so the spot checks near the start,
// middle and end reveal an insertion, a removal or a swap that crosses them.
TEST(ModelRecord, DeclarationOrderEndsAndDefaultedPositions) {
    const auto& f = korvane::MODEL_FIELDS;
    EXPECT_EQ(f[0].name, "max_depth");
    EXPECT_EQ(f[7].name, "vertical_prior");
    EXPECT_EQ(f[34].name, "split_audit_fraction");
    EXPECT_EQ(f[162].name, "cat_offset_maps");
    EXPECT_EQ(f[218].name, "binned");
    EXPECT_EQ(f[229].name, "sumdiff_edges");
    // The model file may omit exactly these 39 positions.
    std::vector<std::size_t> expected = {5, 6, 7, 22, 34};
    // The block 56 to 79 adds 24 positions to the 5 listed above, and the next loop adds 10 more,
    // which gives the 39. The list is built in ascending order because the scan below collects
    // matches that way and vector equality compares element by element.
    for (std::size_t p = 56; p <= 79; ++p) expected.push_back(p);
    for (std::size_t p : {84, 85, 96, 125, 126, 127, 128, 129, 170, 218}) expected.push_back(p);
    std::vector<std::size_t> got;
    for (std::size_t i = 0; i < f.size(); ++i)
        if (f[i].presence == korvane::Presence::Dflt) got.push_back(i);
    EXPECT_EQ(got, expected);
}

// Comparing addresses shows that the visitor passes a reference to the member itself. A visitor
// that handed out copies would still give the right names, but writes made through it would be
// lost.
TEST(ModelRecord, VisitorWalksMembersInDeclarationOrder) {
    KorvaneModel m;
    std::vector<std::string_view> names;
    // Held as const void* because the visited fields have different types, and a plain address is
    // the one thing they can share for the comparison.
    const void* max_depth_addr = nullptr;
    const void* binned_addr = nullptr;
    korvane::for_each_model_field(m, [&](const korvane::FieldInfo& info, auto& field) {
        names.push_back(info.name);
        if (info.name == "max_depth") max_depth_addr = &field;
        if (info.name == "binned") binned_addr = &field;
    });
    // Asserted rather than expected, because the next check indexes into names and must not run on
    // a list that came out too short.
    ASSERT_EQ(names.size(), 230u);
    EXPECT_EQ(names[1], "learning_rate");
    EXPECT_EQ(max_depth_addr, &m.max_depth);
    EXPECT_EQ(binned_addr, &m.binned);
}

// Parameters follow their own order, separate from the field table: learning_rate is entry 0 here
// but field 1 there, and max_depth is the other way round. The default texts are compared as
// written, so "1e-8" and "0.00000001" would count as different even though the numbers agree.
TEST(ModelRecord, SignatureOrderAndDefaultTexts) {
    const auto& p = korvane::PARAMS;
    EXPECT_EQ(p[0].name, "learning_rate");
    EXPECT_EQ(p[0].default_text, "0.3");
    EXPECT_EQ(p[1].name, "max_depth");
    EXPECT_EQ(p[10].name, "task");
    EXPECT_EQ(p[10].default_text, "\"regression\"");
    EXPECT_EQ(p[12].name, "seed");
    EXPECT_EQ(p[12].default_text, "None");
    EXPECT_EQ(p[27].name, "thermal");
    EXPECT_EQ(p[28].name, "stein_leaves");
    EXPECT_EQ(p[59].name, "cfe_demote_raw");
    EXPECT_EQ(p[59].default_text, "True");
    EXPECT_EQ(p[91].default_text, "1e-8");
    EXPECT_EQ(p[146].name, "jit_ltso_enabled");
    EXPECT_EQ(p[146].default_text, "False");
    // No placeholder: strings show quoted, lists empty.
    int lists = 0;
    for (const auto& info : p) {
        EXPECT_NE(info.default_text, "...") << info.name;
        // The comparison yields 0 or 1, so the sum counts the parameters whose default is an empty
        // list.
        lists += info.default_text == "[]";
    }
    EXPECT_EQ(lists, 5);
}

// Exact equality is right for the doubles: a default is stored without arithmetic, so it must be
// the same double as the literal. A failure here means that a default changed or that a clamp
// moved a value that should already lie inside its range.
TEST(ModelRecord, FreshModelHoldsDefaultsAndFixedSettings) {
    KorvaneModel m = new_model(ModelParams{});
    EXPECT_EQ(m.learning_rate, 0.3);
    EXPECT_EQ(m.max_depth, 6u);
    EXPECT_EQ(m.task, "regression");
    EXPECT_EQ(m.grow_policy, "depthwise");
    EXPECT_EQ(m.eval_metric, "auto");
    EXPECT_EQ(m.split_criterion, "newton");
    EXPECT_EQ(m.residual_focus_mode, "full");
    EXPECT_EQ(m.residual_focus_hessian_mode, "equal");
    EXPECT_EQ(m.phase_schedule, "");
    // The seed parameter defaults to None, which the record stores as 0.
    EXPECT_EQ(m.seed, 0u);
    EXPECT_EQ(m.adam_eps, 1e-8);
    EXPECT_EQ(m.jit_catpair_gain_margin, 1.05);
    EXPECT_TRUE(m.cfe_demote_raw);
    EXPECT_EQ(m.jit_catpair_k_buckets, 8);
    // Internal settings.
    EXPECT_EQ(m.lr_decay, 1.0);
    EXPECT_EQ(m.ramp_lambda, 10.0);
    EXPECT_EQ(m.cfe_folds, 5u);
    EXPECT_TRUE(m.cfe_aggmax);
    EXPECT_EQ(m.goss_mode, "newton");
    EXPECT_EQ(m.ordered_ctr_smooth, 30.0);
    EXPECT_EQ(m.cat_tuple_hash_bins, 128u);
    EXPECT_EQ(m.expert_param_penalty, 0.0001);
    EXPECT_EQ(m.expert_epsilon, 0.00001);
    EXPECT_EQ(m.diversity_decay, 0.9);
    // Fitted state empty; untrained.
    EXPECT_FALSE(m.binned.has_value());
    EXPECT_TRUE(m.trees.empty());
    // Untrained does not mean zero for these two. The scale multiplies the learning rate for
    // multiclass trees, so 1.0 is the neutral value.
    EXPECT_EQ(m.multiclass_trees_per_class, 1u);
    EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
    EXPECT_EQ(m.vertical_prior.mean, 0.0);
}

// One clamp case: set a parameter, read back the stored field.
struct ClampCase {
    const char* what;
    // Writes a single parameter into an otherwise default ModelParams, so a row tests one rule at
    // a time.
    std::function<void(ModelParams&)> set;
    // Returns double so that integer and floating fields fit in one table. The integers used here
    // are at most 1000 and convert exactly.
    std::function<double(const KorvaneModel&)> get;
    double expected;  // NaN means "stored as NaN"
};

// Rows come in three sorts: values past a bound that move to it, values in range that stay, and
// fields without a clamp, such as max_depth, learning_rate and gamma. fold_ordered has a special
// case: 0 stays 0, but 1 rises to 2 and 100 falls to 16. NaN needs its own rows because it
// compares false with both bounds, so the outcome depends on how a clamp is written: dart_rate and
// label_smooth keep it, while thermal, split_pessimism, adam_eps and others fall to their lower
// bound.
TEST(ModelRecord, ClampRulesTable) {
    const std::vector<ClampCase> cases = {
        {"fold_ordered 0", [](ModelParams& p) { p.fold_ordered = 0; }, [](auto& m) { return double(m.fold_ordered); }, 0},
        {"fold_ordered 1", [](ModelParams& p) { p.fold_ordered = 1; }, [](auto& m) { return double(m.fold_ordered); }, 2},
        {"fold_ordered 7", [](ModelParams& p) { p.fold_ordered = 7; }, [](auto& m) { return double(m.fold_ordered); }, 7},
        {"fold_ordered 100", [](ModelParams& p) { p.fold_ordered = 100; }, [](auto& m) { return double(m.fold_ordered); }, 16},
        {"corrective_blocks 0", [](ModelParams& p) { p.corrective_blocks = 0; }, [](auto& m) { return double(m.corrective_blocks); }, 1},
        {"corrective_blocks 1000", [](ModelParams& p) { p.corrective_blocks = 1000; }, [](auto& m) { return double(m.corrective_blocks); }, 256},
        {"main_effect_depth 0", [](ModelParams& p) { p.main_effect_depth = 0; }, [](auto& m) { return double(m.main_effect_depth); }, 1},
        {"main_effect_depth 9", [](ModelParams& p) { p.main_effect_depth = 9; }, [](auto& m) { return double(m.main_effect_depth); }, 4},
        {"cyclic_partner_bins 0", [](ModelParams& p) { p.cyclic_partner_bins = 0; }, [](auto& m) { return double(m.cyclic_partner_bins); }, 2},
        {"cyclic_partner_bins 99", [](ModelParams& p) { p.cyclic_partner_bins = 99; }, [](auto& m) { return double(m.cyclic_partner_bins); }, 32},
        {"jit_catpair_k_buckets 1", [](ModelParams& p) { p.jit_catpair_k_buckets = 1; }, [](auto& m) { return double(m.jit_catpair_k_buckets); }, 2},
        {"jit_catpair_k_buckets 200", [](ModelParams& p) { p.jit_catpair_k_buckets = 200; }, [](auto& m) { return double(m.jit_catpair_k_buckets); }, 8},
        {"complement_debias_mode 9", [](ModelParams& p) { p.complement_debias_mode = 9; }, [](auto& m) { return double(m.complement_debias_mode); }, 3},
        {"vertical_init_cycles 0", [](ModelParams& p) { p.vertical_init_cycles = 0; }, [](auto& m) { return double(m.vertical_init_cycles); }, 1},
        {"n_trees_per_round 0", [](ModelParams& p) { p.n_trees_per_round = 0; }, [](auto& m) { return double(m.n_trees_per_round); }, 1},
        {"cfe_max_pairs 65", [](ModelParams& p) { p.cfe_max_pairs = 65; }, [](auto& m) { return double(m.cfe_max_pairs); }, 64},
        {"cfe_demote_min_card 1", [](ModelParams& p) { p.cfe_demote_min_card = 1; }, [](auto& m) { return double(m.cfe_demote_min_card); }, 2},
        {"cat_offset_passes 5", [](ModelParams& p) { p.cat_offset_passes = 5; }, [](auto& m) { return double(m.cat_offset_passes); }, 4},
        {"leaf_eb_min_trees 0", [](ModelParams& p) { p.leaf_eb_min_trees = 0; }, [](auto& m) { return double(m.leaf_eb_min_trees); }, 5},
        {"soft_leaf_passes 7", [](ModelParams& p) { p.soft_leaf_passes = 7; }, [](auto& m) { return double(m.soft_leaf_passes); }, 6},
        {"jit_catpair_top_k 0", [](ModelParams& p) { p.jit_catpair_top_k = 0; }, [](auto& m) { return double(m.jit_catpair_top_k); }, 2},
        {"jit_catpair_min_node_rows 3", [](ModelParams& p) { p.jit_catpair_min_node_rows = 3; }, [](auto& m) { return double(m.jit_catpair_min_node_rows); }, 16},
        {"max_depth unchanged", [](ModelParams& p) { p.max_depth = 1000; }, [](auto& m) { return double(m.max_depth); }, 1000},
        {"dart_rate 5", [](ModelParams& p) { p.dart_rate = 5.0; }, [](auto& m) { return m.dart_rate; }, 0.9},
        {"dart_rate -1", [](ModelParams& p) { p.dart_rate = -1.0; }, [](auto& m) { return m.dart_rate; }, 0.0},
        {"dart_rate NaN kept", [](ModelParams& p) { p.dart_rate = NaN; }, [](auto& m) { return m.dart_rate; }, NaN},
        {"grad_momentum 1", [](ModelParams& p) { p.grad_momentum = 1.0; }, [](auto& m) { return m.grad_momentum; }, 0.99},
        {"thermal NaN", [](ModelParams& p) { p.thermal = NaN; }, [](auto& m) { return m.thermal; }, 0.0},
        {"thermal -2", [](ModelParams& p) { p.thermal = -2.0; }, [](auto& m) { return m.thermal; }, 0.0},
        {"thermal inf", [](ModelParams& p) { p.thermal = Inf; }, [](auto& m) { return m.thermal; }, Inf},
        {"adam_eps 0", [](ModelParams& p) { p.adam_eps = 0.0; }, [](auto& m) { return m.adam_eps; }, 1e-12},
        {"adam_eps NaN", [](ModelParams& p) { p.adam_eps = NaN; }, [](auto& m) { return m.adam_eps; }, 1e-12},
        {"cfe_smooth 0", [](ModelParams& p) { p.cfe_smooth = 0.0; }, [](auto& m) { return m.cfe_smooth; }, 0.000001},
        {"jit_catpair_gain_margin NaN", [](ModelParams& p) { p.jit_catpair_gain_margin = NaN; }, [](auto& m) { return m.jit_catpair_gain_margin; }, 1.0},
        {"residual_focus_max_scale NaN", [](ModelParams& p) { p.residual_focus_max_scale = NaN; }, [](auto& m) { return m.residual_focus_max_scale; }, 1.0},
        {"residual_focus_max_scale 0", [](ModelParams& p) { p.residual_focus_max_scale = 0.0; }, [](auto& m) { return m.residual_focus_max_scale; }, 1.0},
        {"residual_focus_max_scale 9", [](ModelParams& p) { p.residual_focus_max_scale = 9.0; }, [](auto& m) { return m.residual_focus_max_scale; }, 8.0},
        {"soft_leaf_bandwidth -3", [](ModelParams& p) { p.soft_leaf_bandwidth = -3.0; }, [](auto& m) { return m.soft_leaf_bandwidth; }, -1.0},
        {"rank_pair_temperature 0", [](ModelParams& p) { p.rank_pair_temperature = 0.0; }, [](auto& m) { return m.rank_pair_temperature; }, 0.05},
        {"jensen_train_temp 9", [](ModelParams& p) { p.jensen_train_temp = 9.0; }, [](auto& m) { return m.jensen_train_temp; }, 5.0},
        {"adam_beta2 1", [](ModelParams& p) { p.adam_beta2 = 1.0; }, [](auto& m) { return m.adam_beta2; }, 0.9999},
        {"leaf_trim_pct 0.7", [](ModelParams& p) { p.leaf_trim_pct = 0.7; }, [](auto& m) { return m.leaf_trim_pct; }, 0.49},
        {"split_pessimism NaN", [](ModelParams& p) { p.split_pessimism = NaN; }, [](auto& m) { return m.split_pessimism; }, 0.0},
        {"label_smooth NaN kept", [](ModelParams& p) { p.label_smooth = NaN; }, [](auto& m) { return m.label_smooth; }, NaN},
        {"learning_rate NaN unchanged", [](ModelParams& p) { p.learning_rate = NaN; }, [](auto& m) { return m.learning_rate; }, NaN},
        {"gamma -5 unchanged", [](ModelParams& p) { p.gamma = -5.0; }, [](auto& m) { return m.gamma; }, -5.0},
    };
    for (const auto& c : cases) {
        // A fresh set of parameters for each row keeps one row's change from leaking into the
        // next, which also makes it fine to move p away below.
        ModelParams p;
        c.set(p);
        double got = c.get(new_model(std::move(p)));
        // NaN is unequal to itself, so EXPECT_EQ would fail even when NaN was stored as expected.
        // A NaN in the expected column therefore selects the isnan check instead.
        if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got)) << c.what;
        else EXPECT_EQ(got, c.expected) << c.what;
    }
}

// Once stored, an unset seed cannot be told apart from an explicit 0. The third seed shows that
// other values pass through, so the two zeros are not just a field left unwritten.
TEST(ModelRecord, SeedNoneAndZeroGiveTheSameRecord) {
    ModelParams none, zero, seven;
    zero.seed = 0;
    seven.seed = 7;
    EXPECT_EQ(new_model(none).seed, 0u);
    EXPECT_EQ(new_model(zero).seed, 0u);
    EXPECT_EQ(new_model(seven).seed, 7u);
}

// new_model does not validate these values: an unknown grow policy is stored as given, and the
// largest uint32_t survives in the group list. Rejecting bad names is therefore not something
// callers can expect from this step.
TEST(ModelRecord, ListsAndStringsMoveInUnchanged) {
    ModelParams p;
    p.monotone_constraints = {1, -1, 0};
    p.cat_features = {true, false};
    p.feature_view_groups = {0, 4294967295u};
    p.grow_policy = "no_such_policy";
    KorvaneModel m = new_model(std::move(p));
    EXPECT_EQ(m.monotone_constraints, (std::vector<int8_t>{1, -1, 0}));
    EXPECT_EQ(m.cat_features, (std::vector<bool>{true, false}));
    EXPECT_EQ(m.feature_view_groups, (std::vector<uint32_t>{0, 4294967295u}));
    EXPECT_EQ(m.grow_policy, "no_such_policy");
}

// The default member values of KorvaneModel and the defaults of ModelParams are two routes to the
// same record. This test fails when a default is edited on one side only.
TEST(ModelRecord, DefaultRecordEqualsFreshModel) {
    // Compare every scalar and string field; the containers are all empty.
    KorvaneModel a;
    KorvaneModel b = new_model(ModelParams{});
    std::vector<std::string> a_text, b_text;
    auto render = [](std::vector<std::string>& out) {
        // The returned lambda keeps a reference to out, so the vector passed to render must
        // outlive the visit. Both vectors here are locals of the test and do.
        return [&out](const korvane::FieldInfo&, auto& field) {
            using T = std::decay_t<decltype(field)>;
            // T has its reference stripped first, since is_arithmetic is false for reference
            // types. Bools count as arithmetic and render as numbers. Other types add "-" so that
            // both lists keep one entry per field and a mismatch index matches the field position.
            if constexpr (std::is_arithmetic_v<T>) out.push_back(std::to_string(double(field)));
            else if constexpr (std::is_same_v<T, std::string>) out.push_back(field);
            else out.push_back("-");
        };
    };
    korvane::for_each_model_field(a, render(a_text));
    korvane::for_each_model_field(b, render(b_text));
    EXPECT_EQ(a_text, b_text);
}

// Writes through the copy must not show up in the source. The two edits cover a vector nested in a
// vector of trees and a vector inside the optional binned data.
TEST(ModelRecord, CopyIsDeep) {
    KorvaneModel a;
    a.trees.emplace_back();
    a.trees[0].values = {1.0, 2.0};
    a.binned.emplace();
    a.binned->bin_edges = {{0.5}};
    KorvaneModel b = a;
    b.trees[0].values[0] = 9.0;
    b.binned->bin_edges[0][0] = 9.0;
    EXPECT_EQ(a.trees[0].values[0], 1.0);
    EXPECT_EQ(a.binned->bin_edges[0][0], 0.5);
}

// The flag is a signed count: 0 is free, a positive value is the number of shared holders, and -1
// is one exclusive holder.
TEST(BorrowFlag, SharedAndExclusiveExcludeEachOther) {
    korvane::BorrowFlag flag{0};
    ASSERT_TRUE(korvane::try_borrow_shared(flag));
    ASSERT_TRUE(korvane::try_borrow_shared(flag));
    EXPECT_EQ(flag.load(), 2);
    EXPECT_FALSE(korvane::try_borrow_exclusive(flag));
    korvane::release_shared(flag);
    // One of the two shared holders is still there, so the count is 1 and exclusive access must
    // wait for the second release.
    EXPECT_FALSE(korvane::try_borrow_exclusive(flag));
    korvane::release_shared(flag);
    ASSERT_TRUE(korvane::try_borrow_exclusive(flag));
    EXPECT_FALSE(korvane::try_borrow_shared(flag));
    EXPECT_FALSE(korvane::try_borrow_exclusive(flag));
    // Still -1 after two refused attempts, which shows that a failed borrow leaves the count as it
    // was.
    EXPECT_EQ(flag.load(), -1);
    korvane::release_exclusive(flag);
    EXPECT_EQ(flag.load(), 0);
}

// Eight threads make 80,000 borrow and release pairs in total. Nobody asks for exclusive access,
// so a shared borrow must succeed even when threads collide; contention may not be reported as a
// refusal. A lost update would leave a final count other than 0.
TEST(BorrowFlag, ConcurrentSharedBorrowsBalance) {
    korvane::BorrowFlag flag{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // A failed ASSERT returns from the thread's lambda only, not from the test, so the
                // join and the final check still run.
                ASSERT_TRUE(korvane::try_borrow_shared(flag));
                korvane::release_shared(flag);
            }
        });
    // Joining must come before the load, which would otherwise read a count still in motion, and
    // before the vector is destroyed, since destroying a joinable std::thread ends the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(flag.load(), 0);
}

}  // namespace

// What survives depends on the field's kind: hyper-parameters and internal settings are carried
// over, and fitted fields return to their defaults. base_score is the case to watch, because it
// counts as a hyper-parameter and so keeps 1.5 even though a fit may have written it.
TEST(ModelRecord, UntrainedCopyKeepsSettingsAndDropsFittedState) {
    korvane::KorvaneModel m;
    m.learning_rate = 0.25;          // hyper-parameter
    m.cat_features = {true, false};  // hyper-parameter list
    m.ordered_ctr = true;            // internal setting
    m.n_features = 7;                // fitted state from here on
    m.base_score = 1.5;              // a hyper-parameter that fits also write
    m.class_base_scores = {0.1, -0.1};
    m.trees.resize(3);
    m.val_losses = {1.0};
    // An engaged optional holding empty data is enough here, since the check is that the copy has
    // no binned value whatsoever.
    m.binned.emplace();
    korvane::KorvaneModel c = korvane::untrained_copy(m);
    EXPECT_EQ(c.learning_rate, 0.25);
    EXPECT_EQ(c.cat_features, (std::vector<bool>{true, false}));
    EXPECT_TRUE(c.ordered_ctr);
    EXPECT_EQ(c.n_features, 0u);
    EXPECT_EQ(c.base_score, 1.5);
    EXPECT_TRUE(c.class_base_scores.empty());
    EXPECT_TRUE(c.trees.empty());
    EXPECT_TRUE(c.val_losses.empty());
    EXPECT_FALSE(c.binned.has_value());
}
