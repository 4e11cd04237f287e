/*
 * Picks the tree grower for a policy name and reports where the rows ended up. Old outputs are
 * cleared first, then one grower runs under a timer. The leafwise grower reports through row_leaf,
 * while the others fill leaf ranges that keep_grown_routing then processes together with the
 * finished tree.
 */
#include "boost/grower_dispatch.hpp"

#include "grow/grow_depthwise.hpp"
#include "grow/grow_depthwise_honest.hpp"
#include "grow/grow_leafwise.hpp"
#include "grow/grow_oblivious.hpp"
#include "grow/node_steps.hpp"
#include "platform/phase_timers.hpp"

namespace korvane {

namespace {

bool leafwise_policy(std::string_view policy) {
    return policy == "leafwise" || policy == "trunk1_balanced";
}

// Held-out rows matter only here: with extra_trees, mode 0 or no rows, a depthwise tree goes to
// the plain grower, which is not given them.
bool grows_honest(std::string_view policy, HeldOutRows held_out, bool extra_trees) {
    return policy == "depthwise" && held_out.mode != 0 && !held_out.rows.empty() && !extra_trees;
}

// Hands the growers' own profile to the phase timers when they are on.
struct ProfiledGrowth {
    GrowProfile profile;
    platform::PhaseTimer timer{platform::Phase::grow};
    GrowProfile* get() { return platform::phase_timers_enabled() ? &profile : nullptr; }
    // The body runs before the members are destroyed, so the profile is still readable and the
    // grow timer is still alive.
    ~ProfiledGrowth() {
        if (!platform::phase_timers_enabled()) return;
        platform::add_phase_time(platform::Phase::histograms, profile.histograms);
        platform::add_phase_time(platform::Phase::split_search, profile.split_search);
        platform::add_phase_time(platform::Phase::partition, profile.partition);
        platform::add_phase_time(platform::Phase::row_copy, profile.row_copy);
    }
};

}  // namespace

// Must follow the branch order of grow_tree: true for the oblivious grower and for the plain
// depthwise one, which also takes unrecognised policy names.
bool grows_lookup_leaves_with_experts(std::string_view policy, HeldOutRows held_out, bool extra_trees) {
    return !leafwise_policy(policy) && !grows_honest(policy, held_out, extra_trees);
}

DecisionTree grow_tree(const GrowParams& p, std::string_view policy, uint64_t leaf_budget,
                       HeldOutRows held_out, std::vector<uint32_t>* row_leaf, GrownLeaves* grown) {
    // Cleared up front because some paths never write them: row_leaf stays empty unless growth is
    // leafwise, and grown stays empty when it is.
    if (row_leaf) row_leaf->clear();
    if (grown) {
        grown->row_leaf.clear();
        grown->ranges = GrownLeafRanges{};
    }
    ProfiledGrowth timed;
    if (leafwise_policy(policy))
        return build_tree_leafwise(p, leaf_budget, policy == "trunk1_balanced", row_leaf, timed.get());
    GrownLeafRanges* const ranges = grown ? &grown->ranges : nullptr;
    // Takes the tree already built, so the ranges are filled before the routing is kept.
    const auto routed = [&](DecisionTree tree) {
        if (grown) keep_grown_routing(*grown, tree);
        return tree;
    };
    if (policy == "oblivious") return routed(build_tree_oblivious(p, timed.get(), ranges));
    if (grows_honest(policy, held_out, p.extra_trees))
        return routed(build_tree_depthwise_honest(p, held_out.rows, held_out.mode, timed.get(), ranges));
    if (!grown) return build_tree_depthwise(p, timed.get());
    DecisionTree tree = build_tree_depthwise(p, timed.get(), &grown->ranges);
    keep_grown_routing(*grown, tree);
    return tree;
}

}  // namespace korvane
