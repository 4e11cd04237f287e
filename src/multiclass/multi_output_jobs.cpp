/*
 * Prepares and runs the tree jobs of one multi-output boosting round. Settings common to the round
 * are gathered once, while each job gets its own rows, feature mask, seed, depth and lambda. All
 * draws from the round's generator happen serially while the jobs are built; growing a tree then
 * depends only on its job and the shared settings. That separation is what lets the trees be grown
 * in parallel when the round allows it.
 */
#include "multiclass/multi_output_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "boost/column_samplers.hpp"
#include "boost/grow_settings.hpp"
#include "boost/in_sample_set.hpp"
#include "boost/row_partition.hpp"
#include "boost/row_samplers.hpp"
#include "multiclass/multi_output_depthwise.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// The honest split of a job's rows. The fraction form cuts a shuffled copy;
// a NaN fraction keeps every row for the split (after the shuffle, so the
// generator moves on as it would with a number).
void split_honest(const KorvaneModel& m, platform::Rng& rng, uint64_t n_rows, uint64_t r, uint64_t j,
                  MultiOutputTreeJob& job) {
    RowPartition part = partition_tree_rows(row_partition_settings(m, false), Audit{}, job.rows, n_rows, rng, r, j);
    if (part.form == PartitionForm::HonestOutOfBag) {
        // In this form the tree splits on its whole sample; the bits are built from job.rows,
        // which stays intact because split_rows is a copy.
        job.in_sample_bits = in_sample_bits(job.rows, n_rows);
        job.honest_rows = std::move(part.honest_rows);
        job.split_rows = job.rows;
        return;
    }
    job.split_rows = std::move(part.split_rows);
    job.honest_rows = std::move(part.honest_rows);
    if (std::isnan(m.honest_fraction)) {
        // The split rows then the honest rows are the shuffled copy again.
        job.split_rows.insert(job.split_rows.end(), job.honest_rows.begin(), job.honest_rows.end());
        job.honest_rows.clear();
    }
}

// Depth, lambda and grower flags of job j: the main-effect first job, the
// two heterogeneous members of each group of three, or as configured.
void job_settings(const KorvaneModel& m, uint64_t j, uint64_t n_jobs, bool main_effect_job,
                  MultiOutputTreeJob& job) {
    // Random thresholds require prob_avg, whereas the tree task turns on the full Hessian only
    // without it, so jobs from one model do not combine the two.
    const bool random_thresholds = m.extra_trees && m.prob_avg;
    if (main_effect_job) {
        // The smaller of the two depths, but at least 1 so that the single allowed feature can
        // split: 6 and 2 give 2, and a 0 in either gives 1.
        job.depth = std::max<uint64_t>(1, std::min(m.max_depth, m.main_effect_depth));
        job.lambda = m.lambda_reg;
        return;
    }
    // With six jobs, 1 and 4 come here, 2 and 5 take the next branch, and 0 and 3 the configured
    // settings unless job 0 is the main-effect job.
    if (n_jobs >= 3 && m.hetero_trees && j % 3 == 1) {
        job.oblivious = m.grow_policy != "oblivious";
        // A max_depth of 6 gives 5, while 1, 2 and 3 all give 2. Zero is handled apart because
        // subtracting 1 would wrap to a huge depth.
        job.depth = m.max_depth == 0 ? 2 : std::max<uint64_t>(m.max_depth - 1, 2);
        job.lambda = 2.0 * m.lambda_reg;
        return;
    }
    if (n_jobs >= 3 && m.hetero_trees && j % 3 == 2) {
        // Adding 1 to UINT64_MAX would wrap to 0 and allow no split at all, so the depth stays at
        // the maximum.
        job.depth = m.max_depth == UINT64_MAX ? UINT64_MAX : m.max_depth + 1;
        job.lambda = 0.5 * m.lambda_reg;
        job.extra_trees = random_thresholds;
        return;
    }
    job.depth = m.max_depth;
    job.lambda = m.lambda_reg;
    job.oblivious = m.grow_policy == "oblivious";
    job.adaptive = m.grow_policy == "adaptive";
    job.extra_trees = random_thresholds;
}

}  // namespace

