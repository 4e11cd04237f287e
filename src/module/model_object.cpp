// The KorvaneModel class: its type object, constructor, destructor and
// method table.
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "module/args.hpp"
#include "module/entry.hpp"
#include "module/model_methods.hpp"
#include "module/objects.hpp"

namespace korvane::py {

// The last number counts the leading required parameters: 3 makes x, y and n_rounds required and
// the other five optional. The bodies read their bound arguments by position in this list, so a
// name moved here must move in the body too. These constants have external linkage only because
// model_methods.hpp declares them extern first.
const Signature FIT_SIGNATURE{
    "KorvaneModel.fit()",
    {"x", "y", "n_rounds", "eval_x", "eval_y", "init_score", "eval_init_score", "sample_weight"},
    3};
// model_fit_binned reads these as a[0] to a[3], so init_score must stay third and sample_weight
// fourth.
const Signature FIT_BINNED_SIGNATURE{
    "KorvaneModel.fit_binned()", {"dataset", "n_rounds", "init_score", "sample_weight"}, 2};
const Signature PREDICT_SIGNATURE{"KorvaneModel.predict()", {"x", "init_score"}, 1};
const Signature PREDICT_TRUNCATED_SIGNATURE{
    "KorvaneModel.predict_truncated()", {"x", "n_trees", "init_score"}, 2};
const Signature PREDICT_CHECKPOINTS_SIGNATURE{
    "KorvaneModel.predict_checkpoints()", {"x", "checkpoints", "init_score"}, 2};
const Signature PREDICT_PRUNED_SIGNATURE{"KorvaneModel.predict_pruned()", {"x", "tau"}, 2};
const Signature PREDICT_WITH_TREE_MASK_SIGNATURE{
    "KorvaneModel.predict_with_tree_mask()", {"x", "mask"}, 2};
const Signature LEAF_INDICES_SIGNATURE{"KorvaneModel.leaf_indices()", {"x"}, 1};
const Signature SET_TREE_WEIGHTS_SIGNATURE{"KorvaneModel.set_tree_weights()", {"weights"}, 1};
// All three are required, and model_add_leaf_corrections converts them in this order, so with
// several bad arguments the error names the earliest one.
const Signature ADD_LEAF_CORRECTIONS_SIGNATURE{
    "KorvaneModel.add_leaf_corrections()", {"tree_idx", "node_idx", "delta"}, 3};
const Signature SET_SOFT_PREDICT_BANDWIDTH_SIGNATURE{
    "KorvaneModel.set_soft_predict_bandwidth()", {"bw"}, 1};
const Signature SAVE_MODEL_SIGNATURE{"KorvaneModel.save_model()", {"path"}, 1};
// load_model is static, so path is its only input and no receiver is involved.
const Signature LOAD_MODEL_SIGNATURE{"KorvaneModel.load_model()", {"path"}, 1};

namespace {

// ---- Constructor -----------------------------------------------------------

const Signature& constructor_signature() {
    // Built from PARAMS on the first call and then reused. The required count of 0 makes every
    // setting optional, and the names go in PARAMS order, which is the order that
    // signature_position in model_new must agree with.
    static const Signature sig = [] {
        Signature s{"KorvaneModel.__new__()", {}, 0};
        for (const ParamInfo& p : PARAMS) s.params.emplace_back(p.name);
        return s;
    }();
    return sig;
}

// The conversion of each stored parameter type (the field list's conversion
// column names the same ones).
template <class T>
T convert_param(PyObject* obj) {
    // The branch is picked at compile time from the exact field type. The static_assert depends on
    // T, so it fires only when a field has a type with no branch here; adding a parameter of a new
    // type then fails the build instead of being converted wrongly.
    if constexpr (std::is_same_v<T, double>) return to_f64(obj);
    else if constexpr (std::is_same_v<T, uint64_t>) return to_u64(obj);
    else if constexpr (std::is_same_v<T, uint8_t>) return to_u8(obj);
    else if constexpr (std::is_same_v<T, bool>) return to_bool(obj);
    else if constexpr (std::is_same_v<T, std::string>) return to_str(obj);
    else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) return to_optional_u64(obj);
    else if constexpr (std::is_same_v<T, std::vector<double>>) return to_f64_list(obj);
    else if constexpr (std::is_same_v<T, std::vector<bool>>) return to_bool_list(obj);
    else if constexpr (std::is_same_v<T, std::vector<int8_t>>) return to_i8_list(obj);
    else if constexpr (std::is_same_v<T, std::vector<uint32_t>>) return to_u32_list(obj);
    else static_assert(!sizeof(T), "no conversion for this parameter type");
}

// Names the conversion that convert_param applies to the same T, so the two chains must be changed
// together. The final branch returns U32List for any type not listed above it; an unlisted type is
// still caught, because model_new also instantiates convert_param for that T and its static_assert
// stops the build.
template <class T>
constexpr ParamConversion conversion_of() {
    if constexpr (std::is_same_v<T, double>) return ParamConversion::Float;
    else if constexpr (std::is_same_v<T, uint64_t>) return ParamConversion::Unsigned;
    else if constexpr (std::is_same_v<T, uint8_t>) return ParamConversion::Byte;
    else if constexpr (std::is_same_v<T, bool>) return ParamConversion::Bool;
    else if constexpr (std::is_same_v<T, std::string>) return ParamConversion::Str;
    else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) return ParamConversion::OptionalUnsigned;
    else if constexpr (std::is_same_v<T, std::vector<double>>) return ParamConversion::FloatList;
    else if constexpr (std::is_same_v<T, std::vector<bool>>) return ParamConversion::BoolList;
    else if constexpr (std::is_same_v<T, std::vector<int8_t>>) return ParamConversion::I8List;
    else return ParamConversion::U32List;
}

