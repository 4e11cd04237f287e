// Method bodies whose implementation has not landed yet. Each binds its
// arguments and takes its borrow like the finished body will, then raises
// NotImplementedError naming the method. Remove a body from here when its
// own file implements it.
#include "module/model_methods.hpp"
#include "module/objects.hpp"

namespace korvane::py {

namespace {
enum class Borrow { Shared, Exclusive };

PyObject* pending(const Signature& sig, const char* name, Borrow borrow, PyObject* self,
                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    bind_fastcall(sig, args, nargs, kwnames);
    ModelObject* model = extract_model_ref(self);
    if (borrow == Borrow::Shared) {
        SharedBorrow guard(model);
        raise_not_available(name);
    }
    ExclusiveBorrow guard(model);
    raise_not_available(name);
}
}  // namespace

#define KORVANE_PENDING(body, sig, name, borrow)                                          \
    PyObject* body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) { \
        return pending(sig, name, Borrow::borrow, self, args, nargs, kw);                  \
    }

KORVANE_PENDING(model_predict_truncated, PREDICT_TRUNCATED_SIGNATURE,
                "KorvaneModel.predict_truncated", Shared)
KORVANE_PENDING(model_predict_checkpoints, PREDICT_CHECKPOINTS_SIGNATURE,
                "KorvaneModel.predict_checkpoints", Shared)
KORVANE_PENDING(model_predict_pruned, PREDICT_PRUNED_SIGNATURE, "KorvaneModel.predict_pruned",
                Shared)
KORVANE_PENDING(model_predict_with_tree_mask, PREDICT_WITH_TREE_MASK_SIGNATURE,
                "KorvaneModel.predict_with_tree_mask", Shared)
KORVANE_PENDING(model_leaf_indices, LEAF_INDICES_SIGNATURE, "KorvaneModel.leaf_indices", Shared)
KORVANE_PENDING(model_set_tree_weights, SET_TREE_WEIGHTS_SIGNATURE,
                "KorvaneModel.set_tree_weights", Exclusive)
KORVANE_PENDING(model_add_leaf_corrections, ADD_LEAF_CORRECTIONS_SIGNATURE,
                "KorvaneModel.add_leaf_corrections", Exclusive)
KORVANE_PENDING(model_set_soft_predict_bandwidth, SET_SOFT_PREDICT_BANDWIDTH_SIGNATURE,
                "KorvaneModel.set_soft_predict_bandwidth", Exclusive)

#undef KORVANE_PENDING

}  // namespace korvane::py
