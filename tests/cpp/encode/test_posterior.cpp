/*
 * Checks the per-key class posteriors used to encode keys against hand-computed rows. A row for k
 * classes holds k smoothed probabilities, then log1p of the key's row count N, the weight N /
 * (alpha + N), and the prior's entropy minus the row's own, so its width is k + 3. The apply entry
 * counts all training rows, while the out-of-fold entry also builds training rows that leave out
 * the row's own fold. Bad arguments come back as an error string, with alpha and prior checked
 * before labels.
 */
#include "encode/posterior.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

using V = std::vector<double>;
using K = std::vector<int64_t>;

// Compares a flat row-major buffer with nested rows, taking the width from the first row. The size
// assertion has to come first because it returns from this helper before a short buffer could be
// indexed out of range, although the calling test still carries on.
void expect_rows(const V& got, const std::vector<V>& rows) {
    ASSERT_EQ(got.size(), rows.size() * (rows.empty() ? 0 : rows[0].size()));
    std::size_t w = rows.empty() ? 0 : rows[0].size();
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < w; ++c)
            EXPECT_DOUBLE_EQ(got[r * w + c], rows[r][c]) << "row " << r << " col " << c;
}

// Key 7 has labels 0 and 1, so N = 2. With alpha 2 and prior 0.5 each class gets (1 + 2 * 0.5) /
// (2 + 2) = 0.5, the count term is log1p(2) and the weight is 2 / 4. The posterior equals the
// prior, so the entropy gain is 0.
const V KEY7 = {0.5, 0.5, 1.0986122886681096, 0.5, 0.0};
// Key 8 has the single label 1: (0 + 1) / 3 and (1 + 1) / 3, log1p(1), weight 1 / 3, and a gain of
// ln 2 minus the entropy of (1/3, 2/3).
const V KEY8 = {0.3333333333333333, 0.6666666666666666, 0.6931471805599453, 0.3333333333333333,
                0.05663301226513251};
const V UNSEEN = {0.5, 0.5, 0.0, 0.0, 0.0};

TEST(PcfPosterior, WorkedExample) {
    V prior = {0.5, 0.5};
    auto apply = korvane::pcf_posterior_apply(K{7, 7, 8}, K{0, 1, 1}, K{7, 8, 9}, 2, 2.0, prior);
    ASSERT_FALSE(apply.error);
    expect_rows(apply.apply, {KEY7, KEY8, UNSEEN});

    // Row 0 loses its own fold 0 and keeps only label 1 of key 7, which gives the same numbers as
    // KEY8. Row 1 keeps only label 0, the mirror image. Row 2 is the sole row of key 8, so nothing
    // is left and it gets the unseen row.
    auto oof = korvane::pcf_posterior_oof(K{7, 7, 8}, K{0, 1, 1}, K{0, 1, 0}, K{7, 8, 9}, 2, 2.0,
                                          prior);
    ASSERT_FALSE(oof.error);
    expect_rows(oof.apply, {KEY7, KEY8, UNSEEN});
    expect_rows(oof.oof, {KEY8,
                          {0.6666666666666666, 0.3333333333333333, 0.6931471805599453,
                           0.3333333333333333, 0.05663301226513251},
                          UNSEEN});
}

TEST(PcfPosterior, LabelErrors) {
    V prior = {0.5, 0.5};
    EXPECT_EQ(korvane::pcf_posterior_apply(K{1, 2}, K{0, 2}, K{}, 2, 1.0, prior).error.value_or(""),
              "label 2 outside [0, 2)");
    EXPECT_EQ(korvane::pcf_posterior_oof(K{1}, K{-1}, K{0}, K{}, 2, 1.0, prior).error.value_or(""),
              "label -1 outside [0, 2)");
}

