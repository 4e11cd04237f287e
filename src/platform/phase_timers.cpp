/*
 * Accumulates wall time in one atomic counter per phase and renders the counters as one line; the
 * first query of the switch also arranges for that line at exit.
 */
#include "platform/phase_timers.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/env.hpp"
#include "platform/stderr_log.hpp"

namespace korvane::platform {

namespace {

// Indexed by the numeric value of Phase, so the order must match the enumerators.
constexpr const char* PHASE_NAMES[PHASE_COUNT] = {
    "binning", "gradients", "grow", "histograms", "split_search", "partition", "score_update",
    "prediction", "encoding", "widening", "round_tasks", "dart", "row_copy"};

// Nanoseconds per phase: integer adds keep the totals exact and lock-free.
std::atomic<std::uint64_t> totals_ns[PHASE_COUNT];

void write_summary_at_exit() { write_stderr_line(phase_summary()); }

}  // namespace

bool phase_timers_enabled() {
    static const bool enabled = [] {
        std::optional<std::string> v = env_value("KORVANE_PHASE_TIMERS");
        // A variable set to the empty string counts as off, too.
        const bool on = v && !v->empty() && *v != "0" && !equals_ignore_ascii_case(*v, "false");
        // Inside the static's initialiser, so concurrent first callers still register the hook
        // just once.
        if (on) std::atexit(write_summary_at_exit);
        return on;
    }();
    return enabled;
}

void add_phase_time(Phase phase, double seconds) {
    const unsigned i = static_cast<unsigned>(phase);
    // Written as a negation so that NaN is dropped before the integer cast.
    if (i >= PHASE_COUNT || !(seconds > 0.0)) return;
    totals_ns[i].fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

std::string phase_summary() {
    std::string s = "korvane phase seconds:";
    for (unsigned i = 0; i < PHASE_COUNT; ++i) {
        // Each total is loaded separately, so phases still being timed may be caught at slightly
        // different moments.
        const double t = static_cast<double>(totals_ns[i].load(std::memory_order_relaxed)) * 1e-9;
        s.append(i ? ", " : " ").append(PHASE_NAMES[i]).append(" ").append(format_fixed6(t));
    }
    return s;
}

}  // namespace korvane::platform
