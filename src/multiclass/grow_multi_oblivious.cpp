/*
 * Grows one multi-class tree in which all nodes of a level take the same split, scored over all K
 * classes together. Each level sums gradients per node, hands those sums to a level search and
 * optionally to a categorical-pair search, may test the winner against shuffled gradients, and
 * then partitions the rows in place. Growth ends at the depth limit or at the first level without
 * a positive, finite gain that passes the test. The node arrays store class 0's value only. The
 * entry point checks sizes and row numbers first, because the grower indexes without checks.
 */
#include "multiclass/grow_multi_oblivious.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "grow/grow_params.hpp"
#include "grow/node_steps.hpp"
#include "multiclass/multi_cat_pair.hpp"
#include "numeric/class_newton.hpp"
#include "platform/rng.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// The permutation test needs this many rows in the tree.
constexpr uint64_t kSignalGateMinRows = 16;
// Multiplied by the level, so that each level shuffles differently; being odd, it maps distinct
// levels to distinct products modulo 2^64.
constexpr uint64_t kGateLevelMix = 0x9E3779B97F4A7C15ull;
// Keeps the test's generator off the plain model seed, even at level 0, where the level term is
// zero.
constexpr uint64_t kGateSeedMix = 0x0B11710B5EED2026ull;
// The categorical-pair search orders its cells with this prior weight.
constexpr double kPairSmoothing = 1.0;

using Range = std::pair<uint64_t, uint64_t>;

// Holds the growing tree and the state of its current level. level_nodes_[i] owns the rows
// row_order_[ranges_[i].first, ranges_[i].second), and the ranges tile row_order_ from left to
// right. The per-level sums are indexed by the same i, so level_statistics must run before
// anything else in a level. The data, settings and gradients are referenced, not copied, and must
// outlive the grower.
class MultiObliviousGrower {
public:
    // The full Hessian is used only with more than two classes and probabilities for every row;
    // otherwise the diagonal form takes over without an error. full_ reads n_, so n_ must stay
    // declared before it.
    MultiObliviousGrower(const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
                         std::span<const double> probs, uint64_t k, std::span<const uint32_t> rows,
                         std::span<const uint8_t> mask, const MultiObliviousSettings& s,
                         const JitCatPairConfig& jit)
        : data_(data), grad_(grad), hess_(hess), probs_(probs), k_(k), s_(s), jit_(jit),
          n_(data.n_rows), mcw_(floored_min_child_weight(s.min_child_weight)),
          full_(s.full_hessian && k > 2 && probs.size() >= n_ * k),
          candidates_(masked_features(data, mask)) {
        // The node count doubles per level; the reservation is only a hint
        // and the arrays grow on demand beyond it.
        const uint64_t shift = s.max_depth + 1;
        // Depth 6 gives 1 << 7 = 128 slots, enough for the 127 nodes of a full tree. The cap also
        // keeps the shift below the width of the type.
        arrays_ = node_arrays_with_capacity(shift >= 16 ? NODE_RESERVE_CAP : uint64_t{1} << shift);
        // The root becomes node 0, which grow() relies on when it starts the first level.
        push_leaf_node(arrays_);
        // A copy of its own, since every split reorders it.
        row_order_.assign(rows.begin(), rows.end());
    }

    // The order within a level matters: the statistics feed the context, both searches and the
    // gate read that context, and split_level comes last because it changes the rows and ranges
    // the context describes.
    DecisionTree grow() {
        level_nodes_ = {0};
        ranges_ = {Range{0, row_order_.size()}};
        for (uint64_t level = 0; level < s_.max_depth; ++level) {
            level_statistics();
            ObliviousLevelContext ctx = level_context(level);
            SplitCandidate candidate = level_candidate(ctx);
            // A NaN or infinite gain ends the growth too, leaving the current level's nodes as
            // leaves.
            if (!(std::isfinite(candidate.gain) && candidate.gain > 0.0)) break;
            if (fails_signal_gate(ctx, candidate.gain, level)) break;
            split_level(candidate);
        }
        // Moves the arrays out, so a grower can build one tree only.
        return into_decision_tree(std::move(arrays_));
    }

private:
    // -G0 / (H0 + lambda + lambda / sqrt(max(n, 1))); a node without rows
    // gets 0 when lambda is 0 rather than 0/0.
    double class0_value(double G0, double H0, uint64_t n) const {
        if (n == 0 && s_.lambda == 0.0) return 0.0;
        // With G0 = -6, H0 = 2, lambda = 1 and 4 rows the value is 6 / (2 + 1 + 1 / 2), about
        // 1.71.
        return node_value(G0, H0, n, s_.lambda, 0.0);
    }

