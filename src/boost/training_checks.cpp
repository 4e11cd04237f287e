/*
 * Words the refusals of a training call: bad settings, labels, margins and weights before the fit,
 * and values that left the finite range after it. A check returns its text or an empty string, and
 * single_output_input_refusal gathers those that need only the settings and raw inputs. Failures
 * found later share output_cures, which lists what to change, and the checks on the size of
 * gradient and hessian sums share sum_refusal_head. The numeric limits of those sums are worked
 * out elsewhere and only put into words here. The functions keep no state between calls.
 */
#include "boost/training_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>

#include "boost/base_scores.hpp"
#include "boost/eval_metrics.hpp"
#include "boost/hessian_floor_check.hpp"
#include "boost/gradients.hpp"
#include "boost/split_sum_bound.hpp"
#include "data/bin_rule.hpp"
#include "grow/node_steps.hpp"

namespace korvane {

std::string non_finite_entry(std::span<const double> values, std::string_view what) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            return std::string(what) + " holds a non-finite value at row " + std::to_string(i);
    return {};
}

std::string sample_weight_refusal(std::span<const double> w) {
    bool any_positive = false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double v = w[i];
        if (!(std::isfinite(v) && v >= 0.0))
            return "sample_weight row " + std::to_string(i) + " is " + float_text(v) +
                   "; weights must be finite and non-negative";
        any_positive = any_positive || v > 0.0;
    }
    // An empty span means that no weights were given, so it passes; only weights that are present
    // and all 0 are refused.
    if (!w.empty() && !any_positive) return "sample_weight is 0 on every row; at least one weight must be positive";
    return {};
}

std::string label_out_of_range(std::string_view task, std::span<const double> y) {
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double v = y[i];
        // The range test is negated so that a NaN label, which fails both comparisons, is refused
        // instead of slipping through. The poisson test below does the same.
        if (task == "binary" && !(v >= 0.0 && v <= 1.0))
            return "binary labels must lie in [0, 1]; row " + std::to_string(i) + " holds " + float_text(v);
        if (task == "poisson" && !(v >= 0.0))
            return "poisson labels must be non-negative; row " + std::to_string(i) + " holds " +
                   float_text(v);
        // Past the cap the gradient mu - y stays negative at every margin,
        // and each round would push the row's margin further up.
        if (task == "poisson" && v > POISSON_MEAN_CAP)
            return "y holds " + float_text(v) + " at row " + std::to_string(i) +
                   ", more than the poisson mean can reach: labels up to " + float_text(POISSON_MEAN_CAP) +
                   " in size fit (the mean is held within it); rescale y";
        // NaN and negatives count as class 0; an infinite label names no class.
        if (task == "multiclass" && std::isinf(v))
            return "multiclass labels must be class numbers; row " + std::to_string(i) + " holds " +
                   float_text(v);
    }
    // This comes after the loop, so the class count is taken only from labels already known not to
    // be infinite.
    return task == "multiclass" ? class_count_past_rows(y) : std::string();
}

// Finds the first row holding the largest class; the strict comparison keeps the earliest of equal
// labels. Labels 0, 1, 2 on three rows pass, since 2 < 3, while 0, 1, 5 imply 6 classes and are
// refused at row 2.
std::string class_count_past_rows(std::span<const double> y) {
    std::size_t row = 0;
    for (std::size_t i = 1; i < y.size(); ++i)
        if (saturating_label(y[i]) > saturating_label(y[row])) row = i;
    // K = largest + 1 exceeds n exactly when largest >= n. Comparing the largest class itself
    // avoids an addition that would wrap to 0 at the top of the 64-bit range.
    if (y.empty() || saturating_label(y[row]) < y.size()) return {};
    // K = largest class + 1 exceeds the rows: at least one class has no row.
    const uint64_t largest = saturating_label(y[row]);
    // The one value to which 1 cannot be added is put into words instead of being printed as 0
    // classes.
    const std::string classes = largest == std::numeric_limits<uint64_t>::max() ? "more than 2^64 - 1"
                                                                                : std::to_string(largest + 1);
    return "multiclass label " + float_text(y[row]) + " at row " + std::to_string(row) + " implies " + classes +
           " classes, more than the " + std::to_string(y.size()) + " training rows";
}

// Only the largest training class sets the limit, not the set of classes seen: with y holding 0
// and 2, an evaluation label of 1 passes although no training row has it, and 3 is refused.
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

