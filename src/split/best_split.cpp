#include "split/best_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ranges>
#include <stdexcept>
#include <vector>

#include "platform/parallel.hpp"
#include "split/category_order.hpp"
#include "split/holdout_split.hpp"
#include "split/split_scan.hpp"

namespace korvane {

namespace {

namespace kp = platform;

// Below this much work (rows x features) the row path stays serial.
constexpr uint64_t kRowPathParallelWork = 100000;
// Fewer candidate features than this are always searched serially.
constexpr uint64_t kParallelMinFeatures = 4;
// Row path: features per parallel task. Each task allocates its scratch
// once, so a task holds a few features; the value is fixed so that task
// boundaries never depend on the thread count.
constexpr std::size_t kRowFeaturesPerTask = 2;
// Histogram path: slots (features x the widest column) below which the scans stay
// serial; 28 features of 256 bins scan in well under a parallel region's
// start-up time.
constexpr uint64_t kHistScanParallelSlots = 1 << 16;
// Batched histogram search: a task walks at least this many consecutive
// features of one node (the scans are cut into SEARCH_RUNS_PER_THREAD tasks
// a thread, so a late or slow thread leaves little behind).
constexpr std::size_t kSearchRunMinScans = 4;
// The audit needs enough rows for two hash halves of 24.
constexpr std::size_t kAuditMinRows = 96;
constexpr uint64_t kFeatureSeedMix = 0x9E3779B97F4A7C15ull;

int8_t monotone_of(std::span<const int8_t> monotone, uint64_t f) {
    return f < monotone.size() ? monotone[f] : int8_t{0};
}

// What the held-out audit needs of the node; empty rows = no audit.
struct AuditInput {
    const BinnedData& data;
    std::span<const double> grad;
    std::span<const double> hess;
    std::span<const uint32_t> rows;
    double G, H, lambda_reg, l1_reg, min_child_weight;
    uint64_t seed;
};

// The held-out audit can only lower a gain: towards the cross-fitted
// estimate by the blend weight.
void audit_candidate(const AuditInput& in, uint64_t feature, SplitCandidate& c) {
    const double g = c.gain;
    if (!(std::isfinite(g) && g > 0.0)) return;
    if (in.rows.size() < kAuditMinRows) return;
    const double p = in.data.split_pessimism;
    if (!(p > 0.0)) return;
    auto est = holdout_split_estimate(in.data, in.grad, in.hess, in.rows, in.G, in.H,
                                      in.lambda_reg, in.l1_reg, in.min_child_weight, c,
                                      in.seed ^ (feature * kFeatureSeedMix));
    if (!est) return;
    const double e = est->first + est->second;
    if (!std::isfinite(e)) return;
    const double w = holdout_blend_weight(p);
    c.gain = std::min(g, (1.0 - w) * g + w * e);
}

// Serial walk shared by the serial form and every parallel task: the first
// candidate of the walk with the largest score (a later one wins only when
// strictly better); `items` are features, or anything eval takes.
template <class Items, class Eval, class Score>
SplitCandidate best_over(const Items& items, Eval&& eval, Score&& score) {
    SplitCandidate best = empty_split_candidate(0);
    double best_score = score(best);
    for (auto f : items) {
        SplitCandidate c = eval(f);
        double s = score(c);
        if (s > best_score) {
            best = std::move(c);
            best_score = s;
        }
    }
    return best;
}

// Parallel form: contiguous feature ranges walked serially, partial results
// combined left to right; a later result wins only when strictly better, so
// the outcome equals the serial walk.
template <class MakeEval, class Score>
SplitCandidate best_over_parallel(std::span<const uint64_t> features, std::size_t per_task,
                                  MakeEval&& make_eval, Score&& score) {
    return kp::parallel_reduce<SplitCandidate>(
        features.size(), per_task, empty_split_candidate(0),
        [&](std::size_t lo, std::size_t hi) {
            auto eval = make_eval();
            return best_over(features.subspan(lo, hi - lo), eval, score);
        },
        [&](SplitCandidate a, SplitCandidate b) {
            return score(b) > score(a) ? std::move(b) : std::move(a);
        });
}

// The feature's best split from its histogram column.
SplitCandidate scan_hist_column(const NodeHistogram& hist, uint32_t column, uint64_t f,
                                const BinnedData& data, double G, double H, double lambda_reg,
                                double l1_reg, double gamma, double min_child_weight,
                                double random_strength, double cat_smooth, uint64_t seed,
                                int8_t monotone, double gain_penalty, bool interval_splits) {
    const uint64_t c = column;
    const std::span<const double> gs = column_grad(hist, c), hs = column_hess(hist, c);
    return best_split_for_feature_hist(f, data, gs, hs, seed, hist.missing_grad[c],
                                       hist.missing_hess[c], G, H, lambda_reg, l1_reg, gamma,
                                       min_child_weight, random_strength, cat_smooth, monotone,
                                       gain_penalty, interval_splits);
}

// scan_hist_column of a categorical feature over one ordering kind.
SplitCandidate scan_hist_column_kind(const NodeHistogram& hist, uint32_t column, uint64_t f,
                                     const BinnedData& data, double G, double H, double lambda_reg,
                                     double l1_reg, double gamma, double min_child_weight,
                                     double random_strength, double cat_smooth, uint64_t seed,
                                     double gain_penalty, unsigned kind) {
    if (kind >= ordering_kinds_of(data)) return empty_split_candidate(f);
    const uint64_t c = column;
    return categorical_split_of_kind(f, data, column_grad(hist, c), column_hess(hist, c), seed,
                                     hist.missing_grad[c], hist.missing_hess[c], G, H, lambda_reg, l1_reg,
                                     gamma, min_child_weight, random_strength, cat_smooth, gain_penalty, kind);
}

// What the honest grower keeps of a feature's scan: the candidate while its
// gain is positive and finite, else the empty candidate of feature 0.
SplitCandidate training_candidate(SplitCandidate c) {
    if (!(std::isfinite(c.gain) && c.gain > 0.0)) return empty_split_candidate(0);
    return c;
}

}  // namespace

std::vector<uint32_t> histogram_column_map(std::span<const uint64_t> hist_features,
                                           uint64_t n_features) {
    std::vector<uint32_t> map(n_features, NO_COLUMN);
    for (std::size_t i = 0; i < hist_features.size(); ++i)
        if (hist_features[i] < n_features) map[hist_features[i]] = static_cast<uint32_t>(i);
    return map;
}

double holdout_blend_weight(double split_pessimism) {
    return std::min(1.6 * split_pessimism + 0.12, 0.32);
}

SplitCandidate best_split_from_rows(const BinnedData& data, std::span<const double> grad,
                                    std::span<const double> hess,
                                    std::span<const uint32_t> rows, double node_grad_sum,
                                    double node_hess_sum, double lambda_reg, double l1_reg,
                                    double gamma, double min_child_weight,
                                    double random_strength, double cat_smooth,
                                    std::span<const uint64_t> features,
                                    std::span<double> scratch_grad,
                                    std::span<double> scratch_hess, uint64_t seed,
                                    std::span<const int8_t> monotone, double gain_penalty,
                                    bool interval_splits) {
    const AuditInput audit{data,          grad,   hess,       rows,         node_grad_sum,
                           node_hess_sum, lambda_reg, l1_reg, min_child_weight, seed};
    auto eval_at = [&](uint64_t f, std::span<double> sg, std::span<double> sh) {
        SplitCandidate c = best_split_for_feature_rows(
            f, data, grad, hess, rows, node_grad_sum, node_hess_sum, lambda_reg, l1_reg, gamma,
            min_child_weight, random_strength, cat_smooth, seed, sg, sh,
            monotone_of(monotone, f), gain_penalty, interval_splits);
        audit_candidate(audit, f, c);
        return c;
    };
    auto score = [](const SplitCandidate& c) { return c.gain; };

    const uint64_t n_features = features.size();
    const uint64_t work = static_cast<uint64_t>(rows.size()) * n_features;
    if (n_features < kParallelMinFeatures || work < kRowPathParallelWork)
        return best_over(
            features, [&](uint64_t f) { return eval_at(f, scratch_grad, scratch_hess); }, score);

    // Each task owns zeroed scratch of the caller's length, allocated once.
    const std::size_t scratch_len = scratch_grad.size();
    auto make_task_eval = [&] {
        return [&eval_at, sg = std::vector<double>(scratch_len, 0.0),
                sh = std::vector<double>(scratch_len, 0.0)](uint64_t f) mutable {
            return eval_at(f, sg, sh);
        };
    };
    return best_over_parallel(features, kRowFeaturesPerTask, make_task_eval, score);
}

SplitCandidate best_split_from_row_sums_column(const RowSums& sums, std::size_t column, uint64_t feature,
                                               const BinnedData& data, std::span<const double> grad,
                                               std::span<const double> hess, std::span<const uint32_t> rows,
                                               double node_grad_sum, double node_hess_sum, double lambda_reg,
                                               double l1_reg, double gamma, double min_child_weight,
                                               double random_strength, double cat_smooth, uint64_t seed,
                                               std::span<const int8_t> monotone, double gain_penalty,
                                               bool interval_splits, std::span<double> scratch_grad,
                                               std::span<double> scratch_hess) {
    const uint64_t s = sums.max_bins;
    if (sums.slots.size() < (column + 1) * s || sums.missing.size() <= column || scratch_grad.size() < s ||
        scratch_hess.size() < s)
        throw std::logic_error("row sums search: fewer columns or scratch than the features need");
    const uint64_t m = std::min<uint64_t>(feature < data.n_features ? feature_slot_count(data, feature) : 0, s);
    // The scan reads the sums as two lists.
    const GradHessSum* col = sums.slots.data() + column * s;
    for (uint64_t b = 0; b < m; ++b) {
        scratch_grad[b] = col[b].g;
        scratch_hess[b] = col[b].h;
    }
    SplitCandidate cand = best_split_for_feature_row_sums(
        feature, data, scratch_grad.first(m), scratch_hess.first(m), sums.missing[column].g,
        sums.missing[column].h, node_grad_sum, node_hess_sum, lambda_reg, l1_reg, gamma, min_child_weight,
        random_strength, cat_smooth, seed, monotone_of(monotone, feature), gain_penalty, interval_splits);
    const AuditInput audit{data,          grad,   hess,       rows,         node_grad_sum,
                           node_hess_sum, lambda_reg, l1_reg, min_child_weight, seed};
    audit_candidate(audit, feature, cand);
    // As the row path's walk from the empty candidate: only a larger gain
    // replaces it.
    return cand.gain > -std::numeric_limits<double>::infinity() ? cand : empty_split_candidate(0);
}

SplitCandidate best_split_from_row_sums(const RowSums& sums, std::span<const uint64_t> features,
                                        const BinnedData& data, std::span<const double> grad,
                                        std::span<const double> hess,
                                        std::span<const uint32_t> rows, double node_grad_sum,
                                        double node_hess_sum, double lambda_reg, double l1_reg,
                                        double gamma, double min_child_weight,
                                        double random_strength, double cat_smooth, uint64_t seed,
                                        std::span<const int8_t> monotone, double gain_penalty,
                                        bool interval_splits, std::span<double> scratch_grad,
                                        std::span<double> scratch_hess) {
    if (sums.slots.size() < features.size() * sums.max_bins || sums.missing.size() < features.size())
        throw std::logic_error("row sums search: fewer columns or scratch than the features need");
    SplitCandidate best = empty_split_candidate(0);
    for (std::size_t c = 0; c < features.size(); ++c) {
        SplitCandidate cand = best_split_from_row_sums_column(
            sums, c, features[c], data, grad, hess, rows, node_grad_sum, node_hess_sum, lambda_reg, l1_reg,
            gamma, min_child_weight, random_strength, cat_smooth, seed, monotone, gain_penalty,
            interval_splits, scratch_grad, scratch_hess);
        if (cand.gain > best.gain) best = std::move(cand);
    }
    return best;
}

namespace {

// One node's histogram search: the feature evaluation and the selection
// score of best_split_from_histograms, shared by its serial, parallel and
// batched forms.
struct HistogramNodeSearch {
    const NodeHistogramSearch& node;
    const HistogramSearchSettings& s;
    std::span<const uint32_t> column_map;
    AuditInput audit;

