#include "split/honest_split_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "split/holdout_split.hpp"

namespace korvane {

namespace {

// Numeric features counted together from the row-major bins: 16 bins are
// 32 bytes of a row, and the block's 48 sums stay in the first-level cache.
// Blocks start at multiples of 16; the last few features take blocks of 8,
// 4, 2 and 1.
constexpr uint64_t kBlockFeatures = 16;
// A scan thread takes at least this many histogram slots (features x
// max_bins, some 8k slots take about as long as waking a worker).
constexpr uint64_t kScanSlotsPerThread = 1 << 13;
// A counting thread takes at least this many (feature, honest row) pairs.
constexpr uint64_t kRowPairsPerThread = 1 << 17;
// Rows ahead whose bins are prefetched: the honest rows sit at random
// places of the row-major matrix.
constexpr std::size_t kPrefetchRows = 8;

// What the count does with a feature id.
enum : uint8_t { kIdle = 0, kInBlock = 1, kAlone = 2 };

// A task: a block of numeric features (its first id and width) or one
// feature counted alone.
struct Task {
    uint64_t first = 0;
    uint64_t width = 0;  // 0: the feature alone
};

uint64_t encode(Task t) { return t.first << 5 | t.width; }
Task decode(uint64_t v) { return Task{v >> 5, v & 31u}; }

bool has_row_major(const BinnedData& d) {
    return !d.row_major_bins.empty() && d.row_major_bins.size() == d.n_features * d.n_rows;
}

// Left and missing sums of the numeric features first .. first+W-1 over the
// honest rows, from the row-major bins. Branch-free: a row not on a side
// adds +0.0 (its bits masked off), which leaves a sum that started at +0.0
// as it was, so every sum equals the per-feature walk's. A missing row never
// passes the threshold (capped below MISSING_BIN) and goes left by its mask.
template <std::size_t W>
void block_sums(const uint16_t* bins, uint64_t stride, std::span<const uint32_t> rows,
                const double* grad, const double* hess, HonestSearchScratch& s, uint64_t first) {
    double gl[W] = {}, hl[W] = {}, hm[W] = {};
    uint16_t threshold[W];
    uint64_t missing_left[W];
    for (std::size_t k = 0; k < W; ++k) {
        threshold[k] = s.threshold[first + k];
        missing_left[k] = s.missing_left[first + k];
    }
    const uint16_t* base = bins + first;
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kPrefetchRows < n) __builtin_prefetch(base + uint64_t(rows[i + kPrefetchRows]) * stride);
        const uint16_t* b = base + uint64_t(rows[i]) * stride;
        const uint64_t g = std::bit_cast<uint64_t>(grad[i]);
        const uint64_t h = std::bit_cast<uint64_t>(hess[i]);
        for (std::size_t k = 0; k < W; ++k) {
            const uint64_t missing = uint64_t{0} - uint64_t{b[k] == MISSING_BIN};
            const uint64_t left = (uint64_t{0} - uint64_t{b[k] <= threshold[k]}) | (missing & missing_left[k]);
            gl[k] += std::bit_cast<double>(g & left);
            hl[k] += std::bit_cast<double>(h & left);
            hm[k] += std::bit_cast<double>(h & missing);
        }
    }
    for (std::size_t k = 0; k < W; ++k) {
        if (s.state[first + k] != kInBlock) continue;
        s.left_grad[first + k] = gl[k];
        s.left_hess[first + k] = hl[k];
        s.missing_hess[first + k] = hm[k];
    }
}

void run_block(Task t, const uint16_t* bins, uint64_t stride, std::span<const uint32_t> rows,
               const double* grad, const double* hess, HonestSearchScratch& s) {
    switch (t.width) {
        case 16: return block_sums<16>(bins, stride, rows, grad, hess, s, t.first);
        case 8: return block_sums<8>(bins, stride, rows, grad, hess, s, t.first);
        case 4: return block_sums<4>(bins, stride, rows, grad, hess, s, t.first);
        case 2: return block_sums<2>(bins, stride, rows, grad, hess, s, t.first);
        default: return block_sums<1>(bins, stride, rows, grad, hess, s, t.first);
    }
}