// The tests by name come first because they also cover NaN, or need a text of their own;
// infinite_setting then sweeps the hyper-parameters for infinities alone. A NaN in a setting not
// tested by name therefore passes.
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
        // The visitor is called for further fields even after a hit, so a filled `bad` makes the
        // later calls return at once and the first offender is the one named. Fields that are not
        // hyper-parameters are passed over.
        if (!bad.empty() || info.kind != FieldKind::HyperParameter) return;
        // The field's type picks the branch at compile time, so a field that is neither a double
        // nor a list of doubles compiles to no test.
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
    // Guards the division and remainder by n_cols below. Index 7 of a matrix with 3 columns is row
    // 2, column 1.
    if (n_cols == 0) return {};
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::isinf(values[i]))
            return std::string(what) + " holds an infinite value at row " + std::to_string(i / n_cols) +
                   ", column " + std::to_string(i % n_cols);
    return {};
}

std::string category_code_out_of_range(std::span<const double> values, uint64_t n_cols,
                                       const std::vector<bool>& cat_features, std::string_view what) {
    // The shorter of the two lengths rules: columns past the last flag count as numeric, and flags
    // past the last column are ignored.
    const uint64_t flagged = std::min<uint64_t>(n_cols, cat_features.size());
    bool any = false;
    for (uint64_t j = 0; j < flagged; ++j) any = any || cat_features[j];
    // Without a flagged column no cell can fail, so a numeric matrix costs one look at the flags
    // and no pass over its cells.
    if (!any) return {};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const uint64_t j = i % n_cols;
        // The bound test must stay first: with a flag list shorter than the row, cat_features[j]
        // would read past its end.
        if (j < flagged && cat_features[j] && !category_code_in_key_range(values[i]))
            return std::string(what) + " holds the category code " + float_text(values[i]) + " at row " +
                   std::to_string(i / n_cols) + ", column " + std::to_string(j) +
                   ", outside the 64-bit range of codes (truncated, a code must lie strictly between -2^63 "
                   "and 2^63)";
    }
    return {};
}

namespace {

// Whether a refinement pass of this fit steps toward its refit by
// refine_alpha: the refine_every sweeps, and for "multiclass" also the
// n_refine and n_leaf_splits passes.
bool steps_by_refine_alpha(const KorvaneModel& m) {
    if (m.refine_every != 0) return true;
    return m.task == "multiclass" && (m.n_refine != 0 || m.n_leaf_splits != 0);
}

// exp overflows past log(DBL_MAX).
double largest_exp_argument() { return std::log(std::numeric_limits<double>::max()); }

// Half the room a margin has before the outputs leave the finite range.
double far_start_distance(std::string_view task) {
    // For poisson this is about 709.78 / 2, or 354.9 margin units from the level; the other tasks
    // get half of the largest double, because their margins are not passed through exp here.
    return task == "poisson" ? 0.5 * largest_exp_argument() : 0.5 * std::numeric_limits<double>::max();
}

// Distance of row r's starting margins from the labels' level (the largest
// over its classes); a NaN margin counts as near.
double start_distance(const KorvaneModel& m, const StartMargins& start, uint64_t r) {
    double d = 0.0;
    for (std::size_t c = 0; c < start.per_row; ++c) {
        // A class without a base score of its own is measured from 0.
        const double level = m.task == "multiclass"
                                 ? (c < m.class_base_scores.size() ? m.class_base_scores[c] : 0.0)
                                 : m.base_score;
        const double v = start.values[r * start.per_row + c];
        // The order of the arguments matters: std::max returns its first argument when the
        // comparison with NaN is false, so d survives a NaN margin. Swapped, the NaN would replace
        // it.
        d = std::max(d, std::fabs(v - level));
    }
    return d;
}

// Returns a clause ending in a comma and a space, to be set in the middle of output_cures, or
// nothing when no row starts too far off. The row the caller names has priority over a farther
// one.
std::string far_start_cure(const KorvaneModel& m, const StartMargins& start) {
    // A per_row of 0 is read as 1, so the division below is defined; an empty start gives 0 rows
    // and no clause.
    const std::size_t per_row = start.per_row == 0 ? 1 : start.per_row;
    const uint64_t n_rows = start.values.size() / per_row;
    if (n_rows == 0) return {};
    const StartMargins s{start.values, per_row, start.row};
    const double far = far_start_distance(m.task);
    // A row index past the margins falls back to row 0, which keeps start_distance inside the
    // span.
    uint64_t row = start.row < n_rows ? start.row : 0;
    // The refused row may itself have started near the level. Rows share the trees, so a far start
    // elsewhere can be the cause, and the whole set is then searched for the farthest one.
    if (!(start_distance(m, s, row) > far)) {
        double farthest = 0.0;
        for (uint64_t r = 0; r < n_rows; ++r)
            if (const double d = start_distance(m, s, r); d > farthest) {
                farthest = d;
                row = r;
            }
        if (!(farthest > far)) return {};
    }
    std::string text = "start the margins (init_score) nearer the labels' level (row " + std::to_string(row) +
                       " starts at ";
    for (std::size_t c = 0; c < per_row; ++c)
        text += (c ? ", " : "") + float_text(start.values[row * per_row + c]);
    // Multiclass has one level per class, so the row's margins are quoted without a single level
    // beside them.
    if (m.task == "multiclass") return text + "), ";
    return text + "; the level is " + float_text(m.base_score) + "), ";
}

}  // namespace

