// The lookup layout each leaf of a multi-output structure shares across
// its K class trees: one lookup feature, a pair or a triple, chosen by the
// Newton gain summed over the classes and charged by the square root of the
// number of occupied cells. The class trees then fit their own tables on
// the shared layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/fit_leaf_lookup.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Pairs and triples are looked up directly up to this many cells; a larger
// pair is hashed into clamp(floor(n / 10), 8, 32) cells, a larger triple is
// not tried.
inline constexpr uint64_t SHARED_LOOKUP_DIRECT_MAX_CELLS = 256;

struct SharedLookupSettings {
    uint64_t n_classes = 1;  // K
    double lambda = 0.0;
    double gamma = 0.0;
    double min_child_weight = 0.0;
};

// One entry per node of `structure`: the layout of a leaf reached by at
// least max(2K, 8) of `rows` with two or more lookup features of positive
// gain, else absent. Gradients and hessians are class-major (K * n_rows).
// Reads only.
std::vector<std::optional<LookupSpec>> choose_shared_leaf_lookups(
    const DecisionTree& structure, const BinnedData& data, std::span<const uint32_t> rows,
    std::span<const double> class_grad, std::span<const double> class_hess,
    const SharedLookupSettings& settings);

}  // namespace korvane
