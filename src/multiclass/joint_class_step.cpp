/*
 * Accumulates softmax gradients and Hessians row by row, then turns the sums into one bounded
 * step. add_softmax_row only adds, so callers zero S and M first; joint_newton_step reads them and
 * overwrites x.
 */
#include "multiclass/joint_class_step.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/class_newton.hpp"
#include "numeric/dense_solve.hpp"

namespace korvane {

namespace {
// The smallest ridge a joint step is solved with.
constexpr double kRidgeFloor = 1e-6;
}  // namespace

double add_softmax_row(const ClassTargets& targets, std::span<const double> p, uint64_t y,
                       std::span<double> S, std::span<double> M) {
    const uint64_t k = targets.n_classes;
    const double smooth = targets.label_smooth > 0.0 ? targets.label_smooth : 0.0;
    const double w = targets.class_weights.size() == k && y < k ? targets.class_weights[y] : 1.0;
    double trace = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
        double t = c == y ? 1.0 : 0.0;
        // Smoothing 0.1 over 4 classes gives 0.925 for the row's class and 0.025 for each other,
        // still summing to one.
        if (smooth > 0.0) t = (1.0 - smooth) * t + smooth / double(k);
        S[c] += w * (p[c] - t);
        const double diag = w * p[c] * (1.0 - p[c]);
        M[c * k + c] += diag;
        trace += diag;
        for (uint64_t d = 0; d < k; ++d)
            if (d != c) M[c * k + d] += -w * p[c] * p[d];
    }
    return trace;
}

void joint_newton_step(std::span<const double> S, std::span<const double> M, uint64_t n,
                       double lambda, double newton_decrement_cap, std::span<double> x) {
    const uint64_t k = x.size();
    const double ridge =
        std::max(lambda + lambda / std::sqrt(static_cast<double>(std::max<uint64_t>(n, 1))), kRidgeFloor);
    std::vector<double> a(M.begin(), M.begin() + k * k), rhs(k);
    for (uint64_t c = 0; c < k; ++c) {
        // Rows of M sum to zero when the probabilities sum to one, so M alone is singular; the
        // floored ridge makes it solvable even at lambda = 0.
        a[c * k + c] += ridge;
        rhs[c] = -S[c];
    }
    const std::vector<double> solved = solve_linear_system_or_zero(k, a, rhs);
    std::copy(solved.begin(), solved.end(), x.begin());
    centre_in_place(x);
    double d = 0.0;
    // Measured after centring, on the step that will be scaled: cap 1 and d = 4 halve it, and its
    // sum stays zero.
    for (uint64_t c = 0; c < k; ++c) d -= S[c] * x[c];
    const double cap = newton_decrement_cap > 0.0 ? newton_decrement_cap : 1.0;
    if (std::isfinite(d) && d > cap * cap) {
        const double f = cap / std::sqrt(d);
        for (double& v : x) v *= f;
    }
}

}  // namespace korvane
