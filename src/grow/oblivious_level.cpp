// Scoring one level of an oblivious tree: per feature, per-node bin sums of
// the level's rows, then every threshold (or category cut) scored as the
// sum of the nodes' gains.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "grow/grow_oblivious.hpp"
#include "platform/parallel.hpp"
#include "split/category_order.hpp"
#include "split/histogram.hpp"
#include "split/split_adjust.hpp"
#include "split/split_gain.hpp"

namespace korvane {

namespace {

// Below this many candidates, or candidates x rows, a level stays serial.
constexpr uint64_t kParallelMinFeatures = 4;
constexpr uint64_t kParallelMinWork = 100000;
// Mixing constants of the extra-trees threshold of a level.
constexpr uint64_t kExtraMixA = 0x517CC1B727220A95ull;
constexpr uint64_t kExtraMixB = 0x9E3779B97F4A7C15ull;

// Sums of gradient, hessian, squared gradient and row count.
struct Moments {
    double g = 0.0, h = 0.0, s = 0.0, c = 0.0;
    // The squares and counts serve only the signal shrinkage: without it
    // they are skipped in the row pass.
    template <bool kSquares>
    void add(double gv, double hv) {
        g += gv;
        h += hv;
        if constexpr (kSquares) {
            s += gv * gv;
            c += 1.0;
        }
    }
    Moments& operator+=(const Moments& o) {
        g += o.g;
        h += o.h;
        s += o.s;
        c += o.c;
        return *this;
    }
};

Moments minus(const ObliviousNode& total, const Moments& left) {
    return Moments{total.G - left.g, total.H - left.h, total.S - left.s, total.n - left.c};
}

// Per-node bin sums of one feature, kept only for the nodes that take part
// (>= 2 rows), so a deep level of mostly empty nodes costs nothing per bin.
struct FeatureSums {
    uint64_t nb = 0;
    std::vector<uint64_t> node_of;  // level index of participant i
    std::vector<Moments> bins;      // participant-major, nb per participant
    std::vector<Moments> missing;   // one per participant
    std::vector<double> level_grad, level_hess;  // all nodes, categorical only

