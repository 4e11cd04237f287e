// Process-wide wall-time totals of the training and prediction phases, so a
// performance round starts from measurements. Compiled in and off unless
// KORVANE_PHASE_TIMERS is set (to anything but "0" or "false"); then the
// totals are written to standard error when the process exits, one line:
// "korvane phase seconds: binning 0.123456, gradients ..., ...".
// Nested phases overlap: "grow" holds "histograms", "split_search" and
// "partition" of the growers that report them; the parallel tasks of a
// round's trees add each task's "grow", so "round_tasks" gives their wall
// time; "dart" holds the drops, restores and cached tree outputs, partly
// inside "score_update". "encoding" is the fit of the categorical
// statistics with the binning of their columns, "widening" the derived
// columns of rows to predict.
#pragma once

#include <chrono>
#include <string>

namespace korvane::platform {

enum class Phase : unsigned {
    binning,
    gradients,
    grow,
    histograms,
    split_search,
    partition,
    score_update,
    prediction,
    encoding,
    widening,
    round_tasks,
    dart,
    row_copy,
};
inline constexpr unsigned PHASE_COUNT = 13;

// Read once per process.
bool phase_timers_enabled();

// Adds `seconds` to the phase's total (thread-safe).
void add_phase_time(Phase phase, double seconds);

// The phase totals so far, in the format of the exit line.
std::string phase_summary();

// Times its scope into one phase when the timers are enabled.
class PhaseTimer {
public:
    explicit PhaseTimer(Phase phase) : phase_(phase), on_(phase_timers_enabled()) {
        if (on_) t0_ = std::chrono::steady_clock::now();
    }
    ~PhaseTimer() {
        if (on_)
            add_phase_time(phase_, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count());
    }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;

private:
    Phase phase_;
    bool on_;
    std::chrono::steady_clock::time_point t0_;
};

}  // namespace korvane::platform
