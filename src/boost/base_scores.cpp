/*
 * Works out the margin a fit starts from and resets what an earlier fit left behind.
 * set_base_scores takes the target mean first and then branches on the task: regression keeps it,
 * poisson takes its logarithm and binary turns a class probability into log-odds, while multiclass
 * ignores it and counts labels. Labels become class indices through saturating_label both there
 * and in max_finite_label, so the two agree on odd values.
 */
#include "boost/base_scores.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace korvane {

namespace {

// max(w, 0) for a finite weight, 0 otherwise.
double safe_weight(double w) { return std::isfinite(w) ? (w > 0.0 ? w : 0.0) : 0.0; }

double target_mean(std::span<const double> y, uint64_t n_rows,
                   std::optional<std::span<const double>> sample_weight) {
    if (sample_weight && n_rows > 0) {
        double sw = 0.0, swy = 0.0;
        for (uint64_t i = 0; i < n_rows; ++i) {
            double w = safe_weight((*sample_weight)[i]);
            sw += w;
            swy += w * y[i];
        }
        // Weights that sum to zero, for example all negative or NaN, fall through to the plain
        // mean instead of dividing by zero.
        if (sw > 0.0) return swy / sw;
    }
    double sum = 0.0;
    for (double v : y) sum += v;
    return sum / double(n_rows);
}

double binary_probability(const KorvaneModel& model, std::span<const double> y, uint64_t n_rows,
                          std::optional<std::span<const double>> sample_weight, double mean) {
    double p = mean;
    // With class weights the mean is replaced by a reweighted share of positives. Weights 1 and 3
    // on 80 negatives and 20 positives give 60 / (80 + 60), about 0.429, where the mean is 0.2.
    if (model.class_weights.size() >= 2) {
        // As given: training refuses weights that are not finite and >= 0.
        const double c0 = model.class_weights[0], c1 = model.class_weights[1];
        double pos = 0.0, neg = 0.0;
        if (sample_weight) {
            for (uint64_t i = 0; i < n_rows; ++i) {
                double w = safe_weight((*sample_weight)[i]);
                (y[i] > 0.5 ? pos : neg) += w;
            }
        } else {
            for (double v : y) pos += v > 0.5;
            neg = double(n_rows) - pos;
        }
        double total = c0 * neg + c1 * pos;
        if (total > 0.0) p = c1 * pos / total;
    }
    // The clamp keeps the log-odds finite when one class is absent; the start then lies near -13.8
    // or 13.8.
    if (p < 1e-6) p = 1e-6;
    if (p > 0.999999) p = 0.999999;
    return p;
}

std::vector<double> class_log_frequencies(std::span<const double> y, uint64_t n_rows) {
    uint64_t k = 1;
    if (!y.empty()) {
        uint64_t largest = 0;
        for (double v : y) largest = std::max(largest, saturating_label(v));
        // A class count past the addressable range cannot be allocated; the
        // Python layer refuses such labels before training.
        k = largest == std::numeric_limits<uint64_t>::max() ? largest : largest + 1;
    }
    // Each class starts at one count, so a class without rows still has a finite logarithm; denom
    // adds k to match. Labels 0, 0, 2 give counts 3, 1, 2 over 6, and centred scores of about
    // 0.50, -0.60 and 0.10.
    std::vector<double> counts(k, 1.0);
    for (double v : y) {
        uint64_t c = saturating_label(v);
        // Fails only for a label saturated at the largest integer, where k could not be raised
        // past it.
        if (c < k) counts[c] += 1.0;
    }
    double denom = double(n_rows) + double(k);
    double sum = 0.0;
    for (double& c : counts) {
        c = std::log(c / denom);
        sum += c;
    }
    // Centring makes the scores sum to zero; a shift common to all classes leaves softmax
    // probabilities unchanged.
    double mean = sum / double(k);
    for (double& c : counts) c -= mean;
    return counts;
}

}  // namespace

double poisson_start_margin(double mean) {
    // The floor only stands in for a mean with no logarithm (all-zero labels,
    // NaN): a positive mean below it would hold every prediction at the
    // floor, since a leaf's step -G / (H + lambda) with H near rows * mean
    // cannot move a start that far.
    return std::log(mean > 0.0 ? mean : kPoissonZeroMean);
}

