// Binding of the posterior-encoding module functions.
#include "module/pcf_functions.hpp"

#include "module/args.hpp"
#include "module/entry.hpp"

namespace korvane::py {

namespace {

const Signature HASH_KEYS_SIGNATURE{"pcf_hash_keys()", {"x", "cols", "hash_bins"}, 3};
const Signature POSTERIOR_APPLY_SIGNATURE{
    "pcf_posterior_apply()",
    {"keys_fit", "y_fit", "keys_apply", "n_classes", "alpha", "global_prior"},
    6};
const Signature POSTERIOR_OOF_APPLY_SIGNATURE{
    "pcf_posterior_oof_apply()",
    {"keys_fit", "y_fit", "fold_ids", "keys_apply", "n_classes", "alpha", "global_prior"},
    7};

PyObject* pcf_hash_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    bind_fastcall(HASH_KEYS_SIGNATURE, args, nargs, kwnames);
    raise(PyExc_NotImplementedError, "pcf_hash_keys is not available yet");
}

PyObject* pcf_posterior_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    bind_fastcall(POSTERIOR_APPLY_SIGNATURE, args, nargs, kwnames);
    raise(PyExc_NotImplementedError, "pcf_posterior_apply is not available yet");
}

PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    bind_fastcall(POSTERIOR_OOF_APPLY_SIGNATURE, args, nargs, kwnames);
    raise(PyExc_NotImplementedError, "pcf_posterior_oof_apply is not available yet");
}

template <FastcallBody Body>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<Body>));
}

}  // namespace

PyMethodDef PCF_HASH_KEYS_DEF = {"pcf_hash_keys", as_cfunction<pcf_hash_keys>(),
                                 METH_FASTCALL | METH_KEYWORDS,
                                 "pcf_hash_keys(x, cols, hash_bins)\n--\n\n"};
PyMethodDef PCF_POSTERIOR_APPLY_DEF = {
    "pcf_posterior_apply", as_cfunction<pcf_posterior_apply>(), METH_FASTCALL | METH_KEYWORDS,
    "pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)\n--\n\n"};
PyMethodDef PCF_POSTERIOR_OOF_APPLY_DEF = {
    "pcf_posterior_oof_apply", as_cfunction<pcf_posterior_oof_apply>(),
    METH_FASTCALL | METH_KEYWORDS,
    "pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, "
    "global_prior)\n--\n\n"};

}  // namespace korvane::py
