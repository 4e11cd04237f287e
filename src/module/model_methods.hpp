// The KorvaneModel methods: their signatures (binding) and bodies. Each body
// lives in the file of its concern.
#pragma once

#include <Python.h>

#include "module/args.hpp"

namespace korvane::py {

// Signatures of the methods with arguments.
extern const Signature FIT_SIGNATURE;
extern const Signature FIT_BINNED_SIGNATURE;
extern const Signature PREDICT_SIGNATURE;
extern const Signature PREDICT_TRUNCATED_SIGNATURE;
extern const Signature PREDICT_CHECKPOINTS_SIGNATURE;
extern const Signature PREDICT_PRUNED_SIGNATURE;
extern const Signature PREDICT_WITH_TREE_MASK_SIGNATURE;
extern const Signature LEAF_INDICES_SIGNATURE;
extern const Signature SET_TREE_WEIGHTS_SIGNATURE;
extern const Signature ADD_LEAF_CORRECTIONS_SIGNATURE;
extern const Signature SET_SOFT_PREDICT_BANDWIDTH_SIGNATURE;
extern const Signature SAVE_MODEL_SIGNATURE;
extern const Signature LOAD_MODEL_SIGNATURE;

// Bodies (vectorcall with keywords, run through method_entry); `self` is the
// receiver, NULL when missing (and for the static load_model).
#define KORVANE_FASTCALL_BODY(name) \
    PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
KORVANE_FASTCALL_BODY(model_fit);
KORVANE_FASTCALL_BODY(model_fit_binned);
KORVANE_FASTCALL_BODY(model_predict);
KORVANE_FASTCALL_BODY(model_predict_truncated);
KORVANE_FASTCALL_BODY(model_predict_checkpoints);
KORVANE_FASTCALL_BODY(model_predict_pruned);
KORVANE_FASTCALL_BODY(model_predict_with_tree_mask);
KORVANE_FASTCALL_BODY(model_leaf_indices);
KORVANE_FASTCALL_BODY(model_set_tree_weights);
KORVANE_FASTCALL_BODY(model_add_leaf_corrections);
KORVANE_FASTCALL_BODY(model_set_soft_predict_bandwidth);
KORVANE_FASTCALL_BODY(model_save_model);
KORVANE_FASTCALL_BODY(model_load_model);

// Inspection bodies (no arguments besides the receiver).
KORVANE_FASTCALL_BODY(model_n_trees);
KORVANE_FASTCALL_BODY(model_n_classes);
KORVANE_FASTCALL_BODY(model_task_name);
KORVANE_FASTCALL_BODY(model_tree_info);
KORVANE_FASTCALL_BODY(model_tree_weights);
KORVANE_FASTCALL_BODY(model_best_tree_count);
KORVANE_FASTCALL_BODY(model_val_loss_history);
KORVANE_FASTCALL_BODY(model_split_op_counts);
KORVANE_FASTCALL_BODY(model_lookup_op_counts);
KORVANE_FASTCALL_BODY(model_feature_split_counts);
#undef KORVANE_FASTCALL_BODY

}  // namespace korvane::py
