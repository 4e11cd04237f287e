#include "grow/grow_depthwise.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "grow/kept_histograms.hpp"
#include "grow/leaf_lookup_cells.hpp"
#include "grow/level_growth.hpp"
#include "grow/level_partition.hpp"
#include "grow/lookahead.hpp"
#include "grow/lookahead_search.hpp"
#include "grow/node_audits.hpp"
#include "grow/node_searches.hpp"
#include "grow/node_steps.hpp"
#include "grow/row_leaf_placement.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"
#include "platform/uninitialised_vector.hpp"
#include "split/best_split.hpp"
#include "split/extra_trees_split.hpp"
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
    // The node's range of the held-out copy, while arbitration applies.
    std::optional<std::pair<uint64_t, uint64_t>> honest_range;
    // Extra-trees mode: the node's search, made beside its sibling's.
    std::optional<SplitCandidate> drawn;
};

// What a node's search decided: a leaf (with its lookup, if any) or a split.
struct NodeDecision {
    double value = 0.0;
    std::optional<CatLookup> lookup;
    bool split = false;
    SplitCandidate winner;
    double gain = 0.0;
    double pressure = 0.0;
    uint64_t kc = 0;
    std::optional<std::pair<uint64_t, uint64_t>> left_honest, right_honest;
};

// A node of level-by-level growth: its decision, and the indices of its
// children among the grown nodes once it has split.
struct LevelNode {
    PendingNode pending;
    NodeDecision decision;
    uint64_t mid = 0;
    double left_grad_sum = 0.0, left_hess_sum = 0.0;
    uint64_t left = 0, right = 0;
};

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

// The thread's buffer of a split node's gradient pairs, kept from tree to
// tree: a fresh one each tree cost its pages' faults. It is kept up to a
// million rows' pairs, so one large fit does not hold it afterwards.
constexpr std::size_t KEPT_PAIR_BYTES = std::size_t{16} << 20;

std::vector<BinPair>& thread_split_pairs() {
    thread_local std::vector<BinPair> pairs;
    return pairs;
}

class DepthwiseGrower {
public:
    DepthwiseGrower(const GrowParams& p, GrowProfile* profile)
        : p_(p), data_(*p.data), profile_(profile) {
        const uint64_t reserve = std::min<uint64_t>(uint64_t{1} << ((p.max_depth + 1) % 64), NODE_RESERVE_CAP);
        arrays_ = node_arrays_with_capacity(reserve);
        push_leaf_node(arrays_);
        if (p.honest_rows) honest_rows_.assign(p.honest_rows->begin(), p.honest_rows->end());
        rows_.resize(p.rows.size());  // unset: written in full by the root step's copy
        mcw_ = floored_min_child_weight(p.min_child_weight);
        candidate_features_ = masked_features(data_, p.feature_mask);
        candidate_slots_ = column_slot_counts(data_, candidate_features_);
        if (p.root_feature && *p.root_feature < data_.n_features &&
            p.feature_mask[*p.root_feature] == 1)
            root_candidates_ = std::vector<uint64_t>{*p.root_feature};
        sample_size_ = level_sample_size(p.colsample_bylevel, candidate_features_.size());
        pool_.layout = histogram_layout(data_, candidate_features_);
        max_bins_ = largest_slot_count(data_);
        take_kept_histograms(pool_);
        // Extra-trees mode draws thresholds from the node's rows: no
        // histograms, two scratch vectors instead.
        if (p.extra_trees) {
            scratch_grad_.assign(max_bins_, 0.0);
            scratch_hess_.assign(max_bins_, 0.0);
        }
        stack_.reserve(reserve);
    }

    ~DepthwiseGrower() {
        keep_histograms(pool_);
        if (pairs_.capacity() * sizeof(BinPair) > KEPT_PAIR_BYTES) std::vector<BinPair>().swap(pairs_);
    }
    DepthwiseGrower(const DepthwiseGrower&) = delete;
    DepthwiseGrower& operator=(const DepthwiseGrower&) = delete;