// Keeps the address of `binned`, which must outlive the returned settings and every task run with
// them.
MultiOutputJobShared multi_output_job_shared(const KorvaneModel& m, const BinnedData& binned,
                                             const ClassGradients& grads) {
    MultiOutputJobShared s;
    s.gamma = m.gamma;
    s.min_child_weight = m.min_child_weight;
    s.honest = m.honest;
    s.colsample_bylevel = m.colsample_bylevel;
    s.random_strength = m.random_strength;
    s.cat_smooth = m.cat_smooth;
    s.gain_penalty = m.gain_penalty;
    s.prob_avg = m.prob_avg;
    s.multiclass_coupled_leaves = m.multiclass_coupled_leaves;
    s.jit_catpair = model_jit_catpair_config(m, true);
    s.binned = &binned;
    s.grads = grads;
    return s;
}

// The order of draws is part of the result: row samples for all jobs first, then for each job its
// features, its honest split and its tree seed. Reordering these steps changes every later draw.
std::vector<MultiOutputTreeJob> build_multi_output_jobs(const KorvaneModel& m, platform::Rng& rng,
                                                        uint64_t n_rows, uint64_t n_features, uint64_t r,
                                                        uint64_t n_jobs, std::optional<uint64_t> main_effect) {
    std::vector<MultiOutputTreeJob> jobs;
    if (n_jobs == 0) return jobs;
    std::vector<std::vector<uint32_t>> samples = sample_rows_for_round(row_sampling(m), rng, n_rows, n_jobs);
    const ColumnSampling columns = column_sampling(m);
    jobs.resize(n_jobs);
    for (uint64_t j = 0; j < n_jobs; ++j) {
        MultiOutputTreeJob& job = jobs[j];
        job.rows = std::move(samples[j]);
        const bool main_effect_job = j == 0 && main_effect.has_value();
        if (main_effect_job) {
            job.feature_mask.assign(n_features, 0);
            // The index must be below n_features. This job draws no feature sample, so the
            // generator does not advance for its mask.
            job.feature_mask[*main_effect] = 1;
        } else {
            job.feature_mask = sample_features_for_round(columns, rng, n_features, r, j);
        }
        if (m.honest)
            split_honest(m, rng, n_rows, r, j, job);
        else
            job.split_rows = job.rows;
        job.tree_seed = rng.next_u64();
        job_settings(m, j, n_jobs, main_effect_job, job);
    }
    return jobs;
}

DecisionTree build_multi_output_tree_task(const MultiOutputJobShared& shared, const MultiOutputTreeJob& job) {
    const std::span<const uint32_t> rows = shared.honest ? job.split_rows : job.rows;
    if (job.oblivious) throw std::logic_error("multi-output round: the oblivious structure is not built");
    MultiOutputGrowSettings s;
    // Positional initialiser; all six values are numbers, so the order must follow the fields of
    // MultiSplitSettings.
    s.split = MultiSplitSettings{job.lambda,         shared.gamma,      shared.min_child_weight,
                                 shared.random_strength, shared.cat_smooth, shared.gain_penalty};
    s.colsample_bylevel = shared.colsample_bylevel;
    s.max_depth = job.depth;
    s.extra_trees = job.extra_trees;
    s.full_hessian = shared.multiclass_coupled_leaves && !shared.prob_avg;
    s.adaptive = job.adaptive;
    s.jit_catpair = shared.jit_catpair;
    return build_multi_output_tree_depthwise(*shared.binned, shared.grads, s, rows, job.feature_mask, job.tree_seed);
}

std::vector<DecisionTree> run_multi_output_jobs(std::span<const MultiOutputTreeJob> jobs,
                                                const MultiOutputJobShared& shared, uint64_t n_rounds,
                                                double ncl_lambda) {
    // Trees run in parallel only for a single round with prob_avg and no positive ncl_lambda; a
    // NaN ncl_lambda also falls back to the serial loop. Each task only reads the shared settings
    // and uses its own seed, so the tasks need no locking.
    const bool parallel = jobs.size() >= 2 && n_rounds == 1 && shared.prob_avg && ncl_lambda <= 0.0;
    if (parallel)
        return platform::parallel_collect(jobs.size(),
                                          [&](std::size_t j) { return build_multi_output_tree_task(shared, jobs[j]); });
    std::vector<DecisionTree> out;
    out.reserve(jobs.size());
    for (const MultiOutputTreeJob& job : jobs) out.push_back(build_multi_output_tree_task(shared, job));
    return out;
}

}  // namespace korvane
