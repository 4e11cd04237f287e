// The categorical side of the multi-output oblivious level search: every
// subset of a feature's bins is out of reach, so only the prefixes of a few
// orders of its present bins are tried as the left set.
#include <algorithm>

#include "multiclass/category_projection.hpp"
#include "multiclass/class_basis.hpp"
#include "multiclass/multi_oblivious_scan.hpp"

namespace korvane {

namespace {

// The natural bin order is scanned only up to this many present bins.
constexpr uint64_t kNaturalOrderMaxBins = 32;
// Below this non-missing hessian the prior ratio is 0.
constexpr double kPriorHessFloor = 1e-10;
constexpr double kLeafHessFloor = 1e-12;

}  // namespace

void LevelFeatureScan::search_partitions(ObliviousLevelSplit& best) {
    const uint64_t K = k_, A = active_.size(), nb = n_bins_;
    const double lambda = ctx_.lambda;
    const std::span<const double> d = ctx_.direction;
    // Each bin's class sums over the level's nodes.
    std::vector<double> bg(nb * K, 0.0), bh(nb * K, 0.0);
    for (uint64_t b = 0; b < nb; ++b)
        for (uint64_t a = 0; a < A; ++a)
            for (uint64_t c = 0; c < K; ++c) {
                bg[b * K + c] += gh_[(b * A + a) * 2 * K + c];
                bh[b * K + c] += gh_[(b * A + a) * 2 * K + K + c];
            }
    std::vector<uint64_t> present;
    for (uint64_t b = 0; b < nb; ++b) {
        double w = 0.0;
        for (uint64_t c = 0; c < K; ++c) w += bh[b * K + c];
        if (w > 0.0) present.push_back(b);
    }
    if (present.size() < 2) return;

    // The non-missing class totals give the prior every bin is shrunk to.
    std::vector<double> gnm(K), hnm(K), w0(K);
    double hnm_total = 0.0, projected = 0.0;
    for (uint64_t c = 0; c < K; ++c) {
        double mg = 0.0, mh = 0.0;
        for (uint64_t a = 0; a < A; ++a) {
            mg += mgh_[a * 2 * K + c];
            mh += mgh_[a * 2 * K + K + c];
        }
        gnm[c] = ctx_.total_grad[c] - mg;
        hnm[c] = ctx_.total_hess[c] - mh;
        hnm_total += hnm[c];
        projected += gnm[c] * (c < d.size() ? d[c] : 0.0);
        w0[c] = -gnm[c] / std::max(hnm[c] + lambda, kLeafHessFloor);
    }
    const double r0 = hnm_total > kPriorHessFloor ? projected / hnm_total : 0.0;
    // Per present bin: its smoothed leaf vector v_b and projected ratio s_b.
    std::vector<double> leaf(nb * K, 0.0), score(nb, 0.0);
    for (uint64_t b : present) {
        double gd = 0.0, hs = 0.0;
        for (uint64_t c = 0; c < K; ++c) {
            const double G = bg[b * K + c], H = bh[b * K + c];
            leaf[b * K + c] = -(G + lambda * w0[c]) / (H + lambda + 1e-12);
            gd += G * (c < d.size() ? d[c] : 0.0);
            hs += H;
        }
        score[b] = (gd + lambda * r0) / (hs + lambda);
    }

    if (present.size() <= kNaturalOrderMaxBins) scan_order(present, best);
    std::vector<uint64_t> order = present;
    argsort_by_value(order, score);
    scan_order(order, best);
    if (K < 3) return;
    for (const std::vector<double>& u : class_basis(d, ctx_.total_grad)) {
        order = present;
        sort_by_projection(order, K, leaf, score, u);
        scan_order(order, best);
    }
}

void LevelFeatureScan::scan_order(std::span<const uint64_t> order, ObliviousLevelSplit& best) {
    const uint64_t n = order.size();
    const double q_p = pessimism_strength(ctx_.data->split_pessimism, ctx_.data->n_features, n - 1);
    const double q_a = audit_strength(ctx_.data->cat_audit_strength, n - 1);
    clear_left();
    for (uint64_t len = 1; len < n; ++len) {
        add_bin_to_left(order[len - 1]);
        for (bool missing_left : {true, false}) {
            const double total = level_total(missing_left, q_p, q_a);
            if (!(total > best.gain)) continue;
            best.gain = total;
            best.bin = 0;
            best.missing_goes_left = missing_left;
            best.is_cat_split = true;
            const uint64_t top = *std::max_element(order.begin(), order.begin() + len);
            best.cat_left_mask.assign(top / 64 + 1, 0);
            for (uint64_t i = 0; i < len; ++i) best.cat_left_mask[order[i] / 64] |= uint64_t{1} << (order[i] % 64);
        }
    }
}

}  // namespace korvane
