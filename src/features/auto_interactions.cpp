/*
 * Chooses feature pairs with the help of a short boosting run and appends one column per pair to
 * the training bins. The run sees only the raw columns; its trees yield pair scores and are then
 * dropped. Product columns are appended first and hashed ones after them, and the model stores
 * each group's pairs and edges in the same order, so pair i matches edge list i. Appending a
 * column must extend the per-column lists of the binned data together with the feature counts.
 */
#include "features/auto_interactions.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "boost/base_scores.hpp"
#include "data/bin_rows.hpp"
#include "data/bin_rule.hpp"
#include "data/binning.hpp"
#include "features/interaction_pairs.hpp"
#include "features/interaction_values.hpp"
#include "features/preliminary_tree.hpp"
#include "numeric/row_weights.hpp"
#include "tree/score_update.hpp"

namespace korvane {

namespace {

// Step of each preliminary tree: a fixed damping, not the model's rate.
constexpr double PRELIMINARY_STEP = 0.3;

// The starting score on the scale of the loss: a binary mean of 0.25 gives ln(0.25 / 0.75) =
// -1.099. The clamp keeps the logarithm finite when all binary targets are the same. n_rows must
// not be 0; preliminary_trees returns before the call in that case.
double start_score(const std::string& task, std::span<const double> y, uint64_t n_rows,
                   std::span<const double> weights) {
    double sum = 0.0;
    for (uint64_t i = 0; i < n_rows; ++i) sum += y[i];
    const double m = weights.empty() ? sum / double(n_rows) : weighted_mean(y, weights, n_rows);
    if (task == "binary") {
        const double p = std::clamp(m, 1e-6, 0.999999);
        return std::log(p / (1.0 - p));
    }
    if (task == "poisson") return poisson_start_margin(m);
    return m;
}

// Gradient and hessian of the preliminary run's loss at score s.
void preliminary_gradients(const std::string& task, double huber_delta, std::span<const double> s,
                           std::span<const double> y, std::span<double> g, std::span<double> h) {
    const bool binary = task == "binary", poisson = task == "poisson";
    const bool huber = task == "regression" && huber_delta > 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (binary) {
            const double p = 1.0 / (1.0 + std::exp(-s[i]));
            g[i] = p - y[i];
            // Without the floor a large score would round p to 1 and the hessian to 0.
            h[i] = std::max(p * (1.0 - p), 1e-16);
        } else if (poisson) {
            // Without the cap, exp overflows to infinity for scores above about 709.
            const double mu = std::min(std::exp(s[i]), 1e15);
            g[i] = mu - y[i];
            h[i] = std::max(mu, 1e-16);
        } else if (huber && !(std::fabs(s[i] - y[i]) <= huber_delta)) {
            // Outside the delta the slope is constant: with delta 1, s = 4 and y = 0, g is 1 and h
            // is 1 / 4. The negated test above also sends a NaN difference here, so g stays NaN
            // rather than taking a sign.
            const double d = s[i] - y[i];
            g[i] = std::isnan(d) ? d : (d > 0 ? huber_delta : -huber_delta);
            h[i] = huber_delta / std::fabs(d);
        } else {
            g[i] = s[i] - y[i];
            h[i] = 1.0;
        }
    }
}

// The trees of the preliminary run on every row and column of `binned`,
// each row's derivatives multiplied by its weight as in the rounds.
std::vector<DecisionTree> preliminary_trees(const KorvaneModel& m, const BinnedData& binned,
                                            std::span<const double> y, uint64_t n_rows, uint64_t rounds,
                                            std::span<const double> weights) {
    std::vector<DecisionTree> trees;
    if (rounds == 0 || n_rows == 0) return trees;
    std::vector<double> score(n_rows, start_score(m.task, y, n_rows, weights)), g(n_rows), h(n_rows);
    std::vector<uint32_t> rows(n_rows);
    std::iota(rows.begin(), rows.end(), uint32_t{0});
    const std::vector<uint8_t> mask(binned.n_features, 1);
    PreliminaryTreeSettings s;
    s.lambda = m.lambda_reg;
    s.gamma = m.gamma;
    s.min_child_weight = m.min_child_weight;
    s.max_depth = std::min<uint64_t>(m.max_depth, 6);
    for (uint64_t r = 0; r < rounds; ++r) {
        preliminary_gradients(m.task, m.huber_delta, score, y.first(n_rows), g, h);
        if (!weights.empty())
            for (uint64_t i = 0; i < n_rows; ++i) {
                const double w = row_weight(weights, i);
                // A zero weight sets 0 outright, since 0 times a NaN or infinite gradient would be
                // NaN.
                g[i] = w == 0.0 ? 0.0 : w * g[i];
                h[i] *= w;
            }
        s.seed = m.seed + r;
        trees.push_back(grow_preliminary_tree(binned, g, h, rows, mask, s));
        // The scores must move before the next round, whose gradients are taken from them.
        add_tree_predictions_binned(trees.back(), binned, score, PRELIMINARY_STEP);
    }
    return trees;
}

}  // namespace

