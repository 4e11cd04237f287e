#include "multiclass/multi_node_split.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "multiclass/multi_cat_pair.hpp"
#include "multiclass/multi_holdout.hpp"
#include "numeric/class_newton.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// At most this many feature chunks: few enough that each task's own
// histograms are allocated rarely, enough to balance the cores. The chunk
// size depends on the feature count only, never on the thread count.
constexpr uint64_t MAX_FEATURE_CHUNKS = 32;

SplitCandidate better(SplitCandidate a, SplitCandidate b) { return b.gain > a.gain ? std::move(b) : std::move(a); }

}  // namespace

SplitCandidate best_split_multi(const BinnedData& data, const ClassGradients& grads,
                                const MultiSplitSettings& settings,
                                std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                std::span<const double> node_grad,
                                std::span<const double> node_hess, const MultiHistograms& hist,
                                uint64_t seed, bool full_hessian, const JitCatPairConfig& jit_catpair,
                                uint64_t depth, MultiSearchScratch* scratch) {
    const uint64_t k = grads.k, n = grads.n_rows;
    if (k == 0) throw std::logic_error("multi-output split: no classes");
    if (node_grad.size() < k || node_hess.size() < k)
        throw std::logic_error("multi-output split: node sums shorter than K");
    const bool full = full_hessian && k >= 3 && grads.probs.size() >= n * k;

    // One copy of the rows' probability products, which every feature
    // would otherwise multiply out again; past the cap each feature does.
    std::vector<double> products;
    if (full && features.size() >= 2 && rows.size() * multi_product_width(k) <= MULTI_PRODUCTS_MAX_VALUES)
        gather_node_products(grads, rows, products);
    // Sum p and sum p p^T over the node's rows: the full class Hessian is
    // diag(sum p) - sum p p^T. From the copy when there is one: the same
    // products (p_j p_i = p_i p_j) added in the same row order.
    // K x K only where the full Hessian is scored: past some thousands of
    // classes that square would outgrow every other buffer of the fit.
    std::vector<double> prob_sum(k, 0.0), cross(full ? k * k : 0, 0.0);
    if (full && !products.empty()) {
        const uint64_t w = multi_product_width(k);
        std::vector<double> packed(w, 0.0);
        for (uint64_t i = 0; i < rows.size(); ++i)
            for (uint64_t j = 0; j < w; ++j) packed[j] += products[i * w + j];
        spread_packed_products(packed.data(), k, prob_sum.data(), cross.data());
    } else if (full) {
        for (uint32_t r : rows) {
            if (r >= n) throw std::logic_error("multi-output split: row beyond the data");
            const double* p = grads.probs.data() + uint64_t(r) * k;
            for (uint64_t i = 0; i < k; ++i) {
                prob_sum[i] += p[i];
                for (uint64_t j = 0; j < k; ++j) cross[i * k + j] += p[i] * p[j];
            }
        }
    }
    MultiNode node;
    node.rows = rows;
    node.grad = node_grad.first(k);
    node.hess = node_hess.first(k);
    node.prob_sum = prob_sum;
    node.cross = cross;
    node.seed = seed;
    std::vector<double> direction;
    if (full) {
        std::vector<double> a_scratch(k * k), rhs(k);
        node.parent_score = newton_gain_full(node.grad, prob_sum, cross, a_scratch, settings.lambda, rhs);
        direction = newton_direction_full(node.grad, prob_sum, cross, settings.lambda);
    } else {
        direction = newton_direction_diag(node.grad, node.hess, settings.lambda);
    }
    node.direction = direction;
    // One row-major copy of the node's gradients serves every feature.
    std::vector<double> gathered;
    if (features.size() >= 2) {
        gather_node_gradients(grads, rows, gathered);
        node.gathered = gathered;
    }
    node.products = products;

    SplitCandidate winner = empty_split_candidate();
    const uint64_t nf = features.size();
    const uint64_t stride = hist.grad.size() / k;
    // Full mode: a feature's share is its rows' K^2 products and a K x K
    // solve per threshold.
    const uint64_t full_work = (uint64_t(rows.size()) + stride * k) * k * k;
    const bool parallel =
        nf >= MULTI_PARALLEL_MIN_FEATURES &&
        (full ? full_work >= (MULTI_FULL_PARALLEL_MIN_WORK + nf - 1) / nf
              : nf * rows.size() >= MULTI_PARALLEL_MIN_WORK);
    MultiSearchScratch own_scratch;
    MultiSearchScratch& work = scratch ? *scratch : own_scratch;
    if (!parallel) {
        for (uint64_t f : features)
            winner = better(std::move(winner),
                            best_split_multi_feature(f, data, grads, settings, node, hist, full, work.serial));
    } else {
        // Each chunk of features gets its own histograms (with the
        // full-Hessian parts in full mode); chunks combine left to right,
        // the right one winning only with a strictly greater gain, as the
        // serial scan: the result is the serial one.
        const uint64_t chunk = (nf + MAX_FEATURE_CHUNKS - 1) / MAX_FEATURE_CHUNKS;
        MultiNode own_node = node;
        if (!full) {
            own_node.prob_sum = {};
            own_node.cross = {};
            own_node.parent_score = 0.0;
        }
        if (work.chunks.size() < (nf + chunk - 1) / chunk) work.chunks.resize((nf + chunk - 1) / chunk);
        winner = platform::parallel_reduce(
            nf, chunk, std::move(winner),
            [&](std::size_t lo, std::size_t hi) {
                // Each chunk index has its own entry: no two tasks share one.
                // The full-Hessian histograms (B K^2) serve categorical
                // features only.
                bool cat_parts = false;
                for (std::size_t i = lo; i < hi; ++i)
                    cat_parts = cat_parts || (full && features[i] < data.is_categorical.size() &&
                                              data.is_categorical[features[i]]);
                std::unique_ptr<MultiSearchScratch::Chunk>& own = work.chunks[lo / chunk];
                if (!own || own->k() != k || own->stride() != stride || (cat_parts && !own->full()))
                    own = std::make_unique<MultiSearchScratch::Chunk>(k, stride, cat_parts);
                const MultiHistograms view = own->hist.view();
                SplitCandidate best = empty_split_candidate();
                for (std::size_t i = lo; i < hi; ++i)
                    best = better(std::move(best), best_split_multi_feature(features[i], data, grads, settings,
                                                                            own_node, view, full, own->scratch));
                return best;
            },
            better);
    }

    winner.gain = holdout_audit_multi(data, grads.grad, grads.hess, k, n, rows, winner, settings.lambda,
                                      settings.min_child_weight, depth, seed);
    if (jit_catpair.enabled) {
        SplitCandidate pair = best_split_multi_cat_pair(data, grads, settings, node, winner.gain, features,
                                                        full, depth, jit_catpair);
        if (pair.gain > winner.gain) return pair;
    }
    return winner;
}

}  // namespace korvane
