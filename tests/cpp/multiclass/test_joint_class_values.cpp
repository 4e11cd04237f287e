#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "multiclass/joint_class_leaves.hpp"
#include "multiclass/joint_class_step.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::every_row;
using testing::multi_columns;

// Gaussian elimination with partial pivoting, written apart from the
// library's solver.
std::vector<double> solve(std::vector<double> a, std::vector<double> b) {
    const uint64_t k = b.size();
    for (uint64_t i = 0; i < k; ++i) {
        uint64_t p = i;
        for (uint64_t j = i + 1; j < k; ++j)
            if (std::fabs(a[j * k + i]) > std::fabs(a[p * k + i])) p = j;
        for (uint64_t j = 0; j < k; ++j) std::swap(a[i * k + j], a[p * k + j]);
        std::swap(b[i], b[p]);
        for (uint64_t j = i + 1; j < k; ++j) {
            const double f = a[j * k + i] / a[i * k + i];
            for (uint64_t l = i; l < k; ++l) a[j * k + l] -= f * a[i * k + l];
            b[j] -= f * b[i];
        }
    }
    std::vector<double> x(k);
    for (uint64_t i = k; i-- > 0;) {
        double s = b[i];
        for (uint64_t l = i + 1; l < k; ++l) s -= a[i * k + l] * x[l];
        x[i] = s / a[i * k + i];
    }
    return x;
}

// The joint step of a set of rows, from the softmax loss written out.
std::vector<double> expected_step(const ClassRowsFixture& fx, const std::vector<double>& labels,
                                  const std::vector<uint32_t>& rows, double lambda, double cap) {
    const uint64_t k = fx.k;
    std::vector<double> S(k, 0.0), A(k * k, 0.0);
    for (uint32_t r : rows) {
        const uint64_t y = static_cast<uint64_t>(labels[r]);
        for (uint64_t c = 0; c < k; ++c) {
            const double p = fx.probs[r * k + c];
            S[c] += p - (c == y ? 1.0 : 0.0);
            for (uint64_t d = 0; d < k; ++d) A[c * k + d] += (c == d ? p : 0.0) - p * fx.probs[r * k + d];
        }
    }
    const double ridge = std::max(lambda + lambda / std::sqrt(double(std::max<size_t>(rows.size(), 1))), 1e-6);
    std::vector<double> rhs(k);
    for (uint64_t c = 0; c < k; ++c) {
        A[c * k + c] += ridge;
        rhs[c] = -S[c];
    }
    std::vector<double> x = solve(A, rhs);
    double mean = 0.0;
    for (double v : x) mean += v / double(k);
    double d = 0.0;
    for (uint64_t c = 0; c < k; ++c) d -= S[c] * (x[c] -= mean);
    if (d > cap * cap)
        for (double& v : x) v *= cap / std::sqrt(d);
    return x;
}

// A root split on column 0 (bin <= 0 left) whose right child splits again
// on column 1; column 1 always holds bin 0, so node 4 is never reached.
struct SmallTree {
    ClassRowsFixture fx{4, 120, 31};
    std::vector<double> labels;
    BinnedData data;
    DecisionTree tree;
    SmallTree() {
        std::mt19937 rng(5);
        std::vector<std::vector<uint16_t>> cols(2, std::vector<uint16_t>(120));
        for (uint32_t r = 0; r < 120; ++r) {
            cols[0][r] = r % 2;
            cols[1][r] = 0;
            labels.push_back(double(rng() % 4));
        }
        data = multi_columns(cols, {3, 2}, {false, false});
        NodeArrays a = node_arrays_with_capacity(5);
        push_leaf_node(a);
        SplitCandidate root = empty_split_candidate(0);
        root.bin = 0;
        apply_split_candidate(a, 0, root, 0.0);
        SplitCandidate second = empty_split_candidate(1);
        second.bin = 0;
        apply_split_candidate(a, 2, second, 0.0);
        tree = into_decision_tree(std::move(a));
    }
};

