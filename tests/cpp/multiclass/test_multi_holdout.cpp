/*
 * Checks the held-out gain of a multiclass split, the audit that blends it into a candidate's
 * in-sample gain, and the left-side class sums. HoldoutCase builds a single four-bin numeric
 * column, and its gain() sums the fit and evaluation rows afresh before calling the library. The
 * audit tests redraw the two halves with split_halves and rebuild the expected blend from gain()
 * run in both directions. That hash has to agree bit for bit with the audit's own draw, or the
 * exact comparisons fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "multiclass/multi_holdout.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::multi_columns;

const double kInf = std::numeric_limits<double>::infinity();

SplitCandidate threshold_split(uint64_t bin, double gain = 1.0) {
    SplitCandidate c = empty_split_candidate(0);
    c.bin = bin;
    c.gain = gain;
    return c;
}

struct HoldoutCase {
    ClassRowsFixture fx;
    BinnedData data;
    std::vector<uint32_t> rows;
    std::vector<double> g, h;
    HoldoutCase(uint64_t k, uint64_t n, uint32_t seed) : fx(k, n, seed) {
        std::vector<uint16_t> col(n);
        // This equals r % 4, since 5 leaves remainder 1: rows 0, 1, 2, 3 get bins 0, 1, 2, 3, and
        // a threshold at bin 1 sends about half of the rows left.
        for (uint64_t r = 0; r < n; ++r) col[r] = static_cast<uint16_t>((r * 5) % 4);
        data = multi_columns({col}, {4}, {false});
        rows = testing::every_row(n);
        fx.node_sums(rows, g, h);
    }
    double gain(const std::vector<uint32_t>& fit, const std::vector<uint32_t>& eval,
                const SplitCandidate& split, double lambda, double m) {
        // Both sets of sums are taken from fx at call time, so a test may edit fx.grad or fx.hess
        // after construction; the members g and h keep the constructor's values.
        std::vector<double> gf, hf, ge, he;
        fx.node_sums(fit, gf, hf);
        fx.node_sums(eval, ge, he);
        return holdout_gain_multi(data, fx.grad, fx.hess, fx.k, fx.n, fit, lambda, m, eval, gf, hf, ge, he, split);
    }
};

TEST(MultiHoldout, SameRowsGiveTheInSampleNewtonGain) {
    HoldoutCase c(3, 40, 1);
    const SplitCandidate split = threshold_split(1);
    std::vector<double> gl(3), hl(3);
    left_class_sums(split, c.data, c.fx.grad, c.fx.hess, 3, c.fx.n, c.rows, gl, hl);
    double want = 0.0;
    for (int q = 0; q < 3; ++q) {
        // The right side is the node minus the left. With lambda 0 no hessian is padded, and the
        // library's gain carries the factor one half applied below.
        const double gr = c.g[q] - gl[q], hr = c.h[q] - hl[q];
        want += gl[q] * gl[q] / hl[q] + gr * gr / hr - c.g[q] * c.g[q] / c.h[q];
    }
    EXPECT_NEAR(c.gain(c.rows, c.rows, split, 0.0, 0.0), 0.5 * want, 1e-10);
}

TEST(MultiHoldout, UnscorableFitsAreMinusInfinity) {
    HoldoutCase c(3, 40, 2);
    // Every fit row goes left: the right side's hessian is 0 < m.
    EXPECT_EQ(c.gain(c.rows, c.rows, threshold_split(3), 1.0, 1e-3), -kInf);
    // A class with zero gradient and hessian on the fit rows, lambda 0: its
    // leaf is 0 / 0.
    HoldoutCase z(3, 40, 3);
    // Gradients are stored class by class, so class 1 occupies indices n to 2n - 1.
    for (uint64_t r = 0; r < z.fx.n; ++r) z.fx.grad[1 * z.fx.n + r] = z.fx.hess[1 * z.fx.n + r] = 0.0;
    EXPECT_EQ(z.gain(z.rows, z.rows, threshold_split(1), 0.0, 0.0), -kInf);
    // NaN hessian sums pass the side test but give NaN leaves.
    HoldoutCase n(2, 40, 4);
    // Index 5 is class 0, row 5, whose bin is 25 % 4 = 1, so the NaN lands on the left side.
    n.fx.hess[5] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(n.gain(n.rows, n.rows, threshold_split(1), 1.0, 0.0), -kInf);
}

TEST(MultiHoldout, EmptyEvaluationRowsAndClearedOutputs) {
    HoldoutCase c(2, 30, 5);
    // No evaluation rows: every evaluation sum is 0, so the result is 0.
    EXPECT_EQ(c.gain(c.rows, {}, threshold_split(1), 1.0, 0.0), 0.0);
    // Five slots for two classes, prefilled with 7, show that the whole output is cleared and not
    // just the first K entries.
    std::vector<double> og(5, 7.0), oh(5, 7.0);
    left_class_sums(threshold_split(1), c.data, c.fx.grad, c.fx.hess, 2, c.fx.n, {}, og, oh);
    EXPECT_EQ(og, std::vector<double>(5, 0.0));
    EXPECT_EQ(oh, std::vector<double>(5, 0.0));
    std::vector<double> short_out(1);
    EXPECT_THROW(left_class_sums(threshold_split(1), c.data, c.fx.grad, c.fx.hess, 2, c.fx.n, c.rows,
                                 short_out, oh),
                 std::logic_error);
    const std::vector<uint32_t> beyond = {30};
    EXPECT_THROW(left_class_sums(threshold_split(1), c.data, c.fx.grad, c.fx.hess, 2, c.fx.n, beyond, og, oh),
                 std::logic_error);
}

TEST(MultiHoldout, AuditWeights) {
    EXPECT_EQ(holdout_audit_weight(0.05), 0.16999999999999998);
    // The weight has levelled off by 0.13, since 1.0 gives the same 0.28.
    EXPECT_EQ(holdout_audit_weight(0.13), 0.28);
    EXPECT_EQ(holdout_audit_weight(1.0), 0.28);
}

// The halves as the audit draws them.
void split_halves(const std::vector<uint32_t>& rows, uint64_t depth, uint64_t seed, std::vector<uint32_t>& a,
                  std::vector<uint32_t>& b) {
    const uint64_t salt = (depth * 0xBF58476D1CE4E5B9ull) ^ seed;
    // One mixed bit picks the half, so a row's side depends on its id, the depth and the seed, not
    // on its place in the list.
    for (uint32_t r : rows) {
        uint64_t h = (uint64_t(r) * 0xD6E8FD9D50D51735ull) ^ salt;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        (((h >> 33) ^ h) & 1u ? b : a).push_back(r);
    }
}

TEST(MultiHoldout, AuditRunsFromNinetySixRows) {
    for (uint64_t n : {95u, 96u, 400u}) {
        SCOPED_TRACE(n);
        HoldoutCase c(3, n, 7);
        const SplitCandidate split = threshold_split(1, 50.0);
        const double p = 0.05;
        c.data.split_pessimism = p;
        const double got = holdout_audit_multi(c.data, c.fx.grad, c.fx.hess, 3, n, c.rows, split, 1.0, 1e-3, 2, 9);
        if (n < 96) {
            EXPECT_EQ(got, 50.0);
            continue;
        }
        std::vector<uint32_t> a, b;
        split_halves(c.rows, 2, 9, a, b);
        // A half below 24 rows would leave the gain unaudited, and the comparison below would fail
        // for that reason alone.
        ASSERT_GE(a.size(), 24u);
        ASSERT_GE(b.size(), 24u);
        const double ga = c.gain(a, b, split, 1.0, 1e-3), gb = c.gain(b, a, split, 1.0, 1e-3);
        const double w = 0.16999999999999998;
        // With w near 0.17 this is about 41.5 + 0.17 * (ga + gb), so the two held-out gains must
        // together reach 50 to keep the gain; fmin stops the audit from raising it.
        EXPECT_EQ(got, std::fmin(50.0, (1 - w) * 50.0 + w * (ga + gb)));
        EXPECT_LT(got, 50.0);  // random gradients hold out far below 50
        // split_pessimism 0 turns the audit off; a non-positive gain is left alone.
        c.data.split_pessimism = 0.0;
        EXPECT_EQ(holdout_audit_multi(c.data, c.fx.grad, c.fx.hess, 3, n, c.rows, split, 1.0, 1e-3, 2, 9), 50.0);
        c.data.split_pessimism = p;
        EXPECT_EQ(holdout_audit_multi(c.data, c.fx.grad, c.fx.hess, 3, n, c.rows, threshold_split(1, -1.0), 1.0,
                                      1e-3, 2, 9),
                  -1.0);
    }
}

TEST(MultiHoldout, AuditNeedsTwentyFourRowsPerHalf) {
    // 96 rows of which one half holds fewer than 24: pick rows by the hash.
    HoldoutCase c(2, 2000, 8);
    std::vector<uint32_t> a, b;
    split_halves(c.rows, 0, 3, a, b);
    // 73 + 23 = 96 rows meet the total, but b's half is one short; the row added later makes it 24
    // and the audit runs.
    std::vector<uint32_t> rows(a.begin(), a.begin() + 73);
    rows.insert(rows.end(), b.begin(), b.begin() + 23);
    c.data.split_pessimism = 0.5;
    const SplitCandidate split = threshold_split(1, 50.0);
    EXPECT_EQ(holdout_audit_multi(c.data, c.fx.grad, c.fx.hess, 2, c.fx.n, rows, split, 1.0, 1e-3, 0, 3), 50.0);
    rows.push_back(b[23]);
    EXPECT_LT(holdout_audit_multi(c.data, c.fx.grad, c.fx.hess, 2, c.fx.n, rows, split, 1.0, 1e-3, 0, 3), 50.0);
}

}  // namespace
}  // namespace korvane
