#include "grow/grow_depthwise_honest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "grow/grow_depthwise.hpp"
#include "grow/leaf_lookup_cells.hpp"
#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "split/honest_split_search.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// A node waiting on the stack: a range of the growing-row buffer and a
// range of the honest-row buffer.
struct HonestPendingNode {
    std::optional<NodeHistogram> histogram;
    uint64_t row_start = 0, row_end = 0;
    uint64_t honest_start = 0, honest_end = 0;
    uint64_t depth = 0;
    uint64_t node = 0;
    double grad_sum = 0.0, hess_sum = 0.0;
    double honest_grad_sum = 0.0, honest_hess_sum = 0.0;
};

// Node value: -G / (lambda / sqrt(max(n, 1)) + (lambda + H)); no L1 term.
double honest_node_value(double G, double H, uint64_t n, double lambda) {
    const double nn = double(std::max<uint64_t>(n, 1));
    return -G / (lambda / std::sqrt(nn) + (lambda + H));
}

uint64_t level_sample_size(double colsample_bylevel, std::size_t n_candidates) {
    if (std::isnan(colsample_bylevel) || colsample_bylevel >= 1.0) return 0;
    const double t = colsample_bylevel * double(n_candidates);
    return std::max<uint64_t>(1, t > 0.0 ? uint64_t(t) : 0);
}

// Rows that go left move to the front of the range, in scan order; returns
// the number of left rows.
uint64_t partition(std::span<uint32_t> rows, const SplitCandidate& w, const BinnedData& data) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (split_goes_left(w, data, rows[i])) {
            std::swap(rows[m], rows[i]);
            ++m;
        }
    }
    return m;
}

class HonestGrower {
public:
    HonestGrower(const GrowParams& p, std::span<const uint32_t> honest_rows, uint8_t mode)
        : p_(p), data_(*p.data), mode_(mode) {
        const uint64_t reserve = std::min<uint64_t>(uint64_t{1} << ((p.max_depth + 1) % 64), NODE_RESERVE_CAP);
        arrays_ = node_arrays_with_capacity(reserve);
        push_leaf_node(arrays_);
        rows_.assign(p.rows.begin(), p.rows.end());
        honest_.assign(honest_rows.begin(), honest_rows.end());
        mcw_ = std::isnan(p.min_child_weight) ? 1e-10 : std::max(p.min_child_weight, 1e-10);
        for (uint64_t f = 0; f < data_.n_features; ++f)
            if (p.feature_mask[f] == 1) candidate_features_.push_back(f);
        column_map_ = histogram_column_map(candidate_features_, data_.n_features);
        sample_size_ = level_sample_size(p.colsample_bylevel, candidate_features_.size());
        search_settings_ = HonestSearchSettings{&data_,         column_map_,        p.monotone_constraints,
                                                p.grad,         p.hess,             p.lambda,
                                                p.gamma,        mcw_,               p.random_strength,
                                                p.cat_smooth,   p.gain_penalty,     mode};
        pool_.n_columns = candidate_features_.size();
        pool_.max_bins = 1;
        for (uint64_t f = 0; f < data_.n_features; ++f)
            pool_.max_bins = std::max(pool_.max_bins, feature_slot_count(data_, f));
    }

    DecisionTree grow() {
        HonestPendingNode root;
        root.row_end = rows_.size();
        root.honest_end = honest_.size();
        std::tie(root.grad_sum, root.hess_sum) = node_sums(p_.grad, p_.hess, rows_);
        std::tie(root.honest_grad_sum, root.honest_hess_sum) = node_sums(p_.grad, p_.hess, honest_);
        if (!must_be_leaf(root)) root.histogram = build_histogram(rows_of(root));
        stack_.push_back(std::move(root));
        while (!stack_.empty()) {
            HonestPendingNode node = std::move(stack_.back());
            stack_.pop_back();
            process(std::move(node));
        }
        return into_decision_tree(std::move(arrays_));
    }

private:
    std::span<const uint32_t> rows_of(const HonestPendingNode& n) const {
        return std::span<const uint32_t>(rows_).subspan(n.row_start, n.row_end - n.row_start);
    }
    std::span<const uint32_t> honest_of(const HonestPendingNode& n) const {
        return std::span<const uint32_t>(honest_).subspan(n.honest_start, n.honest_end - n.honest_start);
    }

