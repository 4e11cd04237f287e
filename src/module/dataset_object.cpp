// The KorvaneDataset class: type object, constructor, destructor and its
// four read-only properties.
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "boost/training_checks.hpp"
#include "fit/dataset_build.hpp"
#include "module/args.hpp"
#include "module/arrays.hpp"
#include "module/entry.hpp"
#include "module/objects.hpp"

namespace korvane::py {

namespace {

// The order of the names fixes the indices dataset_new reads: a[0] is x, a[1] is y, and so on to
// a[7] for split_pessimism.
const Signature DATASET_SIGNATURE{
    "KorvaneDataset.__new__()",
    {"x", "y", "cat_features", "num_bins", "max_cat_bins", "eval_x", "eval_y", "split_pessimism"},
    2};

constexpr const char* DATASET_DOC =
    "KorvaneDataset(x, y, cat_features=[], num_bins=256, max_cat_bins=0, eval_x=None, "
    "eval_y=None, split_pessimism=0.0)\n--\n\n"
    "A reusable pre-binned training/evaluation matrix for hyper-parameter searches.\n"
    "\n"
    "The expensive quantile and category bins are built once, so that many\n"
    "KorvaneModel configurations can train against identical bins with\n"
    "KorvaneModel.fit_binned. It serves the path where derived features are\n"
    "already materialised in the input matrix before training starts.";

[[noreturn]] void raise_value_error(const std::string& text) { raise(PyExc_ValueError, text); }

// Every check runs before the binning, in the order of the error table, so
// a failing call never pays for binning.
PyObject* dataset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    BoundArgs a = bind_tuple_dict(DATASET_SIGNATURE, args, kwargs);
    PyObject* x_arg = a[0];
    PyObject* y_arg = a[1];
    std::vector<bool> cat_features;
    // An absent argument is null here and leaves the list empty, which the length check below
    // accepts for any width.
    if (a[2]) cat_features = convert_argument("cat_features", [&] { return to_bool_list(a[2]); });
    // The fallbacks 256 and 0 repeat the defaults printed in DATASET_DOC, so the two must change
    // together. Only an absent argument takes them: an explicit None still goes through to_u64.
    const uint64_t num_bins = a[3] ? convert_argument("num_bins", [&] { return to_u64(a[3]); }) : 256;
    const uint64_t max_cat_bins =
        a[4] ? convert_argument("max_cat_bins", [&] { return to_u64(a[4]); }) : 0;
    // Absent and None both become null, so the later checks need a single test.
    PyObject* eval_x_arg = a[5] != nullptr && a[5] != Py_None ? a[5] : nullptr;
    PyObject* eval_y_arg = a[6] != nullptr && a[6] != Py_None ? a[6] : nullptr;
    const double split_pessimism =
        a[7] ? convert_argument("split_pessimism", [&] { return to_f64(a[7]); }) : 0.0;

    // Only the shape is read through this view. The cells are copied further down, so a wrong
    // shape or length is refused without paying for a copy of x.
    const MatrixView<double> x_view = view_f64_matrix(x_arg);
    const std::size_t n_rows = x_view.rows, width = x_view.cols;
    require_32bit_shape("X", n_rows, width);
    std::vector<double> y = copy_f64_vector(y_arg);
    if (y.size() != n_rows)
        raise_value_error("y length (" + std::to_string(y.size()) + ") must equal X rows (" +
                          std::to_string(n_rows) + ")");
    if (!cat_features.empty() && cat_features.size() != width)
        raise_value_error("cat_features length (" + std::to_string(cat_features.size()) +
                          ") must equal X width (" + std::to_string(width) + ")");
    // The two null tests differ exactly when one half of the evaluation set was given without the
    // other.
    if ((eval_x_arg == nullptr) != (eval_y_arg == nullptr))
        raise_value_error("eval_x and eval_y must be provided together");
    OwnedMatrix eval_x;
    std::vector<double> eval_y;
    if (eval_x_arg != nullptr) {
        const MatrixView<double> ev = view_f64_matrix(eval_x_arg);
        if (ev.cols != width)
            raise_value_error("eval_x width (" + std::to_string(ev.cols) + ") must equal X width (" +
                              std::to_string(width) + ")");
        require_32bit_shape("eval_x", ev.rows, ev.cols);
        eval_y = copy_f64_vector(eval_y_arg);
        // The length is compared before emptiness: two labels against zero rows report a length
        // mismatch, and EMPTY_EVAL_SET is reached only when both halves are empty.
        if (eval_y.size() != ev.rows)
            raise_value_error("eval_y length (" + std::to_string(eval_y.size()) +
                              ") must equal eval_x rows (" + std::to_string(ev.rows) + ")");
        if (ev.rows == 0) raise_value_error(EMPTY_EVAL_SET);
        eval_x = copy_f64_matrix(eval_x_arg);
        refuse_infinite_cells(eval_x.values, eval_x.cols, "eval_x");
        refuse_wide_category_codes(eval_x.values, eval_x.cols, cat_features, "eval_x");
    }
    // x is copied after the whole evaluation set has passed, so an infinite cell in eval_x is
    // reported ahead of one in x. The copy is row-major whatever the strides of the input, the
    // layout refuse_infinite_cells needs to name a row and column.
    OwnedMatrix x = copy_f64_matrix(x_arg);
    refuse_infinite_cells(x.values, width, "x");
    refuse_wide_category_codes(x.values, width, cat_features, "x");