    DecisionTree grow(bool by_level, RowLeafIds* row_leaf = nullptr, GrownLeafRanges* leaf_ranges = nullptr) {
        PendingNode root = root_node();
        if (by_level) return grow_by_level(std::move(root), row_leaf, leaf_ranges);
        stack_.push_back(std::move(root));
        keep_leaf_rows_ = leaf_ranges != nullptr;
        while (!stack_.empty()) {
            PendingNode node = std::move(stack_.back());
            stack_.pop_back();
            process(std::move(node));
        }
        if (leaf_ranges) hand_over_leaves(std::move(leaf_rows_), *leaf_ranges);
        return into_decision_tree(std::move(arrays_));
    }

private:
    // The leaves' row ranges, with the row buffer they index: the grower is
    // done with it.
    void hand_over_leaves(std::vector<LeafRowRange> leaves, GrownLeafRanges& out) {
        out.leaves = std::move(leaves);
        out.rows = std::move(rows_);
        out.listed = p_.rows;
    }

    // The root: its rows copied, its sums and, unless it must be a leaf,
    // its histogram. On a long list the sums (two chains of dependent adds,
    // a thread each) and the copy are tasks in the histogram's own region,
    // which reads the caller's list, not the copy, so the other threads
    // build while the sums run; the histogram is dropped when the hessian
    // sum then makes the root a leaf.
    PendingNode root_node() {
        PendingNode root{std::nullopt, 0, rows_.size(), 0, 0, 0.0, 0.0, {}, {}, {}};
        if (!honest_rows_.empty()) root.honest_range = std::make_pair(uint64_t{0}, honest_rows_.size());
        const bool may_split = !p_.extra_trees && rows_.size() >= 2 && p_.max_depth > 0;
        std::optional<NodeHistogram> histogram;
        CopiedRows sums;
        if (may_split && copy_runs_side_by_side(rows_.size())) {
            ScopedTimer t(profile_ ? &profile_->histograms : nullptr);
            RootSumTasks tasks(p_.grad, p_.hess, p_.rows, data_.n_rows, rows_);
            BesideTasks beside{tasks.count(), [](void* ctx, std::size_t i) { static_cast<RootSumTasks*>(ctx)->run(i); },
                               &tasks};
            histogram = histogram_pool_acquire(pool_);
            try {
                build_histograms_beside(data_, p_.grad, p_.hess, p_.rows, candidate_features_, *histogram, beside);
            } catch (const std::logic_error&) {
                // The build may meet a bad id before the sums do: report it
                // as the sums would.
                check_row_ids(p_.rows, p_.grad, p_.hess, data_);
                throw;
            }
            sums = tasks.result();
        } else {
            sums = copy_rows_with_sums(p_.grad, p_.hess, p_.rows, data_.n_rows, rows_);
        }
        root_grad_sum_ = root.grad_sum = sums.grad_sum;
        root_hess_sum_ = root.hess_sum = sums.hess_sum;
        rows_list_positions_ = sums.lists_positions;
        if (must_be_leaf(root) || p_.extra_trees) {
            if (histogram) histogram_pool_release(pool_, std::move(*histogram));
        } else if (histogram) {
            root.histogram = std::move(histogram);
        } else {
            root.histogram = build_histogram(rows_of(root));
        }
        return root;
    }

    // Level by level: the nodes of one depth own disjoint row ranges, so
    // their searches, their partitions and their children's histograms each
    // run in one parallel region. Every node is decided, partitioned and
    // summed exactly as node by node; the node ids are then given in the
    // depth-first order of the stack walk. Used only where no decision reads
    // a node's id (see depthwise_grows_by_level).
    DecisionTree grow_by_level(PendingNode root, RowLeafIds* row_leaf, GrownLeafRanges* leaf_ranges) {
        std::vector<LevelNode> nodes;
        // Room for every node the depth and the rows allow: growing the
        // list moved every grown node's decision at each doubling.
        const uint64_t full = p_.max_depth < 16 ? (uint64_t{1} << (p_.max_depth + 1)) - 1 : NODE_RESERVE_CAP;
        nodes.reserve(std::min<uint64_t>({full, NODE_RESERVE_CAP, 2 * rows_.size()}));
        nodes.push_back(LevelNode{std::move(root), {}});
        std::vector<uint64_t> level{0};
        while (!level.empty()) {
            decide_level(nodes, level);
            partition_level(nodes, level);
            level = open_children(nodes, level);
        }
        std::vector<std::pair<uint64_t, uint64_t>> leaves = number_depth_first(nodes);
        if (row_leaf) place_rows(leaf_row_ranges(nodes, leaves), *row_leaf);
        if (leaf_ranges) hand_over_leaves(leaf_row_ranges(nodes, leaves), *leaf_ranges);
        return into_decision_tree(std::move(arrays_));
    }