// Every node reached by rows holds the centred, capped joint Newton step of
// the rows through it (internal nodes too); an unreached node holds 0.
TEST(JointClassValues, EachNodeHoldsTheJointStepOfItsRows) {
    SmallTree t;
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < 120; r += 3) rows.push_back(r);
    for (double cap : {0.0, 0.5, 2.0}) {
        JointClassSettings s{ClassTargets{4, 0.0, {}}, 0.8, cap};
        const JointClassValues v = joint_class_leaf_values(t.tree, t.data, t.labels, t.fx.probs, rows, s);
        ASSERT_EQ(v.values.size(), 5u * 4u);
        std::vector<std::vector<uint32_t>> through(5);
        for (uint32_t r : rows) {
            through[0].push_back(r);
            through[r % 2 == 0 ? 1 : 2].push_back(r);
            if (r % 2 == 1) through[3].push_back(r);
        }
        for (uint64_t n = 0; n < 5; ++n) {
            EXPECT_EQ(v.node_rows[n], through[n].size()) << n;
            double sum = 0.0;
            if (through[n].empty()) {
                for (uint64_t c = 0; c < 4; ++c) EXPECT_EQ(v.values[n * 4 + c], 0.0);
                continue;
            }
            const std::vector<double> x = expected_step(t.fx, t.labels, through[n], 0.8, cap > 0 ? cap : 1.0);
            for (uint64_t c = 0; c < 4; ++c) {
                EXPECT_NEAR(v.values[n * 4 + c], x[c], 1e-10) << n << " " << c;
                sum += v.values[n * 4 + c];
            }
            EXPECT_NEAR(sum, 0.0, 1e-12);
        }
    }
}

// The joint step's cap: a decrement of exactly cap^2 is left alone, a larger
// one is scaled down to cap^2; a cap of 0 means 1. K = 2, M = 0, S = (1, -1),
// one row and lambda 0.25 give the ridge 0.5, the step (-2, 2) and the
// decrement 4.
TEST(JointClassValues, DecrementCapTable) {
    struct Case {
        double cap, x0;
    };
    for (const Case& cs : {Case{2.0, -2.0}, Case{3.0, -2.0}, Case{1.0, -1.0}, Case{0.0, -1.0}, Case{0.5, -0.5}}) {
        const std::vector<double> S{1.0, -1.0}, M(4, 0.0);
        std::vector<double> x(2);
        joint_newton_step(S, M, 1, 0.25, cs.cap, x);
        EXPECT_DOUBLE_EQ(x[0], cs.x0) << cs.cap;
        EXPECT_DOUBLE_EQ(x[1], -cs.x0) << cs.cap;
    }
}

// The row terms: label smoothing 0.3 with K = 3 gives targets 0.8 and 0.1;
// class weights count only with exactly K entries.
TEST(JointClassValues, RowTargetsAndWeights) {
    const std::vector<double> p{0.5, 0.3, 0.2};
    const std::vector<double> three_weights{1.0, 2.0, 4.0}, two_weights{2.0, 2.0};
    struct Case {
        double smooth;
        std::span<const double> weights;
        double w;
        std::vector<double> t;
    };
    for (const Case& cs : {Case{0.3, {}, 1.0, {0.1, 0.8, 0.1}}, Case{0.0, three_weights, 2.0, {0.0, 1.0, 0.0}},
                           Case{0.0, two_weights, 1.0, {0.0, 1.0, 0.0}}}) {
        std::vector<double> S(3, 0.0), M(9, 0.0);
        const double trace = add_softmax_row(ClassTargets{3, cs.smooth, cs.weights}, p, 1, S, M);
        double expected_trace = 0.0;
        for (uint64_t c = 0; c < 3; ++c) {
            EXPECT_DOUBLE_EQ(S[c], cs.w * (p[c] - cs.t[c]));
            for (uint64_t d = 0; d < 3; ++d)
                EXPECT_DOUBLE_EQ(M[c * 3 + d], c == d ? cs.w * p[c] * (1 - p[c]) : -cs.w * p[c] * p[d]);
            expected_trace += cs.w * p[c] * (1 - p[c]);
        }
        EXPECT_DOUBLE_EQ(trace, expected_trace);
    }
}

TEST(JointClassValues, RowsOutsideTheDataAreInternalFaults) {
    SmallTree t;
    JointClassSettings s{ClassTargets{4, 0.0, {}}, 1.0, 0.0};
    const std::vector<uint32_t> rows{1, 120};
    EXPECT_THROW(joint_class_leaf_values(t.tree, t.data, t.labels, t.fx.probs, rows, s), std::logic_error);
}

}  // namespace
}  // namespace korvane