    HistogramNodeSearch(const NodeHistogramSearch& n, const HistogramSearchSettings& settings,
                        std::span<const uint32_t> map)
        : node(n),
          s(settings),
          column_map(map),
          // Without row data the audit cannot run.
          audit{settings.data,
                settings.grad,
                settings.hess,
                !settings.grad.empty() && !settings.hess.empty() ? n.rows : std::span<const uint32_t>{},
                n.grad_sum,
                n.hess_sum,
                settings.lambda_reg,
                settings.l1_reg,
                settings.min_child_weight,
                n.seed} {}

    SplitCandidate eval(uint64_t f) const {
        if (f >= s.data.n_features || column_map[f] == NO_COLUMN) return empty_split_candidate(0);
        SplitCandidate cand = scan_hist_column(
            *node.hist, column_map[f], f, s.data, node.grad_sum, node.hess_sum, s.lambda_reg,
            s.l1_reg, s.gamma, s.min_child_weight, node.random_strength, s.cat_smooth, node.seed,
            monotone_of(s.monotone, f), s.gain_penalty, node.interval_splits);
        audit_candidate(audit, f, cand);
        return cand;
    }

    // Selection score: the gain times the feature's prior multiplier.
    double score(const SplitCandidate& c) const {
        double m = c.feature < s.feature_gain_prior.size() ? s.feature_gain_prior[c.feature] : 1.0;
        return c.gain * m;
    }

