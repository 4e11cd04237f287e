/*
 * Reduces targets and raw scores to one loss value, and turns rows of margins into probabilities.
 * eval_loss checks the span lengths once and then picks a loss by task; the loss functions index
 * up to n without checks of their own and rely on that. The softmax computes each row from that
 * row alone, so large matrices can be split among workers.
 */
#include "boost/eval_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"

namespace korvane {

namespace {

// A softmax over fewer entries runs on the calling thread; chunks of 256
// rows (a few thousand entries) amortise the scheduling of a worker.
constexpr std::size_t kSoftmaxSerialBelow = 16384;
constexpr std::size_t kSoftmaxChunkRows = 256;

// Lowers ASCII letters by hand, so the match does not depend on the locale.
bool is_auc_metric(std::string_view metric) {
    std::string lowered(metric);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lowered == "auc" || lowered == "1-auc" || lowered == "roc_auc";
}

// Total order on scores with every NaN after every number, so the sort is
// well defined whatever the scores hold.
bool score_less(double a, double b) {
    // Testing a first makes two NaNs compare as equivalent, which the strict weak ordering
    // required by the sort depends on.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

double log_loss(std::span<const double> y, std::span<const double> s, std::size_t n) {
    constexpr double kLo = 1e-15;
    constexpr double kHi = 1.0 - 1e-15;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double p = 1.0 / (1.0 + std::exp(-s[i]));
        // Keeps both logarithms finite: a confident wrong prediction costs about 34.5 rather than
        // infinity. A NaN fails both comparisons and reaches the sum unchanged.
        p = p < kLo ? kLo : (p > kHi ? kHi : p);
        sum += -(y[i] * std::log(p) + (1.0 - y[i]) * std::log(1.0 - p));
    }
    return sum / double(n);
}

double poisson_deviance(std::span<const double> y, std::span<const double> s, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double e = std::exp(s[i]);
        double mu = e < 1e-15 ? 1e-15 : e;
        // y log(y / mu) tends to 0 as y does, so a zero target leaves just mu and log(0) is never
        // taken. For y = 2 and s = 0, mu is 1 and the term is 2 ln 2 - 1 = 0.386, doubled on
        // return.
        sum += y[i] > 0.0 ? y[i] * std::log(y[i] / mu) - (y[i] - mu) : mu;
    }
    return 2.0 * sum / double(n);
}

double mean_squared_error(std::span<const double> y, std::span<const double> s, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double d = s[i] - y[i];
        sum += d * d;
    }
    return sum / double(n);
}

}  // namespace

// Gets the AUC from the rank sum of the positive rows instead of comparing all pairs. Scores 0.1,
// 0.4, 0.4, 0.8 with targets 0, 1, 0, 1 have ranks 1, 2.5, 2.5, 4; the positives sum to 6.5, less
// the minimum 3 is 3.5, over 2 x 2 pairs gives 0.875, so the result is 0.125.
double one_minus_auc(std::span<const double> y, std::span<const double> s, std::size_t n) {
    std::vector<std::pair<double, bool>> pairs(n);
    std::size_t n_pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        pairs[i] = {s[i], y[i] > 0.5};
        n_pos += pairs[i].second;
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return score_less(a.first, b.first); });
    double rank_sum = 0.0;
    std::size_t i = 0;
    while (i < n) {
        // A group is compared with its first score only, so a chain of
        // close scores does not merge into one group.
        std::size_t e = i + 1;
        while (e < n && !(std::fabs(pairs[e].first - pairs[i].first) > 1e-12)) ++e;
        // Positions i to e - 1 hold the 1-based ranks i + 1 to e, and this is their mean: i = 1
        // and e = 3 give 2.5.
        double avg_rank = double(i + 1 + e) / 2.0;
        for (std::size_t j = i; j < e; ++j)
            if (pairs[j].second) rank_sum += avg_rank;
        i = e;
    }
    double p = double(n_pos), q = double(n - n_pos);
    double auc = (rank_sum - p * (p + 1.0) / 2.0) / (p * q);
    return 1.0 - std::clamp(auc, 0.0, 1.0);
}

double eval_loss(const EvalLossSettings& settings, std::span<const double> y,
                 std::span<const double> s, std::size_t n) {
    if (y.size() < n || s.size() < n)
        throw std::out_of_range("eval_loss: targets or scores shorter than the row count");
    if (settings.task == "binary" || settings.task == "rank") {
        if (!settings.eval_metric.empty() && is_auc_metric(settings.eval_metric)) {
            std::size_t n_pos = 0;
            for (std::size_t i = 0; i < n; ++i) n_pos += y[i] > 0.5;
            // With one class absent the AUC would divide by zero, so such rows fall through to the
            // log loss.
            if (n_pos > 0 && n_pos < n) return one_minus_auc(y, s, n);
        }
        return log_loss(y, s, n);
    }
    if (settings.task == "poisson") return poisson_deviance(y, s, n);
    return mean_squared_error(y, s, n);
}

void softmax_rows_tempered(std::span<const double> in, std::span<double> out,
                           std::size_t n_rows, std::size_t k, double temperature) {
    if (n_rows == 0 || k == 0) return;
    // Dividing by k rather than multiplying by n_rows keeps huge sizes from overflowing past the
    // check; k = 0 has already returned.
    if (in.size() / k < n_rows || out.size() / k < n_rows)
        throw std::out_of_range("softmax_rows: slices shorter than n_rows x k");
    const bool plain = std::fabs(temperature - 1.0) < 1e-9;
    const double w = plain ? 1.0 : 1.0 / temperature;
    auto rows = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
            const double* x = in.data() + r * k;
            double* o = out.data() + r * k;
            // Subtracting the row's largest margin makes the biggest exponent 0 at a positive
            // temperature, so finite margins cannot overflow: 1000 and 1001 become exp(-1) and 1,
            // giving 0.269 and 0.731.
            double m = -INFINITY;
            for (std::size_t c = 0; c < k; ++c)
                if (!std::isnan(x[c]) && x[c] > m) m = x[c];
            double sum = 0.0;
            // The maximum is already known and x[c] is read before o[c] is written, so `in` and
            // `out` may be the same memory.
            for (std::size_t c = 0; c < k; ++c) {
                o[c] = plain ? std::exp(x[c] - m) : std::exp(w * (x[c] - m));
                sum += o[c];
            }
            for (std::size_t c = 0; c < k; ++c) o[c] /= sum;
        }
    };
    // Rows are independent, so chunking changes nothing in the result.
    if (n_rows * k < kSoftmaxSerialBelow)
        rows(0, n_rows);
    else
        platform::parallel_for(0, n_rows, kSoftmaxChunkRows, rows);
}

void softmax_rows(std::span<const double> in, std::span<double> out, std::size_t n_rows,
                  std::size_t k) {
    softmax_rows_tempered(in, out, n_rows, k, 1.0);
}

}  // namespace korvane
