/*
 * Checks a loaded model for the size, range and order relations between its fields, and returns
 * the first one broken as text. A single Checker passes through the checks and keeps that first
 * text; once it has one, each later require returns false and validate_model returns early. The
 * binned data goes first, because its column count becomes the width that check_tree holds feature
 * ids against. In check_binned and check_tree, array lengths are settled before elements are
 * indexed, so the order of the steps matters. Without binned data the checks against a column
 * width are left out.
 */
#include "persist/model_validate.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "features/predict_features.hpp"

namespace korvane::persist {

namespace {

// Collects the first failure; later checks are skipped once one failed.
class Checker {
public:
    bool ok() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

    // Records `what` (built only on failure) unless `condition` holds.
    template <class What>
    bool require(bool condition, What&& what) {
        if (!condition && ok()) reason_ = what();
        // False also when this condition holds but an earlier one failed, so a caller that stops
        // on false stops in both cases.
        return condition && ok();
    }

private:
    // Empty means no failure so far. ok() relies on that, so a failure text must never be empty.
    std::string reason_;
};

std::string num(uint64_t v) { return std::to_string(v); }

// a * b without overflow, or nullopt.
std::optional<uint64_t> product(uint64_t a, uint64_t b) {
    uint64_t out;
    // On overflow `out` holds the wrapped value, which must not be used: 2^32 * 2^32 wraps to 0
    // and would match the length of an empty array.
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// An expected length that overflowed (nullopt) matches no size, so it is reported like any other
// wrong length.
bool length_is(uint64_t size, std::optional<uint64_t> expected) { return expected && size == *expected; }

// Feature ids are 32-bit and the largest marks a leaf, so no id reaches a
// column count of 2^32 - 1 or more; such a count would only size buffers.
constexpr uint64_t kFeatureCountLimit = 0xFFFFFFFFull;

// Accepts counts up to 4294967294. The bound also keeps sums such as n_features + 1 in
// check_binned far from 64-bit overflow.
bool feature_count_reachable(Checker& c, const char* field, uint64_t count) {
    return c.require(count < kFeatureCountLimit, [&] {
        return std::string(field) + " " + num(count) + " is past the largest column count 32-bit feature ids reach (" +
               num(kFeatureCountLimit - 1) + ")";
    });
}

// score_column: the training bins may end with the self-score column, which
// counts in n_features but is no raw column.
void check_binned(Checker& c, const BinnedData& d, bool score_column) {
    // Both are taken as 64-bit values, so the comparisons and products below are done in 64 bits.
    const uint64_t nf = d.n_features, nr = d.n_rows;
    auto field = [](const char* name) { return std::string("binned data: ") + name; };
    auto sized = [&](const char* name, uint64_t size, std::optional<uint64_t> expected, const char* rule) {
        return c.require(length_is(size, expected), [&] {
            return field(name) + " has " + num(size) + " entries, expected " + rule;
        });
    };
    const std::string nf_text = "n_features (" + num(nf) + ")";
    // Must come before the per-column checks: nf bounds their loops and enters the expected
    // lengths.
    if (!feature_count_reachable(c, "binned data: n_features", nf)) return;
    // One bin per cell: 3 columns and 100 rows need 300 entries. n_rows has no limit of its own,
    // so the product can overflow, and that is refused too.
    if (!sized("bin_indices", d.bin_indices.size(), product(nf, nr), "n_features x n_rows")) return;
    if (!sized("bin_edges", d.bin_edges.size(), nf, "n_features")) return;
    if (!sized("is_categorical", d.is_categorical.size(), nf, "n_features")) return;
    if (!sized("feature_has_missing", d.feature_has_missing.size(), nf, "n_features")) return;
    if (!sized("feature_non_missing_count", d.feature_non_missing_count.size(), nf, "n_features")) return;
    // Indexing by f is possible because the length was matched to nf just above. A count equal to
    // n_rows is a column with nothing missing.
    for (uint64_t f = 0; f < nf; ++f)
        if (!c.require(d.feature_non_missing_count[f] <= nr, [&] {
                return field("feature_non_missing_count") + " of column " + num(f) + " exceeds n_rows";
            }))
            return;
    // One offset more than columns, so that column f owns the entries from offset f up to offset f
    // + 1. With no columns there is still one offset, which makes front() and back() below valid.
    if (!sized("non_missing_offsets", d.non_missing_offsets.size(), nf + 1, "n_features + 1")) return;
    // The row indices and the bin values are parallel arrays, so the offsets apply to both and one
    // length serves for both.
    const uint64_t entries = d.non_missing_row_indices.size();
    if (!c.require(d.non_missing_bin_values.size() == entries, [&] {
            return field("non_missing_bin_values") + " and non_missing_row_indices differ in length";
        }))
        return;
    // With no columns the single offset is both first and last, so the index must then be empty.
    if (!c.require(d.non_missing_offsets.front() == 0 && d.non_missing_offsets.back() == entries, [&] {
            return field("non_missing_offsets") + " must start at 0 and end at the index length " + num(entries);
        }))
        return;
    // Together with the fixed first and last offset, this puts each column's range inside the
    // index. Offsets 0, 3, 2, 5 over 5 entries have the right ends but fail at column 1, where 3
    // is followed by 2.
    for (uint64_t f = 0; f < nf; ++f)
        if (!c.require(d.non_missing_offsets[f] <= d.non_missing_offsets[f + 1], [&] {
                return field("non_missing_offsets") + " decrease at column " + num(f);
            }))
            return;
    for (uint64_t i = 0; i < entries; ++i)
        if (!c.require(d.non_missing_row_indices[i] < nr, [&] {
                return field("non_missing_row_indices") + " entry " + num(i) + " is not below n_rows";
            }))
            return;
    // The three cll arrays are sized by their own entry count, not by n_features. That count may
    // be smaller than n_features, but not larger.
    const uint64_t lookups = d.cll_is_categorical.size();
    if (!sized("cll_n_bins", d.cll_n_bins.size(), lookups, "one per cll_is_categorical entry")) return;
    if (!sized("cll_hash_bins", d.cll_hash_bins.size(), product(lookups, nr), "lookup entries x n_rows")) return;
    if (!c.require(lookups <= nf, [&] { return field("cll_is_categorical") + " has more entries than " + nf_text; }))
        return;
    const uint64_t n_virtual = d.virtual_defs.size();
    // The subtraction is guarded because these are unsigned: more raw columns than nf would wrap
    // to a huge number. The 0 used instead could equal n_virtual, so the condition below tests
    // n_raw_features <= nf again.
    const uint64_t derived = d.n_raw_features <= nf ? nf - d.n_raw_features : 0;
    // With 10 columns of which 7 are raw, 3 definitions are expected. If score_column is set, 2
    // definitions pass as well, the third derived column being the self-score.
    if (!c.require(d.n_raw_features <= nf && (derived == n_virtual || (score_column && derived == n_virtual + 1)), [&] {
            return field("n_raw_features") + " plus the virtual definitions (" + num(n_virtual) + ") must equal " +
                   nf_text;
        }))
        return;
    // Without definitions the id must be the NO_VIRTUAL_FEATURE marker. Otherwise the block of
    // virtual columns must end within nf; subtracting instead of adding avoids overflow. With nf
    // 10 and 3 definitions, a first id of 7 leaves 3 columns and passes, while 8 leaves 2 and
    // fails.
    const bool first_ok = n_virtual == 0 ? d.virtual_first_id == NO_VIRTUAL_FEATURE
                                         : d.virtual_first_id <= nf && nf - d.virtual_first_id >= n_virtual;
    if (!c.require(first_ok, [&] {
            return field("virtual_first_id") + " " + num(d.virtual_first_id) + " does not fit " + num(n_virtual) +
                   " virtual columns of " + nf_text;
        }))
        return;
    // Definitions read the non-virtual columns of a row.
    for (uint64_t k = 0; k < n_virtual; ++k) {
        // Holds the highest column read plus one, so 0 stands for no column read and the value
        // compares directly with a width.
        uint64_t worst = 0;
        std::visit(
            [&](const auto& def) {
                // Widened before adding 1, since the largest 32-bit id would otherwise wrap to 0
                // and pass.
                auto see = [&](uint32_t col) { worst = std::max<uint64_t>(worst, uint64_t(col) + 1); };
                // The definition types name their columns differently, so each member is looked at
                // only if the type has it. A new type that reads a column through another member
                // name needs a line here, or that column goes unchecked.
                if constexpr (requires { def.i; }) see(def.i);
                if constexpr (requires { def.j; }) see(def.j);
                if constexpr (requires { def.k; }) see(def.k);
                if constexpr (requires { def.gate_i; }) see(def.gate_i);
                if constexpr (requires { def.value_j; }) see(def.value_j);
                if constexpr (requires { def.num_i; }) see(def.num_i);
                if constexpr (requires { def.cat_j; }) see(def.cat_j);
            },
            d.virtual_defs[k]);
        // A failure means worst is at least 1, so worst - 1 in the message cannot wrap; it is the
        // highest column read.
        if (!c.require(worst <= d.n_raw_features, [&] {
                return field("virtual_defs") + " entry " + num(k) + " reads column " + num(worst - 1) +
                       " past the row width " + num(d.n_raw_features);
            }))
            return;
    }
}

// `width` is the bin-matrix width features must stay below, when known.
void check_tree(Checker& c, const DecisionTree& t, uint64_t index, std::optional<uint64_t> width) {
    const std::string name = "tree " + num(index);
    // The length of split_features defines the node count, and the other per-node arrays are
    // measured against it.
    const uint64_t n = t.split_features.size();
    if (!c.require(n >= 1, [&] { return name + " has no nodes"; })) return;
    auto sized = [&](const char* field, uint64_t size, std::optional<uint64_t> expected, const char* rule) {
        return c.require(length_is(size, expected), [&] {
            return name + ": " + field + " has " + num(size) + " entries, expected " + rule + " (" + num(n) +
                   " nodes)";
        });
    };
    const char* per_node = "one per node";
    const char* two_per_node = "two per node";
    // The && chain stops at the first wrong length. The loops further down index these arrays by
    // node, the oblique ones at 2 * i and 2 * i + 1, so they may run only after this has passed.
    if (!(sized("split_bins", t.split_bins.size(), n, per_node) && sized("values", t.values.size(), n, per_node) &&
          sized("left_children", t.left_children.size(), n, per_node) &&
          sized("right_children", t.right_children.size(), n, per_node) &&
          sized("missing_goes_left", t.missing_goes_left.size(), n, per_node) &&
          sized("is_oblique_split", t.is_oblique_split.size(), n, per_node) &&
          sized("is_cat_split", t.is_cat_split.size(), n, per_node) &&
          sized("cat_left_masks", t.cat_left_masks.size(), n, per_node) &&
          sized("oblique_features", t.oblique_features.size(), 2 * n, two_per_node) &&
          sized("oblique_weights", t.oblique_weights.size(), 2 * n, two_per_node) &&
          sized("oblique_thresholds", t.oblique_thresholds.size(), n, per_node) &&
          sized("cat_lookups", t.cat_lookups.size(), n, per_node) &&
          sized("node_h_sum", t.node_h_sum.size(), n, per_node) &&
          sized("node_count", t.node_count.size(), n, per_node) &&
          sized("cat_pair_feat2", t.cat_pair_feat2.size(), n, per_node) &&
          sized("cat_pair_bucket_map_a", t.cat_pair_bucket_map_a.size(), n, per_node) &&
          sized("cat_pair_bucket_map_b", t.cat_pair_bucket_map_b.size(), n, per_node) &&
          sized("cat_pair_cell_mask", t.cat_pair_cell_mask.size(), n, per_node) &&
          sized("cat_pair_k_buckets", t.cat_pair_k_buckets.size(), n, per_node)))
        return;
    // Leaf terms: each group empty or sized for every node.
    if (!t.ramp_slopes.empty() || !t.ramp_features.empty()) {
        // If either array has entries, both must have the full size: 7 nodes with ramp_k 2 need 14
        // in each. A ramp_k of 0 expects none, so entries beside it are refused.
        if (!(sized("ramp_slopes", t.ramp_slopes.size(), product(n, t.ramp_k), "ramp_k per node") &&
              sized("ramp_features", t.ramp_features.size(), product(n, t.ramp_k), "ramp_k per node")))
            return;
    }
    // Again one filled array demands the other: 7 nodes need 7 slopes and 14 features.
    if (!t.leaf_pair_slopes.empty() || !t.leaf_pair_features.empty()) {
        if (!(sized("leaf_pair_slopes", t.leaf_pair_slopes.size(), n, per_node) &&
              sized("leaf_pair_features", t.leaf_pair_features.size(), 2 * n, two_per_node)))
            return;
    }
    // Only the slopes switch this group on. quad_pairs is one list for the whole tree, so its
    // length is quad_n_interactions and not a multiple of the node count.
    if (!t.quad_slopes.empty()) {
        if (!(sized("quad_slopes", t.quad_slopes.size(), product(n, t.quad_n_interactions),
                    "quad_n_interactions per node") &&
              c.require(t.quad_pairs.size() == t.quad_n_interactions, [&] {
                  return name + ": quad_pairs has " + num(t.quad_pairs.size()) + " entries, expected quad_n_interactions";
              })))
            return;
    }
    // Children come after their parent, so every walk moves forward and ends.
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t f = t.split_features[i];
        // The child entries of a leaf are not looked at, so they may hold any value.
        if (f == LEAF_FEATURE) continue;
        // Requiring child > i rules out a node that is its own child, a link back to an ancestor
        // and the root as a child. In a tree of 7 nodes, node 2 may point to 3 through 6.
        for (uint32_t child : {t.left_children[i], t.right_children[i]})
            if (!c.require(child > i && child < n, [&] {
                    return name + ": child " + num(child) + " of node " + num(i) +
                           " is not a later node below the node count " + num(n);
                }))
                return;
    }
    // No width is known for a model without binned data, and the id checks below would have
    // nothing to compare with.
    if (!width) return;
    // none_allowed lets NO_FEATURE stand for an unused slot; any other id must be below the width.
    auto feature_ok = [&](uint32_t feature, bool none_allowed) {
        return (none_allowed && feature == NO_FEATURE) || feature < *width;
    };
    // Returns the message builder for require to call only on failure. The arguments are captured
    // by value because they are gone once feature_error returns; name and width live until
    // check_tree ends.
    auto feature_error = [&](const char* field, uint64_t node, uint32_t feature) {
        return [&, field, node, feature] {
            return name + ": " + field + " " + num(feature) + " at node " + num(node) +
                   " is not below the binned feature count " + num(*width);
        };
    };
    // The loop covers leaves too, and the oblique and pair columns are tested whether or not the
    // node splits that way, so unused slots must hold NO_FEATURE or an id below the width.
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t f = t.split_features[i];
        // The leaf and self-score markers are not column ids, so they are exempt from the width.
        if (f != LEAF_FEATURE && f != SCORE_SPLIT_FEATURE &&
            !c.require(feature_ok(f, false), feature_error("split feature", i, f)))
            return;
        for (uint64_t s = 0; s < 2; ++s)
            if (!c.require(feature_ok(t.oblique_features[2 * i + s], true),
                           feature_error("oblique feature", i, t.oblique_features[2 * i + s])))
                return;
        if (!c.require(feature_ok(t.cat_pair_feat2[i], true),
                       feature_error("cat_pair_feat2", i, t.cat_pair_feat2[i])))
            return;
        // Numeric and categorical lookups alike read their columns from
        // the row by id.
        const auto& lk = t.cat_lookups[i];
        // Nodes without a lookup are skipped. The first feature is mandatory, while the second and
        // third may be NO_FEATURE.
        if (lk &&
            !(c.require(feature_ok(lk->feature, false), feature_error("lookup feature", i, lk->feature)) &&
              c.require(feature_ok(lk->feature2, true), feature_error("lookup feature2", i, lk->feature2)) &&
              c.require(feature_ok(lk->feature3, true), feature_error("lookup feature3", i, lk->feature3))))
            return;
    }
}

// Works for any list whose entries can be looped over, whether they hold one, two, three or a
// varying number of columns. An empty list passes, and the first column at or past the width ends
// the search.
template <class Pairs>
bool pairs_below(Checker& c, const char* field, const Pairs& pairs, uint64_t width) {
    for (uint64_t i = 0; i < pairs.size(); ++i)
        for (uint64_t col : pairs[i])
            if (!c.require(col < width, [&] {
                    return std::string(field) + " entry " + num(i) + " names column " + num(col) +
                           " past the input width " + num(width);
                }))
                return false;
    return true;
}

// For parallel lists, where entry i of one belongs to entry i of the other; the message names
// both.
bool same_count(Checker& c, const char* a, uint64_t na, const char* b, uint64_t nb) {
    return c.require(na == nb, [&] {
        return std::string(a) + " has " + num(na) + " entries but " + b + " has " + num(nb);
    });
}

// The fold-evidence state apply reads: one table per tuple, no empty tuple,
// n_out sums per entry and prior values, at least the one residual sum.
bool check_fold_evidence(Checker& c, const KorvaneModel& m) {
    // Table and tuple counts are matched first, so that the entry numbers in later messages mean
    // the same in both lists.
    if (!same_count(c, "cfe_tables", m.cfe_tables.size(), "cfe_tuples", m.cfe_tuples.size())) return false;
    for (uint64_t t = 0; t < m.cfe_tuples.size(); ++t)
        if (!c.require(!m.cfe_tuples[t].empty(), [&] { return "cfe_tuples entry " + num(t) + " is empty"; }))
            return false;
    // The prior is held to cfe_n_out only when there are tuples; without them its length is not
    // checked.
    if (!c.require(m.cfe_tuples.empty() || m.cfe_prior.size() == m.cfe_n_out, [&] {
            return "cfe_prior has " + num(m.cfe_prior.size()) + " values but cfe_n_out is " + num(m.cfe_n_out);
        }))
        return false;
    // Visits each key of each table. `exact` chooses between exactly n sums and at least n, and
    // the message follows that choice.
    auto sums_hold = [&](const char* field, const CfeTableList& tables, bool exact, uint64_t n) {
        for (uint64_t t = 0; t < tables.size(); ++t)
            for (const auto& [key, entry] : tables[t])
                if (!c.require(exact ? entry.sums.size() == n : entry.sums.size() >= n, [&] {
                        return std::string(field) + " entry " + num(t) + " key " + std::to_string(key) + " holds " +
                               num(entry.sums.size()) + " sums, expected " + (exact ? "" : "at least ") + num(n);
                    }))
                    return false;
        return true;
    };
    // Residual tables: none, or one per tuple holding one residual sum per key.
    if (!m.cfe_resid_tables.empty() && !same_count(c, "cfe_resid_tables", m.cfe_resid_tables.size(), "cfe_tuples",
                                                   m.cfe_tuples.size()))
        return false;
    return sums_hold("cfe_tables", m.cfe_tables, true, m.cfe_n_out) &&
           sums_hold("cfe_resid_tables", m.cfe_resid_tables, true, 1);
}

}  // namespace

