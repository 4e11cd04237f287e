#include "multiclass/ordered_multi_output_round.hpp"

#include <algorithm>
#include <utility>

#include "boost/column_samplers.hpp"
#include "boost/row_samplers.hpp"
#include "multiclass/class_columns.hpp"
#include "multiclass/class_tree_lookups.hpp"
#include "multiclass/multi_output_jobs.hpp"
#include "multiclass/multi_output_round.hpp"

namespace korvane {

namespace {

// A grown structure with the rows it was grown on and its bucket.
struct BucketStructure {
    DecisionTree tree;
    std::vector<uint32_t> rows;
    uint64_t bucket = 0;
};

// The job of structure j of bucket b: its sample, mask and seed drawn in
// that order from the model generator, the main-effect structure shallow
// and depth-wise, the others as the grow policy says.
MultiOutputTreeJob bucket_job(const KorvaneModel& m, platform::Rng& rng, const ColumnSampling& columns,
                              std::vector<uint32_t> sample, uint64_t n_features, uint64_t r, uint64_t j,
                              std::optional<uint64_t> main_effect) {
    MultiOutputTreeJob job;
    job.rows = std::move(sample);
    job.split_rows = job.rows;
    if (main_effect) {
        job.feature_mask.assign(n_features, 0);
        job.feature_mask[*main_effect] = 1;
    } else {
        job.feature_mask = sample_features_for_round(columns, rng, n_features, r, j);
    }
    job.tree_seed = rng.next_u64();
    job.lambda = m.lambda_reg;
    if (main_effect) {
        job.depth = std::max<uint64_t>(1, std::min(m.max_depth, m.main_effect_depth));
        return job;
    }
    job.depth = m.max_depth;
    job.oblivious = m.grow_policy == "oblivious";
    job.adaptive = m.grow_policy == "adaptive";
    return job;
}

}  // namespace

std::vector<std::vector<uint32_t>> bucket_structure_samples(const KorvaneModel& m, platform::Rng& rng,
                                                            std::span<const uint32_t> complement, uint64_t T) {
    const double rate = m.subsample_rate;
    if (T < 2) return {subsample_index_list(m.use_bootstrap, rng, complement, rate)};
    if (m.antithetic_subtrees && !m.use_bootstrap && rate > 0.0 && rate < 1.0)
        return antithetic_windows(rng, std::vector<uint32_t>(complement.begin(), complement.end()), T, rate);
    std::vector<std::vector<uint32_t>> out;
    out.reserve(T);
    for (uint64_t j = 0; j < T; ++j) out.push_back(subsample_index_list(m.use_bootstrap, rng, complement, rate));
    return out;
}

void train_ordered_multi_output_round(MulticlassRound& st, const MulticlassConstants& k, OrderedBuckets& buckets,
                                      uint64_t r) {
    KorvaneModel& m = st.model;
    const uint64_t n = st.all_rows.size(), K = k.n_classes, T = m.n_trees_per_round;
    const uint64_t n_features = st.binned.n_features;
    const std::optional<uint64_t> main_effect =
        multi_output_main_effect_feature(m, st.binned, st.class_grad, st.class_hess, n, K, r);
    const ClassGradients grads{st.class_grad, st.class_hess, st.probs, K, n};
    const MultiOutputJobShared shared = multi_output_job_shared(m, st.binned, grads);
    // The main-effect structure searches no categorical pairs.
    MultiOutputJobShared main_effect_shared = shared;
    main_effect_shared.jit_catpair.enabled = false;
    const ColumnSampling columns = column_sampling(m);

    // Structures, bucket by bucket; every draw on the training thread.
    std::vector<MultiOutputTreeJob> jobs;
    std::vector<uint64_t> bucket_of;
    std::vector<DecisionTree> structures;
    for (uint64_t b = 0; b < buckets.n_buckets; ++b) {
        std::vector<std::vector<uint32_t>> samples =
            bucket_structure_samples(m, st.rng, buckets.bucket_complement_rows[b], T);
        for (uint64_t j = 0; j < T; ++j) {
            const bool main = b == 0 && j == 0 && main_effect.has_value();
            jobs.push_back(bucket_job(m, st.rng, columns, std::move(samples[j]), n_features, r, j,
                                      main ? main_effect : std::nullopt));
            structures.push_back(build_multi_output_tree_task(main ? main_effect_shared : shared, jobs.back()));
            bucket_of.push_back(b);
        }
    }
    const std::vector<StructureJointValues> joints =
        round_joint_values(m, st.binned, st.labels, st.probs, K, jobs, structures);

    // Class trees, class-major; margins and tracks take each tree's output
    // before its finishing steps.
    const StructureLookups no_shared_lookups;
    const ClassTreeRound round{r, k.n_rounds, T, k.loo.tree_scale, k.loo.count_shrink};
    const double lr = k.learning_rate, margin_scale = lr / double(buckets.n_buckets);
    for (uint64_t c = 0; c < K; ++c) {
        const std::span<const double> g_c = st.class_grad.subspan(c * n, n), h_c = st.class_hess.subspan(c * n, n);
        for (std::size_t t = 0; t < structures.size(); ++t) {
            const ClassTreeRows rows{jobs[t].rows, jobs[t].rows, {}, m.lambda_reg};
            DecisionTree tree = refit_class_tree(m, k.post, structures[t], st.binned, c, g_c, h_c, rows, joints[t],
                                                 no_shared_lookups, round);
            tree_outputs_binned(tree, st.binned, st.outputs);
            add_to_column(ClassColumn{st.train_scores, K, c}, st.outputs, margin_scale);
            update_bucket_track(buckets, bucket_of[t], c, st.outputs, lr);
            if (st.eval != nullptr && st.eval->n_rows > 0)
                add_tree_to_eval_column(tree, *st.eval, ClassColumn{st.eval_scores, K, c}, margin_scale);
            m.dart_tree_weights.push_back(1.0);
            finish_class_tree(m, tree);
            m.trees.push_back(std::move(tree));
        }
    }
}

}  // namespace korvane
