#include "predict/predict_rows.hpp"

#include "predict/vertical_prior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "data/bin_rows.hpp"
#include "data/bin_rule.hpp"
#include "data/virtual_column.hpp"
#include "platform/parallel.hpp"
#include "platform/phase_timers.hpp"
#include "predict/predict_raw.hpp"
#include "predict/predict_soft.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Rows per parallel task: enough work per task to amortise scheduling,
// small enough to balance 8+ threads on a few thousand rows.
constexpr std::size_t kRowChunk = 256;

[[noreturn]] void bad_model(uint64_t tree, const std::string& what) {
    throw std::logic_error("prediction: tree " + std::to_string(tree) + ": " + what);
}

bool any_node(const DecisionTree& t, auto&& pred) {
    for (uint64_t n = 0; n < t.split_features.size(); ++n)
        if (pred(n)) return true;
    return false;
}

bool has_oblique(const DecisionTree& t) {
    for (uint32_t f : t.oblique_features)
        if (f != NO_FEATURE) return true;
    return any_node(t, [&](uint64_t n) { return bool(t.is_oblique_split[n]); });
}

bool has_cat_pair(const DecisionTree& t) {
    for (uint32_t f : t.cat_pair_feat2)
        if (f != NO_FEATURE) return true;
    return false;
}

bool has_lookup(const DecisionTree& t) {
    for (const auto& l : t.cat_lookups)
        if (l) return true;
    return false;
}

// Every per-node column covers every node and every child id lies after its
// parent and inside the tree, so every walk ends within the node count.
void check_tree(const DecisionTree& t, uint64_t index) {
    const uint64_t n = t.split_features.size();
    if (n == 0) bad_model(index, "no nodes");
    if (t.split_bins.size() < n || t.values.size() < n || t.left_children.size() < n ||
        t.right_children.size() < n || t.missing_goes_left.size() < n ||
        t.is_oblique_split.size() < n || t.is_cat_split.size() < n ||
        t.cat_left_masks.size() < n || t.oblique_thresholds.size() < n)
        bad_model(index, "node columns shorter than the node count");
    const uint64_t pairs = t.cat_pair_feat2.size();
    if (t.cat_pair_bucket_map_a.size() < pairs || t.cat_pair_bucket_map_b.size() < pairs ||
        t.cat_pair_cell_mask.size() < pairs || t.cat_pair_k_buckets.size() < pairs)
        bad_model(index, "category-pair columns shorter than the pair features");
    for (uint64_t v = 0; v < n; ++v) {
        if (t.split_features[v] == LEAF_FEATURE) continue;
        uint64_t l = t.left_children[v], r = t.right_children[v];
        if (l <= v || r <= v || l >= n || r >= n) bad_model(index, "child id out of order or range");
    }
}

// Trees evaluated on bin matrices may only name features of the matrix.
void check_tree_features(const DecisionTree& t, uint64_t index, uint64_t n_features) {
    auto check = [&](uint64_t f) {
        if (f != NO_FEATURE && f >= n_features) bad_model(index, "feature past the model's columns");
    };
    for (uint64_t v = 0; v < t.split_features.size(); ++v) {
        uint32_t f = t.split_features[v];
        if (f == LEAF_FEATURE || f == SCORE_SPLIT_FEATURE) continue;
        check(f);
        if (v < t.cat_pair_feat2.size()) check(t.cat_pair_feat2[v]);
    }
    for (uint32_t f : t.oblique_features) check(f);
    for (const auto& l : t.cat_lookups)
        if (l) {
            check(l->feature);
            check(l->feature2);
            check(l->feature3);
        }
}

// Derived columns are computed from the row: every column they read must be
// inside it.
void check_derived_columns(const BinnedData& binned, uint64_t width) {
    for (const VirtualFeatureDef& def : binned.virtual_defs) {
        const VirtualInputs in = virtual_feature_inputs(def);
        const uint64_t widest = *std::max_element(in.columns.begin(), in.columns.begin() + in.count);
        if (widest >= width)
            throw std::invalid_argument("prediction: rows are narrower than the columns a derived feature reads");
    }
}

// Whether the rows hold every column of the model but its virtual ones
// (which prediction rows never hold): those are then computed from the row.
bool rows_lack_only_virtual_columns(const BinnedData& binned, uint64_t width) {
    return !binned.virtual_defs.empty() && binned.virtual_first_id == width &&
           binned.n_features == width + binned.virtual_defs.size();
}

// Whether every split of a tree is a plain numeric threshold, whatever its
// leaves hold: such a tree routes each row to exactly one leaf.
bool routes_by_thresholds(const DecisionTree& t) {
    return !has_oblique(t) && !has_cat_pair(t) && !tree_has_score_split(t) &&
           !any_node(t, [&](uint64_t n) { return bool(t.is_cat_split[n]); });
}