    // Steps per level: node sums, the nodes' statistics, totals, parent
    // terms and the level direction.
    void level_statistics() {
        const uint64_t N = level_nodes_.size(), K = k_, KK = K * K;
        G_.assign(N * K, 0.0);
        H_.assign(N * K, 0.0);
        if (full_) {
            P_.assign(N * K, 0.0);
            C_.assign(N * KK, 0.0);
        }
        for (uint64_t i = 0; i < N; ++i) {
            for (uint64_t j = ranges_[i].first; j < ranges_[i].second; ++j) {
                const uint32_t r = row_order_[j];
                for (uint64_t c = 0; c < K; ++c) {
                    // Gradients and Hessians are stored class by class, so row r of class c is at
                    // c * n_ + r.
                    G_[i * K + c] += grad_[c * n_ + r];
                    H_[i * K + c] += hess_[c * n_ + r];
                }
                if (!full_) continue;
                // Probabilities are stored row by row instead, so the K values of a row are
                // adjacent.
                const double* p = probs_.data() + uint64_t(r) * K;
                for (uint64_t a = 0; a < K; ++a) {
                    P_[i * K + a] += p[a];
                    // Sums the outer products p p^T. Together with P_ they describe the softmax
                    // Hessian over the node's rows, diag(P) - C.
                    for (uint64_t b = 0; b < K; ++b) C_[i * KK + a * K + b] += p[a] * p[b];
                }
            }
        }
        TG_.assign(K, 0.0);
        TH_.assign(K, 0.0);
        TP_.assign(full_ ? K : 0, 0.0);
        TC_.assign(full_ ? KK : 0, 0.0);
        S_.assign(N, 0.0);
        std::vector<double> a_scratch(full_ ? KK : 0), rhs(K);
        for (uint64_t i = 0; i < N; ++i) {
            const uint64_t id = level_nodes_[i], n = ranges_[i].second - ranges_[i].first;
            double hs = 0.0, parent = 0.0;
            for (uint64_t c = 0; c < K; ++c) {
                const double g = G_[i * K + c], h = H_[i * K + c];
                hs += h;
                TG_[c] += g;
                TH_[c] += h;
                // For g = (4, -4), h = (3, 3) and lambda = 1 this gives 16 / 4 + 16 / 4 = 8.
                parent += g * g / (h + s_.lambda);
            }
            // Replaces what write_child stored for the node: the right child's numbers were found
            // by subtraction there, while these are summed from its rows.
            arrays_.node_h_sum[id] = hs;
            arrays_.node_count[id] = static_cast<uint32_t>(n);
            // The node counts as a leaf until split_level applies a split to it, so stopping at
            // this level needs no cleanup.
            arrays_.split_features[id] = LEAF_FEATURE;
            arrays_.values[id] = class0_value(G_[i * K], H_[i * K], n);
            if (full_) {
                for (uint64_t c = 0; c < K; ++c) TP_[c] += P_[i * K + c];
                for (uint64_t j = 0; j < KK; ++j) TC_[j] += C_[i * KK + j];
                // The full mode drops the diagonal score, so that the parent is measured with the
                // same Hessian as the split's sides.
                parent = newton_gain_full(std::span<const double>(G_).subspan(i * K, K),
                                          std::span<const double>(P_).subspan(i * K, K),
                                          std::span<const double>(C_).subspan(i * KK, KK), a_scratch,
                                          s_.lambda, rhs);
            }
            S_[i] = parent;
        }
        // The totals cover all the tree's rows, so apart from rounding they, and the direction
        // taken from them, are the same at every level.
        direction_ = full_ ? newton_direction_full(TG_, TP_, TC_, s_.lambda)
                           : newton_direction_diag(TG_, TH_, s_.lambda);
        // Used only as the parent score of the pair search; it stays 0 in diagonal mode.
        root_term_ = full_ ? newton_gain_full(TG_, TP_, TC_, a_scratch, s_.lambda, rhs) : 0.0;
    }

