#include "module/entry.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "module/py_error.hpp"

namespace korvane::py {

namespace {
constexpr const char* GENERIC_FAULT_MESSAGE = "internal error";

void set_internal_fault(const char* message) {
    if (message == nullptr || *message == '\0') message = GENERIC_FAULT_MESSAGE;
    PyObject* type = internal_fault_type();
    if (type == nullptr) return;  // its creation failure is the pending error
    std::string text(message);
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
    if (value == nullptr) return;
    PyErr_SetObject(type, value);
    Py_DECREF(value);
}
}  // namespace

PyObject* handle_entry_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        // A container asked for more than it can ever hold: an allocation
        // too large for memory, sized by the caller's numbers.
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::exception& e) {
        set_internal_fault(e.what());
    } catch (...) {
        set_internal_fault(nullptr);
    }
    return nullptr;
}

}  // namespace korvane::py
