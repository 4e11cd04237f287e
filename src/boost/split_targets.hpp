// What the split search of a round's trees sees: the round's gradients and
// hessians themselves, their residual-focused copies (split-only modes), or
// the criterion's transformed targets. Leaves are then refit on the round's
// plain vectors.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boost/residual_focus.hpp"
#include "model/model_record.hpp"

namespace korvane {

struct SplitTargetSettings {
    ResidualFocusSettings focus;
    std::string_view criterion = "newton";
    bool transform = false;   // a criterion other than "newton" on the depth-wise grower
    bool auc_labels = false;  // "auc" on a binary task: centred labels
    // The rows' sample weights (or empty): a transformed target and its
    // hessian weigh each row as the round's gradients do.
    std::span<const double> weights;
    // Per-row factors of the gradient and hessian the search sees (Adam's;
    // empty: none). Leaves are refit on the round's own vectors.
    std::span<const double> row_scale;
};

// Views into the model and the weights: both must outlive the record.
SplitTargetSettings split_target_settings(const KorvaneModel& model,
                                          std::optional<std::span<const double>> sample_weight = std::nullopt);

class SplitTargets {
public:
    // Forms the targets from the round's current g and h (and the labels
    // for "auc"); without focus copies or a transform they are g and h.
    void form(const SplitTargetSettings& s, std::span<const double> g, std::span<const double> h,
              std::span<const double> y);

    std::span<const double> grad() const { return own_ ? std::span<const double>(g_) : plain_g_; }
    std::span<const double> hess() const { return own_ ? std::span<const double>(h_) : plain_h_; }

private:
    bool own_ = false;
    std::span<const double> plain_g_, plain_h_;
    std::vector<double> g_, h_;
};

}  // namespace korvane
