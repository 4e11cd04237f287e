/*
 * Checks the out-of-fold encoding of column tuples. Row folds come from a row count, a fold count
 * and a seed; cfe_oof_columns_par then takes a context of matrix, targets, prior, folds and
 * settings, and gives per tuple the encoded columns and a table of totals per key. The columns
 * leave out a row's own fold while the table counts it, and the tests check both rules. Expected
 * columns come from a quadratic scan in reference(), compared for exact equality.
 */
#include "encode/cfe_oof.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cfe_fixture.hpp"
#include "encode/cfe_tuple_keys.hpp"

namespace korvane {
namespace {

TEST(CfeOof, FoldCount) {
    struct Case {
        uint64_t cfe_folds, n_rows, folds;
    };
    // A request of 0 or 1 is raised to 2, since a row needs at least one fold other than its own
    // to learn from. The row count matters too: 5 folds stand for 40 rows but drop to 2 for 15.
    const Case cases[] = {{5, 40, 5}, {30, 200, 16}, {0, 100, 2}, {1, 100, 2}, {5, 15, 2}, {3, 1000, 3}};
    for (const Case& c : cases) EXPECT_EQ(cfe_fold_count(c.cfe_folds, c.n_rows), c.folds) << c.cfe_folds << " " << c.n_rows;
}

TEST(CfeOof, FoldsAreBalancedAndFollowTheSeed) {
    const std::vector<uint8_t> a = cfe_row_folds(103, 5, 7), b = cfe_row_folds(103, 5, 7), c = cfe_row_folds(103, 5, 8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    for (uint8_t f = 0; f < 5; ++f) {
        // 103 rows over 5 folds make 20 each with 3 left over, so three folds hold 21 rows and two
        // hold 20.
        const auto n = std::count(a.begin(), a.end(), f);
        EXPECT_TRUE(n == 20 || n == 21) << int(f) << ": " << n;
    }
    EXPECT_EQ(cfe_row_folds(1, 2, 7), std::vector<uint8_t>{0});
}

// The plain version: every row scans all rows for its key outside its fold.
struct Reference {
    // main and dual are row-major with n_out values per row; counter has one value per row, as it
    // depends on the number of matching rows alone.
    std::vector<double> main, dual, counter;
};
Reference reference(const test::CfeData& d, std::span<const uint64_t> tuple, std::span<const double> targets,
                    uint64_t n_out, std::span<const double> prior, std::span<const uint8_t> folds,
                    const CfeSettings& s) {
    const std::vector<int64_t> keys = cfe_tuple_keys(d.x, d.n_rows, d.n_cols, tuple);
    const std::vector<CfeEvidence> ev = cfe_evidence_per_output(prior, n_out, tuple.size(), s);
    // Everything starts at 0.0 and the two continue statements below leave it so: a row with a
    // missing key, or with no matching row outside its fold, is expected to encode as zeros.
    Reference ref{std::vector<double>(d.n_rows * n_out), std::vector<double>(d.n_rows * n_out),
                  std::vector<double>(d.n_rows)};
    for (uint64_t i = 0; i < d.n_rows; ++i) {
        if (keys[i] == CFE_MISSING_KEY) continue;
        double n = 0.0;
        std::vector<double> sum(n_out, 0.0);
        // Comparing folds rather than row numbers leaves out row i and the other rows of its fold,
        // so its own target cannot reach its encoding.
        for (uint64_t j = 0; j < d.n_rows; ++j)
            if (keys[j] == keys[i] && folds[j] != folds[i]) {
                n += 1.0;
                for (uint64_t k = 0; k < n_out; ++k) sum[k] += targets[j * n_out + k];
            }
        if (n == 0.0) continue;
        for (uint64_t k = 0; k < n_out; ++k) {
            ref.main[i * n_out + k] = ev[k].main(n, sum[k]);
            ref.dual[i * n_out + k] = ev[k].dual(n, sum[k]);
        }
        ref.counter[i] = cfe_counter(n);
    }
    return ref;
}

TEST(CfeOof, MatchesThePlainVersionAndKeepsFullTables) {
    const test::CfeData d = test::cfe_data(90);
    // Two outputs: one-hot classes of y.
    std::vector<double> targets(d.n_rows * 2);
    // Row r owns slots 2r and 2r + 1: y = 0.2 sets the first, y = 0.9 the second. Sums of 0/1
    // targets are exact in a double, so the exact comparisons below do not depend on the order in
    // which rows are added.
    for (uint64_t r = 0; r < d.n_rows; ++r) targets[r * 2 + (d.y[r] > 0.5 ? 1 : 0)] = 1.0;
    const std::vector<double> prior = {0.4, 0.6};
    CfeSettings s;
    s.logit = true;
    s.dual = s.counter = true;
    const std::vector<uint8_t> folds = cfe_row_folds(d.n_rows, 5, 3);
    const CfeOofContext ctx{{d.x, d.n_rows, d.n_cols}, {targets, 2, prior}, folds, 5, s};
    const std::vector<std::vector<uint64_t>> tuples = {{0}, {1}, {1, 2}, {0, 1, 2}};
    const auto oof = [&] { return cfe_oof_columns_par(tuples, ctx); };
    const std::vector<CfeOofTuple> one = test::on_threads(1, oof), many = test::on_threads(4, oof);
    ASSERT_EQ(one.size(), tuples.size());
    for (std::size_t t = 0; t < tuples.size(); ++t) {
        const Reference ref = reference(d, tuples[t], targets, 2, prior, folds, s);
        EXPECT_EQ(one[t].columns.main, ref.main) << t;
        EXPECT_EQ(one[t].columns.dual, ref.dual) << t;
        EXPECT_EQ(one[t].columns.counter, ref.counter) << t;
        EXPECT_EQ(one[t].columns.arity, tuples[t].size());
        EXPECT_EQ(one[t].columns.main, many[t].columns.main) << t;
        // The table counts every row with the key, its own fold included.
        const std::vector<int64_t> keys = cfe_tuple_keys(d.x, d.n_rows, d.n_cols, tuples[t]);
        // The loop checks only entries that exist. A key left out of the table would show only in
        // this total, which must reach the number of rows with a usable key.
        double counted = 0.0;
        for (const auto& [key, entry] : one[t].table) {
            EXPECT_GE(key, 0);
            double n = 0.0, s1 = 0.0;
            for (uint64_t r = 0; r < d.n_rows; ++r)
                if (keys[r] == key) {
                    n += 1.0;
                    s1 += targets[r * 2 + 1];
                }
            EXPECT_EQ(entry.count, n);
            ASSERT_EQ(entry.sums.size(), 2u);
            EXPECT_EQ(entry.sums[1], s1);
            EXPECT_EQ(entry.sums[0] + entry.sums[1], n);
            counted += n;
        }
        EXPECT_EQ(counted, double(std::count_if(keys.begin(), keys.end(), [](int64_t k) { return k != CFE_MISSING_KEY; })));
    }
    // Column 1 has NaN rows: they get nothing and no table entry.
    EXPECT_EQ(one[1].columns.main[4 * 2], 0.0);
    EXPECT_EQ(one[1].columns.counter[4], 0.0);
}

TEST(CfeOof, AKeySeenOnlyInOneFoldGivesNothingButIsInTheTable) {
    // 40 rows of one level and one row with a level of its own.
    test::CfeData d;
    d.n_rows = 41;
    d.n_cols = 1;
    d.x.assign(41, 1.0);
    d.x[17] = 2.0;
    d.y.assign(41, 0.0);
    d.y[17] = 1.0;
    const std::vector<double> prior = {1.0 / 41};
    const std::vector<uint8_t> folds = cfe_row_folds(41, 5, 0);
    const CfeOofContext ctx{{d.x, 41, 1}, {d.y, 1, prior}, folds, 5, CfeSettings{}};
    const std::vector<std::vector<uint64_t>> tuples = {{0}};
    const std::vector<CfeOofTuple> out = cfe_oof_columns_par(tuples, ctx);
    // Row 17 alone holds 2.0, so whatever the folds are, no row outside its fold has its key. Row
    // 0 shares its key with 39 rows whose targets are 0 against a prior of 1/41, which counts as
    // evidence.
    EXPECT_EQ(out[0].columns.main[17], 0.0);
    EXPECT_NE(out[0].columns.main[0], 0.0);
    // A one-row matrix holding 2.0 gives the key of row 17, because a key depends on the values
    // and the tuple, not on the row's place.
    const int64_t key = cfe_tuple_keys(std::vector<double>{2.0}, 1, 1, tuples[0])[0];
    ASSERT_NE(out[0].table.find(key), CfeTable::npos);
    EXPECT_EQ(out[0].table.at(key).count, 1.0);
    EXPECT_TRUE(std::ranges::equal(out[0].table.at(key).sums, std::vector<double>{1.0}));
}

}  // namespace
}  // namespace korvane
