/*
 * Tests the step that replaces a leaf's constant by a small linear expert when calibration rows
 * support it. The helper tests pin down the term limit, the trimmed sum, the step size, the
 * candidate order and the evidence margin. The later tests run admit_expert_leaves on synthetic
 * data, where candidates are fitted on one set of rows and judged on another. A successful
 * admission changes the leaf value and fills the ramp columns; a refused one must leave the tree
 * exactly as it was.
 */
#include "leaves/expert_leaves.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;

namespace {

// A root leaf over 3 features: f0 carries a linear signal, f1 is noise and
// f2 is categorical (never an expert feature). Regression from scores 0,
// so g = -y and h = 1; every fourth row is a calibration row.
struct Linear {
    BinnedData data;
    std::vector<double> g, h, s, y;
    std::vector<uint32_t> fit, cal;
    DecisionTree tree;
    explicit Linear(uint64_t n = 800, bool binary = false) {
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> bin(0, 39);
        std::normal_distribution<double> noise(0.0, 0.1);
        std::vector<uint16_t> f0(n), f1(n), f2(n);
        s.assign(n, 0.0);
        double sum_g = 0.0, sum_h = 0.0;
        for (uint64_t i = 0; i < n; ++i) {
            // Bins 0 to 39 repeat every 40 rows, so the signal runs from 0 to 1.95 before noise.
            f0[i] = uint16_t(i % 40);
            f1[i] = uint16_t(bin(rng));
            f2[i] = uint16_t(i % 3);
            const double signal = 0.05 * double(f0[i]) + noise(rng);
            if (binary) {
                y.push_back(signal > 1.0 ? 1.0 : 0.0);
                // With score 0 the logistic probability is 0.5, so g = 0.5 - y and h = 0.5 * 0.5.
                g.push_back(0.5 - y.back());
                h.push_back(0.25);
            } else {
                y.push_back(signal);
                g.push_back(-signal);
                h.push_back(1.0);
            }
            (i % 4 == 0 ? cal : fit).push_back(uint32_t(i));
        }
        // Only fit rows enter the constant; including calibration rows would leak them into the
        // value the expert is compared with.
        for (uint32_t r : fit) {
            sum_g += g[r];
            sum_h += h[r];
        }
        data = korvane::testing::binned_from_columns({f0, f1, f2}, 40);
        data.is_categorical = {false, false, true};
        // This is the Newton value with lambda 1, the best constant step the expert has to improve
        // on.
        tree = korvane::testing::single_leaf(-sum_g / (sum_h + 1.0));
    }
    uint64_t admit(const ExpertSettings& st) { return admit_expert_leaves(tree, data, st, g, h, s, y, fit, cal); }
};

// Compares exactly, without tolerance, because a refused leaf must not be touched at all.
void expect_same_tree(const DecisionTree& a, const DecisionTree& b) {
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.ramp_k, b.ramp_k);
    EXPECT_EQ(a.ramp_slopes, b.ramp_slopes);
    EXPECT_EQ(a.ramp_features, b.ramp_features);
}

}  // namespace

TEST(ExpertLeaves, SizesAndTrimmedSums) {
    // The requested term count is held within 1 to 4, so 0 still gives one term.
    EXPECT_EQ(expert_terms(0), 1u);
    EXPECT_EQ(expert_terms(3), 3u);
    EXPECT_EQ(expert_terms(9), 4u);
    // Shadow trials are capped at 8.
    EXPECT_EQ(expert_shadow_trial_count(20), 8u);
    EXPECT_EQ(expert_shadow_trial_count(3), 3u);
    // 19 values: the plain sum. 20 values: the two smallest and two largest
    // go, the mean of the other 16 times 20.
    std::vector<double> v;
    // The values 1 to 18 sum to 171, and the outlier 1000 stays in because 19 values are too few
    // to trim.
    for (int i = 1; i <= 19; ++i) v.push_back(i == 19 ? 1000.0 : double(i));
    EXPECT_EQ(expert_trimmed_sum(v), 171.0 + 1000.0);
    v.push_back(-500.0);
    double middle = 0.0;
    for (int i = 2; i <= 17; ++i) middle += i;
    // Sorted, the 20 values lose -500, 1, 18 and 1000. The rest, 2 to 17, sum to 152 with mean
    // 9.5, which gives 190.
    EXPECT_NEAR(expert_trimmed_sum(v), middle / 16.0 * 20.0, 1e-12);
    EXPECT_EQ(expert_trimmed_sum(std::vector<double>{}), 0.0);
}

