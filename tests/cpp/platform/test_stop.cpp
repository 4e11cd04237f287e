/*
 * Checks that a poll runs the current thread's innermost installed check, throws when that check
 * returns true, and falls back to the enclosing check when a scope ends.
 */
#include "platform/stop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kp = korvane::platform;

namespace {
bool always(void* ctx) {
    ++*static_cast<int*>(ctx);
    return true;
}
bool never(void* ctx) {
    ++*static_cast<int*>(ctx);
    return false;
}
}  // namespace

TEST(Stop, PollAsksTheInnermostCheckOfThisThreadOnly) {
    EXPECT_NO_THROW(kp::poll_stop());  // nothing installed
    int outer_calls = 0, inner_calls = 0;
    {
        kp::StopScope outer(never, &outer_calls);
        kp::poll_stop();
        {
            kp::StopScope inner(always, &inner_calls);
            EXPECT_THROW(kp::poll_stop(), kp::StopRequested);
            // Another thread has no check of its own.
            std::thread([] { EXPECT_NO_THROW(kp::poll_stop()); }).join();
        }
        kp::poll_stop();  // the outer check is back
    }
    EXPECT_NO_THROW(kp::poll_stop());
    // The outer check counts the polls before and after the inner scope; the one inside reaches
    // only the inner check.
    EXPECT_EQ(outer_calls, 2);
    EXPECT_EQ(inner_calls, 1);
}
