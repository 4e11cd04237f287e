#include "multiclass/multi_feature_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "multiclass/class_basis.hpp"
#include "numeric/class_gain_batch.hpp"
#include "platform/cpu_features.hpp"
#include "platform/parallel.hpp"
#include "split/categorical_missing_side.hpp"

namespace korvane {

namespace {

// Exhaustive category subsets up to this many occupied categories (127
// masks); the natural bin order is scored up to this many.
constexpr uint64_t EXHAUSTIVE_MAX_CATEGORIES = 8;
constexpr uint64_t NATURAL_ORDER_MAX_CATEGORIES = 32;
// A node with less non-missing hessian than this has no usable prior.
constexpr double PRIOR_HESS_FLOOR = 1e-10;
constexpr double LEAF_FLOOR = 1e-12;
// Rows per task of the gradient gather: large enough to pay for a task,
// small enough to spread a large node over the cores.
constexpr std::size_t GATHER_ROWS_PER_TASK = 16384;

bool is_categorical(const BinnedData& data, uint64_t feature) {
    return feature < data.is_categorical.size() && data.is_categorical[feature];
}

void fault(const char* what) { throw std::logic_error(std::string("multi-output split: ") + what); }

void check_preconditions(uint64_t feature, const BinnedData& data, const ClassGradients& grads,
                         const MultiNode& node, const MultiHistograms& hist) {
    const uint64_t k = grads.k;
    if (k == 0) fault("no classes");
    if (feature >= data.n_features || feature >= data.bin_edges.size()) fault("feature beyond the data");
    if (data.bin_indices.size() < (feature + 1) * data.n_rows) fault("bin matrix shorter than the data");
    if (grads.grad.size() < k * grads.n_rows || grads.hess.size() < k * grads.n_rows)
        fault("gradients shorter than K x rows");
    if (node.grad.size() < k || node.hess.size() < k || node.direction.size() < k)
        fault("node sums shorter than K");
    if (hist.miss_grad.size() < k || hist.miss_hess.size() < k) fault("missing sums shorter than K");
    if (hist.hess.size() < hist.grad.size()) fault("hessian histogram shorter than the gradient one");
}

// Full-Hessian scoring needs K >= 3 and every buffer in place; the
// probability and cross histograms only for a categorical feature (a
// numeric one scans its packed sums).
bool full_mode(bool requested, const ClassGradients& grads, const MultiNode& node,
               const MultiHistograms& hist, uint64_t n_bins, bool categorical) {
    const uint64_t k = grads.k;
    return requested && k >= 3 && grads.n_rows * k <= grads.probs.size() &&
           node.prob_sum.size() >= k && node.cross.size() >= k * k &&
           (!categorical || (hist.prob.size() >= n_bins * k && hist.cross.size() >= n_bins * k * k &&
                             hist.miss_prob.size() >= k && hist.miss_cross.size() >= k * k));
}

void clear_class_histograms(uint64_t k, uint64_t n_bins, uint64_t stride, const MultiHistograms& hist) {
    for (uint64_t c = 0; c < k; ++c) {
        std::fill_n(hist.grad.begin() + c * stride, n_bins, 0.0);
        std::fill_n(hist.hess.begin() + c * stride, n_bins, 0.0);
        hist.miss_grad[c] = 0.0;
        hist.miss_hess[c] = 0.0;
    }
}

// Sum p and sum p p^T per bin of the feature and over its missing rows,
// packed per bin as the node's gathered products are laid out: K
// probability sums, then the upper triangle (i <= j) row by row. The lower
// triangle would add the same products p_j p_i = p_i p_j in the same row
// order, so it is read from its mirror entry.
void accumulate_probabilities(const uint16_t* column, uint64_t n_bins, const ClassGradients& grads,
                              std::span<const uint32_t> rows, std::vector<double>& product_sums) {
    const uint64_t k = grads.k, w = multi_product_width(k);
    product_sums.assign((n_bins + 1) * w, 0.0);
    for (uint32_t r : rows) {
        const uint16_t b = column[r];
        const double* p = grads.probs.data() + uint64_t(r) * k;
        double* dst = product_sums.data() + (b == MISSING_BIN ? n_bins : uint64_t(b)) * w;
        for (uint64_t i = 0; i < k; ++i) dst[i] += p[i];
        double* tri = dst + k;
        for (uint64_t i = 0; i < k; ++i)
            for (uint64_t j = i; j < k; ++j) *tri++ += p[i] * p[j];
    }
}

// The packed sums spread (and mirrored) into the bin-major histograms the
// categorical searches read.
void spread_products(uint64_t n_bins, uint64_t k, const std::vector<double>& product_sums,
                     const MultiHistograms& hist) {
    const uint64_t w = multi_product_width(k), kk = k * k;
    const double* sums = product_sums.data();
    for (uint64_t b = 0; b < n_bins; ++b)
        spread_packed_products(sums + b * w, k, hist.prob.data() + b * k, hist.cross.data() + b * kk);
    spread_packed_products(sums + n_bins * w, k, hist.miss_prob.data(), hist.miss_cross.data());
}

// Per-class sums of the node's rows per bin of the feature, and of its
// missing rows, read from the class-major arrays. Rows in list order, so the
// sums do not depend on how the work is split.
void accumulate_class_major(const uint16_t* column, uint64_t n_bins, uint64_t stride,
                            const ClassGradients& grads, std::span<const uint32_t> rows,
                            const MultiHistograms& hist) {
    const uint64_t k = grads.k, n = grads.n_rows;
    const double* g = grads.grad.data();
    const double* h = grads.hess.data();
    for (uint32_t r : rows) {
        const uint16_t b = column[r];
        double* gs;
        double* hs;
        uint64_t step;
        if (b == MISSING_BIN) {
            gs = hist.miss_grad.data();
            hs = hist.miss_hess.data();
            step = 1;
        } else {
            if (b >= n_bins) fault("bin beyond the feature's bins");
            gs = hist.grad.data() + b;
            hs = hist.hess.data() + b;
            step = stride;
        }
        for (uint64_t c = 0; c < k; ++c) {
            gs[c * step] += g[c * n + r];
            hs[c * step] += h[c * n + r];
        }
    }
}

// The same sums from the node's gathered row-major copy: each bin's 2K
// sums over its rows (bin_record_sums, rows in list order), then moved to
// the class-major histograms.
void accumulate_gathered(uint64_t n_bins, uint64_t stride, uint64_t k, BinOrder& order,
                         std::span<const double> gathered, const MultiHistograms& hist,
                         std::vector<double>& bin_sums) {
    const uint64_t w = 2 * k;
    // Bins 0 .. n_bins-1, then the missing rows' sums.
    bin_record_sums(order, n_bins, w, gathered.data(), bin_sums);
    const double* sums = bin_sums.data();
    for (uint64_t b = 0; b < n_bins; ++b)
        for (uint64_t c = 0; c < k; ++c) {
            hist.grad[c * stride + b] = sums[b * w + c];
            hist.hess[c * stride + b] = sums[b * w + k + c];
        }
    for (uint64_t c = 0; c < k; ++c) {
        hist.miss_grad[c] = sums[n_bins * w + c];
        hist.miss_hess[c] = sums[n_bins * w + k + c];
    }
}

// The class gradient and hessian sums per bin and of the missing rows.
void accumulate_classes(uint64_t feature, uint64_t n_bins, uint64_t stride, const BinnedData& data,
                        const ClassGradients& grads, const MultiNode& node, const MultiHistograms& hist,
                        MultiFeatureScratch& s) {
    const uint64_t k = grads.k;
    clear_class_histograms(k, n_bins, stride, hist);
    const uint16_t* column = data.bin_indices.data() + feature * data.n_rows;
    const uint64_t row_limit = std::min(grads.n_rows, data.n_rows);
    s.order_ready = false;
    if (node.gathered.size() >= node.rows.size() * 2 * k && !node.rows.empty()) {
        order_rows_by_bin(column, node.rows, row_limit, n_bins, s.order);
        s.order_ready = true;
        accumulate_gathered(n_bins, stride, k, s.order, node.gathered, hist, s.bin_sums);
        return;
    }
    for (uint32_t r : node.rows)
        if (r >= row_limit) fault("row beyond the data");
    accumulate_class_major(column, n_bins, stride, grads, node.rows, hist);
}

// The full-Hessian sums per bin and of the missing rows, packed into
// s.product_sums; after accumulate_classes, which refused any bin past the
// feature's bins. A categorical feature also gets them in `hist`.
void accumulate_full(uint64_t feature, uint64_t n_bins, const BinnedData& data, const ClassGradients& grads,
                     const MultiNode& node, const MultiHistograms& hist, MultiFeatureScratch& s) {
    const uint64_t k = grads.k;
    const uint16_t* column = data.bin_indices.data() + feature * data.n_rows;
    if (node.products.size() >= node.rows.size() * multi_product_width(k) && !node.rows.empty()) {
        if (!s.order_ready) order_rows_by_bin(column, node.rows, std::min(grads.n_rows, data.n_rows), n_bins, s.order);
        s.order_ready = true;
        bin_record_sums(s.order, n_bins, multi_product_width(k), node.products.data(), s.product_sums);
    } else
        accumulate_probabilities(column, n_bins, grads, node.rows, s.product_sums);
    if (is_categorical(data, feature)) spread_products(n_bins, k, s.product_sums, hist);
}

void consider(MultiSplitBest& best, double gain, uint64_t bin, int pass) {
    if (!(std::isfinite(gain) && gain > best.gain)) return;
    best.gain = gain;
    best.bin = bin;
    best.missing_goes_left = pass == 0;
    best.categorical = false;
}

// The left class sums of a numeric feature's scan after each threshold
// (bins <= t left), as the running sums of MultiLeftSums form them, so
// that the full-Hessian scan's passes read them instead of adding again.
void class_prefix_sums(const OrderingEvalContext& ctx, uint64_t k, uint64_t n_bins, MultiFeatureScratch& s) {
    const uint64_t n_thresholds = n_bins - 1;
    s.prefix.resize(n_thresholds * 2 * k);
    s.moved.resize(n_thresholds);
    s.left.clear_for(k, false);
    for (uint64_t b = 0; b < n_thresholds; ++b) {
        s.moved[b] = s.left.add_bin(b, ctx.stride, ctx.hist_grad, ctx.hist_hess, {}, {});
        std::copy_n(s.left.g.data(), k, s.prefix.data() + b * 2 * k);
        std::copy_n(s.left.h.data(), k, s.prefix.data() + b * 2 * k + k);
    }
}

// Whether some threshold of a numeric feature leaves both sides of one of
// its passes at least min_child_weight of hessian: when none does, every
// partition of the scan is refused before it is scored, and the
// full-Hessian sums are never read. After class_prefix_sums.
bool some_threshold_admissible(const MultiGainTerms& t, uint64_t n_bins, const MultiFeatureScratch& s) {
    const uint64_t k = t.k;
    for (uint64_t b = 0; b + 1 < n_bins; ++b)
        for (int pass = 0; pass < 2; ++pass)
            if (pass_admissible(t, s.missing, s.prefix.data() + b * 2 * k + k, pass)) return true;
    return false;
}

// Adds a bin's packed sums to the running ones; false when every value
// added was zero (the running sums then changed at most in zero signs).
// The additions form a plain vector loop; the test mostly stops at the
// first value, a probability sum.
KORVANE_WIDE_CLONES
bool add_packed_bin(const double* __restrict add, double* __restrict sums, uint64_t w) {
    for (uint64_t j = 0; j < w; ++j) sums[j] += add[j];
    for (uint64_t j = 0; j < w; ++j)
        if (add[j] != 0.0) return true;
    return false;
}

// The threshold scan in full-Hessian mode, where a partition's score costs
// two K x K solves. A threshold after an empty bin, and the missing-right
// pass of a feature without missing rows, give the partition just scored,
// so its score is reused. The admissible new partitions are collected
// first and their sides solved together (several systems per vector
// step); the gains are then formed and compared in scan order. The
// probability and cross sums come packed (s.product_sums); as the solves
// read only the lower triangle of a side's cross sums, only it is formed,
// each entry (i, j) from its packed mirror (j, i). After class_prefix_sums.
void full_threshold_scan(const MultiGainTerms& t, uint64_t n_bins, double q_p, uint64_t hash,
                         MultiFeatureScratch& s) {
    constexpr uint64_t NONE = ~uint64_t{0};
    const uint64_t k = t.k, kk = k * k, w = multi_product_width(k), side = 2 * k + kk;
    const uint64_t n_thresholds = n_bins - 1;
    const double* packed = s.product_sums.data();
    const double* miss = packed + n_bins * w;
    auto zeros = [](const double* v, uint64_t n) { return std::all_of(v, v + n, [](double x) { return x == 0.0; }); };
    const bool one_pass = zeros(s.missing.grad.data(), k) && zeros(s.missing.hess.data(), k) && zeros(miss, w);
    // Packed position of lower-triangle entry (i, j): that of (j, i).
    std::vector<uint64_t>& mirror = s.mirror;
    mirror.assign(kk, 0);
    for (uint64_t a = 0, u = 0; a < k; ++a)
        for (uint64_t b = a; b < k; ++b) mirror[b * k + a] = k + u++;
    // Score slot of each (threshold, pass); NONE: refused before scoring.
    std::vector<uint64_t>& slot = s.score_slot;
    slot.assign(2 * n_thresholds, NONE);
    // Per slot, the left then the right side: G, D and C.
    std::vector<double>& stage = s.stage;
    stage.clear();
    std::vector<double>& left = s.packed_left;
    left.assign(w, 0.0);
    uint64_t n_slots = 0;
    for (uint64_t b = 0; b < n_thresholds; ++b) {
        const double* lg = s.prefix.data() + b * 2 * k;
        const double* lh = lg + k;
        const bool moved = add_packed_bin(packed + b * w, left.data(), w) || s.moved[b];
        for (int pass = 0; pass < 2; ++pass) {
            uint64_t& at = slot[2 * b + pass];
            if (one_pass && pass == 1) {
                at = slot[2 * b];
                continue;
            }
            if (!moved && b > 0) {
                at = slot[2 * (b - 1) + pass];
                continue;
            }
            if (!pass_admissible(t, s.missing, lh, pass)) continue;
            at = n_slots++;
            stage.resize(n_slots * 2 * side);
            double* l = stage.data() + (at * 2) * side;
            double* r = l + side;
            fill_pass_grad_sides(k, s.missing, lg, pass, l, r);
            for (uint64_t c = 0; c < k; ++c) {
                l[k + c] = pass == 0 ? miss[c] + left[c] : left[c];
                r[k + c] = t.node_prob_sum[c] - l[k + c];
            }
            for (uint64_t i = 0; i < k; ++i)
                for (uint64_t j = 0; j <= i; ++j) {
                    const uint64_t u = mirror[i * k + j], e = i * k + j;
                    l[2 * k + e] = pass == 0 ? miss[u] + left[u] : left[u];
                    r[2 * k + e] = t.node_cross[e] - l[2 * k + e];
                }
        }
    }
    std::vector<GainSystem>& systems = s.systems;
    systems.clear();
    for (uint64_t j = 0; j < 2 * n_slots; ++j) {
        const double* e = stage.data() + j * side;
        systems.push_back({{e, k}, {e + k, k}, {e + 2 * k, kk}});
    }
    std::vector<double>& gains = s.gains;
    gains.resize(systems.size());
    newton_gains_full(systems, t.lambda, gains);
    for (uint64_t b = 0; b < n_thresholds; ++b) {
        const double* lg = s.prefix.data() + b * 2 * k;
        for (int pass = 0; pass < 2; ++pass) {
            // A refused partition's gain is NaN, which is never taken.
            const uint64_t at = slot[2 * b + pass];
            if (at == NONE) continue;
            fill_pass_class_sides(t, s.missing, lg, lg + k, pass, s.sides);
            consider(s.best, multi_partition_gain_scored(t, s.sides, gains[2 * at] + gains[2 * at + 1], q_p, 0.0,
                                                         hash + 2 * b + pass),
                     b, pass);
        }
    }
}

// Every threshold t (bins <= t left), missing rows left then right.
void threshold_scan(const MultiGainTerms& t, const OrderingEvalContext& ctx, uint64_t n_bins,
                    MultiFeatureScratch& s) {
    const double q_p = pessimism_strength(ctx.data->split_pessimism, ctx.data->n_features, n_bins - 1);
    const uint64_t hash = split_hash_base(ctx.seed, ctx.feature);
    if (t.full_hessian) {
        full_threshold_scan(t, n_bins, q_p, hash, s);
        return;
    }
    s.left.clear_for(t.k, false);
    for (uint64_t b = 0; b + 1 < n_bins; ++b) {
        s.left.add_bin(b, ctx.stride, ctx.hist_grad, ctx.hist_hess, ctx.hist_prob, ctx.hist_cross);
        for (int pass = 0; pass < 2; ++pass) {
            fill_pass_sides(t, s.missing, s.left, pass, s.sides);
            consider(s.best, multi_partition_gain(t, s.sides, q_p, 0.0, hash + 2 * b + pass), b, pass);
        }
    }
}

// Every two-way partition of up to 8 occupied categories; the last one
// always stays right, so each partition is met once.
void exhaustive_subsets(const MultiGainTerms& t, const OrderingEvalContext& ctx,
                        std::span<const uint64_t> occupied, MultiFeatureScratch& s) {
    const uint64_t m = occupied.size();
    const uint64_t n_masks = (uint64_t{1} << (m - 1)) - 1;
    const double q_p = pessimism_strength(ctx.data->split_pessimism, ctx.data->n_features, n_masks);
    const double q_a = audit_strength(ctx.data->cat_audit_strength, n_masks);
    const uint64_t hash = split_hash_base(ctx.seed, ctx.feature);
    for (uint64_t mask = 1; mask <= n_masks; ++mask) {
        s.left.clear_for(t.k, t.full_hessian);
        for (uint64_t i = 0; i < m; ++i)
            if ((mask >> i) & 1u)
                s.left.add_bin(occupied[i], ctx.stride, ctx.hist_grad, ctx.hist_hess, ctx.hist_prob,
                               ctx.hist_cross);
        for (int pass = 0; pass < 2; ++pass) {
            fill_pass_sides(t, s.missing, s.left, pass, s.sides);
            const double gain = multi_partition_gain(t, s.sides, q_p, q_a, hash + 2 * mask + pass);
            if (!(std::isfinite(gain) && gain > s.best.gain)) continue;
            s.best.gain = gain;
            s.best.bin = 0;
            s.best.missing_goes_left = pass == 0;
            s.best.categorical = true;
            s.best.order.clear();
            for (uint64_t i = 0; i < m; ++i)
                if ((mask >> i) & 1u) s.best.order.push_back(occupied[i]);
            s.best.prefix_end = s.best.order.size() - 1;
        }
    }
}

void categorical_search(const MultiGainTerms& t, OrderingEvalContext& ctx, const MultiNode& node,
                        double cat_smooth, uint64_t n_bins, MultiFeatureScratch& s) {
    const uint64_t k = t.k, stride = ctx.stride;
    std::vector<uint64_t> occupied;
    for (uint64_t b = 0; b < n_bins; ++b) {
        double w = 0.0;
        for (uint64_t c = 0; c < k; ++c) w += ctx.hist_hess[c * stride + b];
        if (w > 0.0) occupied.push_back(b);
    }
    if (occupied.size() < 2) return;

    // Node prior: the projected mean of the non-missing rows.
    const std::span<const double> d = node.direction;
    double ngd = 0.0, nh = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
        ngd += s.missing.present_grad[c] * d[c];
        nh += s.missing.present_hess[c];
    }
    const double prior = nh > PRIOR_HESS_FLOOR ? ngd / nh : 0.0;
    const double sm = cat_smooth;

