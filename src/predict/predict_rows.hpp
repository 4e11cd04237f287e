// Prediction of a whole ensemble, row by row: the starting margin, the
// evaluator each tree gets, tree weights and rates, the binary category
// offsets, the Poisson exponential, the multiclass forms, and the leaf ids.
//
// A call prepares once what every row shares (per-tree evaluators, the bin
// matrices, the soft scales) and then evaluates rows in parallel; every row
// writes only its own outputs, so no result depends on the thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/binned_data.hpp"
#include "predict/category_maps.hpp"
#include "predict/vertical_prior.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// What prediction reads of a trained model.
struct EnsembleView {
    std::span<const DecisionTree> trees;
    std::span<const double> tree_weights;  // empty: every weight 1
    double learning_rate = 0.3;
    double base_score = 0.0;
    std::span<const double> class_base_scores;
    const VerticalPrior* vertical_prior = nullptr;
    std::span<const CategoryMap> cat_offset_maps;
    std::string_view task = "regression";
    uint64_t n_classes = 0;
    uint64_t multiclass_trees_per_class = 1;
    double multiclass_tree_lr_scale = 1.0;
    bool prob_avg = false;
    double soft_predict_bandwidth = 0.0;
    double cat_lookup_smooth = 0.0;
    const BinnedData* binned = nullptr;  // the training data's edges and derived columns
};

// The rows to predict.
struct PredictInput {
    std::span<const double> features;  // n_rows x width, the model's feature rows
    uint64_t width = 0;
    std::span<const double> input;     // n_rows x input_width, before derived columns
    uint64_t input_width = 0;
    uint64_t n_rows = 0;
    std::span<const double> init_score;  // empty, or one (K for multiclass) per row
};

// How one tree is evaluated during a call.
enum class TreeEval : uint8_t {
    RowBinsPlain, RowBins,                  // row-major bins
    MatrixPlain, Matrix, MatrixScored,      // feature-major bins
    RawPlain, Raw, RawScored, Soft, Shrunk, // raw rows
    RowBinsPacked, RawPacked,               // numeric-plain trees packed for the call
    ShrunkLeaves,                           // shrunk: leaf values folded once, walk on blends
};

// One node of a numeric-plain tree packed for the hot walks of a call: the
// few fields a walk reads, side by side. A leaf holds its value in `value`;
// a split holds its raw threshold there (left when x <= value; +inf when the
// split bin is at or past the last edge, as binning clamps).
struct PackedNode {
    uint32_t feature;  // LEAF_FEATURE for a leaf
    uint32_t left;
    uint32_t right;
    uint16_t bin;
    uint8_t missing_left;
    double value;
};

// Per-tree flags.
bool tree_is_plain_for_predict(const DecisionTree& tree);  // no oblique, pair, score split, terms, lookups
bool tree_is_numeric_plain(const DecisionTree& tree);      // plain and no categorical split
bool tree_is_binnable(const DecisionTree& tree);           // no oblique, pair, score split, lookups
bool tree_has_score_split(const DecisionTree& tree);

// Which prediction method a plan serves.
enum class PredictMethod : uint8_t { Predict, Truncated, Checkpoints, Masked, Pruned, LeafIndices };

// Everything a call computes once before the rows run.
struct PredictPlan {
    const EnsembleView* model = nullptr;
    const PredictInput* rows = nullptr;
    std::span<const DecisionTree> trees;  // the trees this call evaluates
    std::vector<TreeEval> eval;           // one per tree
    std::vector<uint16_t> row_bins;       // row-major, when every tree is binnable
    std::vector<uint16_t> column_bins;    // feature-major (stride n_rows)
    std::vector<uint16_t> lookup_bins;    // feature-major lookup bins, or empty
    std::vector<double> soft_scales;
    double tau = 0.0;                     // pruned: shrink constant
    bool poisson = false;
    bool binary_offsets = false;
    bool multiclass = false;
    uint64_t k = 1;                       // classes
    uint64_t t = 1;                       // trees per class, at least 1
    double class_rate = 0.0;              // learning_rate * multiclass_tree_lr_scale
    bool averaging = false;
    std::vector<uint64_t> tree_class;     // multiclass: class of each tree
    std::vector<PackedNode> packed;       // packed trees, one after another
    std::vector<uint64_t> packed_start;   // per tree: first node in `packed`
    std::vector<double> shrunk;           // ShrunkLeaves trees: per node, one tree after another
    std::vector<uint64_t> shrunk_start;   // per tree: first node in `shrunk`
};

// Prepares a call over the first n_trees trees (all of them when larger).
PredictPlan prepare_predict(const EnsembleView& model, const PredictInput& rows,
                            PredictMethod method, uint64_t n_trees, double tau = 0.0);

// Per-row bodies. Single-output bodies return the row's value; multiclass
// bodies write K values to `out`.
double predict_row(const PredictPlan& plan, uint64_t row);
void predict_row_multiclass(const PredictPlan& plan, uint64_t row, std::span<double> out);
void predict_row_checkpoints(const PredictPlan& plan, uint64_t row,
                             std::span<const uint64_t> checkpoints, std::span<double> out);
double predict_row_masked(const PredictPlan& plan, uint64_t row, std::span<const uint8_t> mask);
void predict_row_masked_multiclass(const PredictPlan& plan, uint64_t row,
                                   std::span<const uint8_t> mask, std::span<double> out);
double predict_row_pruned(const PredictPlan& plan, uint64_t row);
void predict_row_pruned_multiclass(const PredictPlan& plan, uint64_t row, std::span<double> out);
void leaf_indices_row(const PredictPlan& plan, uint64_t row, std::span<uint32_t> out);

// Whole calls, rows in parallel. Single output gives n_rows values,
// multiclass n_rows x K row-major.
std::vector<double> predict_ensemble(const EnsembleView& model, const PredictInput& rows);
std::vector<double> predict_ensemble_truncated(const EnsembleView& model, const PredictInput& rows,
                                               uint64_t n_trees);
// len(checkpoints) x n_rows, checkpoint-major; single output only. An
// init_score needs at least one margin per row.
std::vector<double> predict_ensemble_checkpoints(const EnsembleView& model, const PredictInput& rows,
                                                 std::span<const uint64_t> checkpoints);
std::vector<double> predict_ensemble_masked(const EnsembleView& model, const PredictInput& rows,
                                            std::span<const uint8_t> mask);
std::vector<double> predict_ensemble_pruned(const EnsembleView& model, const PredictInput& rows,
                                            double tau);
// Where the outputs leave the finite range: the lowest row whose margin
// (for "poisson" also its exponential, for "multiclass" any class margin)
// is NaN or infinite after the first n_trees trees, for any n_trees from 0
// to all (the fewest such n_trees), as predict_truncated and
// predict_checkpoints offer; then predict's own final output, when a soft
// walk or category offsets make it differ. Probability averaging never
// leaves the range.
struct NonFiniteOutput {
    uint64_t row = 0;
    uint64_t n_trees = 0;
};
std::optional<NonFiniteOutput> first_non_finite_output(const EnsembleView& model, const PredictInput& rows);

// n_rows x n_trees leaf ids, row-major.
std::vector<uint32_t> par_leaf_indices_rows(const EnsembleView& model, const PredictInput& rows);

}  // namespace korvane