    ObliviousLevelContext level_context(uint64_t level) const {
        ObliviousLevelContext ctx;
        ctx.data = &data_;
        ctx.candidate_features = candidates_;
        ctx.n_classes = k_;
        ctx.full_hessian = full_;
        ctx.node_ranges = ranges_;
        ctx.row_order = row_order_;
        ctx.hess = hess_;
        ctx.total_grad = TG_;
        ctx.total_hess = TH_;
        ctx.direction = direction_;
        ctx.node_grad_sums = G_;
        ctx.node_hess_sums = H_;
        // Empty, like the cross sums, unless the full Hessian is in use.
        ctx.node_prob_sums = P_;
        ctx.node_cross_sums = C_;
        ctx.parent_scores = S_;
        ctx.lambda = s_.lambda;
        ctx.gamma = s_.gamma;
        ctx.gain_penalty = s_.gain_penalty;
        ctx.min_child_weight = mcw_;
        ctx.extra_trees = s_.extra_trees;
        ctx.seed = s_.seed;
        ctx.level = level;
        return ctx;
    }

    // The level search's split, or a categorical pair over all the tree's
    // rows when it beats the level split by the configured margin.
    SplitCandidate level_candidate(const ObliviousLevelContext& ctx) const {
        ObliviousLevelSplit split = search_multi_oblivious_level(ctx, grad_, probs_);
        SplitCandidate c = empty_split_candidate(split.feature);
        c.gain = split.gain;
        c.bin = split.bin;
        c.missing_goes_left = split.missing_goes_left;
        c.is_cat_split = split.is_cat_split;
        c.cat_left_mask = std::move(split.cat_left_mask);
        if (!jit_.enabled) return c;
        MultiSplitSettings settings{s_.lambda, s_.gamma, mcw_, 0.0, kPairSmoothing, s_.gain_penalty};
        // The pair search works on a single node, so it is given all the tree's rows as one node
        // with the level's totals.
        MultiNode whole;
        whole.rows = row_order_;
        whole.grad = TG_;
        whole.hess = TH_;
        whole.prob_sum = TP_;
        whole.cross = TC_;
        whole.direction = direction_;
        whole.parent_score = root_term_;
        const ClassGradients grads{grad_, hess_, probs_, k_, n_};
        SplitCandidate pair = best_split_multi_cat_pair(data_, grads, settings, whole, 0.0, candidates_,
                                                        full_, ctx.level, jit_);
        // A gain that is not finite means there is no usable pair, and the level split stands.
        if (!std::isfinite(pair.gain)) return c;
        // The pair's own gain was measured on one node holding all rows. Rescoring it node by node
        // makes it comparable with the level split's gain, and that score is what the candidate
        // carries on.
        const double total = score_candidate_on_level(ctx, pair, grad_, probs_);
        // NaN needs its own test, since std::max(NaN, 0.0) returns NaN. With a margin of 1.05 and
        // a level gain of 10 the pair must exceed 10.5; with no usable level gain, any positive
        // score wins.
        const double level_gain = std::isnan(c.gain) ? 0.0 : std::max(c.gain, 0.0);
        if (std::isfinite(total) && total > level_gain * jit_.gain_margin) {
            pair.gain = total;
            return pair;
        }
        return c;
    }

