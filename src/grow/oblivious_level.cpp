// Scoring one level of an oblivious tree: per block of features, per-node
// bin sums of the level's rows in one row pass, then every threshold (or
// category cut) of each feature scored as the sum of the nodes' gains.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "grow/grow_oblivious.hpp"
#include "grow/node_steps.hpp"
#include "grow/oblivious_sums.hpp"
#include "platform/parallel.hpp"
#include "split/categorical_missing_side.hpp"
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
// A block's sums stay within this many doubles (4 MiB, about a core's share
// of the last-level cache), so deep levels of many nodes take narrower
// blocks.
constexpr uint64_t kBlockBudget = uint64_t{1} << 19;

using Lanes = double __attribute__((vector_size(16)));
using Mask = int64_t __attribute__((vector_size(16)));

// Sums of gradient, hessian, squared gradient and row count.
struct Moments {
    double g = 0.0, h = 0.0, s = 0.0, c = 0.0;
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

// A slot of `width` values as Moments (the squares and counts are 0 when
// the sums leave them out).
Moments slot_moments(const double* s, uint64_t width) {
    return width == 4 ? Moments{s[0], s[1], s[2], s[3]} : Moments{s[0], s[1], 0.0, 0.0};
}

// What every feature of one scoring of a level shares.
struct LevelWork {
    const ObliviousLevel& ctx;
    std::vector<uint64_t> participants;
    std::vector<double> own_values;
    LevelRows rows;
    SplitScoreSettings st;
    // No setting beyond the Newton gain applies to a numeric cut (and the
    // sums hold g and h only).
    bool plain = false;

