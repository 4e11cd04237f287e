#include "module/signal_stop.hpp"

#include "module/py_error.hpp"

namespace korvane::py {

namespace {

// A round can take microseconds; taking the lock that often would slow the
// fit and the other Python threads, while a person notices nothing under a
// tenth of a second.
constexpr std::chrono::milliseconds kSignalPollInterval{20};

// The interpreter's main thread (the one that runs signal handlers), taken
// at import; 0 until then.
unsigned long main_thread_ident = 0;

// Runs no Python code: a signal that arrived before the call would have
// its handler run by any Python code here, and its KeyboardInterrupt would
// have to be cleared to go on, so the fit it was meant to stop ran on.
bool on_main_thread() { return main_thread_ident != 0 && main_thread_ident == PyThread_get_thread_ident(); }

}  // namespace

void remember_main_thread() {
    Ref threading = owned(PyImport_ImportModule("threading"));
    Ref main = owned(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref ident = owned(PyObject_GetAttrString(main.get(), "ident"));
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) throw PythonError{};
    main_thread_ident = id;
}

SignalStop::SignalStop() : next_poll_(std::chrono::steady_clock::now() + kSignalPollInterval) {
    if (on_main_thread()) scope_.emplace(&SignalStop::check, this);
}

bool SignalStop::check(void* self) {
    auto* s = static_cast<SignalStop*>(self);
    auto now = std::chrono::steady_clock::now();
    if (now < s->next_poll_) return false;
    s->next_poll_ = now + kSignalPollInterval;
    PyGILState_STATE state = PyGILState_Ensure();
    bool raised = PyErr_CheckSignals() < 0;
    PyGILState_Release(state);
    return raised;
}

}  // namespace korvane::py