    bool audits() const { return audit.rows.size() >= kAuditMinRows && s.data.split_pessimism > 0.0; }
};

bool wide_category(const HistogramNodeSearch& search, uint64_t f) {
    return wide_categorical_column(search.s.data, search.column_map, f);
}

// The parallel form with each wide category cut into one task per ordering
// kind: a feature's candidate is the first of its kinds' with the largest
// gain (as its scan keeps it), then audited, and the features are walked in
// order as best_over walks them, so the result is the serial one.
SplitCandidate best_with_ordering_tasks(const HistogramNodeSearch& search, std::span<const uint64_t> features) {
    constexpr unsigned kWhole = CATEGORY_ORDERING_KINDS;
    struct Task {
        std::size_t at;  // position in `features`
        unsigned kind;   // kWhole: the feature's whole evaluation
    };
    const NodeHistogram& hist = *search.node.hist;
    const HistogramSearchSettings& st = search.s;
    const unsigned kinds = ordering_kinds_of(st.data);
    std::vector<Task> tasks;
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (!wide_category(search, features[i])) {
            tasks.push_back(Task{i, kWhole});
            continue;
        }
        for (unsigned k = 0; k < kinds; ++k) tasks.push_back(Task{i, k});
    }
    std::vector<SplitCandidate> found(tasks.size());
    kp::parallel_for(0, tasks.size(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            const uint64_t f = features[tasks[t].at];
            if (tasks[t].kind == kWhole) {
                found[t] = search.eval(f);
                continue;
            }
            found[t] = scan_hist_column_kind(hist, search.column_map[f], f, st.data, search.node.grad_sum,
                                             search.node.hess_sum, st.lambda_reg, st.l1_reg, st.gamma,
                                             st.min_child_weight, search.node.random_strength, st.cat_smooth,
                                             search.node.seed, st.gain_penalty, tasks[t].kind);
        }
    });
    SplitCandidate best = empty_split_candidate(0);
    double best_score = search.score(best);
    for (std::size_t t = 0; t < tasks.size();) {
        const uint64_t f = features[tasks[t].at];
        SplitCandidate c;
        if (tasks[t].kind == kWhole) {
            c = std::move(found[t]);
            ++t;
        } else {
            // The feature's kinds follow one another, in kind order.
            c = first_best_of_kinds(f, std::span<SplitCandidate>(found).subspan(t, kinds));
            t += kinds;
            audit_candidate(search.audit, f, c);
        }
        const double sc = search.score(c);
        if (sc > best_score) {
            best = std::move(c);
            best_score = sc;
        }
    }
    return best;
}

}  // namespace

