/*
 * Picks one split to be shared by all nodes of a tree level, by adding up the gain each node would
 * get from it. search_multi_oblivious_level checks the buffers and builds a LevelFeatureScan,
 * which copies the level's gradients into row_order positions once. For each candidate feature,
 * accumulate fills sums per bin and node, then either the threshold scan or search_partitions
 * looks for the best level total. The threshold scan needs accumulate, clear_left, and then
 * add_bin_to_left in rising bin order before each level_total.
 */
#include "multiclass/multi_oblivious_level.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "multiclass/multi_feature_split.hpp"
#include "multiclass/multi_oblivious_scan.hpp"

namespace korvane {

namespace {

// Mixing constants of a level's extra-trees threshold.
constexpr uint64_t kExtraMixA = 0x517CC1B727220A95ull;
constexpr uint64_t kExtraMixB = 0x9E3779B97F4A7C15ull;

void fault(const char* what) {
    throw std::logic_error(std::string("multi-output level search: ") + what);
}

std::span<const double> node_block(std::span<const double> v, uint64_t node, uint64_t width) {
    return v.subspan(node * width, width);
}

// The threshold scan of a numeric feature: left sums grow bin by bin; each
// candidate threshold is scored with missing rows left, then right.
void scan_thresholds(const ObliviousLevelContext& ctx, LevelFeatureScan& scan,
                     ObliviousLevelSplit& best) {
    const uint64_t nb = scan.n_bins(), f = scan.feature();
    // Threshold t sends bins 0 to t left, so the last one, nb - 2, still leaves a bin on the
    // right: 5 bins give thresholds 0 to 3. Needs nb of at least 2, or the unsigned subtraction
    // wraps.
    uint64_t first = 0, last = nb - 2;
    if (ctx.extra_trees) first = last = multi_level_extra_threshold(f, ctx.seed, ctx.level, nb);
    const double q_p = pessimism_strength(ctx.data->split_pessimism, ctx.data->n_features, nb - 1);
    scan.clear_left();
    for (uint64_t t = 0; t <= last; ++t) {
        scan.add_bin_to_left(t);
        // With extra_trees only one threshold is scored, but the bins below it must still be added
        // to the left sums first.
        if (t < first) continue;
        for (bool missing_left : {true, false}) {
            const double total = scan.level_total(missing_left, q_p, 0.0);
            // The strict comparison keeps the lower threshold, and missing rows left, on a tie;
            // the negated form also rejects a NaN total.
            if (!(total > best.gain)) continue;
            best.gain = total;
            best.bin = t;
            best.missing_goes_left = missing_left;
        }
    }
}

}  // namespace

// Returns a threshold in 0 to n_bins - 2, so n_bins must be at least 2: a hash of 17 with 6 bins
// gives 17 % 5 = 2. No node enters the hash, because the whole level shares the threshold. The
// products wrap modulo 2^64 by design of unsigned arithmetic.
uint64_t multi_level_extra_threshold(uint64_t feature, uint64_t seed, uint64_t level, uint64_t n_bins) {
    const uint64_t h = ((feature + seed * kExtraMixA + level) * kExtraMixB) >> 33;
    return h % (n_bins - 1);
}

// The caller fills the left sums in s, and the right ones are derived here from the node's totals.
// The node argument is its index in the level, not its place among the active nodes. A node that
// fails the weight test adds 0, so it does not veto a split that helps the others.
double multi_level_node_gain(const ObliviousLevelContext& ctx, uint64_t node, MultiSides& s,
                             double q_pessimism, double q_audit) {
    const uint64_t k = ctx.n_classes;
    const std::span<const double> G = node_block(ctx.node_grad_sums, node, k);
    const std::span<const double> H = node_block(ctx.node_hess_sums, node, k);
    double hls = 0.0, hrs = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
        s.gr[c] = G[c] - s.gl[c];
        s.hr[c] = H[c] - s.hl[c];
        hls += s.hl[c];
        hrs += s.hr[c];
    }
    // A node counts only when both sides carry min_child_weight; since that
    // is at least 1e-10, a node with all its rows on one side never counts.
    if (!(hls >= ctx.min_child_weight && hrs >= ctx.min_child_weight)) return 0.0;
    MultiGainTerms t;
    t.k = k;
    t.lambda = ctx.lambda;
    t.gamma = ctx.gamma;
    t.gain_penalty = ctx.gain_penalty;
    t.min_child_weight = ctx.min_child_weight;
    t.parent = ctx.parent_scores[node];
    t.node_hess = H;
    t.full_hessian = ctx.full_hessian;
    if (ctx.full_hessian) {
        t.node_prob_sum = node_block(ctx.node_prob_sums, node, k);
        t.node_cross = node_block(ctx.node_cross_sums, node, k * k);
        for (uint64_t c = 0; c < k; ++c) s.pr[c] = t.node_prob_sum[c] - s.pl[c];
        // When level_total fills cl, it is zero above the diagonal, so cr there holds the node's
        // own value and not a right-side sum.
        for (uint64_t j = 0; j < k * k; ++j) s.cr[j] = t.node_cross[j] - s.cl[j];
    }
    return multi_partition_gain(t, s, q_pessimism, q_audit, 0);
}

