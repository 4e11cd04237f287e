/*
 * Builds a binary tree as parallel columns in which a node is an index, then turns the columns
 * into a DecisionTree. Growth starts from columns with room reserved; each split appends two
 * children and overwrites the split node's own entries, so a node must be in the columns before it
 * is split. Splits chosen by a search come in as candidates and either take the categorical-pair
 * path or go on to the general setter. The last step moves the columns out, so it ends the growth
 * of that set of arrays.
 */
#include "tree/node_arrays.hpp"

namespace korvane {

// Reserving adds no entries: it only spares the columns from reallocating while the tree stays
// within capacity nodes.
NodeArrays node_arrays_with_capacity(uint64_t capacity) {
    NodeArrays a;
    a.split_features.reserve(capacity);
    a.split_bins.reserve(capacity);
    a.values.reserve(capacity);
    a.left_children.reserve(capacity);
    a.right_children.reserve(capacity);
    a.missing_goes_left.reserve(capacity);
    a.is_oblique_split.reserve(capacity);
    a.is_cat_split.reserve(capacity);
    a.cat_left_masks.reserve(capacity);
    // The oblique columns hold two entries per node, at 2 * node and 2 * node + 1: a capacity of 7
    // nodes needs 14, and node 3 uses entries 6 and 7.
    a.oblique_features.reserve(2 * capacity);
    a.oblique_weights.reserve(2 * capacity);
    a.oblique_thresholds.reserve(capacity);
    a.cat_lookups.reserve(capacity);
    a.node_h_sum.reserve(capacity);
    a.node_count.reserve(capacity);
    a.cat_pair_feat2.reserve(capacity);
    a.cat_pair_bucket_map_a.reserve(capacity);
    a.cat_pair_bucket_map_b.reserve(capacity);
    a.cat_pair_cell_mask.reserve(capacity);
    a.cat_pair_k_buckets.reserve(capacity);
    return a;
}

namespace {

// Appends the two children of `node` and links them; left first.
std::pair<uint64_t, uint64_t> push_children(NodeArrays& a, uint64_t node) {
    uint64_t left = push_leaf_node(a);
    uint64_t right = push_leaf_node(a);
    // The links are written by index after both appends, since an append may reallocate a column
    // and leave an earlier reference into it dangling. They are stored in 32 bits, so node ids
    // must fit in that.
    a.left_children[node] = static_cast<uint32_t>(left);
    a.right_children[node] = static_cast<uint32_t>(right);
    return {left, right};
}

}  // namespace

// Turns an existing node into a split and returns its (left, right) child ids. The node's
// categorical-pair, lookup, hessian-sum and count entries are not written here and keep what they
// held.
std::pair<uint64_t, uint64_t> set_node_split(NodeArrays& a, uint64_t node, uint32_t feature,
                                             uint16_t bin, double value, bool missing_goes_left,
                                             bool is_oblique_split, bool is_cat_split,
                                             std::vector<uint64_t> cat_left_mask,
                                             std::array<uint32_t, 2> oblique_features,
                                             std::array<float, 2> oblique_weights,
                                             float oblique_threshold) {
    auto children = push_children(a, node);
    a.split_features[node] = feature;
    a.split_bins[node] = bin;
    a.values[node] = value;
    a.missing_goes_left[node] = missing_goes_left;
    a.is_oblique_split[node] = is_oblique_split;
    a.is_cat_split[node] = is_cat_split;
    a.cat_left_masks[node] = std::move(cat_left_mask);
    a.oblique_features[2 * node] = oblique_features[0];
    a.oblique_features[2 * node + 1] = oblique_features[1];
    a.oblique_weights[2 * node] = oblique_weights[0];
    a.oblique_weights[2 * node + 1] = oblique_weights[1];
    a.oblique_thresholds[node] = oblique_threshold;
    return children;
}

// Takes the candidate by value so that its masks and bucket maps can be moved into the columns
// instead of copied.
std::pair<uint64_t, uint64_t> apply_split_candidate(NodeArrays& a, uint64_t node,
                                                    SplitCandidate c, double value) {
    if (c.is_cat_pair_split) {
        auto children = push_children(a, node);
        // A pair split keeps its first feature in the ordinary feature column and its second in
        // cat_pair_feat2, with the oblique and single-category flags off. The oblique features,
        // weights and threshold are left as they were.
        a.split_features[node] = static_cast<uint32_t>(c.feature);
        a.split_bins[node] = 0;
        a.values[node] = value;
        a.missing_goes_left[node] = c.missing_goes_left;
        a.is_oblique_split[node] = false;
        a.is_cat_split[node] = false;
        a.cat_left_masks[node] = std::vector<uint64_t>();
        a.cat_pair_feat2[node] = c.cat_pair_feat2;
        a.cat_pair_bucket_map_a[node] = std::move(c.cat_pair_bucket_map_a);
        a.cat_pair_bucket_map_b[node] = std::move(c.cat_pair_bucket_map_b);
        a.cat_pair_cell_mask[node] = c.cat_pair_cell_mask;
        a.cat_pair_k_buckets[node] = c.cat_pair_k_buckets;
        return children;
    }
    // The bin is narrowed to 16 bits here, so a candidate's bin has to fit in them.
    return set_node_split(a, node, static_cast<uint32_t>(c.feature), static_cast<uint16_t>(c.bin),
                          value, c.missing_goes_left, c.is_oblique_split, c.is_cat_split,
                          std::move(c.cat_left_mask), c.oblique_features, c.oblique_weights,
                          c.oblique_threshold);
}

namespace {

// The growers reserve room for the deepest tree max_depth allows; a finished
// tree keeps only what it holds, so a model's memory follows its real node
// count (a 3-node tree would otherwise keep room for thousands).
void shrink_node_columns(DecisionTree& t) {
    // The fold calls shrink_to_fit on each column in turn, and the generic parameters let columns
    // of different element types share one call.
    auto shrink = [](auto&... columns) { (columns.shrink_to_fit(), ...); };
    shrink(t.split_features, t.split_bins, t.values, t.left_children, t.right_children, t.missing_goes_left,
           t.is_oblique_split, t.is_cat_split, t.cat_left_masks, t.oblique_features, t.oblique_weights,
           t.oblique_thresholds, t.cat_lookups, t.node_h_sum, t.node_count, t.cat_pair_feat2,
           t.cat_pair_bucket_map_a, t.cat_pair_bucket_map_b, t.cat_pair_cell_mask, t.cat_pair_k_buckets);
}

}  // namespace

DecisionTree into_decision_tree(NodeArrays a) {
    DecisionTree t;
    t.split_features = std::move(a.split_features);
    t.split_bins = std::move(a.split_bins);
    t.values = std::move(a.values);
    t.left_children = std::move(a.left_children);
    t.right_children = std::move(a.right_children);
    t.missing_goes_left = std::move(a.missing_goes_left);
    t.is_oblique_split = std::move(a.is_oblique_split);
    t.is_cat_split = std::move(a.is_cat_split);
    t.cat_left_masks = std::move(a.cat_left_masks);
    t.oblique_features = std::move(a.oblique_features);
    t.oblique_weights = std::move(a.oblique_weights);
    t.oblique_thresholds = std::move(a.oblique_thresholds);
    t.cat_lookups = std::move(a.cat_lookups);
    t.ramp_slopes.clear();
    t.ramp_features.clear();
    t.ramp_k = 1;
    t.leaf_pair_slopes.clear();
    t.leaf_pair_features.clear();
    t.quad_slopes.clear();
    t.quad_pairs.clear();
    t.quad_n_interactions = 0;
    t.node_h_sum = std::move(a.node_h_sum);
    t.node_count = std::move(a.node_count);
    t.cat_pair_feat2 = std::move(a.cat_pair_feat2);
    t.cat_pair_bucket_map_a = std::move(a.cat_pair_bucket_map_a);
    t.cat_pair_bucket_map_b = std::move(a.cat_pair_bucket_map_b);
    t.cat_pair_cell_mask = std::move(a.cat_pair_cell_mask);
    t.cat_pair_k_buckets = std::move(a.cat_pair_k_buckets);
    // Must follow the moves: a moved vector brings its reserved capacity along, so the tree would
    // otherwise hold the growth-time room.
    shrink_node_columns(t);
    return t;
}

}  // namespace korvane
