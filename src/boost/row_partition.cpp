#include "boost/row_partition.hpp"

#include <algorithm>
#include <cmath>

#include "boost/in_sample_set.hpp"
#include "platform/hash.hpp"

namespace korvane {

namespace {

// The rows held out of the split search never drop below this many.
constexpr uint64_t kMinAuditRows = 8;

std::vector<uint32_t> shuffled_copy(std::span<const uint32_t> rows, platform::Rng& rng) {
    std::vector<uint32_t> copy(rows.begin(), rows.end());
    if (copy.size() > 1) rng.shuffle(std::span<uint32_t>(copy));
    return copy;
}

// The last `tail` entries of `rows` become the honest rows, the rest the split rows.
void cut_tail(std::vector<uint32_t>&& rows, uint64_t tail, RowPartition& p) {
    const auto at = rows.end() - std::ptrdiff_t(tail);
    p.honest_rows.assign(at, rows.end());
    rows.erase(at, rows.end());
    p.split_rows = std::move(rows);
}

// Every row of 0 .. n_rows-1 that is not in the sample, ascending.
std::vector<uint32_t> out_of_bag_rows(std::span<const uint32_t> sampled, uint64_t n_rows) {
    const std::vector<uint64_t> bits = in_sample_bits(sampled, n_rows);
    std::vector<uint32_t> out;
    for (uint64_t r = 0; r < n_rows; ++r)
        if (!in_sample(bits, r)) out.push_back(static_cast<uint32_t>(r));
    return out;
}

// round(clamp(fraction, lo, hi) * n), halves away from zero; a NaN
// fraction takes the lower bound.
uint64_t rounded_share(double fraction, double lo, double hi, uint64_t n) {
    const double f = std::isnan(fraction) ? lo : std::clamp(fraction, lo, hi);
    return static_cast<uint64_t>(std::round(f * double(n)));
}

}  // namespace

uint64_t audit_hold_count(double fraction, uint64_t n) {
    const uint64_t q = rounded_share(fraction, 0.1, 0.5, n);
    // A list of at most 16 rows comes only from a direct caller.
    return n <= 2 * kMinAuditRows ? n / 2 : (q < kMinAuditRows ? kMinAuditRows : std::min(q, n - kMinAuditRows));
}

RowPartitionSettings row_partition_settings(const KorvaneModel& m, bool expert_split) {
    return RowPartitionSettings{m.honest, m.honest_fraction, m.subsample_rate, expert_split,
                                m.seed,   m.expert_min_leaf, m.expert_min_cal};
}

bool is_calibration_row(uint64_t seed, uint64_t round, uint64_t tree, uint32_t row) {
    const uint64_t base = seed + round * 0x9E3779B97F4A7C15ull + tree * 0xBF58476D1CE4E5B9ull;
    return platform::splitmix64_finalize(base + row) % 4 == 0;
}

RowPartition partition_tree_rows(const RowPartitionSettings& s, const Audit& audit,
                                 std::span<const uint32_t> sampled, uint64_t n_rows,
                                 platform::Rng& rng, uint64_t round, uint64_t tree) {
    RowPartition p;
    if (s.honest && s.honest_fraction <= 0.0 && s.subsample_rate < 1.0) {
        p.form = PartitionForm::HonestOutOfBag;
        p.honest_rows = out_of_bag_rows(sampled, n_rows);
    } else if (s.honest) {
        p.form = PartitionForm::HonestFraction;
        std::vector<uint32_t> copy = shuffled_copy(sampled, rng);
        const uint64_t h = rounded_share(s.honest_fraction, 0.1, 0.9, copy.size());
        cut_tail(std::move(copy), h, p);
    } else if (audit.active) {
        p.form = PartitionForm::AuditHoldout;
        std::vector<uint32_t> copy = shuffled_copy(sampled, rng);
        const uint64_t hold = audit_hold_count(audit.fraction, copy.size());
        cut_tail(std::move(copy), hold, p);
    } else if (s.expert_split) {
        std::vector<uint32_t> fit, cal;
        for (uint32_t v : sampled) (is_calibration_row(s.seed, round, tree, v) ? cal : fit).push_back(v);
        if (fit.size() >= s.expert_min_leaf && cal.size() >= s.expert_min_cal) {
            p.form = PartitionForm::ExpertCalibration;
            p.split_rows = std::move(fit);
            p.calibration_rows = std::move(cal);
        }
    }
    return p;
}

}  // namespace korvane