// Packs the numeric-plain trees that walk row-major bins or raw rows, so
// their walks read one small record per node. A tree naming a feature
// without edges keeps its own walk (which reports the fault if reached).
// `for_bins`: the raw walks stand in for bin walks, where a split on the
// last edge sends every value left, as the value's clamped bin does.
// A shrunk tree that routes by thresholds alone is packed with each leaf's
// shrunk value: its walk's result depends on the leaf reached and nothing
// else (leaf terms are not part of it).
void pack_numeric_plain_trees(PredictPlan& p, const BinnedData& binned, bool for_bins) {
    p.packed_start.assign(p.trees.size(), 0);
    std::vector<double> shrunk;
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        const bool row_bins = p.eval[i] == TreeEval::RowBinsPlain;
        const bool is_shrunk = p.eval[i] == TreeEval::Shrunk;
        if (!(row_bins || is_shrunk || p.eval[i] == TreeEval::RawPlain)) continue;
        const DecisionTree& t = p.trees[i];
        if (row_bins && !tree_is_numeric_plain(t)) continue;
        if (is_shrunk && !(routes_by_thresholds(t) && shrunk_leaf_values(t, p.tau, shrunk))) continue;
        const std::vector<double>& values = is_shrunk ? shrunk : t.values;
        const uint64_t n = t.split_features.size();
        bool packable = true;
        for (uint64_t v = 0; v < n && packable; ++v)
            packable = t.split_features[v] == LEAF_FEATURE || t.split_features[v] < binned.bin_edges.size();
        if (!packable) continue;
        p.packed_start[i] = p.packed.size();
        for (uint64_t v = 0; v < n; ++v) {
            PackedNode d{t.split_features[v], t.left_children[v], t.right_children[v], t.split_bins[v],
                         uint8_t(t.missing_goes_left[v] ? 1 : 0), values[v]};
            if (d.feature != LEAF_FEATURE) {
                const std::vector<double>& e = binned.bin_edges[d.feature];
                const std::size_t past = for_bins ? std::size_t(d.bin) + 1 : std::size_t(d.bin);
                d.value = past >= e.size() ? std::numeric_limits<double>::infinity() : e[d.bin];
            }
            p.packed.push_back(d);
        }
        p.eval[i] = row_bins ? TreeEval::RowBinsPacked : TreeEval::RawPacked;
    }
}

// Whether every tree walks raw values: each tree numeric-plain, over raw
// numeric columns with edges, where x <= edge[bin] (NaN to the missing
// side) is exactly bin(x) <= bin. Binning costs a search per column of every
// row, used by a tree or not, while a walk compares only the values it
// reaches. Rows with a categorical column keep the binned walk: their
// values bin by exact match, which a threshold does not express.
bool walks_raw_thresholds(std::span<const DecisionTree> trees, const BinnedData& binned,
                          uint64_t width) {
    for (uint64_t f = 0; f < width; ++f)
        if (f >= binned.is_categorical.size() || binned.is_categorical[f]) return false;
    for (const DecisionTree& t : trees) {
        if (!tree_is_numeric_plain(t)) return false;
        for (uint32_t f : t.split_features) {
            if (f == LEAF_FEATURE) continue;
            if (f >= binned.virtual_first_id || f >= width || f >= binned.bin_edges.size() ||
                binned.bin_edges[f].empty())
                return false;
        }
    }
    return true;
}

}  // namespace

bool tree_has_score_split(const DecisionTree& t) {
    return std::find(t.split_features.begin(), t.split_features.end(), SCORE_SPLIT_FEATURE) !=
           t.split_features.end();
}

bool tree_is_binnable(const DecisionTree& t) {
    return !has_oblique(t) && !has_cat_pair(t) && !tree_has_score_split(t) && !has_lookup(t);
}

bool tree_is_plain_for_predict(const DecisionTree& t) {
    return tree_is_binnable(t) && t.ramp_slopes.empty() && t.leaf_pair_slopes.empty() &&
           t.quad_slopes.empty();
}

bool tree_is_numeric_plain(const DecisionTree& t) {
    return tree_is_plain_for_predict(t) &&
           !any_node(t, [&](uint64_t n) { return bool(t.is_cat_split[n]); });
}