    // Binned on the default pool with the interpreter lock held.
    KorvaneDataset record = build_dataset(std::move(x.values), n_rows, width, std::move(y),
                                          std::move(cat_features), num_bins, max_cat_bins,
                                          split_pessimism);
    // The evaluation part is built from the finished training record, so it has to follow
    // build_dataset and come before the record is moved into the Python object.
    if (eval_x_arg != nullptr)
        record.eval_part = build_dataset_eval_part(record, std::move(eval_x.values), eval_x.rows,
                                                   std::move(eval_y));
    return new_dataset_object(type, std::move(record));
}

// The record and the borrow flag were built by placement new, and tp_free runs no C++ destructors,
// so both are destroyed by hand. The type is read before the memory goes. An instance of a heap
// type holds a reference to its type, which is dropped last.
void dataset_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<DatasetObject*>(self);
    obj->record.~KorvaneDataset();
    obj->borrow.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Checks the receiver's type, then holds the shared borrow until `read` has built its Python
// result. The reference handed to `read` must not outlive that call.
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

// The null setters make the properties read-only, and the all-null entry ends the table. The type
// keeps a pointer to this array, so it needs static storage, unlike the local slots array in
// dataset_type_object.
PyGetSetDef dataset_getset[] = {
    {"n_rows", getter_entry<dataset_n_rows>, nullptr, nullptr, nullptr},
    {"n_features", getter_entry<dataset_n_features>, nullptr, nullptr, nullptr},
    {"n_features_raw", getter_entry<dataset_n_features_raw>, nullptr, nullptr, nullptr},
    {"has_eval", getter_entry<dataset_has_eval>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Builds the type on the first call and returns the cached pointer afterwards. The pointer is
// stored only once every step has succeeded, so a failed call leaves it null and the next one
// starts again. The result is borrowed from the cache.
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
    // The part of the name before the dot becomes `__module__`. Py_TPFLAGS_BASETYPE allows
    // subclasses, which is why dataset_new passes on the type it receives instead of naming this
    // one.
    PyType_Spec shape = {"builtins.KorvaneDataset", int(sizeof(DatasetObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyObject* created = PyType_FromSpec(&shape);
    if (created == nullptr) {
        PyErr_Clear();
        raise(PyExc_RuntimeError, "failed to create type object for `KorvaneDataset`");
    }
    // Owns the new type until release(), so an exception while the docstring is set drops it.
    Ref holder(created);
    Ref doc_text = owned(PyUnicode_FromString(DATASET_DOC));
    // PyType_FromSpec strips the signature, up to the "--" marker, from the `__doc__` it stores.
    // Setting the full text again keeps the signature line visible there.
    check(PyObject_SetAttrString(created, "__doc__", doc_text.get()));
    type = reinterpret_cast<PyTypeObject*>(holder.release());
    return type;
}

// Allocates through object's tp_new, with an empty tuple because that function can reject extra
// arguments, then constructs the C++ members in the raw storage. Both must be constructed before
// the object can be released, since dataset_dealloc destroys both.
PyObject* new_dataset_object(PyTypeObject* type, KorvaneDataset&& record) {
    Ref empty = owned(PyTuple_New(0));
    PyObject* obj = check(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    auto* dataset = reinterpret_cast<DatasetObject*>(obj);
    new (&dataset->record) KorvaneDataset(std::move(record));
    new (&dataset->borrow) BorrowFlag(0);
    return obj;
}

// Accepts subclasses as well, and reports a missing receiver as None. The result is the same
// pointer with no new reference, so the caller must keep the object alive.
DatasetObject* extract_dataset_ref(PyObject* obj) {
    if (obj == nullptr || !PyObject_TypeCheck(obj, dataset_type_object()))
        raise_type_mismatch(obj ? obj : Py_None, "KorvaneDataset");
    return reinterpret_cast<DatasetObject*>(obj);
}

}  // namespace korvane::py
