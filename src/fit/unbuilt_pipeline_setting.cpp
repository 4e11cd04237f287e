#include "fit/unbuilt_pipeline_setting.hpp"

#include "boost/unbuilt_settings.hpp"
#include "features/categorical_stats.hpp"

namespace korvane {

std::string unbuilt_pipeline_setting(const KorvaneModel& m, uint64_t n_rows, uint64_t n_features,
                                     bool has_init_score) {
    const bool binary_or_regression = m.task == "binary" || m.task == "regression";
    if (m.task == "multiclass")
        return refuse("task='multiclass'", "the multiclass rounds") +
               ": multiclass training is not available yet";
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

}  // namespace korvane