// Each group of checks returns as soon as it fails, so later groups can build on what earlier ones
// established.
std::string validate_model(const KorvaneModel& m) {
    Checker c;
    if (!feature_count_reachable(c, "n_features", m.n_features)) return c.reason();
    // Stays empty when the model has no binned data, which makes check_tree leave out its feature
    // id checks.
    std::optional<uint64_t> width;
    if (m.binned) {
        check_binned(c, *m.binned, m.self_score_splits);
        if (!c.ok()) return c.reason();
        // n_features may exceed the bins' columns: a refused fit records
        // the width of its x beside the bins of the last good fit.
        // Prediction reads rows by the bins' width, so that is safe.
        width = m.binned->n_features;
    }
    for (uint64_t i = 0; i < m.trees.size(); ++i) {
        check_tree(c, m.trees[i], i, width);
        if (!c.ok()) return c.reason();
    }
    // dart_tree_weights may hold fewer or more entries than trees: prediction
    // reads a weight only below its length (1.0 past it).
    if (m.task == "multiclass" && !m.trees.empty()) {
        // The two counts matter only once there are trees; a multiclass model without trees may
        // hold 0 for both.
        if (!c.require(m.n_classes >= 1 && m.multiclass_trees_per_class >= 1, [&] {
                return "a multiclass model with trees needs n_classes and multiclass_trees_per_class of at least 1";
            }))
            return c.reason();
        // An empty list is accepted; a filled one needs exactly one score per class.
        if (!c.require(m.class_base_scores.empty() || m.class_base_scores.size() == m.n_classes, [&] {
                return "class_base_scores has " + num(m.class_base_scores.size()) + " entries for " +
                       num(m.n_classes) + " classes";
            }))
            return c.reason();
    }
    // Derived-column tables: one entry per selected column set, columns
    // within the raw input row: the bins' materialised columns less the
    // derived columns the tables produce.
    if (!(same_count(c, "numeric_interaction_edges", m.numeric_interaction_edges.size(), "numeric_interaction_pairs",
                     m.numeric_interaction_pairs.size()) &&
          same_count(c, "categorical_interaction_edges", m.categorical_interaction_edges.size(),
                     "categorical_interaction_pairs", m.categorical_interaction_pairs.size()) &&
          same_count(c, "ordered_ctr_maps", m.ordered_ctr_maps.size(), "ordered_ctr_features",
                     m.ordered_ctr_features.size()) &&
          same_count(c, "ordered_ctr_count_maps", m.ordered_ctr_count_maps.size(), "ordered_ctr_features",
                     m.ordered_ctr_features.size()) &&
          // Files from before per-entry priors leave the list short: those
          // entries read ordered_ctr_prior. A longer list lines up with nothing.
          c.require(m.ordered_ctr_priors.size() <= m.ordered_ctr_features.size(), [&] {
              return "ordered_ctr_priors has " + num(m.ordered_ctr_priors.size()) +
                     " entries but ordered_ctr_features has " + num(m.ordered_ctr_features.size());
          }) &&
          same_count(c, "ordered_ctr_pair_maps", m.ordered_ctr_pair_maps.size(), "ordered_ctr_pair_features",
                     m.ordered_ctr_pair_features.size()) &&
          same_count(c, "ordered_ctr_pair_count_maps", m.ordered_ctr_pair_count_maps.size(),
                     "ordered_ctr_pair_features", m.ordered_ctr_pair_features.size()) &&
          same_count(c, "ordered_ctr_triple_maps", m.ordered_ctr_triple_maps.size(), "ordered_ctr_triple_features",
                     m.ordered_ctr_triple_features.size()) &&
          same_count(c, "ordered_ctr_triple_count_maps", m.ordered_ctr_triple_count_maps.size(),
                     "ordered_ctr_triple_features", m.ordered_ctr_triple_features.size())))
        return c.reason();
    if (!check_fold_evidence(c, m)) return c.reason();
    if (!m.trees.empty() && m.binned) {
        // Tables producing more columns than the bins hold leave no raw
        // width; prediction refuses such a model before it widens a row.
        const uint64_t derived = derived_column_count(m), materialised = m.binned->n_raw_features;
        // With 12 materialised columns and 4 derived ones, the tables may name columns 0 to 7. If
        // there were 15 derived ones, 12 - 15 would wrap, so the smaller of n_features and 12
        // serves as the bound instead.
        const uint64_t in = derived <= materialised ? materialised - derived
                                                    : std::min(m.n_features, materialised);
        // pairs_below loops over the columns of each entry, so single columns are wrapped in
        // one-element arrays and the pairs are copied into two-element ones. The triples and
        // tuples can be looped over as they are.
        std::vector<std::array<uint64_t, 1>> singles;
        for (uint64_t f : m.ordered_ctr_features) singles.push_back({f});
        std::vector<std::array<uint64_t, 2>> num_pairs, cat_pairs, ctr_pairs;
        for (auto [a, b] : m.numeric_interaction_pairs) num_pairs.push_back({a, b});
        for (auto [a, b] : m.categorical_interaction_pairs) cat_pairs.push_back({a, b});
        for (auto [a, b] : m.ordered_ctr_pair_features) ctr_pairs.push_back({a, b});
        if (!(pairs_below(c, "numeric_interaction_pairs", num_pairs, in) &&
              pairs_below(c, "categorical_interaction_pairs", cat_pairs, in) &&
              pairs_below(c, "ordered_ctr_features", singles, in) &&
              pairs_below(c, "ordered_ctr_pair_features", ctr_pairs, in) &&
              pairs_below(c, "ordered_ctr_triple_features", m.ordered_ctr_triple_features, in) &&
              pairs_below(c, "cfe_tuples", m.cfe_tuples, in)))
            return c.reason();
    }
    // Only the number of lists is compared, not the lengths of the lists inside.
    if (!c.require(m.vertical_prior.edges.size() == m.vertical_prior.effects.size(), [&] {
            return "vertical_prior has " + num(m.vertical_prior.edges.size()) + " edge lists but " +
                   num(m.vertical_prior.effects.size()) + " effect lists";
        }))
        return c.reason();
    // Reached with no failure recorded, so the text is empty and the model is accepted.
    return c.reason();
}

}  // namespace korvane::persist
