// The NumPy C API, shared by the translation units of the Python layer. The
// table is imported lazily, on the first array conversion (ensure_numpy).
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL KORVANE_ARRAY_API
#ifndef KORVANE_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace korvane::py {
// Imports the NumPy C API table on first use; throws PythonError on failure.
void ensure_numpy();
}  // namespace korvane::py
