/*
 * Turns on many growth settings at once, with extra trees off and then on, and puts the same
 * parameters to the depthwise and the leafwise check.
 */
#include "grow/grow_params.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace korvane;

// Every setting the two growers read is served: neither names one.
TEST(GrowParams, EverySettingIsServed) {
    JitCatPairConfig jit_on;
    jit_on.enabled = true;
    // p keeps a pointer to jit_on and a span over this vector, so both stand outside the loop and
    // outlive each p.
    const std::vector<uint32_t> honest = {1, 2};
    for (bool extra_trees : {false, true}) {
        GrowParams p;
        p.extra_trees = extra_trees;
        p.sparse_oblique = true;
        p.jit_catpair = &jit_on;
        p.lookahead_alpha = 0.5;
        p.leaf_models = true;
        p.cat_lookup_smooth = 1.0;
        p.interval_splits = true;
        p.honest_rows = std::span<const uint32_t>(honest);
        p.adaptive = true;
        p.thermal = 1.0;
        p.colsample_bylevel = 0.5;
        p.root_feature = 0;
        EXPECT_EQ(depthwise_unbuilt_setting(p), "");
        EXPECT_EQ(leafwise_unbuilt_setting(p), "");
    }
}
