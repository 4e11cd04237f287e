// KorvaneModel.fit: training on raw NumPy matrices. Every argument is
// converted and checked with the interpreter lock held; the pipeline then
// runs on a per-fit pool with the lock released, training a fresh record
// that replaces the model's only when it succeeds.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boost/training_checks.hpp"
#include "fit/fit_pipeline.hpp"
#include "fit/setting_lengths.hpp"
#include "multiclass/class_labels.hpp"
#include "module/arrays.hpp"
#include "module/fit_pool.hpp"
#include "module/model_methods.hpp"
#include "module/objects.hpp"
#include "module/train_replacing.hpp"

namespace korvane::py {

namespace {

[[noreturn]] void raise_value_error(const std::string& text) { raise(PyExc_ValueError, text); }

std::optional<std::span<const double>> view_of(const std::optional<std::vector<double>>& v) {
    if (!v) return std::nullopt;
    return std::span<const double>(*v);
}

// Converted and checked arguments, owned by the call.
struct FitArguments {
    uint64_t n_rounds = 0;
    std::optional<InputMatrix> x;  // read in place when C-contiguous
    std::vector<double> y;
    std::optional<FitEvalRows> eval;
    std::optional<std::vector<double>> init_score, eval_init_score, sample_weight;
};

// The checks, in order; `model` receives the column count of x as soon as
// x and y have the right types.
FitArguments convert_fit_arguments(const BoundArgs& a, KorvaneModel& model) {
    FitArguments f;
    f.n_rounds = convert_argument("n_rounds", [&] { return to_u64(a[2]); });
    const MatrixView<double> x_view = view_f64_matrix(a[0]);
    f.y = copy_f64_vector(a[1]);
    model.n_features = x_view.cols;
    require_32bit_shape("X", x_view.rows, x_view.cols);
    f.x.emplace(a[0]);
    const uint64_t n_rows = f.x->rows();
    if (f.y.size() != n_rows)
        raise_value_error("y length (" + std::to_string(f.y.size()) + ") must equal X rows (" +
                          std::to_string(n_rows) + ")");
    refuse_infinite_cells(f.x->values(), f.x->cols(), "x");
    refuse_wide_category_codes(f.x->values(), f.x->cols(), model.cat_features, "x");

    // A stray label sizes K for every later length and buffer: refuse it
    // before any of them is asked for.
    if (model.task == "multiclass")
        if (std::string bad = label_out_of_range(model.task, f.y); !bad.empty()) raise_value_error(bad);
    // Starting scores hold K values per row for "multiclass"; the products
    // saturate, so an absurd label asks for a length no array has.
    const uint64_t k = model.task == "multiclass" ? multiclass_label_count(f.y) : 1;
    f.init_score = optional_f64_vector(a[5], "init_score");
    if (f.init_score)
        check_length("init_score", f.init_score->size(), saturating_mul(n_rows, k), "expected length");
    f.sample_weight = optional_f64_vector(a[7], "sample_weight");
    if (f.sample_weight) {
        check_length("sample_weight", f.sample_weight->size(), n_rows, "n_rows");
        if (std::string bad = sample_weight_refusal(*f.sample_weight); !bad.empty()) raise_value_error(bad);
    }

    // An evaluation set needs both halves; a lone one is ignored unchecked.
    PyObject* eval_x = a[3] != Py_None ? a[3] : nullptr;
    PyObject* eval_y = a[4] != Py_None ? a[4] : nullptr;
    if (eval_x != nullptr && eval_y != nullptr) {
        const MatrixView<double> ev = view_f64_matrix(eval_x);
        FitEvalRows rows;
        rows.y = copy_f64_vector(eval_y);
        if (ev.cols != x_view.cols)
            raise_value_error("eval_x width (" + std::to_string(ev.cols) + ") must equal X width (" +
                              std::to_string(x_view.cols) + ")");
        require_32bit_shape("eval_x", ev.rows, ev.cols);
        if (rows.y.size() != ev.rows)
            raise_value_error("eval_y length (" + std::to_string(rows.y.size()) +
                              ") must equal eval_x rows (" + std::to_string(ev.rows) + ")");
        if (ev.rows == 0) raise_value_error(EMPTY_EVAL_SET);
        rows.x = copy_f64_matrix(eval_x).values;
        refuse_infinite_cells(rows.x, ev.cols, "eval_x");
        refuse_wide_category_codes(rows.x, ev.cols, model.cat_features, "eval_x");
        rows.n_rows = ev.rows;
        f.eval = std::move(rows);
    }
    if (a[6] != nullptr && a[6] != Py_None) {
        if (!f.eval) raise_value_error("eval_init_score requires eval_x/eval_y");
        f.eval_init_score = optional_f64_vector(a[6], "eval_init_score");
        check_length("eval_init_score", f.eval_init_score->size(), saturating_mul(f.eval->n_rows, k),
                     "expected length");
    }
    return f;
}

}  // namespace

PyObject* model_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs a = bind_fastcall(FIT_SIGNATURE, args, nargs, kwnames);
    for (PyObject*& arg : a)
        if (arg == nullptr) arg = Py_None;  // an absent argument is None
    ExclusiveBorrow<ModelObject> borrow(extract_model_ref(self));
    KorvaneModel& m = borrow.record();
    FitArguments f = convert_fit_arguments(a, m);
    const uint64_t n_rows = f.x->rows(), n_features = f.x->cols();
    // The rounds need at least one row; say so before any work.
    if (n_rows == 0) raise_value_error("X has no rows to train on");
    if (m.task == "multiclass" && f.sample_weight) raise_value_error(MULTICLASS_SAMPLE_WEIGHT);
    const std::span<const double> eval_y =
        f.eval ? std::span<const double>(f.eval->y) : std::span<const double>();
    // Before the settings' finiteness, so that an infinite class weight is
    // named by its class as any other bad one.
    std::string refused = class_weight_refusal(m, f.y, values_or_empty(f.sample_weight));
    if (refused.empty())
        refused = single_output_input_refusal(m, f.y, eval_y, values_or_empty(f.init_score),
                                              values_or_empty(f.eval_init_score), values_or_empty(f.sample_weight));
    if (!refused.empty()) raise_value_error(refused);
    // Here too, not only inside training, so that the refusal keeps the model.
    if (m.task == "multiclass")
        check_multiclass_room(m, f.y, {n_rows, f.eval ? f.eval->n_rows : 0, f.init_score.has_value(),
                                       f.eval_init_score.has_value()});

    FitInputs inputs;
    inputs.x = f.x->values();
    inputs.n_rows = n_rows;
    inputs.n_features = n_features;
    inputs.y = f.y;
    inputs.n_rounds = f.n_rounds;
    inputs.eval = std::move(f.eval);
    inputs.init_score = view_of(f.init_score);
    inputs.eval_init_score = view_of(f.eval_init_score);
    inputs.sample_weight = view_of(f.sample_weight);
    const uint64_t threads = fit_thread_count(m, f.n_rounds, n_rows, n_features, f.y);

    train_replacing(m, threads, n_features,
                    [&](KorvaneModel& fresh) { run_fit_pipeline(fresh, std::move(inputs)); });
    Py_RETURN_NONE;
}

}  // namespace korvane::py
