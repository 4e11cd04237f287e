/*
 * Scores the evaluation margins after a round, decides whether training should stop, and trims the
 * model at the end. The stopping record counts rounds while the model counts trees, and best_trees
 * converts between them. Rounds must be recorded before the cut, which relies on the best round
 * found.
 */
#include "multiclass/multiclass_eval.hpp"

#include <cmath>
#include <stdexcept>

#include "boost/boosting_loop.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/stderr_log.hpp"

namespace korvane {

double multiclass_log_loss(std::span<const double> x, std::span<const double> labels, uint64_t n,
                           uint64_t k) {
    if (n == 0) return std::nan("");
    // Dividing the size by k avoids the overflow that n * k could give.
    if (k == 0 || x.size() / k < n || labels.size() < n)
        throw std::out_of_range("multiclass_log_loss: margins or labels shorter than the rows");
    double total = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t y = class_of_label(labels[i]);
        if (y >= k) continue;  // no class of this model: no term
        const double* row = x.data() + i * k;
        // A NaN margin is passed over here but still reaches the sum, making the loss NaN.
        double m = -INFINITY;
        for (uint64_t c = 0; c < k; ++c)
            if (!std::isnan(row[c]) && row[c] > m) m = row[c];
        double sum = 0.0;
        // Exponents are at most 0, so large margins cannot overflow: 1000 and 1000 sum to 2, a
        // loss of ln 2.
        for (uint64_t c = 0; c < k; ++c) sum += std::exp(row[c] - m);
        total += -((row[y] - m) - std::log(sum));
    }
    return total / double(n);
}

std::string multiclass_round_line(uint64_t round_number, double loss, double best_loss,
                                  uint64_t best_trees) {
    std::string s("[");
    s.append(platform::format_u64(round_number)).append("]\tvalid-logloss=");
    s.append(platform::format_fixed6(loss)).append("\tbest=").append(platform::format_fixed6(best_loss));
    s.append("\tbest_trees=").append(platform::format_u64(best_trees));
    return s;
}

bool MulticlassStopping::record(const StopSettings& s, double loss, uint64_t r) {
    bool stop = false;
    if (loss < best_loss) {  // strict; a NaN never improves
        best_loss = loss;
        best_rounds = r + 1;
        rounds_since_best = 0;
    } else {
        ++rounds_since_best;
        // With a limit of 3 and the best loss at r = 4, r = 7 stops.
        stop = s.early_stopping_rounds != 0 && rounds_since_best >= s.early_stopping_rounds;
    }
    if (s.verbose != 0 && (r == 0 || (r + 1) % s.verbose == 0 || stop))
        platform::write_stderr_line(multiclass_round_line(r + 1, loss, best_loss, best_trees(s)));
    if (stop && s.verbose != 0) platform::write_stderr_line(early_stopping_line(r + 1, best_trees(s)));
    return stop;
}

void cut_to_best_round(KorvaneModel& m, bool has_eval, const MulticlassStopping& stopping,
                       const StopSettings& s) {
    // Set even when the trees are kept.
    m.best_round = has_eval ? stopping.best_trees(s) : 0;
    if (!has_eval || m.early_stopping_rounds == 0 || m.keep_all_trees || stopping.best_rounds == 0) return;
    // The size test keeps resize from padding a shorter model with empty trees.
    if (m.trees.size() > m.best_round) m.trees.resize(m.best_round);
    if (m.tree_in_sample.size() > m.best_round) m.tree_in_sample.resize(m.best_round);
}

}  // namespace korvane
