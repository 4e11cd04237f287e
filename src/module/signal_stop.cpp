#include "module/signal_stop.hpp"

#include "module/py_error.hpp"

namespace korvane::py {

namespace {

// A round can take microseconds; taking the lock that often would slow the
// fit and the other Python threads, while a person notices nothing under a
// tenth of a second.
constexpr std::chrono::milliseconds kSignalPollInterval{20};

// Whether the calling thread is the interpreter's main thread (the one that
// runs signal handlers). Any failure to tell counts as no.
bool on_main_thread() {
    Ref threading(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = main ? Ref(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    if (!ident) {
        PyErr_Clear();
        return false;
    }
    unsigned long main_id = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return main_id == PyThread_get_thread_ident();
}

}  // namespace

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
