/*
 * Checks the updates that add a tree's scaled output to one class column of a row-major score
 * matrix, where row i of class c sits at i * K + c. The small cases share eight fixed rows and a
 * one-split tree: row leaves are found first, then passed with a sample, gradients and hessians to
 * the leave-one-out update, whose result is compared with the rule spelled out in `reference`.
 * Lookup and ramp offsets are added separately, so their tests measure the gap between a leaf's
 * stored value and its full output.
 */
#include "multiclass/class_columns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "multiclass/multiclass_fixtures.hpp"
#include "tree/traverse_binned.hpp"

using korvane::ClassColumn;
using korvane::LeaveOneOut;

namespace {

// Eight rows; a stump at bin 2 sends rows 0-4 left (node 1), rows 5-7 right.
const std::vector<uint16_t> kBins = {0, 1, 2, 2, 1, 3, 4, 5};
// Over all eight rows the gradients sum to 0.125 on the left and -0.1 on the right. Totals this
// small let one removed row change the sign of a leaf's Newton value.
const std::vector<double> kGrad = {0.5, -0.25, 0.75, -1.0, 0.125, 0.3, -0.6, 0.2};
// The hessians sum to 1.0 on the left and 0.6 on the right.
const std::vector<double> kHess = {0.25, 0.2, 0.1, 0.3, 0.15, 0.2, 0.24, 0.16};

struct Expected {
    std::vector<double> column;  // the added values, one per row
};

// The rule written out: leaf sums over the sample (repeats included), the
// leave-one-out value for sampled rows of leaves with two or more entries.
std::vector<double> reference(const korvane::DecisionTree& t, const korvane::BinnedData& d,
                              const std::vector<uint32_t>& sample, const LeaveOneOut& s, double scale) {
    const std::size_t n = kBins.size();
    // Indexed by node number: the root's slot 0 stays zero, 1 is the left leaf and 2 the right.
    std::vector<double> G(3, 0.0), H(3, 0.0), N(3, 0.0);
    std::vector<bool> in(n, false);
    for (uint32_t r : sample) {
        uint64_t l = korvane::find_leaf_binned(t, d, r);
        // A repeated row adds to the sums and the count again, while `in` records just that it was
        // drawn.
        G[l] += kGrad[r], H[l] += kHess[r], N[l] += 1, in[r] = true;
    }
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t l = korvane::find_leaf_binned(t, d, i);
        double v = t.values[l];
        // One copy of the row is taken out. With rows 0, 0 and 1 on the left, H is 0.7 and row 0
        // leaves 1 + 0.7 - 0.25 = 1.45, its second copy still counted.
        double den = s.lambda + (H[l] - kHess[i]);
        // Row 0 with all rows sampled and lambda 1 has loo = 0.375 / 1.75 = 0.2143 and full =
        // -0.0625, so the stored -0.4 moves to about -0.1232.
        if (in[i] && N[l] >= 2 && den > 1e-10 && s.anchored) {
            // The leaf's value moved by the row's leave-one-out deviation.
            double loo = -(G[l] - kGrad[i]) / den, full = -G[l] / (s.lambda + H[l]);
            if (s.count_shrink > 0) {
                loo *= (N[l] - 1) / (s.count_shrink + N[l] - 1);
                full *= N[l] / (s.count_shrink + N[l]);
            }
            v += s.tree_scale * (loo - full);
        } else if (in[i] && N[l] >= 2 && den > 1e-10) {
            // Through the step caps as the leaf went: the clamp on the
            // Newton value, the decrement cap on the finished one.
            v = -(G[l] - kGrad[i]) / den;
            // The clamp has to come before the scaling. Row 3 gives -1.125 / 1.7 = -0.6618, cut to
            // -0.3; scale 0.5 and count factor 4/8 then make -0.075. Clamped last, -0.1654 would
            // pass uncut.
            if (s.clamp > 0) v = std::min(std::max(v, -s.clamp), s.clamp);
            v *= s.tree_scale;
            if (s.count_shrink > 0) v *= (N[l] - 1) / (s.count_shrink + N[l] - 1);
            const double limit = s.decrement_cap / std::sqrt(den);
            // A cap of 0 means no cap; without that test the limit would be 0 and wipe out the
            // value. With cap 0.4, row 3 stops at -0.4 / sqrt(1.7), about -0.3068.
            if (s.decrement_cap > 0 && std::abs(v) > limit) v = v < 0 ? -limit : limit;
        }
        out[i] = scale * v;
    }
    return out;
}

}  // namespace

