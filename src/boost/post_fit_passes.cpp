/*
 * Runs the optional rewrites of a model in a fixed order, each working on the model as the earlier
 * ones left it.
 */
#include "boost/post_fit_passes.hpp"

#include "boost/cat_offset_maps.hpp"
#include "boost/leaf_split_passes.hpp"
#include "boost/leaf_tunings.hpp"
#include "boost/refine_trees.hpp"
#include "leaves/prune_weak_splits.hpp"

namespace korvane {

void run_post_fit_passes(KorvaneModel& m, const PostFitInputs& in) {
    if (m.n_leaf_splits > 0) run_leaf_split_passes(m, in.data, in.rows, in.tree_shares);
    // Pruning depends on the refit: with n_refine at 0 neither runs, whatever gamma is.
    if (m.n_refine > 0) {
        refine_trees(m, in.data, in.rows, m.n_refine, in.tree_shares);
        prune_trees(m.trees, m.lambda_reg, m.split_pessimism, m.gamma, in.tree_shares);
    }
    tune_leaf_linear(m, in);
    tune_soft_bandwidth(m, in);
    fit_cat_offset_maps(m, in.data, in.rows, in.raw_x, in.n_raw);
}

}  // namespace korvane