// Joins the cures that apply, each ending in a comma so that the closing advice can follow any of
// them or stand alone. With lambda_reg at -1 and nothing else at fault the text reads: raise
// lambda_reg (got -1.0), lower learning_rate (got ...) or rescale y.
std::string output_cures(const KorvaneModel& m, const StartMargins& start) {
    std::string s;
    // A negative penalty can cancel a leaf's hessian sum: a leaf of 0/0 or x/0.
    if (m.lambda_reg < 0.0) s += "raise lambda_reg (got " + float_text(m.lambda_reg) + "), ";
    // Below 0 each refit moves away from itself, by |refine_alpha| times.
    if (m.refine_alpha < 0.0 && steps_by_refine_alpha(m))
        s += "raise refine_alpha to 0 or more (got " + float_text(m.refine_alpha) + "), ";
    s += far_start_cure(m, start);
    return s + "lower learning_rate (got " + float_text(m.learning_rate) + ") or rescale y";
}

std::string non_finite_scores(const KorvaneModel& m, std::span<const double> scores, StartMargins start) {
    const std::size_t per_row = start.per_row == 0 ? 1 : start.per_row;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const bool finite = std::isfinite(scores[i]);
        // A finite poisson score can still fail: e^709 fits in a double and e^710 does not, so a
        // margin of 709 passes and 710 is refused.
        if (finite && !(m.task == "poisson" && scores[i] > largest_exp_argument())) continue;
        // `start` was taken by value, so the caller's copy keeps its row. With 3 scores to a row,
        // score 7 belongs to row 2.
        start.row = i / per_row;
        const std::string cure = "; " + output_cures(m, start);
        if (!finite) return "training scores became non-finite at row " + std::to_string(start.row) + cure;
        return "poisson predictions overflow at row " + std::to_string(i) + " (margin " + float_text(scores[i]) +
               ")" + cure;
    }
    return {};
}

std::string non_finite_outputs(const KorvaneModel& m, const StartMargins& start, uint64_t n_trees,
                               uint64_t total) {
    return "training outputs became non-finite at row " + std::to_string(start.row) + " after " +
           std::to_string(n_trees) + " of " + std::to_string(total) + " trees; " + output_cures(m, start);
}

namespace {

// The column whose bin edges `place` names ("binned.bin_edges[c]...").
std::optional<uint64_t> edge_column(std::string_view place) {
    constexpr std::string_view prefix = "binned.bin_edges[";
    if (!place.starts_with(prefix)) return std::nullopt;
    uint64_t c = 0;
    const char* end = place.data() + place.size();
    // from_chars reads the leading digits and stops at the bracket, so "binned.bin_edges[12][3]"
    // gives 12. Missing digits or a number past 64 bits give no column.
    if (std::from_chars(place.data() + prefix.size(), end, c).ec != std::errc{}) return std::nullopt;
    return c;
}

}  // namespace

// Looks for the cause by place: an infinite bin edge points at the data a column was derived from,
// and a value elsewhere in the model at the settings. The column number is checked against the bin
// edges before it is used, since it was read from text.
std::string unsaveable_model(const KorvaneModel& m, std::string_view place) {
    std::string s = "the fitted model holds an infinite value at `" + std::string(place) +
                    "`, which no model file can hold; ";
    // x holds no infinity (it is checked), so an infinite edge is a
    // derived column's: an interaction product, or a statistic of x or y.
    if (const auto c = edge_column(place); c && m.binned && *c < m.binned->bin_edges.size()) {
        const std::vector<double>& edges = m.binned->bin_edges[*c];
        // A product column is recognised by its edges matching a stored list in full. The match
        // holds with an infinite edge, since infinity equals itself. When no list matches, the
        // text below names no columns.
        for (std::size_t k = 0; k < m.numeric_interaction_edges.size(); ++k)
            if (k < m.numeric_interaction_pairs.size() && m.numeric_interaction_edges[k] == edges) {
                const auto [a, b] = m.numeric_interaction_pairs[k];
                return s + "the auto_interactions product of columns " + std::to_string(a) + " and " +
                       std::to_string(b) + " of x overflows; rescale x";
            }
        return s + "a feature derived from x or y overflows; rescale x or y";
    }
    // The empty start leaves the clause on starting margins out, so the advice here covers only
    // the settings and y.
    return s + output_cures(m, StartMargins{});
}