TEST(ExpertLeaves, StepSizeAndCandidateOrder) {
    const std::vector<double> g = {-1.0, -2.0}, h = {1.0, 1.0}, q = {1.0, 1.0};
    // -(-3) / (2 + 1e-6), limited to [0, alpha_max].
    EXPECT_NEAR(expert_step_size(g, h, q, 5.0), 3.0 / (2.0 + 1e-6), 1e-15);
    // The unrestricted step is about 1.5, so alpha_max = 1 decides the result.
    EXPECT_EQ(expert_step_size(g, h, q, 1.0), 1.0);
    const std::vector<double> one = {1.0}, nan_h = {1.0, NAN}, none;
    EXPECT_EQ(expert_step_size(one, one, one, 1.0), 0.0) << "a negative step";
    EXPECT_EQ(expert_step_size(none, none, none, 1.0), 0.0);
    // The limits do not turn a NaN into a number; the caller has to refuse it, as the "a NaN step"
    // case below checks.
    EXPECT_TRUE(std::isnan(expert_step_size(g, nan_h, q, 1.0)));
    // Score descending, equal scores by feature.
    std::vector<ExpertCandidate> c = {{1.0, 4, 0, 1}, {2.0, 3, 0, 1}, {1.0, 1, 0, 1}, {0.5, 0, 0, 1}};
    // Features 1 and 4 tie at score 1.0, and the lower index goes first, so the order does not
    // depend on the input order.
    sort_expert_candidates(c);
    const uint64_t order[] = {3, 1, 4, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c[i].feature, order[i]);
    // A NaN score never faults the sort and loses no candidate.
    c.push_back({NAN, 7, 0, 1});
    sort_expert_candidates(c);
    uint64_t sum = 0;
    for (const ExpertCandidate& e : c) sum += e.feature;
    // 3 + 1 + 4 + 0 + 7 = 15. Only the set of features is checked, since the position of the NaN
    // entry is left open.
    EXPECT_EQ(sum, 15u);
}

TEST(ExpertLeaves, EvidenceTest) {
    ExpertSettings s;
    ExpertEvidence e{20, 11, 10.0, 0.1, 0.2, 3, 2};
    EXPECT_TRUE(expert_evidence_admits(e, s)) << "11 of 20 improve: 0.55 passes";
    // 10 of 19 is about 0.526, just too small a share of improved rows.
    EXPECT_FALSE(expert_evidence_admits(ExpertEvidence{19, 10, 10.0, 0.1, 0.2, 3, 2}, s));
    // The terms are grouped with care because the next checks compare at the last bit: another
    // order of additions could round differently and move the boundary.
    const double margin =
        (s.epsilon + (0.1 * (std::sqrt(20.0) * s.se_multiplier) + s.param_penalty * ((std::log(4.0) + 1.0) * 2.0))) +
        0.2;
    e.trimmed = margin;
    EXPECT_FALSE(expert_evidence_admits(e, s)) << "R equal to the margin fails";
    // The next double above the margin is the smallest value that can pass, so the comparison is
    // strict.
    e.trimmed = std::nextafter(margin, 1.0);
    EXPECT_TRUE(expert_evidence_admits(e, s));
    e.trimmed = NAN;
    EXPECT_FALSE(expert_evidence_admits(e, s));
}

