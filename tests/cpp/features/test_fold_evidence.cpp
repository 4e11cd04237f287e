#include "features/fold_evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "../encode/cfe_fixture.hpp"

namespace korvane {
namespace {

KorvaneModel cfe_model(std::vector<bool> cat_features, const char* task = "regression") {
    KorvaneModel m;
    m.task = task;
    m.cat_fold_evidence = true;
    m.cat_features = std::move(cat_features);
    return m;
}

TEST(FoldEvidence, NeedsFortyRowsAndAScoringColumn) {
    const test::CfeData d = test::cfe_data(40);
    KorvaneModel m = cfe_model({true, false, false});
    m.cfe_tuples = {{2}};  // left from an earlier fit
    EXPECT_TRUE(fit_cfe(m, d.x, d.y, 39, 3).empty());
    EXPECT_TRUE(m.cfe_tuples.empty() && m.cfe_tables.empty() && m.cfe_prior.empty());
    EXPECT_EQ(m.cfe_n_out, 0u);

    // 40 rows, one categorical column: its main column, the overall
    // aggregate, and the singles aggregate and maximum.
    const DerivedColumns cols = fit_cfe(m, d.x, d.y, 40, 3);
    ASSERT_EQ(cols.size(), 4u);
    EXPECT_EQ(m.cfe_tuples, (U64ListList{{0}}));
    EXPECT_EQ(m.cfe_tables.size(), 1u);
    EXPECT_EQ(m.cfe_n_out, 1u);
    EXPECT_EQ(cfe_column_count(m), 4u);
    for (const auto& c : cols) EXPECT_EQ(c.size(), 40u);

    // A column of one level scores 0: nothing is kept.
    std::vector<double> flat = d.x;
    for (uint64_t r = 0; r < 40; ++r) flat[r * 3] = 7.0;
    EXPECT_TRUE(fit_cfe(m, flat, d.y, 40, 3).empty());
    EXPECT_TRUE(m.cfe_tuples.empty());
    EXPECT_EQ(m.cfe_n_out, 0u);
}

TEST(FoldEvidence, TuplesAreSinglesThenPairsThenHigherEachBestFirst) {
    test::CfeData d = test::cfe_data(300);
    for (uint64_t r = 0; r < 300; ++r) d.y[r] += 0.1 * d.x[r * 3 + 2];  // column 2 matters a little
    KorvaneModel m = cfe_model({true, true, true});
    m.cfe_max_pairs = 2;
    const DerivedColumns cols = fit_cfe(m, d.x, d.y, 300, 3);
    ASSERT_GE(m.cfe_tuples.size(), 4u);
    std::size_t i = 0;
    std::vector<uint64_t> singles;
    for (; i < m.cfe_tuples.size() && m.cfe_tuples[i].size() == 1; ++i) singles.push_back(m.cfe_tuples[i][0]);
    ASSERT_EQ(singles.size(), 3u);
    EXPECT_EQ(singles[0], 0u);  // the targets follow column 0
    std::size_t pairs = 0;
    for (; i < m.cfe_tuples.size() && m.cfe_tuples[i].size() == 2; ++i, ++pairs) {
        // The better-ranked single comes first in a pair.
        auto rank = [&](uint64_t c) { return std::find(singles.begin(), singles.end(), c) - singles.begin(); };
        EXPECT_LT(rank(m.cfe_tuples[i][0]), rank(m.cfe_tuples[i][1]));
    }
    EXPECT_LE(pairs, 2u);
    for (; i < m.cfe_tuples.size(); ++i) EXPECT_EQ(m.cfe_tuples[i].size(), 3u);
    EXPECT_EQ(cols.size(), cfe_column_count(m));

    // New rows get as many columns; the training rows' own ones are out of fold.
    const DerivedColumns again = apply_cfe(m, d.x, 300, 3);
    ASSERT_EQ(again.size(), cols.size());
    EXPECT_NE(again[0], cols[0]);
}

TEST(FoldEvidence, MulticlassTargetsAndPrior) {
    // Labels 0, 1, 2 and -1 (counted as class 0), following column 0.
    test::CfeData d = test::cfe_data(60);
    for (uint64_t r = 0; r < 60; ++r) d.y[r] = r % 10 == 9 ? -1.0 : double(r % 3);
    KorvaneModel m = cfe_model({true, false, false}, "multiclass");
    const DerivedColumns cols = fit_cfe(m, d.x, d.y, 60, 3);
    EXPECT_EQ(m.cfe_n_out, 3u);
    ASSERT_EQ(cols.size(), 6u);  // per class: aggregate, maximum
    ASSERT_EQ(m.cfe_prior.size(), 3u);
    double class0 = 0.0;
    for (double y : d.y) class0 += (y == 0.0 || y == -1.0) ? 1.0 : 0.0;
    EXPECT_DOUBLE_EQ(m.cfe_prior[0], class0 / 60.0);
    EXPECT_DOUBLE_EQ(m.cfe_prior[0] + m.cfe_prior[1] + m.cfe_prior[2], 1.0);
    for (const auto& [key, entry] : m.cfe_tables[0]) EXPECT_EQ(entry.sums.size(), 3u);
    m.cfe_aggmax = false;
    EXPECT_EQ(apply_cfe(m, d.x, 60, 3).size(), 3u);

    // All labels 0: a single class, nothing to describe.
    std::vector<double> zeros(60, 0.0);
    EXPECT_TRUE(fit_cfe(m, d.x, zeros, 60, 3).empty());
    EXPECT_EQ(m.cfe_n_out, 0u);
}

TEST(FoldEvidence, HugeMulticlassLabelsSaturateAndCannotBeAllocated) {
    const test::CfeData d = test::cfe_data(50);
    KorvaneModel m = cfe_model({true, false, false}, "multiclass");
    for (double label : {1e30, 18446744073709551615.0, 9223372036854775808.0}) {
        std::vector<double> y = d.y;
        y[3] = label;
        EXPECT_THROW(fit_cfe(m, d.x, y, 50, 3), std::bad_alloc) << label;
        EXPECT_EQ(m.cfe_n_out, 0u);
    }
}

TEST(FoldEvidence, ResultsDoNotDependOnThePool) {
    const test::CfeData d = test::cfe_data(500);
    KorvaneModel a = cfe_model({true, true, true}, "binary"), b = a;
    const DerivedColumns one = test::on_threads(1, [&] { return fit_cfe(a, d.x, d.y, 500, 3); });
    const DerivedColumns many = test::on_threads(6, [&] { return fit_cfe(b, d.x, d.y, 500, 3); });
    EXPECT_EQ(one, many);
    EXPECT_EQ(a.cfe_tuples, b.cfe_tuples);
    EXPECT_EQ(a.cfe_prior, b.cfe_prior);
    ASSERT_EQ(a.cfe_tables.size(), b.cfe_tables.size());
    for (std::size_t t = 0; t < a.cfe_tables.size(); ++t) {
        ASSERT_EQ(a.cfe_tables[t].size(), b.cfe_tables[t].size());
        for (const auto& [key, entry] : a.cfe_tables[t]) {
            EXPECT_EQ(entry.count, b.cfe_tables[t].at(key).count);
            EXPECT_TRUE(std::ranges::equal(entry.sums, b.cfe_tables[t].at(key).sums));
        }
    }
    // Another seed gives other folds, hence other training columns.
    KorvaneModel c = cfe_model({true, true, true}, "binary");
    c.seed = 99;
    EXPECT_NE(fit_cfe(c, d.x, d.y, 500, 3), one);
}

// Five categorical columns give more tuples than one out-of-fold batch
// holds: the sink hears the column count first, then the columns in order,
// and the aggregates built batch by batch equal those built from every
// tuple's values at once.
TEST(FoldEvidence, ColumnsReachTheSinkInBatchesAndInOrder) {
    const uint64_t n = 2000, c = 5;
    std::vector<double> x(n * c), y(n);
    for (uint64_t r = 0; r < n; ++r) {
        const uint64_t levels[c] = {3, 5, 7, 11, 13};
        for (uint64_t j = 0; j < c; ++j) x[r * c + j] = double((r * (j + 3) + r / 7) % levels[j]);
        y[r] = x[r * c] + 0.5 * x[r * c + 1] - 0.25 * x[r * c + 3] + double(r % 4) * 0.1;
    }
    for (const char* task : {"regression", "multiclass"}) {
        KorvaneModel m = cfe_model(std::vector<bool>(c, true), task);
        std::vector<double> labels = y;
        if (std::string(task) == "multiclass")
            for (double& v : labels) v = double(int64_t(v) % 3);
        uint64_t expected = 0;
        std::vector<std::size_t> batches;
        DerivedColumns streamed;
        CfeColumnSink sink;
        sink.expect = [&](uint64_t k) { expected = k; };
        sink.take = [&](DerivedColumns&& batch) {
            batches.push_back(batch.size());
            for (auto& col : batch) streamed.push_back(std::move(col));
        };
        fit_cfe_into(m, x, labels, n, c, sink);
        ASSERT_GT(m.cfe_tuples.size(), 8u) << task;
        // Several outputs have only aggregate columns, which come last.
        EXPECT_EQ(batches.size() > 2, m.cfe_n_out == 1) << task;
        EXPECT_EQ(expected, streamed.size()) << task;
        EXPECT_EQ(streamed.size(), cfe_column_count(m)) << task;
        KorvaneModel again = cfe_model(std::vector<bool>(c, true), task);
        EXPECT_EQ(fit_cfe(again, x, labels, n, c), streamed) << task;
        if (m.cfe_n_out != 1) continue;
        // One output: the first columns are the tuples' own values.
        std::vector<CfeTupleColumns> tuples(m.cfe_tuples.size());
        for (std::size_t t = 0; t < tuples.size(); ++t) {
            tuples[t].main = streamed[t];
            tuples[t].arity = m.cfe_tuples[t].size();
        }
        CfeSettings s;
        s.smooth = m.cfe_smooth;
        EXPECT_EQ(assemble_cfe_columns(std::move(tuples), n, 1, m.cfe_prior, s), streamed);
    }
}

TEST(FoldEvidence, ResidualColumnsFollowTheStoredTuples) {
    KorvaneModel m;
    EXPECT_EQ(cfe_residual_column_count(m), 0u);
    m.cfe_tuples = {{0}, {1}, {0, 1}};
    m.cfe_resid_tables.resize(3);
    m.cfe_resid_prior = 0.5;
    EXPECT_EQ(cfe_residual_column_count(m), 4u);
    const std::vector<double> x = {1.0, 2.0};
    const DerivedColumns cols = apply_cfe_residual(m, x, 1, 2);
    ASSERT_EQ(cols.size(), 4u);
    EXPECT_EQ(cols[3][0], 0.5);
}

}  // namespace
}  // namespace korvane
