// Residual focus: rows with large gradients relative to the median absolute
// gradient get their gradient (and, by mode, hessian) scaled up, at most to
// the configured maximum.
#pragma once

#include <span>
#include <string_view>

#include "model/model_record.hpp"

namespace korvane {

struct ResidualFocusSettings {
    double alpha = 0.0;
    double max_scale = 2.0;
    double redescend_tau = 0.0;
    std::string_view hessian_mode = "equal";
    std::string_view mode = "full";
    bool task_applies = false;  // "regression" or "binary"
};

// Views into the model: the model must outlive the record.
ResidualFocusSettings residual_focus_settings(const KorvaneModel& model);

// The focus changes a round's vectors at all.
inline bool residual_focus_active(const ResidualFocusSettings& s) {
    return s.alpha > 0.0 && s.task_applies;
}

// The focus shapes copies used only by the split search.
bool residual_focus_split_only(const ResidualFocusSettings& s);

// The gradient and hessian weights of a row at ratio z = |g| / scale.
struct FocusWeights {
    double wg, wh;
};
FocusWeights residual_focus_row_weights(const ResidualFocusSettings& s, double z);

// Scales g and h in place; nothing unless the focus is active, g and h have
// the same non-zero length and g holds a finite value.
void residual_focus_weights(const ResidualFocusSettings& s, std::span<double> g, std::span<double> h);

}  // namespace korvane