    // Per category: its projected mean shrunk to the prior, and its leaf
    // vector shrunk to the node's Newton leaf.
    std::vector<double> key(n_bins, 0.0), leaves(n_bins * k, 0.0), node_leaf(k);
    for (uint64_t c = 0; c < k; ++c)
        node_leaf[c] = -s.missing.present_grad[c] / std::fmax(s.missing.present_hess[c] + t.lambda, LEAF_FLOOR);
    for (uint64_t b : occupied) {
        double gd = 0.0, hs = 0.0;
        for (uint64_t c = 0; c < k; ++c) {
            gd += ctx.hist_grad[c * stride + b] * d[c];
            hs += ctx.hist_hess[c * stride + b];
        }
        key[b] = (sm * prior + gd) / (sm + hs);
        for (uint64_t c = 0; c < k; ++c)
            leaves[b * k + c] = -(ctx.hist_grad[c * stride + b] + sm * node_leaf[c]) /
                                ((sm + ctx.hist_hess[c * stride + b]) + LEAF_FLOOR);
    }
    if (occupied.size() <= EXHAUSTIVE_MAX_CATEGORIES) exhaustive_subsets(t, ctx, occupied, s);

    ctx.smoothed_projected_mean = key;
    if (occupied.size() <= NATURAL_ORDER_MAX_CATEGORIES) evaluate_feature_multi(ctx, occupied);
    std::vector<uint64_t> order = occupied;
    argsort_by_value(order, key);
    evaluate_feature_multi(ctx, order);
    if (k <= 2) return;
    for (const auto& v : class_basis(node.direction.first(k), node.grad.first(k))) {
        order = occupied;
        sort_by_projection(order, k, leaves, key, v);
        evaluate_feature_multi(ctx, order);
    }
}

// The missing side of the best categorical partition, by the rule of the
// single-output scan: with no missing mass, the heavier child (hessians
// summed over the classes).
void settle_missing_side(uint64_t k, uint64_t stride, std::span<const double> hist_hess,
                         MultiFeatureScratch& s) {
    double mg = 0.0, mh = 0.0, node_h = 0.0, left_h = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
        mg += std::fabs(s.missing.grad[c]);
        mh += s.missing.hess[c];
        node_h += s.missing.present_hess[c];
    }
    for (uint64_t i = 0; i <= s.best.prefix_end && i < s.best.order.size(); ++i)
        for (uint64_t c = 0; c < k; ++c) left_h += hist_hess[c * stride + s.best.order[i]];
    s.best.missing_goes_left = categorical_missing_side(s.best.missing_goes_left, mg, mh, left_h, node_h);
}

