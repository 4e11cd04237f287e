#include "grow/grow_params.hpp"

namespace korvane {

// Every technique the depth-wise grower reads is built; the table stays
// the one place a missing one would be named.
std::string_view depthwise_unbuilt_setting(const GrowParams&) { return {}; }

// Leaf-wise trees take interval candidates at every depth without an
// audit, and have no lookahead, thermal noise or honest arbitration.
std::string_view leafwise_unbuilt_setting(const GrowParams&) { return {}; }

}  // namespace korvane