std::optional<uint64_t> max_finite_label(std::span<const double> values) {
    std::optional<uint64_t> best;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        uint64_t k = saturating_label(v);
        // The optional keeps "no finite value" apart from a largest label of 0.
        if (!best || k > *best) best = k;
    }
    return best;
}

uint64_t trees_per_round(const KorvaneModel& model, uint64_t n_columns) {
    uint64_t base = std::max<uint64_t>(1, model.n_trees_per_round);
    if (!model.cyclic_features) return base;
    // A limit of 0 means every column gets its turn in the round.
    uint64_t c = model.cyclic_max_features_per_round == 0
                     ? n_columns
                     : std::min(n_columns, model.cyclic_max_features_per_round);
    c = std::max<uint64_t>(c, 1);
    // Revisits come on top of the columns, at most 16 of them: 4 columns with 40 revisit trees
    // give 20, and with the setting at 0 and a base of 1 they give 5.
    if (model.adaptive_cyclic_order && model.cyclic_feature_reuse) {
        uint64_t revisits = model.cyclic_revisit_trees != 0 ? model.cyclic_revisit_trees : base;
        c += std::min<uint64_t>(16, revisits);
    }
    return c;
}

// Settings and the base scores are not touched here. A new field that a fit fills must be reset
// here too, or it carries over into the next fit.
void clear_fitted_state(KorvaneModel& model) {
    model.trees.clear();
    model.tree_in_sample.clear();
    model.dart_tree_weights.clear();
    model.val_losses.clear();
    model.best_round = 0;
    model.n_classes = 0;
    model.multiclass_trees_per_class = 1;
    model.multiclass_tree_lr_scale = 1.0;
    model.vertical_prior = VerticalPrior{};
    model.cat_offset_maps.clear();
    model.numeric_interaction_pairs.clear();
    model.numeric_interaction_edges.clear();
    model.categorical_interaction_pairs.clear();
    model.categorical_interaction_edges.clear();
    model.sumdiff_pairs.clear();
    model.sumdiff_edges.clear();
    model.feature_usage_ema.clear();
    model.ordered_ctr_features.clear();
    model.ordered_ctr_priors.clear();
    model.ordered_ctr_maps.clear();
    model.ordered_ctr_count_maps.clear();
    model.ordered_ctr_pair_features.clear();
    model.ordered_ctr_pair_maps.clear();
    model.ordered_ctr_pair_count_maps.clear();
    model.ordered_ctr_triple_features.clear();
    model.ordered_ctr_triple_maps.clear();
    model.ordered_ctr_triple_count_maps.clear();
    model.ordered_ctr_prior = 0.0;
    model.cfe_tuples.clear();
    model.cfe_tables.clear();
    model.cfe_prior.clear();
    model.cfe_resid_tables.clear();
    model.cfe_n_out = 0;
    model.cfe_resid_prior = 0.0;
}

void set_base_scores(KorvaneModel& model, const TrainingRows& rows) {
    const std::span<const double> y = rows.y;
    const uint64_t n_rows = rows.n_rows();
    const std::optional<std::span<const double>> sample_weight = rows.weights;
    // Checked up front because the loops below index the weights by row without bounds checks.
    if (sample_weight && sample_weight->size() < n_rows)
        throw std::out_of_range("set_base_scores: weights shorter than the rows");
    double m = target_mean(y, n_rows, sample_weight);
    if (model.task == "regression") {
        model.base_score = m;
        model.class_base_scores.clear();
    } else if (model.task == "poisson") {
        model.base_score = poisson_start_margin(m);
        model.class_base_scores.clear();
    } else if (model.task == "binary") {
        double p = binary_probability(model, y, n_rows, sample_weight, m);
        model.base_score = std::log(p / (1.0 - p));
        model.class_base_scores.clear();
    } else if (model.task == "multiclass") {
        // Sample weights and class weights play no part in this start, and base_score keeps its
        // earlier value.
        model.class_base_scores = class_log_frequencies(y, n_rows);
    }
}

}  // namespace korvane