    Moments* row(uint64_t i) { return bins.data() + i * nb; }
};

// The level's gradients and hessians in row-buffer order, gathered once per
// level: each feature's pass then reads them in sequence and only its bin
// column at random.
struct LevelValues {
    std::vector<double> g, h;
};

LevelValues gather_level(const ObliviousLevel& ctx, std::span<const double> grad) {
    LevelValues v;
    v.g.resize(ctx.rows.size());
    v.h.resize(ctx.rows.size());
    for (std::size_t i = 0; i < ctx.rows.size(); ++i) {
        v.g[i] = grad[ctx.rows[i]];
        v.h[i] = ctx.hess[ctx.rows[i]];
    }
    return v;
}

template <bool kSquares>
FeatureSums feature_sums(const ObliviousLevel& ctx, uint64_t f, uint64_t nb,
                         const LevelValues& values, bool categorical) {
    const BinnedData& data = *ctx.data;
    const uint16_t* column = data.bin_indices.data() + f * data.n_rows;
    FeatureSums fs;
    fs.nb = nb;
    for (uint64_t k = 0; k < ctx.nodes.size(); ++k)
        if (ctx.nodes[k].end - ctx.nodes[k].start >= 2) fs.node_of.push_back(k);
    fs.bins.assign(fs.node_of.size() * nb, Moments{});
    fs.missing.assign(fs.node_of.size(), Moments{});
    if (categorical) {
        fs.level_grad.assign(nb, 0.0);
        fs.level_hess.assign(nb, 0.0);
    }
    uint64_t next = 0;  // next participant
    for (uint64_t k = 0; k < ctx.nodes.size(); ++k) {
        const ObliviousNode& node = ctx.nodes[k];
        const bool takes_part = next < fs.node_of.size() && fs.node_of[next] == k;
        Moments* slots = takes_part ? fs.row(next) : nullptr;
        Moments* miss = takes_part ? &fs.missing[next] : nullptr;
        if (takes_part) ++next;
        if (!takes_part && !categorical) continue;
        for (uint64_t i = node.start; i < node.end; ++i) {
            const uint32_t r = ctx.rows[i];
            const uint16_t b = column[r];
            const double gv = values.g[i], hv = values.h[i];
            if (b == MISSING_BIN) {
                if (miss) miss->add<kSquares>(gv, hv);
                continue;
            }
            if (b >= nb) continue;
            if (slots) slots[b].add<kSquares>(gv, hv);
            if (categorical) {
                fs.level_grad[b] += gv;
                fs.level_hess[b] += hv;
            }
        }
    }
    return fs;
}

// One node's gain for a partition: the shared scoring rules without the
// missing-mass penalty or noise, then the signal shrinkage.
double node_gain(const ObliviousLevel& ctx, const SplitScoreSettings& st, const SplitSite& site,
                 const ObliviousNode& total, const Moments& l, const Moments& r) {
    PartitionSums ps{total.G, total.H, l.g, l.h, r.g, r.h};
    double g = split_score(st, ps, site);
    if (g > 0.0 && ctx.leaf_var_shrink > 0.0) {
        std::optional<double> factor =
            shrunk_split_gain(total.G, total.H, total.S, total.n, l.g, l.h, l.s, l.c, r.g, r.h,
                              r.s, r.c, ctx.lambda, ctx.l1_reg, ctx.mcw, ctx.leaf_var_shrink);
        g *= factor.value_or(1.0);
    }
    return g;
}

// Adds each participant's gain for one cut (left sums from `left_of`) in
// both missing directions to gains[0] (missing left) and gains[1].
template <class LeftOf>
void add_cut_gains(const ObliviousLevel& ctx, const SplitScoreSettings& st, SplitSite site,
                   const FeatureSums& fs, LeftOf&& left_of, double gains[2]) {
    for (int d = 0; d < 2; ++d) {
        site.missing_left = d == 0;
        double sum = 0.0;
        for (uint64_t i = 0; i < fs.node_of.size(); ++i) {
            const ObliviousNode& total = ctx.nodes[fs.node_of[i]];
            Moments l = left_of(i);
            if (d == 0) l += fs.missing[i];
            const Moments r = minus(total, l);
            if (!(l.h >= ctx.mcw && r.h >= ctx.mcw)) continue;
            sum += node_gain(ctx, st, site, total, l, r);
        }
        gains[d] = sum;
    }
}

LevelSplit numeric_feature(const ObliviousLevel& ctx, uint64_t f, uint64_t nb, FeatureSums& fs) {
    LevelSplit best;
    best.feature = f;
    // Prefix sums along the bins, per participant.
    for (uint64_t i = 0; i < fs.node_of.size(); ++i) {
        Moments* row = fs.row(i);
        for (uint64_t b = 1; b < nb; ++b) row[b] += row[b - 1];
    }
    uint64_t first = 0, last = nb - 2;
    if (ctx.extra_trees) {
        double total_h = 0.0;
        for (uint64_t i = 0; i < fs.node_of.size(); ++i) total_h += fs.row(i)[nb - 1].h;
        if (!(total_h > 0.0)) return best;
        const uint64_t h = (ctx.seed * kExtraMixA + f + ctx.level) * kExtraMixB;
        first = last = (h >> 33) % (nb - 1);
    }
    const SplitScoreSettings st =
        split_score_settings(*ctx.data, ctx.lambda, ctx.l1_reg, ctx.gamma, ctx.gain_penalty, 0.0, ctx.seed);
    SplitSite site;
    site.feature = f;
    site.n_points = std::max<uint64_t>(nb - 1, 1);
    for (uint64_t t = first; t <= last; ++t) {
        site.k = t;
        double gains[2];
        add_cut_gains(ctx, st, site, fs, [&](uint64_t i) { return fs.row(i)[t]; }, gains);
        for (int d = 0; d < 2; ++d) {
            if (gains[d] > best.gain) {
                best.gain = gains[d];
                best.bin = t;
                best.missing_goes_left = d == 0;
            }
        }
    }
    return best;
}

LevelSplit categorical_feature(const ObliviousLevel& ctx, uint64_t f, uint64_t nb,
                               FeatureSums& fs) {
    LevelSplit best;
    best.feature = f;
    const std::vector<CategoryStat> stats = category_list(fs.level_grad.data(), fs.level_hess.data(), nb);
    if (stats.size() < 2) return best;
    double sg = 0.0, sh = 0.0;
    for (const CategoryStat& c : stats) {
        sg += c.grad_sum;
        sh += c.hess_sum;
    }
    const double prior = sh > 1e-10 ? sg / sh : 0.0;
    const BinnedData& data = *ctx.data;
    // Categories are ordered with lambda as the smoothing weight.
    const auto orderings = category_orderings(stats, data.cat_prototype_bins, prior, ctx.lambda);
    const SplitScoreSettings st =
        split_score_settings(data, ctx.lambda, ctx.l1_reg, ctx.gamma, ctx.gain_penalty, 0.0, ctx.seed);
    std::vector<Moments> prefix;
    for (const auto& order : orderings) {
        const uint64_t len = order.size();
        const std::vector<bool> flags = coarse_bin_groups(order, data.cat_prototype_bins);
        const uint64_t c = static_cast<uint64_t>(std::count(flags.begin(), flags.end(), true));
        prefix.assign(fs.node_of.size() * len, Moments{});
        for (uint64_t i = 0; i < fs.node_of.size(); ++i) {
            Moments run;
            for (uint64_t j = 0; j < len; ++j) {
                run += fs.row(i)[order[j].bin];
                prefix[i * len + j] = run;
            }
        }
        SplitSite site;
        site.feature = f;
        site.n_points = std::max<uint64_t>(c, 1);
        site.audit = true;
        site.n_cuts = c;
        for (uint64_t p = 0; p + 1 < len; ++p) {
            if (!flags.empty() && !flags[p]) continue;
            site.k = p;
            double gains[2];
            add_cut_gains(ctx, st, site, fs, [&](uint64_t i) { return prefix[i * len + p]; }, gains);
            for (int d = 0; d < 2; ++d) {
                if (!(gains[d] > best.gain)) continue;
                best.gain = gains[d];
                best.bin = 0;
                best.missing_goes_left = d == 0;
                best.is_cat_split = true;
                uint64_t top = 0;
                for (uint64_t j = 0; j <= p; ++j) top = std::max(top, order[j].bin);
                best.cat_left_mask.assign(top / 64 + 1, 0);
                for (uint64_t j = 0; j <= p; ++j)
                    best.cat_left_mask[order[j].bin / 64] |= uint64_t{1} << (order[j].bin % 64);
            }
        }
    }
    return best;
}

// Keeps `b` only when strictly better: ties keep the earlier feature and
// NaN never wins.
LevelSplit better(LevelSplit a, LevelSplit b) { return b.gain > a.gain ? std::move(b) : std::move(a); }

LevelSplit feature_level_split(const ObliviousLevel& ctx, uint64_t f, const LevelValues& values) {
    const BinnedData& data = *ctx.data;
    const uint64_t nb = feature_slot_count(data, f);
    if (nb < 2) {
        LevelSplit none;
        none.gain = -std::numeric_limits<double>::infinity();
        none.feature = f;
        return none;
    }
    const bool categorical = data.is_categorical[f];
    FeatureSums fs = ctx.leaf_var_shrink > 0.0 ? feature_sums<true>(ctx, f, nb, values, categorical)
                                               : feature_sums<false>(ctx, f, nb, values, categorical);
    return categorical ? categorical_feature(ctx, f, nb, fs) : numeric_feature(ctx, f, nb, fs);
}

}  // namespace

LevelSplit eval_oblivious_feature(const ObliviousLevel& ctx, uint64_t f,
                                  std::span<const double> grad) {
    return feature_level_split(ctx, f, gather_level(ctx, grad));
}

LevelSplit eval_oblivious_level(const ObliviousLevel& ctx, std::span<const double> grad) {
    const std::span<const uint64_t> features = ctx.candidate_features;
    const LevelValues values = gather_level(ctx, grad);
    auto fold = [&](std::size_t lo, std::size_t hi) {
        LevelSplit best;
        for (std::size_t i = lo; i < hi; ++i)
            best = better(std::move(best), feature_level_split(ctx, features[i], values));
        return best;
    };
    if (!ctx.parallel) return fold(0, features.size());
    // One feature per task: chunk boundaries never depend on the thread
    // count, and partial results combine left to right.
    return platform::parallel_reduce<LevelSplit>(features.size(), 1, LevelSplit{}, fold, better);
}

bool oblivious_level_parallel(uint64_t n_candidates, uint64_t n_rows) {
    return n_candidates >= kParallelMinFeatures && n_candidates * n_rows >= kParallelMinWork;
}

}  // namespace korvane
