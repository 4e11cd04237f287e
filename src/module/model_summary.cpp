// The argument-less inspection methods: each takes the model shared, reads
// the record and builds fresh Python objects.
#include <string>

#include "model/ensemble_summary.hpp"
#include "module/lists.hpp"
#include "module/model_methods.hpp"
#include "module/objects.hpp"

namespace korvane::py {

namespace {

PyObject* read_n_trees(const KorvaneModel& m) { return PyLong_FromSize_t(m.trees.size()); }
PyObject* read_n_classes(const KorvaneModel& m) { return PyLong_FromUnsignedLongLong(m.n_classes); }
// With "replace", bytes that are not valid UTF-8 become U+FFFD in the returned string instead of
// raising UnicodeDecodeError.
PyObject* read_task_name(const KorvaneModel& m) {
    return PyUnicode_DecodeUTF8(m.task.data(), Py_ssize_t(m.task.size()), "replace");
}
PyObject* read_best_tree_count(const KorvaneModel& m) {
    return PyLong_FromUnsignedLongLong(m.best_round);
}
PyObject* read_tree_weights(const KorvaneModel& m) { return to_float_list(m.dart_tree_weights); }
PyObject* read_val_loss_history(const KorvaneModel& m) { return to_float_list(m.val_losses); }

PyObject* read_tree_info(const KorvaneModel& m) {
    auto counts = tree_node_counts(m.trees);
    // PyList_New leaves the slots NULL until the loop fills them. If building a pair fails part
    // way, the list can still be freed, because CPython's list deallocation accepts NULL slots.
    Ref list = owned(PyList_New(Py_ssize_t(counts.size())));
    // PyList_SET_ITEM takes over the reference to the new tuple, so nothing is released here. The
    // casts matter because Py_BuildValue is variadic and "K" reads exactly an unsigned long long.
    for (std::size_t i = 0; i < counts.size(); ++i)
        PyList_SET_ITEM(list.get(), Py_ssize_t(i),
                        check(Py_BuildValue("(KK)", (unsigned long long)counts[i].first,
                                            (unsigned long long)counts[i].second)));
    return list.release();
}

// A model that is not trained has no binned data; the counting function then receives a null
// pointer rather than a dereferenced empty optional.
PyObject* read_split_op_counts(const KorvaneModel& m) {
    return to_int_tuple(split_kind_counts(m.trees, m.binned ? &*m.binned : nullptr));
}
PyObject* read_lookup_op_counts(const KorvaneModel& m) { return to_int_tuple(lookup_kind_counts(m.trees)); }
PyObject* read_feature_split_counts(const KorvaneModel& m) {
    return to_float_list(feature_split_counts(m.trees, m.n_features));
}

// Refuses any argument with the interpreter's texts for argument-less
// methods, then runs `read` on the record of the shared-borrowed receiver.
PyObject* inspect(const char* display_name, PyObject* self, PyObject* const*, Py_ssize_t nargs,
                  PyObject* kwnames, PyObject* (*read)(const KorvaneModel&)) {
    // kwnames is null or a tuple of keyword names, and an empty tuple passes. Tested before nargs,
    // so a call with both kinds of argument gets the keyword message.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0)
        raise(PyExc_TypeError, std::string(display_name) + " takes no keyword arguments");
    if (nargs > 0)
        raise(PyExc_TypeError, std::string(display_name) + " takes no arguments (" +
                                   std::to_string(nargs) + " given)");
    // The borrow outlives the call to read, so the Python result is complete before the record can
    // be borrowed exclusively.
    SharedBorrow borrow(extract_model_ref(self));
    return read(borrow.record());
}

}  // namespace

// Builds the entry point, the display name and the reader's name from one token: n_trees gives
// model_n_trees, "KorvaneModel.n_trees()" and read_n_trees. A new method therefore needs a read_
// function of the same name above.
#define KORVANE_INSPECT(name)                                                                    \
    PyObject* model_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) { \
        return inspect("KorvaneModel." #name "()", self, args, nargs, kw, read_##name);           \
    }
KORVANE_INSPECT(n_trees)
KORVANE_INSPECT(n_classes)
KORVANE_INSPECT(task_name)
KORVANE_INSPECT(best_tree_count)
KORVANE_INSPECT(tree_weights)
KORVANE_INSPECT(val_loss_history)
KORVANE_INSPECT(tree_info)
KORVANE_INSPECT(split_op_counts)
KORVANE_INSPECT(lookup_op_counts)
KORVANE_INSPECT(feature_split_counts)
#undef KORVANE_INSPECT

}  // namespace korvane::py
