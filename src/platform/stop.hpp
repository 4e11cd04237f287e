// Asking a long engine call to stop early. The caller installs a check for
// its own thread with StopScope; the engine polls it at safe points (between
// boosting rounds, between the phases of a fit) and unwinds with
// StopRequested when the check says so. The engine never learns who asks:
// the Python layer's check looks for pending signals, a test's counts calls.
#pragma once

#include <stdexcept>

namespace korvane::platform {

// Returns true when the call should stop. It runs on the thread that
// installed it, outside every parallel region.
using StopCheck = bool (*)(void* context);

// Thrown by poll_stop; whoever installed the check knows why it said stop.
struct StopRequested : std::runtime_error {
    StopRequested() : std::runtime_error("the call was asked to stop") {}
};

namespace detail {
struct StopHook {
    StopCheck check = nullptr;
    void* context = nullptr;
};
inline thread_local StopHook current_stop_hook;
}  // namespace detail

// Installs `check` for the calling thread until the scope ends.
class StopScope {
public:
    StopScope(StopCheck check, void* context) : saved_(detail::current_stop_hook) {
        detail::current_stop_hook = {check, context};
    }
    ~StopScope() { detail::current_stop_hook = saved_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    detail::StopHook saved_;
};

// Throws StopRequested when this thread's check says stop; nothing when no
// check is installed.
inline void poll_stop() {
    const detail::StopHook& h = detail::current_stop_hook;
    if (h.check != nullptr && h.check(h.context)) throw StopRequested();
}

}  // namespace korvane::platform
