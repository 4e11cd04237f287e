#include "grow/grow_params.hpp"

namespace korvane {

// Each name is the GrowParams field that switches the technique on; the
// depth-wise grower calls the technique at the place named in its comments.
std::string_view depthwise_unbuilt_setting(const GrowParams& p) {
    const bool scan = !p.extra_trees;  // the histogram scan and its follow-ups
    if (scan && p.sparse_oblique) return "sparse_oblique";
    if (scan && p.jit_catpair != nullptr && p.jit_catpair->enabled) return "jit_catpair";
    if (scan && p.lookahead_alpha > 0.0) return "lookahead_alpha";
    if (scan && p.interval_splits) return "interval_splits";
    if (p.honest_rows && !p.honest_rows->empty()) return "honest_rows";
    return {};
}

// Leaf-wise trees take interval candidates at every depth without an
// audit, and have no lookahead, thermal noise or honest arbitration. The
// oblique search is never called under extra_trees.
std::string_view leafwise_unbuilt_setting(const GrowParams& p) {
    if (!p.extra_trees && p.sparse_oblique) return "sparse_oblique";
    if (p.jit_catpair != nullptr && p.jit_catpair->enabled) return "jit_catpair";
    return {};
}

}  // namespace korvane