PredictPlan prepare_predict(const EnsembleView& model, const PredictInput& rows,
                            PredictMethod method, uint64_t n_trees, double tau) {
    if (!model.binned) throw std::logic_error("prediction: the model holds no training data");
    PredictPlan p;
    p.model = &model;
    p.rows = &rows;
    p.trees = model.trees.first(std::min<uint64_t>(n_trees, model.trees.size()));
    p.tau = tau;
    p.poisson = model.task == "poisson";
    // Only predict itself adds the category offsets.
    p.binary_offsets = method == PredictMethod::Predict && model.task == "binary" &&
                       !model.cat_offset_maps.empty();
    p.multiclass = model.task == "multiclass";
    if (p.multiclass) {
        if (model.n_classes == 0) throw std::logic_error("prediction: multiclass model without classes");
        p.k = model.n_classes;
        p.t = std::max<uint64_t>(model.multiclass_trees_per_class, 1);
        p.class_rate = model.learning_rate * model.multiclass_tree_lr_scale;
        p.averaging = model.prob_avg && model.multiclass_trees_per_class > 1;
        p.tree_class.resize(p.trees.size());
        for (uint64_t i = 0; i < p.trees.size(); ++i) p.tree_class[i] = (i / p.t) % p.k;
    }
    const uint64_t per_row = p.multiclass ? p.k : 1;
    if (rows.features.size() < rows.n_rows * rows.width || rows.input.size() < rows.n_rows * rows.input_width)
        throw std::invalid_argument("prediction: row matrix shorter than its shape");
    if (!rows.init_score.empty()) {
        // Checkpoints read one margin per row and ignore any surplus.
        const bool fits = method == PredictMethod::Checkpoints
                              ? rows.init_score.size() >= rows.n_rows
                              : rows.init_score.size() == rows.n_rows * per_row;
        if (!fits) throw std::invalid_argument("prediction: init_score does not hold one margin per row");
    }
    if (method == PredictMethod::Checkpoints && p.multiclass)
        throw std::invalid_argument("prediction: checkpoints are for single-output models only");
    for (uint64_t i = 0; i < p.trees.size(); ++i) check_tree(p.trees[i], i);

    const BinnedData& binned = *model.binned;
    check_derived_columns(binned, rows.width);
    const bool soft = model.soft_predict_bandwidth > 0.0 && (method == PredictMethod::Predict);
    // Rows that hold every column but the virtual ones get those binned
    // from the row, as the evaluation rows of training get them.
    const bool virtual_rows = rows_lack_only_virtual_columns(binned, rows.width);
    const uint64_t bin_width = virtual_rows ? binned.n_features : rows.width;
    const bool may_bin = (method == PredictMethod::Predict || method == PredictMethod::Truncated ||
                          method == PredictMethod::Checkpoints) &&
                         !(model.soft_predict_bandwidth > 0.0) && bin_width == binned.n_features &&
                         rows.width > 0 && rows.n_rows > 0;
    // One scale per column the trees split on, derived ones included, as
    // training tunes them.
    if (soft) p.soft_scales = soft_feature_scales(binned);

    std::vector<uint8_t> plain(p.trees.size()), binnable(p.trees.size());
    bool all_binnable = true;
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        binnable[i] = tree_is_binnable(p.trees[i]);
        plain[i] = binnable[i] && tree_is_plain_for_predict(p.trees[i]);
        all_binnable = all_binnable && binnable[i];
    }
    bool row_major = false, column_major = false, raw_for_bins = false;
    if (may_bin) {
        for (uint64_t i = 0; i < p.trees.size(); ++i) check_tree_features(p.trees[i], i, bin_width);
        if (walks_raw_thresholds(p.trees, binned, rows.width)) {
            raw_for_bins = true;
            // Numeric trees on raw columns compare each value with its
            // split's edge directly (the same decision as its bin).
        } else if (all_binnable && !virtual_rows) {
            // (The virtual columns are appended as blocks, so such rows
            // take the feature-major matrix below.)
            row_major = true;
            p.row_bins = bin_rows_row_major(rows.features, rows.n_rows, rows.width, binned.bin_edges,
                                            binned.is_categorical, binned.cat_overflow, binned.cat_demoted);
        } else {
            column_major = true;
            p.column_bins = bin_rows_feature_major(rows.features, rows.n_rows, rows.width,
                                                   binned.bin_edges, binned.is_categorical,
                                                   binned.cat_overflow, binned.cat_demoted);
            if (model.cat_lookup_smooth > 0.0)
                p.lookup_bins = bin_lookup_rows(rows.features, rows.n_rows, rows.width,
                                                binned.is_categorical, binned.bin_edges,
                                                binned.cat_overflow, binned.cat_demoted);
            if (virtual_rows)
                append_virtual_feature_bins(binned, p.column_bins,
                                            model.cat_lookup_smooth > 0.0 ? &p.lookup_bins : nullptr,
                                            rows.features, rows.n_rows, rows.width);
        }
    }

    p.eval.resize(p.trees.size());
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        const DecisionTree& tree = p.trees[i];
        const bool scored = tree_has_score_split(tree);
        const bool numeric_plain = plain[i] && tree_is_numeric_plain(tree);
        TreeEval e;
        if (row_major) {
            e = plain[i] ? TreeEval::RowBinsPlain : TreeEval::RowBins;
        } else if (column_major) {
            e = scored ? TreeEval::MatrixScored : plain[i] ? TreeEval::MatrixPlain : TreeEval::Matrix;
        } else if (scored) {
            e = TreeEval::RawScored;
        } else if (soft) {
            e = TreeEval::Soft;
        } else if (method == PredictMethod::Pruned && tau > 0.0 && !tree.node_h_sum.empty()) {
            e = TreeEval::Shrunk;
        } else {
            // The plain walk gives exactly the full walk's value on these trees.
            e = numeric_plain ? TreeEval::RawPlain : TreeEval::Raw;
        }
        p.eval[i] = e;
    }
    pack_numeric_plain_trees(p, binned, raw_for_bins);
    // The shrunk trees left (categorical, pair or oblique splits): a row
    // that meets no blend ends at one leaf, whose shrunk value is folded
    // once here; a row that blends takes the recursive walk.
    p.shrunk_start.assign(p.trees.size(), 0);
    std::vector<double> values;
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        if (p.eval[i] != TreeEval::Shrunk || !shrunk_leaf_values(p.trees[i], p.tau, values)) continue;
        p.shrunk_start[i] = p.shrunk.size();
        p.shrunk.insert(p.shrunk.end(), values.begin(), values.end());
        p.eval[i] = TreeEval::ShrunkLeaves;
    }
    return p;
}

