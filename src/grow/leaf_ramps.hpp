// The ramp stages of a leaf's expert search: a linear term in the
// normalised bins of one or two numeric features, and a ramp on two
// features with their product. All sums are running sums over the leaf's
// rows; nothing is allocated per row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/fit_leaf_lookup.hpp"

namespace korvane {

// The leaf a ramp is fitted on.
struct RampLeaf {
    const BinnedData& data;
    std::span<const double> grad, hess;
    std::span<const uint32_t> rows;
    double G = 0.0, H = 0.0, v = 0.0;
    double lambda = 0.0;
    double mcw = 0.0;
};

// Neither categorical nor lookup-capable (a flag past its vector is unset).
bool ramp_numeric(const BinnedData& data, uint64_t f);

// max(len(bin_edges[f]), 1).
double ramp_scale(const BinnedData& data, uint64_t f);

// Gauss-Jordan solve of the 3x3 system A s = b with partial pivoting (a
// later row becomes the pivot only when strictly larger); false when a
// pivot is at most 1e-12. b holds the solution afterwards.
bool solve_ramp_system(double A[3][3], double b[3]);

// Stage 5 (a ramp on one or two features) then stage 6 (two features and
// their product); each replaces `incumbent` when its gain is greater.
void fit_leaf_ramps(const RampLeaf& leaf, std::optional<std::pair<LeafExpert, double>>& incumbent);

}  // namespace korvane