SplitCandidate to_candidate(uint64_t feature, const MultiSplitBest& best) {
    SplitCandidate out = empty_split_candidate(feature);
    out.gain = best.gain;
    out.missing_goes_left = best.missing_goes_left;
    if (!best.categorical) {
        out.bin = best.bin;
        return out;
    }
    out.is_cat_split = true;
    for (uint64_t i = 0; i <= best.prefix_end; ++i) {
        const uint64_t b = best.order[i];
        if (out.cat_left_mask.size() <= b / 64) out.cat_left_mask.resize(b / 64 + 1, 0);
        out.cat_left_mask[b / 64] |= uint64_t{1} << (b % 64);
    }
    return out;
}

}  // namespace

void gather_node_gradients(const ClassGradients& grads, std::span<const uint32_t> rows,
                           std::vector<double>& out) {
    const uint64_t k = grads.k, n = grads.n_rows, w = 2 * k;
    if (grads.grad.size() < k * n || grads.hess.size() < k * n) fault("gradients shorter than K x rows");
    out.resize(rows.size() * w);
    // A plain copy: row blocks may run on any threads in any order.
    platform::parallel_for(0, rows.size(), GATHER_ROWS_PER_TASK, [&](std::size_t lo, std::size_t hi) {
        for (uint64_t i = lo; i < hi; ++i) {
            const uint32_t r = rows[i];
            if (r >= n) fault("row beyond the data");
            for (uint64_t c = 0; c < k; ++c) {
                out[i * w + c] = grads.grad[c * n + r];
                out[i * w + k + c] = grads.hess[c * n + r];
            }
        }
    });
}

