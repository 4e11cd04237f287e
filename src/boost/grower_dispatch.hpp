// The one place where a training tree's grow policy picks its grower.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "grow/grow_params.hpp"
#include "tree/decision_tree.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {

// The tree's rows held out for the honest depth-wise grower (an audit or
// honest split) and the mode it combines gains with; empty / 0 = none.
struct HeldOutRows {
    std::span<const uint32_t> rows;
    uint8_t mode = 0;
};

// Grows one tree under `policy` (compared whole): "leafwise" and
// "trunk1_balanced" the leaf-wise grower with `leaf_budget`, "oblivious"
// the oblivious grower, "depthwise" with held-out rows, a mode and no
// extra_trees the honest depth-wise grower, anything else the depth-wise
// grower. When `row_leaf` is given the leaf-wise grower refills it with each
// sampled row's leaf; every other grower leaves it empty. `grown`, when
// given, receives the depth-wise, honest and oblivious growers' leaves of
// their rows (the honest grower's growing and held-out rows) and the tree's
// routing (empty leaves from the leaf-wise grower).
DecisionTree grow_tree(const GrowParams& p, std::string_view policy, uint64_t leaf_budget,
                       HeldOutRows held_out, std::vector<uint32_t>* row_leaf = nullptr,
                       GrownLeaves* grown = nullptr);

// True when `policy` with these held-out rows grows with the plain
// depth-wise grower (or the oblivious one, which has no lookup leaves):
// the growers that keep their lookup leaves under leaf experts. The
// leaf-wise and honest depth-wise growers give them up to the experts.
bool grows_lookup_leaves_with_experts(std::string_view policy, HeldOutRows held_out, bool extra_trees);

}  // namespace korvane
