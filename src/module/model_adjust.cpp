// The post-fit setters: tree weights, leaf corrections and the soft-routing
// bandwidth. Each holds the model exclusively and the interpreter lock for
// the whole call and returns None.
#include <string>
#include <vector>

#include "model/post_fit_adjust.hpp"
#include "module/model_methods.hpp"
#include "module/objects.hpp"

namespace korvane::py {

namespace {
// The adjusters report a refusal as text: an empty string means the change was accepted, and
// anything else becomes the message of a ValueError.
void raise_if_refused(const std::string& error) {
    if (!error.empty()) raise(PyExc_ValueError, error);
}
}  // namespace

PyObject* model_set_tree_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs a = bind_fastcall(SET_TREE_WEIGHTS_SIGNATURE, args, nargs, kwnames);
    ExclusiveBorrow<ModelObject> borrow(extract_model_ref(self));
    std::vector<double> weights = convert_argument("weights", [&] { return to_f64_list(a[0]); });
    // The converted list is moved into the setter, so weights must not be read after this line.
    raise_if_refused(set_tree_weights(borrow.record(), std::move(weights)));
    Py_RETURN_NONE;
}

PyObject* model_add_leaf_corrections(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    BoundArgs a = bind_fastcall(ADD_LEAF_CORRECTIONS_SIGNATURE, args, nargs, kwnames);
    ExclusiveBorrow<ModelObject> borrow(extract_model_ref(self));
    // The three lists are parallel: trees [0, 2], nodes [3, 5] and delta [0.1, -0.2] mean 0.1 for
    // node 3 of tree 0 and -0.2 for node 5 of tree 2. Lengths are not compared here; a refusal
    // from add_leaf_corrections surfaces as the ValueError.
    const std::vector<uint32_t> trees = convert_argument("tree_idx", [&] { return to_u32_list(a[0]); });
    const std::vector<uint32_t> nodes = convert_argument("node_idx", [&] { return to_u32_list(a[1]); });
    const std::vector<double> delta = convert_argument("delta", [&] { return to_f64_list(a[2]); });
    raise_if_refused(add_leaf_corrections(borrow.record(), trees, nodes, delta));
    Py_RETURN_NONE;
}

PyObject* model_set_soft_predict_bandwidth(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    BoundArgs a = bind_fastcall(SET_SOFT_PREDICT_BANDWIDTH_SIGNATURE, args, nargs, kwnames);
    ExclusiveBorrow<ModelObject> borrow(extract_model_ref(self));
    const double bandwidth = convert_argument("bw", [&] { return to_f64(a[0]); });
    // No refusal text is checked here, unlike in the two setters above, so a bad argument shows up
    // only as an exception.
    set_soft_predict_bandwidth(borrow.record(), bandwidth);
    Py_RETURN_NONE;
}

}  // namespace korvane::py