TEST(ClassColumns, LeaveOneOutTable) {
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 8);
    const korvane::DecisionTree t = korvane::testing::stump(2, -0.4, 0.9);
    std::vector<uint32_t> leaf_of(kBins.size());
    korvane::find_leaves_binned(t, d, leaf_of);
    struct Case {
        const char* name;
        std::vector<uint32_t> sample;
        LeaveOneOut s;
    };
    // The settings are positional: lambda, tree_scale, count_shrink, anchored, clamp,
    // decrement_cap.
    const Case cases[] = {
        {"all rows", {0, 1, 2, 3, 4, 5, 6, 7}, {1.0, 1.0, 0.0}},
        {"count shrink 4: N = 5 gives 4/8", {0, 1, 2, 3, 4, 5, 6, 7}, {1.0, 1.0, 4.0}},
        {"tree scale", {0, 1, 2, 3, 4, 5, 6, 7}, {1.0, 0.5, 0.0}},
        {"single sampled row keeps the node value", {0, 1, 2, 3, 4, 6}, {1.0, 1.0, 0.0}},
        {"bootstrap repeat counts twice, leaves once", {0, 0, 1, 5, 5, 7}, {1.0, 1.0, 4.0}},
        {"vanishing denominator keeps the node value", {0, 1}, {0.0, 1.0, 0.0}},
        {"anchored on the leaf values", {0, 1, 2, 3, 4, 5, 6, 7}, {1.0, 1.0, 0.0, true}},
        {"anchored, scaled and count-shrunk", {0, 0, 1, 2, 5, 5, 7}, {1.0, 0.5, 4.0, true}},
        {"clamped Newton values", {0, 1, 2, 3, 4, 5, 6, 7}, {1.0, 1.0, 0.0, false, 0.3}},
        {"clamped, then scaled and count-shrunk", {0, 1, 2, 3, 4, 5, 6, 7}, {1.0, 0.5, 4.0, false, 0.3}},
        {"Newton decrement capped", {0, 1, 2, 3, 4, 5, 6, 7}, {1.0, 1.0, 0.0, false, 0.0, 0.4}},
        {"anchored leaves ignore the caps", {0, 1, 2, 3, 4, 5, 6, 7}, {1.0, 1.0, 0.0, true, 0.3, 0.4}},
    };
    for (const Case& c : cases) {
        std::vector<double> scores(kBins.size() * 3, 1.0);
        std::vector<double> hess = kHess;
        if (c.s.lambda == 0.0) hess[0] = hess[1] = 1e-12;  // H - h_i is 1e-12 for both
        korvane::add_tree_leave_one_out(t, leaf_of, c.sample, kGrad, hess, c.s, ClassColumn{scores, 3, 1}, 0.3);
        // `reference` reads kHess, not the tiny hessians set above, so it would see a usable
        // denominator for rows 0 and 1. The expectation is therefore built from the stored leaf
        // values.
        std::vector<double> expected = c.s.lambda == 0.0 ? std::vector<double>(kBins.size())
                                                         : reference(t, d, c.sample, c.s, 0.3);
        if (c.s.lambda == 0.0)
            for (std::size_t i = 0; i < kBins.size(); ++i)
                expected[i] = 0.3 * t.values[leaf_of[i]];
        for (std::size_t i = 0; i < kBins.size(); ++i) {
            // The comparison is exact, so a change in the order of the arithmetic, here or in
            // `reference`, can fail it through rounding alone.
            EXPECT_EQ(scores[i * 3 + 1], 1.0 + expected[i]) << c.name << " row " << i;
            EXPECT_EQ(scores[i * 3], 1.0);  // other columns untouched
            EXPECT_EQ(scores[i * 3 + 2], 1.0);
        }
    }
}

