/*
 * Checks that validate_model returns an empty string for a model it accepts and a precise reason
 * for one it refuses. The first two tests cover accepted models: the fixture, an untrained one,
 * and ones with odd but harmless sizes. The last test walks a table in which each row damages a
 * new fixture model in one respect and names the exact message expected. The numbers in those
 * messages come from the fixture's sizes, so a change to the fixture can alter expected texts
 * here.
 */
#include <gtest/gtest.h>

#include <string>

#include "persist/model_fixture.hpp"
#include "persist/model_validate.hpp"

namespace korvane::persist {
namespace {

using korvane::testing::fixture_model;

TEST(ModelValidate, SoundModelsPass) {
    EXPECT_EQ(validate_model(fixture_model()), "");
    // A model without trees passes, while a tree without nodes inside a model is refused, as the
    // tree 2 row below shows.
    EXPECT_EQ(validate_model(KorvaneModel{}), "");  // untrained
}

TEST(ModelValidate, SafeOddFieldsPass) {
    // Neither lets a reader go out of bounds: prediction reads rows by the
    // bins' width and tree weights only below their length.
    KorvaneModel wide = fixture_model();
    // The bins stay 4 columns wide, so the two counts now disagree, yet 40 is far below the
    // largest column count allowed.
    wide.n_features = 40;
    EXPECT_EQ(validate_model(wide), "");
    // The lengths run from no weights at all to several; none of them has to match the number of
    // trees.
    for (std::size_t n : {0u, 2u, 7u}) {
        KorvaneModel m = fixture_model();
        // Growing fills the new places with 0.5, while shrinking keeps the leading weights as they
        // were.
        m.dart_tree_weights.resize(n, 0.5);
        EXPECT_EQ(validate_model(m), "") << n;
    }
}

// Child links must point to a later node below the node count. In tree 0 with 15 nodes, 99 is past
// the end and 0 as a child of node 1 points backwards; links that only go forward cannot form a
// loop, so a walk down the tree must end.
TEST(ModelValidate, EachBrokenInvariantIsNamed) {
    struct Case {
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture would not convert.
        void (*tamper)(KorvaneModel&);
        // This is the full text, not a part of it, so rewording a message in the validator means
        // changing its row as well.
        const char* reason;
    };
    // Several rows use values at or past a limit. Tree 1 has 7 nodes and 14 ramp entries, so
    // ramp_k is 2 there, and setting it to 2^62 makes the product with 7 exceed 64 bits. With
    // n_rows at 2^63, four columns give 2^65, which wraps to 0. A virtual_first_id of 2^64 - 1
    // plus one column also wraps to 0, which a bare sum would find to be within 4. The column
    // count 4294967295 is one past the largest allowed.
    const Case cases[] = {
        {[](KorvaneModel& m) { m.trees[0].left_children[0] = 99; },
         "tree 0: child 99 of node 0 is not a later node below the node count 15"},
        {[](KorvaneModel& m) { m.trees[0].right_children[1] = 0; },
         "tree 0: child 0 of node 1 is not a later node below the node count 15"},
        {[](KorvaneModel& m) { m.trees[0].values.pop_back(); },
         "tree 0: values has 14 entries, expected one per node (15 nodes)"},
        {[](KorvaneModel& m) { m.trees[1].oblique_weights.push_back(0.0f); },
         "tree 1: oblique_weights has 15 entries, expected two per node (7 nodes)"},
        {[](KorvaneModel& m) { m.trees[1].ramp_features.pop_back(); },
         "tree 1: ramp_features has 13 entries, expected ramp_k per node (7 nodes)"},
        {[](KorvaneModel& m) { m.trees[1].ramp_k = uint64_t(1) << 62; },
         "tree 1: ramp_slopes has 14 entries, expected ramp_k per node (7 nodes)"},
        {[](KorvaneModel& m) { m.trees[1].quad_pairs.clear(); },
         "tree 1: quad_pairs has 0 entries, expected quad_n_interactions"},
        {[](KorvaneModel& m) { m.trees[2] = DecisionTree{}; }, "tree 2 has no nodes"},
        {[](KorvaneModel& m) { m.trees[0].split_features[0] = 4; },
         "tree 0: split feature 4 at node 0 is not below the binned feature count 4"},
        {[](KorvaneModel& m) { m.trees[1].oblique_features[3] = 7; },
         "tree 1: oblique feature 7 at node 1 is not below the binned feature count 4"},
        {[](KorvaneModel& m) { m.trees[1].cat_pair_feat2[2] = 5; },
         "tree 1: cat_pair_feat2 5 at node 2 is not below the binned feature count 4"},
        {[](KorvaneModel& m) { m.trees[1].cat_lookups[6]->feature2 = 4; },
         "tree 1: lookup feature2 4 at node 6 is not below the binned feature count 4"},
        // Categorical lookups read their columns by id as numeric ones do.
        {[](KorvaneModel& m) {
             // Clearing the flag puts the lookup on the categorical side whatever the fixture set,
             // so the id check is shown not to depend on it.
             m.trees[1].cat_lookups[6]->is_numeric = false;
             // The binned columns are 0 to 3, which makes 4 the first id out of range.
             m.trees[1].cat_lookups[6]->feature = 4;
         },
         "tree 1: lookup feature 4 at node 6 is not below the binned feature count 4"},
        {[](KorvaneModel& m) {
             m.trees[1].cat_lookups[6]->is_numeric = false;
             // The third column id is checked on its own, with the first two left as the fixture
             // has them.
             m.trees[1].cat_lookups[6]->feature3 = 9;
         },
         "tree 1: lookup feature3 9 at node 6 is not below the binned feature count 4"},
        // Counts no 32-bit feature id reaches, whatever else the file holds.
        {[](KorvaneModel& m) { m.n_features = uint64_t(1) << 63; },
         "n_features 9223372036854775808 is past the largest column count 32-bit feature ids reach (4294967294)"},
        {[](KorvaneModel& m) { m.binned->n_features = 0xFFFFFFFFull; },
         "binned data: n_features 4294967295 is past the largest column count 32-bit feature ids reach "
         "(4294967294)"},
        {[](KorvaneModel& m) { m.binned->bin_indices.pop_back(); },
         "binned data: bin_indices has 239 entries, expected n_features x n_rows"},
        {[](KorvaneModel& m) { m.binned->n_rows = uint64_t(1) << 63; },
         "binned data: bin_indices has 240 entries, expected n_features x n_rows"},
        {[](KorvaneModel& m) { m.binned->is_categorical.push_back(true); },
         "binned data: is_categorical has 5 entries, expected n_features"},
        {[](KorvaneModel& m) { m.binned->non_missing_offsets.back() += 1; },
         "binned data: non_missing_offsets must start at 0 and end at the index length 53"},
        {[](KorvaneModel& m) { m.binned->non_missing_row_indices[0] = 60; },
         "binned data: non_missing_row_indices entry 0 is not below n_rows"},
        {[](KorvaneModel& m) { m.binned->cll_hash_bins.pop_back(); },
         "binned data: cll_hash_bins has 239 entries, expected lookup entries x n_rows"},
        {[](KorvaneModel& m) { m.binned->n_raw_features = 4; },
         "binned data: n_raw_features plus the virtual definitions (1) must equal n_features (4)"},
        {[](KorvaneModel& m) { m.binned->virtual_first_id = NO_VIRTUAL_FEATURE; },
         "binned data: virtual_first_id 18446744073709551615 does not fit 1 virtual columns of n_features (4)"},
        {[](KorvaneModel& m) { m.binned->virtual_defs[0] = vf::Walsh2{0, 0.0, 3, 0.0}; },
         "binned data: virtual_defs entry 0 reads column 3 past the row width 3"},
        {[](KorvaneModel& m) {
             // The fixture's task is binary, so it has to be switched for the rule on class counts
             // to apply.
             m.task = "multiclass";
             m.n_classes = 0;
         },
         "a multiclass model with trees needs n_classes and multiclass_trees_per_class of at least 1"},
        {[](KorvaneModel& m) {
             m.task = "multiclass";
             // One message covers both counts, so this row expects the same text as the one
             // before.
             m.multiclass_trees_per_class = 0;
         },
         "a multiclass model with trees needs n_classes and multiclass_trees_per_class of at least 1"},
        {[](KorvaneModel& m) { m.numeric_interaction_edges.clear(); },
         "numeric_interaction_edges has 0 entries but numeric_interaction_pairs has 1"},
        {[](KorvaneModel& m) { m.ordered_ctr_pair_features[0].second = 3; },
         "ordered_ctr_pair_features entry 0 names column 3 past the input width 3"},
        {[](KorvaneModel& m) { m.ordered_ctr_priors = {0.3, 0.3}; },
         "ordered_ctr_priors has 2 entries but ordered_ctr_features has 1"},
        {[](KorvaneModel& m) { m.ordered_ctr_count_maps.push_back({}); },
         "ordered_ctr_count_maps has 2 entries but ordered_ctr_features has 1"},
        {[](KorvaneModel& m) { m.cfe_tables.pop_back(); }, "cfe_tables has 1 entries but cfe_tuples has 2"},
        {[](KorvaneModel& m) { m.cfe_tuples[1].clear(); }, "cfe_tuples entry 1 is empty"},
        {[](KorvaneModel& m) { m.cfe_prior.pop_back(); }, "cfe_prior has 1 values but cfe_n_out is 2"},
        {[](KorvaneModel& m) { m.cfe_tables[0] = {{7, CfeEntry{3.0, {0.1}}}}; },
         "cfe_tables entry 0 key 7 holds 1 sums, expected 2"},
        {[](KorvaneModel& m) { m.cfe_resid_tables[0] = {{9, CfeEntry{1.0, {}}}}; },
         "cfe_resid_tables entry 0 key 9 holds 0 sums, expected 1"},
        {[](KorvaneModel& m) { m.cfe_resid_tables[0] = {{9, CfeEntry{1.0, {0.5, 0.25}}}}; },
         "cfe_resid_tables entry 0 key 9 holds 2 sums, expected 1"},
        {[](KorvaneModel& m) { m.cfe_resid_tables.pop_back(); },
         "cfe_resid_tables has 1 entries but cfe_tuples has 2"},
        {[](KorvaneModel& m) { m.vertical_prior.effects.pop_back(); },
         "vertical_prior has 3 edge lists but 2 effect lists"},
    };
    for (const Case& c : cases) {
        // A new model for each row keeps the damage of one row from reaching the next.
        KorvaneModel m = fixture_model();
        // Rows that replace a whole table fix the key named in the message: cfe_tables entry 0
        // becomes key 7 with one sum where two are needed, and a residual entry under key 9 fails
        // with zero sums as well as with two, since it needs exactly one.
        c.tamper(m);
        // Only one reason comes back even if the damage breaks several rules, so the order of the
        // checks matters. The huge ramp_k fits neither ramp_slopes nor ramp_features, and the
        // expected text names ramp_slopes; swapping those checks in the validator would fail that
        // row.
        EXPECT_EQ(validate_model(m), c.reason);
    }
}

}  // namespace
}  // namespace korvane::persist