namespace {

// The first evaluation row whose loss is infinite at its starting margin but
// finite at the labels' level: the margin, not the label, is at fault.
std::optional<std::size_t> far_eval_margin(const EvalStart& start) {
    // Covers rows that started at the level, which have no margins, and keeps the two spans in
    // step for the loop below.
    if (start.margins.size() != start.y.size()) return std::nullopt;
    const EvalLossSettings loss{start.task, ""};
    for (std::size_t i = 0; i < start.y.size(); ++i) {
        const std::span<const double> y = start.y.subspan(i, 1);
        // Each row is scored alone, at its own margin and then at the level through a one-element
        // span over start.level. A row that is infinite at both is passed over, because moving its
        // margin to the level would not help.
        if (std::isinf(eval_loss(loss, y, start.margins.subspan(i, 1), 1)) &&
            std::isfinite(eval_loss(loss, y, std::span<const double>(&start.level, 1), 1)))
            return i;
    }
    return std::nullopt;
}

}  // namespace

std::string infinite_validation_loss(std::span<const double> losses, const EvalStart& start) {
    for (std::size_t r = 0; r < losses.size(); ++r) {
        if (!std::isinf(losses[r])) continue;
        const std::string head = "validation loss became infinite at round " + std::to_string(r) + "; ";
        // The evaluation rows are scored only once an infinite round has turned up, so a fit with
        // finite losses pays for one pass over the losses and nothing more.
        if (const std::optional<std::size_t> i = far_eval_margin(start))
            return head + "eval_init_score holds " + float_text(start.margins[*i]) + " at row " + std::to_string(*i) +
                   ", too far from eval_y there (" + float_text(start.y[*i]) +
                   ") for the loss to stay finite; start eval_init_score nearer the labels' level (" +
                   float_text(start.level) + ")";
        return head + "rescale y and eval_y";
    }
    return {};
}

std::string multiclass_setting_refusal(const KorvaneModel& m) {
    if (m.task == "multiclass" && m.prob_avg && m.n_trees_per_round >= 2 && !m.multi_output_tree)
        return "prob_avg with n_trees_per_round >= 2 needs multi_output_tree";
    return {};
}

namespace {

// Two significant digits, for a size quoted as "about".
std::string rough_text(double v) {
    // Ample room: two significant digits with a sign and a three-digit exponent, such as
    // -1.7e+308, take 9 characters.
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2g", v);
    return buf;
}

}  // namespace

namespace {

// "{input} holds {v} at row {i}, {verdict}: {values} {bound} about {a} in
// size fit these rows"
std::string sum_refusal_head(const SplitSumExcess& e, const char* verdict, const char* bound) {
    // Both tables are indexed by the value of SplitSumSource, so their order must follow its
    // enumerators; a new source needs an entry here and in the cure tables of the callers.
    static constexpr const char* what[] = {"y", "init_score", "sample_weight", "class_weights"};
    static constexpr const char* values[] = {"labels", "starting margins", "weights", "class weights"};
    const auto k = static_cast<std::size_t>(e.source);
    // For class weights e.row holds a class number, not a row.
    const char* at = e.source == SplitSumSource::ClassWeights ? " for class " : " at row ";
    return std::string(what[k]) + " holds " + float_text(e.value) + at + std::to_string(e.row) + ", " +
           verdict + ": " + values[k] + " " + bound + " about " + rough_text(e.accepted) + " in size fit these rows";
}

}  // namespace

std::string split_sum_refusal(const KorvaneModel& model, std::span<const double> y,
                              std::span<const double> init_score, std::span<const double> weights) {
    // Too large is tested before too small, so an input that fails both gets only this text.
    if (const std::optional<SplitSumExcess> e = split_sum_excess(model, y, init_score, weights)) {
        // This table ends at sample_weight, so the source reported here must be one of the first
        // three.
        static constexpr const char* cure[] = {"rescale y", "start the margins nearer the labels",
                                               "rescale sample_weight"};
        return sum_refusal_head(*e, "more than the split sums can hold", "up to") + " (each sum must stay within " +
               rough_text(kSplitSumLimit) + "); " + cure[static_cast<std::size_t>(e->source)];
    }
    // A squared-error gradient is the margin minus the label. With margins given, both must grow
    // by the same factor: 1000 times each makes every difference 1000 times larger, while scaling
    // y alone would move the labels away from their margins.
    if (const std::optional<SplitSumExcess> s = split_sum_shortfall(model, y, init_score, weights))
        return sum_refusal_head(*s, "less than the split sums can resolve", "down to") +
               " (the larger sum must reach " + rough_text(kSplitSumFloor) + "); " +
               (init_score.size() >= y.size() ? "rescale y and init_score alike" : "rescale y");
    return {};
}