    LevelWork(const LevelWork&) = delete;
    LevelWork& operator=(const LevelWork&) = delete;
    // `gathered`: the level's values under the gradients, or empty to
    // gather them from `grad`.
    LevelWork(const ObliviousLevel& c, std::span<const double> grad, std::span<const double> gathered = {})
        : ctx(c) {
        for (uint64_t k = 0; k < c.nodes.size(); ++k)
            if (c.nodes[k].end - c.nodes[k].start >= 2) participants.push_back(k);
        const uint64_t width = oblivious_value_width(c.leaf_var_shrink);
        if (gathered.empty()) {
            gather_level_values(c.rows, grad, c.hess, width, own_values);
            gathered = own_values;
        }
        rows = LevelRows{c.data, c.rows, c.nodes, participants, gathered, width};
        st = split_score_settings(*c.data, c.lambda, c.l1_reg, c.gamma, c.gain_penalty, 0.0, c.seed);
        plain = width == 2 && !(st.gain_penalty > 0.0) && !(st.split_pessimism > 0.0) &&
                !(st.split_contrast_penalty > 0.0);
    }
};

// One node's gain for a partition: the shared scoring rules without the
// missing-mass penalty or noise, then the signal shrinkage.
double node_gain(const LevelWork& w, const SplitSite& site, const ObliviousNode& total,
                 const Moments& l, const Moments& r) {
    const ObliviousLevel& ctx = w.ctx;
    PartitionSums ps{total.G, total.H, l.g, l.h, r.g, r.h};
    double g = split_score(w.st, ps, site);
    if (g > 0.0 && ctx.leaf_var_shrink > 0.0) {
        std::optional<double> factor =
            shrunk_split_gain(total.G, total.H, total.S, total.n, l.g, l.h, l.s, l.c, r.g, r.h,
                              r.s, r.c, ctx.lambda, ctx.l1_reg, ctx.mcw, ctx.leaf_var_shrink);
        g *= factor.value_or(1.0);
    }
    return g;
}

// Adds each participant's gain for one cut (left sums from `left_of`,
// missing sums from `missing_of`) in both missing directions to gains[0]
// (missing left) and gains[1], participant by participant.
template <class LeftOf, class MissingOf>
void add_cut_gains(const LevelWork& w, SplitSite site, LeftOf&& left_of, MissingOf&& missing_of,
                   double gains[2]) {
    const ObliviousLevel& ctx = w.ctx;
    for (int d = 0; d < 2; ++d) {
        site.missing_left = d == 0;
        double sum = 0.0;
        for (uint64_t i = 0; i < w.participants.size(); ++i) {
            const ObliviousNode& total = ctx.nodes[w.participants[i]];
            Moments l = left_of(i);
            if (d == 0) l += missing_of(i);
            const Moments r = minus(total, l);
            if (!(l.h >= ctx.mcw && r.h >= ctx.mcw)) continue;
            sum += node_gain(w, site, total, l, r);
        }
        gains[d] = sum;
    }
}

// One node's Newton gains at thresholds first, first + 1, ..., first + n - 1
// for one missing direction, added to out[0 .. n). A node failing the
// hessian test adds +0.0, which leaves a level sum (never -0.0, as it
// starts at +0.0) as skipping it would. The road of plain gains: no gain
// adjustment applies and the sums hold g and h only.
template <bool kMissingLeft, bool kL1>
void add_plain_gains(const LevelWork& w, const ObliviousNode& total, const double* row, uint64_t missing,
                     uint64_t first, uint64_t n, double* out) {
    const double lambda = w.st.lambda_reg, gamma = w.st.gamma, mcw = w.ctx.mcw;
    // T is the identity without L1.
    const double l1 = kL1 ? w.st.l1_reg : 0.0;
    const double G = total.G, H = total.H;
    const double mg = row[2 * missing], mh = row[2 * missing + 1];
    const double* prefix = row + 2 * first;
    uint64_t q = 0;
    if constexpr (!kL1) {
        // Two thresholds at a time, lane by lane the operations of
        // newton_gain in its order (the parent term is the same for both).
        const double parent = G * G / (H + lambda);
        for (; q + 2 <= n; q += 2) {
            Lanes a, b;
            std::memcpy(&a, prefix + 2 * q, sizeof a);      // g, h of threshold q
            std::memcpy(&b, prefix + 2 * q + 2, sizeof b);  // g, h of q + 1
            Lanes lg = Lanes{a[0], b[0]}, lh = Lanes{a[1], b[1]};
            if constexpr (kMissingLeft) {
                lg += mg;
                lh += mh;
            }
            const Lanes rg = G - lg, rh = H - lh;
            const Mask ok = (lh >= mcw) & (rh >= mcw);
            const Lanes g = (lg * lg / (lh + lambda) + rg * rg / (rh + lambda) - parent) * 0.5 - gamma;
            // A failing node adds +0.0: its bits masked off.
            Mask bits;
            std::memcpy(&bits, &g, sizeof bits);
            bits &= ok;
            Lanes kept;
            std::memcpy(&kept, &bits, sizeof kept);
            out[q] += kept[0];
            out[q + 1] += kept[1];
        }
    }
    for (; q < n; ++q) {
        double lg = prefix[2 * q], lh = prefix[2 * q + 1];
        if constexpr (kMissingLeft) {
            lg += mg;
            lh += mh;
        }
        const double rg = G - lg, rh = H - lh;
        const bool ok = lh >= mcw && rh >= mcw;
        const double g = newton_gain(G, H, lg, lh, rg, rh, lambda, l1, gamma);
        out[q] += ok ? g : 0.0;
    }
}

// add_plain_gains for a node of few rows, whose prefix sums stay the same
// over most thresholds: a gain is computed only where they change, the
// same inputs giving the same bits.
template <bool kMissingLeft>
void add_sparse_plain_gains(const LevelWork& w, const ObliviousNode& total, const double* row, uint64_t missing,
                            uint64_t first, uint64_t n, double* out) {
    const double lambda = w.st.lambda_reg, l1 = w.st.l1_reg, gamma = w.st.gamma, mcw = w.ctx.mcw;
    const double G = total.G, H = total.H;
    const double mg = row[2 * missing], mh = row[2 * missing + 1];
    const double* prefix = row + 2 * first;
    bool have = false;
    uint64_t seen[2] = {0, 0};
    double gain = 0.0;
    for (uint64_t q = 0; q < n; ++q) {
        uint64_t bits[2];
        std::memcpy(bits, prefix + 2 * q, sizeof bits);
        if (!have || bits[0] != seen[0] || bits[1] != seen[1]) {
            have = true;
            seen[0] = bits[0];
            seen[1] = bits[1];
            double lg = prefix[2 * q], lh = prefix[2 * q + 1];
            if constexpr (kMissingLeft) {
                lg += mg;
                lh += mh;
            }
            const double rg = G - lg, rh = H - lh;
            const bool ok = lh >= mcw && rh >= mcw;
            gain = ok ? newton_gain(G, H, lg, lh, rg, rh, lambda, l1, gamma) : 0.0;
        }
        out[q] += gain;
    }
}

template <bool kL1>
void add_plain_node_gains(const LevelWork& w, const ObliviousNode& total, const double* row, uint64_t missing,
                          uint64_t first, uint64_t n, double* left, double* right) {
    // A node of fewer rows than thresholds changes its prefix at most once
    // a row.
    if (total.end - total.start < n) {
        add_sparse_plain_gains<true>(w, total, row, missing, first, n, left);
        add_sparse_plain_gains<false>(w, total, row, missing, first, n, right);
        return;
    }
    add_plain_gains<true, kL1>(w, total, row, missing, first, n, left);
    add_plain_gains<false, kL1>(w, total, row, missing, first, n, right);
}

// One feature's part of a block's sums.
struct FeatureSums {
    double* sums = nullptr;  // participant i's slots from sums + i * stride
    uint64_t stride = 0;
    uint64_t nb = 0;
    uint64_t missing = 0;  // slot of the missing rows
};

LevelSplit numeric_feature(const LevelWork& w, uint64_t f, const FeatureSums& fs, double* gains) {
    double* sums = fs.sums;
    const uint64_t stride = fs.stride, nb = fs.nb;
    const ObliviousLevel& ctx = w.ctx;
    const uint64_t W = w.rows.width, n_part = w.participants.size();
    LevelSplit best;
    best.feature = f;
    // Prefix sums along the bins, per participant.
    for (uint64_t i = 0; i < n_part; ++i) {
        double* row = sums + i * stride;
        for (uint64_t b = 1; b < nb; ++b)
            for (uint64_t c = 0; c < W; ++c) row[b * W + c] += row[(b - 1) * W + c];
    }
    uint64_t first = 0, last = nb - 2;
    if (ctx.extra_trees) {
        double total_h = 0.0;
        for (uint64_t i = 0; i < n_part; ++i) total_h += sums[i * stride + (nb - 1) * W + 1];
        if (!(total_h > 0.0)) return best;
        const uint64_t h = (ctx.seed * kExtraMixA + f + ctx.level) * kExtraMixB;
        first = last = (h >> 33) % (nb - 1);
    }
    // The level gains of missing-left cuts, then of missing-right ones.
    const uint64_t n_cuts = last - first + 1;
    double* left = gains;
    double* right = gains + n_cuts;
    std::fill(gains, gains + 2 * n_cuts, 0.0);
    if (w.plain) {
        const bool l1 = w.st.l1_reg > 0.0;
        for (uint64_t i = 0; i < n_part; ++i) {
            const ObliviousNode& total = ctx.nodes[w.participants[i]];
            const double* row = sums + i * stride;
            if (l1)
                add_plain_node_gains<true>(w, total, row, fs.missing, first, n_cuts, left, right);
            else
                add_plain_node_gains<false>(w, total, row, fs.missing, first, n_cuts, left, right);
        }
    } else {
        SplitSite site;
        site.feature = f;
        site.n_points = std::max<uint64_t>(nb - 1, 1);
        for (uint64_t t = first; t <= last; ++t) {
            site.k = t;
            double both[2];
            add_cut_gains(
                w, site, [&](uint64_t i) { return slot_moments(sums + i * stride + t * W, W); },
                [&](uint64_t i) { return slot_moments(sums + i * stride + fs.missing * W, W); }, both);
            left[t - first] = both[0];
            right[t - first] = both[1];
        }
    }
    for (uint64_t t = first; t <= last; ++t) {
        for (int d = 0; d < 2; ++d) {
            const double g = (d == 0 ? left : right)[t - first];
            if (g > best.gain) {
                best.gain = g;
                best.bin = t;
                best.missing_goes_left = d == 0;
            }
        }
    }
    return best;
}

LevelSplit categorical_feature(const LevelWork& w, uint64_t f, const FeatureSums& fs, double* totals) {
    const double* sums = fs.sums;
    const uint64_t stride = fs.stride, nb = fs.nb;
    const ObliviousLevel& ctx = w.ctx;
    const uint64_t W = w.rows.width, n_part = w.participants.size();
    LevelSplit best;
    best.feature = f;
    oblivious_category_totals(w.rows, f, nb, {totals, nb}, {totals + nb, nb});
    const std::vector<CategoryStat> stats = category_list(totals, totals + nb, nb);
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
    std::vector<Moments> prefix;
    for (const auto& order : orderings) {
        const uint64_t len = order.size();
        const std::vector<bool> flags = coarse_bin_groups(order, data.cat_prototype_bins);
        const uint64_t c = static_cast<uint64_t>(std::count(flags.begin(), flags.end(), true));
        prefix.assign(n_part * len, Moments{});
        for (uint64_t i = 0; i < n_part; ++i) {
            Moments run;
            for (uint64_t j = 0; j < len; ++j) {
                run += slot_moments(sums + i * stride + order[j].bin * W, W);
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
            add_cut_gains(
                w, site, [&](uint64_t i) { return prefix[i * len + p]; },
                [&](uint64_t i) { return slot_moments(sums + i * stride + fs.missing * W, W); }, gains);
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
    if (best.is_cat_split) {
        // As in the node-wise scan: a level without missing mass sends
        // missing values (and unseen codes) to its heavier side.
        Moments missing;
        for (uint64_t i = 0; i < n_part; ++i) missing += slot_moments(sums + i * stride + fs.missing * W, W);
        double left_h = 0.0;
        for (const CategoryStat& c : stats) {
            const uint64_t word = c.bin / 64;
            if (word < best.cat_left_mask.size() && ((best.cat_left_mask[word] >> (c.bin % 64)) & 1u))
                left_h += c.hess_sum;
        }
        best.missing_goes_left = categorical_missing_side(best.missing_goes_left, missing.g, missing.h, left_h, sh);
    }
    return best;
}

// Keeps `b` only when strictly better: ties keep the earlier feature and
// NaN never wins.
LevelSplit better(LevelSplit a, LevelSplit b) { return b.gain > a.gain ? std::move(b) : std::move(a); }

// A run of candidates [lo, hi) scored from one row pass: numeric features of
// >= 2 bins, or a single other feature.
struct Block {
    std::size_t lo = 0, hi = 0;
};

uint64_t sums_per_feature(const LevelWork& w, uint64_t f) {
    return oblivious_block_layout(w.rows, std::span<const uint64_t>(&f, 1)).size;
}

// The candidate list cut into blocks of at most `width` numeric features
// (fewer when their sums would pass the budget). The cut changes no sum.
std::vector<Block> feature_blocks(const LevelWork& w, uint64_t width) {
    const BinnedData& data = *w.ctx.data;
    const std::span<const uint64_t> features = w.ctx.candidate_features;
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < features.size();) {
        const uint64_t f = features[i];
        Block b{i, i + 1};
        if (!data.is_categorical[f] && feature_slot_count(data, f) >= 2) {
            uint64_t size = sums_per_feature(w, f);
            while (b.hi < features.size() && b.hi - b.lo < width) {
                const uint64_t g = features[b.hi];
                if (data.is_categorical[g] || feature_slot_count(data, g) < 2) break;
                const uint64_t more = sums_per_feature(w, g);
                if (size + more > kBlockBudget) break;
                size += more;
                ++b.hi;
            }
        }
        blocks.push_back(b);
        i = b.hi;
    }
    return blocks;
}

LevelSplit one_bin_feature(uint64_t f) {
    LevelSplit none;
    none.gain = -std::numeric_limits<double>::infinity();
    none.feature = f;
    return none;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Time of one block's row pass and of its scoring.
struct BlockTimes {
    double sums = 0.0, scores = 0.0;
};

// The best rule among the block's features, in candidate order.
LevelSplit block_level_split(const LevelWork& w, Block block, BlockTimes* times) {
    const ObliviousLevel& ctx = w.ctx;
    const BinnedData& data = *ctx.data;
    const std::span<const uint64_t> features = ctx.candidate_features.subspan(block.lo, block.hi - block.lo);
    if (feature_slot_count(data, features[0]) < 2) return one_bin_feature(features[0]);
    const auto t0 = std::chrono::steady_clock::now();
    const BlockLayout layout = oblivious_block_layout(w.rows, features);
    uint64_t largest = 0;
    for (uint64_t j = 0; j < layout.n; ++j) largest = std::max(largest, layout.nb[j]);
    std::vector<double> buffer = ctx.buffers ? ctx.buffers->take() : std::vector<double>{};
    // After the sums: two gains per threshold, or a categorical feature's
    // per-category totals.
    if (buffer.size() < layout.size + 2 * largest) buffer.resize(layout.size + 2 * largest);
    oblivious_block_sums(w.rows, features, layout, buffer);
    const auto t1 = std::chrono::steady_clock::now();
    LevelSplit best;
    double* scratch = buffer.data() + layout.size;
    for (uint64_t j = 0; j < layout.n; ++j) {
        const FeatureSums fs{buffer.data() + layout.offset[j], layout.stride[j], layout.nb[j], layout.missing[j]};
        const uint64_t f = features[j];
        best = better(std::move(best), data.is_categorical[f] ? categorical_feature(w, f, fs, scratch)
                                                              : numeric_feature(w, f, fs, scratch));
    }
    if (ctx.buffers) ctx.buffers->give(std::move(buffer));
    if (times) {
        times->sums += std::chrono::duration<double>(t1 - t0).count();
        times->scores += seconds_since(t1);
    }
    return best;
}

LevelSplit eval_level(const ObliviousLevel& ctx, std::span<const double> grad, std::span<const double> gathered) {
    const auto t0 = std::chrono::steady_clock::now();
    const LevelWork w(ctx, grad, gathered);
    const std::size_t threads = ctx.parallel ? platform::current_threads() : 1;
    const uint64_t n = ctx.candidate_features.size();
    const uint64_t width = std::clamp<uint64_t>((n + threads - 1) / threads, 1, OBLIVIOUS_BLOCK_FEATURES);
    const std::vector<Block> blocks = feature_blocks(w, width);
    std::vector<BlockTimes> times(ctx.profile ? blocks.size() : 0);
    auto fold = [&](std::size_t lo, std::size_t hi) {
        LevelSplit best;
        for (std::size_t b = lo; b < hi; ++b)
            best = better(std::move(best), block_level_split(w, blocks[b], times.empty() ? nullptr : &times[b]));
        return best;
    };
    // One block per task: partial results combine left to right, so the
    // earliest candidate of the greatest gain wins whatever ran where.
    LevelSplit best = ctx.parallel ? platform::parallel_reduce<LevelSplit>(blocks.size(), 1, LevelSplit{}, fold, better)
                                   : fold(0, blocks.size());
    if (ctx.profile) {
        // The region's wall time, shared out by the tasks' own times.
        double sums = 0.0, scores = 0.0;
        for (const BlockTimes& t : times) {
            sums += t.sums;
            scores += t.scores;
        }
        const double wall = seconds_since(t0);
        const double share = sums + scores > 0.0 ? sums / (sums + scores) : 0.0;
        ctx.profile->histograms += wall * share;
        ctx.profile->split_search += wall * (1.0 - share);
    }
    return best;
}

}  // namespace

LevelSplit eval_oblivious_feature(const ObliviousLevel& ctx, uint64_t f,
                                  std::span<const double> grad) {
    if (feature_slot_count(*ctx.data, f) < 2) return one_bin_feature(f);
    ObliviousLevel one = ctx;
    one.candidate_features = std::span<const uint64_t>(&f, 1);
    const LevelWork w(one, grad);
    return block_level_split(w, Block{0, 1}, nullptr);
}

LevelSplit eval_oblivious_level(const ObliviousLevel& ctx, std::span<const double> grad) {
    return eval_level(ctx, grad, {});
}

LevelSplit eval_oblivious_level_gathered(const ObliviousLevel& ctx, std::span<const double> values) {
    return eval_level(ctx, {}, values);
}

bool oblivious_level_parallel(uint64_t n_candidates, uint64_t n_rows) {
    return n_candidates >= kParallelMinFeatures && n_candidates * n_rows >= kParallelMinWork;
}

}  // namespace korvane
