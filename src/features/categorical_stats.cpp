#include "features/categorical_stats.hpp"

#include <stdexcept>
#include <string>

namespace korvane {

namespace {

[[noreturn]] void not_built(const char* what) {
    throw std::logic_error(std::string(what) + " are not built yet");
}

bool any_categorical(const KorvaneModel& m, uint64_t n_features) {
    for (uint64_t f = 0; f < n_features && f < m.cat_features.size(); ++f)
        if (m.cat_features[f]) return true;
    return false;
}

[[noreturn]] void columns_not_built(const char* table) {
    throw std::logic_error(std::string("prediction columns from the model's ") + table +
                           " are not built yet");
}

}  // namespace

DerivedColumns fit_ordered_ctr(KorvaneModel& m, std::span<const double>, std::span<const double>,
                               uint64_t, uint64_t) {
    m.ordered_ctr_prior = 0.0;
    m.ordered_ctr_features.clear();
    m.ordered_ctr_priors.clear();
    m.ordered_ctr_maps.clear();
    m.ordered_ctr_count_maps.clear();
    m.ordered_ctr_pair_features.clear();
    m.ordered_ctr_pair_maps.clear();
    m.ordered_ctr_pair_count_maps.clear();
    m.ordered_ctr_triple_features.clear();
    m.ordered_ctr_triple_maps.clear();
    m.ordered_ctr_triple_count_maps.clear();
    if (m.ordered_ctr && m.ordered_ctr_top_features != 0) not_built("ordered target statistics");
    return {};
}

bool cfe_would_fit(const KorvaneModel& m, uint64_t n_rows, uint64_t n_features) {
    return m.cat_fold_evidence && n_rows >= 40 && any_categorical(m, n_features);
}

DerivedColumns fit_cfe(KorvaneModel& m, std::span<const double>, std::span<const double>,
                       uint64_t n_rows, uint64_t n_features) {
    m.cfe_tuples.clear();
    m.cfe_tables.clear();
    m.cfe_prior.clear();
    m.cfe_n_out = 0;
    if (cfe_would_fit(m, n_rows, n_features)) not_built("categorical fold evidence statistics");
    return {};
}

DerivedColumns apply_ordered_ctr(const KorvaneModel& m, std::span<const double>, uint64_t,
                                 uint64_t) {
    if (!m.ordered_ctr_features.empty()) columns_not_built("ordered_ctr_features");
    if (!m.ordered_ctr_pair_features.empty()) columns_not_built("ordered_ctr_pair_features");
    if (!m.ordered_ctr_triple_features.empty()) columns_not_built("ordered_ctr_triple_features");
    return {};
}

DerivedColumns apply_cfe(const KorvaneModel& m, std::span<const double>, uint64_t, uint64_t) {
    if (!m.cfe_tuples.empty()) columns_not_built("cfe_tuples");
    return {};
}

DerivedColumns apply_cfe_residual(const KorvaneModel& m, std::span<const double>, uint64_t,
                                  uint64_t) {
    if (!m.cfe_resid_tables.empty()) columns_not_built("cfe_resid_tables");
    return {};
}

}  // namespace korvane
