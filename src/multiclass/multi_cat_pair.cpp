/*
 * Searches for a split on two categorical features at once, sending a set of value combinations
 * (cells) left for all K classes together. Single features are ranked by their best cut and the
 * top ones are paired. Pairs with few bins have their cell partitions enumerated, and the top
 * pairs are also tried with bins merged into buckets and cells cut along a sorted order. GroupSums
 * holds the class sums per bin or cell, and pair_partition_gain scores each partition from them.
 * The sums must be refilled for each feature or pair before they are ordered or cut.
 */
#include "multiclass/multi_cat_pair.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiclass/category_projection.hpp"
#include "numeric/stable_index_sort.hpp"

namespace korvane {

namespace {

constexpr double PRIOR_HESS_FLOOR = 1e-10;
constexpr uint64_t MAX_CELLS = 64;  // the cell mask is one 64-bit word

void fault(const char* what) { throw std::logic_error(std::string("multi-output pair split: ") + what); }

// Class sums per group (a bin of one feature or a cell of a pair), one
// K-wide row per group, and the same sums over the rows missing in the
// feature or the pair.
struct GroupSums {
    uint64_t k = 0;
    bool full = false;
    std::vector<double> g, h, p, c;      // group-major
    std::vector<double> mg, mh, mp, mc;  // missing side

    void reset(uint64_t n_groups, uint64_t classes, bool full_hessian) {
        k = classes;
        full = full_hessian;
        const uint64_t kp = full ? k : 0;
        g.assign(n_groups * k, 0.0);
        h.assign(n_groups * k, 0.0);
        p.assign(n_groups * kp, 0.0);
        c.assign(n_groups * kp * kp, 0.0);
        mg.assign(k, 0.0);
        mh.assign(k, 0.0);
        mp.assign(kp, 0.0);
        mc.assign(kp * kp, 0.0);
    }

    // Adds row r to `group`, or to the missing side when `missing`.
    void add(bool missing, uint64_t group, uint32_t r, const ClassGradients& grads) {
        double* gs = missing ? mg.data() : g.data() + group * k;
        double* hs = missing ? mh.data() : h.data() + group * k;
        for (uint64_t q = 0; q < k; ++q) {
            // Gradients are class-major while the probabilities below are row-major, hence the two
            // ways of indexing by r.
            gs[q] += grads.grad[r + q * grads.n_rows];
            hs[q] += grads.hess[r + q * grads.n_rows];
        }
        if (!full) return;
        const double* pr = grads.probs.data() + uint64_t(r) * k;
        double* ps = missing ? mp.data() : p.data() + group * k;
        double* cs = missing ? mc.data() : c.data() + group * k * k;
        for (uint64_t i = 0; i < k; ++i) {
            ps[i] += pr[i];
            for (uint64_t j = 0; j < k; ++j) cs[i * k + j] += pr[i] * pr[j];
        }
    }