    bool must_be_leaf(const HonestPendingNode& n) const {
        return n.row_end - n.row_start < 2 || n.depth >= p_.max_depth || n.hess_sum < mcw_;
    }

    void process(HonestPendingNode node) {
        const uint64_t n = node.row_end - node.row_start;
        arrays_.node_h_sum[node.node] = node.hess_sum;
        arrays_.node_count[node.node] = uint32_t(n);
        const double v = honest_node_value(node.grad_sum, node.hess_sum, n, p_.lambda);
        if (must_be_leaf(node)) {
            std::optional<CatLookup> lookup = node_lookup(node, v, 0.0);
            make_leaf(node, v);
            arrays_.cat_lookups[node.node] = std::move(lookup);
            return;
        }
        SplitCandidate w = search(node);
        // The lookup-leaf alternative, against the combined gain.
        if (std::optional<CatLookup> lookup = node_lookup(node, v, w.gain)) {
            make_leaf(node, v);
            arrays_.cat_lookups[node.node] = std::move(lookup);
            return;
        }
        if (!(std::isfinite(w.gain) && w.gain > 0.0)) {
            make_leaf(node, v);
            return;
        }
        split_node(std::move(node), std::move(w), v);
    }

    // The first candidate in list order with the largest combined gain,
    // the honest rows counted once for all candidates.
    SplitCandidate search(const HonestPendingNode& node) {
        std::vector<uint64_t> sampled;
        if (sample_size_ > 0)
            sampled = sample_level_features(candidate_features_, sample_size_, p_.seed, node.node, node.depth);
        const std::span<const uint64_t> candidates = sample_size_ > 0 ? sampled : candidate_features_;
        HonestSearchNode at;
        at.hist = &*node.histogram;
        at.grad_sum = node.grad_sum;
        at.hess_sum = node.hess_sum;
        at.seed = p_.seed + node.depth;
        at.honest_rows = honest_of(node);
        at.honest_grad_sum = node.honest_grad_sum;
        at.honest_hess_sum = node.honest_hess_sum;
        return best_honest_split(search_settings_, at, candidates, search_scratch_);
    }

    void split_node(HonestPendingNode node, SplitCandidate w, double v) {
        const uint64_t n = node.row_end - node.row_start;
        std::span<uint32_t> rows(rows_.data() + node.row_start, n);
        const uint64_t mid = node.row_start + partition(rows, w, data_);
        if (mid == node.row_start || mid == node.row_end) {
            make_leaf(node, v);
            return;
        }
        std::span<uint32_t> honest(honest_.data() + node.honest_start, node.honest_end - node.honest_start);
        const uint64_t honest_mid = node.honest_start + partition(honest, w, data_);

        double GL = w.left_grad_sum, HL = w.left_hess_sum;
        if (!std::isfinite(GL) || !std::isfinite(HL))
            std::tie(GL, HL) = node_sums(p_.grad, p_.hess,
                                         std::span<const uint32_t>(rows_).subspan(node.row_start, mid - node.row_start));
        auto [GLh, HLh] = node_sums(
            p_.grad, p_.hess,
            std::span<const uint32_t>(honest_).subspan(node.honest_start, honest_mid - node.honest_start));

        const auto [left_id, right_id] = apply_split_candidate(arrays_, node.node, std::move(w), v);
        HonestPendingNode left, right;
        left.row_start = node.row_start;
        left.row_end = mid;
        left.honest_start = node.honest_start;
        left.honest_end = honest_mid;
        left.depth = node.depth + 1;
        left.node = left_id;
        left.grad_sum = GL;
        left.hess_sum = HL;
        left.honest_grad_sum = GLh;
        left.honest_hess_sum = HLh;
        right.row_start = mid;
        right.row_end = node.row_end;
        right.honest_start = honest_mid;
        right.honest_end = node.honest_end;
        right.depth = node.depth + 1;
        right.node = right_id;
        right.grad_sum = node.grad_sum - GL;
        right.hess_sum = node.hess_sum - HL;
        right.honest_grad_sum = node.honest_grad_sum - GLh;
        right.honest_hess_sum = node.honest_hess_sum - HLh;
        child_histograms(node, left, right);
        stack_.push_back(std::move(right));
        stack_.push_back(std::move(left));
    }

