// The KorvaneDataset class: type object, constructor, destructor and its
// four read-only properties.
#include <new>
#include <string>
#include <utility>

#include "module/args.hpp"
#include "module/entry.hpp"
#include "module/objects.hpp"

namespace korvane::py {

namespace {

const Signature DATASET_SIGNATURE{
    "KorvaneDataset.__new__()",
    {"x", "y", "cat_features", "num_bins", "max_cat_bins", "eval_x", "eval_y", "split_pessimism"},
    2};

constexpr const char* DATASET_DOC =
    "KorvaneDataset(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, "
    "eval_y=None, split_pessimism=0.0)\n--\n\n"
    "A reusable pre-binned training/evaluation matrix for hyper-parameter searches.\n"
    "\n"
    "The expensive quantile and category bins are built once, so that many\n"
    "KorvaneModel configurations can train against identical bins with\n"
    "KorvaneModel.fit_binned. It serves the path where derived features are\n"
    "already materialised in the input matrix before training starts.";

// The constructor body is built with the dataset binning; until then it
// binds its arguments and refuses the call.
PyObject* dataset_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    bind_tuple_dict(DATASET_SIGNATURE, args, kwargs);
    raise(PyExc_NotImplementedError, "KorvaneDataset is not available yet");
}

void dataset_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<DatasetObject*>(self);
    obj->record.~KorvaneDataset();
    obj->borrow.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

template <class F>
PyObject* with_shared_dataset(PyObject* self, F&& read) {
    SharedBorrow borrow(extract_dataset_ref(self));
    return read(borrow.record());
}

PyObject* dataset_n_rows(PyObject* self) {
    return with_shared_dataset(self, [](const KorvaneDataset& d) {
        return PyLong_FromUnsignedLongLong(d.n_rows);
    });
}
PyObject* dataset_n_features(PyObject* self) {
    return with_shared_dataset(self, [](const KorvaneDataset& d) {
        return PyLong_FromUnsignedLongLong(d.binned.n_features);
    });
}
PyObject* dataset_n_features_raw(PyObject* self) {
    return with_shared_dataset(self, [](const KorvaneDataset& d) {
        return PyLong_FromUnsignedLongLong(d.n_features_raw);
    });
}
PyObject* dataset_has_eval(PyObject* self) {
    return with_shared_dataset(self, [](const KorvaneDataset& d) {
        return PyBool_FromLong(d.eval_part.has_value());
    });
}

PyGetSetDef dataset_getset[] = {
    {"n_rows", getter_entry<dataset_n_rows>, nullptr, nullptr, nullptr},
    {"n_features", getter_entry<dataset_n_features>, nullptr, nullptr, nullptr},
    {"n_features_raw", getter_entry<dataset_n_features_raw>, nullptr, nullptr, nullptr},
    {"has_eval", getter_entry<dataset_has_eval>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* dataset_type_object() {
    static PyTypeObject* type = nullptr;  // kept for the life of the process
    if (type != nullptr) return type;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(new_entry<dataset_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<dataset_dealloc>)},
        {Py_tp_getset, dataset_getset},
        {Py_tp_doc, const_cast<char*>(DATASET_DOC)},
        {0, nullptr},
    };
    PyType_Spec shape = {"builtins.KorvaneDataset", int(sizeof(DatasetObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyObject* created = PyType_FromSpec(&shape);
    if (created == nullptr) {
        PyErr_Clear();
        raise(PyExc_RuntimeError, "failed to create type object for `KorvaneDataset`");
    }
    Ref holder(created);
    Ref doc_text = owned(PyUnicode_FromString(DATASET_DOC));
    check(PyObject_SetAttrString(created, "__doc__", doc_text.get()));
    type = reinterpret_cast<PyTypeObject*>(holder.release());
    return type;
}

PyObject* new_dataset_object(PyTypeObject* type, KorvaneDataset&& record) {
    Ref empty = owned(PyTuple_New(0));
    PyObject* obj = check(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    auto* dataset = reinterpret_cast<DatasetObject*>(obj);
    new (&dataset->record) KorvaneDataset(std::move(record));
    new (&dataset->borrow) BorrowFlag(0);
    return obj;
}

DatasetObject* extract_dataset_ref(PyObject* obj) {
    if (obj == nullptr || !PyObject_TypeCheck(obj, dataset_type_object()))
        raise_type_mismatch(obj ? obj : Py_None, "KorvaneDataset");
    return reinterpret_cast<DatasetObject*>(obj);
}

}  // namespace korvane::py
