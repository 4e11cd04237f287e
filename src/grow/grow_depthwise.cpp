#include "grow/grow_depthwise.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/rng.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "split/split_adjust.hpp"
#include "split/split_gain.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// One node waiting on the stack: a range of the working row buffer.
struct PendingNode {
    std::optional<NodeHistogram> histogram;
    uint64_t row_start = 0;
    uint64_t row_end = 0;
    uint64_t depth = 0;
    uint64_t node = 0;
    double grad_sum = 0.0;
    double hess_sum = 0.0;
    PathPressure path_pressure;
};

// Adds the scope's wall time to *acc (nothing when acc is null).
class ScopedTimer {
public:
    explicit ScopedTimer(double* acc) : acc_(acc) {
        if (acc_) t0_ = std::chrono::steady_clock::now();
    }
    ~ScopedTimer() {
        if (acc_)
            *acc_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    double* acc_;
    std::chrono::steady_clock::time_point t0_;
};

// Node value: -T(G) / (H + (lambda + lambda / sqrt(max(n, 1)))); small
// nodes get a larger effective lambda.
double node_value(double G, double H, uint64_t n, double lambda, double l1) {
    const double nn = static_cast<double>(std::max<uint64_t>(n, 1));
    return -threshold_grad(G, l1) / (H + (lambda + lambda / std::sqrt(nn)));
}

// Features each node scans under colsample_bylevel; 0 = all of them.
uint64_t level_sample_size(double colsample_bylevel, std::size_t n_candidates) {
    if (std::isnan(colsample_bylevel) || colsample_bylevel >= 1.0) return 0;
    const double t = colsample_bylevel * static_cast<double>(n_candidates);
    return std::max<uint64_t>(1, t > 0.0 ? static_cast<uint64_t>(t) : 0);
}

// x^k by repeated squaring (k a non-negative integer).
double power_by_squaring(double x, uint64_t k) {
    double result = 1.0;
    while (k) {
        if (k & 1) result *= x;
        x *= x;
        k >>= 1;
    }
    return result;
}

uint64_t largest_slot_count(const BinnedData& data) {
    uint64_t m = 1;
    for (uint64_t f = 0; f < data.n_features; ++f) m = std::max(m, feature_slot_count(data, f));
    return m;
}

// Moves the rows that go left to the front of `rows`, keeping their order
// (a swap sweep: the right side's order follows from the swaps). Returns
// the number of left rows.
uint64_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& w,
                        const BinnedData& data) {
    std::size_t m = 0;
    auto sweep = [&](auto goes_left) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (goes_left(rows[i])) {
                std::swap(rows[m], rows[i]);
                ++m;
            }
        }
    };
    const bool plain_numeric = !w.is_oblique_split && !w.is_cat_pair_split && !w.is_cat_split;
    if (plain_numeric) {
        // The common case without the general router: one column, one test.
        const uint16_t* column = data.bin_indices.data() + w.feature * data.n_rows;
        const uint64_t bin = w.bin;
        const bool missing_left = w.missing_goes_left;
        sweep([&](uint32_t r) {
            const uint16_t b = column[r];
            return b == MISSING_BIN ? missing_left : b <= bin;
        });
    } else {
        sweep([&](uint32_t r) { return split_goes_left(w, data, r); });
    }
    return m;
}

