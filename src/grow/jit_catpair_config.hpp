// Settings of the categorical-pair split search, filled per round by the
// training loop and passed by reference through the growers.
#pragma once

#include <cstdint>

namespace korvane {

struct JitCatPairConfig {
    uint64_t top_k = 4;           // categorical features paired, by single-feature score
    uint64_t min_node_rows = 512; // a node needs at least this many rows
    uint64_t max_node_depth = 2;  // deeper nodes are not searched
    double gain_margin = 1.05;    // a pair split must beat this multiple of the best gain
    uint8_t k_buckets = 8;        // buckets per feature; k * k above 64 disables the search
    bool enabled = false;
};

}  // namespace korvane
