/*
 * Clears the model's ordered-statistic fields on a fit and returns an empty column list when the
 * model uses no such statistics. The fit resets first and looks at the settings second, so nothing
 * from an earlier fit survives, even when the call ends in std::logic_error. The apply side goes
 * by the stored tables alone and never reads the settings.
 */
#include "features/categorical_stats.hpp"

#include <stdexcept>
#include <string>

namespace korvane {

namespace {

[[noreturn]] void not_built(const char* what) {
    throw std::logic_error(std::string(what) + " are not built yet");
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
    // With the option off or zero top features, the cleared fields and the empty list are the
    // complete result.
    if (m.ordered_ctr && m.ordered_ctr_top_features != 0) not_built("ordered target statistics");
    return {};
}

DerivedColumns apply_ordered_ctr(const KorvaneModel& m, std::span<const double>, uint64_t,
                                 uint64_t) {
    if (!m.ordered_ctr_features.empty()) columns_not_built("ordered_ctr_features");
    if (!m.ordered_ctr_pair_features.empty()) columns_not_built("ordered_ctr_pair_features");
    if (!m.ordered_ctr_triple_features.empty()) columns_not_built("ordered_ctr_triple_features");
    return {};
}

}  // namespace korvane
