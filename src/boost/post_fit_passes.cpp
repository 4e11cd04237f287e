#include "boost/post_fit_passes.hpp"

#include "boost/leaf_split_passes.hpp"
#include "boost/refine_trees.hpp"
#include "leaves/prune_weak_splits.hpp"

namespace korvane {

void run_post_fit_passes(KorvaneModel& m, const PostFitInputs& in) {
    if (m.n_leaf_splits > 0) run_leaf_split_passes(m, in.data, in.y, in.n_rows);
    if (m.n_refine > 0) {
        refine_trees(m, in.data, in.y, in.n_rows, m.n_refine);
        prune_trees(m.trees, m.lambda_reg, m.split_pessimism, m.gamma);
    }
    m.cat_offset_maps.clear();
}

}  // namespace korvane