// Starts from the defaults held in ModelParams, overwrites the ones the caller passed, and turns
// the result into a model record. With no arguments at all, every default stands. The Python
// object is allocated only after all conversions have succeeded, so a bad setting leaves no
// half-made object behind.
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    BoundArgs bound = bind_tuple_dict(constructor_signature(), args, kwargs);
    ModelParams params;
    // Converted one by one in signature order; the first failure ends the call.
    for_each_param_in_signature_order(params, [&](const ParamInfo& info, auto& value) {
        using T = std::decay_t<decltype(value)>;
        // Runs before the argument is looked at, so a field whose type disagrees with its listed
        // conversion is reported by any construction that reaches it, even when the caller did not
        // pass that setting.
        if (info.conversion != conversion_of<T>())
            throw std::logic_error("parameter type and conversion disagree");
        // Signature positions count from 1 and bound arguments from 0, so the parameter at
        // position 1 is read from bound[0].
        PyObject* arg = bound[info.signature_position - 1];
        // A null pointer means the argument was not given, and the default stays. An explicit None
        // is a real object, so it goes on to the conversion, which decides whether that type
        // accepts it.
        if (arg == nullptr) return;
        value = convert_argument(info.name, [&] { return convert_param<T>(arg); });
    });
    // The requested type is passed on, not model_type_object(), so that constructing a Python
    // subclass yields an instance of that subclass.
    return new_model_object(type, new_model(std::move(params)));
}

// Undoes new_model_object. The record and the borrow flag were built by placement new in memory
// that Python allocated, so their destructors must be called by hand before that memory is freed;
// tp_free knows nothing of C++ members.
void model_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<ModelObject*>(self);
    obj->record.~KorvaneModel();
    obj->borrow.~BorrowFlag();
    // The type is read while self is still valid, because self must not be touched after tp_free.
    // Its reference is dropped last, since the type supplies tp_free and could itself be destroyed
    // by the decref.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

// ---- Docstrings ----------------------------------------------------------

constexpr const char* CLASS_TEXT =
    "A gradient-boosted tree model. Every setting is a keyword with the default\n"
    "the signature shows (docs/parameters.md says what each does). Train with\n"
    "fit or fit_binned, predict with predict, store with save_model.";

// Writes the signature line in the form CPython recognises at the start of a docstring: the class
// name, the parameters in parentheses, then a line with two dashes and a blank line. For two
// settings a and b with default texts 1 and 'x' the line is KorvaneModel(a=1, b='x'). The name
// must equal the type's short name or inspect.signature will not find it.
std::string class_docstring() {
    std::string doc = "KorvaneModel(";
    for (std::size_t i = 0; i < PARAMS.size(); ++i) {
        if (i) doc += ", ";
        doc += PARAMS[i].name;
        doc += "=";
        doc += PARAMS[i].default_text;
    }
    doc += ")\n--\n\n";
    return doc;
}

// The method table stores every function as PyCFunction, whatever its real parameters. The detour
// through void (*)() keeps compilers from warning about the mismatched cast. The call is still
// made with the right parameters, because METH_FASTCALL | METH_KEYWORDS tells Python to cast back
// before calling.
template <FastcallBody Body>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_entry<Body>));
}