namespace {

std::span<const double> raw_row(const PredictPlan& p, uint64_t row) {
    return p.rows->features.subspan(row * p.rows->width, p.rows->width);
}

// Walks of packed trees; the tree check of the call guarantees that child
// ids grow, so the step bound is never reached by a checked tree.
inline double packed_value_row_bins(const PackedNode* t, uint64_t n_nodes, const uint16_t* bins) {
    uint64_t n = 0;
    for (uint64_t step = 0; step < n_nodes; ++step) {
        const PackedNode& d = t[n];
        if (d.feature == LEAF_FEATURE) return d.value;
        const uint16_t b = bins[d.feature];
        const bool left = b == MISSING_BIN ? d.missing_left != 0 : b <= d.bin;
        n = left ? d.left : d.right;
    }
    malformed_tree_walk();
}

inline double packed_value_raw(const PackedNode* t, uint64_t n_nodes, const BinnedData& binned,
                               std::span<const double> row) {
    uint64_t n = 0;
    for (uint64_t step = 0; step < n_nodes; ++step) {
        const PackedNode& d = t[n];
        if (d.feature == LEAF_FEATURE) return d.value;
        const double x = raw_feature_value(binned, row, d.feature);
        const bool left = std::isnan(x) ? d.missing_left != 0 : x <= d.value;
        n = left ? d.left : d.right;
    }
    malformed_tree_walk();
}

// The shrunk walk of a tree whose leaves' shrunk values are `leaf_values`:
// the hard route to a leaf gives its folded value; a blend on the way
// gives the recursive walk from the root.
inline double shrunk_leaf_walk(const DecisionTree& tree, const double* leaf_values, const BinnedData& binned,
                               std::span<const double> row, double tau) {
    const uint64_t n_nodes = tree.split_features.size();
    uint64_t n = 0;
    for (uint64_t step = 0; step < n_nodes; ++step) {
        const RawStep s = raw_route<RawWalk::Value>(tree, n, binned, row);
        if (s == RawStep::Leaf) return leaf_values[n];
        if (s == RawStep::Blend) return tree_value_shrunk(tree, 0, binned, row, 0, tau);
        n = checked_child(tree, s == RawStep::Left ? tree.left_children[n] : tree.right_children[n]);
    }
    malformed_tree_walk();
}

// Output of tree i for a row by the evaluator the plan chose; `score` is the
// running margin that score splits route on.
inline double tree_output(const PredictPlan& p, uint64_t i, uint64_t row, double score) {
    const DecisionTree& tree = p.trees[i];
    const BinnedData& binned = *p.model->binned;
    switch (p.eval[i]) {
        case TreeEval::RowBinsPlain:
            return tree_value_row_bins_plain(tree, p.row_bins, p.rows->width, row);
        case TreeEval::RowBins:
            return tree_value_row_bins(tree, p.row_bins, p.rows->width, row);
        case TreeEval::MatrixPlain:
            return tree_value_bin_matrix_plain(tree, p.column_bins, p.rows->n_rows, row);
        case TreeEval::Matrix:
            return tree_value_bin_matrix(tree, p.column_bins, p.rows->n_rows, row, p.lookup_bins);
        case TreeEval::MatrixScored:
            return tree_value_bin_matrix_scored(tree, p.column_bins, p.rows->n_rows, row,
                                                p.lookup_bins, score);
        case TreeEval::RawPlain:
            return tree_value_raw_plain(tree, binned, raw_row(p, row));
        case TreeEval::Raw:
            return tree_value_raw(tree, 0, binned, raw_row(p, row));
        case TreeEval::RawScored:
            return tree_value_raw_scored(tree, 0, binned, raw_row(p, row), score);
        case TreeEval::Soft:
            return tree_value_soft(tree, binned, raw_row(p, row), p.soft_scales,
                                   p.model->soft_predict_bandwidth);
        case TreeEval::Shrunk:
            return tree_value_shrunk(tree, 0, binned, raw_row(p, row), 0, p.tau);
        case TreeEval::ShrunkLeaves:
            return shrunk_leaf_walk(tree, &p.shrunk[p.shrunk_start[i]], binned, raw_row(p, row), p.tau);
        case TreeEval::RowBinsPacked:
            return packed_value_row_bins(&p.packed[p.packed_start[i]], tree.split_features.size(),
                                         p.row_bins.data() + row * p.rows->width);
        case TreeEval::RawPacked:
            return packed_value_raw(&p.packed[p.packed_start[i]], tree.split_features.size(), binned,
                                    raw_row(p, row));
    }
    return 0.0;
}

double tree_weight(const PredictPlan& p, uint64_t i) {
    const auto& w = p.model->tree_weights;
    return i < w.size() ? w[i] : 1.0;
}

std::span<const double> input_row(const PredictPlan& p, uint64_t row) {
    return p.rows->input.subspan(row * p.rows->input_width, p.rows->input_width);
}

bool prior_in_force(const PredictPlan& p) {
    return p.model->vertical_prior && !p.model->vertical_prior->effects.empty();
}

// Starting margin of a single-output row: init_score, else the vertical
// prior, else the base score.
double start_margin(const PredictPlan& p, uint64_t row, bool use_init) {
    if (use_init && !p.rows->init_score.empty()) return p.rows->init_score[row];
    if (prior_in_force(p)) return vertical_prior_margin(*p.model->vertical_prior, input_row(p, row));
    return p.model->base_score;
}

void class_start(const PredictPlan& p, uint64_t row, bool use_init, std::span<double> out) {
    if (use_init && !p.rows->init_score.empty()) {
        std::copy_n(p.rows->init_score.begin() + row * p.k, p.k, out.begin());
    } else if (p.model->class_base_scores.size() == p.k) {
        std::copy_n(p.model->class_base_scores.begin(), p.k, out.begin());
    } else {
        std::fill(out.begin(), out.end(), 0.0);
    }
}

// Averaging mode: class shares normalised to sum 1, as log shares; a sum
// that is not positive and finite gives every class -ln K.
void log_shares(std::span<double> out) {
    double s = 0.0;
    for (double v : out) s += v;
    if (std::isfinite(s) && s > 0.0) {
        for (double& v : out) v = std::log(std::max(v / s, 1e-15));
    } else {
        const double u = -std::log(double(out.size()));
        for (double& v : out) v = u;
    }
}

double finish(const PredictPlan& p, double t) { return p.poisson ? std::exp(t) : t; }

// The binary category offsets added to a margin, column by column: a finite
// value adds its map's entry for its truncated key.
double add_category_offsets(const PredictPlan& p, uint64_t row, double t) {
    std::span<const double> x = input_row(p, row);
    const auto& maps = p.model->cat_offset_maps;
    for (uint64_t f = 0; f < maps.size(); ++f) {
        if (f >= x.size() || maps[f].empty() || !std::isfinite(x[f])) continue;
        auto it = maps[f].find(category_key(x[f]));
        if (it != maps[f].end()) t = t + it->second;
    }
    return t;
}

// Probability-averaging mode: each class sums its trees' raw outputs, the
// sums are divided by the trees per class, and the shares become log values.
void average_class_outputs(const PredictPlan& p, uint64_t row, std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    for (uint64_t i = 0; i < p.trees.size(); ++i)
        out[p.tree_class[i]] += tree_output(p, i, row, out[p.tree_class[i]]);
    const double inv_t = 1.0 / double(p.t);
    for (double& v : out) v *= inv_t;
    log_shares(out);
}

}  // namespace

