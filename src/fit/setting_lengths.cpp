#include "fit/setting_lengths.hpp"

#include "multiclass/class_labels.hpp"

namespace korvane {

namespace {

std::string entries_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

std::string per_column(const char* name, std::size_t entries, uint64_t n_columns) {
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
    return has + "task \"" + m.task +
           "\" has no classes (only \"binary\" and \"multiclass\" read it)";
}

}  // namespace

std::string setting_length_refusal(const KorvaneModel& m, uint64_t n_columns, std::span<const double> y) {
    for (std::string refused : {per_column("cat_features", m.cat_features.size(), n_columns),
                                per_column("monotone_constraints", m.monotone_constraints.size(), n_columns),
                                per_column("feature_gain_prior", m.feature_gain_prior.size(), n_columns),
                                per_class(m, y)})
        if (!refused.empty()) return refused;
    return {};
}

}  // namespace korvane
