#include "multiclass/ordered_multi_output_round.hpp"

#include <algorithm>
#include <utility>

#include "boost/column_samplers.hpp"
#include "boost/eval_metrics.hpp"
#include "boost/row_samplers.hpp"
#include "multiclass/class_columns.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/class_tree_lookups.hpp"
#include "multiclass/multi_output_jobs.hpp"
#include "tree/score_update.hpp"
#include "multiclass/multi_output_round.hpp"
#include "multiclass/vector_leaf_guard.hpp"

namespace korvane {

namespace {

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

// Bucket b's view of the rows: the softmax of its own track and the
// class-major gradients and hessians of that softmax.
struct BucketGradients {
    std::vector<double> probs, grad, hess;
};

void bucket_gradients(const KorvaneModel& m, const MulticlassConstants& k, const OrderedBuckets& buckets, uint64_t b,
                      std::span<const double> labels, BucketGradients& out) {
    const uint64_t n = buckets.n_rows, K = k.n_classes;
    out.probs.resize(n * K);
    out.grad.resize(n * K);
    out.hess.resize(n * K);
    softmax_rows_tempered(std::span<const double>(buckets.bucket_tracks).subspan(b * n * K, n * K), out.probs, n, K,
                          m.jensen_train_temp);
    for (uint64_t c = 0; c < K; ++c)
        class_gradients(k.targets, out.probs, labels, c, std::span<double>(out.grad).subspan(c * n, n),
                        std::span<double>(out.hess).subspan(c * n, n));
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
    const ColumnSampling columns = column_sampling(m);
    const ClassTreeRound round{r, k.n_rounds, T, k.loo.tree_scale, k.loo.count_shrink};
    const StructureLookups no_shared_lookups;
    const double track_step = k.learning_rate / (T > 1 && k.loo.tree_scale > 0.0 ? k.loo.tree_scale : 1.0);

    // Per bucket: its structures and their K class trees, fitted on the
    // gradients of its own track; every draw on the training thread.
    std::vector<std::vector<DecisionTree>> class_trees;  // per structure, K trees
    std::vector<std::vector<LeafEbPrior>> as_fitted;     // per structure, K trees before their shrinkage
    std::vector<uint64_t> bucket_of;
    BucketGradients bg;
    for (uint64_t b = 0; b < buckets.n_buckets; ++b) {
        bucket_gradients(m, k, buckets, b, st.labels, bg);
        const ClassGradients grads{bg.grad, bg.hess, bg.probs, K, n};
        const MultiOutputJobShared shared = multi_output_job_shared(m, st.binned, grads);
        // The main-effect structure searches no categorical pairs.
        MultiOutputJobShared main_effect_shared = shared;
        main_effect_shared.jit_catpair.enabled = false;
        std::vector<std::vector<uint32_t>> samples =
            bucket_structure_samples(m, st.rng, buckets.bucket_complement_rows[b], T);
        std::vector<MultiOutputTreeJob> jobs;
        std::vector<DecisionTree> structures;
        for (uint64_t j = 0; j < T; ++j) {
            const bool main = b == 0 && j == 0 && main_effect.has_value();
            jobs.push_back(bucket_job(m, st.rng, columns, std::move(samples[j]), n_features, r, j,
                                      main ? main_effect : std::nullopt));
            structures.push_back(build_multi_output_tree_task(main ? main_effect_shared : shared, jobs.back()));
        }
        const std::vector<StructureJointValues> joints =
            round_joint_values(m, st.binned, st.labels, bg.probs, K, jobs, structures);
        for (uint64_t j = 0; j < T; ++j) {
            const ClassTreeRows rows{jobs[j].rows, jobs[j].rows, {}, m.lambda_reg};
            std::vector<DecisionTree>& trees = class_trees.emplace_back();
            std::vector<LeafEbPrior>& fitted = as_fitted.emplace_back(K);
            const ClassStepRound guard_round{st.binned, bg.probs, st.labels, k.targets, m.jensen_train_temp,
                                             m.monotone_constraints};
            for (uint64_t c = 0; c < K; ++c) {
                trees.push_back(refit_class_tree(m, k.post, structures[j], st.binned, c,
                                                 std::span<const double>(bg.grad).subspan(c * n, n),
                                                 std::span<const double>(bg.hess).subspan(c * n, n), rows,
                                                 joints[j], no_shared_lookups, round, fitted[c]));
                // The bucket's track, whose softmax gave the gradients, takes
                // the tree at the full learning rate; margins follow the
                // trees' outputs, so a shrunk leaf needs nothing more.
                if (!joints[j].present()) {
                    find_leaves_binned(trees.back(), st.binned, st.leaf_of);
                    guard_class_step(guard_round, c, trees.back(), jobs[j].rows, track_step, st.outputs, st.leaf_of);
                }
            }
            bucket_of.push_back(b);
        }
    }

    // Class-major appends. The finishing steps (leaf_eb, sibling smoothing,
    // the decrement cap) come first: margins, tracks and evaluation margins
    // take the tree the model keeps. Taken before them, they drifted from
    // the model, and the recorded losses with them.
    const double lr = k.learning_rate, margin_scale = lr / double(buckets.n_buckets);
    for (uint64_t c = 0; c < K; ++c) {
        for (std::size_t t = 0; t < class_trees.size(); ++t) {
            DecisionTree tree = std::move(class_trees[t][c]);
            finish_class_tree(m, st.binned, tree, st.leaf_eb_prior, as_fitted[t][c]);
            tree_outputs_binned(tree, st.binned, st.outputs);
            add_to_column(ClassColumn{st.train_scores, K, c}, st.outputs, margin_scale);
            update_bucket_track(buckets, bucket_of[t], c, st.outputs, lr);
            if (st.eval != nullptr && st.eval->n_rows > 0)
                add_tree_to_eval_column(tree, *st.eval, ClassColumn{st.eval_scores, K, c}, margin_scale);
            m.dart_tree_weights.push_back(1.0);
            m.trees.push_back(std::move(tree));
        }
    }
}

}  // namespace korvane
