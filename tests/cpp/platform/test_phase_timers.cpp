/*
 * Checks that the phase timing summary lists the phases and that added times accumulate, reading
 * the totals back out of the printed text.
 */
#include "platform/phase_timers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kp = korvane::platform;

TEST(PhaseTimers, SummaryNamesEveryPhaseAndAddsUp) {
    const std::string before = kp::phase_summary();
    EXPECT_EQ(before.rfind("korvane phase seconds: binning ", 0), 0u) << before;
    for (const char* name : {"gradients", "grow", "histograms", "split_search", "partition",
                             "score_update", "prediction", "encoding", "widening", "round_tasks", "dart"})
        EXPECT_NE(before.find(std::string(", ") + name + " "), std::string::npos) << name;

    // Totals are process-wide: compare the change, not the value.
    auto total_of = [](const std::string& s, const std::string& name) {
        // The trailing space ends the name match, and stod stops at the first character that is
        // not part of the number.
        const std::size_t at = s.find(name + " ");
        return std::stod(s.substr(at + name.size() + 1));
    };
    const double p0 = total_of(before, "partition");
    kp::add_phase_time(kp::Phase::partition, 1.5);
    kp::add_phase_time(kp::Phase::partition, 0.25);
    kp::add_phase_time(kp::Phase::partition, -3.0);  // ignored
    // 1.5 + 0.25 gives 1.75; had -3.0 counted, the change would be -1.25.
    EXPECT_NEAR(total_of(kp::phase_summary(), "partition") - p0, 1.75, 1e-6);
}
