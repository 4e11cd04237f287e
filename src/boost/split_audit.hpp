// The split audit of a training tree: part of its sampled rows is held out
// and the grower ranks each split by its gain on both parts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"
#include "platform/rng.hpp"

namespace korvane {

// A tree's audit: the fraction of its rows held out and the mode with which
// the grower combines the two gains (0 = no audit).
struct Audit {
    double fraction = 0.0;
    uint8_t mode = 0;
};

// The audit fraction a tree recomputes from its data shape: 0.3, 0.22 or 0
// (no automatic audit). `mask` has one entry per binned column.
double automatic_audit_fraction(const BinnedData& data, std::span<const uint8_t> mask,
                                uint64_t n_sampled);

// The fraction and mode of a tree with n_sampled rows and this mask.
Audit tree_audit(const KorvaneModel& m, const BinnedData& data, std::span<const uint8_t> mask,
                 uint64_t n_sampled);

// Whether the tree holds rows out at all.
bool audit_active(const KorvaneModel& m, const Audit& a, uint64_t n_sampled);

// Splits a shuffled copy of the sampled rows into growing rows and the
// holdout: round(clamp(f, 0.1, 0.5) * |S|) rows, at least 8 and leaving at
// least 8 (half of a list of at most 16 rows).
void split_off_audit_rows(std::span<const uint32_t> sampled, double fraction, platform::Rng& rng,
                          std::vector<uint32_t>& growing, std::vector<uint32_t>& holdout);

}  // namespace korvane
