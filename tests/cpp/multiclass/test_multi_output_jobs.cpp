/*
 * Checks how build_multi_output_jobs turns a model and a random generator into tree jobs, and that
 * run_multi_output_jobs grows the same trees however the jobs are run. Most tests set a few
 * options on multiclass_model and read the resulting row lists, masks, depths and flags without
 * growing a tree. Random draws for rows and tree seeds are made while the jobs are built, so a
 * finished job list can be run repeatedly, as the last test does.
 */
#include "multiclass/multi_output_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "platform/parallel.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::multi_columns;

// Depth 4 and lambda 2.0 are the base from which the expected depths and lambdas of the
// heterogeneous jobs are derived.
KorvaneModel multiclass_model() {
    KorvaneModel m;
    m.task = "multiclass";
    m.max_depth = 4;
    m.lambda_reg = 2.0;
    return m;
}

// Takes a copy, so the job's own row order is left as it was.
std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(MultiOutputJobs, NoJobDrawsNothing) {
    const KorvaneModel m = multiclass_model();
    platform::Rng a(3), b(3);
    EXPECT_TRUE(build_multi_output_jobs(m, a, 50, 4, 0, 0, std::nullopt).empty());
    // Both generators started from the same seed. Equal next numbers prove that asking for zero
    // jobs did not advance a, so later draws are not shifted.
    EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(MultiOutputJobs, MainEffectJobIsRestrictedAndShallow) {
    KorvaneModel m = multiclass_model();
    m.main_effect_depth = 2;
    m.grow_policy = "adaptive";
    m.extra_trees = true;
    // Extra trees take effect only together with probability averaging; without this the second
    // job could not show the flag.
    m.prob_avg = true;
    platform::Rng rng(1);
    const auto jobs = build_multi_output_jobs(m, rng, 30, 4, 0, 2, 2u);
    ASSERT_EQ(jobs.size(), 2u);
    // The last argument names feature 2, and the first job may use nothing else. It also takes
    // main_effect_depth in place of max_depth and drops the adaptive and extra-trees options.
    EXPECT_EQ(jobs[0].feature_mask, (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(jobs[0].depth, 2u);
    EXPECT_FALSE(jobs[0].adaptive || jobs[0].extra_trees || jobs[0].oblivious);
    // The second job is as configured.
    EXPECT_EQ(jobs[1].feature_mask, std::vector<uint8_t>(4, 1));
    EXPECT_EQ(jobs[1].depth, 4u);
    EXPECT_TRUE(jobs[1].adaptive && jobs[1].extra_trees);
    EXPECT_NE(jobs[0].tree_seed, jobs[1].tree_seed);
}

// Honest rows are kept apart from the rows that choose the structure. They are either a fraction
// of the sampled rows or, in the second half of the test, the rows the subsample left out.
TEST(MultiOutputJobs, HonestSplits) {
    struct Case {
        double fraction;
        double subsample;
        uint64_t honest;  // expected honest rows of 40 sampled (or of the out-of-sample rest)
    };
    // Of 40 rows, 0.05 is raised to 0.1 and gives 4, while 0.95 is lowered to 0.9 and gives 36.
    // Fraction 0 asks for the unsampled rows, but at rate 1.0 there are none, so 0.1 is used.
    const Case cases[] = {
        {0.05, 1.0, 4},           // clamped to 0.1
        {0.0, 1.0, 4},            // no subsample: the fraction form at 0.1
        {0.95, 1.0, 36},          // clamped to 0.9
        {0.5, 1.0, 20},
        {std::nan(""), 1.0, 0},   // every row grows the structure
    };
    for (const Case& c : cases) {
        KorvaneModel m = multiclass_model();
        m.honest = true;
        m.honest_fraction = c.fraction;
        m.subsample_rate = c.subsample;
        platform::Rng rng(5);
        const auto jobs = build_multi_output_jobs(m, rng, 40, 3, 0, 1, std::nullopt);
        ASSERT_EQ(jobs.size(), 1u);
        const MultiOutputTreeJob& j = jobs[0];
        EXPECT_EQ(j.honest_rows.size(), c.honest) << c.fraction;
        EXPECT_EQ(j.split_rows.size() + j.honest_rows.size(), 40u) << c.fraction;
        std::vector<uint32_t> all = j.split_rows;
        all.insert(all.end(), j.honest_rows.begin(), j.honest_rows.end());
        // Together with the size check this shows a partition: no row is lost, repeated or in both
        // lists. Sorting removes the order in which the rows were divided.
        EXPECT_EQ(sorted(all), sorted(j.rows)) << c.fraction;
        EXPECT_TRUE(j.in_sample_bits.empty());
    }
    // Out-of-sample mode: the honest rows are the unsampled ones.
    KorvaneModel m = multiclass_model();
    m.honest = true;
    m.honest_fraction = 0.0;
    // A rate below 1 leaves rows unsampled, which with fraction 0 selects the out-of-sample mode.
    m.subsample_rate = 0.5;
    platform::Rng rng(5);
    const auto jobs = build_multi_output_jobs(m, rng, 40, 3, 0, 1, std::nullopt);
    const MultiOutputTreeJob& j = jobs[0];
    EXPECT_EQ(j.split_rows, j.rows);
    EXPECT_EQ(j.rows.size() + j.honest_rows.size(), 40u);
    // One bit per row: the 40 rows fit in a single word. In the fraction mode above this stays
    // empty.
    EXPECT_EQ(j.in_sample_bits.size(), 1u);
    // Disjoint from the sample and, by the sum above, covering the rest of the 40 rows.
    for (uint32_t r : j.honest_rows) EXPECT_EQ(std::count(j.rows.begin(), j.rows.end(), r), 0);
}

TEST(MultiOutputJobs, HeterogeneousGroupsOfThree) {
    struct Case {
        uint64_t max_depth, n_jobs;
        std::vector<uint64_t> depth;
        std::vector<double> lambda;
        std::vector<bool> oblivious;
    };
    // In a group of three the first job is as configured, the second is one level shallower (at
    // least 2) with doubled lambda and oblivious, and the third is one level deeper with half the
    // lambda. Depth 0 therefore gives 0, 2, 1. Two jobs make no group and stay as configured, as
    // does the fourth of four.
    const Case cases[] = {
        {4, 3, {4, 3, 5}, {2.0, 4.0, 1.0}, {false, true, false}},
        {0, 3, {0, 2, 1}, {2.0, 4.0, 1.0}, {false, true, false}},
        {4, 2, {4, 4}, {2.0, 2.0}, {false, false}},
        {3, 4, {3, 2, 4, 3}, {2.0, 4.0, 1.0, 2.0}, {false, true, false, false}},
    };
    for (const Case& c : cases) {
        KorvaneModel m = multiclass_model();
        m.hetero_trees = true;
        m.max_depth = c.max_depth;
        platform::Rng rng(9);
        const auto jobs = build_multi_output_jobs(m, rng, 20, 3, 0, c.n_jobs, std::nullopt);
        ASSERT_EQ(jobs.size(), c.n_jobs);
        for (uint64_t j = 0; j < c.n_jobs; ++j) {
            EXPECT_EQ(jobs[j].depth, c.depth[j]) << c.max_depth << " job " << j;
            // Exact comparison works because doubling and halving are exact in binary floating
            // point.
            EXPECT_EQ(jobs[j].lambda, c.lambda[j]) << c.max_depth << " job " << j;
            EXPECT_EQ(jobs[j].oblivious, c.oblivious[j]) << c.max_depth << " job " << j;
        }
    }
}

TEST(MultiOutputJobs, ExtraTreesOnlyWithProbabilityAveraging) {
    for (const bool prob_avg : {false, true}) {
        KorvaneModel m = multiclass_model();
        m.extra_trees = true;
        m.prob_avg = prob_avg;
        platform::Rng rng(2);
        for (const auto& job : build_multi_output_jobs(m, rng, 20, 3, 0, 3, std::nullopt))
            EXPECT_EQ(job.extra_trees, prob_avg);
    }
}

// The structures do not depend on how the jobs run.
TEST(MultiOutputJobs, ParallelJobsEqualSerialJobs) {
    const uint64_t n = 600;
    const ClassRowsFixture fx(3, n, 7);
    std::vector<std::vector<uint16_t>> cols(5, std::vector<uint16_t>(n));
    // Columns 0 and 3 step by multiples of 3 and reach just bins 0, 3 and 6 (column 0 runs 0, 3,
    // 6, 0); the other steps 4, 5 and 7 share no factor with 9 and reach all nine bins.
    for (uint64_t f = 0; f < 5; ++f)
        for (uint64_t r = 0; r < n; ++r) cols[f][r] = static_cast<uint16_t>((r * (f + 3) + f) % 9);
    const BinnedData d = multi_columns(cols, std::vector<uint16_t>(5, 9), std::vector<bool>(5, false));
    KorvaneModel m = multiclass_model();
    m.prob_avg = true;
    m.extra_trees = true;
    m.subsample_rate = 0.7;
    m.colsample_bytree = 0.8;
    platform::Rng rng(4);
    // Built once and reused by the three runs, so a difference between the trees could come only
    // from how they were run.
    const auto jobs = build_multi_output_jobs(m, rng, n, 5, 0, 6, std::nullopt);
    const MultiOutputJobShared shared = multi_output_job_shared(m, d, fx.view());
    const std::vector<DecisionTree> parallel = run_multi_output_jobs(jobs, shared, 1, 0.0);
    std::vector<DecisionTree> serial = run_multi_output_jobs(jobs, shared, 2, 0.0);
    std::vector<DecisionTree> one_thread;
    {
        // The one-thread pool lasts until the closing brace, so the run has to happen inside this
        // block.
        platform::PoolScope one(1);
        one_thread = run_multi_output_jobs(jobs, shared, 1, 0.0);
    }
    ASSERT_EQ(parallel.size(), 6u);
    for (uint64_t j = 0; j < 6; ++j) {
        EXPECT_GT(parallel[j].split_features.size(), 1u);
        for (std::vector<DecisionTree>* others : {&serial, &one_thread}) {
            const DecisionTree* other = &(*others)[j];
            EXPECT_EQ(parallel[j].split_features, other->split_features) << j;
            EXPECT_EQ(parallel[j].split_bins, other->split_bins) << j;
            // Values are compared bit for bit in effect, not within a tolerance: the order of
            // summation must not depend on the threads.
            EXPECT_EQ(parallel[j].values, other->values) << j;
        }
    }
    // The jobs really differ, so a mix-up of results between jobs would show above.
    EXPECT_NE(parallel[0].split_bins, parallel[1].split_bins);
}

}  // namespace
}  // namespace korvane
