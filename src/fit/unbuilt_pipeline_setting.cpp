#include "fit/unbuilt_pipeline_setting.hpp"

#include <algorithm>

#include "boost/unbuilt_settings.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/unbuilt_multiclass_settings.hpp"

namespace korvane {

// Every derived-feature phase is built; the hook stays for the next one.
std::string unbuilt_pipeline_setting(const KorvaneModel& /*model*/, uint64_t /*n_rows*/,
                                     uint64_t /*n_features*/, bool /*has_init_score*/) {
    return {};
}

std::string unbuilt_rounds_setting(const KorvaneModel& m, const BinnedData& data, uint64_t n_rows,
                                   bool has_init_score, std::span<const double> y) {
    if (m.task == "multiclass")
        return unbuilt_multiclass_setting(m, data, class_count(y.first(std::min<uint64_t>(n_rows, y.size()))));
    return unbuilt_training_setting(m, data, n_rows, has_init_score);
}

}  // namespace korvane