SplitCandidate best_split_from_histograms(
    const NodeHistogram& hist, std::span<const uint64_t> hist_features,
    std::span<const uint64_t> features, const BinnedData& data, std::span<const double> grad,
    std::span<const double> hess, std::span<const uint32_t> rows, double node_grad_sum,
    double node_hess_sum, double lambda_reg, double l1_reg, double gamma,
    double min_child_weight, double random_strength, double cat_smooth, uint64_t seed,
    std::span<const int8_t> monotone, double gain_penalty, bool interval_splits,
    std::span<const double> feature_gain_prior) {
    const std::vector<uint32_t> column_map = histogram_column_map(hist_features, data.n_features);
    const HistogramSearchSettings settings{hist_features, data, grad, hess, lambda_reg, l1_reg,
                                           gamma, min_child_weight, cat_smooth, monotone,
                                           gain_penalty, feature_gain_prior};
    const NodeHistogramSearch node{&hist, features, rows, node_grad_sum, node_hess_sum,
                                   random_strength, seed, interval_splits};
    const HistogramNodeSearch search(node, settings, column_map);
    auto eval = [&](uint64_t f) { return search.eval(f); };
    auto score = [&](const SplitCandidate& c) { return search.score(c); };
    // A skipped feature yields the empty candidate, which never beats the
    // running best (its score equals the start's), so skipping and
    // evaluating agree.
    // A column scan is a short walk over at most the widest column's slots:
    // the parallel form pays only when the audit walks the rows per feature
    // or the columns are long.
    const bool long_scan = features.size() * hist.layout.widest >= kHistScanParallelSlots;
    if (features.size() < kParallelMinFeatures || !(search.audits() || long_scan))
        return best_over(features, eval, score);
    if (std::any_of(features.begin(), features.end(), [&](uint64_t f) { return wide_category(search, f); }))
        return best_with_ordering_tasks(search, features);
    return best_over_parallel(
        features, 1, [&] { return eval; }, score);
}