class DepthwiseGrower {
public:
    DepthwiseGrower(const GrowParams& p, GrowProfile* profile)
        : p_(p), data_(*p.data), profile_(profile) {
        const uint64_t reserve = std::min<uint64_t>(uint64_t{1} << ((p.max_depth + 1) % 64), 65536);
        arrays_ = node_arrays_with_capacity(reserve);
        push_leaf_node(arrays_);
        rows_.assign(p.rows.begin(), p.rows.end());
        const auto [G, H] = node_sums(p.grad, p.hess, p.rows);
        root_grad_sum_ = G;
        root_hess_sum_ = H;
        mcw_ = std::isnan(p.min_child_weight) ? 1e-10 : std::max(p.min_child_weight, 1e-10);
        for (uint64_t f = 0; f < data_.n_features; ++f)
            if (p.feature_mask[f] == 1) candidate_features_.push_back(f);
        if (p.root_feature && *p.root_feature < data_.n_features &&
            p.feature_mask[*p.root_feature] == 1)
            root_candidates_ = std::vector<uint64_t>{*p.root_feature};
        sample_size_ = level_sample_size(p.colsample_bylevel, candidate_features_.size());
        pool_.n_columns = candidate_features_.size();
        pool_.max_bins = largest_slot_count(data_);
        stack_.reserve(reserve);
    }

    DecisionTree grow() {
        PendingNode root{std::nullopt, 0, rows_.size(), 0, 0, root_grad_sum_, root_hess_sum_, {}};
        if (!must_be_leaf(root)) root.histogram = build_histogram(rows_of(root));
        stack_.push_back(std::move(root));
        while (!stack_.empty()) {
            PendingNode node = std::move(stack_.back());
            stack_.pop_back();
            process(std::move(node));
        }
        return into_decision_tree(std::move(arrays_));
    }

private:
    std::span<const uint32_t> rows_of(const PendingNode& n) const {
        return std::span<const uint32_t>(rows_).subspan(n.row_start, n.row_end - n.row_start);
    }

    bool must_be_leaf(const PendingNode& n) const {
        return n.row_end - n.row_start < 2 || n.depth >= p_.max_depth || n.hess_sum < mcw_;
    }

    void process(PendingNode node) {
        const uint64_t n = node.row_end - node.row_start;
        arrays_.node_h_sum[node.node] = node.hess_sum;
        arrays_.node_count[node.node] = static_cast<uint32_t>(n);
        const double v = node_value(node.grad_sum, node.hess_sum, n, p_.lambda, p_.l1_reg);
        if (must_be_leaf(node)) {
            // Lookup leaves (cat_lookup_smooth > 0) would be fitted here.
            make_leaf(node, v);
            return;
        }
        const std::vector<uint64_t> candidates = node_candidates(node);
        SplitCandidate winner = search_split(node, candidates);
        // Plug-in points, in this order, each refused in GrowParams until it
        // is built (depthwise_unbuilt_setting):
        //  - categorical-pair search, replacing on a strictly greater gain
        //    (jit_catpair.enabled);
        //  - oblique search when kc >= 2, depth < max_depth and n >= 16
        //    (sparse_oblique);
        //  - lookahead re-selection when depth + 1 < max_depth, kc >= 2,
        //    n >= 16 and the gain is positive (lookahead_alpha > 0);
        //  - lookup-leaf alternative (cat_lookup_smooth > 0);
        //  - interval audit of a root interval winner with n >= 96
        //    (interval_splits).
        const double pressure = feature_pressure(node.path_pressure, winner.feature);
        double gain;
        {
            ScopedTimer t(profile_ ? &profile_->split_search : nullptr);
            gain = adjust_split_gain(p_.adaptive, data_, p_.grad, p_.hess, rows_of(node), n,
                                     node.grad_sum, node.hess_sum, p_.lambda, p_.l1_reg, mcw_,
                                     root_hess_sum_, pressure, p_.leaf_var_shrink, winner,
                                     node.depth, p_.max_depth, candidates, candidates.size(),
                                     p_.seed, node.node);
        }
        if (gain <= 0.0) {
            make_leaf(node, v);
            return;
        }
        // Honest arbitration (honest_rows) would approve or refuse here.
        split_node(std::move(node), std::move(winner), gain, pressure, candidates.size(), v);
    }

