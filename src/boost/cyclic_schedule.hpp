// The cyclic feature schedule: each tree of a cyclic round may split on
// one feature only (plus, optionally, a partner). Without adaptive order
// the features take turns; with it, the round's trees take the features by
// falling pressure, and with reuse, extra trees revisit the strongest
// features with a penalty for each earlier visit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

struct CyclicSettings {
    bool adaptive_order = false;
    bool reuse = false;                     // revisit features once each had its tree
    double revisit_min_pressure_ratio = 0;  // > 0: stop revisiting below this share of P0
};

// The round-start order of the batch path: the columns by pressure, largest first.
std::vector<uint64_t> adaptive_cyclic_order(std::span<const double> pressures);

// P0, the round's largest pressure (at least 0), when revisits may stop
// the round; 0 otherwise.
double cyclic_round_p0(const CyclicSettings& s, std::span<const double> pressures);

// The per-round state of the schedule on the path that builds trees one
// after another.
class CyclicRound {
public:
    // n: the binned column count; count: the round's tree count.
    CyclicRound(const CyclicSettings& s, uint64_t n, uint64_t round, uint64_t count, double p0);

    // Whether next() reads pressures.
    bool needs_pressures() const { return s_.adaptive_order; }

    struct Choice {
        std::optional<uint64_t> feature;  // none with no column: the tree gets an empty mask
        bool stop = false;                // the round builds no further trees
    };

    // The feature of tree t; `pressures` holds one entry per column when
    // needs_pressures(), else may be empty.
    Choice next(uint64_t t, std::span<const double> pressures);

private:
    void visit(uint64_t f);
    // (count * r + t) mod n, or none without columns.
    std::optional<uint64_t> in_turn(uint64_t t) const;

    CyclicSettings s_;
    uint64_t n_, round_, count_;
    double p0_;
    std::vector<uint64_t> candidates_;  // features not yet chosen this round, in order
    std::vector<uint64_t> revisits_;
    std::optional<uint64_t> last_;      // the last chosen feature
};

}  // namespace korvane