uint64_t multi_product_width(uint64_t k) { return k + k * (k + 1) / 2; }

void spread_packed_products(const double* packed, uint64_t k, double* prob, double* cross) {
    std::copy_n(packed, k, prob);
    const double* tri = packed + k;
    for (uint64_t i = 0; i < k; ++i)
        for (uint64_t j = i; j < k; ++j) cross[i * k + j] = cross[j * k + i] = *tri++;
}

void gather_node_products(const ClassGradients& grads, std::span<const uint32_t> rows,
                          std::vector<double>& out) {
    const uint64_t k = grads.k, n = grads.n_rows, w = multi_product_width(k);
    if (grads.probs.size() < k * n) fault("probabilities shorter than K x rows");
    out.resize(rows.size() * w);
    // Each row writes only its own record: any split of the rows will do.
    platform::parallel_for(0, rows.size(), GATHER_ROWS_PER_TASK, [&](std::size_t lo, std::size_t hi) {
        for (uint64_t i = lo; i < hi; ++i) {
            const uint32_t r = rows[i];
            if (r >= n) fault("row beyond the data");
            const double* p = grads.probs.data() + uint64_t(r) * k;
            double* dst = out.data() + i * w;
            std::copy_n(p, k, dst);
            dst += k;
            for (uint64_t a = 0; a < k; ++a)
                for (uint64_t b = a; b < k; ++b) *dst++ = p[a] * p[b];
        }
    });
}

