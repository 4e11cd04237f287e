#include "fit/unbuilt_pipeline_setting.hpp"

#include <algorithm>

#include "boost/unbuilt_settings.hpp"
#include "features/categorical_stats.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/unbuilt_multiclass_settings.hpp"

namespace korvane {

std::string unbuilt_pipeline_setting(const KorvaneModel& m, uint64_t n_rows, uint64_t n_features,
                                     bool has_init_score) {
    const bool binary_or_regression = m.task == "binary" || m.task == "regression";
    if (m.auto_interactions) return refuse("auto_interactions", "automatic interaction features");
    if (m.auto_cat_interactions)
        return refuse("auto_cat_interactions", "automatic categorical interaction features");
    if (m.ordered_ctr && m.ordered_ctr_top_features != 0)
        return refuse("ordered_ctr", "ordered target statistics");
    if (cfe_would_fit(m, n_rows, n_features))
        return refuse("cat_fold_evidence",
                      "categorical fold evidence (with its categorical column demotion)");
    if (m.jit_ltso_enabled && n_features >= 2)
        return refuse("jit_ltso_enabled", "the virtual-feature search");
    if (m.vertical_init && binary_or_regression && !has_init_score)
        return refuse("vertical_init", "the vertical prior");
    return {};
}

std::string unbuilt_rounds_setting(const KorvaneModel& m, const BinnedData& data, uint64_t n_rows,
                                   bool has_init_score, std::span<const double> y) {
    if (m.task == "multiclass")
        return unbuilt_multiclass_setting(m, data, class_count(y.first(std::min<uint64_t>(n_rows, y.size()))));
    return unbuilt_training_setting(m, data, n_rows, has_init_score);
}

}  // namespace korvane
