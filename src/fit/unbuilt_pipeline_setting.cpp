#include "fit/unbuilt_pipeline_setting.hpp"

#include <algorithm>

#include "boost/unbuilt_settings.hpp"
#include "features/categorical_stats.hpp"
#include "features/fold_evidence.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/unbuilt_multiclass_settings.hpp"

namespace korvane {

std::string unbuilt_pipeline_setting(const KorvaneModel& m, uint64_t /*n_rows*/, uint64_t /*n_features*/,
                                     bool /*has_init_score*/) {
    if (m.auto_interactions) return refuse("auto_interactions", "automatic interaction features");
    if (m.auto_cat_interactions)
        return refuse("auto_cat_interactions", "automatic categorical interaction features");
    return {};
}

std::string unbuilt_rounds_setting(const KorvaneModel& m, const BinnedData& data, uint64_t n_rows,
                                   bool has_init_score, std::span<const double> y) {
    if (m.task == "multiclass")
        return unbuilt_multiclass_setting(m, data, class_count(y.first(std::min<uint64_t>(n_rows, y.size()))));
    return unbuilt_training_setting(m, data, n_rows, has_init_score);
}

namespace {

// A flagged raw column the demotion would collapse: more levels than
// `cfe_demote_min_card`, or binned numerically behind hashed lookup bins.
bool demotion_would_change(const KorvaneModel& m, const BinnedData& data, uint64_t f) {
    if (f >= m.cat_features.size() || !m.cat_features[f] || f >= data.bin_edges.size()) return false;
    const bool categorical = f < data.is_categorical.size() && data.is_categorical[f];
    const bool hashed = !categorical && f < data.cll_is_categorical.size() && data.cll_is_categorical[f];
    const uint64_t cardinality = data.bin_edges[f].size() + (categorical ? 1 : 0);
    return hashed || cardinality > m.cfe_demote_min_card;
}

}  // namespace

std::string unbuilt_cfe_followup(const KorvaneModel& m, const BinnedData& data, uint64_t n_rows,
                                 uint64_t n_features) {
    if (m.cfe_tuples.empty()) return {};
    if (m.cfe_demote_raw)
        for (uint64_t f = 0; f < n_features; ++f)
            if (demotion_would_change(m, data, f))
                return refuse("cfe_demote_raw", "the demotion of high-cardinality categorical columns") +
                       ": categorical column " + std::to_string(f) +
                       " would be demoted; cfe_demote_raw=False keeps it";
    if (m.cfe_residual_rounds > 0 && n_rows >= 80 && (m.task == "regression" || m.task == "binary"))
        return refuse("cfe_residual_rounds", "the fold-evidence residual rounds");
    return {};
}

}  // namespace korvane