MultiGainTerms multi_gain_terms(const MultiSplitSettings& settings, uint64_t k,
                                std::span<const double> node_hess) {
    MultiGainTerms t;
    t.k = k;
    t.lambda = settings.lambda;
    t.gamma = settings.gamma;
    t.gain_penalty = settings.gain_penalty;
    t.min_child_weight = settings.min_child_weight;
    t.random_strength = settings.random_strength;
    t.node_hess = node_hess;
    return t;
}

uint64_t multi_feature_bins(const BinnedData& data, uint64_t feature) {
    return data.bin_edges[feature].size() + (is_categorical(data, feature) ? 1 : 0);
}

SplitCandidate best_split_multi_feature(uint64_t feature, const BinnedData& data,
                                        const ClassGradients& grads,
                                        const MultiSplitSettings& settings, const MultiNode& node,
                                        const MultiHistograms& hist, bool full_hessian,
                                        MultiFeatureScratch& s) {
    check_preconditions(feature, data, grads, node, hist);
    const uint64_t k = grads.k;
    const uint64_t n_bins = multi_feature_bins(data, feature);
    if (n_bins < 2) return empty_split_candidate(feature);
    const uint64_t stride = hist.grad.size() / k;
    if (stride < n_bins) fault("histogram stride below the feature's bins");
    const bool categorical = is_categorical(data, feature);
    const bool full = full_mode(full_hessian, grads, node, hist, n_bins, categorical);
    accumulate_classes(feature, n_bins, stride, data, grads, node, hist, s);

    MultiGainTerms t = multi_gain_terms(settings, k, node.hess);
    t.full_hessian = full;
    if (full) {
        t.parent = node.parent_score;
        t.node_prob_sum = node.prob_sum;
        t.node_cross = node.cross;
    } else {
        // Diagonal parent score: sum of per-class G^2 / (lambda + H), no floor.
        for (uint64_t c = 0; c < k; ++c) t.parent += node.grad[c] * node.grad[c] / (settings.lambda + node.hess[c]);
    }
    t.missing_penalty = missing_value_penalty(node.hess, hist.miss_hess, k);

    s.missing.grad = std::span<const double>(hist.miss_grad).first(k);
    s.missing.hess = std::span<const double>(hist.miss_hess).first(k);
    const bool cat_full = full && categorical;
    s.missing.prob = cat_full ? std::span<const double>(hist.miss_prob).first(k) : std::span<const double>();
    s.missing.cross = cat_full ? std::span<const double>(hist.miss_cross).first(k * k) : std::span<const double>();
    s.missing.set_present(node.grad, node.hess);
    s.sides.size_for(k, full);
    s.best.gain = -std::numeric_limits<double>::infinity();
    s.best.bin = 0;
    s.best.missing_goes_left = true;
    s.best.categorical = false;
    s.best.order.clear();
    s.best.prefix_end = 0;

    OrderingEvalContext ctx;
    ctx.feature = feature;
    ctx.stride = stride;
    ctx.hist_grad = hist.grad;
    ctx.hist_hess = hist.hess;
    if (full) {
        ctx.hist_prob = hist.prob;
        ctx.hist_cross = hist.cross;
    }
    ctx.missing = &s.missing;
    ctx.terms = &t;
    ctx.seed = node.seed;
    ctx.data = &data;
    ctx.best = &s.best;
    if (full) {
        // A numeric feature without an admissible threshold (constant over
        // the node, or too little hessian) has no candidate: its costly
        // full-Hessian sums are skipped.
        if (!categorical) {
            class_prefix_sums(ctx, k, n_bins, s);
            if (!some_threshold_admissible(t, n_bins, s)) return to_candidate(feature, s.best);
        }
        accumulate_full(feature, n_bins, data, grads, node, hist, s);
    }
    if (is_categorical(data, feature)) {
        categorical_search(t, ctx, node, settings.cat_smooth, n_bins, s);
        if (s.best.categorical) settle_missing_side(k, stride, hist.hess, s);
    } else {
        threshold_scan(t, ctx, n_bins, s);
    }
    return to_candidate(feature, s.best);
}

SplitCandidate best_split_multi_feature(uint64_t feature, const BinnedData& data,
                                        const ClassGradients& grads,
                                        const MultiSplitSettings& settings, const MultiNode& node,
                                        const MultiHistograms& hist, bool full_hessian) {
    MultiFeatureScratch scratch;
    return best_split_multi_feature(feature, data, grads, settings, node, hist, full_hessian, scratch);
}

}  // namespace korvane