    // The permutation test of the data's signal_gate: the level must beat
    // gate x the gain of a search on gradients shuffled within each node.
    bool fails_signal_gate(const ObliviousLevelContext& ctx, double gain, uint64_t level) {
        const double gate = data_.signal_gate;
        // Written as a negation so that a NaN gate also switches the test off. Trees with too few
        // rows pass untested.
        if (!(gate > 0.0) || row_order_.size() < kSignalGateMinRows) return false;
        platform::Rng rng((level * kGateLevelMix) ^ s_.seed ^ kGateSeedMix);
        // Only the entries of the tree's rows are read by the search, and
        // every one of them is rewritten here each time.
        permuted_grad_.resize(grad_.size());
        if (full_) permuted_probs_.resize(probs_.size());
        std::vector<uint32_t> shuffled;
        for (const auto& [start, end] : ranges_) {
            shuffled.assign(row_order_.begin() + start, row_order_.begin() + end);
            // Shuffling inside each node leaves the node's sums unchanged, so the sums and parent
            // scores in ctx still hold for the permuted search. Shuffling across nodes would break
            // that.
            if (end - start >= 2) rng.shuffle(std::span<uint32_t>(shuffled));
            for (uint64_t j = 0; j < end - start; ++j) {
                const uint64_t to = row_order_[start + j], from = shuffled[j];
                // All classes of a row move together, which keeps the relation between its class
                // gradients.
                for (uint64_t c = 0; c < k_; ++c) permuted_grad_[c * n_ + to] = grad_[c * n_ + from];
                if (!full_) continue;
                for (uint64_t c = 0; c < k_; ++c) permuted_probs_[to * k_ + c] = probs_[from * k_ + c];
            }
        }
        const double null_gain = search_multi_oblivious_level(ctx, permuted_grad_, permuted_probs_).gain;
        const double floor = std::isnan(null_gain) ? 0.0 : std::max(null_gain, 0.0);
        // With a gate of 1.5 and a shuffled gain of 4, a gain of 5.9 fails and 6 passes. If the
        // shuffled search finds nothing, the floor is 0 and the level passes.
        return gain < gate * floor;
    }

    // Every node of the level takes the candidate; its rows are partitioned
    // in place and the children get their class-0 values and sums.
    void split_level(const SplitCandidate& candidate) {
        const uint64_t N = level_nodes_.size(), K = k_;
        std::vector<uint64_t> next_nodes;
        std::vector<Range> next_ranges;
        next_nodes.reserve(2 * N);
        next_ranges.reserve(2 * N);
        std::vector<double> gl(K), hl(K);
        for (uint64_t i = 0; i < N; ++i) {
            const uint64_t id = level_nodes_[i];
            const auto [s, e] = ranges_[i];
            const std::span<uint32_t> slice(row_order_.data() + s, e - s);
            // partition_rows gives the number of rows going left, and m is the absolute boundary:
            // s = 10, e = 30 and 12 rows to the left give m = 22, so the children hold [10, 22)
            // and [22, 30). A node without rows is still split, into two empty children.
            const uint64_t m = s + (e > s ? partition_rows(slice, candidate, data_) : 0);
            std::fill(gl.begin(), gl.end(), 0.0);
            std::fill(hl.begin(), hl.end(), 0.0);
            // Only the left rows are summed; the right side is the node's total minus the left, so
            // G_ and H_ must still hold this level's sums.
            for (uint64_t j = s; j < m; ++j)
                for (uint64_t c = 0; c < K; ++c) {
                    gl[c] += grad_[c * n_ + row_order_[j]];
                    hl[c] += hess_[c * n_ + row_order_[j]];
                }
            const auto [left, right] =
                apply_split_candidate(arrays_, id, candidate, class0_value(G_[i * K], H_[i * K], e - s));
            double hls = 0.0, hrs = 0.0;
            for (uint64_t c = 0; c < K; ++c) {
                hls += hl[c];
                hrs += H_[i * K + c] - hl[c];
            }
            write_child(left, hls, m - s, class0_value(gl[0], hl[0], m - s));
            write_child(right, hrs, e - m,
                        class0_value(G_[i * K] - gl[0], H_[i * K] - hl[0], e - m));
            // Left before right, in node order, keeps the ranges tiling row_order_ and aligned
            // with the node list.
            next_nodes.push_back(left);
            next_nodes.push_back(right);
            next_ranges.push_back({s, m});
            next_ranges.push_back({m, e});
        }
        // From here on the per-level sums describe the old level, until level_statistics runs
        // again.
        level_nodes_ = std::move(next_nodes);
        ranges_ = std::move(next_ranges);
    }

    // After the last permitted split no further statistics pass runs, so the values written here
    // are the final ones for the deepest leaves.
    void write_child(uint64_t id, double h_sum, uint64_t n, double value) {
        arrays_.node_h_sum[id] = h_sum;
        arrays_.node_count[id] = static_cast<uint32_t>(n);
        arrays_.values[id] = value;
    }

