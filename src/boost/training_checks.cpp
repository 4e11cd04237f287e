#include "boost/training_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "boost/base_scores.hpp"

namespace korvane {

std::string float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string non_finite_entry(std::span<const double> values, std::string_view what) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            return std::string(what) + " holds a non-finite value at row " + std::to_string(i);
    return {};
}

std::string label_out_of_range(std::string_view task, std::span<const double> y) {
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double v = y[i];
        if (task == "binary" && !(v >= 0.0 && v <= 1.0))
            return "binary labels must lie in [0, 1]; row " + std::to_string(i) + " holds " + float_text(v);
        if (task == "poisson" && !(v >= 0.0))
            return "poisson labels must be non-negative; row " + std::to_string(i) + " holds " +
                   float_text(v);
        // NaN and negatives count as class 0; an infinite label names no class.
        if (task == "multiclass" && std::isinf(v))
            return "multiclass labels must be class numbers; row " + std::to_string(i) + " holds " +
                   float_text(v);
    }
    return {};
}

std::string eval_label_out_of_range(std::span<const double> y, std::span<const double> eval_y) {
    uint64_t largest = 0;
    for (double v : y) largest = std::max(largest, saturating_label(v));
    for (std::size_t i = 0; i < eval_y.size(); ++i) {
        const double v = eval_y[i];
        if (std::isinf(v))
            return "multiclass labels must be class numbers; eval_y row " + std::to_string(i) + " holds " +
                   float_text(v);
        if (saturating_label(v) > largest)
            return "eval_y row " + std::to_string(i) + " holds " + float_text(v) + ", past the largest class of y (" +
                   std::to_string(largest) + ")";
    }
    return {};
}

namespace {
std::string must_be_finite(std::string_view name, double v) {
    return std::string(name) + " must be finite for training (got " + float_text(v) + ")";
}
}  // namespace

std::string non_finite_setting(const KorvaneModel& m) {
    if (!std::isfinite(m.learning_rate)) return must_be_finite("learning_rate", m.learning_rate);
    if (std::isnan(m.lambda_reg)) return must_be_finite("lambda_reg", m.lambda_reg);
    if (std::isinf(m.lambda_schedule) && m.lambda_schedule > 0)
        return must_be_finite("lambda_schedule", m.lambda_schedule);
    // Row weights reach about 690.8 times the temperature: past 1e100 the
    // weighted gradient sums overflow, and the leaves become NaN.
    if (m.task != "multiclass" && std::isinf(m.bagging_temperature) && m.bagging_temperature > 0)
        return must_be_finite("bagging_temperature", m.bagging_temperature);
    if (m.task != "multiclass" && m.bagging_temperature > 1e100)
        return "bagging_temperature must be at most 1e100 for training (got " + float_text(m.bagging_temperature) + ")";
    // The multiclass softmax divides the training margins by it.
    if (m.task == "multiclass" && std::isnan(m.jensen_train_temp))
        return must_be_finite("jensen_train_temp", m.jensen_train_temp);
    return infinite_setting(m);
}

std::string infinite_setting(const KorvaneModel& m) {
    // The model file has no form for infinity: a model trained with one
    // could never be saved, so it is refused before the work is done.
    std::string bad;
    for_each_model_field(m, [&](const FieldInfo& info, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if (!bad.empty() || info.kind != FieldKind::HyperParameter) return;
        if constexpr (std::is_same_v<T, double>) {
            if (std::isinf(value)) bad = must_be_finite(info.name, value);
        } else if constexpr (std::is_same_v<T, F64List>) {
            for (double v : value)
                if (std::isinf(v)) {
                    bad = must_be_finite(info.name, v);
                    break;
                }
        }
    });
    return bad;
}

std::string infinite_cell(std::span<const double> values, uint64_t n_cols, std::string_view what) {
    if (n_cols == 0) return {};
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::isinf(values[i]))
            return std::string(what) + " holds an infinite value at row " + std::to_string(i / n_cols) +
                   ", column " + std::to_string(i % n_cols);
    return {};
}

std::string non_finite_scores(std::span<const double> scores, double learning_rate, std::string_view task,
                              std::size_t per_row) {
    per_row = per_row == 0 ? 1 : per_row;
    // exp overflows past log(DBL_MAX).
    const double largest_exp_argument = std::log(std::numeric_limits<double>::max());
    const std::string cure = "; lower learning_rate (got " + float_text(learning_rate) + ") or rescale y";
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (!std::isfinite(scores[i]))
            return "training scores became non-finite at row " + std::to_string(i / per_row) + cure;
        if (task == "poisson" && scores[i] > largest_exp_argument)
            return "poisson predictions overflow at row " + std::to_string(i) + " (margin " +
                   float_text(scores[i]) + ")" + cure;
    }
    return {};
}

std::string non_finite_outputs(const KorvaneModel& m, uint64_t row, uint64_t n_trees, uint64_t total) {
    std::string s = "training outputs became non-finite at row " + std::to_string(row) + " after " +
                    std::to_string(n_trees) + " of " + std::to_string(total) + " trees; ";
    // A negative penalty can cancel a leaf's hessian sum: a leaf of 0/0 or x/0.
    if (m.lambda_reg < 0.0) s += "raise lambda_reg (got " + float_text(m.lambda_reg) + "), ";
    return s + "lower learning_rate (got " + float_text(m.learning_rate) + ") or rescale y";
}

std::string infinite_validation_loss(std::span<const double> losses) {
    for (std::size_t r = 0; r < losses.size(); ++r)
        if (std::isinf(losses[r]))
            return "validation loss became infinite at round " + std::to_string(r) + "; rescale y and eval_y";
    return {};
}

std::string multiclass_setting_refusal(const KorvaneModel& m) {
    if (m.task == "multiclass" && m.prob_avg && m.n_trees_per_round >= 2 && !m.multi_output_tree)
        return "prob_avg with n_trees_per_round >= 2 needs multi_output_tree";
    return {};
}

std::string single_output_input_refusal(const KorvaneModel& model, std::span<const double> y,
                                        std::span<const double> eval_y,
                                        std::span<const double> init_score,
                                        std::span<const double> eval_init_score) {
    if (model.task == "multiclass") {
        for (std::string s : {non_finite_setting(model), multiclass_setting_refusal(model),
                              label_out_of_range(model.task, y), eval_label_out_of_range(y, eval_y)})
            if (!s.empty()) return s;
        return {};
    }
    for (std::string s : {non_finite_setting(model), non_finite_entry(y, "y"),
                          non_finite_entry(eval_y, "eval_y"), non_finite_entry(init_score, "init_score"),
                          non_finite_entry(eval_init_score, "eval_init_score"),
                          label_out_of_range(model.task, y)})
        if (!s.empty()) return s;
    return {};
}

}  // namespace korvane