// Instance methods, installed as instance-method wrappers of plain functions
// (see method_entry); the static load_model is in the type's own table.
#define KORVANE_METHOD(name, body, doc) {name, as_cfunction<body>(), METH_FASTCALL | METH_KEYWORDS, doc}
#define KORVANE_NOARGS KORVANE_METHOD

// The table must have static storage: each function object made from it keeps a pointer to its
// entry. The signature at the head of each docstring is only text shown to users, while binding
// follows the Signature constants above, so a changed parameter or default has to be edited in
// both places. The entry with a null name ends the loop in model_type_object.
PyMethodDef model_methods[] = {
    KORVANE_METHOD("fit", model_fit,
                   "fit($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, "
                   "eval_init_score=None, sample_weight=None)\n--\n\n"
                   "Train n_rounds boosting rounds on x (float64, rows x columns, NaN =\n"
                   "missing) and the float64 labels y, replacing any earlier training.\n"
                   "eval_x/eval_y give the evaluation set for early stopping and verbose;\n"
                   "init_score and eval_init_score are starting margins (K per row for\n"
                   "multiclass); sample_weight is one weight per row (not multiclass).\n"
                   "Raises ValueError for input that would make a silently wrong model."),
    KORVANE_METHOD("fit_binned", model_fit_binned,
                   "fit_binned($self, dataset, n_rounds, init_score=None, sample_weight=None)\n--\n\n"),
    KORVANE_METHOD("predict", model_predict,
                   "predict($self, x, init_score=None)\n--\n\n"
                   "Predict the rows of x (float64, NaN = missing) as a 1-D array of\n"
                   "margins: the logit for binary, the exponential of the margin for\n"
                   "poisson, K class margins per row (row-major) for multiclass.\n"
                   "init_score replaces the model's starting margins."),
    KORVANE_METHOD("predict_truncated", model_predict_truncated,
                   "predict_truncated($self, x, n_trees, init_score=None)\n--\n\n"
                   "Predict using only the first `n_trees` trees of the ensemble.\n"
                   "For multiclass, n_trees should be a multiple of\n"
                   "n_classes * multiclass_trees_per_class_round().\n"
                   "Returns raw logits for binary/multiclass, raw values for regression."),
    KORVANE_METHOD("predict_checkpoints", model_predict_checkpoints,
                   "predict_checkpoints($self, x, checkpoints, init_score=None)\n--\n\n"
                   "Predict after each of several tree counts in one pass: bins the matrix\n"
                   "once and walks each row's trees once, as predict_truncated would for\n"
                   "each count. Returns a flat list of len(checkpoints) * n_rows values,\n"
                   "checkpoint-major: item j * n_rows + r is row r after the first\n"
                   "checkpoints[j] trees, in the order given (any order, repeats allowed).\n"
                   "A checkpoint past the last tree gives the whole model, as in\n"
                   "predict_truncated. Not for multiclass."),
    KORVANE_METHOD("predict_pruned", model_predict_pruned,
                   "predict_pruned($self, x, tau)\n--\n\n"
                   "Posterior refinement marginalization predict (PRM): per-node\n"
                   "confidence-aware pruning of tree refinements. tau = 0 is the identity\n"
                   "(standard predict); tau > 0 shrinks deep, low-confidence refinements\n"
                   "toward their ancestors' values. Returns a flat list of length n_rows\n"
                   "(regression, binary) or n_rows*n_classes (multiclass).\n\n"
                   "The trees' raw margins: no tree weights (set_tree_weights, DART), no\n"
                   "exponential for poisson, no soft routing and no category offsets, so\n"
                   "even tau = 0 differs from predict() where those apply."),
    KORVANE_METHOD("predict_with_tree_mask", model_predict_with_tree_mask,
                   "predict_with_tree_mask($self, x, mask)\n--\n\n"
                   "Predict with a per-tree 0/1 mask (1 = use the tree, 0 = skip it). This\n"
                   "enables test-time dropout ensembles: predict several times with\n"
                   "different random masks and average, which reduces variance without\n"
                   "bias for correlated tree ensembles. Returns a flat list of length\n"
                   "n_rows (regression, binary) or n_rows*n_classes (multiclass).\n\n"
                   "The mask holds one entry per tree (n_trees()); an empty mask uses every\n"
                   "tree. The trees' raw margins: no tree weights (set_tree_weights, DART),\n"
                   "no exponential for poisson, no soft routing and no category offsets."),
    KORVANE_METHOD("leaf_indices", model_leaf_indices,
                   "leaf_indices($self, x)\n--\n\n"
                   "Per-sample leaf IDs for each tree, as one flat row-major vector of\n"
                   "length n_rows * n_trees, for leaf-fingerprint nearest-neighbour\n"
                   "lookups at predict time."),
    KORVANE_METHOD("set_tree_weights", model_set_tree_weights,
                   "set_tree_weights($self, weights)\n--\n\n"
                   "Set per-tree weights used by predict() and predict_truncated().\n"
                   "\n"
                   "This is intentionally post-fit only: Python-side validation routines can\n"
                   "compile a guarded path ensemble back into the native single-pass model\n"
                   "without changing the tree structure."),
    KORVANE_METHOD("add_leaf_corrections", model_add_leaf_corrections,
                   "add_leaf_corrections($self, tree_idx, node_idx, delta)\n--\n\n"
                   "Refine 3.1 deployment hook: add per-leaf corrections IN PLACE, so the\n"
                   "refined model is a single native artifact (native predict, nothing\n"
                   "Python-side at inference). Entries are (tree_idx, node_idx, delta)\n"
                   "triplets; node_idx must be a leaf. Works for regression, binary, and\n"
                   "multiclass (per-class trees are ordinary single-output trees laid out\n"
                   "round-major, class-minor \xe2\x80\x94 tree t serves class t % n_classes)."),
    KORVANE_METHOD("set_soft_predict_bandwidth", model_set_soft_predict_bandwidth,
                   "set_soft_predict_bandwidth($self, bw)\n--\n\n"
                   "Post-fit setter for soft_predict_bandwidth \xe2\x80\x94 enables auto-bandwidth SRP:\n"
                   "train once (fast), then sweep bandwidths on val data and pick the best."),
    KORVANE_METHOD("save_model", model_save_model,
                   "save_model($self, path)\n--\n\n"
                   "Write the model to the file at path (a str) as one JSON document:\n"
                   "every setting, the trees and the training bins.\n"
                   "KorvaneModel.load_model(path) reads it back."),
    KORVANE_NOARGS("n_trees", model_n_trees,
                   "n_trees($self)\n--\n\n"
                   "Cheap tree count (avoids marshaling full tree_info per predict call)."),
    KORVANE_NOARGS("n_classes", model_n_classes, "n_classes($self)\n--\n\n"),
    KORVANE_NOARGS("task_name", model_task_name, "task_name($self)\n--\n\n"),
    KORVANE_NOARGS("tree_info", model_tree_info, "tree_info($self)\n--\n\n"),
    KORVANE_NOARGS("tree_weights", model_tree_weights,
                   "tree_weights($self)\n--\n\n"
                   "Return per-tree weights. Empty means every tree has weight 1.0."),
    KORVANE_NOARGS("best_tree_count", model_best_tree_count,
                   "best_tree_count($self)\n--\n\n"
                   "PASA: index into `self.trees` corresponding to the best validation\n"
                   "score (argmin of val_losses). Used by Python-side plateau averaging\n"
                   "to construct the plateau range around the argmin."),
    KORVANE_NOARGS("val_loss_history", model_val_loss_history,
                   "val_loss_history($self)\n--\n\n"
                   "PASA: validation-loss history recorded during training (one entry per\n"
                   "early-stopping round). Empty if no eval set was provided during fit()."),
    KORVANE_NOARGS("split_op_counts", model_split_op_counts, "split_op_counts($self)\n--\n\n"),
    KORVANE_NOARGS("lookup_op_counts", model_lookup_op_counts, "lookup_op_counts($self)\n--\n\n"),
    KORVANE_NOARGS("feature_split_counts", model_feature_split_counts,
                   "feature_split_counts($self)\n--\n\n"
                   "Per-feature split usage counts across all trees (consensus-guided boosting:\n"
                   "fold-model usage maps distill which structural choices replicate across\n"
                   "resampled worlds; the real fit consumes them as feature_gain_prior)."),
    {nullptr, nullptr, 0, nullptr},
};

