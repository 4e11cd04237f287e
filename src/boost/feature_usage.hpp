// The per-feature usage average of the ensemble: every tree that splits on
// a feature adds its weight once, the newest trees weighing most. The
// usage-weighted column sample draws often-used features less.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/decision_tree.hpp"

namespace korvane {

// Rebuilds `usage` as n entries from `trees` (model order) when the
// penalty is positive; tree t of T weighs (1 - d) * d^(T - 1 - t), or
// (1 - d) * d^(T - 1) for all when d <= 1e-9. Nothing otherwise.
void recompute_feature_usage_ema(std::span<const DecisionTree> trees, double diversity_penalty,
                                 double diversity_decay, uint64_t n, std::vector<double>& usage);

}  // namespace korvane