    // Partitions the node's rows and, unless one side is empty, writes the
    // split and pushes the two children (right first, so the left subtree is
    // grown first).
    void split_node(PendingNode node, SplitCandidate winner, double gain, double pressure,
                    uint64_t kc, double v) {
        const uint64_t n = node.row_end - node.row_start;
        uint64_t mid;
        double GL, HL;
        {
            ScopedTimer t(profile_ ? &profile_->partition : nullptr);
            std::span<uint32_t> span(rows_.data() + node.row_start, n);
            mid = node.row_start + partition_rows(span, winner, data_);
            if (mid == node.row_start || mid == node.row_end) {
                make_leaf(node, v);
                return;
            }
            GL = winner.left_grad_sum;
            HL = winner.left_hess_sum;
            if (!std::isfinite(GL) || !std::isfinite(HL)) {
                std::tie(GL, HL) = node_sums(
                    p_.grad, p_.hess,
                    std::span<const uint32_t>(rows_).subspan(node.row_start, mid - node.row_start));
            }
        }
        const double GR = node.grad_sum - GL, HR = node.hess_sum - HL;
        PathPressure child_pressure =
            p_.adaptive ? update_feature_pressure(
                              node.path_pressure, winner.feature, gain,
                              split_complexity_penalty(node.depth, p_.max_depth, n, kc, winner,
                                                       node.hess_sum, root_hess_sum_, HL, HR,
                                                       pressure))
                        : node.path_pressure;
        const auto [left_id, right_id] = apply_split_candidate(arrays_, node.node, std::move(winner), v);
        PendingNode left{std::nullopt, node.row_start, mid, node.depth + 1, left_id, GL, HL,
                         child_pressure};
        PendingNode right{std::nullopt, mid, node.row_end, node.depth + 1, right_id, GR, HR,
                          std::move(child_pressure)};
        child_histograms(node, left, right);
        stack_.push_back(std::move(right));
        stack_.push_back(std::move(left));
    }

    // Only the child with fewer rows is built from rows; its sibling is the
    // parent minus it. Children that cannot split get none.
    void child_histograms(PendingNode& node, PendingNode& left, PendingNode& right) {
        ScopedTimer t(profile_ ? &profile_->histograms : nullptr);
        if (node.depth + 1 < p_.max_depth && node.histogram) {
            const uint64_t nl = left.row_end - left.row_start;
            const uint64_t nr = right.row_end - right.row_start;
            PendingNode& small = nl <= nr ? left : right;
            PendingNode& large = nl <= nr ? right : left;
            if (nl >= 2 || nr >= 2) {
                NodeHistogram built = build_histogram_untimed(rows_of(small));
                NodeHistogram other = histogram_pool_acquire(pool_);
                subtract_histogram(*node.histogram, built, other);
                large.histogram = std::move(other);
                // A child with fewer than 2 rows never splits: its
                // histogram served only the subtraction.
                if (small.row_end - small.row_start >= 2)
                    small.histogram = std::move(built);
                else
                    histogram_pool_release(pool_, std::move(built));
            }
        }
        release_histogram(node);
    }

    NodeHistogram build_histogram_untimed(std::span<const uint32_t> rows) {
        NodeHistogram h = histogram_pool_acquire(pool_);
        build_histograms(data_, p_.grad, p_.hess, rows, candidate_features_, h);
        return h;
    }

    NodeHistogram build_histogram(std::span<const uint32_t> rows) {
        ScopedTimer t(profile_ ? &profile_->histograms : nullptr);
        return build_histogram_untimed(rows);
    }

    void release_histogram(PendingNode& node) {
        if (node.histogram) histogram_pool_release(pool_, std::move(*node.histogram));
        node.histogram.reset();
    }

    void make_leaf(PendingNode& node, double v) {
        arrays_.split_features[node.node] = LEAF_FEATURE;
        arrays_.values[node.node] = v;
        release_histogram(node);
    }

