#include "grow/grow_params.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace korvane;

// Per grower, the setting each would use without its technique; a grower
// that has no use for a setting does not name it.
TEST(GrowParams, UnbuiltSettingsAreNamedPerGrower) {
    JitCatPairConfig jit_on, jit_off;
    jit_on.enabled = true;
    const std::vector<uint32_t> honest = {1, 2};
    struct Case {
        std::string depthwise, leafwise;
        std::function<void(GrowParams&)> set;
    } cases[] = {
        {"", "", [](GrowParams&) {}},
        {"", "", [](GrowParams& p) { p.extra_trees = true; }},
        {"", "", [](GrowParams& p) { p.sparse_oblique = true; }},
        {"", "", [&](GrowParams& p) { p.jit_catpair = &jit_on; }},
        {"", "", [&](GrowParams& p) { p.jit_catpair = &jit_off; }},
        {"", "", [](GrowParams& p) { p.lookahead_alpha = 0.5; }},
        // Lookahead scores a leaf-model tree's children by their lookups.
        {"lookahead_alpha", "", [](GrowParams& p) { p.lookahead_alpha = 0.5; p.leaf_models = true; }},
        {"cat_lookup_smooth", "cat_lookup_smooth", [](GrowParams& p) { p.cat_lookup_smooth = 1.0; }},
        {"", "", [](GrowParams& p) { p.interval_splits = true; }},
        {"", "", [&](GrowParams& p) { p.honest_rows = std::span<const uint32_t>(honest); }},
        {"", "", [](GrowParams& p) { p.honest_rows = std::span<const uint32_t>(); }},
        // Extra-trees mode has no lookahead.
        {"", "", [&](GrowParams& p) {
             p.extra_trees = true;
             p.lookahead_alpha = 0.5;
             p.leaf_models = true;
         }},
        {"cat_lookup_smooth", "cat_lookup_smooth", [](GrowParams& p) {
             p.extra_trees = true;
             p.cat_lookup_smooth = 1.0;
         }},
        // Served by the growers themselves.
        {"", "", [](GrowParams& p) {
             p.adaptive = true;
             p.thermal = 1.0;
             p.colsample_bylevel = 0.5;
             p.root_feature = 0;
             p.leaf_models = true;
         }},
    };
    for (const auto& k : cases) {
        GrowParams p;
        k.set(p);
        EXPECT_EQ(depthwise_unbuilt_setting(p), k.depthwise);
        EXPECT_EQ(leafwise_unbuilt_setting(p), k.leafwise);
    }
}
