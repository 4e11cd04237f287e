#include "split/extra_trees_split.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/parallel.hpp"
#include "split/histogram.hpp"
#include "split/split_gain.hpp"

namespace korvane {

namespace {

// Odd 64-bit mixing constants of the draw hashes.
constexpr uint64_t kMixA = 0x517CC1B727220A95ull;
constexpr uint64_t kMixB = 0x9FB21C651E98DF25ull;
constexpr uint64_t kMixC = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMixD = 0xD1B54A32D192ED03ull;

// Below this many candidates, or rows x candidates, the search stays
// serial; a parallel task draws for a few features with its own scratch.
// The work bar is high: each feature costs one pass over the node's rows
// and a thread region per node pays only on large nodes.
constexpr uint64_t kParallelMinFeatures = 4;
constexpr uint64_t kParallelMinWork = 2000000;
constexpr std::size_t kFeaturesPerTask = 2;

// Smoothing weight of the category order: ten units of hessian at the
// node's mean gradient ratio.
constexpr double kCatPriorWeight = 10.0;

// The gain of one drawn partition: Newton gain without L1 (the parent term
// of the whole node), the pessimism shrink over the draws, the missing
// mass penalty.
struct DrawScore {
    double G, H, lambda, gamma, pessimism_strength, missing_penalty;