TEST(ExpertLeaves, AdmitsALinearRootLeaf) {
    // The three settings give 1, 2 and 4 terms per node.
    for (uint64_t max_terms : {0u, 2u, 9u}) {
        Linear c;
        const double constant = c.tree.values[0];
        ExpertSettings s;
        s.max_terms = max_terms;
        s.shadow_trials = 20;
        ASSERT_EQ(c.admit(s), 1u) << max_terms;
        const uint64_t K = expert_terms(max_terms);
        EXPECT_EQ(c.tree.ramp_k, K);
        ASSERT_EQ(c.tree.ramp_features.size(), K);
        ASSERT_EQ(c.tree.ramp_slopes.size(), K);
        EXPECT_EQ(c.tree.ramp_features[0], 0u) << "the signal feature scores first";
        EXPECT_GT(c.tree.ramp_slopes[0], 0.0);
        for (uint64_t k = 0; k < K; ++k) EXPECT_NE(c.tree.ramp_features[k], 2u) << "categorical";
        // Only f0 and f1 are numeric, so with four slots the last two stay empty.
        for (uint64_t k = 2; k < K; ++k) EXPECT_EQ(c.tree.ramp_features[k], NO_FEATURE);
        EXPECT_NE(c.tree.values[0], constant);
        // The expert beats the constant on the calibration rows.
        double loss_expert = 0.0, loss_constant = 0.0;
        // Both losses scale the output by the same 0.3, so only the leaf's form differs between
        // them.
        for (uint32_t r : c.cal) {
            loss_expert += std::pow(0.3 * tree_value_binned(c.tree, c.data, r) - c.y[r], 2);
            loss_constant += std::pow(0.3 * constant - c.y[r], 2);
        }
        EXPECT_LT(loss_expert, loss_constant) << max_terms;
    }
    Linear b(800, true);
    ExpertSettings s;
    s.binary = true;
    EXPECT_EQ(b.admit(s), 1u) << "the logistic loss";
}

TEST(ExpertLeaves, LeavesTheTreeAloneWhenNothingIsAdmitted) {
    struct Case {
        const char* name;
        void (*change)(Linear&, ExpertSettings&);
    };
    const Case cases[] = {
        {"a margin no leaf beats", [](Linear&, ExpertSettings& s) { s.epsilon = 1e9; }},
        {"63 fit rows are not examined", [](Linear& c, ExpertSettings&) { c.fit.resize(63); }},
        {"too few calibration rows", [](Linear& c, ExpertSettings& s) { s.min_cal = c.cal.size() + 1; }},
        {"a NaN step", [](Linear& c, ExpertSettings&) { c.h[c.fit[5]] = NAN; }},
        {"a negative alpha_max", [](Linear&, ExpertSettings& s) { s.alpha_max = -1.0; }},
        {"a NaN alpha_max", [](Linear&, ExpertSettings& s) { s.alpha_max = NAN; }},
        {"no numeric feature", [](Linear& c, ExpertSettings&) { c.data.is_categorical = {true, true, true}; }},
        {"ramp slots already used", [](Linear& c, ExpertSettings&) {
             c.tree.ramp_k = 1;
             c.tree.ramp_features = {1};
             c.tree.ramp_slopes = {0.5};
         }},
    };
    for (const Case& k : cases) {
        Linear c;
        ExpertSettings s;
        k.change(c, s);
        // The copy is taken after the change, since some cases edit the tree themselves.
        const DecisionTree before = c.tree;
        EXPECT_EQ(c.admit(s), 0u) << k.name;
        expect_same_tree(c.tree, before);
    }
    // 64 fit rows are examined and admitted.
    Linear c;
    // Together with the 63-row case this fixes the minimum at exactly 64 fit rows.
    c.fit.resize(64);
    EXPECT_EQ(c.admit(ExpertSettings{}), 1u);
}

TEST(ExpertLeaves, OnlyExaminedLeavesChangeAndOthersGetEmptySlots) {
    // A stump at bin 19 of f0: both leaves linear; the right leaf has too
    // few calibration rows to be examined.
    Linear c;
    c.tree = korvane::testing::stump(19, 0.3, 1.4);
    std::vector<uint32_t> cal;
    // Column 0 comes first in bin_indices, so index r is the f0 bin of row r. The filter keeps all
    // 100 left calibration rows but only one on the right: the size is a multiple of 10 at a right
    // row just once.
    for (uint32_t r : c.cal)
        if (c.data.bin_indices[r] <= 19 || cal.size() % 10 == 0) cal.push_back(r);
    c.cal = cal;
    ExpertSettings s;
    s.min_cal = 40;
    ASSERT_EQ(c.admit(s), 1u);
    EXPECT_EQ(c.tree.values[2], 1.4);
    // Slots are laid out by node, two for each, so node 2 starts at index 4. Once one leaf is
    // admitted, the other still needs slots, marked empty with slope 0.
    EXPECT_EQ(c.tree.ramp_features[2 * 2], NO_FEATURE);
    EXPECT_EQ(c.tree.ramp_slopes[2 * 2], 0.0);
    EXPECT_EQ(c.tree.ramp_features[1 * 2], 0u);
}
