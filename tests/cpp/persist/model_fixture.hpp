// A trained-looking model built by hand: binned data from a random matrix
// (a categorical column, missing values, one virtual column), trees with
// every node kind and leaf term, lookups, and the fitted tables filled.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "data/binning.hpp"
#include "model/model_record.hpp"
#include "tree/node_arrays.hpp"
#include "tree/traverse_binned.hpp"
#include "tree/tree_fixtures.hpp"

namespace korvane::testing {

// The matrix is row-major, with column c of row r at r * 4 + c. The fixed seed makes repeated
// calls give the same data, so tests can build the fixture twice and compare. The default of 60
// rows also appears literally in a test that cuts the row count out of the written text.
inline BinnedData fixture_binned(uint64_t n_rows = 60) {
    const uint64_t n_features = 4;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<double> x(n_rows * n_features);
    for (uint64_t r = 0; r < n_rows; ++r) {
        x[r * n_features + 0] = u(rng);
        // Rows 0, 9, 18 and so on are missing, 7 of the default 60. Such a row draws no number
        // here, so changing the condition also shifts the random values that follow.
        x[r * n_features + 1] = r % 9 == 0 ? NAN : u(rng);
        // The categories are 0 to 4, repeating every five rows.
        x[r * n_features + 2] = double(r % 5);  // categorical
        x[r * n_features + 3] = u(rng) * 1e-7;
    }
    BinnedData d = binned_data_new(x, n_rows, n_features, 16, {false, false, true, false}, 0);
    // The last column stands for a derived feature over columns 0 and 1.
    d.n_raw_features = 3;
    // Equal to the raw feature count, so column 3 is the first and only virtual one and
    // virtual_defs needs one entry.
    d.virtual_first_id = 3;
    // The definition is only attached. The bins of column 3 come from the small random values
    // above, not from a ratio of columns 0 and 1.
    d.virtual_defs = {vf::Ratio{0, 1, 1e-9}};
    d.split_pessimism = 0.25;
    // Must differ from 0.0, the value an absent signal_gate reads as, or a lost field would look
    // the same as a stored one.
    d.signal_gate = 1.5;
    return d;
}

// Trees over the fixture's four columns: a plain numeric tree, a tree with
// a categorical, an oblique and a categorical-pair split, leaf terms and
// lookups, and a one-leaf tree.
inline std::vector<DecisionTree> fixture_trees() {
    std::vector<DecisionTree> trees;
    trees.push_back(numeric_tree(3, 4, 16, 11));

    NodeArrays a = node_arrays_with_capacity(16);
    push_leaf_node(a);
    // Splits the root, node 0, then its two children below. The calls return the ids of the new
    // children, which the next splits and the lookup table use. The mask 0b10110 has bits 1, 2 and
    // 4 set.
    auto [l, r] = apply_split_candidate(a, 0, categorical_candidate(2, {0b10110}, true), 0.1);
    auto [ll, lr] = apply_split_candidate(a, l, oblique_candidate(0, 1, 0.5f, -0.25f, 3.5f, false), -0.2);
    apply_split_candidate(a, r, cat_pair_candidate(2, 0, 3, cycling_buckets(5, 3), cycling_buckets(16, 3), 0x1A5, true),
                          0.3);
    (void)ll;
    (void)lr;
    DecisionTree t = into_decision_tree(std::move(a));
    const std::size_t n = t.values.size();
    // Gives -0.35, -0.25, -0.15 and so on. The two special values below have to be set after this
    // loop, or it would overwrite them.
    for (std::size_t i = 0; i < n; ++i) t.values[i] = 0.1 * double(i) - 0.35;
    t.values[1] = -0.0;
    // The next double above 1.0, 1.0000000000000002, needs all 17 digits in text to come back
    // exactly.
    t.values[2] = std::nextafter(1.0, 2.0);
    t.node_h_sum.assign(n, 12.5);
    t.node_count.assign(n, 7);
    CatLookup lk;
    lk.feature = 2;
    lk.bin_values = {0.5, -1.25, 3e-300, 1e300};
    lk.default_value = -0.125;
    t.cat_lookups[lr] = lk;
    CatLookup numeric;
    numeric.feature = 0;
    numeric.feature2 = 1;
    numeric.is_numeric = true;
    numeric.n_coarse_bins = 4;
    numeric.pair_stride = 4;
    // One value for each pair of coarse bins: 4 * 4 = 16, matching n_coarse_bins and pair_stride.
    numeric.bin_values.assign(16, 0.75);
    t.cat_lookups[n - 1] = numeric;
    t.ramp_k = 2;
    // The two ramp arrays hold ramp_k entries per node, hence n * 2; changing ramp_k means
    // resizing both.
    t.ramp_slopes.assign(n * 2, 0.01);
    t.ramp_features.assign(n * 2, 1);
    t.ramp_features[1] = LEAF_FEATURE;
    t.leaf_pair_slopes.assign(n, -0.5);
    // Two feature ids per node go with the single slope per node above.
    t.leaf_pair_features.assign(n * 2, 0);
    t.quad_n_interactions = 1;
    t.quad_pairs = {{0, 3}};
    t.quad_slopes.assign(n, 1.0 / 3.0);
    trees.push_back(std::move(t));

    NodeArrays one = node_arrays_with_capacity(1);
    push_leaf_node(one);
    DecisionTree leaf = into_decision_tree(std::move(one));
    leaf.values[0] = 0.7;
    trees.push_back(std::move(leaf));
    return trees;
}

// Many of these lists depend on each other's length: three trees, three raw features, four binned
// columns. Change them together.
inline KorvaneModel fixture_model() {
    KorvaneModel m;
    m.task = "binary";
    // Too large for a double to hold exactly, so it survives only if it is written and read as an
    // integer.
    m.seed = UINT64_MAX;
    m.base_score = -0.4054651081081644;
    m.learning_rate = 0.1;
    m.cat_features = {false, false, true};
    m.monotone_constraints = {1, -1, 0};
    m.feature_view_groups = {0, 4294967295u, 2};
    m.class_weights = {1.0, 2.5};
    // The tab and the quotes have to be escaped in JSON.
    m.phase_schedule = "0.5:3,\t1.0:\"6\"";
    m.complement_debias_mode = 3;
    m.trees = fixture_trees();
    m.dart_tree_weights = {1.0, 0.5, 1.0};
    // One list per tree, the second of them empty.
    m.tree_in_sample = {{0, 1, 2}, {}, {UINT64_MAX}};
    // NaN is unequal to itself, so comparing this list with == fails even for an exact copy.
    m.val_losses = {0.69, 0.5, NAN};
    m.best_round = 3;
    m.n_features = 3;
    m.n_classes = 1;
    m.binned = fixture_binned();
    m.split_pessimism = 0.25;
    m.signal_gate = 1.5;
    // A list of values is one longer than its list of edges: 2 edges with 3 values, 0 with 1, and
    // 1 with 2.
    m.vertical_prior = VerticalPrior{0.25, {{-1.0, 1.0}, {}, {0.5}}, {{0.1, 0.0, -0.1}, {0.0}, {0.2, 0.3}}};
    m.cat_offset_maps = {{{-3, 0.5}, {INT64_MIN, 1.0}, {INT64_MAX, -2.0}}, {}};
    m.ordered_ctr_features = {2};
    m.ordered_ctr_maps = {{{0, 0.25}, {4, 0.75}}};
    m.ordered_ctr_count_maps = {{{0, std::log1p(3.0)}}};
    // The pair features and both pair maps run in parallel, one entry each; the count map is
    // present but empty.
    m.ordered_ctr_pair_features = {{0, 2}};
    m.ordered_ctr_pair_maps = {{{17, 0.5}}};
    m.ordered_ctr_pair_count_maps = {{}};
    m.ordered_ctr_triple_features = {{{0, 1, 2}}};
    m.ordered_ctr_triple_maps = {{}};
    m.ordered_ctr_triple_count_maps = {{}};
    m.cfe_tuples = {{2}, {0, 2}};
    // One table per entry of cfe_tuples, the second empty. The residual tables below follow the
    // same rule.
    m.cfe_tables = {{{7, CfeEntry{3.0, {0.1, 0.2}}}}, {}};
    m.cfe_prior = {0.3, 0.7};
    m.cfe_resid_tables = {{{9, CfeEntry{1.0, {0.5}}}}, {}};
    m.cfe_n_out = 2;
    // Four entries, one more than n_features, as the virtual column is counted too.
    m.feature_usage_ema = {0.5, 0.25, 0.0, 1.0};
    m.numeric_interaction_pairs = {{0, 1}};
    m.numeric_interaction_edges = {{-1.0, 0.0, 1.0}};
    m.ordered_ctr_priors = {0.3};
    return m;
}

// Outputs of every tree on every training row, for comparing two models.
inline std::vector<double> tree_outputs(const KorvaneModel& m) {
    // The result is ordered by tree, then row, so row r of tree t is at t * n_rows + r: 180 values
    // for the fixture. The model must have its binned data set, since m.binned is dereferenced
    // unchecked.
    std::vector<double> out;
    for (const auto& t : m.trees)
        for (uint64_t r = 0; r < m.binned->n_rows; ++r) out.push_back(tree_value_binned(t, *m.binned, r));
    return out;
}

}  // namespace korvane::testing