    double operator()(double GL, double HL, double GR, double HR) const {
        double g = newton_gain(G, H, GL, HL, GR, HR, lambda, 0.0, gamma);
        g = pessimism_shrink(g, HL, HR, H, lambda, pessimism_strength);
        return g - missing_penalty;
    }
};

// Child value -G / (lambda + H), for the monotone test.
double child_value(double G, double H, double lambda) { return -G / (lambda + H); }

bool monotone_ok(int8_t c, double GL, double HL, double GR, double HR, double lambda) {
    if (c == 0) return true;
    const double wl = child_value(GL, HL, lambda), wr = child_value(GR, HR, lambda);
    return c > 0 ? wl <= wr : wl >= wr;
}

struct NodeInput {
    double G, H, lambda, gamma, mcw, pessimism;
    uint64_t n_features;
};

void numeric_draws(const NodeInput& in, uint64_t f, uint64_t position, uint64_t seed, int8_t c,
                   std::span<const double> sg, std::span<const double> sh, double Gm, double Hm,
                   SplitCandidate& best) {
    const uint64_t n = sg.size();
    std::vector<uint64_t> thresholds;
    for (uint64_t t = 0; t + 1 < n; ++t)
        if (sh[t] > 0.0 || sh[t + 1] > 0.0) thresholds.push_back(t);
    if (thresholds.empty()) return;
    const uint64_t k = std::min<uint64_t>(thresholds.size(), kExtraTreesDraws);
    const double Gnm = in.G - Gm, Hnm = in.H - Hm;
    const DrawScore score{in.G, in.H, in.lambda, in.gamma,
                          pessimism_strength(in.pessimism, in.n_features, k),
                          missing_mass_penalty(in.H, Hm)};
    for (uint64_t j = 0; j < k; ++j) {
        const uint64_t t = thresholds[extra_trees_threshold_index(position, seed, j, thresholds.size())];
        double GL = 0.0, HL = 0.0;
        for (uint64_t b = 0; b <= t; ++b) {
            GL += sg[b];
            HL += sh[b];
        }
        const double GR = Gnm - GL, HR = Hnm - HL;
        for (bool missing_left : {true, false}) {
            const double gl = missing_left ? GL + Gm : GL, hl = missing_left ? HL + Hm : HL;
            const double gr = missing_left ? GR : GR + Gm, hr = missing_left ? HR : HR + Hm;
            if (!(hl >= in.mcw && hr >= in.mcw)) continue;
            if (!monotone_ok(c, gl, hl, gr, hr, in.lambda)) continue;
            const double g = score(gl, hl, gr, hr);
            if (std::isfinite(g) && g > best.gain) {
                best = empty_split_candidate(f);
                best.gain = g;
                best.bin = t;
                best.missing_goes_left = missing_left;
            }
        }
    }
}

void categorical_draws(const NodeInput& in, uint64_t f, uint64_t position, uint64_t seed,
                       std::span<const double> sg, std::span<const double> sh, double Gm,
                       double Hm, SplitCandidate& best) {
    std::vector<CategoryStat> cats = category_list(sg.data(), sh.data(), sg.size());
    if (cats.size() < 2) return;
    const double Gnm = in.G - Gm, Hnm = in.H - Hm;
    const double prior = Hnm > 1e-10 ? Gnm / Hnm : 0.0;
    sort_extra_trees_cat_stats(cats, prior);
    const uint64_t count = cats.size();
    const uint64_t k = std::min<uint64_t>(count - 1, kExtraTreesDraws);
    const DrawScore score{in.G, in.H, in.lambda, in.gamma,
                          pessimism_strength(in.pessimism, in.n_features, k),
                          missing_mass_penalty(in.H, Hm)};
    for (uint64_t cut = 0; cut < k; ++cut) {
        const uint64_t m = extra_trees_cut_size(position, seed, cut, count);
        double GL = 0.0, HL = 0.0;
        for (uint64_t i = 0; i < m; ++i) {
            GL += cats[i].grad_sum;
            HL += cats[i].hess_sum;
        }
        // Missing rows always go left.
        const double gl = GL + Gm, hl = HL + Hm, gr = Gnm - GL, hr = Hnm - HL;
        if (!(hl >= in.mcw && hr >= in.mcw)) continue;
        const double g = score(gl, hl, gr, hr);
        if (!(std::isfinite(g) && g > best.gain)) continue;
        best = empty_split_candidate(f);
        best.gain = g;
        best.is_cat_split = true;
        best.missing_goes_left = true;
        uint64_t top = 0;
        for (uint64_t i = 0; i < m; ++i) top = std::max(top, cats[i].bin);
        best.cat_left_mask.assign(top / 64 + 1, 0);
        for (uint64_t i = 0; i < m; ++i)
            best.cat_left_mask[cats[i].bin / 64] |= uint64_t{1} << (cats[i].bin % 64);
    }
}

}  // namespace

uint64_t extra_trees_threshold_index(uint64_t position, uint64_t seed, uint64_t draw,
                                     uint64_t n_thresholds) {
    const uint64_t h = (position + seed * kMixA + draw * kMixB) * kMixC;
    return (h >> 33) % n_thresholds;
}

uint64_t extra_trees_cut_size(uint64_t position, uint64_t seed, uint64_t cut,
                              uint64_t n_categories) {
    const uint64_t h = (position + seed * kMixC + cut * kMixD) * kMixA;
    return 1 + (h >> 33) % (n_categories - 1);
}

void sort_extra_trees_cat_stats(std::vector<CategoryStat>& stats, double prior) {
    auto key = [prior](const CategoryStat& s) {
        return (s.grad_sum + kCatPriorWeight * prior) / (s.hess_sum + kCatPriorWeight);
    };
    // A NaN key compares false both ways, which a stable sort could mix
    // with the other keys inconsistently; rank NaN keys after every number.
    std::stable_sort(stats.begin(), stats.end(), [&](const CategoryStat& a, const CategoryStat& b) {
        const double ka = key(a), kb = key(b);
        if (std::isnan(ka)) return false;
        if (std::isnan(kb)) return true;
        return ka < kb;
    });
}

SplitCandidate best_split_extra_trees(const BinnedData& data, std::span<const double> grad,
                                      std::span<const double> hess,
                                      std::span<const uint32_t> rows, double node_grad_sum,
                                      double node_hess_sum, double lambda_reg, double gamma,
                                      double min_child_weight, std::span<const uint64_t> features,
                                      std::span<double> scratch_grad,
                                      std::span<double> scratch_hess, uint64_t seed,
                                      std::span<const int8_t> monotone) {
    const NodeInput in{node_grad_sum,    node_hess_sum,        lambda_reg,     gamma,
                       min_child_weight, data.split_pessimism, data.n_features};
    // Features at positions [lo, hi) folded into the best so far: a draw
    // replaces it only when strictly better.
    auto fold = [&](std::size_t lo, std::size_t hi, std::span<double> sg_all, std::span<double> sh_all) {
        SplitCandidate best = empty_split_candidate(0);
        for (uint64_t p = lo; p < hi; ++p) {
            const uint64_t f = features[p];
            if (f >= data.n_features) continue;
            const bool categorical = data.is_categorical[f];
            if (categorical ? data.bin_edges[f].empty() : data.bin_edges[f].size() < 2) continue;
            const uint64_t n = feature_slot_count(data, f);
            if (sg_all.size() < n || sh_all.size() < n)
                throw std::logic_error("extra-trees search: scratch shorter than the feature's bins");
            std::span<double> sg = sg_all.first(n), sh = sh_all.first(n);
            std::fill(sg.begin(), sg.end(), 0.0);
            std::fill(sh.begin(), sh.end(), 0.0);
            double Gm = 0.0, Hm = 0.0;
            accumulate_bins_with_missing(
                std::span<const uint16_t>(data.bin_indices.data() + f * data.n_rows, data.n_rows),
                grad, hess, rows, sg, sh, Gm, Hm);
            if (categorical) {
                categorical_draws(in, f, p, seed, sg, sh, Gm, Hm, best);
            } else {
                const int8_t c = f < monotone.size() ? monotone[f] : int8_t{0};
                numeric_draws(in, f, p, seed, c, sg, sh, Gm, Hm, best);
            }
        }
        return best;
    };
    const uint64_t work = static_cast<uint64_t>(rows.size()) * features.size();
    if (features.size() < kParallelMinFeatures || work < kParallelMinWork)
        return fold(0, features.size(), scratch_grad, scratch_hess);
    // Fixed chunks of features, each task with its own scratch, combined
    // left to right: the serial result whatever the thread count.
    const std::size_t len = scratch_grad.size();
    return platform::parallel_reduce<SplitCandidate>(
        features.size(), kFeaturesPerTask, empty_split_candidate(0),
        [&](std::size_t lo, std::size_t hi) {
            std::vector<double> sg(len, 0.0), sh(len, 0.0);
            return fold(lo, hi, sg, sh);
        },
        [](SplitCandidate a, SplitCandidate b) { return b.gain > a.gain ? std::move(b) : std::move(a); });
}

}  // namespace korvane
