// The per-feature working state of the multi-output oblivious level search,
// shared by its threshold scan and its categorical partition search: bin
// sums per level node and class, the running left sums, and the level
// total of one left side.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "multiclass/multi_oblivious_level.hpp"

namespace korvane {

class LevelFeatureScan {
public:
    // Gathers the level's gradients, hessians (and probabilities) in row
    // order once, so that every feature's pass reads them contiguously.
    LevelFeatureScan(const ObliviousLevelContext& ctx, std::span<const double> grad,
                     std::span<const double> probs);

    // Sums feature f's rows (n_bins bins) per node, class and bin.
    void accumulate(uint64_t f, uint64_t n_bins);

    void clear_left();
    // Moves bin b's sums of every node into the left sums.
    void add_bin_to_left(uint64_t b);
    // The level's total gain with the left sums, missing rows on the left
    // or on the right.
    double level_total(bool missing_left, double q_pessimism, double q_audit);

    // The categorical partition search of the accumulated feature: offers
    // the prefixes of its bin orders to `best`.
    void search_partitions(ObliviousLevelSplit& best);

    uint64_t feature() const { return feature_; }
    uint64_t n_bins() const { return n_bins_; }

private:
    // The total over the prefix of `order` of each length, both missing
    // sides, offered to `best`.
    void scan_order(std::span<const uint64_t> order, ObliviousLevelSplit& best);

    const ObliviousLevelContext& ctx_;
    uint64_t k_ = 0;
    bool full_ = false;
    uint64_t feature_ = 0, n_bins_ = 0;
    // Only nodes with rows: an empty node never counts, so it needs no sums.
    std::vector<uint64_t> active_;
    // Position i of row_order: its K gradients then its K hessians at i * 2K;
    // its K probabilities at i * K (full mode).
    std::vector<double> gathered_, gathered_probs_;
    // Bin b, active node a: its K gradient sums then its K hessian sums at
    // (b * A + a) * 2K; probabilities at (b * A + a) * K + c, cross sums at
    // (b * A + a) * K * K + c * K + c'.
    std::vector<double> gh_, p_, c_;
    std::vector<double> mgh_, mp_, mc_;  // missing rows, per active node
    std::vector<double> lgh_, lp_, lc_;  // left sums, per active node
    MultiSides sides_;
};

}  // namespace korvane