    const BinnedData& data_;
    std::span<const double> grad_, hess_, probs_;
    uint64_t k_;
    const MultiObliviousSettings& s_;
    const JitCatPairConfig& jit_;
    uint64_t n_;
    double mcw_;
    bool full_;
    std::vector<uint64_t> candidates_;
    NodeArrays arrays_;
    std::vector<uint32_t> row_order_;
    std::vector<uint64_t> level_nodes_;
    std::vector<Range> ranges_;
    // The current level's sums: N * K (P: N * K, C: N * K * K in full mode).
    std::vector<double> G_, H_, P_, C_, S_;
    std::vector<double> TG_, TH_, TP_, TC_, direction_;
    double root_term_ = 0.0;
    // Kept between levels to save allocations. Only the entries of the tree's rows carry meaning.
    std::vector<double> permuted_grad_, permuted_probs_;
};

}  // namespace

// Sends every row of the level through the candidate, sums the left side of each node and adds up
// the nodes' gains. This lets a split found elsewhere be judged on the level's own nodes. probs is
// read only with the full Hessian.
double score_candidate_on_level(const ObliviousLevelContext& ctx, const SplitCandidate& candidate,
                                std::span<const double> grad, std::span<const double> probs) {
    const uint64_t K = ctx.n_classes, n = ctx.data->n_rows;
    MultiSides sides;
    sides.size_for(K, ctx.full_hessian);
    double total = 0.0;
    for (uint64_t i = 0; i < ctx.node_ranges.size(); ++i) {
        const auto [start, end] = ctx.node_ranges[i];
        // A node without rows adds nothing to the level's score.
        if (end == start) continue;
        // The buffers are shared by all nodes, so the previous node's sums must be cleared first.
        std::fill(sides.gl.begin(), sides.gl.end(), 0.0);
        std::fill(sides.hl.begin(), sides.hl.end(), 0.0);
        std::fill(sides.pl.begin(), sides.pl.end(), 0.0);
        std::fill(sides.cl.begin(), sides.cl.end(), 0.0);
        for (uint64_t j = start; j < end; ++j) {
            const uint32_t r = ctx.row_order[j];
            if (!split_goes_left(candidate, *ctx.data, r)) continue;
            for (uint64_t c = 0; c < K; ++c) {
                sides.gl[c] += grad[c * n + r];
                sides.hl[c] += ctx.hess[c * n + r];
            }
            if (!ctx.full_hessian) continue;
            const double* p = probs.data() + uint64_t(r) * K;
            for (uint64_t a = 0; a < K; ++a) {
                sides.pl[a] += p[a];
                for (uint64_t b = 0; b < K; ++b) sides.cl[a * K + b] += p[a] * p[b];
            }
        }
        total += multi_level_node_gain(ctx, i, sides, 0.0, 0.0);
    }
    return total;
}

DecisionTree build_multi_output_tree_oblivious(const BinnedData& data, std::span<const double> grad,
                                               std::span<const double> hess,
                                               std::span<const double> probs, uint64_t n_classes,
                                               std::span<const uint32_t> rows,
                                               std::span<const uint8_t> feature_mask,
                                               const MultiObliviousSettings& settings,
                                               const JitCatPairConfig& jit_catpair) {
    // Class 0 supplies every node's value, so at least one class is needed.
    if (n_classes == 0) throw std::logic_error("multi-output oblivious grower: no classes");
    // probs is not checked here: if it is too short, the grower falls back to the diagonal
    // Hessian.
    if (grad.size() < n_classes * data.n_rows || hess.size() < n_classes * data.n_rows)
        throw std::logic_error("multi-output oblivious grower: gradients shorter than K x rows");
    // Row numbers index the gradient arrays directly, so a number past the data would read another
    // class's entries or run off the end.
    for (uint32_t r : rows)
        if (r >= data.n_rows) throw std::logic_error("multi-output oblivious grower: row beyond the data");
    return MultiObliviousGrower(data, grad, hess, probs, n_classes, rows, feature_mask, settings,
                                jit_catpair)
        .grow();
}

}  // namespace korvane