TEST(PcfPosterior, OutOfFoldRowsNeverSeeTheirOwnFold) {
    // Key 1 in folds 0 and 1 with opposite labels; each out-of-fold row must
    // reflect only the other fold's labels. Fold -1 adds to everyone else.
    V prior = {0.5, 0.5};
    K keys = {1, 1, 1, 1, 1};
    K labels = {0, 0, 1, 1, 1};
    K folds = {0, 0, 5, 5, -1};
    // Alpha 0 keeps the prior out of the result, so the expected probabilities below are plain
    // label fractions.
    auto out = korvane::pcf_posterior_oof(keys, labels, folds, K{}, 2, 0.0, prior);
    ASSERT_FALSE(out.error);
    // Row 0 (fold 0): remaining rows are labels 1, 1, 1 -> p = (0, 1).
    EXPECT_DOUBLE_EQ(out.oof[0], 0.0);
    EXPECT_DOUBLE_EQ(out.oof[1], 1.0);
    EXPECT_DOUBLE_EQ(out.oof[2], std::log1p(3.0));
    // Row 2 (fold 5): remaining labels 0, 0, 1 -> p = (2/3, 1/3).
    EXPECT_DOUBLE_EQ(out.oof[2 * 5 + 0], 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(out.oof[2 * 5 + 1], 1.0 / 3.0);
    // Row 4 (no fold): zeros, not the prior.
    for (int c = 0; c < 5; ++c) EXPECT_EQ(out.oof[4 * 5 + c], 0.0);
}

TEST(PcfPosterior, FoldIdsAreLabelsNotPositions) {
    V prior = {0.25, 0.75};
    K keys = {3, 3, 4, 3, 4, 4};
    K labels = {0, 1, 1, 1, 0, 0};
    // Both fold lists split the rows into the same groups under different numbers, so the results
    // must match exactly, not just within a tolerance.
    auto a = korvane::pcf_posterior_oof(keys, labels, K{0, 5, 9, 5, 0, 9}, K{3}, 2, 1.5, prior);
    auto b = korvane::pcf_posterior_oof(keys, labels, K{0, 1, 2, 1, 0, 2}, K{3}, 2, 1.5, prior);
    EXPECT_EQ(a.oof, b.oof);
    EXPECT_EQ(a.apply, b.apply);
    // Negative ids mean no fold and are dropped; the rest keep their order and their duplicates.
    EXPECT_EQ(korvane::pcf_fold_ids(K{3, -1, 0, -7, 3}), (K{3, 0, 3}));
}

TEST(PcfPosterior, AlphaZeroAndPriorClamping) {
    // alpha = 0: plain frequencies, evidence weight 1; unseen keys keep the prior.
    V prior = {0.0, 1.0};
    auto out = korvane::pcf_posterior_apply(K{1, 1, 1, 1}, K{0, 1, 1, 1}, K{1, 2}, 2, 0.0, prior);
    ASSERT_FALSE(out.error);
    // The entropy clamps a zero probability to 1e-15 so that the logarithm stays finite. The
    // encoded row for unseen key 2 still shows the prior's 0.0 itself.
    const double h_prior = -(1e-15 * std::log(1e-15)) - 1.0 * std::log(1.0);
    const double h_p = -(0.25 * std::log(0.25) + 0.75 * std::log(0.75));
    expect_rows(out.apply, {{0.25, 0.75, std::log1p(4.0), 1.0, h_prior - h_p}, {0.0, 1.0, 0, 0, 0}});
    EXPECT_DOUBLE_EQ(korvane::pcf_entropy(prior), h_prior);
    // Entries above 1 clamp to 1 in the entropy.
    EXPECT_DOUBLE_EQ(korvane::pcf_entropy(V{0.0, 2.0}), h_prior);
}

TEST(PcfPosterior, ZeroDenominatorRowIsUnguardedButWeightIsZero) {
    // alpha = -1 and N = 1: alpha + N = 0 (the entries refuse such an alpha).
    const V prior = {0.5, 0.5};
    const V counts = {1.0, 0.0};
    V row(5);
    // Calls the row writer directly, past the argument check. The first numerator is 1 + (-1 *
    // 0.5) = 0.5 over a denominator of 0, so the probability is not finite, while the weight must
    // come out as 0 rather than 1 / 0.
    korvane::pcf_posterior_row(counts.data(), 1.0, prior, -1.0, korvane::pcf_entropy(prior), row.data());
    EXPECT_TRUE(std::isinf(row[0]) || std::isnan(row[0]));
    EXPECT_EQ(row[3], 0.0);
}

// An alpha or prior no posterior can take is refused by name before any
// row is counted, by both entries; one within rounding of a sum of 1 passes
// and encodes exactly as given.
TEST(PcfPosterior, RefusesBadAlphaAndPrior) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double alpha;
        V prior;
        std::string error;  // empty: accepted
    };
    // {1.5, -0.5} sums to 1, so only the check on single entries can catch it. {1e308, 1e308} has
    // finite entries whose sum overflows to infinity, so only the sum check can. Negative zero
    // counts as non-negative.
    const std::vector<Case> cases = {
        {-1.0, {0.5, 0.5}, "alpha must be finite and non-negative (got -1.0)"},
        {-0.0, {0.5, 0.5}, ""},
        {kNaN, {0.5, 0.5}, "alpha must be finite and non-negative (got nan)"},
        {kInf, {0.5, 0.5}, "alpha must be finite and non-negative (got inf)"},
        {1.0, {kNaN, 1.0}, "global_prior entry 0 is nan; prior probabilities must be finite and non-negative"},
        {1.0, {1.0, -kInf}, "global_prior entry 1 is -inf; prior probabilities must be finite and non-negative"},
        {1.0, {1.5, -0.5}, "global_prior entry 1 is -0.5; prior probabilities must be finite and non-negative"},
        {1.0, {0.5, 0.6}, "global_prior sums to 1.1; prior probabilities must sum to 1"},
        {1.0, {0.0, 0.0}, "global_prior sums to 0.0; prior probabilities must sum to 1"},
        {1.0, {1e308, 1e308}, "global_prior sums to inf; prior probabilities must sum to 1"},
        {1.0, {0.1, 0.2, 0.7}, ""},  // 1.0000000000000002
        {1.0, {0.5, 0.5 + 1e-9}, ""},
        {0.0, {1.0, 0.0}, ""},
    };
    for (const Case& c : cases) {
        const std::size_t k = c.prior.size();
        // Label 7 is out of range for each case's class count. An accepted alpha and prior
        // therefore still end in the label error, and a refused one proves that its check runs
        // before the labels are looked at.
        const auto apply = korvane::pcf_posterior_apply(K{1, 1}, K{0, 7}, K{1}, k, c.alpha, c.prior);
        const auto oof = korvane::pcf_posterior_oof(K{1, 1}, K{0, 7}, K{0, 1}, K{1}, k, c.alpha, c.prior);
        if (c.error.empty()) {
            // The label 7 is the first fault left.
            EXPECT_EQ(apply.error.value_or(""), "label 7 outside [0, " + std::to_string(k) + ")");
            EXPECT_EQ(oof.error.value_or(""), apply.error.value_or(""));
            EXPECT_FALSE(korvane::pcf_argument_refusal(c.alpha, c.prior)) << c.alpha;
        } else {
            EXPECT_EQ(apply.error.value_or(""), c.error);
            EXPECT_EQ(oof.error.value_or(""), c.error);
            EXPECT_TRUE(apply.apply.empty() && oof.oof.empty());
        }
    }
    // A prior within rounding of 1 is used as given, not normalised.
    const V prior = {0.1, 0.2, 0.7};
    // With no training rows at all, key 3 is unseen and its row is the prior followed by three
    // zeros.
    const auto out = korvane::pcf_posterior_apply(K{}, K{}, K{3}, 3, 1.0, prior);
    ASSERT_FALSE(out.error);
    expect_rows(out.apply, {{0.1, 0.2, 0.7, 0.0, 0.0, 0.0}});
}

TEST(PcfPosterior, SingleClassRowsHaveWidthFour) {
    // One class gives a width of 1 + 3 = 4, and two apply keys make 8 values.
    auto out = korvane::pcf_posterior_apply(K{1}, K{0}, K{1, 2}, 1, 1.0, V{1.0});
    EXPECT_EQ(out.apply.size(), 8u);
}

TEST(PcfPosterior, ImpossibleSizeIsAnAllocationFailure) {
    // The product does not fit in size_t. It must throw instead of wrapping round to a smaller
    // size that a later write would overrun.
    EXPECT_THROW(korvane::pcf_checked_size(SIZE_MAX / 2, 3), std::bad_alloc);
    EXPECT_EQ(korvane::pcf_checked_size(4, 5), 20u);
}

}  // namespace
