// Lets Ctrl-C (or any signal whose handler raises) stop a training call that
// runs with the interpreter lock released. Only the main thread runs signal
// handlers, so only a call made there installs the check.
#pragma once

#include <Python.h>

#include <chrono>
#include <optional>

#include "platform/stop.hpp"

namespace korvane::py {

// Records the interpreter's main thread; run once at import, with the
// interpreter lock held. Throws PythonError with the exception set.
void remember_main_thread();

// Construct with the interpreter lock held, before releasing it. While it
// lives, the engine's stop polls re-take the lock at most every
// kSignalPollInterval and run the pending signal handlers; when one raises,
// its exception stays set on this thread and the engine unwinds with
// platform::StopRequested, which the caller turns into PythonError.
class SignalStop {
public:
    SignalStop();
    SignalStop(const SignalStop&) = delete;
    SignalStop& operator=(const SignalStop&) = delete;

private:
    static bool check(void* self);
    std::chrono::steady_clock::time_point next_poll_;
    std::optional<platform::StopScope> scope_;
};

}  // namespace korvane::py