double predict_row(const PredictPlan& p, uint64_t row) {
    double t = start_margin(p, row, true);
    const double lr = p.model->learning_rate;
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        const double v = tree_output(p, i, row, t);
        t = t + v * (tree_weight(p, i) * lr);
    }
    if (p.binary_offsets) t = add_category_offsets(p, row, t);
    return finish(p, t);
}

void predict_row_multiclass(const PredictPlan& p, uint64_t row, std::span<double> out) {
    if (p.averaging) {
        average_class_outputs(p, row, out);
        return;
    }
    class_start(p, row, true, out);
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        double& m = out[p.tree_class[i]];
        const double v = tree_output(p, i, row, m);
        m = m + v * (tree_weight(p, i) * p.class_rate);
    }
}

void predict_row_checkpoints(const PredictPlan& p, uint64_t row, std::span<const uint64_t> checkpoints,
                             std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    double t = start_margin(p, row, true);
    // A checkpoint past the last tree is the whole model, as predict_truncated has it.
    const uint64_t n_trees = p.trees.size();
    auto record = [&](uint64_t done) {
        for (uint64_t s = 0; s < checkpoints.size(); ++s)
            if (std::min(checkpoints[s], n_trees) == done) out[s] = finish(p, t);
    };
    record(0);
    const double lr = p.model->learning_rate;
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        const double v = tree_output(p, i, row, t);
        t = t + v * (tree_weight(p, i) * lr);
        record(i + 1);
    }
}

namespace {
bool masked_out(std::span<const uint8_t> mask, uint64_t i) { return i < mask.size() && mask[i] == 0; }
}  // namespace

double predict_row_masked(const PredictPlan& p, uint64_t row, std::span<const uint8_t> mask) {
    double t = start_margin(p, row, false);
    const double lr = p.model->learning_rate;
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        if (masked_out(mask, i)) continue;
        t = t + tree_output(p, i, row, t) * lr;
    }
    return t;
}

void predict_row_masked_multiclass(const PredictPlan& p, uint64_t row, std::span<const uint8_t> mask,
                                   std::span<double> out) {
    if (p.averaging) {
        // Per class: the mean output of its used trees (0 without any).
        std::fill(out.begin(), out.end(), 0.0);
        uint64_t used[64] = {};
        std::vector<uint64_t> used_heap(p.k > 64 ? p.k : 0);
        uint64_t* counts = p.k > 64 ? used_heap.data() : used;
        for (uint64_t i = 0; i < p.trees.size(); ++i) {
            if (masked_out(mask, i)) continue;
            out[p.tree_class[i]] += tree_output(p, i, row, out[p.tree_class[i]]);
            ++counts[p.tree_class[i]];
        }
        for (uint64_t c = 0; c < p.k; ++c)
            if (counts[c] > 0) out[c] /= double(counts[c]);
        log_shares(out);
        return;
    }
    class_start(p, row, false, out);
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        if (masked_out(mask, i)) continue;
        double& m = out[p.tree_class[i]];
        m = m + p.class_rate * tree_output(p, i, row, m);
    }
}

double predict_row_pruned(const PredictPlan& p, uint64_t row) {
    double t = start_margin(p, row, false);
    const double lr = p.model->learning_rate;
    for (uint64_t i = 0; i < p.trees.size(); ++i) t = t + tree_output(p, i, row, t) * lr;
    return t;
}

void predict_row_pruned_multiclass(const PredictPlan& p, uint64_t row, std::span<double> out) {
    if (p.averaging) {
        average_class_outputs(p, row, out);
        return;
    }
    class_start(p, row, false, out);
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        double& m = out[p.tree_class[i]];
        m = m + p.class_rate * tree_output(p, i, row, m);
    }
}

void leaf_indices_row(const PredictPlan& p, uint64_t row, std::span<uint32_t> out) {
    for (uint64_t i = 0; i < p.trees.size(); ++i)
        out[i] = leaf_index_raw(p.trees[i], *p.model->binned, raw_row(p, row));
}

namespace {

// Runs body(row, outputs of the row) over all rows in parallel.
template <class T, class Body>
std::vector<T> run_rows(uint64_t n_rows, uint64_t per_row, Body&& body) {
    std::vector<T> out(n_rows * per_row);
    platform::parallel_for(0, n_rows, kRowChunk, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r)
            body(r, std::span<T>(out.data() + r * per_row, per_row));
    });
    return out;
}