std::vector<SplitCandidate> best_splits_from_histograms(std::span<const NodeHistogramSearch> nodes,
                                                        const HistogramSearchSettings& settings,
                                                        std::size_t max_threads) {
    const std::vector<uint32_t> column_map =
        histogram_column_map(settings.hist_features, settings.data.n_features);
    std::vector<HistogramNodeSearch> searches;
    searches.reserve(nodes.size());
    std::size_t scans = 0;
    for (const NodeHistogramSearch& n : nodes) {
        searches.emplace_back(n, settings, column_map);
        scans += n.features.size();
    }
    // A task walks a run of one node's features in their order: one
    // partial a run, not one candidate a scan, and each scan's reads follow
    // the last one's (with one scan a task, a scan ran about 1.5 times
    // slower on 8 threads than alone). Which thread walks which run never
    // shows in a result, so the runs may follow the thread count; one
    // thread walks each node whole.
    const std::size_t threads = std::min(std::max<std::size_t>(max_threads, 1), kp::current_threads());
    const std::size_t per_thread = threads * SEARCH_RUNS_PER_THREAD;
    const std::size_t run =
        threads == 1 ? std::max<std::size_t>(scans, 1)
                     : std::max(kSearchRunMinScans, (scans + per_thread - 1) / per_thread);
    struct Run {
        std::size_t node, lo, hi;
    };
    std::vector<Run> runs;
    // Node i's runs are runs[first[i]] .. runs[first[i + 1] - 1].
    std::vector<std::size_t> first(nodes.size() + 1, 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::size_t n = nodes[i].features.size();
        const std::size_t parts = (n + run - 1) / run;
        for (std::size_t p = 0; p < parts; ++p) runs.push_back(Run{i, n * p / parts, n * (p + 1) / parts});
        first[i + 1] = runs.size();
    }
    std::vector<SplitCandidate> partial(runs.size());
    kp::parallel_for_capped(0, runs.size(), 1, threads, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
            const HistogramNodeSearch& search = searches[runs[r].node];
            partial[r] = best_over(
                search.node.features.subspan(runs[r].lo, runs[r].hi - runs[r].lo),
                [&](uint64_t f) { return search.eval(f); },
                [&](const SplitCandidate& c) { return search.score(c); });
        }
    });
    // Each node's partials walked in run order: the serial walk's candidate
    // (see best_over_parallel).
    std::vector<SplitCandidate> best;
    best.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        best.push_back(best_over(
            std::views::iota(first[i], first[i + 1]), [&](std::size_t r) { return std::move(partial[r]); },
            [&](const SplitCandidate& c) { return searches[i].score(c); }));
    return best;
}

