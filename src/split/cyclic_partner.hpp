// The partner of a cyclic feature: the other column with the strongest pure
// pairwise interaction with it, scored on a coarse grid of both columns'
// bins after the two main effects are taken out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"

namespace korvane {

struct PartnerSettings {
    uint64_t grid_bins = 8;           // cells per axis, clamped to [2, 32]
    double min_pressure_ratio = 0.0;  // a partner must beat this share of f's pressure
    double pessimism = 0.0;           // of the pressure of f
};

// Interaction score of columns f and j (0 for a categorical column, a
// column with one bin, or no interaction beyond the two main effects).
double partner_score(const BinnedData& data, uint64_t f, uint64_t j, std::span<const double> grad,
                     std::span<const double> hess, double lambda, uint64_t grid_bins);

// The column j != f with the largest score strictly above
// pressure(f) * min_pressure_ratio, lowest index on ties; none when no
// column beats it or f is not a column of at least two.
std::optional<uint64_t> select_cyclic_partners(const PartnerSettings& s, const BinnedData& data,
                                               uint64_t f, std::span<const double> grad,
                                               std::span<const double> hess, double lambda);

}  // namespace korvane
