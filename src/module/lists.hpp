// Python lists and tuples built from engine results.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

namespace korvane::py {

// New lists (new references; throw PythonError on failure).
PyObject* to_float_list(std::span<const double> values);
PyObject* to_int_list(std::span<const uint64_t> values);
PyObject* to_int_list(std::span<const uint32_t> values);
PyObject* to_int_tuple(std::span<const uint64_t> values);

}  // namespace korvane::py