    static std::vector<LeafRowRange> leaf_row_ranges(const std::vector<LevelNode>& nodes,
                                                     std::span<const std::pair<uint64_t, uint64_t>> leaves) {
        std::vector<LeafRowRange> ranges;
        ranges.reserve(leaves.size());
        for (const auto& [grown, id] : leaves)
            ranges.push_back(LeafRowRange{nodes[grown].pending.row_start, nodes[grown].pending.row_end,
                                          static_cast<uint32_t>(id)});
        return ranges;
    }

    // Each leaf's id on the rows of its range.
    void place_rows(std::span<const LeafRowRange> ranges, RowLeafIds& row_leaf) const {
        ScopedTimer t(profile_ ? &profile_->partition : nullptr);
        row_leaf.resize(data_.n_rows);  // unset: the placement writes every entry
        place_leaf_rows(rows_, ranges, row_leaf);
    }

    void decide_level(std::vector<LevelNode>& nodes, std::span<const uint64_t> level) {
        ScopedTimer t(profile_ ? &profile_->split_search : nullptr);
        // Threads by the histogram slots the level's searches scan: one
        // node a task, or, on more than one thread and with too few nodes to
        // keep them busy, runs of (node, feature) scans where the nodes are
        // wide enough for a column's fixed costs not to matter. Nodes that
        // must be leaves scan nothing.
        uint64_t searched = 0;
        for (uint64_t i : level) searched += !must_be_leaf(nodes[i].pending);
        const uint64_t node_slots = pool_.layout.slot_total();
        const uint64_t slots = searched * node_slots;
        const size_t available = platform::current_threads();
        const size_t node_threads = std::min<uint64_t>(
            {std::max<uint64_t>(slots / SEARCH_SLOTS_PER_THREAD, 1), level.size(), available});
        const size_t pair_threads = std::min<uint64_t>(
            {std::max<uint64_t>(slots / SEARCH_PAIR_SLOTS_PER_THREAD, 1),
             searched * candidate_features_.size(), available});
        std::vector<std::optional<SplitCandidate>> base(level.size());
        const bool by_pairs = !p_.extra_trees && pair_threads > 1 && searched < pair_threads * SEARCH_RUNS_PER_THREAD &&
                              node_slots >= SEARCH_PAIR_MIN_NODE_SLOTS;
        if (by_pairs) base_searches(nodes, level, pair_threads, base);
        // Once the base searches are done, the rest of a decision walks rows
        // only under these settings; otherwise it costs next to nothing.
        const bool row_work = (p_.jit_catpair != nullptr && p_.jit_catpair->enabled) ||
                              p_.sparse_oblique || p_.leaf_var_shrink > 0.0 ||
                              p_.cat_lookup_smooth > 0.0 || p_.interval_splits;
        const size_t threads = (by_pairs || searched == 0) && !row_work ? 1 : node_threads;
        platform::parallel_for_capped(0, level.size(), 1, threads, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) {
                LevelNode& ln = nodes[level[i]];
                ln.decision = decide(ln.pending, nullptr, base[i] ? &*base[i] : nullptr);
            }
        });
    }

    // The histogram searches of the level's nodes that may split, their
    // (node, feature) scans in one region of `threads` threads; base[i]
    // receives the search of level[i].
    void base_searches(std::vector<LevelNode>& nodes, std::span<const uint64_t> level, size_t threads,
                       std::vector<std::optional<SplitCandidate>>& base) const {
        std::vector<std::vector<uint64_t>> drawn(level.size());
        std::vector<NodeHistogramSearch> searches;
        std::vector<size_t> searched;
        for (size_t i = 0; i < level.size(); ++i) {
            const PendingNode& node = nodes[level[i]].pending;
            if (must_be_leaf(node) || !node.histogram) continue;
            const std::span<const uint64_t> c = node_candidates(node, drawn[i]);
            const uint64_t n = node.row_end - node.row_start;
            searches.push_back(NodeHistogramSearch{&*node.histogram, c, rows_of(node), node.grad_sum,
                                                   node.hess_sum,
                                                   node_random_strength(c.size(), n, node.depth),
                                                   p_.seed + node.depth, interval_flag(node)});
            searched.push_back(i);
        }
        std::span<const double> prior;
        if (p_.feature_gain_prior) prior = *p_.feature_gain_prior;
        const HistogramSearchSettings settings{candidate_features_, data_, p_.grad, p_.hess,
                                               p_.lambda, p_.l1_reg, p_.gamma, mcw_, p_.cat_smooth,
                                               p_.monotone_constraints, p_.gain_penalty, prior};
        std::vector<SplitCandidate> found = best_splits_from_histograms(searches, settings, threads);
        for (size_t k = 0; k < searched.size(); ++k) base[searched[k]] = std::move(found[k]);
    }

    // The level's partitions in one set of passes (large nodes in row
    // blocks), each node's rows left exactly as its own swap sweep leaves
    // them.
    void partition_level(std::vector<LevelNode>& nodes, std::span<const uint64_t> level) {
        ScopedTimer t(profile_ ? &profile_->partition : nullptr);
        std::vector<LevelPartitionJob> jobs;
        std::vector<uint64_t> owners;
        uint64_t rows = 0;
        for (uint64_t i : level) {
            const LevelNode& ln = nodes[i];
            if (!ln.decision.split) continue;
            // The root's rows are as copied, so the copy knows whether
            // they list their positions.
            jobs.push_back(LevelPartitionJob{ln.pending.row_start, ln.pending.row_end, &ln.decision.winner, 0,
                                             ln.pending.depth == 0 && rows_list_positions_});
            owners.push_back(i);
            rows += ln.pending.row_end - ln.pending.row_start;
        }
        const size_t threads = std::max<uint64_t>(rows / PARTITION_ROWS_PER_THREAD, 1);
        partition_level_rows(rows_, jobs, data_, partition_scratch_, threads);
        // A cut walks its rows only when the search left the left sums
        // unknown; otherwise waking the pool would cost more than the cuts.
        bool sums_known = true;
        for (const LevelPartitionJob& job : jobs)
            sums_known = sums_known && std::isfinite(job.split->left_grad_sum) &&
                         std::isfinite(job.split->left_hess_sum);
        platform::parallel_for_capped(0, jobs.size(), 1, sums_known ? 1 : threads, [&](size_t lo, size_t hi) {
            for (size_t j = lo; j < hi; ++j) {
                LevelNode& ln = nodes[owners[j]];
                const auto cut = left_cut(ln.pending, ln.decision.winner, jobs[j].mid);
                if (!cut) {
                    ln.decision.split = false;
                    continue;
                }
                std::tie(ln.mid, ln.left_grad_sum, ln.left_hess_sum) = *cut;
            }
        });
    }

    std::vector<uint64_t> open_children(std::vector<LevelNode>& nodes, std::span<const uint64_t> level) {
        return open_level_children(
            nodes, level,
            [&](const LevelNode& ln) {
                return child_nodes(ln.pending, ln.decision, ln.mid, ln.left_grad_sum, ln.left_hess_sum, 0, 0);
            },
            LevelHistogramInputs{data_, p_.grad, p_.hess, candidate_features_, pool_, rows_, p_.max_depth,
                                 profile_ ? &profile_->histograms : nullptr});
    }

    // Writes the grown nodes into the node arrays in the order the stack
    // walk of `grow` visits them, so ids come out depth-first; returns the
    // leaves as (grown node, id).
    std::vector<std::pair<uint64_t, uint64_t>> number_depth_first(std::vector<LevelNode>& nodes) {
        std::vector<std::pair<uint64_t, uint64_t>> leaves;
        walk_depth_first([&](uint64_t i, uint64_t id) -> std::optional<GrownChildren> {
            LevelNode& ln = nodes[i];
            const PendingNode& node = ln.pending;
            arrays_.node_h_sum[id] = node.hess_sum;
            arrays_.node_count[id] = static_cast<uint32_t>(node.row_end - node.row_start);
            NodeDecision& d = ln.decision;
            if (!d.split) {
                write_leaf(id, d);
                leaves.emplace_back(i, id);
                return std::nullopt;
            }
            const auto [left_id, right_id] =
                apply_split_candidate(arrays_, id, std::move(d.winner), d.value);
            return GrownChildren{ln.left, left_id, ln.right, right_id};
        });
        return leaves;
    }

    void write_leaf(uint64_t id, NodeDecision& d) {
        arrays_.split_features[id] = LEAF_FEATURE;
        arrays_.values[id] = d.value;
        if (d.lookup) arrays_.cat_lookups[id] = std::move(d.lookup);
    }

    std::span<const uint32_t> rows_of(const PendingNode& n) const {
        return std::span<const uint32_t>(rows_).subspan(n.row_start, n.row_end - n.row_start);
    }

    // Node by node, each leaf's range of the row buffer as the walk leaves
    // it, when the caller takes the leaves as ranges.
    void keep_leaf_rows(const PendingNode& n) {
        if (keep_leaf_rows_)
            leaf_rows_.push_back(LeafRowRange{n.row_start, n.row_end, static_cast<uint32_t>(n.node)});
    }

    bool must_be_leaf(const PendingNode& n) const {
        return n.row_end - n.row_start < 2 || n.depth >= p_.max_depth || n.hess_sum < mcw_;
    }

    void process(PendingNode node) {
        arrays_.node_h_sum[node.node] = node.hess_sum;
        arrays_.node_count[node.node] = static_cast<uint32_t>(node.row_end - node.row_start);
        NodeDecision d = decide(node, profile_, node.drawn ? &*node.drawn : nullptr);
        if (!d.split) {
            write_leaf(node.node, d);
            keep_leaf_rows(node);
            release_histogram(node);
            return;
        }
        split_node(std::move(node), std::move(d));
    }

    // The node's leaf value and what its searches decide; changes nothing
    // but the node's range of the held-out rows.
    // `base`, when given, is the node's base search already done.
    NodeDecision decide(const PendingNode& node, GrowProfile* profile, SplitCandidate* base = nullptr) {
        const uint64_t n = node.row_end - node.row_start;
        NodeDecision d;
        d.value = node_value(node.grad_sum, node.hess_sum, n, p_.lambda, p_.l1_reg, p_.poisson);
        if (must_be_leaf(node)) {
            // With cat_lookup_smooth > 0 a node that cannot split takes its
            // best lookup when one gains.
            d.lookup = node_lookup(node, d.value, 0.0);
            return d;
        }
        std::vector<uint64_t> drawn;
        const std::span<const uint64_t> candidates = node_candidates(node, drawn);
        SplitCandidate winner = base ? std::move(*base) : search_split(node, candidates, profile);
        if (!p_.extra_trees) {
            ScopedTimer t(profile ? &profile->split_search : nullptr);
            pair_and_oblique_searches(search_inputs(node, candidates), winner);
            if (p_.lookahead_alpha > 0.0 && node.depth + 1 < p_.max_depth &&
                candidates.size() >= 2 && n >= OBLIQUE_MIN_NODE_ROWS && winner.gain > 0.0)
                lookahead_reselect(lookahead_context(p_, rows_of(node), node.grad_sum,
                                                     node.hess_sum, mcw_, max_bins_, candidates,
                                                     interval_flag(node), node.node, node.depth,
                                                     root_hess_sum_),
                                   winner, lookahead_);
        }
        // The lookup-leaf alternative: the node becomes a lookup leaf when
        // its best lookup gains more than its best split.
        d.lookup = node_lookup(node, d.value, winner.gain);
        if (d.lookup) return d;
        if (!p_.extra_trees) interval_audit(node, candidates, winner);
        d.pressure = feature_pressure(node.path_pressure, winner.feature);
        {
            ScopedTimer t(profile ? &profile->split_search : nullptr);
            d.gain = adjust_split_gain(p_.adaptive, data_, p_.grad, p_.hess, rows_of(node), n,
                                       node.grad_sum, node.hess_sum, p_.lambda, p_.l1_reg, mcw_,
                                       root_hess_sum_, d.pressure, p_.leaf_var_shrink, winner,
                                       node.depth, p_.max_depth, candidates, candidates.size(),
                                       p_.seed, node.node);
        }
        if (d.gain <= 0.0) return d;
        if (node.honest_range) {
            const auto [start, end] = *node.honest_range;
            const HonestCheck check = honest_arbitration(
                data_, p_.grad, p_.hess,
                std::span<uint32_t>(honest_rows_).subspan(start, end - start), p_.lambda, winner);
            if (check.verdict == HonestVerdict::refused) return d;
            if (check.verdict == HonestVerdict::approved) {
                d.left_honest = std::make_pair(start, start + check.left_count);
                d.right_honest = std::make_pair(start + check.left_count, end);
            }
        }
        d.split = true;
        d.kc = candidates.size();
        d.winner = std::move(winner);
        return d;
    }

    NodeSearchInputs search_inputs(const PendingNode& node, std::span<const uint64_t> candidates) const {
        NodeSearchInputs in = node_search_inputs(p_, rows_of(node), node.grad_sum, node.hess_sum,
                                                 mcw_, candidates, node.depth);
        if (node.histogram) in.histogram = ObliqueHistogramSource{&*node.histogram, candidate_features_};
        return in;
    }

    bool interval_flag(const PendingNode& node) const { return p_.interval_splits && node.depth == 0; }

    // A root interval winner stays only when it beats the best ordinary
    // split (the base search without intervals) on a hashed half.
    void interval_audit(const PendingNode& node, std::span<const uint64_t> candidates,
                        SplitCandidate& winner) {
        const uint64_t n = node.row_end - node.row_start;
        if (!winner.is_cat_split || winner.is_cat_pair_split || data_.is_categorical[winner.feature] ||
            !interval_flag(node) || n < INTERVAL_AUDIT_MIN_ROWS || !std::isfinite(winner.gain) ||
            !(winner.gain > 0.0))
            return;
        SplitCandidate ordinary = histogram_search(node, candidates, p_.random_strength, false);
        if (!std::isfinite(ordinary.gain) || !(ordinary.gain > 0.0) || ordinary.is_oblique_split ||
            ordinary.is_cat_pair_split)
            return;
        if (!interval_split_stands(data_, p_.grad, p_.hess, rows_of(node), node.grad_sum,
                                   node.hess_sum, p_.lambda, p_.l1_reg, mcw_, winner, ordinary,
                                   node.node, p_.seed, node.depth))
            winner = std::move(ordinary);
    }

    // Partitions the node's rows and, unless one side is empty, writes the
    // split and pushes the two children (right first, so the left subtree is
    // grown first).
    void split_node(PendingNode node, NodeDecision d) {
        std::optional<std::tuple<uint64_t, double, double>> cut;
        {
            ScopedTimer t(profile_ ? &profile_->partition : nullptr);
            cut = p_.extra_trees ? partition_and_gather(node, d.winner) : partition_node(node, d.winner);
        }
        if (!cut) {
            d.split = false;
            write_leaf(node.node, d);
            keep_leaf_rows(node);
            release_histogram(node);
            return;
        }
        const auto [mid, GL, HL] = *cut;
        auto [left, right] = child_nodes(node, d, mid, GL, HL, 0, 0);
        const auto [left_id, right_id] = apply_split_candidate(arrays_, node.node, std::move(d.winner), d.value);
        left.node = left_id;
        right.node = right_id;
        child_histograms(node, left, right);
        if (p_.extra_trees) draw_children(node, left, right);
        stack_.push_back(std::move(right));
        stack_.push_back(std::move(left));
    }

    // Extra-trees mode: the node's rows partitioned and the left side's
    // gradient pairs gathered in their new order, which give its sums (as
    // node_sums would) and feed its search.
    std::optional<std::tuple<uint64_t, double, double>> partition_and_gather(const PendingNode& node,
                                                                             const SplitCandidate& w) {
        const uint64_t n = node.row_end - node.row_start;
        std::span<uint32_t> span(rows_.data() + node.row_start, n);
        const uint64_t mid = partition_one_node(node, w);
        if (mid == node.row_start || mid == node.row_end) return std::nullopt;
        if (pairs_.size() < n) pairs_.resize(n);
        const std::span<const uint32_t> left = span.first(mid - node.row_start);
        gather_row_pairs(data_, p_.grad, p_.hess, left, pairs_.data());
        double GL = w.left_grad_sum, HL = w.left_hess_sum;
        if (!std::isfinite(GL) || !std::isfinite(HL))
            std::tie(GL, HL) = pair_sums(std::span<const BinPair>(pairs_.data(), left.size()));
        return std::make_tuple(mid, GL, HL);
    }

    // Extra-trees mode: the searches of the children that may split, in one
    // region, from the pairs partition_and_gather left (the right side's
    // gathered here when it searches).
    void draw_children(const PendingNode& node, PendingNode& left, PendingNode& right) {
        ScopedTimer t(profile_ ? &profile_->split_search : nullptr);
        std::vector<uint64_t> drawn[2];
        ExtraTreesNode batch[2];
        PendingNode* owners[2];
        std::size_t m = 0;
        for (PendingNode* c : {&left, &right}) {
            if (must_be_leaf(*c)) continue;
            const std::span<const uint64_t> candidates = node_candidates(*c, drawn[m]);
            batch[m] = ExtraTreesNode{rows_of(*c), pairs_.data() + (c->row_start - node.row_start), c->grad_sum,
                                      c->hess_sum, candidates, p_.seed + c->depth + c->node};
            owners[m++] = c;
        }
        if (m == 0) return;
        if (owners[m - 1] == &right)
            gather_row_pairs(data_, p_.grad, p_.hess, rows_of(right),
                             pairs_.data() + (right.row_start - node.row_start));
        std::vector<SplitCandidate> found = best_splits_extra_trees(
            data_, std::span<const ExtraTreesNode>(batch, m), p_.lambda, p_.gamma, mcw_, p_.monotone_constraints);
        for (std::size_t j = 0; j < m; ++j) owners[j]->drawn = std::move(found[j]);
    }

    // The split point of the node's rows under `w` and the left child's
    // sums; none when one side is empty.
    std::optional<std::tuple<uint64_t, double, double>> partition_node(const PendingNode& node,
                                                                       const SplitCandidate& w) {
        return left_cut(node, w, partition_one_node(node, w));
    }

    // One node's rows as partition_rows' swap sweep leaves them, a large
    // node's on several threads as in a level of one node; returns the
    // position of its first right row.
    uint64_t partition_one_node(const PendingNode& node, const SplitCandidate& w) {
        LevelPartitionJob job{node.row_start, node.row_end, &w, 0, node.depth == 0 && rows_list_positions_};
        const size_t threads = std::max<uint64_t>((node.row_end - node.row_start) / PARTITION_ROWS_PER_THREAD, 1);
        partition_level_rows(rows_, std::span<LevelPartitionJob>(&job, 1), data_, partition_scratch_, threads);
        return job.mid;
    }

    // The cut of a partitioned node at `mid`, with the left child's sums.
    std::optional<std::tuple<uint64_t, double, double>> left_cut(const PendingNode& node,
                                                                 const SplitCandidate& w,
                                                                 uint64_t mid) const {
        if (mid == node.row_start || mid == node.row_end) return std::nullopt;
        double GL = w.left_grad_sum, HL = w.left_hess_sum;
        if (!std::isfinite(GL) || !std::isfinite(HL))
            std::tie(GL, HL) = node_sums(
                p_.grad, p_.hess,
                std::span<const uint32_t>(rows_).subspan(node.row_start, mid - node.row_start));
        return std::make_tuple(mid, GL, HL);
    }

    // The two children of a split node (ids given by the caller).
    std::pair<PendingNode, PendingNode> child_nodes(const PendingNode& node, const NodeDecision& d,
                                                    uint64_t mid, double GL, double HL,
                                                    uint64_t left_id, uint64_t right_id) const {
        const uint64_t n = node.row_end - node.row_start;
        const double GR = node.grad_sum - GL, HR = node.hess_sum - HL;
        PathPressure child_pressure =
            p_.adaptive ? update_feature_pressure(
                              node.path_pressure, d.winner.feature, d.gain,
                              split_complexity_penalty(node.depth, p_.max_depth, n, d.kc, d.winner,
                                                       node.hess_sum, root_hess_sum_, HL, HR,
                                                       d.pressure))
                        : node.path_pressure;
        PendingNode left{std::nullopt, node.row_start, mid, node.depth + 1, left_id, GL, HL,
                         child_pressure, d.left_honest, {}};
        PendingNode right{std::nullopt, mid, node.row_end, node.depth + 1, right_id, GR, HR,
                          std::move(child_pressure), d.right_honest, {}};
        return {std::move(left), std::move(right)};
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
                subtract_histogram(*node.histogram, built, other, candidate_slots_);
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

    std::optional<CatLookup> node_lookup(const PendingNode& node, double v, double rival) const {
        return grower_lookup_leaf(data_, p_.grad, p_.hess, rows_of(node), node.grad_sum, node.hess_sum, v,
                                  p_.lambda, p_.gamma, p_.min_child_weight, p_.cat_lookup_smooth, rival);
    }

    // The root may be forced to one feature; otherwise, under
    // colsample_bylevel, a shuffle seeded by (node, depth, seed) only, so the
    // same node of two trees with one seed scans the same features. A drawn
    // list is kept in `drawn`; the others are the grower's own, not copied
    // for every node.
    std::span<const uint64_t> node_candidates(const PendingNode& node, std::vector<uint64_t>& drawn) const {
        if (node.depth == 0 && root_candidates_) return *root_candidates_;
        if (sample_size_ == 0) return candidate_features_;
        drawn = sample_level_features(candidate_features_, sample_size_, p_.seed, node.node, node.depth);
        return drawn;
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

    // The base search: drawn thresholds in extra-trees mode (seed + depth +
    // node id), else the histogram scan.
    SplitCandidate search_split(const PendingNode& node, std::span<const uint64_t> candidates,
                                GrowProfile* profile) {
        ScopedTimer t(profile ? &profile->split_search : nullptr);
        if (p_.extra_trees)
            return best_split_extra_trees(data_, p_.grad, p_.hess, rows_of(node), node.grad_sum,
                                          node.hess_sum, p_.lambda, p_.gamma, mcw_, candidates,
                                          scratch_grad_, scratch_hess_,
                                          p_.seed + node.depth + node.node, p_.monotone_constraints);
        const uint64_t n = node.row_end - node.row_start;
        return histogram_search(node, candidates,
                                node_random_strength(candidates.size(), n, node.depth),
                                interval_flag(node));
    }

    SplitCandidate histogram_search(const PendingNode& node, std::span<const uint64_t> candidates,
                                    double random_strength, bool interval) const {
        std::span<const double> prior;
        if (p_.feature_gain_prior) prior = *p_.feature_gain_prior;
        return best_split_from_histograms(
            *node.histogram, candidate_features_, candidates, data_, p_.grad, p_.hess,
            rows_of(node), node.grad_sum, node.hess_sum, p_.lambda, p_.l1_reg, p_.gamma, mcw_,
            random_strength, p_.cat_smooth, p_.seed + node.depth, p_.monotone_constraints,
            p_.gain_penalty, interval, prior);
    }

    const GrowParams& p_;
    const BinnedData& data_;
    GrowProfile* profile_;
    NodeArrays arrays_;
    platform::UninitialisedVector<uint32_t> rows_;  // working buffer; each node owns a range
    std::vector<uint32_t> honest_rows_;  // held-out copy; checked nodes own a range
    double root_grad_sum_ = 0.0;
    double root_hess_sum_ = 0.0;
    bool rows_list_positions_ = false;  // rows_ was p.rows == 0, 1, ..., n - 1
    double mcw_ = 1e-10;
    std::vector<uint64_t> candidate_features_;
    std::vector<uint64_t> candidate_slots_;  // the histogram columns' slot counts
    std::optional<std::vector<uint64_t>> root_candidates_;
    uint64_t sample_size_ = 0;
    HistogramPool pool_;
    uint64_t max_bins_ = 0;  // the data's widest slot count (extra-trees scratch, lookahead)
    LevelPartitionScratch partition_scratch_;
    std::vector<double> scratch_grad_, scratch_hess_;  // extra-trees mode
    LookaheadWorkspace lookahead_;
    // Extra-trees mode: a split node's gradient pairs in its new order.
    std::vector<BinPair>& pairs_ = thread_split_pairs();
    std::vector<PendingNode> stack_;
    bool keep_leaf_rows_ = false;
    std::vector<LeafRowRange> leaf_rows_;  // node by node, the leaves' ranges (keep_leaf_rows)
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
    if (p.data == nullptr) throw std::invalid_argument("grower: no binned data");
    if (p.feature_mask.size() < p.data->n_features)
        throw std::logic_error("grower: feature mask shorter than the feature count");
    // The rows' ids are checked by the grower's copy of them.
    if (p.honest_rows) check_row_ids(*p.honest_rows, p.grad, p.hess, *p.data);
}

}  // namespace

