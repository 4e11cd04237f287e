/*
 * Checks that per-column and per-class settings match the training data, and answers with a
 * message that is empty when nothing is refused. Column settings are judged by length alone. Class
 * weights go through two stages: first their count against the task and labels, then their values
 * together with the sample weights. The first refusal found is the one returned.
 */
#include "fit/setting_lengths.hpp"

#include <cmath>

#include "multiclass/class_labels.hpp"
#include "platform/decimal.hpp"

namespace korvane {

namespace {

std::string entries_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

std::string per_column(const char* name, std::size_t entries, uint64_t n_columns) {
    // No entries means the setting was not given, which is accepted for any width. Three entries
    // for one column give "has 3 entries but x has 1 column".
    if (entries == 0 || entries == n_columns) return {};
    return std::string(name) + " has " + entries_text(entries) + " but x has " + std::to_string(n_columns) +
           (n_columns == 1 ? " column" : " columns");
}

std::string per_class(const KorvaneModel& m, std::span<const double> y) {
    const std::size_t entries = m.class_weights.size();
    if (entries == 0) return {};
    const std::string has = "class_weights has " + entries_text(entries) + " but ";
    if (m.task == "binary")
        return entries == 2 ? std::string() : has + "\"binary\" has 2 classes (negative, positive)";
    if (m.task == "multiclass") {
        const uint64_t k = class_count(y);
        return entries == k ? std::string() : has + "the labels have " + std::to_string(k) + " classes";
    }
    // Reached only with a non-empty list, so other tasks refuse class weights of any length.
    return has + "task \"" + m.task +
           "\" has no classes (only \"binary\" and \"multiclass\" read it)";
}

// The class of a training row as the rounds weigh it: "binary" labels
// above 0.5 are positive, "multiclass" labels are truncated class numbers.
uint64_t weighed_class(const KorvaneModel& m, double label) {
    return m.task == "binary" ? uint64_t(label > 0.5) : class_of_label(label);
}

// Entries that fit the classes, checked as sample weights are: a NaN,
// infinite or negative weight would be a loss nobody can minimise, and
// weights that leave no row weighing anything leave nothing to train on.
std::string class_weight_values(const KorvaneModel& m, std::span<const double> y,
                                std::span<const double> sample_weight) {
    const std::vector<double>& cw = m.class_weights;
    if (cw.empty()) return {};
    bool any_positive = false;
    for (std::size_t c = 0; c < cw.size(); ++c) {
        // The test is negated as a whole so that NaN, which fails isfinite, is refused along with
        // infinities and negative values.
        if (!(std::isfinite(cw[c]) && cw[c] >= 0.0))
            return "class_weights entry " + std::to_string(c) + " is " + platform::float_text(cw[c]) +
                   "; weights must be finite and non-negative";
        any_positive = any_positive || cw[c] > 0.0;
    }
    if (!any_positive) return "class_weights is 0 for every class; at least one weight must be positive";
    for (std::size_t i = 0; i < y.size(); ++i) {
        const uint64_t c = weighed_class(m, y[i]);
        // A row past the end of a non-empty sample_weight, or one whose weight is NaN, counts as
        // weighing nothing.
        const bool row_weighs = sample_weight.empty() || (i < sample_weight.size() && sample_weight[i] > 0.0);
        // One row with positive class and sample weights is enough, so the scan stops there. With
        // binary weights {0, 1} and labels all 0, no row qualifies and the setting is refused
        // below.
        if (c < cw.size() && cw[c] > 0.0 && row_weighs) return {};
    }
    // Without rows the scan proves nothing, so valid weights are accepted.
    if (y.empty()) return {};
    if (!sample_weight.empty())
        return "class_weights and sample_weight weigh every row 0; at least one row's weight must be positive";
    return "class_weights is 0 for every class of y; at least one row's weight must be positive";
}

}  // namespace

std::string class_weight_refusal(const KorvaneModel& m, std::span<const double> y,
                                 std::span<const double> sample_weight) {
    // The count check goes first: once it passes, non-empty weights belong to "binary" or
    // "multiclass", the two cases weighed_class tells apart.
    if (std::string refused = per_class(m, y); !refused.empty()) return refused;
    return class_weight_values(m, y, sample_weight);
}

std::string setting_length_refusal(const KorvaneModel& m, uint64_t n_columns, std::span<const double> y,
                                   std::span<const double> sample_weight) {
    // The list is built before the loop starts, so all four checks run even when the first
    // refuses; their order only decides which message is returned.
    for (std::string refused : {per_column("cat_features", m.cat_features.size(), n_columns),
                                per_column("monotone_constraints", m.monotone_constraints.size(), n_columns),
                                per_column("feature_gain_prior", m.feature_gain_prior.size(), n_columns),
                                class_weight_refusal(m, y, sample_weight)})
        if (!refused.empty()) return refused;
    return {};
}

}  // namespace korvane
