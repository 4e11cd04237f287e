#include "grow/grow_params.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace korvane;

TEST(GrowParams, UnbuiltSettingsAreNamed) {
    JitCatPairConfig jit_on, jit_off;
    jit_on.enabled = true;
    const std::vector<uint32_t> honest = {1, 2};
    struct Case {
        std::string expected;
        std::function<void(GrowParams&)> set;
    } cases[] = {
        {"", [](GrowParams&) {}},
        {"extra_trees", [](GrowParams& p) { p.extra_trees = true; }},
        {"sparse_oblique", [](GrowParams& p) { p.sparse_oblique = true; }},
        {"jit_catpair", [&](GrowParams& p) { p.jit_catpair = &jit_on; }},
        {"", [&](GrowParams& p) { p.jit_catpair = &jit_off; }},
        {"lookahead_alpha", [](GrowParams& p) { p.lookahead_alpha = 0.5; }},
        {"", [](GrowParams& p) { p.lookahead_alpha = 0.0; }},
        {"cat_lookup_smooth", [](GrowParams& p) { p.cat_lookup_smooth = 1.0; }},
        {"interval_splits", [](GrowParams& p) { p.interval_splits = true; }},
        {"honest_rows", [&](GrowParams& p) { p.honest_rows = std::span<const uint32_t>(honest); }},
        {"", [](GrowParams& p) { p.honest_rows = std::span<const uint32_t>(); }},
        // Served by the grower itself.
        {"", [](GrowParams& p) {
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
        EXPECT_EQ(depthwise_unbuilt_setting(p), k.expected);
    }
}