// Rows per block of the tree-major loop: a tree's nodes stay in the L1
// cache while the block's rows walk it, and the block's margins fit beside.
constexpr std::size_t kBlockRows = 64;

// The raw-row step of a packed node: the row's value (a derived column is
// computed from the row) against the node's threshold; NaN takes the
// missing side.
inline auto packed_raw_goes_left(const PredictPlan& p) {
    const BinnedData& binned = *p.model->binned;
    const double* x = p.rows->features.data();
    const uint64_t w = p.rows->width, virtual_from = binned.virtual_first_id;
    return [&p, &binned, x, w, virtual_from](uint64_t r, const PackedNode& d) {
        const double v = d.feature < virtual_from && d.feature < w ? x[r * w + d.feature]
                                                                   : raw_feature_value(binned, raw_row(p, r), d.feature);
        return std::isnan(v) ? d.missing_left != 0 : v <= d.value;
    };
}

// Calls apply(row, value of tree i) for the rows [lo, hi), choosing the
// evaluator once for the block; score(row) is the running margin that score
// splits route on, read before apply changes it.
template <class Score, class Apply>
void tree_over_block(const PredictPlan& p, uint64_t i, uint64_t lo, uint64_t hi, Score&& score,
                     Apply&& apply) {
    const DecisionTree& tree = p.trees[i];
    const BinnedData& binned = *p.model->binned;
    const uint64_t w = p.rows->width, n = p.rows->n_rows;
    switch (p.eval[i]) {
        case TreeEval::RowBinsPlain:
            for (uint64_t r = lo; r < hi; ++r) apply(r, tree_value_row_bins_plain(tree, p.row_bins, w, r));
            return;
        case TreeEval::RowBins:
            for (uint64_t r = lo; r < hi; ++r) apply(r, tree_value_row_bins(tree, p.row_bins, w, r));
            return;
        case TreeEval::MatrixPlain:
            for (uint64_t r = lo; r < hi; ++r) apply(r, tree_value_bin_matrix_plain(tree, p.column_bins, n, r));
            return;
        case TreeEval::RawPlain:
            for (uint64_t r = lo; r < hi; ++r) apply(r, tree_value_raw_plain(tree, binned, raw_row(p, r)));
            return;
        case TreeEval::RowBinsPacked: {
            const uint16_t* bins = p.row_bins.data();
            const PackedNode* nodes = &p.packed[p.packed_start[i]];
            packed_lockstep(nodes, tree.split_features.size(), lo, hi,
                            [&](uint64_t r, const PackedNode& d) {
                                const uint16_t b = bins[r * w + d.feature];
                                return b == MISSING_BIN ? d.missing_left != 0 : b <= d.bin;
                            },
                            [&](uint64_t r, uint32_t leaf) { apply(r, nodes[leaf].value); });
            return;
        }
        case TreeEval::RawPacked: {
            const PackedNode* nodes = &p.packed[p.packed_start[i]];
            packed_lockstep(nodes, tree.split_features.size(), lo, hi, packed_raw_goes_left(p),
                            [&](uint64_t r, uint32_t leaf) { apply(r, nodes[leaf].value); });
            return;
        }
        default:
            for (uint64_t r = lo; r < hi; ++r) apply(r, tree_output(p, i, r, score(r)));
            return;
    }
}

// Walks a packed tree for up to kLockstep rows at once, one level per
// round, so that the rows' independent node loads overlap instead of each
// row waiting on its own chain of loads.
constexpr std::size_t kLockstep = 8;

// reach(row, id of the leaf the row reached) follows each row's walk.
template <class GoesLeft, class Reach>
void packed_lockstep(const PackedNode* nodes, uint64_t n_nodes, uint64_t lo, uint64_t hi,
                     GoesLeft&& goes_left, Reach&& reach) {
    for (uint64_t r0 = lo; r0 < hi; r0 += kLockstep) {
        const uint64_t m = std::min<uint64_t>(kLockstep, hi - r0);
        uint32_t at[kLockstep] = {};
        for (uint64_t step = 0;; ++step) {
            bool moved = false;
            for (uint64_t j = 0; j < m; ++j) {
                const PackedNode& d = nodes[at[j]];
                if (d.feature == LEAF_FEATURE) continue;
                at[j] = goes_left(r0 + j, d) ? d.left : d.right;
                moved = true;
            }
            if (!moved) break;
            if (step >= n_nodes) malformed_tree_walk();
        }
        for (uint64_t j = 0; j < m; ++j) reach(r0 + j, at[j]);
    }
}

// predict_row (or its truncated form) for the rows [lo, hi), tree-major;
// `pruned`: predict_row_pruned instead (no init_score, no tree weights, no
// exponential; the plan's evaluators shrink).
void margins_block(const PredictPlan& p, uint64_t lo, uint64_t hi, bool pruned, double* out) {
    double t[kBlockRows];
    for (uint64_t r = lo; r < hi; ++r) t[r - lo] = start_margin(p, r, !pruned);
    const double lr = p.model->learning_rate;
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        const double scale = pruned ? lr : tree_weight(p, i) * lr;
        tree_over_block(
            p, i, lo, hi, [&](uint64_t r) { return t[r - lo]; },
            [&](uint64_t r, double v) { t[r - lo] = t[r - lo] + v * scale; });
    }
    for (uint64_t r = lo; r < hi; ++r) {
        double m = t[r - lo];
        if (p.binary_offsets) m = add_category_offsets(p, r, m);
        out[r] = pruned ? m : finish(p, m);
    }
}

