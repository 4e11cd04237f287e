// Two-feature linear splits on bin indices: rows go left when
// w0 * bin(f0) + w1 * bin(f1) <= threshold. The few features whose per-bin
// leaf values vary most are paired, a weighted least-squares direction is
// fitted per pair, thresholds are scanned over a coarse grid of bin cells,
// and the best split is kept only when a held-out audit confirms it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "split/histogram.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// The node's histogram with the ascending features of its columns.
struct ObliqueHistogramSource {
    const NodeHistogram* hist = nullptr;
    std::span<const uint64_t> columns;
};

// The best audited oblique split of the node, or the empty candidate of
// feature 0. Weights and threshold are stored as f32; routing compares the
// f64 weighted bin sum with the widened threshold. No seed, L1, variance
// penalty or noise.
SplitCandidate best_split_oblique(const BinnedData& data, std::span<const double> grad,
                                  std::span<const double> hess, std::span<const uint32_t> rows,
                                  double node_grad_sum, double node_hess_sum, double lambda_reg,
                                  double gamma, double min_child_weight,
                                  std::span<const uint64_t> features,
                                  std::span<const int8_t> monotone,
                                  std::optional<ObliqueHistogramSource> histogram);

// Grid cells per axis of a node of n rows for a feature of n_bins bins:
// min(n_bins, max(ceil(sqrt(2 n)), 4), 64).
uint64_t oblique_cells_per_axis(uint64_t n_rows, uint64_t n_bins);

// Unit direction (w1, w2) in scaled-bin space of one pair's weighted
// least-squares fit from its sums (Sxx, Sxy, Syy, Sxt, Syt, count); absent
// below 4 rows, for a (near) singular system or a zero direction.
struct ObliquePairSums {
    double sxx = 0.0, sxy = 0.0, syy = 0.0, sxt = 0.0, syt = 0.0, count = 0.0;
};
std::optional<std::pair<double, double>> oblique_direction(const ObliquePairSums& s);

}  // namespace korvane
