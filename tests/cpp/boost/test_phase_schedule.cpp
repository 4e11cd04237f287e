/*
 * Checks that a schedule string of "fraction:depth" items parses into entries, dropping bad items
 * without losing good ones, and that phase_depth picks each round's depth from such entries.
 */
#include "boost/phase_schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvane::parse_phase_schedule;
using korvane::phase_depth;
using korvane::PhaseEntry;

TEST(PhaseSchedule, ParsesAndSkipsMalformedItems) {
    struct Case {
        std::string schedule;
        std::vector<std::pair<double, uint64_t>> expected;
    };
    // In "0.5:-3,abc:3,0.2:1:2,1:2" the negative depth, the non-numeric fraction and the second
    // colon each cost only their own item; fraction 1 is accepted.
    std::vector<Case> cases = {
        {"", {}},
        {"0.3:2, 0.7: 4", {{0.3, 2}, {0.7, 4}}},
        {" 0.3:2 ,0.9:+5 ", {{0.3, 2}, {0.9, 5}}},
        {"0.7 :4, 0.8:3", {{0.8, 3}}},          // space before the colon invalidates
        {"0.5, 0.6:1", {{0.6, 1}}},             // no colon
        {"0.5:full", {{0.5, 9}}},               // full = max_depth
        {"0.5:-3,abc:3,0.2:1:2,1:2", {{1.0, 2}}},
        {"0.5:99999999999999999999,1e-1:7", {{0.1, 7}}},  // overflow skipped
        {",,0.4:", {}},
    };
    for (const auto& c : cases) {
        std::vector<PhaseEntry> got = parse_phase_schedule(c.schedule, 9);
        // Must stop the test on a mismatch, since the loop indexes expected by got's size.
        ASSERT_EQ(got.size(), c.expected.size()) << c.schedule;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].fraction, c.expected[i].first) << c.schedule;
            EXPECT_EQ(got[i].depth, c.expected[i].second) << c.schedule;
        }
    }
}

TEST(PhaseSchedule, DepthOfRound) {
    auto entries = parse_phase_schedule("0.3:2,0.7:4", 6);
    // 10 rounds: fractions 0.1 .. 1.0.
    std::vector<uint64_t> depths;
    // Rounds count from 0: round 3 has fraction 0.4, past 0.3, so depth 4; round 7 has 0.8, past
    // both entries, so the fallback 6.
    for (uint64_t r = 0; r < 10; ++r) depths.push_back(phase_depth(entries, r, 10, 6));
    // A fraction exactly equal to an entry's selects it (0.3 for round 2).
    EXPECT_EQ(depths, (std::vector<uint64_t>{2, 2, 2, 4, 4, 4, 4, 6, 6, 6}));
    EXPECT_EQ(phase_depth({}, 0, 5, 7), 7u);
}