// The checkpoints that fall after d trees, d = 0..T: indices
// index[start[d]] .. index[start[d + 1]] of the checkpoint list, in list
// order. A checkpoint past T falls after T trees: the whole model, as
// predict_truncated has it.
struct CheckpointSlots {
    std::vector<uint64_t> start;
    std::vector<uint64_t> index;
};

CheckpointSlots checkpoint_slots(std::span<const uint64_t> checkpoints, uint64_t n_trees) {
    CheckpointSlots s;
    s.start.assign(n_trees + 2, 0);
    for (uint64_t c : checkpoints) ++s.start[std::min(c, n_trees) + 1];
    for (uint64_t d = 0; d <= n_trees; ++d) s.start[d + 1] += s.start[d];
    s.index.resize(s.start[n_trees + 1]);
    std::vector<uint64_t> next(s.start.begin(), s.start.end() - 1);
    for (uint64_t j = 0; j < checkpoints.size(); ++j) s.index[next[std::min(checkpoints[j], n_trees)]++] = j;
    return s;
}

// predict_row_checkpoints for the rows [lo, hi), tree-major, writing
// checkpoint-major: checkpoint j of row r at j * n_rows + r.
void checkpoints_block(const PredictPlan& p, uint64_t lo, uint64_t hi, const CheckpointSlots& slots,
                       double* out) {
    double t[kBlockRows];
    const uint64_t n = p.rows->n_rows;
    auto record = [&](uint64_t done) {
        for (uint64_t k = slots.start[done]; k < slots.start[done + 1]; ++k) {
            double* column = out + slots.index[k] * n;
            for (uint64_t r = lo; r < hi; ++r) column[r] = finish(p, t[r - lo]);
        }
    };
    for (uint64_t r = lo; r < hi; ++r) t[r - lo] = start_margin(p, r, true);
    record(0);
    const double lr = p.model->learning_rate;
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        const double scale = tree_weight(p, i) * lr;
        tree_over_block(
            p, i, lo, hi, [&](uint64_t r) { return t[r - lo]; },
            [&](uint64_t r, double v) { t[r - lo] = t[r - lo] + v * scale; });
        record(i + 1);
    }
}

// predict_row_multiclass (`pruned`: predict_row_pruned_multiclass) for the
// rows [lo, hi), tree-major; out holds K values per row.
void class_margins_block(const PredictPlan& p, uint64_t lo, uint64_t hi, bool pruned, double* out) {
    const uint64_t k = p.k;
    auto row_out = [&](uint64_t r) { return std::span<double>(out + r * k, k); };
    for (uint64_t r = lo; r < hi; ++r) {
        if (p.averaging)
            std::fill_n(out + r * k, k, 0.0);
        else
            class_start(p, r, !pruned, row_out(r));
    }
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        const uint64_t c = p.tree_class[i];
        const double scale = p.averaging ? 1.0 : pruned ? p.class_rate : tree_weight(p, i) * p.class_rate;
        auto score = [&](uint64_t r) { return out[r * k + c]; };
        if (p.averaging)
            tree_over_block(p, i, lo, hi, score, [&](uint64_t r, double v) { out[r * k + c] += v; });
        else
            tree_over_block(p, i, lo, hi, score,
                            [&](uint64_t r, double v) { out[r * k + c] = out[r * k + c] + v * scale; });
    }
    if (p.averaging) {
        const double inv_t = 1.0 / double(p.t);
        for (uint64_t r = lo; r < hi; ++r) {
            for (double& v : row_out(r)) v *= inv_t;
            log_shares(row_out(r));
        }
    }
}

// An output that is NaN or infinite: the margin, or for "poisson" its
// exponential.
bool output_leaves_range(const PredictPlan& p, double margin) {
    return !std::isfinite(margin) || !std::isfinite(finish(p, margin));
}

// The first row of [lo, hi) whose margins leave the finite range after some
// number of trees (the fewest there), walking tree-major as the truncated
// margins do; `margins` is scratch of K values per row, `first` one count
// per row.
std::optional<NonFiniteOutput> first_non_finite_in_block(const PredictPlan& p, uint64_t lo, uint64_t hi,
                                                         double* margins, uint64_t* first) {
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    const uint64_t k = p.multiclass ? p.k : 1;
    auto check = [&](uint64_t r, uint64_t c, uint64_t done) {
        if (first[r] == kNone && output_leaves_range(p, margins[r * k + c])) first[r] = done;
    };
    for (uint64_t r = lo; r < hi; ++r) {
        first[r] = kNone;
        if (p.multiclass)
            class_start(p, r, true, std::span<double>(margins + r * k, k));
        else
            margins[r] = start_margin(p, r, true);
        for (uint64_t c = 0; c < k; ++c) check(r, c, 0);
    }
    const double lr = p.multiclass ? p.class_rate : p.model->learning_rate;
    for (uint64_t i = 0; i < p.trees.size(); ++i) {
        const uint64_t c = p.multiclass ? p.tree_class[i] : 0;
        const double scale = tree_weight(p, i) * lr;
        tree_over_block(
            p, i, lo, hi, [&](uint64_t r) { return margins[r * k + c]; },
            [&](uint64_t r, double v) {
                double& m = margins[r * k + c];
                m = m + v * scale;
                check(r, c, i + 1);
            });
    }
    for (uint64_t r = lo; r < hi; ++r)
        if (first[r] != kNone) return NonFiniteOutput{r, first[r]};
    return std::nullopt;
}

