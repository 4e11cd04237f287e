/*
 * Turns failures into a pending Python exception plus a C++ throw, and reads type names and texts
 * of Python objects for messages. raise_type_mismatch builds its text with type_name and ends in
 * raise, which leaves only by throwing. The two text readers clear their own errors and return a
 * fixed string instead, so building a message leaves no second exception pending.
 */
#include "module/py_error.hpp"

namespace korvane::py {

void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace");
    // A failed decode has already set its own exception, so the throw below still finds one
    // pending.
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw PythonError{};
}

std::string type_name(PyObject* obj) {
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    const char* utf8 = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    // The UTF-8 buffer belongs to the string object, so it is copied into the result before name
    // drops its reference.
    return utf8;
}

void raise_type_mismatch(PyObject* obj, std::string_view expected) {
    std::string text;
    text.reserve(64);
    if (obj == Py_None) {
        text.append("'None' is not an instance of '");
    } else {
        text.append("'");
        text.append(type_name(obj));
        text.append("' object is not an instance of '");
    }
    text.append(expected);
    text.append("'");
    raise(PyExc_TypeError, text);
}

std::string str_of(PyObject* obj) {
    Ref text(PyObject_Str(obj));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return utf8;
}

PyObject* internal_fault_type() {
    // Main interpreter only; made on the first fault and kept for the process.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "korvane.InternalError",
        "An internal fault inside korvane. It derives from BaseException so that\n"
        "ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
    return type;
}

}  // namespace korvane::py