// With 100 rounds asked for, 4,999 rows give 15 and 5,000 give 6; a request for 3 stays 3.
uint64_t preliminary_round_count(uint64_t n_rounds, uint64_t n_rows) {
    return std::min<uint64_t>(n_rounds, n_rows < 5000 ? 15 : 6);
}

std::vector<double> append_hash_column(BinnedData& data, std::span<const double> values) {
    std::vector<double> levels;
    // NaN has no place in the order that sort needs, so missing values are left out first.
    for (double v : values)
        if (!std::isnan(v)) levels.push_back(v);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    if (levels.empty()) levels.push_back(0.0);
    std::vector<uint16_t> bins(values.size());
    uint32_t present = 0;
    for (std::size_t r = 0; r < values.size(); ++r) {
        bins[r] = category_bin(values[r], levels);
        if (bins[r] != MISSING_BIN) ++present;
    }
    const bool has_missing = present < values.size();
    // Emptied because only the column-wise bin_indices gains the new column below; row-wise bins
    // would lack it.
    data.row_major_bins.clear();
    data.bin_indices.insert(data.bin_indices.end(), bins.begin(), bins.end());
    data.bin_edges.push_back(levels);
    data.is_categorical.push_back(true);
    data.feature_has_missing.push_back(has_missing);
    data.feature_non_missing_count.push_back(present);
    push_non_missing_column(data, bins, has_missing);
    ++data.n_features;
    ++data.n_raw_features;
    return levels;
}

void add_auto_interaction_features(KorvaneModel& m, BinnedData& binned, std::span<const double> x,
                                   std::span<const double> y, uint64_t n_rows, uint64_t n_features,
                                   uint64_t n_rounds, std::span<const double> weights) {
    // Cleared before the early returns, so a model that is fitted again without interactions keeps
    // no pairs from before.
    m.numeric_interaction_pairs.clear();
    m.numeric_interaction_edges.clear();
    m.categorical_interaction_pairs.clear();
    m.categorical_interaction_edges.clear();
    m.sumdiff_pairs.clear();
    m.sumdiff_edges.clear();
    m.feature_usage_ema.clear();
    if (!m.auto_interactions && !m.auto_cat_interactions) return;

    std::vector<uint64_t> numeric, categorical;
    for (uint64_t f = 0; f < n_features; ++f)
        (f < m.cat_features.size() && m.cat_features[f] ? categorical : numeric).push_back(f);
    // A product column of a monotone-constrained column would let the trees
    // follow the column out of its order: such columns take no part in one.
    std::erase_if(numeric, [&](uint64_t f) { return f < m.monotone_constraints.size() && m.monotone_constraints[f] != 0; });
    // The same k goes to the numeric and to the categorical choice, so it is not a joint limit.
    const uint64_t k = m.max_interaction_features == 0 ? 10 : m.max_interaction_features;
    const bool numeric_on = m.auto_interactions && numeric.size() >= 2;
    // Hashed pairs need a classification-like target.
    const bool categorical_on = m.auto_cat_interactions && categorical.size() >= 2 &&
                                m.task != "regression" && m.task != "poisson";
    if (!numeric_on && !categorical_on) return;

    // Must run before anything is appended, so that feature numbers in the trees are those of the
    // raw columns.
    const std::vector<DecisionTree> trees =
        preliminary_trees(m, binned, y, n_rows, preliminary_round_count(n_rounds, n_rows), weights);
    const TreePairStats stats = tree_pair_statistics(trees, n_features);

    if (m.auto_interactions) {
        const U64PairList pairs = merge_numeric_pairs(correlation_screen(x, y, n_rows, n_features, numeric, weights),
                                                      score_tree_pairs(stats, numeric), k);
        if (!pairs.empty()) {
            append_quantile_columns(binned, pair_value_columns(pairs, x, n_rows, n_features, interaction_product),
                                    base_bin_count(m.num_bins, n_rows));
            // The new edge lists are the last ones, one per pair: with 10 raw columns and 3 pairs,
            // bin_edges 10 to 12 are copied.
            m.numeric_interaction_edges.assign(binned.bin_edges.end() - static_cast<std::ptrdiff_t>(pairs.size()),
                                               binned.bin_edges.end());
            m.numeric_interaction_pairs = pairs;
        }
    }
    if (categorical_on) {
        const U64PairList pairs = pick_categorical_pairs(score_tree_pairs(stats, categorical), k);
        // append_hash_column returns the levels, so they are stored in pair order, while the
        // columns themselves follow the product columns.
        for (const auto& column : pair_value_columns(pairs, x, n_rows, n_features, interaction_hash))
            m.categorical_interaction_edges.push_back(append_hash_column(binned, column));
        m.categorical_interaction_pairs = pairs;
    }
}

}  // namespace korvane