bool depthwise_grows_by_level(const GrowParams& p) {
    // Each of these reads the node's id, which the level road gives only
    // after every decision: the extra-trees thresholds, the lookahead seed,
    // the adaptive audits, the held-out ranges, the pessimism's hashed
    // halves and buckets, and the signal gate's permutation.
    if (p.data == nullptr || p.extra_trees || p.lookahead_alpha > 0.0 || p.adaptive ||
        p.honest_rows || p.data->split_pessimism > 0.0 || p.data->signal_gate > 0.0)
        return false;
    const std::vector<uint64_t> features = masked_features(*p.data, p.feature_mask);
    if (level_sample_size(p.colsample_bylevel, features.size()) != 0) return false;
    return level_histograms_fit(p, features);
}

DecisionTree build_tree_depthwise(const GrowParams& p, GrowProfile* profile,
                                  RowLeafIds* row_leaf) {
    check_inputs(p);
    if (row_leaf) row_leaf->clear();
    return DepthwiseGrower(p, profile).grow(depthwise_grows_by_level(p), row_leaf);
}

DecisionTree build_tree_depthwise(const GrowParams& p, GrowProfile* profile, GrownLeafRanges* leaves) {
    check_inputs(p);
    if (leaves) *leaves = GrownLeafRanges{};
    return DepthwiseGrower(p, profile).grow(depthwise_grows_by_level(p), nullptr, leaves);
}

DecisionTree build_tree_depthwise_node_by_node(const GrowParams& p) {
    check_inputs(p);
    return DepthwiseGrower(p, nullptr).grow(false);
}

}  // namespace korvane
