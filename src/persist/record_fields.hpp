// The fields of the nested records of the model file, in file order: one
// walker per record calls fn(name, member, options) for each field. The
// writer, the reader, the infinity check and the record layouts all come from
// these walkers, so each record's field list is written once.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "data/binned_data.hpp"
#include "persist/json_reader.hpp"
#include "predict/vertical_prior.hpp"
#include "tree/decision_tree.hpp"

namespace korvane::persist {

// How a field reads beyond its C++ type: the expectation text of its
// unsigned 64-bit values ("usize" for counts and indices, "u64" for bit
// masks and the like) and whether a document may leave it out.
struct FieldOptions {
    const char* u64_expectation = expect::size;
    FieldRule rule = FieldRule::required;
};

inline constexpr FieldOptions kSize{};
inline constexpr FieldOptions kU64{expect::u64, FieldRule::required};

template <class Tree, class Fn>
void tree_fields(Tree& t, Fn&& fn) {
    fn("split_features", t.split_features, kSize);
    fn("split_bins", t.split_bins, kSize);
    fn("values", t.values, kSize);
    fn("left_children", t.left_children, kSize);
    fn("right_children", t.right_children, kSize);
    fn("missing_goes_left", t.missing_goes_left, kSize);
    fn("is_oblique_split", t.is_oblique_split, kSize);
    fn("is_cat_split", t.is_cat_split, kSize);
    fn("cat_left_masks", t.cat_left_masks, kU64);
    fn("oblique_features", t.oblique_features, kSize);
    fn("oblique_weights", t.oblique_weights, kSize);
    fn("oblique_thresholds", t.oblique_thresholds, kSize);
    fn("cat_lookups", t.cat_lookups, kSize);
    fn("ramp_slopes", t.ramp_slopes, kSize);
    fn("ramp_features", t.ramp_features, kSize);
    fn("ramp_k", t.ramp_k, kSize);
    fn("leaf_pair_slopes", t.leaf_pair_slopes, kSize);
    fn("leaf_pair_features", t.leaf_pair_features, kSize);
    fn("quad_slopes", t.quad_slopes, kSize);
    fn("quad_pairs", t.quad_pairs, kSize);
    fn("quad_n_interactions", t.quad_n_interactions, kSize);
    fn("node_h_sum", t.node_h_sum, kSize);
    fn("node_count", t.node_count, kSize);
    fn("cat_pair_feat2", t.cat_pair_feat2, kSize);
    fn("cat_pair_bucket_map_a", t.cat_pair_bucket_map_a, kSize);
    fn("cat_pair_bucket_map_b", t.cat_pair_bucket_map_b, kSize);
    fn("cat_pair_cell_mask", t.cat_pair_cell_mask, kU64);
    fn("cat_pair_k_buckets", t.cat_pair_k_buckets, kSize);
}

template <class Lookup, class Fn>
void cat_lookup_fields(Lookup& c, Fn&& fn) {
    fn("feature", c.feature, kSize);
    fn("feature2", c.feature2, kSize);
    fn("feature3", c.feature3, kSize);
    fn("bin_values", c.bin_values, kSize);
    fn("default_value", c.default_value, kSize);
    fn("is_numeric", c.is_numeric, kSize);
    fn("n_coarse_bins", c.n_coarse_bins, kSize);
    fn("pair_stride", c.pair_stride, kSize);
    fn("triple_stride", c.triple_stride, kSize);
}

template <class Prior, class Fn>
void vertical_prior_fields(Prior& p, Fn&& fn) {
    fn("mean", p.mean, kSize);
    fn("edges", p.edges, kSize);
    fn("effects", p.effects, kSize);
}

// The transient row-major copy of the bins is not part of the record.
template <class Binned, class Fn>
void binned_fields(Binned& b, Fn&& fn) {
    fn("bin_indices", b.bin_indices, kSize);
    fn("bin_edges", b.bin_edges, kSize);
    fn("n_features", b.n_features, kSize);
    fn("n_rows", b.n_rows, kSize);
    fn("is_categorical", b.is_categorical, kSize);
    fn("feature_has_missing", b.feature_has_missing, kSize);
    fn("feature_non_missing_count", b.feature_non_missing_count, kSize);
    fn("non_missing_offsets", b.non_missing_offsets, kSize);
    fn("non_missing_row_indices", b.non_missing_row_indices, kSize);
    fn("non_missing_bin_values", b.non_missing_bin_values, kSize);
    fn("cll_hash_bins", b.cll_hash_bins, kSize);
    fn("cll_is_categorical", b.cll_is_categorical, kSize);
    fn("cll_n_bins", b.cll_n_bins, kSize);
    fn("n_raw_features", b.n_raw_features, kSize);
    fn("virtual_first_id", b.virtual_first_id, kSize);
    fn("virtual_defs", b.virtual_defs, kSize);
    fn("split_pessimism", b.split_pessimism, kSize);
    fn("cat_prototype_bins", b.cat_prototype_bins, kSize);
    fn("cat_audit_strength", b.cat_audit_strength, kSize);
    fn("split_contrast_penalty", b.split_contrast_penalty, kSize);
    fn("signal_gate", b.signal_gate, FieldOptions{expect::size, FieldRule::defaulted});
}

// The field layouts of a record, in walker order; `walk(record, fn)` runs the
// record's walker. Kept in a static by each record's reader.
template <class Record, class Walk>
std::vector<FieldSpec> collect_field_specs(Walk&& walk) {
    std::vector<FieldSpec> layouts;
    Record dummy{};
    walk(dummy, [&](std::string_view name, auto&, FieldOptions o) { layouts.push_back(FieldSpec{name, o.rule}); });
    return layouts;
}

// Runs fn(name, member, options) for field `index` of the record only.
template <class Record, class Walk, class Fn>
void with_field(Record& record, std::size_t index, Walk&& walk, Fn&& fn) {
    std::size_t i = 0;
    walk(record, [&](std::string_view name, auto& member, FieldOptions o) {
        if (i++ == index) fn(name, member, o);
    });
}

}  // namespace korvane::persist