    // The root may be forced to one feature; otherwise, under
    // colsample_bylevel, a shuffle seeded by (node, depth, seed) only, so the
    // same node of two trees with one seed scans the same features.
    std::vector<uint64_t> node_candidates(const PendingNode& node) const {
        if (node.depth == 0 && root_candidates_) return *root_candidates_;
        if (sample_size_ == 0) return candidate_features_;
        return sample_level_features(candidate_features_, sample_size_, p_.seed, node.node,
                                     node.depth);
    }

    // thermal > 0: noise that fades with node size and depth, capped at 3.
    double node_random_strength(uint64_t kc, uint64_t n, uint64_t depth) const {
        if (!(p_.thermal > 0.0)) return p_.random_strength;
        const double t = p_.thermal *
                         std::sqrt(2.0 * std::log(64.0 * static_cast<double>(std::max<uint64_t>(kc, 2)))) *
                         power_by_squaring(p_.thermal_depth_gamma, depth) /
                         std::pow(static_cast<double>(n), p_.thermal_n_exp);
        return std::min(t, 3.0);
    }

    // The base search. Under extra_trees the whole tree would instead be
    // grown without histograms, each node asking the random-threshold
    // search (seed + depth + node id); that mode is refused until built.
    SplitCandidate search_split(const PendingNode& node, std::span<const uint64_t> candidates) {
        ScopedTimer t(profile_ ? &profile_->split_search : nullptr);
        const uint64_t n = node.row_end - node.row_start;
        const bool interval = p_.interval_splits && node.depth == 0;
        std::span<const double> prior;
        if (p_.feature_gain_prior) prior = *p_.feature_gain_prior;
        return best_split_from_histograms(
            *node.histogram, candidate_features_, candidates, data_, p_.grad, p_.hess,
            rows_of(node), node.grad_sum, node.hess_sum, p_.lambda, p_.l1_reg, p_.gamma, mcw_,
            node_random_strength(candidates.size(), n, node.depth), p_.cat_smooth,
            p_.seed + node.depth, p_.monotone_constraints, p_.gain_penalty, interval, prior);
    }

    const GrowParams& p_;
    const BinnedData& data_;
    GrowProfile* profile_;
    NodeArrays arrays_;
    std::vector<uint32_t> rows_;  // working buffer; each node owns a range
    double root_grad_sum_ = 0.0;
    double root_hess_sum_ = 0.0;
    double mcw_ = 1e-10;
    std::vector<uint64_t> candidate_features_;
    std::optional<std::vector<uint64_t>> root_candidates_;
    uint64_t sample_size_ = 0;
    HistogramPool pool_;
    std::vector<PendingNode> stack_;
};

}  // namespace

std::vector<uint64_t> sample_level_features(std::span<const uint64_t> candidates, uint64_t k,
                                            uint64_t seed, uint64_t node, uint64_t depth) {
    // Seed s = node + seed * 0x9E3779B1 + depth * 1000003 (wrapping).
    platform::Rng rng(node + seed * 0x9E3779B1ull + depth * 1000003ull);
    std::vector<uint64_t> list(candidates.begin(), candidates.end());
    if (list.size() >= 2) rng.shuffle(std::span<uint64_t>(list));
    list.resize(std::min<uint64_t>(k, list.size()));
    return list;
}

namespace {

void check_inputs(const GrowParams& p) {
    if (auto name = depthwise_unbuilt_setting(p); !name.empty())
        throw std::invalid_argument("the depth-wise grower does not support " + std::string(name) +
                                    " yet");
    if (p.data == nullptr) throw std::invalid_argument("grower: no binned data");
    if (p.feature_mask.size() < p.data->n_features)
        throw std::logic_error("grower: feature mask shorter than the feature count");
    const uint64_t limit = std::min({p.grad.size(), p.hess.size(), p.data->n_rows});
    for (uint32_t r : p.rows)
        if (r >= limit) throw std::logic_error("grower: row id outside the data");
}

}  // namespace

DecisionTree build_tree_depthwise(const GrowParams& p, GrowProfile* profile) {
    check_inputs(p);
    return DepthwiseGrower(p, profile).grow();
}

}  // namespace korvane
