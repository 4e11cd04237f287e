/*
 * Exercises fit_ordered_ctr and apply_ordered_ctr on small hand-made tables. Fitting scores
 * categorical columns against the target, writes the kept ones with their priors, value maps and
 * count maps into the model, and returns derived columns for the training rows; applying rebuilds
 * the same layout for other rows from those stored maps. The layout is fixed: two columns per kept
 * single (value, log count), then three per pair and three per triple (value, log count,
 * residual), so the index arithmetic in the checks depends on how many singles and pairs were
 * kept. Many checks compare doubles exactly, so they repeat the arithmetic in the same order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "encode/ctr_keys.hpp"
#include "features/categorical_stats.hpp"
#include "platform/rng.hpp"

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Row-major rows of categorical columns with their targets.
struct Rows {
    std::vector<double> x, y;
    uint64_t n = 0, width = 0;
    // Takes the width from the latest row, so all rows of one table must have equally many cells
    // or the row-major indexing breaks.
    void add(std::initializer_list<double> row, double target) {
        width = row.size();
        x.insert(x.end(), row);
        y.push_back(target);
        ++n;
    }
};

// Marks all width columns categorical and leaves the remaining settings at the model's defaults.
KorvaneModel switched_on(const char* task, uint64_t width) {
    KorvaneModel m;
    m.task = task;
    m.ordered_ctr = true;
    m.cat_features.assign(width, true);
    return m;
}

DerivedColumns fit(KorvaneModel& m, const Rows& d) { return fit_ordered_ctr(m, d.x, d.y, d.n, d.width); }

// Looks at the ten fitted lists but not at ordered_ctr_prior, which callers check themselves
// because a fit that keeps nothing can still leave it 0 or NaN.
bool nothing_fitted(const KorvaneModel& m) {
    return m.ordered_ctr_features.empty() && m.ordered_ctr_priors.empty() && m.ordered_ctr_maps.empty() &&
           m.ordered_ctr_count_maps.empty() && m.ordered_ctr_pair_features.empty() &&
           m.ordered_ctr_pair_maps.empty() && m.ordered_ctr_pair_count_maps.empty() &&
           m.ordered_ctr_triple_features.empty() && m.ordered_ctr_triple_maps.empty() &&
           m.ordered_ctr_triple_count_maps.empty();
}

// Column 0: a level with a strong effect (r % 5); column 1 a weaker one
// (r % 3); column 2 is constant.
Rows two_informative_columns(uint64_t n) {
    Rows d;
    // Row 8, for example, gets 3 + 0.5 * 2 + 0.1 * 1 = 4.1. The r % 7 term is spread that none of
    // the columns explains.
    for (uint64_t r = 0; r < n; ++r)
        d.add({double(r % 5), double(r % 3), 4.0}, double(r % 5) + 0.5 * double(r % 3) + double(r % 7) * 0.1);
    return d;
}

TEST(OrderedCtrFit, NothingWithoutTheSwitchACapRowsOrColumns) {
    const Rows d = two_informative_columns(60);
    struct Case {
        bool on;
        uint64_t top, n, width;
    };
    // Each case breaks exactly one precondition. The row and column counts are passed apart from
    // the data, so the zero cases still hand over full vectors.
    const Case cases[] = {{false, 16, 60, 3}, {true, 0, 60, 3}, {true, 16, 0, 3}, {true, 16, 60, 0}};
    for (const Case& c : cases) {
        KorvaneModel m = switched_on("regression", 3);
        m.ordered_ctr = c.on;
        m.ordered_ctr_top_features = c.top;
        // Leftovers of a pretended earlier fit: a call that fits nothing must still clear them,
        // otherwise the model would go on adding columns from old tables.
        m.ordered_ctr_prior = 0.7;
        m.ordered_ctr_features = {0};
        m.ordered_ctr_pair_features = {{0, 1}};
        EXPECT_TRUE(fit_ordered_ctr(m, d.x, d.y, c.n, c.width).empty());
        EXPECT_TRUE(nothing_fitted(m));
        EXPECT_EQ(m.ordered_ctr_prior, 0.0);
    }
}

TEST(OrderedCtrFit, KeepsInformativeColumnsBestFirstWithTheirPair) {
    const Rows d = two_informative_columns(300);
    KorvaneModel m = switched_on("regression", 3);
    const DerivedColumns cols = fit(m, d);
    // Negative zero is the neutral start for a floating-point sum. The rows are added in order
    // because the prior is compared exactly, and another order could round differently.
    double mean = -0.0;
    for (double v : d.y) mean += v;
    EXPECT_EQ(m.ordered_ctr_prior, mean / 300.0);
    EXPECT_EQ(m.ordered_ctr_features, (U64List{0, 1}));  // the constant column never scores
    EXPECT_EQ(m.ordered_ctr_priors, (F64List{m.ordered_ctr_prior, m.ordered_ctr_prior}));
    ASSERT_EQ(m.ordered_ctr_pair_features.size(), 1u);
    EXPECT_EQ(m.ordered_ctr_pair_features[0], (U64Pair{0, 1}));
    EXPECT_TRUE(m.ordered_ctr_triple_features.empty());  // regression: no triples
    // Two singles with two columns each and one pair with three make 7. Indices 0 to 3 are the
    // singles, 4 to 6 the pair's value, log count and residual.
    ASSERT_EQ(cols.size(), 2u * 2 + 3);
    EXPECT_EQ(cols.size(), ordered_ctr_column_count(m));
    // The stored maps hold the full-data smoothed means and log counts.
    const double s = m.ordered_ctr_smooth, prior = m.ordered_ctr_prior;
    double sum = 0.0;
    uint64_t count = 0;
    for (uint64_t r = 0; r < d.n; ++r)
        if (r % 5 == 2) {
            sum += d.y[r];
            ++count;
        }
    // The smoothing acts like s extra rows whose target is the prior. Level 2 covers 60 of the 300
    // rows, so the value is (prior * s + sum) / (s + 60) and the stored count is log1p(60).
    EXPECT_EQ(m.ordered_ctr_maps[0].at(2), (prior * s + sum) / (s + double(count)));
    EXPECT_EQ(m.ordered_ctr_count_maps[0].at(2), std::log1p(double(count)));
    // The pair's residual column is its value minus its members' mean.
    for (uint64_t r = 0; r < d.n; ++r) EXPECT_EQ(cols[6][r], cols[4][r] + (cols[0][r] + cols[2][r]) * -0.5);
    // Pair keys: the better single's key first.
    EXPECT_TRUE(m.ordered_ctr_pair_maps[0].count(ctr_pair_key(2, 1)));
}

TEST(OrderedCtrFit, EqualScoresKeepColumnOrderAndTheCapCountsEachKind) {
    Rows d;
    // Columns 0 and 1 are identical and tie, so column order has to decide between them. Column 2
    // knows only the parity of the target and comes last.
    for (uint64_t r = 0; r < 200; ++r) d.add({double(r % 4), double(r % 4), double(r % 2)}, double(r % 4));
    KorvaneModel m = switched_on("regression", 3);
    fit(m, d);
    EXPECT_EQ(m.ordered_ctr_features, (U64List{0, 1, 2}));
    // Refitting the same model also shows that the lists are replaced, not extended.
    m.ordered_ctr_top_features = 1;
    fit(m, d);
    EXPECT_EQ(m.ordered_ctr_features, (U64List{0}));
    EXPECT_TRUE(m.ordered_ctr_pair_features.empty());  // one kept single makes no pair
}

TEST(OrderedCtrFit, SinglesThatCannotScoreAreDropped) {
    struct Case {
        const char* what;
        std::vector<double> column, y;
        uint64_t min_count;
    };
    // In the first case NaN and negative infinity end up on one key, so there is nothing to tell
    // apart. In the third each key has 3 rows, one short of min_count 4.
    const Case cases[] = {
        {"one level", {NaN, NaN, NaN, NaN, -INFINITY, NaN}, {0, 1, 0, 1, 0, 1}, 2},
        {"constant target", {1, 2, 1, 2, 1, 2}, {3, 3, 3, 3, 3, 3}, 2},
        {"every key rarer than min_count", {1, 2, 1, 2, 1, 2}, {0, 1, 0, 1, 0, 1}, 4},
        {"NaN target", {1, 2, 1, 2, 1, 2}, {0, NaN, 0, 1, 0, 1}, 2},
    };
    for (const Case& c : cases) {
        KorvaneModel m = switched_on("regression", 1);
        m.ordered_ctr_min_count = c.min_count;
        EXPECT_TRUE(fit_ordered_ctr(m, c.column, c.y, c.y.size(), 1).empty()) << c.what;
        EXPECT_TRUE(nothing_fitted(m)) << c.what;
    }
    // The NaN case is fitted once more because its prior differs from its empty lists: the NaN
    // target spreads into the mean, and NaN equals nothing, so isnan has to test it.
    KorvaneModel m = switched_on("regression", 1);
    fit_ordered_ctr(m, cases[3].column, cases[3].y, 6, 1);
    EXPECT_TRUE(std::isnan(m.ordered_ctr_prior));  // kept as the fit left it
}

// 100 rows: A alternates, B has a 40-row level and six of 10 rows; the
// target needs both (A = 1 within B's big level).
Rows interaction_rows(uint64_t b_levels, uint64_t n) {
    Rows d;
    for (uint64_t r = 0; r < n; ++r) {
        const uint64_t a = r % 2;
        // Zero levels selects the uneven layout, where row 57 gets level 1 + 17 / 10 = 2.
        // Otherwise r / 2 gives both values of A the same B level in turn, so with 15 levels all
        // 30 combinations appear within 30 rows.
        const uint64_t b = b_levels == 0 ? (r < 40 ? 0 : 1 + (r - 40) / 10) : (r / 2) % b_levels;
        const bool hit = a == 1 && (b_levels == 0 ? b == 0 : b < 3);
        // Rows that miss still vary slightly with B, so B has an effect of its own besides the
        // interaction.
        d.add({double(a), double(b)}, hit ? 1.0 : 0.1 * double(b % 3));
    }
    return d;
}

TEST(OrderedCtrFit, DensityRuleDropsSparsePairs) {
    struct Case {
        const char* what;
        Rows rows;
        uint64_t min_count;
        bool pair;
    };
    // Rows per key decide: 100 / 30 is about 3.3 and the pair goes, 300 / 30 = 10 and 100 / 14,
    // about 7.1, keep it. The same 7.1 falls short once min_count is 8.
    const Case cases[] = {
        {"30 keys over 100 rows", interaction_rows(15, 100), 2, false},
        {"30 keys over 300 rows", interaction_rows(15, 300), 2, true},
        {"14 keys over 100 rows", interaction_rows(0, 100), 2, true},
        {"min_count 8 raises the rule to 8 rows per key", interaction_rows(0, 100), 8, false},
    };
    for (const Case& c : cases) {
        KorvaneModel m = switched_on("regression", 2);
        m.ordered_ctr_min_count = c.min_count;
        fit(m, c.rows);
        // Both singles have to survive in each case, or a missing pair would say nothing about
        // density. With min_count 8 they do, since B's small levels still have 10 rows.
        EXPECT_EQ(m.ordered_ctr_features.size(), 2u) << c.what;
        EXPECT_EQ(m.ordered_ctr_pair_features.size(), c.pair ? 1u : 0u) << c.what;
    }
}

TEST(OrderedCtrFit, TriplesOnlyForBinary) {
    Rows d;
    platform::Rng rng(3);
    for (uint64_t r = 0; r < 400; ++r) {
        const double a = double(r % 2), b = double((r / 2) % 2), c = double((r / 4) % 2);
        // The product term lifts the chance for a = b = c = 1 from 0.55 to 0.85, an effect only
        // the three columns together show. Each of the eight combinations has 50 rows.
        const double p = 0.1 + 0.2 * a + 0.15 * b + 0.1 * c + 0.3 * a * b * c;
        d.add({a, b, c}, rng.next_f64() < p ? 1.0 : 0.0);
    }
    for (const char* task : {"binary", "regression", "poisson"}) {
        KorvaneModel m = switched_on(task, 3);
        const DerivedColumns cols = fit(m, d);
        ASSERT_EQ(m.ordered_ctr_features.size(), 3u) << task;
        const bool binary = std::string(task) == "binary";
        EXPECT_EQ(m.ordered_ctr_triple_features.empty(), !binary) << task;
        EXPECT_EQ(cols.size(), ordered_ctr_column_count(m)) << task;
        if (!binary) continue;
        // Start of the first triple: six columns for three singles, then three per kept pair. With
        // two pairs t would be 12, and the triple's residual would sit at 14.
        const std::size_t t = 6 + 3 * m.ordered_ctr_pair_features.size();
        const auto& f = m.ordered_ctr_triple_features[0];
        // Singles are stored by score, not by column number, so a member's value column must be
        // looked up. With kept singles {2, 0, 1}, column 0 is entry 1 and its values are in
        // cols[2].
        auto value_column = [&](uint64_t col) {
            for (std::size_t i = 0; i < 3; ++i)
                if (m.ordered_ctr_features[i] == col) return 2 * i;
            return std::size_t(0);
        };
        // A triple's residual is its value minus the mean of its three members' values, spelled as
        // a division by -3.0 to allow an exact comparison.
        for (uint64_t r = 0; r < d.n; ++r)
            EXPECT_EQ(cols[t + 2][r], cols[t][r] + (cols[value_column(f[0])][r] + cols[value_column(f[1])][r] +
                                                    cols[value_column(f[2])][r]) / -3.0);
    }
}

TEST(OrderedCtrFit, MulticlassEncodesEachKeptColumnOncePerClass) {
    Rows d;
    // Remainder 2 splits by parity: row 2 gets class 1, row 5 class 2. That makes 30, 45 and 15
    // rows of the three classes, so the class priors are 1/3, 1/2 and 1/6.
    for (uint64_t r = 0; r < 90; ++r) d.add({double(r % 3), 5.0}, double(r % 3 == 0 ? 0 : (r % 3 == 1 ? 1 : r % 2 + 1)));
    KorvaneModel m = switched_on("multiclass", 2);
    const DerivedColumns cols = fit(m, d);
    // For multiclass the shared prior is one over the class count, while the frequencies go into
    // ordered_ctr_priors, one for each class entry.
    EXPECT_EQ(m.ordered_ctr_prior, 1.0 / 3.0);
    EXPECT_EQ(m.ordered_ctr_features, (U64List{0, 0, 0}));
    std::vector<double> freq(3, 0.0);
    for (double v : d.y) freq[uint64_t(v)] += 1.0 / 90.0;
    ASSERT_EQ(m.ordered_ctr_priors.size(), 3u);
    // Adding 1/90 ninety times gathers rounding error, hence a tolerance here instead of an exact
    // match.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.ordered_ctr_priors[c], freq[c], 1e-12);
    EXPECT_EQ(cols.size(), 6u);
    EXPECT_TRUE(m.ordered_ctr_pair_features.empty());
    // Level 0 holds class 0 only: its class-0 value leans to 1, class 1 to 0.
    EXPECT_GT(m.ordered_ctr_maps[0].at(0), m.ordered_ctr_priors[0]);
    EXPECT_LT(m.ordered_ctr_maps[1].at(0), m.ordered_ctr_priors[1]);

    struct Case {
        const char* what;
        std::vector<double> y;
    };
    // With label 0 alone there is just one class to encode. Negative, NaN and infinite labels do
    // not count as classes, and unlike a NaN target in regression they leave the prior at 0.
    const Case nothing[] = {{"label 0 only", {0, 0, 0, 0, 0, 0}},
                            {"no valid label", {-1, NaN, -2, INFINITY, -1, NaN}}};
    for (const Case& c : nothing) {
        KorvaneModel k = switched_on("multiclass", 1);
        const std::vector<double> x = {0, 1, 0, 1, 0, 1};
        EXPECT_TRUE(fit_ordered_ctr(k, x, c.y, 6, 1).empty()) << c.what;
        EXPECT_EQ(k.ordered_ctr_prior, 0.0) << c.what;
        EXPECT_TRUE(nothing_fitted(k)) << c.what;
    }
}

TEST(OrderedCtrFit, MulticlassClassCountSaturatesInsteadOfWrapping) {
    // A label past the u64 range would make K wrap to 0 and fit nothing;
    // it saturates, and the class table cannot be allocated.
    KorvaneModel m = switched_on("multiclass", 1);
    // 1e30 is finite, so unlike the infinity in the previous test it counts as a label, though it
    // is far above the u64 limit of about 1.8e19.
    const std::vector<double> x = {0, 1, 0, 1}, y = {0, 1, 1e30, 1};
    EXPECT_THROW(fit_ordered_ctr(m, x, y, 4, 1), std::bad_alloc);
}

TEST(OrderedCtrFit, SameDataAndSeedGiveTheSameModelAndPassesOnlyMoveColumns) {
    const Rows d = interaction_rows(0, 100);
    KorvaneModel a = switched_on("regression", 2), b = switched_on("regression", 2);
    EXPECT_EQ(fit(a, d), fit(b, d));
    EXPECT_EQ(a.ordered_ctr_pair_maps, b.ordered_ctr_pair_maps);
    // The number of permutations changes the columns returned for the training rows. The stored
    // maps are full-data statistics and must stay the same.
    b.ordered_ctr_permutations = 3;
    const DerivedColumns three = fit(b, d);
    EXPECT_NE(fit(a, d), three);
    EXPECT_EQ(a.ordered_ctr_maps, b.ordered_ctr_maps);
    EXPECT_EQ(a.ordered_ctr_pair_maps, b.ordered_ctr_pair_maps);
    // A new seed alone, with the permutations still at 3, has to change the training columns.
    b.seed = a.seed + 1;
    EXPECT_NE(fit(b, d), three);
}

// A fitted single-output model by hand: column 1 single, pair (1, 0).
KorvaneModel applied_model() {
    KorvaneModel m;
    m.ordered_ctr_prior = 0.5;
    m.ordered_ctr_features = {1, 0};
    m.ordered_ctr_priors = {0.5, 0.5};
    // Entry i of the features, priors, maps and count maps belongs together. The smallest int64 is
    // the key NaN maps to; it has a value here but no count, so a NaN row reads 0.2 with a count
    // of 0.
    m.ordered_ctr_maps = {{{3, 0.9}, {std::numeric_limits<int64_t>::min(), 0.2}}, {{7, 0.4}}};
    m.ordered_ctr_count_maps = {{{3, std::log1p(4.0)}}, {{7, std::log1p(2.0)}}};
    m.ordered_ctr_pair_features = {{1, 0}};
    // The key follows the member order of the pair (1, 0): column 1's key 3 first, then column 0's
    // key 7.
    m.ordered_ctr_pair_maps = {{{ctr_pair_key(3, 7), 0.8}}};
    m.ordered_ctr_pair_count_maps = {{{ctr_pair_key(3, 7), std::log1p(3.0)}}};
    return m;
}

TEST(OrderedCtrApply, ColumnsOfNewRowsReadTheMaps) {
    const KorvaneModel m = applied_model();
    // Values are cut to whole keys, so 7.5 and 3.2 read the entries for 7 and 3.
    const std::vector<double> x = {7.5, 3.2,  // seen pair
                                   7.0, NaN,  // NaN finds the NaN key; the pair is unseen
                                   1.0, 9.0};  // all unseen
    const DerivedColumns cols = apply_ordered_ctr(m, x, 3, 2);
    ASSERT_EQ(cols.size(), 7u);
    ASSERT_EQ(cols.size(), ordered_ctr_column_count(m));
    // One list per derived column, one number per row. The first two belong to column 1, because
    // it leads the feature list.
    const std::vector<std::vector<double>> want = {
        {0.9, 0.2, 0.5},
        {std::log1p(4.0), 0.0, 0.0},
        {0.4, 0.4, 0.5},
        {std::log1p(2.0), std::log1p(2.0), 0.0},
        {0.8, 0.5, 0.5},
        {std::log1p(3.0), 0.0, 0.0},
        // residual: value minus the members' mean, each unseen one the prior
        {0.8 + (0.9 + 0.4) * -0.5, 0.5 + (0.2 + 0.4) * -0.5, 0.5 + (0.5 + 0.5) * -0.5},
    };
    for (std::size_t c = 0; c < want.size(); ++c) EXPECT_EQ(cols[c], want[c]) << "column " << c;
    // Many rows take the flat lookup: the same values.
    std::vector<double> many;
    // 200 copies of the three rows, so row r of the large call must equal row r % 3 of the small
    // one.
    for (int i = 0; i < 200; ++i) many.insert(many.end(), x.begin(), x.end());
    const DerivedColumns big = apply_ordered_ctr(m, many, 600, 2);
    for (std::size_t c = 0; c < want.size(); ++c)
        for (uint64_t r = 0; r < 600; ++r) ASSERT_EQ(big[c][r], want[c][r % 3]) << c << " " << r;
}

TEST(OrderedCtrApply, EntriesThatCannotBeReadStillYieldTheirColumns) {
    KorvaneModel m = applied_model();
    m.ordered_ctr_features = {5, 0};  // column 5 lies past the rows
    m.ordered_ctr_priors = {0.25};    // short list: the second entry reads ordered_ctr_prior
    m.ordered_ctr_pair_maps.clear();
    m.ordered_ctr_pair_count_maps.clear();
    const std::vector<double> x = {7.0, 3.0};
    const DerivedColumns cols = apply_ordered_ctr(m, x, 1, 2);
    ASSERT_EQ(cols.size(), 7u);
    // A single that cannot be read gives its own prior, 0.25, not the shared 0.5, and a count of
    // 0.
    EXPECT_EQ(cols[0][0], 0.25);
    EXPECT_EQ(cols[1][0], 0.0);
    EXPECT_EQ(cols[2][0], 0.4);
    EXPECT_EQ(cols[4][0], 0.5);  // pair without its map: unseen
    EXPECT_EQ(cols[5][0], 0.0);
    // Column 1 has no single to read, so the shared prior 0.5 stands in for it, while column 0
    // gives its mapped 0.4: 0.5 - 0.45 = 0.05.
    EXPECT_EQ(cols[6][0], 0.5 + (0.5 + 0.4) * -0.5);  // member 1 no longer among the singles
}

TEST(OrderedCtrApply, FittedModelsWidenEvaluationRowsInTrainingOrder) {
    const Rows d = two_informative_columns(300);
    KorvaneModel m = switched_on("regression", 3);
    fit(m, d);
    const DerivedColumns cols = apply_ordered_ctr(m, d.x, d.n, d.width);
    ASSERT_EQ(cols.size(), 7u);
    for (uint64_t r = 0; r < d.n; ++r) {
        // Applied to the training rows, the model returns the full-data map values, not the
        // permutation-dependent columns that the fit itself returned.
        EXPECT_EQ(cols[0][r], m.ordered_ctr_maps[0].at(int64_t(r % 5)));
        EXPECT_EQ(cols[3][r], m.ordered_ctr_count_maps[1].at(int64_t(r % 3)));
    }
}

}  // namespace
}  // namespace korvane