TEST(ClassColumns, AnchoredUpdateOfNewtonLeavesIsThePlainUpdate) {
    // Leaves holding s x their Newton values: anchoring on them changes
    // nothing but rounding, whatever the scale and the count shrink.
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 8);
    const std::vector<uint32_t> sample = {0, 1, 2, 3, 4, 5, 6, 7};
    for (const LeaveOneOut plain : {LeaveOneOut{1.0, 0.5, 0.0}, LeaveOneOut{0.5, 1.0, 4.0}}) {
        double G[2] = {0.0, 0.0}, H[2] = {0.0, 0.0};
        for (uint32_t r : sample) G[kBins[r] > 2] += kGrad[r], H[kBins[r] > 2] += kHess[r];
        double value[2];
        for (int l = 0; l < 2; ++l) {
            const double n = l == 0 ? 5.0 : 3.0;
            // This is the `full` term of the anchored rule times tree_scale. The stored value and
            // that term cancel, which leaves tree_scale times the leave-one-out value, the same as
            // the plain rule. For the first setting the left leaf holds -0.125 / 2 * 0.5 =
            // -0.03125.
            value[l] = -G[l] / (plain.lambda + H[l]) * plain.tree_scale;
            if (plain.count_shrink > 0) value[l] *= n / (plain.count_shrink + n);
        }
        const korvane::DecisionTree t = korvane::testing::stump(2, value[0], value[1]);
        std::vector<uint32_t> leaf_of(kBins.size());
        korvane::find_leaves_binned(t, d, leaf_of);
        LeaveOneOut anchored = plain;
        anchored.anchored = true;
        std::vector<double> a(kBins.size(), 0.0), b(kBins.size(), 0.0);
        korvane::add_tree_leave_one_out(t, leaf_of, sample, kGrad, kHess, plain, ClassColumn{a, 1, 0}, 1.0);
        korvane::add_tree_leave_one_out(t, leaf_of, sample, kGrad, kHess, anchored, ClassColumn{b, 1, 0}, 1.0);
        // The cancellation happens in floating point, hence a tolerance instead of equality.
        for (std::size_t i = 0; i < kBins.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-14) << "row " << i;
    }
}

// The bulk calls are checked against single-row evaluation on every 101st row, for training scores
// and for an evaluation set built from the same bins.
TEST(ClassColumns, ParallelUpdatesMatchARowByRowWalk) {
    const uint64_t n = 20000;
    korvane::BinnedData d = korvane::testing::random_columns(n, 3, 16, 5);
    korvane::DecisionTree t = korvane::testing::stump(7, -0.4, 0.9);
    std::vector<double> out(n), scores(n * 2, 0.5);
    korvane::tree_outputs_binned(t, d, out);
    korvane::add_to_column(ClassColumn{scores, 2, 0}, out, 0.1);
    for (uint64_t i = 0; i < n; i += 101) {
        EXPECT_EQ(out[i], korvane::tree_value_binned(t, d, i));
        EXPECT_EQ(scores[i * 2], 0.5 + 0.1 * out[i]);
        EXPECT_EQ(scores[i * 2 + 1], 0.5);
    }
    korvane::EvalSet e{d.bin_indices, {}, std::vector<double>(n), {}, n};
    std::vector<double> eval_scores(n * 2, 0.0);
    korvane::add_tree_to_eval_column(t, e, ClassColumn{eval_scores, 2, 1}, 0.1);
    // These scores start at 0, so the sum adds no rounding and the product can be compared
    // exactly.
    for (uint64_t i = 0; i < n; i += 101) EXPECT_EQ(eval_scores[i * 2 + 1], 0.1 * out[i]);
}

