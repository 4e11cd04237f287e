/*
 * Tests how finished tables of counts and target sums are turned into evidence columns for new
 * rows. Rows are reduced to integer keys per column tuple, looked up in that tuple's table, and
 * the entry found is passed through the evidence formula; a row with a NaN or an unseen key gets
 * 0. Expected values are computed with the same evidence objects or with the formula written out,
 * so these tests check the lookup and the layout of the result. The assembled columns add
 * aggregates over the tuples.
 */
#include "encode/cfe_apply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "encode/cfe_tuple_keys.hpp"

namespace korvane {
namespace {

// Builds a table key with the function that also keys the rows, treating the whole row as one
// tuple. The key depends on the values and not on the column number: the residual test finds
// key_of({5.0}), made from column 0, through tuple {1}.
int64_t key_of(std::vector<double> row) {
    std::vector<uint64_t> tuple(row.size());
    for (std::size_t i = 0; i < tuple.size(); ++i) tuple[i] = i;
    return cfe_tuple_keys(row, 1, row.size(), tuple)[0];
}

TEST(CfeApply, SeenKeysUseTheFullTableAndOthersGiveZero) {
    // Column 0 seen as 1 (10 rows, 7 positive) and 2; rows: 1, 3 (unseen), NaN, 2.
    const std::vector<double> x = {1.0, 3.0, std::nan(""), 2.0};
    const std::vector<std::vector<uint64_t>> tuples = {{0}};
    const std::vector<CfeTable> tables = {{{key_of({1.0}), CfeEntry{10.0, {7.0}}}, {key_of({2.0}), CfeEntry{4.0, {0.0}}}}};
    const std::vector<double> prior = {0.5};
    CfeSettings s;
    s.logit = s.counter = true;
    const CfeApplyContext ctx{{x, 4, 1}, 1, prior, s};
    const std::vector<CfeTupleColumns> out = cfe_apply_rows_par(tuples, tables, ctx);
    ASSERT_EQ(out.size(), 1u);
    const CfeEvidence ev = cfe_evidence_per_output(prior, 1, 1, s)[0];
    EXPECT_EQ(out[0].main, (std::vector<double>{ev.main(10.0, 7.0), 0.0, 0.0, ev.main(4.0, 0.0)}));
    EXPECT_EQ(out[0].counter, (std::vector<double>{std::log1p(10.0), 0.0, 0.0, std::log1p(4.0)}));
    EXPECT_TRUE(out[0].dual.empty());

    // The aggregates of an unseen row carry the base value b = logit(cl(prior)).
    std::vector<CfeTupleColumns> values = cfe_apply_rows_par(tuples, tables, ctx);
    const DerivedColumns cols = assemble_cfe_columns(std::move(values), 4, 1, prior, s);
    ASSERT_EQ(cols.size(), 5u);  // main, counter, overall, singles aggregate and maximum
    // The prior is 0.5, whose logit is 0, so the base value and the expected aggregates are 0
    // here.
    EXPECT_EQ(cols[2][1], 0.0);
    EXPECT_EQ(cols[3][1], 0.0);
    EXPECT_EQ(cols[4][1], 0.0);
    EXPECT_DOUBLE_EQ(cols[2][0], ev.main(10.0, 7.0));

    // Few rows against a larger table: the same values.
    std::vector<std::pair<int64_t, CfeEntry>> entries;
    // Iterating a table gives a key and an entry whose sums are copied into a vector of their own
    // for the new table. With 30 further keys the table has 32 entries against 2 rows.
    for (const auto& [key, entry] : tables[0])
        entries.emplace_back(key, CfeEntry{entry.count, {entry.sums.begin(), entry.sums.end()}});
    for (int v = 10; v < 40; ++v) entries.emplace_back(key_of({double(v)}), CfeEntry{1.0, {1.0}});
    const std::vector<CfeTable> large = {CfeTable(std::move(entries))};
    const std::vector<double> few = {1.0, 3.0};
    const CfeApplyContext few_ctx{{few, 2, 1}, 1, prior, s};
    const std::vector<CfeTupleColumns> searched = cfe_apply_rows_par(tuples, large, few_ctx);
    EXPECT_EQ(searched[0].main, (std::vector<double>{ev.main(10.0, 7.0), 0.0}));
    EXPECT_EQ(searched[0].counter, (std::vector<double>{std::log1p(10.0), 0.0}));

    // A table without entries leaves every row at 0.
    const std::vector<CfeTable> empty(1);
    EXPECT_EQ(cfe_apply_rows_par(tuples, empty, ctx)[0].main, std::vector<double>(4, 0.0));
}

// Rows are matched to the table in key order: every row must get its own
// key's entry whether the rows are few against many entries or many
// against few, with keys below, between and above the table's.
TEST(CfeApply, EveryRowFindsItsOwnEntry) {
    std::mt19937_64 rng(5);
    std::vector<std::pair<int64_t, CfeEntry>> entries;
    // Even values below 40000 give 20000 entries. Rows draw from 0 to 43999, so odd values and
    // those from 40000 on are unseen, and about one row in 50 is NaN.
    for (int v = 0; v < 40000; v += 2)
        entries.emplace_back(key_of({double(v)}), CfeEntry{double(1 + v % 13), {double(v % 7)}});
    const std::vector<CfeTable> tables = {CfeTable(std::move(entries))};
    const std::vector<std::vector<uint64_t>> tuples = {{0}};
    const std::vector<double> prior = {0.3};
    CfeSettings s;
    s.counter = true;
    const CfeEvidence ev = cfe_evidence_per_output(prior, 1, 1, s)[0];
    // 25 rows are far fewer than the 20000 entries, and 120000 rows far more.
    for (const std::size_t n : {std::size_t(25), std::size_t(120000)}) {
        std::vector<double> x(n);
        for (double& v : x) v = rng() % 50 == 0 ? std::nan("") : double(rng() % 44000);
        const std::vector<CfeTupleColumns> out = cfe_apply_rows_par(tuples, tables, {{x, n, 1}, 1, prior, s});
        const std::vector<int64_t> keys = cfe_tuple_keys(x, n, 1, tuples[0]);
        for (std::size_t r = 0; r < n; ++r) {
            // The reference looks up one row at a time. NaN rows skip the lookup, as they must
            // give 0 whatever their key is.
            const std::size_t e = std::isnan(x[r]) ? CfeTable::npos : tables[0].find(keys[r]);
            const double count = e == CfeTable::npos ? 0.0 : tables[0].count_at(e);
            const double main = e == CfeTable::npos ? 0.0 : ev.main(count, tables[0].sums_at(e)[0]);
            ASSERT_EQ(out[0].main[r], main) << n << " rows, row " << r;
            ASSERT_EQ(out[0].counter[r], e == CfeTable::npos ? 0.0 : std::log1p(count)) << n << " rows, row " << r;
        }
    }
}

TEST(CfeApply, ResidualTablesGiveOneColumnEachAndTheirAggregate) {
    // Rows of two columns; tuples {0}, {1}, {0, 1}.
    const std::vector<double> x = {1.0, 5.0, 2.0, std::nan(""), 9.0, 9.0};
    const std::vector<std::vector<uint64_t>> tuples = {{0}, {1}, {0, 1}};
    const std::vector<CfeTable> tables = {
        {{key_of({1.0}), CfeEntry{3.0, {1.5}}}, {key_of({2.0}), CfeEntry{2.0, {-1.0}}}},
        {{key_of({5.0}), CfeEntry{6.0, {0.6}}}},
        {{key_of({1.0, 5.0}), CfeEntry{3.0, {3.0}}}},
    };
    const double s = 10.0, r = 0.2;
    // A residual mean shrunk towards r, less r, times a weight that grows with the count. For n =
    // 3 and sum = 1.5 it is 3 / 16.2 * (3.5 / 13 - 0.2), about 0.0128.
    auto v = [&](double n, double sum) { return n / (1.32 * s + n) * ((sum + s * r) / (s + n) - r); };
    const DerivedColumns cols = cfe_residual_columns(x, 3, 2, tuples, tables, s, r);
    ASSERT_EQ(cols.size(), 4u);
    EXPECT_EQ(cols[0], (std::vector<double>{v(3, 1.5), v(2, -1.0), 0.0}));
    EXPECT_EQ(cols[1], (std::vector<double>{v(6, 0.6), 0.0, 0.0}));  // NaN and unseen
    EXPECT_EQ(cols[2], (std::vector<double>{v(3, 3.0), 0.0, 0.0}));
    // The sum over the three tuples is divided by 3^0.723, which damps it less than a plain mean
    // would.
    const double scale = std::pow(3.0, 0.723);
    EXPECT_DOUBLE_EQ(cols[3][0], r + (v(3, 1.5) + v(6, 0.6) + v(3, 3.0)) / scale);
    EXPECT_EQ(cols[3][2], r);  // unseen in every table
    // With no tables or no rows, no columns come back at all, not even the aggregate.
    EXPECT_TRUE(cfe_residual_columns(x, 3, 2, tuples, {}, s, r).empty());
    EXPECT_TRUE(cfe_residual_columns(x, 0, 2, tuples, tables, s, r).empty());
}

}  // namespace
}  // namespace korvane
