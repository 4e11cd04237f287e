/*
 * Measures how much two binned columns explain together that neither explains alone, and picks the
 * best companion for a given column. partner_score gathers gradients and hessians into a small
 * square grid, then compares the gain of its cells with that of its rows and columns.
 * select_cyclic_partners runs this for the other columns in index order against a bar that starts
 * from the pressure of f and rises with each better score. Every candidate that passes the early
 * checks costs a full walk over the rows.
 */
#include "split/cyclic_partner.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "split/feature_pressure.hpp"

namespace korvane {

namespace {

struct Cell {
    double g = 0.0;
    double h = 0.0;
};

// G^2 / (lambda + H) of a cell, row or column with a hessian above 1e-12.
double cell_gain(const Cell& c, double lambda) {
    return c.h > 1e-12 ? c.g * c.g / (lambda + c.h) : 0.0;
}

}  // namespace

double partner_score(const BinnedData& data, uint64_t f, uint64_t j, std::span<const double> grad,
                     std::span<const double> hess, double lambda, uint64_t grid_bins) {
    const uint64_t n = data.n_rows;
    if (f >= data.n_features || j >= data.n_features) return 0.0;
    if (data.is_categorical[f] || data.is_categorical[j]) return 0.0;
    const uint64_t n_f = std::max<uint64_t>(1, data.bin_edges[f].size());
    const uint64_t n_j = std::max<uint64_t>(1, data.bin_edges[j].size());
    if (n_f <= 1 || n_j <= 1 || n == 0) return 0.0;
    if (grad.size() < n || hess.size() < n)
        throw std::out_of_range("partner_score: gradients shorter than the rows");
    // NaN is tested apart because std::max would return it when it is the first argument. The
    // floor keeps the divisor in cell_gain positive.
    const double lam = std::isnan(lambda) ? 1e-12 : std::max(lambda, 1e-12);
    const uint64_t b = std::clamp<uint64_t>(grid_bins, 2, 32);

    std::vector<Cell> grid(b * b);
    Cell total;
    const uint16_t* col_f = data.bin_indices.data() + f * n;
    const uint16_t* col_j = data.bin_indices.data() + j * n;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t bf = col_f[i], bj = col_j[i];
        // A row is dropped from the grid and from the total alike, so the gains compared below all
        // describe the same rows.
        if (bf == MISSING_BIN || bj == MISSING_BIN || bf >= n_f || bj >= n_j) continue;
        // Scales bins evenly onto the axis in integer arithmetic: with b = 8 and n_f = 20, bin 5
        // lands in cell 2 and bin 19 in cell 7. With fewer bins than cells some stay empty, as for
        // n_f = 3, where bins 0, 1, 2 go to 0, 2, 5; empty cells add no gain.
        const uint64_t cf = std::min(b * bf / n_f, b - 1);
        const uint64_t cj = std::min(b * bj / n_j, b - 1);
        const double h = std::isnan(hess[i]) ? 1e-12 : std::max(hess[i], 1e-12);
        grid[cf * b + cj].g += grad[i];
        grid[cf * b + cj].h += h;
        total.g += grad[i];
        total.h += h;
    }
    const auto filled = std::count_if(grid.begin(), grid.end(), [](const Cell& c) { return c.h > 1e-12; });
    if (total.h <= 1e-12 || filled <= 1) return 0.0;

    // The gain of the full grid beyond what its rows (f alone) and its
    // columns (j alone) explain: C - T - max(R - T, 0) - max(K - T, 0).
    const double t = total.g * total.g / (lam + total.h);
    double c = 0.0, r = 0.0, k = 0.0;
    // One pass serves both axes: x is the row for `row` and the column for `col`.
    for (uint64_t x = 0; x < b; ++x) {
        Cell row, col;
        for (uint64_t y = 0; y < b; ++y) {
            const Cell& cell = grid[x * b + y];
            c += cell_gain(cell, lam);
            row.g += cell.g;
            row.h += cell.h;
            col.g += grid[y * b + x].g;
            col.h += grid[y * b + x].h;
        }
        r += cell_gain(row, lam);
        k += cell_gain(col, lam);
    }
    // Take b = 2, a hessian of 1 per cell and negligible lambda. Gradients 2, -2 over -2, 2 give c
    // = 16 and t = r = k = 0, so the score is 16. Gradients 2, 2 over -2, -2 give c = 16 but also
    // r = 16, so f alone explains everything and the score is 0.
    const double score = (c - t) - std::max(r - t, 0.0) - std::max(k - t, 0.0);
    return (std::isfinite(score) && score > 0.0) ? score : 0.0;
}

std::optional<uint64_t> select_cyclic_partners(const PartnerSettings& s, const BinnedData& data,
                                               uint64_t f, std::span<const double> grad,
                                               std::span<const double> hess, double lambda) {
    if (data.n_features < 2 || f >= data.n_features) return std::nullopt;
    const double ratio = std::isnan(s.min_pressure_ratio) ? 0.0 : std::max(s.min_pressure_ratio, 0.0);
    double best = feature_pressure(data, f, grad, hess, s.pessimism, lambda) * ratio;
    std::optional<uint64_t> partner;
    for (uint64_t j = 0; j < data.n_features; ++j) {
        if (j == f) continue;
        const double score = partner_score(data, f, j, grad, hess, lambda, s.grid_bins);
        // The bar moves up with each winner. From a bar of 1.0, scores 0.8, 1.5, 1.5 select the
        // second column, and the third does not replace it.
        if (score > best) {
            best = score;
            partner = j;
        }
    }
    return partner;
}

}  // namespace korvane
