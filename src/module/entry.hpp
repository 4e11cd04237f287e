// The entry wrappers every method, function, getter, constructor and
// destructor passes through. A body returns a new reference or throws; C++ exceptions
// never cross into the interpreter: they are turned into Python exceptions
// in handle_entry_exception, the one place that does so.
#pragma once

#include <Python.h>

namespace korvane::py {

// Translates the exception being handled (call only inside catch (...)) into
// the pending Python exception and returns NULL:
//  - PythonError: the already-set error (SystemError when none is set);
//  - std::bad_alloc and std::length_error (a size past what a container
//    can hold): MemoryError;
//  - anything else: an internal fault carrying the exception's message.
PyObject* handle_entry_exception() noexcept;

using FastcallBody = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
using NoArgsBody = PyObject* (*)(PyObject* self);
using NewBody = PyObject* (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using DeallocBody = void (*)(PyObject* self);

namespace detail {
inline PyObject* checked_result(PyObject* result) {
    if (result == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return result;
}
}  // namespace detail

// Module functions taking positional and keyword arguments.
template <FastcallBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
    try {
        return detail::checked_result(Body(self, args, nargs, kwnames));
    } catch (...) {
        return handle_entry_exception();
    }
}

// Instance methods. They are plain functions wrapped as instance methods, so
// the receiver arrives as the first positional argument (the body checks
// it, rather than the interpreter's descriptor check); Body receives it as
// `self` (NULL when missing) and the remaining arguments.
template <FastcallBody Body>
PyObject* method_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    try {
        Py_ssize_t n = PyVectorcall_NARGS(nargs);
        if (n == 0) return detail::checked_result(Body(nullptr, args, 0, kwnames));
        return detail::checked_result(Body(args[0], args + 1, n - 1, kwnames));
    } catch (...) {
        return handle_entry_exception();
    }
}

// Property getters.
template <NoArgsBody Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
    try {
        return detail::checked_result(Body(self));
    } catch (...) {
        return handle_entry_exception();
    }
}

template <NewBody Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    try {
        return detail::checked_result(Body(type, args, kwargs));
    } catch (...) {
        return handle_entry_exception();
    }
}

// Destructors report nothing; a fault is written as unraisable.
template <DeallocBody Body>
void dealloc_entry(PyObject* self) noexcept {
    try {
        Body(self);
    } catch (...) {
        handle_entry_exception();
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace korvane::py
