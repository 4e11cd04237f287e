#include "grow/grow_oblivious.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "grow/level_growth.hpp"
#include "grow/level_partition.hpp"
#include "grow/node_steps.hpp"
#include "grow/oblivious_sums.hpp"
#include "grow/poisson_leaf_value.hpp"
#include "platform/rng.hpp"
#include "platform/uninitialised_vector.hpp"
#include "split/histogram.hpp"
#include "split/split_gain.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// The permutation test needs this many sampled rows.
constexpr uint64_t kSignalGateMinRows = 16;
constexpr uint64_t kGateLevelMix = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kGateSeedMix = 0xF1EA5EED0BADC0DEull;

class ObliviousGrower {
public:
    ObliviousGrower(const GrowParams& p, GrowProfile* profile)
        : p_(p),
          profile_(profile),
          data_(*p.data),
          mcw_(floored_min_child_weight(p.min_child_weight)),
          candidates_(masked_features(data_, p.feature_mask)),
          width_(oblivious_value_width(p.leaf_var_shrink)) {
        const uint64_t shift = (p.max_depth + 1) % 64;
        arrays_ = node_arrays_with_capacity(shift >= 16 ? NODE_RESERVE_CAP : uint64_t{1} << shift);
        rows_.assign(p.rows.begin(), p.rows.end());
        rows_list_positions_ = true;
        for (uint64_t q = 0; q < rows_.size() && rows_list_positions_; ++q) rows_list_positions_ = rows_[q] == q;
        push_leaf_node(arrays_);
    }

    DecisionTree grow(GrownLeafRanges* leaves) {
        // max_depth 0 keeps the root as pushed: value 0, no statistics.
        std::vector<uint64_t> ids{0};
        std::vector<ObliviousNode> nodes{ObliviousNode{0, rows_.size()}};
        for (uint64_t depth = 0; depth < p_.max_depth; ++depth) {
            {
                ScopedTimer t(profile_ ? &profile_->partition : nullptr);
                level_moments(nodes);
                for (uint64_t k = 0; k < nodes.size(); ++k) write_leaf(ids[k], nodes[k]);
            }
            const LevelSplit best = best_rule(nodes, depth);
            if (!(best.gain > 0.0)) break;
            ScopedTimer t(profile_ ? &profile_->partition : nullptr);
            split_level(ids, nodes, best, depth);
        }
        if (leaves) {
            // The buffer goes with the leaves (the current level's nodes):
            // the grower is done with it.
            leaves->leaves.clear();
            for (uint64_t k = 0; k < nodes.size(); ++k)
                leaves->leaves.push_back(LeafRowRange{nodes[k].start, nodes[k].end, static_cast<uint32_t>(ids[k])});
            leaves->rows = std::move(rows_);
            leaves->listed = p_.rows;
        }
        return into_decision_tree(std::move(arrays_));
    }

private:
    // Gathers the level's values, then G, H, S and n of every node from
    // them, a node's rows added in range order (the nodes on several threads
    // when the level is large).
    void level_moments(std::vector<ObliviousNode>& nodes) {
        gather_level_values(rows_, p_.grad, p_.hess, width_, values_);
        for_level_nodes(nodes.size(), rows_.size(), PARTITION_ROWS_PER_THREAD, [&](std::size_t k) {
            ObliviousNode& node = nodes[k];
            double G = 0.0, H = 0.0, S = 0.0;
            for (uint64_t i = node.start; i < node.end; ++i) {
                const double g = values_[i * width_];
                G += g;
                H += values_[i * width_ + 1];
                S += g * g;
            }
            node.G = G;
            node.H = H;
            node.S = S;
            node.n = static_cast<double>(node.end - node.start);
        });
    }

    // -T(G) / (H + lambda + lambda / sqrt(max(n, 1))), summed left to
    // right; an empty node gets 0 (with lambda 0 the formula is 0/0). The
    // Poisson loss's upward steps stop at its minimum (node_value).
    double value_of(double G, double H, uint64_t n) const {
        if (n == 0) return 0.0;
        const double nn = static_cast<double>(n);
        const double v = -threshold_grad(G, p_.l1_reg) / (H + p_.lambda + p_.lambda / std::sqrt(nn));
        return p_.poisson ? poisson_leaf_value(v, G, H, p_.lambda + p_.lambda / std::sqrt(nn), p_.l1_reg) : v;
    }

    void write_leaf(uint64_t id, const ObliviousNode& node) {
        const uint64_t n = node.end - node.start;
        arrays_.node_h_sum[id] = node.H;
        arrays_.node_count[id] = static_cast<uint32_t>(n);
        arrays_.split_features[id] = LEAF_FEATURE;
        arrays_.values[id] = value_of(node.G, node.H, n);
    }

