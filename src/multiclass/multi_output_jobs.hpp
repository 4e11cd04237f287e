// The structures of a multi-output round as jobs: every random draw of the
// round (row samples, feature masks, honest shuffles, grower seeds) is made
// while the jobs are built, in job order on the training thread; growing
// them afterwards uses only each job's own seed, so running the jobs in
// parallel gives the same structures as running them one after another.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/jit_catpair_config.hpp"
#include "model/model_record.hpp"
#include "multiclass/multi_feature_split.hpp"
#include "platform/rng.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// One structure of a round.
struct MultiOutputTreeJob {
    std::vector<uint32_t> rows;            // the structure's row sample (repeats with bootstrap)
    std::vector<uint8_t> feature_mask;     // 1 = the feature may be split on
    std::vector<uint32_t> split_rows;      // the rows the grower sees (a copy of rows unless honest)
    std::vector<uint32_t> honest_rows;     // held out of the split choice for the leaves
    std::vector<uint64_t> in_sample_bits;  // honest out-of-sample mode only: bit i = row i sampled
    uint64_t tree_seed = 0;
    uint64_t depth = 0;
    double lambda = 0.0;                   // L2 of the structure and of its class refits
    bool oblivious = false;
    bool extra_trees = false;
    bool adaptive = false;
};

// What every job of a round reads.
struct MultiOutputJobShared {
    double gamma = 0.0;
    double min_child_weight = 0.0;
    bool honest = false;
    double colsample_bylevel = 1.0;
    double random_strength = 0.0;
    double cat_smooth = 0.0;
    double gain_penalty = 0.0;
    bool prob_avg = false;
    bool multiclass_coupled_leaves = false;
    JitCatPairConfig jit_catpair;
    const BinnedData* binned = nullptr;
    ClassGradients grads;  // class_grad, class_hess (class-major), probs (row-major), K
};

MultiOutputJobShared multi_output_job_shared(const KorvaneModel& model, const BinnedData& binned,
                                             const ClassGradients& grads);

// T jobs for round r: the row samples of all jobs first, then per job its
// feature mask (none drawn for a main-effect first job), its honest shuffle
// and its seed. T = 0 draws nothing and gives no job.
std::vector<MultiOutputTreeJob> build_multi_output_jobs(const KorvaneModel& model, platform::Rng& rng,
                                                        uint64_t n_rows, uint64_t n_features, uint64_t r,
                                                        uint64_t n_jobs, std::optional<uint64_t> main_effect);

// Grows one job's structure (on its split rows when honest).
DecisionTree build_multi_output_tree_task(const MultiOutputJobShared& shared, const MultiOutputTreeJob& job);

// The structures in job order: as parallel tasks on the per-fit pool in the
// one-round probability-averaging mode (T >= 2, prob_avg, ncl_lambda <= 0),
// else one after another.
std::vector<DecisionTree> run_multi_output_jobs(std::span<const MultiOutputTreeJob> jobs,
                                                const MultiOutputJobShared& shared, uint64_t n_rounds,
                                                double ncl_lambda);

}  // namespace korvane