TEST(ClassColumns, LookupOffsetsCompleteTheLeaveOneOutToTheTreeOutput) {
    // The left leaf answers through a lookup on the bins (cells 0-2, the
    // default past them); the right leaf has none.
    korvane::BinnedData d = korvane::testing::one_feature(kBins, 8);
    d.cll_hash_bins = kBins;
    korvane::DecisionTree t = korvane::testing::stump(2, -0.4, 0.9);
    korvane::CatLookup lk;
    lk.bin_values = {1.5, -2.0, 0.25};
    lk.default_value = 3.0;
    // Lookups are keyed by node number, and node 1 is the left leaf. Its rows have bins 0 to 2, so
    // each has a cell of its own.
    t.cat_lookups[1] = lk;
    std::vector<uint32_t> leaf_of(kBins.size());
    korvane::find_leaves_binned(t, d, leaf_of);
    const LeaveOneOut s{1.0, 1.0, 0.0};
    struct Case {
        const char* name;
        std::vector<uint32_t> sample;
    };
    const Case cases[] = {{"no row sampled", {}}, {"every row sampled", {0, 1, 2, 3, 4, 5, 6, 7}}};
    for (const Case& c : cases) {
        std::vector<double> loo(kBins.size() * 2, 0.0), scores(kBins.size() * 2, 0.0);
        korvane::add_tree_leave_one_out(t, leaf_of, c.sample, kGrad, kHess, s, ClassColumn{loo, 2, 0}, 0.3);
        scores = loo;
        korvane::add_lookup_offsets(t, d, leaf_of, ClassColumn{scores, 2, 0}, 0.3);
        for (std::size_t i = 0; i < kBins.size(); ++i) {
            // The offset is taken from the stored leaf value even for sampled rows, whose column
            // holds a leave-one-out value. Row 0 gains 0.3 * (1.5 + 0.4) = 0.57 in both cases.
            const double offset = leaf_of[i] == 1 ? 0.3 * (korvane::tree_value_binned(t, d, i) - t.values[1]) : 0.0;
            EXPECT_EQ(scores[i * 2], loo[i * 2] + offset) << c.name << " row " << i;
            EXPECT_EQ(scores[i * 2 + 1], 0.0);
            // Rows outside the sample take the tree's full output.
            if (c.sample.empty()) {
                // Row 0 gets -0.12 from the stored value and 0.57 from the offset, together 0.3 *
                // 1.5 = 0.45. Two roundings are involved, so the check allows a few units in the
                // last place.
                EXPECT_DOUBLE_EQ(scores[i * 2], 0.3 * korvane::tree_value_binned(t, d, i)) << i;
            }
        }
    }
    // Row 0 (bin 0) reads cell 0, row 5 sits in the right leaf.
    EXPECT_EQ(korvane::tree_value_binned(t, d, 0), 1.5);
    EXPECT_EQ(korvane::tree_value_binned(t, d, 5), 0.9);
}

TEST(ClassColumns, LeafOutputOffsetsCarryTermsAndLookups) {
    // A ramp on leaf 2: its rows add what the terms put on top of the value,
    // the rows of the plain leaf nothing, and the other columns nothing.
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 8);
    korvane::DecisionTree t = korvane::testing::stump(2, -0.4, 0.9);
    // One entry per node; the root and the left leaf carry no ramp.
    t.ramp_features = {korvane::NO_FEATURE, korvane::NO_FEATURE, 0};
    t.ramp_slopes = {0.0, 0.0, 0.25};
    std::vector<uint32_t> leaf_of(kBins.size());
    korvane::find_leaves_binned(t, d, leaf_of);
    std::vector<double> scores(kBins.size() * 3, 1.0);
    korvane::add_leaf_output_offsets(t, d, leaf_of, ClassColumn{scores, 3, 1}, 0.3);
    for (std::size_t i = 0; i < kBins.size(); ++i) {
        // The column starts at 1.0 without the leaf value in it, so adding the full output instead
        // of the excess would show up here.
        const double extra = korvane::leaf_value_binned(t, leaf_of[i], d, i) - t.values[leaf_of[i]];
        EXPECT_EQ(scores[i * 3 + 1], leaf_of[i] == 2 ? 1.0 + 0.3 * extra : 1.0) << "row " << i;
        EXPECT_EQ(scores[i * 3], 1.0);
        EXPECT_EQ(scores[i * 3 + 2], 1.0);
    }
    // Without this check the loop would also pass if the ramp added zero everywhere.
    EXPECT_NE(scores[5 * 3 + 1], 1.0);  // the ramp acts on leaf 2's rows
}

// An empty list stands for no leaf factors and stays empty at tree factor 1. Any other tree factor
// has to be written out for all three entries.
TEST(ClassColumns, TreeFactorJoinsTheLeafFactors) {
    EXPECT_TRUE(korvane::with_tree_factor({}, 3, 1.0).empty());
    EXPECT_EQ(korvane::with_tree_factor({}, 3, 0.5), (std::vector<double>{0.5, 0.5, 0.5}));
    EXPECT_EQ(korvane::with_tree_factor({1.0, 0.5, 0.25}, 3, 1.0), (std::vector<double>{1.0, 0.5, 0.25}));
    EXPECT_EQ(korvane::with_tree_factor({1.0, 0.5, 0.25}, 3, 0.5), (std::vector<double>{0.5, 0.25, 0.125}));
}