SplitCandidate hist_feature_split_training(uint64_t feature, std::span<const uint32_t> column_map,
                                           const NodeHistogram& hist, const BinnedData& data,
                                           std::span<const int8_t> monotone, double node_grad_sum,
                                           double node_hess_sum, double lambda_reg, double gamma,
                                           double min_child_weight, double random_strength,
                                           uint64_t seed, double cat_smooth, double gain_penalty) {
    if (feature >= column_map.size() || column_map[feature] == NO_COLUMN)
        return empty_split_candidate(0);
    return training_candidate(scan_hist_column(hist, column_map[feature], feature, data, node_grad_sum,
                                               node_hess_sum, lambda_reg, 0.0, gamma, min_child_weight,
                                               random_strength, cat_smooth, seed,
                                               monotone_of(monotone, feature), gain_penalty, false));
}

bool wide_categorical_column(const BinnedData& data, std::span<const uint32_t> column_map, uint64_t feature) {
    return feature < data.n_features && feature < column_map.size() && column_map[feature] != NO_COLUMN &&
           data.is_categorical[feature] && feature_slot_count(data, feature) >= ORDERING_TASK_MIN_SLOTS;
}

SplitCandidate hist_feature_split_training_kind(uint64_t feature, std::span<const uint32_t> column_map,
                                                const NodeHistogram& hist, const BinnedData& data,
                                                double node_grad_sum, double node_hess_sum, double lambda_reg,
                                                double gamma, double min_child_weight, double random_strength,
                                                uint64_t seed, double cat_smooth, double gain_penalty,
                                                unsigned kind) {
    if (feature >= column_map.size() || column_map[feature] == NO_COLUMN)
        throw std::logic_error("split search: an ordering kind of a feature without a column");
    // hist_feature_split_training's inputs: no L1 (an interval split never
    // applies to a category).
    return scan_hist_column_kind(hist, column_map[feature], feature, data, node_grad_sum, node_hess_sum,
                                 lambda_reg, 0.0, gamma, min_child_weight, random_strength, cat_smooth, seed,
                                 gain_penalty, kind);
}

SplitCandidate hist_feature_split_training_of_kinds(uint64_t feature, std::span<SplitCandidate> kinds) {
    return training_candidate(first_best_of_kinds(feature, kinds));
}

double combine_honest_gain(double training_gain, double honest_gain, uint8_t honest_gain_mode) {
    const double a = std::max(training_gain, 0.0);
    const double b = std::isfinite(honest_gain) ? std::max(honest_gain, 0.0) : 0.0;
    switch (honest_gain_mode) {
        case 1: return std::sqrt(a * b);
        case 2: return std::min(a, b);
        case 3: return (a + b) * 0.5;
        default: return a;
    }
}

SplitCandidate hist_feature_split_honest(
    uint64_t feature, std::span<const uint32_t> column_map, const NodeHistogram& hist,
    const BinnedData& data, std::span<const int8_t> monotone, double node_grad_sum,
    double node_hess_sum, double lambda_reg, double gamma, double min_child_weight,
    double random_strength, uint64_t seed, double cat_smooth, double gain_penalty,
    std::span<const double> honest_grad, std::span<const double> honest_hess,
    std::span<const uint32_t> honest_rows, double honest_grad_sum, double honest_hess_sum,
    uint8_t honest_gain_mode) {
    SplitCandidate c = hist_feature_split_training(
        feature, column_map, hist, data, monotone, node_grad_sum, node_hess_sum, lambda_reg, gamma,
        min_child_weight, random_strength, seed, cat_smooth, gain_penalty);
    if (!(c.gain > 0.0)) return c;
    const double h = split_gain_on_rows(data, honest_grad, honest_hess, honest_rows, feature,
                                        honest_grad_sum, honest_hess_sum, lambda_reg, gamma,
                                        min_child_weight, gain_penalty,
                                        static_cast<uint16_t>(c.bin), c.missing_goes_left,
                                        c.is_cat_split, c.cat_left_mask);
    c.gain = combine_honest_gain(c.gain, h, honest_gain_mode);
    return c;
}

}  // namespace korvane
