/*
 * Reduces the system to upper triangular form, applying each row swap and row subtraction to b as
 * well, then solves for the unknowns from the last back to the first.
 */
#include "numeric/pivot_solve.hpp"

#include <cmath>
#include <utility>

namespace korvane {

std::optional<std::vector<double>> solve_with_partial_pivoting(uint64_t m, std::vector<double> G,
                                                               std::vector<double> b) {
    auto at = [&](uint64_t r, uint64_t c) -> double& { return G[r * m + c]; };
    for (uint64_t c = 0; c < m; ++c) {
        uint64_t p = c;
        for (uint64_t r = c + 1; r < m; ++r)
            if (std::fabs(at(r, c)) > std::fabs(at(p, c))) p = r;
        const double mag = std::fabs(at(p, c));
        // Written as a negated comparison so that a NaN magnitude, for which every comparison is
        // false, is refused too.
        if (!(mag > 1e-18) || std::isinf(mag)) return std::nullopt;
        if (p != c) {
            for (uint64_t j = 0; j < m; ++j) std::swap(at(p, j), at(c, j));
            std::swap(b[p], b[c]);
        }
        for (uint64_t r = c + 1; r < m; ++r) {
            const double f = at(r, c) / at(c, c);
            if (f == 0.0) continue;
            at(r, c) = 0.0;
            for (uint64_t j = c + 1; j < m; ++j) at(r, j) -= f * at(c, j);
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(m, 0.0);
    // Testing before decrementing gives c = m-1 down to 0 without an unsigned wrap inside the
    // body.
    for (uint64_t c = m; c-- > 0;) {
        double s = b[c];
        for (uint64_t j = c + 1; j < m; ++j) s -= at(c, j) * x[j];
        x[c] = s / at(c, c);
        if (!std::isfinite(x[c])) return std::nullopt;
    }
    return x;
}

}  // namespace korvane