std::vector<double> run_margins(const PredictPlan& p, bool pruned = false) {
    const uint64_t per_row = p.multiclass ? p.k : 1;
    std::vector<double> out(p.rows->n_rows * per_row);
    platform::parallel_for(0, p.rows->n_rows, kBlockRows, [&](std::size_t lo, std::size_t hi) {
        if (p.multiclass)
            class_margins_block(p, lo, hi, pruned, out.data());
        else
            margins_block(p, lo, hi, pruned, out.data());
    });
    return out;
}

}  // namespace

std::vector<double> predict_ensemble(const EnsembleView& model, const PredictInput& rows) {
    const platform::PhaseTimer timer(platform::Phase::prediction);
    PredictPlan p = prepare_predict(model, rows, PredictMethod::Predict, model.trees.size());
    return run_margins(p);
}

std::vector<double> predict_ensemble_truncated(const EnsembleView& model, const PredictInput& rows,
                                               uint64_t n_trees) {
    PredictPlan p = prepare_predict(model, rows, PredictMethod::Truncated, n_trees);
    return run_margins(p);
}

std::vector<double> predict_ensemble_checkpoints(const EnsembleView& model, const PredictInput& rows,
                                                 std::span<const uint64_t> checkpoints) {
    PredictPlan p = prepare_predict(model, rows, PredictMethod::Checkpoints, model.trees.size());
    // One walk per row and tree: the margins are snapshotted as they grow,
    // straight into their checkpoint-major places.
    const CheckpointSlots slots = checkpoint_slots(checkpoints, p.trees.size());
    std::vector<double> out(checkpoints.size() * rows.n_rows, 0.0);
    platform::parallel_for(0, rows.n_rows, kBlockRows, [&](std::size_t lo, std::size_t hi) {
        checkpoints_block(p, lo, hi, slots, out.data());
    });
    return out;
}

std::vector<double> predict_ensemble_masked(const EnsembleView& model, const PredictInput& rows,
                                            std::span<const uint8_t> mask) {
    PredictPlan p = prepare_predict(model, rows, PredictMethod::Masked, model.trees.size());
    if (p.multiclass)
        return run_rows<double>(rows.n_rows, p.k, [&](uint64_t r, std::span<double> o) {
            predict_row_masked_multiclass(p, r, mask, o);
        });
    return run_rows<double>(rows.n_rows, 1, [&](uint64_t r, std::span<double> o) {
        o[0] = predict_row_masked(p, r, mask);
    });
}

std::vector<double> predict_ensemble_pruned(const EnsembleView& model, const PredictInput& rows, double tau) {
    PredictPlan p = prepare_predict(model, rows, PredictMethod::Pruned, model.trees.size(), tau);
    return run_margins(p, true);
}

std::optional<NonFiniteOutput> first_non_finite_output(const EnsembleView& model, const PredictInput& rows) {
    const PredictPlan p = prepare_predict(model, rows, PredictMethod::Truncated, model.trees.size());
    // Probability averaging turns any class sums into finite log shares.
    if (p.averaging || rows.n_rows == 0) return std::nullopt;
    const uint64_t k = p.multiclass ? p.k : 1;
    std::vector<double> margins(rows.n_rows * k);
    std::vector<uint64_t> first(rows.n_rows);
    std::vector<std::optional<NonFiniteOutput>> found((rows.n_rows + kBlockRows - 1) / kBlockRows);
    platform::parallel_for(0, rows.n_rows, kBlockRows, [&](std::size_t lo, std::size_t hi) {
        found[lo / kBlockRows] = first_non_finite_in_block(p, lo, hi, margins.data(), first.data());
    });
    for (const auto& f : found)
        if (f) return f;
    // predict itself may walk softly or add category offsets after the trees.
    const bool own_final = model.soft_predict_bandwidth > 0.0 ||
                           (model.task == "binary" && !model.cat_offset_maps.empty());
    if (!own_final) return std::nullopt;
    const std::vector<double> out = predict_ensemble(model, rows);
    for (uint64_t i = 0; i < out.size(); ++i)
        if (!std::isfinite(out[i])) return NonFiniteOutput{i / k, model.trees.size()};
    return std::nullopt;
}

std::vector<uint32_t> par_leaf_indices_rows(const EnsembleView& model, const PredictInput& rows) {
    PredictPlan p = prepare_predict(model, rows, PredictMethod::LeafIndices, model.trees.size());
    const uint64_t n_trees = p.trees.size();
    std::vector<uint32_t> out(rows.n_rows * n_trees);
    // Tree-major over blocks of rows, as the margins are: the packed trees
    // walk their rows in lockstep; the others walk the raw rows one by one.
    platform::parallel_for(0, rows.n_rows, kBlockRows, [&](std::size_t lo, std::size_t hi) {
        for (uint64_t i = 0; i < n_trees; ++i) {
            if (p.eval[i] == TreeEval::RawPacked) {
                packed_lockstep(&p.packed[p.packed_start[i]], p.trees[i].split_features.size(), lo, hi,
                                packed_raw_goes_left(p),
                                [&](uint64_t r, uint32_t leaf) { out[r * n_trees + i] = leaf; });
                continue;
            }
            for (uint64_t r = lo; r < hi; ++r)
                out[r * n_trees + i] = leaf_index_raw(p.trees[i], *p.model->binned, raw_row(p, r));
        }
    });
    return out;
}

}  // namespace korvane