LevelFeatureScan::LevelFeatureScan(const ObliviousLevelContext& ctx, std::span<const double> grad,
                                   std::span<const double> probs)
    : ctx_(ctx), k_(ctx.n_classes), full_(ctx.full_hessian) {
    // Empty nodes are dropped, and later sums are indexed by place in active_: ranges of 5, 0 and
    // 3 rows give active_ = {0, 2}.
    for (uint64_t i = 0; i < ctx.node_ranges.size(); ++i)
        if (ctx.node_ranges[i].second > ctx.node_ranges[i].first) active_.push_back(i);
    sides_.size_for(k_, full_);
    const uint64_t K = k_, n_rows = ctx.data->n_rows;
    // Each position holds K gradients, then K hessians. With K = 3, the class 1 hessian of
    // position 4 is at 4 * 6 + 3 + 1 = 28.
    gathered_.assign(ctx.row_order.size() * 2 * K, 0.0);
    if (full_) gathered_probs_.assign(ctx.row_order.size() * K, 0.0);
    for (uint64_t a : active_) {
        for (uint64_t i = ctx.node_ranges[a].first; i < ctx.node_ranges[a].second; ++i) {
            const uint32_t r = ctx.row_order[i];
            // accumulate later reads bins through the same row_order entries without repeating
            // this check.
            if (r >= n_rows) fault("row beyond the data");
            double* out = gathered_.data() + i * 2 * K;
            for (uint64_t c = 0; c < K; ++c) {
                out[c] = grad[c * n_rows + r];
                out[K + c] = ctx.hess[c * n_rows + r];
            }
            if (full_) std::copy_n(probs.data() + uint64_t(r) * K, K, gathered_probs_.data() + i * K);
        }
    }
}

// Sums are laid out by bin, then active node, then class: with 2 active nodes and K = 3, bin 4 of
// node 1 is cell 9 and starts at 54. All sums restart from zero, so each call replaces the
// previous feature's.
void LevelFeatureScan::accumulate(uint64_t f, uint64_t n_bins) {
    feature_ = f;
    n_bins_ = n_bins;
    const uint64_t A = active_.size(), K = k_, KK = K * K;
    const uint64_t n_rows = ctx_.data->n_rows;
    gh_.assign(n_bins * A * 2 * K, 0.0);
    mgh_.assign(A * 2 * K, 0.0);
    if (full_) {
        p_.assign(n_bins * A * K, 0.0);
        c_.assign(n_bins * A * KK, 0.0);
        mp_.assign(A * K, 0.0);
        mc_.assign(A * KK, 0.0);
    }
    const uint16_t* bins = ctx_.data->bin_indices.data() + f * n_rows;
    for (uint64_t a = 0; a < A; ++a) {
        const auto [start, end] = ctx_.node_ranges[active_[a]];
        for (uint64_t i = start; i < end; ++i) {
            const uint16_t b = bins[ctx_.row_order[i]];
            // Missing rows go to their own sums per node, so both directions can be scored without
            // another pass over the rows.
            const bool missing = b == MISSING_BIN;
            if (!missing && b >= n_bins) fault("bin beyond the feature's bins");
            const uint64_t cell = missing ? a : uint64_t(b) * A + a;
            // The row's K gradients and K hessians land in one run of 2K sums.
            double* out = (missing ? mgh_.data() : gh_.data()) + cell * 2 * K;
            const double* in = gathered_.data() + i * 2 * K;
            for (uint64_t j = 0; j < 2 * K; ++j) out[j] += in[j];
            if (!full_) continue;
            const double* pr = gathered_probs_.data() + i * K;
            double* ps = (missing ? mp_.data() : p_.data()) + cell * K;
            double* cs = (missing ? mc_.data() : c_.data()) + cell * KK;
            // The class Hessian's solve reads only its lower triangle, so the
            // cross sums above the diagonal are never needed.
            for (uint64_t c = 0; c < K; ++c) {
                ps[c] += pr[c];
                for (uint64_t d = 0; d <= c; ++d) cs[c * K + d] += pr[c] * pr[d];
            }
        }
    }
}

