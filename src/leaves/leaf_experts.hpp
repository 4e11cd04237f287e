// Leaf experts of a finished tree: every leaf reached by at least 2 rows
// gets the best expert of fit_leaf_lookup (a lookup, a ramp or a ramp with
// a product term) when one beats its constant.
#pragma once

#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "grow/fit_leaf_lookup.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// The settings of one expert pass.
struct LeafExpertSettings {
    double lambda = 1.0;
    double gamma = 0.0;
    double min_child_weight = 1.0;
    double cat_lookup_smooth = 0.0;
    bool adaptive = false;                  // empirical-Bayes prior strength of the cells
    std::span<const std::optional<LookupSpec>> layouts;  // per node, may be empty
    std::optional<CatTupleConfig> tuples;
};

// Sets ramp_k to 2 and sizes the leaf-term columns (2N ramp features and
// slopes, 2N pair features, N pair slopes); each fitted leaf loses its old
// lookup and terms and takes the winning expert (a ramp's intercept becomes
// its value). Leaves are fitted in parallel, each serially, so the result
// does not depend on the thread count.
void fit_leaf_experts(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      const LeafExpertSettings& settings);

}  // namespace korvane
