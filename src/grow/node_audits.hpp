// Two checks of a depth-wise node's winner before the split is written:
// the root interval audit (an interval split must beat the best ordinary
// split on a hashed half of the node's rows by 15 %) and the honest
// arbitration (the split must also gain on the node's held-out rows).
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Nodes below this many rows keep their interval split unaudited; a half
// below INTERVAL_AUDIT_MIN_HALF rows keeps it too.
inline constexpr uint64_t INTERVAL_AUDIT_MIN_ROWS = 96;
inline constexpr uint64_t INTERVAL_AUDIT_MIN_HALF = 48;

// True when interval winner `w` stands against the ordinary alternative
// `a`: fitted on all the node's rows, evaluated on the hashed half, w's
// held-out gain must exceed max(a's, 0) x 1.15. The half of node `node` at
// `depth` is fixed by (node, seed, depth).
bool interval_split_stands(const BinnedData& data, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows, double G,
                           double H, double lambda, double l1_reg, double min_child_weight,
                           const SplitCandidate& w, const SplitCandidate& a, uint64_t node,
                           uint64_t seed, uint64_t depth);

// Held-out ranges below this many rows are not checked, nor are their
// subtrees.
inline constexpr uint64_t HONEST_MIN_ROWS = 8;

enum class HonestVerdict { unchecked, approved, refused };

struct HonestCheck {
    HonestVerdict verdict = HonestVerdict::unchecked;
    uint64_t left_count = 0;  // held-out rows that go left (approved only)
};

// Partitions the node's held-out rows in place under `w` (left rows first)
// and approves the split when their gain
// GL^2/(HL+l) + GR^2/(HR+l) - G^2/(H+l) is positive and finite.
HonestCheck honest_arbitration(const BinnedData& data, std::span<const double> grad,
                               std::span<const double> hess, std::span<uint32_t> held_out,
                               double lambda, const SplitCandidate& w);

}  // namespace korvane