    // The child with fewer growing rows (the left on a tie) is built from
    // its rows; its sibling is the parent minus it.
    void child_histograms(HonestPendingNode& node, HonestPendingNode& left, HonestPendingNode& right) {
        if (node.depth + 1 < p_.max_depth && node.histogram) {
            const uint64_t nl = left.row_end - left.row_start;
            const uint64_t nr = right.row_end - right.row_start;
            HonestPendingNode& small = nl <= nr ? left : right;
            HonestPendingNode& large = nl <= nr ? right : left;
            NodeHistogram built = build_histogram(rows_of(small));
            NodeHistogram other = histogram_pool_acquire(pool_);
            subtract_histogram(*node.histogram, built, other);
            if (large.row_end - large.row_start >= 2)
                large.histogram = std::move(other);
            else
                histogram_pool_release(pool_, std::move(other));
            if (small.row_end - small.row_start >= 2)
                small.histogram = std::move(built);
            else
                histogram_pool_release(pool_, std::move(built));
        }
        release_histogram(node);
    }

    NodeHistogram build_histogram(std::span<const uint32_t> rows) {
        NodeHistogram h = histogram_pool_acquire(pool_);
        build_histograms(data_, p_.grad, p_.hess, rows, candidate_features_, h);
        return h;
    }

    void release_histogram(HonestPendingNode& node) {
        if (node.histogram) histogram_pool_release(pool_, std::move(*node.histogram));
        node.histogram.reset();
    }

    // The node's best lookup when it gains more than `rival`
    // (cat_lookup_smooth > 0).
    std::optional<CatLookup> node_lookup(const HonestPendingNode& node, double v, double rival) const {
        return grower_lookup_leaf(data_, p_.grad, p_.hess, rows_of(node), node.grad_sum, node.hess_sum, v,
                                  p_.lambda, p_.gamma, p_.min_child_weight, p_.cat_lookup_smooth, rival);
    }

    void make_leaf(HonestPendingNode& node, double v) {
        arrays_.split_features[node.node] = LEAF_FEATURE;
        arrays_.values[node.node] = v;
        release_histogram(node);
    }

    const GrowParams& p_;
    const BinnedData& data_;
    uint8_t mode_;
    NodeArrays arrays_;
    std::vector<uint32_t> rows_;
    std::vector<uint32_t> honest_;
    double mcw_ = 1e-10;
    std::vector<uint64_t> candidate_features_;
    std::vector<uint32_t> column_map_;
    uint64_t sample_size_ = 0;
    HistogramPool pool_;
    std::vector<HonestPendingNode> stack_;
    HonestSearchSettings search_settings_;
    HonestSearchScratch search_scratch_;
};

// The plain grower with the reduced argument list of the honest one.
DecisionTree fallback(const GrowParams& p) {
    GrowParams q;
    q.data = p.data;
    q.grad = p.grad;
    q.hess = p.hess;
    q.rows = p.rows;
    q.lambda = p.lambda;
    q.l1_reg = 0.0;
    q.gamma = p.gamma;
    q.min_child_weight = p.min_child_weight;
    q.colsample_bylevel = p.colsample_bylevel;
    q.random_strength = p.random_strength;
    q.cat_smooth = p.cat_smooth;
    q.cat_lookup_smooth = p.cat_lookup_smooth;
    q.max_depth = p.max_depth;
    q.feature_mask = p.feature_mask;
    q.seed = p.seed;
    q.monotone_constraints = p.monotone_constraints;
    q.gain_penalty = p.gain_penalty;
    q.extra_trees = p.extra_trees;
    q.leaf_models = p.leaf_models;
    return build_tree_depthwise(q);
}

}  // namespace

DecisionTree build_tree_depthwise_honest(const GrowParams& p, std::span<const uint32_t> honest_rows,
                                         uint8_t honest_gain_mode) {
    if (p.extra_trees || honest_rows.empty() || honest_gain_mode == 0) return fallback(p);
    if (p.data == nullptr) throw std::invalid_argument("honest grower: no binned data");
    if (p.feature_mask.size() < p.data->n_features)
        throw std::logic_error("honest grower: feature mask shorter than the feature count");
    const uint64_t limit = std::min({p.grad.size(), p.hess.size(), p.data->n_rows});
    for (auto list : {p.rows, honest_rows})
        for (uint32_t r : list)
            if (r >= limit) throw std::logic_error("honest grower: row id outside the data");
    return HonestGrower(p, honest_rows, honest_gain_mode).grow();
}

}  // namespace korvane