// Must run before a feature's first add_bin_to_left, since the left sums otherwise carry over from
// the previous feature.
void LevelFeatureScan::clear_left() {
    const uint64_t A = active_.size();
    lgh_.assign(A * 2 * k_, 0.0);
    if (full_) {
        lp_.assign(A * k_, 0.0);
        lc_.assign(A * k_ * k_, 0.0);
    }
}

// A bin's sums for all active nodes are one contiguous block, so a single loop advances every
// node. Each bin must be added once only, as nothing is subtracted again.
void LevelFeatureScan::add_bin_to_left(uint64_t b) {
    const uint64_t A = active_.size(), width = A * k_;
    const double* ghs = gh_.data() + b * 2 * width;
    for (uint64_t j = 0; j < 2 * width; ++j) lgh_[j] += ghs[j];
    if (!full_) return;
    const double* ps = p_.data() + b * width;
    for (uint64_t j = 0; j < width; ++j) lp_[j] += ps[j];
    const uint64_t cwidth = width * k_;
    const double* cs = c_.data() + b * cwidth;
    for (uint64_t j = 0; j < cwidth; ++j) lc_[j] += cs[j];
}

double LevelFeatureScan::level_total(bool missing_left, double q_pessimism, double q_audit) {
    const uint64_t K = k_, KK = K * K;
    double total = 0.0;
    for (uint64_t a = 0; a < active_.size(); ++a) {
        for (uint64_t c = 0; c < K; ++c) {
            const uint64_t g = a * 2 * K + c, h = g + K;
            // Missing sums are added in sides_ and not in lgh_, which leaves the running left sums
            // intact for the other direction and for later bins.
            sides_.gl[c] = missing_left ? lgh_[g] + mgh_[g] : lgh_[g];
            sides_.hl[c] = missing_left ? lgh_[h] + mgh_[h] : lgh_[h];
        }
        if (full_) {
            for (uint64_t c = 0; c < K; ++c)
                sides_.pl[c] = missing_left ? lp_[a * K + c] + mp_[a * K + c] : lp_[a * K + c];
            for (uint64_t j = 0; j < KK; ++j)
                sides_.cl[j] = missing_left ? lc_[a * KK + j] + mc_[a * KK + j] : lc_[a * KK + j];
        }
        total += multi_level_node_gain(ctx_, active_[a], sides_, q_pessimism, q_audit);
    }
    return total;
}

ObliviousLevelSplit search_multi_oblivious_level(const ObliviousLevelContext& ctx,
                                                 std::span<const double> grad,
                                                 std::span<const double> probs) {
    const BinnedData& data = *ctx.data;
    const uint64_t k = ctx.n_classes, n_nodes = ctx.node_ranges.size();
    if (k == 0) fault("no classes");
    // These length checks come before the scan is built, because its constructor and the per-node
    // blocks index the spans without checking their sizes.
    if (grad.size() < k * data.n_rows || ctx.hess.size() < k * data.n_rows)
        fault("gradients shorter than K x rows");
    if (ctx.full_hessian && (probs.size() < k * data.n_rows || ctx.node_prob_sums.size() < n_nodes * k ||
                             ctx.node_cross_sums.size() < n_nodes * k * k))
        fault("probabilities shorter than K x rows");
    if (ctx.node_grad_sums.size() < n_nodes * k || ctx.node_hess_sums.size() < n_nodes * k ||
        ctx.parent_scores.size() < n_nodes)
        fault("node sums shorter than the level");
    ObliviousLevelSplit result;
    LevelFeatureScan scan(ctx, grad, probs);
    for (uint64_t f : ctx.candidate_features) {
        if (f >= data.n_features || f >= data.bin_edges.size()) fault("feature beyond the data");
        const uint64_t nb = multi_feature_bins(data, f);
        // A single bin offers no threshold, and would break both nb - 2 and the modulo in the
        // extra-trees draw.
        if (nb < 2) continue;
        ObliviousLevelSplit best;
        best.feature = f;
        scan.accumulate(f, nb);
        // A feature past the end of is_categorical is treated as numeric.
        if (f < data.is_categorical.size() && data.is_categorical[f])
            scan.search_partitions(best);
        else
            scan_thresholds(ctx, scan, best);
        // On equal gains the earlier candidate feature stays; if none beats the initial gain, the
        // default result is returned.
        if (best.gain > result.gain) result = std::move(best);
    }
    return result;
}

}  // namespace korvane
