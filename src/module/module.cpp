// The korvane extension module: multi-phase initialisation and the exec
// step that registers the classes and functions, keeping __all__.
#include <Python.h>

#include <string>

#include "module/entry.hpp"
#include "module/objects.hpp"
#include "module/pcf_functions.hpp"
#include "module/py_error.hpp"
#include "module/signal_stop.hpp"

namespace korvane::py {

namespace {

// The module's __all__ list, created when missing.
PyObject* all_list(PyObject* module) {
    // Returns a new reference that the caller must release; register_name does so through its Ref.
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        // AttributeError alone means the list is missing. Another failure is passed on with its
        // Python error still set.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            // The new list is not yet held by a Ref here, so it has to be released by hand.
            Py_DECREF(all);
            throw PythonError{};
        }
    }
    // Takes ownership before the type check, so an __all__ that is not a list is released when the
    // mismatch is raised.
    Ref holder(all);
    if (!PyList_Check(all)) raise_type_mismatch(all, "list");
    return holder.release();
}

// Appends `name` to __all__, then sets the module attribute.
void register_name(PyObject* module, PyObject* name, PyObject* value) {
    Ref all(all_list(module));
    if (PyList_Append(all.get(), name) < 0) {
        // The Python error is dropped because the C++ exception replaces it on the way to
        // module_exec.
        PyErr_Clear();
        throw std::runtime_error("could not append __name__ to __all__");
    }
    check(PyObject_SetAttr(module, name, value));
}

void register_type(PyObject* module, const char* name, PyTypeObject* type) {
    Ref key = owned(PyUnicode_FromString(name));
    register_name(module, key.get(), reinterpret_cast<PyObject*>(type));
}

// PyCFunction_NewEx keeps the def pointer without copying, so def must live as long as the
// function; the definitions passed here are globals. The name is read back from the function,
// which keeps __all__ in step with the definition.
void register_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = owned(PyModule_GetNameObject(module));
    Ref function = owned(PyCFunction_NewEx(def, module, module_name.get()));
    Ref name = owned(PyObject_GetAttrString(function.get(), "__name__"));
    register_name(module, name.get(), function.get());
}

// Called from the interpreter's C code, which C++ exceptions must not cross. Failures are caught
// here and reported as -1, which by the slot's contract needs a Python exception set.
int module_exec(PyObject* module) noexcept {
    try {
        register_type(module, "KorvaneModel", model_type_object());
        register_type(module, "KorvaneDataset", dataset_type_object());
        register_function(module, &PCF_HASH_KEYS_DEF);
        register_function(module, &PCF_POSTERIOR_APPLY_DEF);
        register_function(module, &PCF_POSTERIOR_OOF_APPLY_DEF);
        remember_main_thread();
        return 0;
    } catch (...) {
        handle_entry_exception();
        return -1;
    }
}

// The zero entry ends the array; the interpreter reads slots until it meets it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvane",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace korvane::py

// Returns the definition, not a finished module: the import machinery creates the module from it
// and then runs module_exec. The suffix after PyInit_ must match the name the module is imported
// by.
PyMODINIT_FUNC PyInit_korvane() { return PyModuleDef_Init(&korvane::py::module_def); }
