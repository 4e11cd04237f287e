// The split of one node of a multi-output tree: the node's class sums
// reduced to a class-space direction, every candidate feature searched
// (serially, or in chunks of features on the worker pool when the node is
// large), the winner audited on held-out halves of the rows, and the
// categorical-pair search given the chance to beat it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/jit_catpair_config.hpp"
#include "multiclass/multi_feature_split.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Below this many features, or features x rows, a node is searched on the
// calling thread with the caller's histograms.
inline constexpr uint64_t MULTI_PARALLEL_MIN_FEATURES = 4;
inline constexpr uint64_t MULTI_PARALLEL_MIN_WORK = 100000;
// Full-Hessian mode: the least features x (rows + B K) x K^2 worth the
// parallel search; each row adds K^2 products per feature and each of the
// B thresholds solves K x K systems.
inline constexpr uint64_t MULTI_FULL_PARALLEL_MIN_WORK = uint64_t{1} << 20;
// Largest node copy of the rows' probability products (values, 32 MiB).
inline constexpr uint64_t MULTI_PRODUCTS_MAX_VALUES = uint64_t{1} << 22;

// Working storage of the searches, kept by a caller that searches many
// nodes so that each node reuses it instead of allocating and clearing its
// own: the serial search's scratch, and per feature chunk of the parallel
// search its histograms and scratch (chunk c always takes entry c).
struct MultiSearchScratch {
    struct Chunk {
        Chunk(uint64_t k, uint64_t stride, bool full) : hist(k, stride, full) {}
        MultiHistogramBuffers hist;  // its shape tells what it was made for
        MultiFeatureScratch scratch;
        uint64_t k() const { return hist.miss_grad.size(); }
        uint64_t stride() const { return hist.grad.size() / hist.miss_grad.size(); }
        bool full() const { return !hist.miss_prob.empty(); }  // with the full-Hessian parts
    };
    MultiFeatureScratch serial;
    std::vector<std::unique_ptr<Chunk>> chunks;
};

// The node's best candidate; a gain that is not finite and positive means
// no usable split (gain -inf and feature 0 when nothing qualified). `hist`
// is the caller's scratch sized for the largest bin count B (see
// MultiHistograms); its contents are undefined afterwards, as are those
// of `scratch` (optional; reused from call to call). The result does
// not depend on the thread count. Internal faults (std::logic_error): K = 0,
// a feature, row or bin outside its array, short buffers.
SplitCandidate best_split_multi(const BinnedData& data, const ClassGradients& grads,
                                const MultiSplitSettings& settings,
                                std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                std::span<const double> node_grad,
                                std::span<const double> node_hess, const MultiHistograms& hist,
                                uint64_t seed, bool full_hessian, const JitCatPairConfig& jit_catpair,
                                uint64_t depth, MultiSearchScratch* scratch = nullptr);

}  // namespace korvane