    // The level's rule, or the empty rule when it has no positive gain or
    // fails the permutation test.
    LevelSplit best_rule(const std::vector<ObliviousNode>& nodes, uint64_t depth) const {
        ObliviousLevel ctx;
        ctx.data = &data_;
        ctx.rows = rows_;
        ctx.nodes = nodes;
        ctx.hess = p_.hess;
        ctx.lambda = p_.lambda;
        ctx.l1_reg = p_.l1_reg;
        ctx.gamma = p_.gamma;
        ctx.mcw = mcw_;
        ctx.gain_penalty = p_.gain_penalty;
        ctx.leaf_var_shrink = p_.leaf_var_shrink;
        ctx.extra_trees = p_.extra_trees;
        ctx.seed = p_.seed;
        ctx.level = depth;
        ctx.candidate_features = candidates_;
        ctx.parallel = oblivious_level_parallel(candidates_.size(), rows_.size());
        ctx.buffers = &buffers_;
        ctx.profile = profile_;
        LevelSplit best = eval_oblivious_level_gathered(ctx, values_);
        if (!(best.gain > 0.0)) return LevelSplit{};
        if (rows_.size() >= kSignalGateMinRows && data_.signal_gate > 0.0) {
            const std::vector<double> permuted = permuted_gradients(nodes, depth);
            const double null_gain = eval_oblivious_level(ctx, permuted).gain;
            const double floor = std::isnan(null_gain) ? 0.0 : std::max(null_gain, 0.0);
            if (best.gain < data_.signal_gate * floor) return LevelSplit{};
        }
        return best;
    }

    // The gradients shuffled within each node of >= 2 rows: the level's
    // gain under no relation between bins and gradients.
    std::vector<double> permuted_gradients(const std::vector<ObliviousNode>& nodes, uint64_t depth) const {
        std::vector<double> copy(p_.grad.begin(), p_.grad.end());
        platform::Rng rng((depth * kGateLevelMix) ^ (p_.seed ^ kGateSeedMix));
        std::vector<double> values;
        for (const ObliviousNode& node : nodes) {
            if (node.end - node.start < 2) continue;
            values.clear();
            for (uint64_t i = node.start; i < node.end; ++i) values.push_back(p_.grad[rows_[i]]);
            rng.shuffle(std::span<double>(values));
            for (uint64_t i = node.start; i < node.end; ++i) copy[rows_[i]] = values[i - node.start];
        }
        return copy;
    }

    // Splits every node of the level by `rule`, in level order (empty nodes
    // too), and makes `ids` and `nodes` the next level's. Each node's rows
    // are left as partition_rows' swap sweep leaves them, whichever way the
    // level's partition shares them out.
    void split_level(std::vector<uint64_t>& ids, std::vector<ObliviousNode>& nodes, const LevelSplit& rule,
                     uint64_t depth) {
        SplitCandidate c = empty_split_candidate(rule.feature);
        c.bin = rule.bin;
        c.missing_goes_left = rule.missing_goes_left;
        c.is_cat_split = rule.is_cat_split;
        c.cat_left_mask = rule.cat_left_mask;
        std::vector<LevelPartitionJob> jobs;
        for (const ObliviousNode& node : nodes)
            if (node.end > node.start)
                jobs.push_back(LevelPartitionJob{node.start, node.end, &c, 0, depth == 0 && rows_list_positions_});
        const std::size_t threads = std::max<uint64_t>(rows_.size() / PARTITION_ROWS_PER_THREAD, 1);
        partition_level_rows(rows_, jobs, data_, partition_scratch_, threads);
        std::vector<uint64_t> next_ids;
        std::vector<ObliviousNode> next;
        next_ids.reserve(2 * nodes.size());
        next.reserve(2 * nodes.size());
        for (uint64_t k = 0, j = 0; k < nodes.size(); ++k) {
            const ObliviousNode& node = nodes[k];
            const uint64_t n = node.end - node.start;
            const uint64_t mid = n == 0 ? node.start : jobs[j++].mid;
            const auto [left, right] = set_node_split(
                arrays_, ids[k], static_cast<uint32_t>(rule.feature), static_cast<uint16_t>(rule.bin),
                value_of(node.G, node.H, n), rule.missing_goes_left, false, rule.is_cat_split,
                rule.cat_left_mask, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, 0.0f);
            next_ids.insert(next_ids.end(), {left, right});
            next.push_back(ObliviousNode{node.start, mid});
            next.push_back(ObliviousNode{mid, node.end});
        }
        // Below the last level the next level's moments rewrite every
        // child's statistics and value before anything reads them.
        if (depth + 1 == p_.max_depth) {
            const std::span<const uint32_t> rows(rows_);
            for_level_nodes(next.size(), rows_.size(), PARTITION_ROWS_PER_THREAD, [&](std::size_t k) {
                ObliviousNode& child = next[k];
                const auto [G, H] = node_sums(p_.grad, p_.hess, rows.subspan(child.start, child.end - child.start));
                child.G = G;
                child.H = H;
            });
            for (uint64_t k = 0; k < next.size(); ++k) write_leaf(next_ids[k], next[k]);
        }
        ids = std::move(next_ids);
        nodes = std::move(next);
    }

    const GrowParams& p_;
    GrowProfile* profile_;
    const BinnedData& data_;
    double mcw_;
    std::vector<uint64_t> candidates_;
    NodeArrays arrays_;
    platform::UninitialisedVector<uint32_t> rows_;  // working buffer; each node owns a range
    bool rows_list_positions_ = false;  // rows_ began as 0, 1, ..., n - 1
    LevelPartitionScratch partition_scratch_;
    mutable SumBuffers buffers_;
    uint64_t width_;              // values a position of values_ holds
    std::vector<double> values_;  // the level's values under p.grad
};

}  // namespace

DecisionTree build_tree_oblivious(const GrowParams& p, GrowProfile* profile, GrownLeafRanges* leaves) {
    if (leaves) *leaves = GrownLeafRanges{};
    if (p.data == nullptr) throw std::invalid_argument("grower: no binned data");
    check_row_ids(p.rows, p.grad, p.hess, *p.data);
    return ObliviousGrower(p, profile).grow(leaves);
}

}  // namespace korvane