namespace {

std::string floor_refusal_text(const SplitSumExcess& e) {
    // The empty entry holds the place of init_score, so that the later sources keep their index.
    static constexpr const char* cure[] = {"rescale y", "", "rescale sample_weight", "rescale class_weights"};
    // A split makes two children, so the rows' sum must reach twice the floor: a sum of 1.5e-10
    // cannot give both children 1e-10. Hence the wording that the floor is more than half of the
    // sum.
    return sum_refusal_head(e, "less than the hessian sums need", "down to") +
           " (each child of a split needs a hessian sum of at least " + rough_text(MIN_CHILD_WEIGHT_FLOOR) +
           ", more than half of these rows' sum); " + cure[static_cast<std::size_t>(e.source)];
}

}  // namespace

std::string hessian_floor_refusal(const KorvaneModel& model, std::span<const double> y,
                                  std::span<const double> init_score, std::span<const double> weights) {
    const std::optional<SplitSumExcess> e = hessian_floor_shortfall(model, y, init_score, weights);
    return e ? floor_refusal_text(*e) : std::string();
}

// Needs the hessian sums of the classes, so it cannot be among the checks of
// single_output_input_refusal, whose multiclass branch makes no hessian test.
std::string class_floor_refusal(const KorvaneModel& model, std::span<const double> class_hessian_sums,
                                uint64_t n_rows) {
    const std::optional<SplitSumExcess> e = class_floor_shortfall(model, class_hessian_sums, n_rows);
    return e ? floor_refusal_text(*e) : std::string();
}

// Differs from floor_refusal_text in the reason it gives: a split must clear the floor on the
// held-out rows as well. Those are only part of the data, so weights that pass
// hessian_floor_refusal on all rows together can still be refused here.
std::string held_out_floor_refusal(const KorvaneModel& model, const BinnedData& data, std::span<const double> y,
                                   std::span<const double> hessians, std::span<const double> weights) {
    const std::optional<SplitSumExcess> e = held_out_floor_shortfall(model, data, y, hessians, weights);
    if (!e) return {};
    static constexpr const char* cure[] = {"rescale y", "", "rescale sample_weight", "rescale class_weights"};
    return sum_refusal_head(*e, "less than the hessian sums need", "down to") +
           " (each child of a split needs a hessian sum of at least " + rough_text(MIN_CHILD_WEIGHT_FLOOR) +
           ", on the rows a tree grows on and on the rows it holds out to check its splits; more than half of "
           "the heaviest rows a tree can hold out); " +
           cure[static_cast<std::size_t>(e->source)];
}

std::string single_output_input_refusal(const KorvaneModel& model, std::span<const double> y,
                                        std::span<const double> eval_y,
                                        std::span<const double> init_score,
                                        std::span<const double> eval_init_score,
                                        std::span<const double> weights) {
    if (model.task == "multiclass") {
        // Multiclass skips non_finite_entry because a NaN label is class 0 there and an infinite
        // one is refused by the label checks. Starting margins and sample weights are not looked
        // at on this branch.
        for (std::string s : {non_finite_setting(model), multiclass_setting_refusal(model),
                              label_out_of_range(model.task, y), eval_label_out_of_range(y, eval_y)})
            if (!s.empty()) return s;
        return {};
    }
    // The list is built in full before the loop starts, so each check runs even when an earlier
    // one has failed, and must cope with input that one refuses: NaN labels still reach
    // split_sum_refusal. The order decides only which text is returned, so the plain causes stand
    // before the sums derived from them.
    for (std::string s : {non_finite_setting(model), non_finite_entry(y, "y"),
                          non_finite_entry(eval_y, "eval_y"), non_finite_entry(init_score, "init_score"),
                          non_finite_entry(eval_init_score, "eval_init_score"),
                          label_out_of_range(model.task, y), split_sum_refusal(model, y, init_score, weights),
                          hessian_floor_refusal(model, y, init_score, weights)})
        if (!s.empty()) return s;
    return {};
}

}  // namespace korvane
