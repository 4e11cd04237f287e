/*
 * Produces the row matrix that prediction runs on. One lookup for derived-feature tables serves
 * both the yes/no query and the builder, which throws if a table is found and otherwise returns
 * the input rows at their original width.
 */
#include "model/predict_features.hpp"

#include <stdexcept>
#include <string>

namespace korvane {

namespace {

// The first derived-feature table the model holds, or nullptr.
const char* first_derived_table(const KorvaneModel& m) {
    // The order decides which name the error reports: with ordered_ctr_features and cfe_tuples
    // both filled, the first of the two is named.
    if (!m.numeric_interaction_pairs.empty()) return "numeric_interaction_pairs";
    if (!m.categorical_interaction_pairs.empty()) return "categorical_interaction_pairs";
    if (!m.ordered_ctr_features.empty()) return "ordered_ctr_features";
    if (!m.ordered_ctr_pair_features.empty()) return "ordered_ctr_pair_features";
    if (!m.ordered_ctr_triple_features.empty()) return "ordered_ctr_triple_features";
    if (!m.cfe_tuples.empty()) return "cfe_tuples";
    if (!m.cfe_resid_tables.empty()) return "cfe_resid_tables";
    return nullptr;
}

}  // namespace

bool has_derived_feature_tables(const KorvaneModel& model) {
    return first_derived_table(model) != nullptr;
}

WidenedRows build_predict_features(const KorvaneModel& model, std::span<const double> x,
                                   uint64_t n_rows, uint64_t c) {
    if (const char* table = first_derived_table(model))
        throw std::logic_error(std::string("prediction rows widened by derived columns (") + table +
                               ") are not built yet");
    WidenedRows out;
    out.width = c;
    // x must hold at least n_rows * c values, as nothing checks it here; 3 rows of 4 columns read
    // the first 12.
    out.values.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n_rows * c));
    return out;
}

}  // namespace korvane
