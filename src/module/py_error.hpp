// Python errors inside the Python layer: a pending Python exception travels
// as a C++ exception (PythonError) up to the entry wrapper, which returns
// NULL to the interpreter. Ownership helpers live here too.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace korvane::py {

// Thrown once a Python exception has been set.
struct PythonError {};

// Sets `type` with `message` and throws PythonError.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// Throws PythonError when a C API call reported failure (its error is set).
template <class T>
T* check(T* result) {
    if (result == nullptr) throw PythonError{};
    return result;
}
inline int check(int rc) {
    if (rc < 0) throw PythonError{};
    return rc;
}

// An owned reference, released when the holder goes out of scope.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// An owned reference from a C API call that returns a new reference;
// throws PythonError on NULL.
inline Ref owned(PyObject* result) { return Ref(check(result)); }

// The name of an object's type, or "<failed to extract type name>".
std::string type_name(PyObject* obj);

// TypeError "'{}' object is not an instance of '{}'" ("'None' is not an
// instance of '{}'" for None).
[[noreturn]] void raise_type_mismatch(PyObject* obj, std::string_view expected);

// The str() of an object as UTF-8 ("<unprintable>" when that fails; the
// failure is cleared).
std::string str_of(PyObject* obj);

// The exception class of internal faults: derived from BaseException,
// created once per process, not registered in the module.
PyObject* internal_fault_type();

}  // namespace korvane::py
