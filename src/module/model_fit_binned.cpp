// KorvaneModel.fit_binned: training on the bins of a KorvaneDataset.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/eval_set.hpp"
#include "boost/training_checks.hpp"
#include "fit/setting_lengths.hpp"
#include "fit/train_entry.hpp"
#include "multiclass/class_labels.hpp"
#include "module/arrays.hpp"
#include "module/fit_pool.hpp"
#include "module/model_methods.hpp"
#include "module/objects.hpp"
#include "module/train_replacing.hpp"

namespace korvane::py {

namespace {

void check_dataset_agrees(const KorvaneModel& m, const KorvaneDataset& ds) {
    if (m.auto_interactions || m.auto_cat_interactions || m.ordered_ctr || m.jit_ltso_enabled)
        raise(PyExc_ValueError,
              "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
              "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs");
    if (m.num_bins != ds.num_bins)
        raise(PyExc_ValueError, "model num_bins (" + std::to_string(m.num_bins) +
                                    ") must match KorvaneDataset num_bins (" + std::to_string(ds.num_bins) + ")");
    if (m.max_cat_bins != ds.max_cat_bins)
        raise(PyExc_ValueError, "model max_cat_bins (" + std::to_string(m.max_cat_bins) +
                                    ") must match KorvaneDataset max_cat_bins (" +
                                    std::to_string(ds.max_cat_bins) + ")");
    if (!m.cat_features.empty() && m.cat_features != ds.cat_features)
        raise(PyExc_ValueError, "model cat_features must match KorvaneDataset cat_features");
}

// The evaluation part in the layout the rounds read: a copy, small beside
// the training rows.
std::optional<EvalSet> copy_eval_part(const KorvaneDataset& ds) {
    if (!ds.eval_part) return std::nullopt;
    const DatasetEvalPart& e = *ds.eval_part;
    return EvalSet{e.eval_bins, e.eval_lookup_bins, e.eval_y, e.eval_x, e.eval_rows};
}

}  // namespace

PyObject* model_fit_binned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs a = bind_fastcall(FIT_BINNED_SIGNATURE, args, nargs, kwnames);
    ExclusiveBorrow<ModelObject> model_borrow(extract_model_ref(self));
    DatasetObject* dataset = convert_argument("dataset", [&] { return extract_dataset_ref(a[0]); });
    SharedBorrow<DatasetObject> dataset_borrow(dataset);
    uint64_t n_rounds = convert_argument("n_rounds", [&] { return to_u64(a[1]); });
    KorvaneModel& m = model_borrow.record();
    const KorvaneDataset& ds = dataset_borrow.record();

    check_dataset_agrees(m, ds);
    // A stray label sizes K for every later length and buffer: refuse it
    // before the bins are copied.
    if (m.task == "multiclass")
        if (std::string bad = label_out_of_range(m.task, ds.y); !bad.empty()) raise(PyExc_ValueError, bad);
    BinnedData data = ds.binned;
    data.split_pessimism = m.split_pessimism;
    data.cat_prototype_bins = m.cat_prototype_bins;
    data.cat_audit_strength = m.cat_audit_strength;
    data.split_contrast_penalty = m.split_contrast_penalty;
    data.signal_gate = m.signal_gate;
    // The bins are copied because the rounds change them and the model keeps
    // them; the raw rows and targets are only read, and the dataset is held
    // shared for the whole call, so they are read in place: a copy of x would
    // double the memory a long-held dataset costs.
    const std::span<const double> y = ds.y;
    const std::span<const double> raw_x = ds.x;
    const std::optional<EvalSet> eval = copy_eval_part(ds);
    m.cat_features = ds.cat_features;

    const uint64_t n_rows = ds.n_rows;
    std::optional<std::vector<double>> init_score = optional_f64_vector(a[2], "init_score");
    if (init_score) {
        uint64_t expected = m.task == "multiclass" ? saturating_mul(n_rows, multiclass_label_count(y)) : n_rows;
        check_length("init_score", init_score->size(), expected, "expected length");
    }
    std::optional<std::vector<double>> sample_weight = optional_f64_vector(a[3], "sample_weight");
    if (sample_weight) {
        check_length("sample_weight", sample_weight->size(), n_rows, "n_rows");
        if (std::string bad = sample_weight_refusal(*sample_weight); !bad.empty()) raise(PyExc_ValueError, bad);
    }
    if (n_rows == 0 || y.size() != n_rows) raise(PyExc_ValueError, "fit_binned: the dataset has no rows to train on");
    if (m.task == "multiclass" && sample_weight) raise(PyExc_ValueError, MULTICLASS_SAMPLE_WEIGHT);
    const std::span<const double> eval_y =
        eval ? std::span<const double>(eval->y) : std::span<const double>();
    // Before the settings' finiteness, as in fit.
    std::string refused = class_weight_refusal(m, y, values_or_empty(sample_weight));
    if (refused.empty())
        refused =
            single_output_input_refusal(m, y, eval_y, values_or_empty(init_score), {}, values_or_empty(sample_weight));
    if (!refused.empty()) raise(PyExc_ValueError, refused);
    // Here too, not only inside training, so that the refusal keeps the model.
    if (m.task == "multiclass")
        check_multiclass_room(m, y, {n_rows, eval ? eval->n_rows : 0, init_score.has_value(), false});

    uint64_t threads = fit_thread_count(m, n_rounds, n_rows, data.n_features, y);
    std::optional<std::span<const double>> init_view, weight_view;
    if (init_score) init_view = std::span<const double>(*init_score);
    if (sample_weight) weight_view = std::span<const double>(*sample_weight);
    train_replacing(m, threads, data.n_features, [&](KorvaneModel& fresh) {
        const TrainingRows rows{y, weight_view, init_view, eval ? &*eval : nullptr, std::nullopt};
        fit_binned_in_pool(std::move(data), fresh, rows, raw_x, ds.n_features_raw, n_rounds);
    });
    Py_RETURN_NONE;
}

}  // namespace korvane::py
