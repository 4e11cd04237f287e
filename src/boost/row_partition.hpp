// The per-tree row partition: after sampling, a tree's rows are divided
// into the rows that grow its structure, the honest rows that estimate its
// leaves (also the audit holdout) and the calibration rows of expert
// admission. Tried in this order: honest out-of-bag, honest fraction,
// audit holdout, expert calibration; otherwise all sampled rows grow it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/split_audit.hpp"
#include "model/model_record.hpp"
#include "platform/rng.hpp"

namespace korvane {

struct RowPartitionSettings {
    bool honest = false;
    double honest_fraction = 0.5;  // <= 0 with subsampling: the out-of-bag rows are honest
    double subsample_rate = 1.0;
    bool expert_split = false;     // expert admission applies to the tree
    uint64_t seed = 0;             // of the calibration-row hash
    uint64_t expert_min_leaf = 64; // fit rows needed to keep a calibration split
    uint64_t expert_min_cal = 12;  // calibration rows needed
};

RowPartitionSettings row_partition_settings(const KorvaneModel& model, bool expert_split);

enum class PartitionForm { None, HonestOutOfBag, HonestFraction, AuditHoldout, ExpertCalibration };

struct RowPartition {
    PartitionForm form = PartitionForm::None;
    std::vector<uint32_t> split_rows;        // unused with None and HonestOutOfBag
    std::vector<uint32_t> honest_rows;       // honest rows or the audit holdout
    std::vector<uint32_t> calibration_rows;  // expert calibration rows

    // The rows that grow the tree's structure.
    std::span<const uint32_t> growing(std::span<const uint32_t> sampled) const {
        return (form == PartitionForm::None || form == PartitionForm::HonestOutOfBag)
                   ? sampled
                   : std::span<const uint32_t>(split_rows);
    }
};

// Whether row v of tree t in round r is a calibration row: the SplitMix64
// finaliser of seed + r * 0x9E3779B97F4A7C15 + t * 0xBF58476D1CE4E5B9 + v
// is a multiple of 4.
bool is_calibration_row(uint64_t seed, uint64_t round, uint64_t tree, uint32_t row);

// The rows an active audit of `fraction` holds out of n sampled rows: the
// fraction's share (within 0.1 and 0.5), at least 8 rows held out and 8
// left to grow on; a list of at most 16 rows is halved instead.
uint64_t audit_hold_count(double fraction, uint64_t n);

// Partitions the sampled rows of tree t of round r. Shuffles draw from
// `rng` (the generator's shuffle, skipped for a single row).
RowPartition partition_tree_rows(const RowPartitionSettings& s, const Audit& audit,
                                 std::span<const uint32_t> sampled, uint64_t n_rows,
                                 platform::Rng& rng, uint64_t round, uint64_t tree);

}  // namespace korvane
