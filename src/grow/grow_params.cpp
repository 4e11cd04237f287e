#include "grow/grow_params.hpp"

namespace korvane {

// Each name is the GrowParams field that switches the technique on.
std::string_view depthwise_unbuilt_setting(const GrowParams& p) {
    // Lookahead scores the children of a tree with leaf models by their
    // lookups, which are not built yet.
    if (!p.extra_trees && p.lookahead_alpha > 0.0 && p.leaf_models) return "lookahead_alpha";
    if (p.cat_lookup_smooth > 0.0) return "cat_lookup_smooth";
    return {};
}

// Leaf-wise trees take interval candidates at every depth without an
// audit, and have no lookahead, thermal noise or honest arbitration.
std::string_view leafwise_unbuilt_setting(const GrowParams& p) {
    if (p.cat_lookup_smooth > 0.0) return "cat_lookup_smooth";
    return {};
}

}  // namespace korvane
