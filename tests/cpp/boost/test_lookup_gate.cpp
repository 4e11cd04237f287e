#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "boost/lookup_gate.hpp"
#include "tree/node_arrays.hpp"

using namespace korvane;

namespace {

// One leaf of value 0 with a lookup on column 0 (two categories); the
// evaluation rows alternate between the categories.
struct GateCase {
    KorvaneModel m;
    DecisionTree tree;
    EvalSet eval;
    std::vector<double> scores;
    GateCase(double cell0, double cell1, std::vector<double> y) {
        m.task = "regression";
        m.adaptive_leaf_experts = true;
        m.cat_lookup_smooth = 1.0;
        NodeArrays a = node_arrays_with_capacity(1);
        push_leaf_node(a);
        tree = into_decision_tree(std::move(a));
        CatLookup lk;
        lk.bin_values = {cell0, cell1};
        tree.cat_lookups[0] = lk;
        eval.n_rows = y.size();
        for (std::size_t r = 0; r < y.size(); ++r) eval.bins.push_back(static_cast<uint16_t>(r % 2));
        eval.lookup_bins = eval.bins;
        eval.y = std::move(y);
        scores.assign(eval.n_rows, 0.0);
    }
    bool kept(const EvalSet* e) {
        gate_leaf_lookups_on_eval(m, tree, e, scores, 1.0);
        return static_cast<bool>(tree.cat_lookups[0]);
    }
    bool kept() { return kept(&eval); }
};

const std::vector<double> kSigned = {-1.0, 1.0, -1.0, 1.0};

TEST(LookupGate, KeepsLookupsThatLowerTheLossAndStripsNoise) {
    EXPECT_TRUE(GateCase(-1.0, 1.0, kSigned).kept());
    EXPECT_FALSE(GateCase(1.0, -1.0, kSigned).kept());
    // A gain smaller than the margin is not enough: L1 must beat L0 by it.
    EXPECT_FALSE(GateCase(-1e-9, 1e-9, kSigned).kept());
}

TEST(LookupGate, NonFiniteLosses) {
    const double inf = std::numeric_limits<double>::infinity();
    // The stripped tree's loss NaN: the lookups stay.
    GateCase nan_without(-1.0, 1.0, kSigned);
    nan_without.tree.values[0] = std::nan("");
    EXPECT_TRUE(nan_without.kept());
    // With lookups the loss is infinite, without finite: removed.
    EXPECT_FALSE(GateCase(inf, 1.0, kSigned).kept());
}

TEST(LookupGate, ActsOnlyWhereItApplies) {
    GateCase off(1.0, -1.0, kSigned);
    off.m.adaptive_leaf_experts = false;
    EXPECT_TRUE(off.kept());
    GateCase no_smooth(1.0, -1.0, kSigned);
    no_smooth.m.cat_lookup_smooth = 0.0;
    EXPECT_TRUE(no_smooth.kept());
    GateCase no_eval(1.0, -1.0, kSigned);
    EXPECT_TRUE(no_eval.kept(nullptr));
    GateCase short_scores(1.0, -1.0, kSigned);
    short_scores.scores.resize(2);
    EXPECT_TRUE(short_scores.kept());
    GateCase short_targets(1.0, -1.0, kSigned);
    short_targets.eval.y.resize(2);
    EXPECT_TRUE(short_targets.kept());
}

}  // namespace
