/*
 * Finds the two classes that are most mixed up and reduces them to a single-output problem on
 * their margin difference. The pair tree's round calls confused_pair first and passes the result
 * to pair_gradients; the tree grown on those gradients then raises class a and lowers class b by
 * the same step.
 */
#include "multiclass/pair_gradients.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "multiclass/class_labels.hpp"

namespace korvane {

ClassPair confused_pair(std::span<const double> probs, std::span<const double> labels, uint64_t k) {
    const uint64_t n = labels.size();
    // Dividing rather than multiplying n * k avoids overflow, and k < 2 is tested first so the
    // divisor is never zero.
    if (k < 2 || probs.size() / k < n) throw std::out_of_range("confused_pair: needs two classes and every row");
    // A class without rows keeps a count of 1e-12, which the mean's max(., 1)
    // turns into 1.
    std::vector<double> counts(k, 1e-12), confusion(k * k, 0.0);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t y = class_of_label(labels[i]);
        // A label outside the k classes adds to neither the counts nor the confusion sums.
        if (y >= k) continue;
        counts[y] += 1.0;
        for (uint64_t b = 0; b < k; ++b)
            if (b != y) confusion[y * k + b] += probs[i * k + b];
    }
    ClassPair best_pair;
    // If every score is NaN no comparison succeeds, and the default pair 0, 1 is returned.
    double best = -std::numeric_limits<double>::infinity();
    for (uint64_t a = 0; a < k; ++a) {
        for (uint64_t b = a + 1; b < k; ++b) {
            // Means keep large classes from dominating: sums of 1.2 over 4 rows and 0.5 over 2
            // rows score 0.3 + 0.25 = 0.55.
            const double score = confusion[a * k + b] / std::max(counts[a], 1.0) +
                                 confusion[b * k + a] / std::max(counts[b], 1.0);
            if (score > best) {  // strictly: the first of equal scores stays
                best = score;
                best_pair = {a, b};
            }
        }
    }
    return best_pair;
}

void pair_gradients(const ClassTargets& t, std::span<const double> probs, std::span<const double> labels,
                    ClassPair pair, std::span<double> grad, std::span<double> hess) {
    const uint64_t n = grad.size(), k = t.n_classes;
    if (hess.size() != n || labels.size() < n || probs.size() / std::max<uint64_t>(k, 1) < n || pair.b >= k ||
        pair.a >= pair.b)
        throw std::out_of_range("pair_gradients: buffers do not cover the rows");
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t y = class_of_label(labels[i]);
        const double ta = class_target(t, y, pair.a), tb = class_target(t, y, pair.b);
        const double w = class_row_weight(t, y);
        const double pa = probs[i * k + pair.a], pb = probs[i * k + pair.b];
        // With w = 1, targets 1 and 0, p_a = 0.6 and p_b = 0.3, the gradient is -0.4 - 0.3 = -0.7
        // and the hessian 0.9 - 0.09 = 0.81.
        grad[i] = w * (pa - ta) - w * (pb - tb);
        // Hessian of the margin difference: p_a + p_b - (p_a - p_b)^2.
        const double h = w * ((pa + pb) - (pa - pb) * (pa - pb));
        hess[i] = h > 1e-16 ? h : 1e-16;  // a NaN fails the test too
    }
}

}  // namespace korvane
