// KorvaneModel.predict: the ensemble's output for new raw rows.
#include <optional>
#include <vector>

#include "model/predict.hpp"
#include "module/arrays.hpp"
#include "module/fit_pool.hpp"
#include "module/gil.hpp"
#include "module/model_methods.hpp"
#include "module/objects.hpp"
#include "module/predict_call.hpp"

namespace korvane::py {

// Argument errors come first, then the borrow, x, init_score, the trained check and the width
// rule, so a call with several faults reports the earliest.
PyObject* model_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs a = bind_fastcall(PREDICT_SIGNATURE, args, nargs, kwnames);
    // Held until return, also while the interpreter lock is released: an exclusive borrow from
    // another thread then fails instead of changing the record behind m.
    SharedBorrow<ModelObject> borrow(extract_model_ref(self));
    const KorvaneModel& m = borrow.record();

    InputMatrix x(a[0]);
    const uint64_t per_row = outputs_per_row(m);
    // Reads x.rows() before x is moved into rows below. With 10 rows and 3 classes the expected
    // length is 30.
    std::optional<std::vector<double>> init_score =
        init_score_argument("predict", a[1], saturating_mul(x.rows(), per_row));
    require_trained(m);
    PredictRows rows("predict", m, std::move(x), std::move(init_score));
    result_size("predict", rows.n_rows(), per_row);

    const EnsembleView view = ensemble_view(m);
    std::vector<double> out;
    {
        // The inner scope ends before to_numpy, which creates a Python object and needs the lock
        // back.
        ReleaseGil unlocked;
        out = predict_ensemble(view, rows.input());
    }
    return to_numpy(std::move(out));
}

}  // namespace korvane::py
