// The per-round depth schedule ("0.3:2, 0.7:4, 1.0:full").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane {

struct PhaseEntry {
    double fraction = 0.0;  // rounds up to this share of training use `depth`
    uint64_t depth = 0;
};

// Reads comma-separated "fraction:depth" items one at a time, skipping
// malformed ones without a message.
class PhaseScheduleReader {
public:
    PhaseScheduleReader(std::string_view schedule, uint64_t max_depth)
        : rest_(schedule), max_depth_(max_depth) {}

    // The next valid entry, or none when the items are exhausted.
    std::optional<PhaseEntry> next_phase_schedule_entry();

private:
    std::optional<std::string_view> rest_;
    uint64_t max_depth_;
};

// Every valid entry of the schedule, in string order.
std::vector<PhaseEntry> parse_phase_schedule(std::string_view schedule, uint64_t max_depth);

// Depth of round r (from 0) of n_rounds: the first entry whose fraction is
// at least (r + 1) / n_rounds, else max_depth.
uint64_t phase_depth(const std::vector<PhaseEntry>& entries, uint64_t round, uint64_t n_rounds,
                     uint64_t max_depth);

}  // namespace korvane
