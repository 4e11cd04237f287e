// The split audit of a training tree: part of its sampled rows is held out
// and the grower ranks each split by its gain on both parts.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

struct AuditSettings {
    double split_audit_fraction = 0.0;  // fixed fraction (with a non-zero mode)
    uint8_t complement_debias_mode = 0;
    bool honest = false;
};

AuditSettings audit_settings(const KorvaneModel& model);

// A tree's audit: the fraction of its rows held out, the mode with which
// the grower combines the two gains (0 = none) and whether rows are held
// out at all.
struct Audit {
    double fraction = 0.0;
    uint8_t mode = 0;
    bool active = false;
};

// The audit fraction a tree recomputes from its data shape: 0.3, 0.22 or 0
// (no automatic audit). `mask` has one entry per binned column.
double automatic_audit_fraction(const BinnedData& data, std::span<const uint8_t> mask,
                                uint64_t n_sampled);

// The audit of a tree with n_sampled rows, this mask, and its own grow
// policy and extra-trees flag (`depthwise`: the policy is exactly "depthwise").
Audit tree_audit(const AuditSettings& s, bool depthwise, bool extra_trees, const BinnedData& data,
                 std::span<const uint8_t> mask, uint64_t n_sampled);

}  // namespace korvane
