/*
 * Copies spans of numbers into new Python lists or a tuple, sized up front and filled slot by
 * slot, with the finished object handed to the caller.
 */
#include "module/lists.hpp"

#include "module/py_error.hpp"

namespace korvane::py {

namespace {
template <class T, class Make>
PyObject* build_list(std::span<const T> values, Make make) {
    // The new list's slots start out NULL and PyList_SET_ITEM steals each item's reference, so if
    // an item fails partway, dropping the half-filled list frees the items already stored.
    Ref list = owned(PyList_New(Py_ssize_t(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), check(make(values[i])));
    return list.release();
}
}  // namespace

PyObject* to_float_list(std::span<const double> values) {
    return build_list(values, [](double v) { return PyFloat_FromDouble(v); });
}

PyObject* to_int_list(std::span<const uint64_t> values) {
    return build_list(values, [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}

PyObject* to_int_list(std::span<const uint32_t> values) {
    return build_list(values, [](uint32_t v) { return PyLong_FromUnsignedLong(v); });
}

PyObject* to_int_tuple(std::span<const uint64_t> values) {
    Ref tuple = owned(PyTuple_New(Py_ssize_t(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(i), check(PyLong_FromUnsignedLongLong(values[i])));
    return tuple.release();
}

}  // namespace korvane::py