// Installed through the type's own slot, where METH_STATIC makes Python call the function with no
// receiver. It therefore goes through fastcall_entry and not method_entry, and its signature text
// has no $self. The type keeps using this table, so it too must be static.
PyMethodDef static_methods[] = {
    {"load_model",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<model_load_model>)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "load_model(path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef KORVANE_METHOD
#undef KORVANE_NOARGS

}  // namespace

// Creates the type on the first call and returns the same pointer afterwards, borrowed, so callers
// must not release it. The cached pointer has no lock of its own: call this only with the
// interpreter lock held, as model_load_model does by leaving its unlocked block first. The pointer
// is set at the very end, so a failed attempt leaves it null and the next call tries again from
// the start.
PyTypeObject* model_type_object() {
    static PyTypeObject* type = nullptr;  // kept for the life of the process
    if (type != nullptr) return type;
    static const std::string doc = class_docstring();
    // PyType_FromSpec reads this array and the spec during the call, so both can live on the
    // stack, unlike the method table they point to.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(new_entry<model_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<model_dealloc>)},
        {Py_tp_methods, static_methods},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    // Python splits the name at its last dot: builtins becomes __module__ and KorvaneModel becomes
    // __name__. The size must be that of the whole ModelObject, since the record and the borrow
    // flag are constructed inside each instance. The BASETYPE flag allows subclasses, which is why
    // model_new and new_model_object take the type as a parameter.
    PyType_Spec shape = {"builtins.KorvaneModel", int(sizeof(ModelObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyObject* created = PyType_FromSpec(&shape);
    if (created == nullptr) {
        // Python's own error is dropped here, so the caller sees this fixed message in its place.
        PyErr_Clear();
        raise(PyExc_RuntimeError, "failed to create type object for `KorvaneModel`");
    }
    // Takes over the new reference, so an exception from any later step releases the partly set up
    // type.
    Ref holder(created);
    // The text signature above (real defaults: strings quoted, lists empty)
    // gives inspect.signature and help() the one signature line; __doc__
    // holds only the text after it, which help() prints below that line.
    Ref doc_text = owned(PyUnicode_FromString(CLASS_TEXT));
    // This changes only the attribute. Python still derives __text_signature__ from the tp_doc
    // slot, so the slot has to keep the signature line even though __doc__ no longer shows it.
    check(PyObject_SetAttrString(created, "__doc__", doc_text.get()));
    for (PyMethodDef* def = model_methods; def->ml_name != nullptr; ++def) {
        // Made with no bound self, so the function's own self argument is always NULL and the
        // receiver has to arrive among the positional arguments.
        Ref function = owned(PyCFunction_NewEx(def, nullptr, nullptr));
        // A built-in function stored on a class does not bind to instances by itself; this wrapper
        // makes it do so. For model.predict(x) the function is called with two positional
        // arguments, the model first and x second, and method_entry sits between that layout and
        // the body's separate self.
        Ref method = owned(PyInstanceMethod_New(function.get()));
        // Setting the attribute takes its own reference, so both Refs can let go at the end of
        // each pass.
        check(PyObject_SetAttrString(created, def->ml_name, method.get()));
    }
    // The reference given up by the holder is never released, which keeps the type alive for the
    // whole process.
    type = reinterpret_cast<PyTypeObject*>(holder.release());
    return type;
}

// Shared by the constructor and load_model. The type must be the model type or a subclass of it,
// or the memory would have no room for a ModelObject. The record is moved from, so the caller must
// not use it afterwards. Returns a new reference.
PyObject* new_model_object(PyTypeObject* type, KorvaneModel&& record) {
    Ref empty = owned(PyTuple_New(0));
    // Calling the base object's tp_new allocates an instance of the given type without running
    // model_new again, so a loaded model skips the settings' parsing and defaults. The memory
    // comes back with its Python header set up but no C++ members constructed.
    PyObject* obj = check(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    auto* model = reinterpret_cast<ModelObject*>(obj);
    // Both members must be constructed before the object can be released, because model_dealloc
    // runs both destructors unconditionally.
    new (&model->record) KorvaneModel(std::move(record));
    new (&model->borrow) BorrowFlag(0);
    return obj;
}

// Accepts the model type and its subclasses. A missing receiver arrives as NULL and is reported as
// if None had been passed. The result is the same object with no reference added, so it is valid
// only while the caller's argument stays alive.
ModelObject* extract_model_ref(PyObject* obj) {
    if (obj == nullptr || !PyObject_TypeCheck(obj, model_type_object()))
        raise_type_mismatch(obj ? obj : Py_None, "KorvaneModel");
    return reinterpret_cast<ModelObject*>(obj);
}

}  // namespace korvane::py
