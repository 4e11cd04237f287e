/*
 * Checks the candidate search from its parts up to the whole: the random stream, the one-cut
 * score, the acceptance checks and the environment settings, then full searches on generated rows.
 * In those searches candidates are built from the training columns, ranked by correlation with the
 * centred residual and accepted in rounds, with near copies of accepted ones dropped. Expected
 * values are worked out by hand or by a plain reference loop rather than taken from the search.
 * Environment variables are set through scoped objects, so the order and scope of these
 * declarations decide which setting a call sees.
 */
#include "features/ltso_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/virtual_column.hpp"
#include "features/ltso_fixture.hpp"

namespace korvane {
namespace {

using testing_ltso::ScopedEnv;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(LtsoSearch, XorshiftDrawsAndShuffle) {
    LtsoXorshift g;
    // The three draws pin the default start state and the step function together; changing either
    // changes the shuffles built on them.
    EXPECT_EQ(g.next(), 0xdc1b77ae0bf34dadULL);
    EXPECT_EQ(g.next(), 0x64f0eeb9026e6076ULL);
    EXPECT_EQ(g.next(), 0x7b07ce91e5906136ULL);
    // Length 1 draws nothing; length 3 draws twice (i = 2, then i = 1).
    LtsoXorshift a, b;
    std::vector<double> one = {5.0};
    a.shuffle(one);
    // Equality with a fresh generator shows that no draw was used up, so a one-element shuffle
    // does not shift later results.
    EXPECT_EQ(a.state, LtsoXorshift{}.state);
    std::vector<double> three = {0.0, 1.0, 2.0};
    b.shuffle(three);
    LtsoXorshift ref;
    std::vector<double> want = {0.0, 1.0, 2.0};
    // A default-constructed generator starts from the same state as b, so ref replays its draws.
    // The swaps go from the last position down, and exchanging these two statements would pair the
    // draws with the wrong moduli.
    std::swap(want[2], want[ref.next() % 3]);
    std::swap(want[1], want[ref.next() % 2]);
    EXPECT_EQ(three, want);
}

// r = 1 on the first k of n distinct x values, 0 elsewhere: the best cut
// leaves min_side rows on the left, so the train gain reveals min_side.
TEST(LtsoSearch, StumpMinimumSide) {
    struct Case { uint64_t n, min_side; };
    const Case cases[] = {{159, 8}, {400, 20}, {2000, 64}};
    for (const Case& c : cases) {
        // One row short of min_side, so the perfect cut after row k-1 is not allowed and the
        // nearest allowed one takes in a single zero.
        const uint64_t k = c.min_side - 1;
        std::vector<double> x(c.n), r(c.n, 0.0);
        for (uint64_t i = 0; i < c.n; ++i) x[i] = static_cast<double>(i), r[i] = i < k ? 1.0 : 0.0;
        const StumpScore st = score_stump_candidate(x, r, x, r);
        ASSERT_TRUE(st.found) << c.n;
        // The sum of squares of k ones among n rows. For n = 159, k = 7: sst = 7 - 49/159 = 6.692,
        // the left side keeps 7 - 49/8 = 0.875, and the gain is 0.869.
        const double kd = static_cast<double>(k), sst = kd - kd * kd / static_cast<double>(c.n);
        const double left_sse = kd - kd * kd / static_cast<double>(c.min_side);
        EXPECT_NEAR(st.train_gain, (sst - left_sse) / sst, 1e-12) << c.n;
        // Left mean k/min_side on rows 0..min_side-1, 0 to the right.
        const double left = kd / static_cast<double>(c.min_side);
        // The baseline error is that of predicting 0, which is k here, not the spread around the
        // mean. With k = 7 and left = 7/8, e1 = 7/64 + 49/64 = 0.875 and the gain is 0.875.
        const double e1 = (kd * (1 - left) * (1 - left)) + left * left;
        EXPECT_NEAR(st.eval_gain, (kd - e1) / kd, 1e-12) << c.n;
    }
    // 15 rows: min_side 8 needs 16.
    std::vector<double> x(15), r(15);
    for (int i = 0; i < 15; ++i) x[i] = i, r[i] = i < 7 ? 1.0 : 0.0;
    EXPECT_FALSE(score_stump_candidate(x, r, x, r).found);
    // The sixteenth row makes 8/8 the one allowed cut.
    x.push_back(15), r.push_back(0.0);
    EXPECT_TRUE(score_stump_candidate(x, r, x, r).found);
    // A zero evaluation residual (E0 = 0) or a constant training one: not found.
    EXPECT_FALSE(score_stump_candidate(x, r, x, std::vector<double>(16, 0.0)).found);
    EXPECT_FALSE(score_stump_candidate(x, std::vector<double>(16, 2.0), x, r).found);
    // Non-finite evaluation x predicts 0; NaN residuals are skipped.
    std::vector<double> xe = x, re = r;
    // Row 0 now costs its full 1, six ones cost 1/64 each and row 7 costs 49/64. Row 15 had
    // residual 0, so skipping it leaves the baseline at 7, and the gain is 0.734375.
    xe[0] = NaN, re[15] = NaN;
    const StumpScore st = score_stump_candidate(x, r, xe, re);
    ASSERT_TRUE(st.found);
    const double left = 7.0 / 8.0;
    EXPECT_NEAR(st.eval_gain, (7.0 - (1.0 + 6 * (1 - left) * (1 - left) + left * left)) / 7.0, 1e-12);
}

TEST(LtsoSearch, HonestChecks) {
    const LtsoConfig config;
    const StumpScore good{true, 0.5, 0.2};
    struct Case { double rho_t, rho_e; StumpScore st; bool want; };
    // The evaluation correlation needs the training sign and at least 0.15 of its size (0.5 gives
    // 0.075), but never less than 0.01: for 0.02 the share would be just 0.003. The last three
    // cases need a found stump with an evaluation gain of at least 0.001.
    const Case cases[] = {
        {0.5, 0.075, good, true},  {0.5, 0.0749, good, false}, {-0.5, -0.075, good, true},
        {0.5, -0.3, good, false},  {0.02, 0.01, good, true},   {0.02, 0.0099, good, false},
        {NaN, 0.5, good, false},   {0.0, 0.5, good, false},
        {0.5, 0.4, StumpScore{true, 0.5, 0.0009}, false},  {0.5, 0.4, StumpScore{true, 0.5, 0.001}, true},
        {0.5, 0.4, StumpScore{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ltso_holds_up(c.rho_t, c.rho_e, c.st, config), c.want) << c.rho_t << " " << c.rho_e;
}

TEST(LtsoSearch, EnvironmentSettings) {
    struct Case { const char* value; double want; };
    // Text that is no number falls back to 2.5, while "NaN" parses and ends at the lower bound of
    // 1, like 0.5.
    const Case mults[] = {{nullptr, 2.5}, {"0.5", 1.0}, {"abc", 2.5}, {"NaN", 1.0}, {"3", 3.0}};
    for (const Case& c : mults) {
        ScopedEnv e("KORVANE_LTSO_WALSH_NULL_MULT", c.value);
        EXPECT_EQ(walsh_null_multiplier(), c.want) << (c.value ? c.value : "unset");
    }
    // These four expectations hold only while KORVANE_LTSO_WALSH_MAX_ACCEPT is unset in the
    // surrounding environment.
    EXPECT_EQ(ltso_accept_limit(0, false), 0u);
    EXPECT_EQ(ltso_accept_limit(3, false), 3u);
    EXPECT_EQ(ltso_accept_limit(0, true), 1u);
    EXPECT_EQ(ltso_accept_limit(3, true), 1u);
    ScopedEnv e("KORVANE_LTSO_WALSH_MAX_ACCEPT", "2");
    EXPECT_EQ(ltso_accept_limit(3, true), 2u);
    ScopedEnv z("KORVANE_LTSO_WALSH_MAX_ACCEPT", "0");
    EXPECT_EQ(ltso_accept_limit(3, true), 1u);
}

// Lists columns 0 to n-1, so a search is offered every column as numeric.
std::vector<uint64_t> all_numeric(uint64_t n) {
    std::vector<uint64_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

TEST(LtsoSearch, PlantedDifferenceIsAcceptedOnTheEvaluationPart) {
    // A different seed gives evaluation rows drawn apart from the training rows.
    const auto train = testing_ltso::planted_difference(600, 4, 21);
    const auto eval = testing_ltso::planted_difference(300, 4, 22);
    const auto got = ltso_search(train.columns, all_numeric(4), {}, train.r, LtsoConfig{}, &eval.columns, &eval.r);
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.size(), 3u);
    const auto* diff = std::get_if<vf::Diff>(&got[0].def);
    ASSERT_NE(diff, nullptr);
    // Candidates pair features in order of variance, not of index, so the difference may be stored
    // either way round.
    EXPECT_EQ(std::min(diff->i, diff->j), 0u);
    EXPECT_EQ(std::max(diff->i, diff->j), 1u);
    EXPECT_EQ(got[0].column, compute_virtual_column(got[0].def, train.columns));
    EXPECT_GT(got[0].score, 0.5);
    // The same inputs give the same result.
    const auto again = ltso_search(train.columns, all_numeric(4), {}, train.r, LtsoConfig{}, &eval.columns, &eval.r);
    // Scores are compared exactly, so no random state may carry over from one call to the next.
    ASSERT_EQ(again.size(), got.size());
    for (uint64_t k = 0; k < got.size(); ++k) EXPECT_EQ(again[k].score, got[k].score);
}

TEST(LtsoSearch, GatesAndLimits) {
    const auto train = testing_ltso::planted_difference(300, 3, 5);
    LtsoConfig config;
    // No evaluation part: only with KORVANE_LTSO_ALLOW_NO_EVAL exactly 1.
    {
        ScopedEnv e("KORVANE_LTSO_ALLOW_NO_EVAL", "true");
        EXPECT_TRUE(ltso_search(train.columns, all_numeric(3), {}, train.r, config, nullptr, nullptr).empty());
    }
    // Stays set to the end of the test, so an empty result below comes from the config change and
    // not from the absent evaluation part.
    ScopedEnv e("KORVANE_LTSO_ALLOW_NO_EVAL", "1");
    const auto free = ltso_search(train.columns, all_numeric(3), {}, train.r, config, nullptr, nullptr);
    ASSERT_FALSE(free.empty());
    EXPECT_EQ(free[0].def.index(), 2u);  // diff
    config.max_accept = 0;
    EXPECT_TRUE(ltso_search(train.columns, all_numeric(3), {}, train.r, config, nullptr, nullptr).empty());
    // Restored so that the disabled flag alone explains the next empty result.
    config.max_accept = 3;
    config.enabled = false;
    EXPECT_TRUE(ltso_search(train.columns, all_numeric(3), {}, train.r, config, nullptr, nullptr).empty());
    // Walsh-only caps the acceptances at one and raises 0 to 1; with a
    // planted sign product r = s(x0) s(x2) it accepts a sign product.
    ScopedEnv w("KORVANE_LTSO_WALSH_ONLY", "yes");
    auto xor_rows = train;
    for (uint64_t i = 0; i < 300; ++i)
        xor_rows.r[i] = (xor_rows.columns[0][i] > 0) == (xor_rows.columns[2][i] > 0) ? 1.0 : -1.0;
    config.enabled = true;
    // The same 0 gave an empty result above; in Walsh-only mode it must still allow one
    // acceptance.
    config.max_accept = 0;
    const auto walsh = ltso_search(xor_rows.columns, all_numeric(3), {}, xor_rows.r, config, nullptr, nullptr);
    ASSERT_EQ(walsh.size(), 1u);
    EXPECT_GE(walsh[0].def.index(), 14u);  // walsh2 or walsh3
}

// Two identical columns give pairs of identical candidates: the earlier one
// wins its round, and its twin is then dropped as redundant.
TEST(LtsoSearch, TiesGoToTheEarlierCandidate) {
    auto p = testing_ltso::planted_difference(400, 2, 9);
    // Every candidate on one column now has an exact twin on the other, which forces ties.
    p.columns[1] = p.columns[0];
    for (uint64_t i = 0; i < 400; ++i) p.r[i] = std::fabs(p.columns[0][i]);
    ScopedEnv e("KORVANE_LTSO_ALLOW_NO_EVAL", "1");
    const auto got = ltso_search(p.columns, all_numeric(2), {}, p.r, LtsoConfig{}, nullptr, nullptr);
    ASSERT_FALSE(got.empty());
    // The reference: the first candidate of highest |correlation| with the centred residual.
    const auto cands = build_ltso_candidates(p.columns, all_numeric(2), {}, p.r, LtsoConfig{}, nullptr, false,
                                             WalshSwitches{});
    std::vector<double> centred = p.r;
    double mean = 0.0;
    for (double v : centred) mean += v;
    mean /= 400.0;
    for (double& v : centred) v -= mean;
    uint64_t best = 0;
    // The strict comparison keeps the lowest index on a tie; with >= the later twin would become
    // the reference.
    for (uint64_t c = 1; c < cands.size(); ++c)
        if (std::fabs(finite_pearson(cands[c].train_column, centred)) >
            std::fabs(finite_pearson(cands[best].train_column, centred)))
            best = c;
    EXPECT_EQ(got[0].def.index(), cands[best].def.index());
    // Twins share a kind, so only the input columns tell which of them won.
    EXPECT_EQ(virtual_feature_inputs(got[0].def).columns, virtual_feature_inputs(cands[best].def).columns);
    for (uint64_t k = 1; k < got.size(); ++k)
        EXPECT_LE(std::fabs(finite_pearson(got[k].column, got[0].column)), 0.985);
}

}  // namespace
}  // namespace korvane