    // Groups with positive hessian total, ascending.
    std::vector<uint64_t> occupied() const {
        // Rows of a group left out here aren't lost: the right side is computed as the node minus
        // the left, so they are scored there.
        std::vector<uint64_t> out;
        const uint64_t n = k ? h.size() / k : 0;
        for (uint64_t grp = 0; grp < n; ++grp) {
            double w = 0.0;
            for (uint64_t q = 0; q < k; ++q) w += h[grp * k + q];
            if (w > 0.0) out.push_back(grp);
        }
        return out;
    }
};

// The node under search plus working buffers. `left` accumulates the chosen groups without the
// missing rows, and `sides` is rewritten from it for each scored partition.
struct PairSearch {
    const BinnedData& data;
    const ClassGradients& grads;
    const MultiNode& node;
    double smooth;
    uint64_t k;
    MultiSides sides;
    MultiLeftSums left;
};

// The groups in ascending order of their projected mean, shrunk towards the
// projected mean of the node's non-missing rows with weight `smooth`.
std::vector<uint64_t> order_by_projected_mean(const PairSearch& ps, const GroupSums& s,
                                              const std::vector<uint64_t>& occupied) {
    const uint64_t k = ps.k;
    auto dir = [&](uint64_t q) { return q < ps.node.direction.size() ? ps.node.direction[q] : 0.0; };
    double pg = 0.0, ph = 0.0;
    for (uint64_t q = 0; q < k; ++q) {
        pg += (ps.node.grad[q] - s.mg[q]) * dir(q);
        ph += ps.node.hess[q] - s.mh[q];
    }
    // A node whose non-missing rows carry almost no hessian gets a prior of 0 instead of an
    // unstable quotient.
    const double prior = ph <= PRIOR_HESS_FLOOR ? 0.0 : pg / ph;
    const uint64_t n_groups = s.h.size() / k;
    std::vector<double> key(n_groups, 0.0);
    for (uint64_t grp : occupied) {
        double gd = 0.0, hs = 0.0;
        for (uint64_t q = 0; q < k; ++q) {
            gd += s.g[grp * k + q] * dir(q);
            hs += s.h[grp * k + q];
        }
        // Light groups are pulled hardest: with smooth = 10 and prior = 0.3, gd = 3 and hs = 2
        // give (3 + 3) / 12 = 0.5 in place of the raw 1.5.
        key[grp] = (gd + ps.smooth * prior) / (hs + ps.smooth);
    }
    std::vector<uint64_t> order = occupied;
    argsort_by_value(order, key);
    return order;
}

// The gain of the partition whose left side holds ps.left, missing rows
// left (pass 0) or right (pass 1); the right side is the rest of the node.
double pair_partition_gain(PairSearch& ps, const MultiGainTerms& t, const GroupSums& s, int pass,
                           double q_p, double q_a) {
    const uint64_t k = ps.k;
    MultiSides& sd = ps.sides;
    for (uint64_t q = 0; q < k; ++q) {
        // The missing sums go into `sides` and not into ps.left, so both passes can be scored from
        // the same left sums.
        sd.gl[q] = pass == 0 ? ps.left.g[q] + s.mg[q] : ps.left.g[q];
        sd.hl[q] = pass == 0 ? ps.left.h[q] + s.mh[q] : ps.left.h[q];
        sd.gr[q] = ps.node.grad[q] - sd.gl[q];
        sd.hr[q] = ps.node.hess[q] - sd.hl[q];
    }
    if (t.full_hessian) {
        for (uint64_t q = 0; q < k; ++q) {
            sd.pl[q] = pass == 0 ? ps.left.p[q] + s.mp[q] : ps.left.p[q];
            sd.pr[q] = ps.node.prob_sum[q] - sd.pl[q];
        }
        for (uint64_t j = 0; j < k * k; ++j) {
            sd.cl[j] = pass == 0 ? ps.left.c[j] + s.mc[j] : ps.left.c[j];
            sd.cr[j] = ps.node.cross[j] - sd.cl[j];
        }
    }
    return multi_partition_gain(t, sd, q_p, q_a, 0);
}

// Only adds, so the caller clears ps.left before it starts a new prefix or subset.
void add_group(PairSearch& ps, const GroupSums& s, uint64_t grp) {
    const uint64_t k = ps.k;
    for (uint64_t q = 0; q < k; ++q) {
        ps.left.g[q] += s.g[grp * k + q];
        ps.left.h[q] += s.h[grp * k + q];
    }
    if (!s.full) return;
    for (uint64_t q = 0; q < k; ++q) ps.left.p[q] += s.p[grp * k + q];
    for (uint64_t j = 0; j < k * k; ++j) ps.left.c[j] += s.c[grp * k * k + j];
}

// Best prefix cut of `order`: (gain, prefix length, missing left).
struct PrefixBest {
    double gain = -std::numeric_limits<double>::infinity();
    uint64_t length = 0;
    bool missing_goes_left = true;
};

PrefixBest best_prefix(PairSearch& ps, const MultiGainTerms& t, const GroupSums& s,
                       std::span<const uint64_t> order, double q_p, double q_a) {
    PrefixBest best;
    ps.left.clear_for(ps.k, t.full_hessian);
    ps.sides.size_for(ps.k, t.full_hessian);
    // Stops one group short of the end so that the right side keeps an occupied group: four groups
    // give three cuts.
    for (uint64_t j = 1; j < order.size(); ++j) {
        add_group(ps, s, order[j - 1]);
        for (int pass = 0; pass < 2; ++pass) {
            const double gain = pair_partition_gain(ps, t, s, pass, q_p, q_a);
            // Strictly greater keeps the first of equal cuts: the shorter prefix and, at the same
            // length, missing rows on the left.
            if (std::isfinite(gain) && gain > best.gain) best = {gain, j, pass == 0};
        }
    }
    return best;
}

struct RankedCatFeature {
    uint64_t feature = 0;
    double gain = 0.0;
    std::vector<uint64_t> bin_order;
};

uint64_t bin_count(const BinnedData& data, uint64_t f) { return multi_feature_bins(data, f); }

const uint16_t* column_of(const BinnedData& data, uint64_t f) {
    return data.bin_indices.data() + f * data.n_rows;
}

// A row past grads.n_rows has to be refused, because r + q * n_rows would land in another class's
// block.
void check_row(uint32_t r, const PairSearch& ps) {
    if (r >= ps.data.n_rows || r >= ps.grads.n_rows) fault("row beyond the data");
}

}  // namespace

// Cuts the order into k runs of nearly equal bin count, whatever the row counts: 5 bins and k = 2
// give buckets 0, 0, 0, 1, 1. Bins absent from the order keep bucket 0, beside the lowest-ordered
// ones.
std::vector<uint8_t> pair_bucket_map(uint64_t n_bins, std::span<const uint64_t> order, uint64_t k) {
    std::vector<uint8_t> map(n_bins, 0);
    const uint64_t n = order.size();
    for (uint64_t j = 0; j < n; ++j)
        if (order[j] < n_bins) map[order[j]] = static_cast<uint8_t>(std::min(j * k / n, k - 1));
    return map;
}

// Ranks the features, then tries exact pairs and bucketed pairs against one running best. The
// empty candidate comes back, for instance, when the node is too small or too deep, when fewer
// than two categorical features can be cut, or when no pair clears the threshold.
SplitCandidate best_split_multi_cat_pair(const BinnedData& data, const ClassGradients& grads,
                                         const MultiSplitSettings& settings, const MultiNode& node,
                                         double best_gain_so_far,
                                         std::span<const uint64_t> features, bool full_hessian,
                                         uint64_t depth, const JitCatPairConfig& config) {
    SplitCandidate out = empty_split_candidate();
    const uint64_t k = grads.k;
    if (k < 2 || !config.enabled || depth > config.max_node_depth ||
        node.rows.size() < config.min_node_rows)
        return out;
    std::vector<uint64_t> cats;
    for (uint64_t f : features) {
        if (f >= data.n_features || f >= data.bin_edges.size()) fault("feature beyond the data");
        if (f < data.is_categorical.size() && data.is_categorical[f]) cats.push_back(f);
    }
    if (cats.size() < 2) return out;
    if (grads.grad.size() < k * grads.n_rows || grads.hess.size() < k * grads.n_rows)
        fault("gradients shorter than K x rows");
    if (node.grad.size() < k || node.hess.size() < k) fault("node sums shorter than K");
    if (data.bin_indices.size() < data.n_features * data.n_rows) fault("bin matrix shorter than the data");

    // When the probabilities or the node's cross sums are too short, the search falls back to
    // diagonal scores without an error.
    const bool full = full_hessian && k > 2 && node.prob_sum.size() >= k &&
                      grads.probs.size() >= k * grads.n_rows && node.cross.size() >= k * k;
    // Parent score for the ranking, which uses diagonal scores; full mode replaces it before the
    // pairs are scored.
    double s_diag = 0.0;
    for (uint64_t q = 0; q < k; ++q) s_diag += node.grad[q] * node.grad[q] / (settings.lambda + node.hess[q]);

    // No gain noise and no missing-value charge on pair partitions.
    MultiGainTerms t = multi_gain_terms(settings, k, node.hess);
    t.random_strength = 0.0;
    t.parent = s_diag;
    PairSearch ps{data, grads, node, settings.cat_smooth, k, {}, {}};
    const double sp = data.split_pessimism, ca = data.cat_audit_strength;
    const uint64_t nf = data.n_features;

    // Ranking: each categorical feature alone, by the best prefix cut of its
    // categories in projected-mean order (diagonal scores).
    std::vector<RankedCatFeature> ranked;
    GroupSums sums;
    for (uint64_t f : cats) {
        const uint64_t nb = bin_count(data, f);
        if (nb <= 1) continue;
        sums.reset(nb, k, false);
        const uint16_t* col = column_of(data, f);
        for (uint32_t r : node.rows) {
            check_row(r, ps);
            const uint16_t b = col[r];
            // This check covers the pair loops too: a feature is ranked only after all of the
            // node's rows passed it, so those loops index without a test.
            if (b != MISSING_BIN && b >= nb) fault("bin beyond the feature's bins");
            sums.add(b == MISSING_BIN, b, r, grads);
        }
        const std::vector<uint64_t> occ = sums.occupied();
        if (occ.size() < 2) continue;
        std::vector<uint64_t> order = order_by_projected_mean(ps, sums, occ);
        const uint64_t n = order.size();
        const PrefixBest b = best_prefix(ps, t, sums, order, pessimism_strength(sp, nf, n - 1),
                                         audit_strength(ca, n - 1));
        if (std::isfinite(b.gain)) ranked.push_back({f, b.gain, std::move(order)});
    }
    if (ranked.size() < 2) return out;
    std::vector<uint64_t> rank(ranked.size());
    for (uint64_t i = 0; i < rank.size(); ++i) rank[i] = i;
    // Stable, so features with equal gains stay in the order the caller listed them.
    stable_index_sort(std::span<uint64_t>(rank), [&](uint64_t a, uint64_t b) { return ranked[a].gain > ranked[b].gain; });
    const uint64_t m = std::min<uint64_t>(ranked.size(), config.top_k);
    const uint64_t kb = config.k_buckets;
    // An unusable bucket count ends the search for exact pairs too. Eight buckets fill the 64-bit
    // mask; nine would need 81 cells.
    if (kb == 0 || kb * kb > MAX_CELLS) return out;

    // A pair has to beat the best split so far by the margin: a margin of 1.1 and a gain of 2.0
    // set the bar at 2.2. Without a finite positive gain to beat, the bar is 0.
    const double threshold = std::isfinite(best_gain_so_far) && best_gain_so_far > 0.0
                                 ? config.gain_margin * best_gain_so_far
                                 : 0.0;
    t.full_hessian = full;
    if (full) {
        t.parent = node.parent_score;
        t.node_prob_sum = node.prob_sum;
        t.node_cross = node.cross;
    }
    // A later pair replaces an earlier one only when strictly better, so exact pairs win ties
    // against bucketed ones.
    auto accept = [&](double gain) { return std::isfinite(gain) && gain > threshold && gain > out.gain; };
    auto take = [&](double gain, uint64_t fa, uint64_t fb, std::vector<uint8_t> map_a,
                    std::vector<uint8_t> map_b, uint64_t buckets, uint64_t mask, bool missing_left) {
        out = empty_split_candidate(fa);
        out.gain = gain;
        out.cat_pair_feat2 = static_cast<uint32_t>(fb);
        out.cat_pair_bucket_map_a = std::move(map_a);
        out.cat_pair_bucket_map_b = std::move(map_b);
        // Cells are numbered map_a[a] * buckets + map_b[b], so this is also the stride of the
        // first feature; exact pairs pass nb here, not kb.
        out.cat_pair_k_buckets = static_cast<uint8_t>(buckets);
        out.cat_pair_cell_mask = mask;
        out.missing_goes_left = missing_left;
        out.is_cat_pair_split = true;
    };

    // Exact pairs: every two-way partition of the occupied cells.
    for (uint64_t i = 0; i < m; ++i) {
        const uint64_t fa = ranked[rank[i]].feature, na = bin_count(data, fa);
        if (na < 2 || na > EXACT_PAIR_MAX_CELLS) continue;
        for (uint64_t j = i + 1; j < m; ++j) {
            const uint64_t fb = ranked[rank[j]].feature, nb = bin_count(data, fb);
            if (na * nb > EXACT_PAIR_MAX_CELLS) continue;
            sums.reset(na * nb, k, full);
            const uint16_t *ca_col = column_of(data, fa), *cb_col = column_of(data, fb);
            for (uint32_t r : node.rows) {
                const uint16_t a = ca_col[r], b = cb_col[r];
                const bool missing = a == MISSING_BIN || b == MISSING_BIN;
                sums.add(missing, missing ? 0 : uint64_t(a) * nb + b, r, grads);
            }
            const std::vector<uint64_t> occ = sums.occupied();
            const uint64_t nc = occ.size();
            if (nc < 2) continue;
            // The last occupied cell never goes left, which drops mirror images: both placements
            // of the missing rows are scored, so a swapped partition would repeat one already
            // seen. Three cells leave 2^2 - 1 = 3 subsets instead of 6.
            const uint64_t n_part = (uint64_t{1} << (nc - 1)) - 1;
            const double q_p = pessimism_strength(sp, nf, n_part), q_a = audit_strength(ca, n_part);
            double best = -std::numeric_limits<double>::infinity();
            uint64_t best_mask = 0;
            bool best_left = true;
            ps.sides.size_for(k, full);
            for (uint64_t subset = 1; subset <= n_part; ++subset) {
                ps.left.clear_for(k, full);
                uint64_t mask = 0;
                for (uint64_t c = 0; c < nc; ++c)
                    if ((subset >> c) & 1u) {
                        add_group(ps, sums, occ[c]);
                        // The bit is the cell's own number, not its position among the occupied
                        // ones: with cells 1, 4 and 6 occupied, subset 2 picks cell 4 and gives
                        // mask 16.
                        mask |= uint64_t{1} << occ[c];
                    }
                for (int pass = 0; pass < 2; ++pass) {
                    const double gain = pair_partition_gain(ps, t, sums, pass, q_p, q_a);
                    if (std::isfinite(gain) && gain > best) {
                        best = gain;
                        best_mask = mask;
                        best_left = pass == 0;
                    }
                }
            }
            if (!accept(best)) continue;
            std::vector<uint8_t> map_a(na), map_b(nb);
            // Identity maps let an exact pair use the same candidate fields as a bucketed one.
            for (uint64_t b = 0; b < na; ++b) map_a[b] = static_cast<uint8_t>(b);
            for (uint64_t b = 0; b < nb; ++b) map_b[b] = static_cast<uint8_t>(b);
            take(best, fa, fb, std::move(map_a), std::move(map_b), nb, best_mask, best_left);
        }
    }

    // Bucketed pairs: k buckets per feature by key order, cells cut along
    // their projected-mean order.
    std::vector<std::vector<uint8_t>> maps(m);
    for (uint64_t i = 0; i < m; ++i) {
        const RankedCatFeature& rf = ranked[rank[i]];
        maps[i] = pair_bucket_map(bin_count(data, rf.feature), rf.bin_order, kb);
    }
    for (uint64_t i = 0; i < m; ++i) {
        const uint64_t fa = ranked[rank[i]].feature;
        for (uint64_t j = i + 1; j < m; ++j) {
            const uint64_t fb = ranked[rank[j]].feature;
            sums.reset(kb * kb, k, full);
            const uint16_t *ca_col = column_of(data, fa), *cb_col = column_of(data, fb);
            for (uint32_t r : node.rows) {
                const uint16_t a = ca_col[r], b = cb_col[r];
                const bool missing = a == MISSING_BIN || b == MISSING_BIN;
                // The missing test has to come first, since a missing bin isn't a valid index into
                // the maps.
                sums.add(missing, missing ? 0 : uint64_t(maps[i][a]) * kb + maps[j][b], r, grads);
            }
            const std::vector<uint64_t> occ = sums.occupied();
            const uint64_t nc = occ.size();
            if (nc < 2) continue;
            const std::vector<uint64_t> order = order_by_projected_mean(ps, sums, occ);
            // Only the nc - 1 prefix cuts are tried, because enumerating the partitions of up to
            // 64 cells is out of reach.
            const PrefixBest b = best_prefix(ps, t, sums, order, pessimism_strength(sp, nf, nc - 1),
                                             audit_strength(ca, nc - 1));
            if (!accept(b.gain)) continue;
            uint64_t mask = 0;
            // The first b.length cells of the order form the left side: cells 5 and 2 give 32 + 4
            // = 36. Unoccupied cells keep a 0 bit, in line with being scored on the right.
            for (uint64_t c = 0; c < b.length; ++c) mask |= uint64_t{1} << order[c];
            take(b.gain, fa, fb, maps[i], maps[j], kb, mask, b.missing_goes_left);
        }
    }
    return out;
}

}  // namespace korvane