// One feature's walk (categorical splits, or every feature without the
// row-major bins): bin of honest row i at column[rows[i] * stride].
void feature_alone(const SplitCandidate& c, const uint16_t* column, uint64_t stride,
                   std::span<const uint32_t> rows, const double* grad, const double* hess,
                   HonestSearchScratch& s) {
    auto row = [&](std::size_t i) {
        return RowOnFeature{column[uint64_t(rows[i]) * stride], grad[i], hess[i]};
    };
    const SideSums sums = side_sums(rows.size(), row, static_cast<uint16_t>(c.bin),
                                    c.missing_goes_left, c.is_cat_split, c.cat_left_mask);
    s.left_grad[c.feature] = sums.GL;
    s.left_hess[c.feature] = sums.HL;
    s.missing_hess[c.feature] = sums.Hm;
}

// Threads for `work` units when one thread should take at least `per_thread`.
std::size_t threads_for(uint64_t work, uint64_t per_thread) {
    return static_cast<std::size_t>(std::max<uint64_t>(work / per_thread, 1));
}

// Step 1: each feature's best histogram split (the empty candidate unless
// its training gain is positive and finite).
void scan_features(const HonestSearchSettings& st, const HonestSearchNode& node,
                   std::span<const uint64_t> features, std::span<SplitCandidate> out) {
    const uint64_t slots = features.size() * node.hist->max_bins;
    platform::parallel_for_capped(
        0, features.size(), 1, threads_for(slots, kScanSlotsPerThread),
        [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                out[i] = hist_feature_split_training(
                    features[i], st.column_map, *node.hist, *st.data, st.monotone, node.grad_sum,
                    node.hess_sum, st.lambda_reg, st.gamma, st.min_child_weight,
                    st.random_strength, node.seed, st.cat_smooth, st.gain_penalty);
        });
}

// The honest rows' gradients and hessians in node order, so the counting
// tasks read them as streams.
void gather_honest_values(const HonestSearchSettings& st, std::span<const uint32_t> rows,
                          HonestSearchScratch& s) {
    const uint64_t limit = std::min<uint64_t>({st.data->n_rows, st.grad.size(), st.hess.size()});
    s.grad.resize(rows.size());
    s.hess.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const uint32_t r = rows[i];
        if (r >= limit) throw std::logic_error("honest split search: row beyond the data");
        s.grad[i] = st.grad[r];
        s.hess[i] = st.hess[r];
    }
}

// Marks each candidate's feature with how it is counted and sets its test;
// returns the number of features to count.
uint64_t plan_features(const BinnedData& data, std::span<const SplitCandidate> candidates,
                       bool row_major, HonestSearchScratch& s) {
    const uint64_t nf = data.n_features;
    s.state.assign(nf, kIdle);
    s.owner.resize(nf);
    s.threshold.resize(nf);
    s.missing_left.resize(nf);
    s.left_grad.resize(nf);
    s.left_hess.resize(nf);
    s.missing_hess.resize(nf);
    uint64_t counted = 0;
    for (const SplitCandidate& c : candidates) {
        if (!(c.gain > 0.0) || s.state[c.feature] != kIdle) continue;
        check_scored_feature(data, c.feature);
        ++counted;
        s.owner[c.feature] = static_cast<uint32_t>(&c - candidates.data());
        s.state[c.feature] = row_major && !c.is_cat_split ? kInBlock : kAlone;
        const uint16_t t = static_cast<uint16_t>(c.bin);
        s.threshold[c.feature] = std::min<uint16_t>(t, MISSING_BIN - 1);
        s.missing_left[c.feature] = c.missing_goes_left ? ~uint64_t{0} : 0;
    }
    return counted;
}

