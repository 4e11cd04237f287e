// The best split of one feature for one node of a multi-output tree, scored
// from all K classes' gradients at once: every threshold of a numeric feature
// with missing rows on either side; for a categorical feature every subset of
// up to 8 occupied categories and the prefix cuts of several orderings of the
// categories (bin order, projected mean, projections on class directions).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "multiclass/bin_record_sums.hpp"
#include "multiclass/category_projection.hpp"
#include "multiclass/multi_partition_gain.hpp"
#include "numeric/class_gain_batch.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// The settings every multi-output search reads.
struct MultiSplitSettings {
    double lambda = 0.0;
    double gamma = 0.0;
    double min_child_weight = 0.0;
    double random_strength = 0.0;
    double cat_smooth = 0.0;
    double gain_penalty = 0.0;
};

// The fixed scoring terms of a search with these settings: diagonal mode,
// parent score and missing charge 0 until the caller sets them.
MultiGainTerms multi_gain_terms(const MultiSplitSettings& settings, uint64_t k,
                                std::span<const double> node_hess);

// Per-row class gradients of all training rows.
struct ClassGradients {
    std::span<const double> grad, hess;  // class-major: class k of row r at k * n_rows + r
    std::span<const double> probs;       // row-major: r * K + k; may be empty
    uint64_t k = 0;                      // classes
    uint64_t n_rows = 0;                 // the class stride of grad and hess
};

// One node: its rows and class sums.
struct MultiNode {
    std::span<const uint32_t> rows;
    std::span<const double> grad, hess;  // K sums over the rows
    std::span<const double> prob_sum;    // K: sum of p (full-Hessian mode)
    std::span<const double> cross;       // K * K: sum of p p^T (full-Hessian mode)
    std::span<const double> direction;   // K: the node's class-space direction
    double parent_score = 0.0;           // full-Hessian score of the node
    uint64_t seed = 0;                   // the node's search seed
    // Optional row-major copy of the rows' class gradients in node order
    // (gather_node_gradients): row i's K gradients then its K hessians at
    // i * 2K. When present the per-bin sums are taken from it, in the same
    // row order, so the result is the same.
    std::span<const double> gathered;
    // Optional row-major copy of what each row adds to the full-Hessian
    // sums, in node order (gather_node_products): its K probabilities, then
    // the upper triangle of p p^T row by row (p_i p_j for i <= j). When
    // present the full-Hessian bin sums are taken from it, adding the same
    // values in the same row order.
    std::span<const double> products;
};

// The node's rows' gradients and hessians, row-major in node order, as
// MultiNode.gathered reads them. Rows must be below grads.n_rows.
void gather_node_gradients(const ClassGradients& grads, std::span<const uint32_t> rows,
                           std::vector<double>& out);

// Values per row of MultiNode.products: K + K (K + 1) / 2.
uint64_t multi_product_width(uint64_t k);

// One packed product sum (K probabilities, then the upper triangle of
// p p^T row by row) spread into K probabilities and the mirrored K x K cross.
void spread_packed_products(const double* packed, uint64_t k, double* prob, double* cross);

// The node's rows' probabilities and their products, as MultiNode.products
// reads them. Rows must be below grads.n_rows.
void gather_node_products(const ClassGradients& grads, std::span<const uint32_t> rows,
                          std::vector<double>& out);

// Histograms lent by the caller, sized for the largest bin count B: grad and
// hess K * B (class-major), miss_* K; prob B * K, cross B * K * K, miss_prob
// K and miss_cross K * K (full-Hessian mode; may be empty otherwise).
struct MultiHistograms {
    std::span<double> grad, hess, miss_grad, miss_hess;
    std::span<double> prob, cross, miss_prob, miss_cross;
};

// Owned histogram storage for a search with bin stride B; the full-Hessian
// parts only when `full` is set.
struct MultiHistogramBuffers {
    std::vector<double> grad, hess, miss_grad, miss_hess;
    std::vector<double> prob, cross, miss_prob, miss_cross;
    MultiHistogramBuffers(uint64_t k, uint64_t stride, bool full = false)
        : grad(k * stride), hess(k * stride), miss_grad(k), miss_hess(k),
          prob(full ? stride * k : 0), cross(full ? stride * k * k : 0), miss_prob(full ? k : 0),
          miss_cross(full ? k * k : 0) {}
    MultiHistograms view() { return {grad, hess, miss_grad, miss_hess, prob, cross, miss_prob, miss_cross}; }
};

// Working vectors reused from feature to feature, so that a numeric feature
// is searched without allocating.
struct MultiFeatureScratch {
    std::vector<double> bin_sums;  // bin-major 2K sums per bin, from the gathered copy
    std::vector<double> product_sums;  // bin-major packed p and p p^T sums (full-Hessian mode)
    BinOrder order;            // the node's rows grouped by the feature's bins
    bool order_ready = false;  // `order` holds the current feature's grouping
    // Full-Hessian threshold scan: the partitions to solve and their gains.
    std::vector<uint64_t> score_slot, mirror;
    std::vector<double> stage, gains, packed_left;
    // Its left class sums after each threshold (K gradients, then K
    // hessians, per threshold), and whether a threshold moved any.
    std::vector<double> prefix;
    std::vector<uint8_t> moved;
    std::vector<GainSystem> systems;
    MultiSides sides;
    MultiLeftSums left;
    MultiMissingSide missing;
    MultiSplitBest best;
};

// The feature's best candidate (gain -inf when none is admissible).
// Internal faults (std::logic_error): K = 0, a feature, row or bin outside
// its array, a bin stride below the feature's bin count, short arrays.
SplitCandidate best_split_multi_feature(uint64_t feature, const BinnedData& data,
                                        const ClassGradients& grads,
                                        const MultiSplitSettings& settings, const MultiNode& node,
                                        const MultiHistograms& hist, bool full_hessian,
                                        MultiFeatureScratch& scratch);

SplitCandidate best_split_multi_feature(uint64_t feature, const BinnedData& data,
                                        const ClassGradients& grads,
                                        const MultiSplitSettings& settings, const MultiNode& node,
                                        const MultiHistograms& hist, bool full_hessian);

// The feature's bin count: its edges, plus the overflow bin of a categorical
// column.
uint64_t multi_feature_bins(const BinnedData& data, uint64_t feature);

}  // namespace korvane
