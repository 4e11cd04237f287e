/*
 * Orders categories by a projection or a plain value and scores the prefix cuts of a given
 * ordering. The scoring walks the order once, adding one bin at a time to the left sums, and
 * writes improvements to the best held through the context, so successive orderings compete for
 * one result. The sorts check their items first, because the comparisons index without checks.
 */
#include "multiclass/category_projection.hpp"

#include <cmath>
#include <stdexcept>

#include "numeric/stable_index_sort.hpp"
#include "split/category_order.hpp"

namespace korvane {

void evaluate_feature_multi(const OrderingEvalContext& ctx, std::span<const uint64_t> order) {
    const uint64_t n = order.size();
    if (n < 2) return;
    const MultiGainTerms& t = *ctx.terms;
    const uint64_t k = t.k;
    for (uint64_t b : order)
        if (b >= ctx.stride || b >= ctx.smoothed_projected_mean.size())
            throw std::logic_error("category ordering: bin beyond the histogram");

    // Cut candidates: each item's projected mean as its ratio, its hessian
    // total as its weight.
    std::vector<CategoryStat> records(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t b = order[i];
        double w = 0.0;
        for (uint64_t c = 0; c < k; ++c) w += ctx.hist_hess[c * ctx.stride + b];
        // The second field is weight times mean, so dividing it by the third gives the mean back:
        // weight 4 and mean 0.5 store 2 and 4.
        records[i] = {b, w * ctx.smoothed_projected_mean[b], w};
    }
    const std::vector<bool> flags = coarse_bin_groups(records, ctx.data->cat_prototype_bins);
    uint64_t n_flags = 0;
    for (bool f : flags) n_flags += f;
    const double q_p = pessimism_strength(ctx.data->split_pessimism, ctx.data->n_features, n_flags);
    const double q_a = audit_strength(ctx.data->cat_audit_strength, n_flags);
    const uint64_t hash = split_hash_base(ctx.seed, ctx.feature);

    MultiLeftSums left;
    left.clear_for(k, t.full_hessian);
    MultiSides sides;
    sides.size_for(k, t.full_hessian);
    MultiSplitBest& best = *ctx.best;
    for (uint64_t i = 0; i + 1 < n; ++i) {
        left.add_bin(order[i], ctx.stride, ctx.hist_grad, ctx.hist_hess, ctx.hist_prob, ctx.hist_cross);
        // The skip comes after add_bin, so the bin of an unflagged position still enters the left
        // sums of later cuts. A position past the end of flags counts as a cut.
        if (i < flags.size() && !flags[i]) continue;
        for (int pass = 0; pass < 2; ++pass) {
            fill_pass_sides(t, *ctx.missing, left, pass, sides);
            // Each cut and missing side gets its own hash: i = 3 uses hash + 6 in pass 0 and hash
            // + 7 in pass 1.
            const double gain = multi_partition_gain(t, sides, q_p, q_a, hash + 2 * i + pass);
            if (!(std::isfinite(gain) && gain > best.gain)) continue;
            best.gain = gain;
            best.bin = 0;
            best.missing_goes_left = pass == 0;
            best.categorical = true;
            best.prefix_end = i;
            best.order.assign(order.begin(), order.end());
        }
    }
}

bool compare_by_projection(uint64_t k, std::span<const double> v, std::span<const double> rows,
                           std::span<const double> tie, uint64_t a, uint64_t b) {
    const uint64_t n = std::min<uint64_t>(k, v.size());
    if (n > 0) {
        double pa = 0.0, pb = 0.0;
        for (uint64_t c = 0; c < n; ++c) {
            pa += rows[a * k + c] * v[c];
            pb += rows[b * k + c] * v[c];
        }
        if (pa < pb) return true;
        if (pa > pb) return false;
    }
    // A NaN projection fails both tests above, so it lands here just as equal projections do.
    return tie[a] < tie[b];
}

void sort_by_projection(std::span<uint64_t> items, uint64_t k, std::span<const double> rows,
                        std::span<const double> tie, std::span<const double> v) {
    // Dividing the size by k avoids the overflow that (i + 1) * k could cause. With k = 3 and 10
    // values, 10 / 3 = 3, so items 0 to 2 pass.
    for (uint64_t i : items)
        if (i >= tie.size() || (k > 0 && (i + 1) > rows.size() / k))
            throw std::logic_error("projection sort: item beyond its rows");
    stable_index_sort(items, [&](uint64_t a, uint64_t b) {
        return compare_by_projection(k, v, rows, tie, a, b);
    });
}

void argsort_by_value(std::span<uint64_t> items, std::span<const double> values) {
    for (uint64_t i : items)
        if (i >= values.size()) throw std::logic_error("value sort: index beyond the values");
    stable_index_sort(items, [&](uint64_t a, uint64_t b) { return values[a] < values[b]; });
}

}  // namespace korvane