// The tasks in feature order: a block where one of its features is counted
// in blocks, then each feature counted alone.
void plan_tasks(uint64_t nf, HonestSearchScratch& s) {
    s.tasks.clear();
    uint64_t first = 0;
    for (uint64_t width = kBlockFeatures; width > 0; width /= 2) {
        for (; first + width <= nf; first += width) {
            const auto begin = s.state.begin() + static_cast<std::ptrdiff_t>(first);
            if (std::find(begin, begin + static_cast<std::ptrdiff_t>(width), uint8_t{kInBlock}) !=
                begin + static_cast<std::ptrdiff_t>(width))
                s.tasks.push_back(encode(Task{first, width}));
        }
    }
    for (uint64_t f = 0; f < nf; ++f)
        if (s.state[f] == kAlone) s.tasks.push_back(encode(Task{f, 0}));
}

// Step 2: the left and missing sums of every feature with a positive
// training gain, over the honest rows, into scratch (by feature id).
void count_honest_rows(const HonestSearchSettings& st, const HonestSearchNode& node,
                       std::span<const SplitCandidate> candidates, uint64_t counted,
                       HonestSearchScratch& s) {
    const BinnedData& data = *st.data;
    const bool row_major = has_row_major(data);
    gather_honest_values(st, node.honest_rows, s);
    plan_tasks(data.n_features, s);
    const std::span<const uint32_t> rows = node.honest_rows;
    const uint64_t work = counted * rows.size();
    platform::parallel_for_capped(
        0, s.tasks.size(), 1, threads_for(work, kRowPairsPerThread),
        [&](std::size_t lo, std::size_t hi) {
            for (std::size_t t = lo; t < hi; ++t) {
                const Task task = decode(s.tasks[t]);
                if (task.width > 0)
                    run_block(task, data.row_major_bins.data(), data.n_features, rows,
                              s.grad.data(), s.hess.data(), s);
                else if (row_major)
                    feature_alone(candidates[s.owner[task.first]], data.row_major_bins.data() + task.first,
                                  data.n_features, rows, s.grad.data(), s.hess.data(), s);
                else
                    feature_alone(candidates[s.owner[task.first]], data.bin_indices.data() + task.first * data.n_rows,
                                  1, rows, s.grad.data(), s.hess.data(), s);
            }
        });
}

}  // namespace

std::span<SplitCandidate> honest_feature_splits(const HonestSearchSettings& st,
                                                const HonestSearchNode& node,
                                                std::span<const uint64_t> features,
                                                HonestSearchScratch& s) {
    if (st.data == nullptr || node.hist == nullptr)
        throw std::invalid_argument("honest split search: no data or histogram");
    s.candidates.resize(features.size());
    std::span<SplitCandidate> out(s.candidates);
    scan_features(st, node, features, out);
    // Without two honest rows and min_child_weight of their hessian no
    // honest gain can be formed: every one counts as 0.
    const bool walk = rows_can_be_scored(node.honest_rows.size(), node.honest_hess_sum,
                                         st.min_child_weight);
    if (walk) {
        const uint64_t counted = plan_features(*st.data, out, has_row_major(*st.data), s);
        if (counted > 0) count_honest_rows(st, node, out, counted, s);
    }
    for (SplitCandidate& c : out) {
        if (!(c.gain > 0.0)) continue;
        const uint64_t f = c.feature;
        const double h = walk ? split_gain_from_sums(*st.data, f, node.honest_grad_sum,
                                                     node.honest_hess_sum, s.left_grad[f],
                                                     s.left_hess[f], s.missing_hess[f],
                                                     st.lambda_reg, st.gamma,
                                                     st.min_child_weight, st.gain_penalty)
                              : -std::numeric_limits<double>::infinity();
        c.gain = combine_honest_gain(c.gain, h, st.honest_gain_mode);
    }
    return out;
}

SplitCandidate best_honest_split(const HonestSearchSettings& st, const HonestSearchNode& node,
                                 std::span<const uint64_t> features, HonestSearchScratch& s) {
    SplitCandidate best = empty_split_candidate();
    for (SplitCandidate& c : honest_feature_splits(st, node, features, s))
        if (c.gain > best.gain) best = std::move(c);
    return best;
}

}  // namespace korvane
