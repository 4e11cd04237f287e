#include "grow/grow_depthwise_honest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "grow/compact_rows.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/kept_histograms.hpp"
#include "grow/leaf_lookup_cells.hpp"
#include "grow/level_growth.hpp"
#include "grow/node_steps.hpp"
#include "grow/poisson_leaf_value.hpp"
#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "split/honest_split_search.hpp"
#include "tree/grown_leaves.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// The leaves' rows are handed over inline below this many, else in
// chunks of HANDOVER_CHUNK_ROWS: a million-row copy (and its mapping back
// from a compact copy) took 3.5 ms a tree on one thread.
constexpr std::size_t HANDOVER_SERIAL_ROWS = 1 << 16;
constexpr std::size_t HANDOVER_CHUNK_ROWS = 1 << 15;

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
// The Poisson loss's upward steps stop at its minimum (node_value).
double honest_node_value(double G, double H, uint64_t n, double lambda, bool poisson) {
    const double nn = double(std::max<uint64_t>(n, 1));
    const double v = -G / (lambda / std::sqrt(nn) + (lambda + H));
    return poisson ? poisson_leaf_value(v, G, H, lambda + lambda / std::sqrt(nn), 0.0) : v;
}

// What a node's search decided: a leaf (with its lookup, if any) or a split.
struct HonestDecision {
    double value = 0.0;
    std::optional<CatLookup> lookup;
    bool split = false;
    SplitCandidate winner;
};

// Where a split cut the node's growing rows and its honest rows, and the
// left child's sums over each.
struct HonestCut {
    uint64_t mid = 0, honest_mid = 0;
    double grad_sum = 0.0, hess_sum = 0.0;
    double honest_grad_sum = 0.0, honest_hess_sum = 0.0;
};

// A node of level-by-level growth: its decision, its cut once partitioned,
// and the indices of its children among the grown nodes.
struct HonestLevelNode {
    HonestPendingNode pending;
    HonestDecision decision;
    HonestCut cut;
    uint64_t left = 0, right = 0;
};

class HonestGrower {
public:
    // `row_ids`, when given, maps the rows of p.data (a compact copy) to
    // those of the caller's data for the leaves handed over.
    HonestGrower(const GrowParams& p, std::span<const uint32_t> honest_rows, uint8_t mode, GrowProfile* profile,
                 std::span<const uint32_t> row_ids = {})
        : p_(p), data_(*p.data), profile_(profile), row_ids_(row_ids) {
        const uint64_t reserve = std::min<uint64_t>(uint64_t{1} << ((p.max_depth + 1) % 64), NODE_RESERVE_CAP);
        arrays_ = node_arrays_with_capacity(reserve);
        push_leaf_node(arrays_);
        rows_.assign(p.rows.begin(), p.rows.end());
        honest_.assign(honest_rows.begin(), honest_rows.end());
        mcw_ = std::isnan(p.min_child_weight) ? 1e-10 : std::max(p.min_child_weight, 1e-10);
        for (uint64_t f = 0; f < data_.n_features; ++f)
            if (p.feature_mask[f] == 1) candidate_features_.push_back(f);
        column_map_ = histogram_column_map(candidate_features_, data_.n_features);
        candidate_slots_ = column_slot_counts(data_, candidate_features_);
        sample_size_ = level_sample_size(p.colsample_bylevel, candidate_features_.size());
        search_settings_ = HonestSearchSettings{&data_,         column_map_,        p.monotone_constraints,
                                                p.grad,         p.hess,             p.lambda,
                                                p.gamma,        mcw_,               p.random_strength,
                                                p.cat_smooth,   p.gain_penalty,     mode};
        pool_.layout = histogram_layout(data_, candidate_features_);
        // The previous tree's histograms: made afresh, a 200-column tree's
        // 32 histograms (25 MiB) cost their zero fill and page faults on
        // this thread, outside any region, every tree.
        take_kept_histograms(pool_);
    }
    ~HonestGrower() { keep_histograms(pool_); }
    HonestGrower(const HonestGrower&) = delete;
    HonestGrower& operator=(const HonestGrower&) = delete;

    DecisionTree grow(bool by_level, GrownLeafRanges* leaf_ranges = nullptr) {
        HonestPendingNode root;
        root.row_end = rows_.size();
        root.honest_end = honest_.size();
        std::tie(root.grad_sum, root.hess_sum) = node_sums(p_.grad, p_.hess, rows_);
        std::tie(root.honest_grad_sum, root.honest_hess_sum) = node_sums(p_.grad, p_.hess, honest_);
        if (!must_be_leaf(root)) {
            ScopedTimer t(profile_ ? &profile_->histograms : nullptr);
            root.histogram = build_histogram(rows_of(root));
        }
        if (by_level) return grow_by_level(std::move(root), leaf_ranges);
        keep_leaf_rows_ = leaf_ranges != nullptr;
        stack_.push_back(std::move(root));
        while (!stack_.empty()) {
            HonestPendingNode node = std::move(stack_.back());
            stack_.pop_back();
            process(std::move(node));
        }
        if (leaf_ranges) hand_over_leaves(std::move(leaf_rows_), honest_leaf_rows_, *leaf_ranges);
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

    // Level by level: the nodes of one depth own disjoint ranges of both
    // row buffers, so their partitions and their children's histograms each
    // run in one region. Every node is decided, partitioned and summed
    // exactly as node by node; the ids are then given in the depth-first
    // order of the stack walk. Used only where no decision reads a node's
    // id (see depthwise_honest_grows_by_level).
    DecisionTree grow_by_level(HonestPendingNode root, GrownLeafRanges* leaf_ranges) {
        std::vector<HonestLevelNode> nodes;
        nodes.push_back(HonestLevelNode{std::move(root), {}, {}});
        std::vector<uint64_t> level{0};
        while (!level.empty()) {
            decide_level(nodes, level);
            partition_level(nodes, level);
            level = open_children(nodes, level);
        }
        std::vector<LeafRowRange> leaves, honest_leaves;
        walk_depth_first([&](uint64_t i, uint64_t id) -> std::optional<GrownChildren> {
            HonestLevelNode& ln = nodes[i];
            write_sums(id, ln.pending);
            HonestDecision& d = ln.decision;
            if (!d.split) {
                write_leaf(id, d);
                const HonestPendingNode& n = ln.pending;
                leaves.push_back(LeafRowRange{n.row_start, n.row_end, uint32_t(id)});
                honest_leaves.push_back(LeafRowRange{n.honest_start, n.honest_end, uint32_t(id)});
                return std::nullopt;
            }
            const auto [left_id, right_id] = apply_split_candidate(arrays_, id, std::move(d.winner), d.value);
            return GrownChildren{ln.left, left_id, ln.right, right_id};
        });
        if (leaf_ranges) hand_over_leaves(std::move(leaves), honest_leaves, *leaf_ranges);
        return into_decision_tree(std::move(arrays_));
    }

    // The leaves as ranges of one buffer: the growing rows, then the honest
    // rows, each leaf a range in both. The grower is done with its buffers.
    void hand_over_leaves(std::vector<LeafRowRange> leaves, std::span<const LeafRowRange> honest_leaves,
                          GrownLeafRanges& out) {
        const uint64_t offset = rows_.size();
        for (const LeafRowRange& h : honest_leaves)
            if (h.end > h.start) leaves.push_back(LeafRowRange{offset + h.start, offset + h.end, h.id});
        const uint64_t total = offset + honest_.size();
        out.rows.clear();
        out.rows.resize(total);
        platform::parallel_for_sized(total, HANDOVER_SERIAL_ROWS, HANDOVER_CHUNK_ROWS,
                                     [&](std::size_t lo, std::size_t hi) {
                                         for (std::size_t i = lo; i < hi; ++i) {
                                             const uint32_t r = i < offset ? rows_[i] : honest_[i - offset];
                                             out.rows[i] = row_ids_.empty() ? r : row_ids_[r];
                                         }
                                     });
        out.leaves = std::move(leaves);
        out.listed = {};
    }

    // A level searches its nodes together (their scans and honest-row counts
    // spread over one region each, so a large node does not run on few
    // threads while the pool waits), then each settles between its winner
    // and a leaf. Every decision is the one node-by-node growth makes.
    void decide_level(std::vector<HonestLevelNode>& nodes, std::span<const uint64_t> level) {
        std::vector<size_t> searched;
        std::vector<HonestSearchNode> at;
        uint64_t rows = 0;
        for (size_t k = 0; k < level.size(); ++k) {
            const HonestPendingNode& n = nodes[level[k]].pending;
            rows += n.row_end - n.row_start;
            if (must_be_leaf(n)) continue;
            searched.push_back(k);
            at.push_back(search_node(n));
        }
        std::vector<SplitCandidate> winners(at.size());
        if (!at.empty()) {
            ScopedTimer t(profile_ ? &profile_->split_search : nullptr);
            if (level_scratch_.size() < at.size()) level_scratch_.resize(at.size());
            best_honest_splits(search_settings_, at, candidate_features_, level_scratch_, level_bins_, winners);
        }
        std::vector<SplitCandidate*> winner_of(level.size(), nullptr);
        for (size_t j = 0; j < searched.size(); ++j) winner_of[searched[j]] = &winners[j];
        // Only lookup leaves walk the rows here.
        const uint64_t lookup_rows = p_.cat_lookup_smooth > 0.0 ? rows : 0;
        for_level_nodes(level.size(), lookup_rows, PARTITION_ROWS_PER_THREAD, [&](size_t k) {
            nodes[level[k]].decision = settle(nodes[level[k]].pending, winner_of[k]);
        });
    }

    void partition_level(std::vector<HonestLevelNode>& nodes, std::span<const uint64_t> level) {
        ScopedTimer t(profile_ ? &profile_->partition : nullptr);
        uint64_t rows = 0;
        for (uint64_t i : level) {
            const HonestPendingNode& n = nodes[i].pending;
            if (nodes[i].decision.split) rows += n.row_end - n.row_start + n.honest_end - n.honest_start;
        }
        for_level_nodes(level.size(), rows, PARTITION_ROWS_PER_THREAD, [&](size_t i) {
            HonestLevelNode& ln = nodes[level[i]];
            if (!ln.decision.split) return;
            const std::optional<HonestCut> cut = partition_node(ln.pending, ln.decision.winner);
            if (cut)
                ln.cut = *cut;
            else
                ln.decision.split = false;
        });
    }

    std::vector<uint64_t> open_children(std::vector<HonestLevelNode>& nodes, std::span<const uint64_t> level) {
        return open_level_children(
            nodes, level, [&](const HonestLevelNode& ln) { return child_nodes(ln.pending, ln.cut); },
            LevelHistogramInputs{data_, p_.grad, p_.hess, candidate_features_, pool_, rows_, p_.max_depth,
                                 profile_ ? &profile_->histograms : nullptr});
    }

    void write_sums(uint64_t id, const HonestPendingNode& node) {
        arrays_.node_h_sum[id] = node.hess_sum;
        arrays_.node_count[id] = uint32_t(node.row_end - node.row_start);
    }

    // The node's value and what its search decides; changes nothing.
    HonestDecision decide(const HonestPendingNode& node, HonestSearchScratch& scratch) {
        if (must_be_leaf(node)) return settle(node, nullptr);
        SplitCandidate w;
        {
            ScopedTimer t(profile_ ? &profile_->split_search : nullptr);
            w = search(node, scratch);
        }
        return settle(node, &w);
    }

    // A leaf (with its lookup, if any) unless the searched winner `w` gains
    // and beats the lookup-leaf alternative; none for a node that must be a
    // leaf.
    HonestDecision settle(const HonestPendingNode& node, SplitCandidate* w) const {
        HonestDecision d;
        d.value = honest_node_value(node.grad_sum, node.hess_sum, node.row_end - node.row_start, p_.lambda,
                                    p_.poisson);
        d.lookup = node_lookup(node, d.value, w ? w->gain : 0.0);
        if (!w || d.lookup || !(std::isfinite(w->gain) && w->gain > 0.0)) return d;
        d.split = true;
        d.winner = std::move(*w);
        return d;
    }

    void process(HonestPendingNode node) {
        write_sums(node.node, node);
        HonestDecision d = decide(node, search_scratch_);
        if (!d.split) {
            write_leaf(node.node, d);
            keep_leaf_rows(node);
            release_histogram(node);
            return;
        }
        split_node(std::move(node), std::move(d));
    }

    // The first candidate in list order with the largest combined gain,
    // the honest rows counted once for all candidates.
    SplitCandidate search(const HonestPendingNode& node, HonestSearchScratch& scratch) {
        std::vector<uint64_t> sampled;
        if (sample_size_ > 0)
            sampled = sample_level_features(candidate_features_, sample_size_, p_.seed, node.node, node.depth);
        const std::span<const uint64_t> candidates = sample_size_ > 0 ? sampled : candidate_features_;
        return best_honest_split(search_settings_, search_node(node), candidates, scratch);
    }

    HonestSearchNode search_node(const HonestPendingNode& node) const {
        HonestSearchNode at;
        at.hist = &*node.histogram;
        at.grad_sum = node.grad_sum;
        at.hess_sum = node.hess_sum;
        at.seed = p_.seed + node.depth;
        at.honest_rows = honest_of(node);
        at.honest_grad_sum = node.honest_grad_sum;
        at.honest_hess_sum = node.honest_hess_sum;
        return at;
    }

    // Partitions the node's rows and, unless one side is empty, writes the
    // split and pushes the two children (right first, so the left subtree is
    // grown first).
    void split_node(HonestPendingNode node, HonestDecision d) {
        std::optional<HonestCut> cut;
        {
            ScopedTimer t(profile_ ? &profile_->partition : nullptr);
            cut = partition_node(node, d.winner);
        }
        if (!cut) {
            write_leaf(node.node, d);
            keep_leaf_rows(node);
            release_histogram(node);
            return;
        }
        auto [left, right] = child_nodes(node, *cut);
        std::tie(left.node, right.node) = apply_split_candidate(arrays_, node.node, std::move(d.winner), d.value);
        {
            ScopedTimer t(profile_ ? &profile_->histograms : nullptr);
            child_histograms(node, left, right);
        }
        stack_.push_back(std::move(right));
        stack_.push_back(std::move(left));
    }

    // Moves the left rows of `w` to the front of the node's growing rows
    // and of its honest rows (the swap sweep of partition_rows), and sums
    // the left child over each; none when one side of the growing rows is
    // empty (the honest rows are then left as they are).
    std::optional<HonestCut> partition_node(const HonestPendingNode& node, const SplitCandidate& w) {
        HonestCut c;
        std::span<uint32_t> rows(rows_.data() + node.row_start, node.row_end - node.row_start);
        c.mid = node.row_start + partition_rows(rows, w, data_);
        if (c.mid == node.row_start || c.mid == node.row_end) return std::nullopt;
        std::span<uint32_t> honest(honest_.data() + node.honest_start, node.honest_end - node.honest_start);
        c.honest_mid = node.honest_start + partition_rows(honest, w, data_);
        c.grad_sum = w.left_grad_sum;
        c.hess_sum = w.left_hess_sum;
        if (!std::isfinite(c.grad_sum) || !std::isfinite(c.hess_sum))
            std::tie(c.grad_sum, c.hess_sum) = node_sums(p_.grad, p_.hess, rows.first(c.mid - node.row_start));
        std::tie(c.honest_grad_sum, c.honest_hess_sum) =
            node_sums(p_.grad, p_.hess, honest.first(c.honest_mid - node.honest_start));
        return c;
    }

    // The two children of a split node (ids given by the caller).
    std::pair<HonestPendingNode, HonestPendingNode> child_nodes(const HonestPendingNode& node,
                                                               const HonestCut& c) const {
        HonestPendingNode left, right;
        left.row_start = node.row_start;
        left.row_end = c.mid;
        left.honest_start = node.honest_start;
        left.honest_end = c.honest_mid;
        left.depth = node.depth + 1;
        left.grad_sum = c.grad_sum;
        left.hess_sum = c.hess_sum;
        left.honest_grad_sum = c.honest_grad_sum;
        left.honest_hess_sum = c.honest_hess_sum;
        right.row_start = c.mid;
        right.row_end = node.row_end;
        right.honest_start = c.honest_mid;
        right.honest_end = node.honest_end;
        right.depth = node.depth + 1;
        right.grad_sum = node.grad_sum - c.grad_sum;
        right.hess_sum = node.hess_sum - c.hess_sum;
        right.honest_grad_sum = node.honest_grad_sum - c.honest_grad_sum;
        right.honest_hess_sum = node.honest_hess_sum - c.honest_hess_sum;
        return {std::move(left), std::move(right)};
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
            subtract_histogram(*node.histogram, built, other, candidate_slots_);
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

    // A leaf's ranges of both row buffers, kept for the hand-over.
    void keep_leaf_rows(const HonestPendingNode& n) {
        if (!keep_leaf_rows_) return;
        leaf_rows_.push_back(LeafRowRange{n.row_start, n.row_end, uint32_t(n.node)});
        honest_leaf_rows_.push_back(LeafRowRange{n.honest_start, n.honest_end, uint32_t(n.node)});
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

    void write_leaf(uint64_t id, HonestDecision& d) {
        arrays_.split_features[id] = LEAF_FEATURE;
        arrays_.values[id] = d.value;
        if (d.lookup) arrays_.cat_lookups[id] = std::move(d.lookup);
    }

    const GrowParams& p_;
    const BinnedData& data_;
    GrowProfile* profile_;
    std::span<const uint32_t> row_ids_;
    NodeArrays arrays_;
    std::vector<uint32_t> rows_;
    std::vector<uint32_t> honest_;
    double mcw_ = 1e-10;
    std::vector<uint64_t> candidate_features_;
    std::vector<uint64_t> candidate_slots_;  // the histogram columns' slot counts
    std::vector<uint32_t> column_map_;
    uint64_t sample_size_ = 0;
    HistogramPool pool_;
    std::vector<HonestPendingNode> stack_;
    HonestSearchSettings search_settings_;
    HonestSearchScratch search_scratch_;
    std::vector<HonestSearchScratch> level_scratch_;  // one per (searched) node of a level
    bool keep_leaf_rows_ = false;
    std::vector<LeafRowRange> leaf_rows_, honest_leaf_rows_;  // node by node, the leaves' ranges (keep_leaf_rows)
    HonestRowBins level_bins_;                        // a level's copies of the honest bins
};

// The plain grower with the reduced argument list of the honest one.
DecisionTree fallback(const GrowParams& p, GrowProfile* profile) {
    GrowParams q;
    q.data = p.data;
    q.grad = p.grad;
    q.hess = p.hess;
    q.rows = p.rows;
    q.lambda = p.lambda;
    q.l1_reg = 0.0;
    q.poisson = p.poisson;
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
    return build_tree_depthwise(q, profile);
}

bool falls_back(const GrowParams& p, std::span<const uint32_t> honest_rows, uint8_t honest_gain_mode) {
    return p.extra_trees || honest_rows.empty() || honest_gain_mode == 0;
}

// Rows (growing and honest) from which the tree is grown on a compact copy
// of them. The copy costs about 7 ns a row (three random fetches: the
// row's bins, its gradient, its hessian); it saves the random reads of
// every level once the rows no longer sit in the caches. Grow time of 31
// audited trees (28 columns, 14 sampled, depth 6, 255 bins, 8 threads), in
// place against on the copy: 100k rows 0.135 s / 0.150 s, 200k 0.298 /
// 0.325, 300k 0.307 / 0.292, 400k 0.556 / 0.469, 1M 1.565 / 1.074.
constexpr uint64_t COMPACT_ROWS_MIN = 300000;

// The copy leaves out the categorical lookup bins, which lookup leaves read.
// Unforced, it is made only into the buffers kept from tree to tree (the
// fit's own thread): trees grown side by side as tasks would each hold a
// copy and fault in its pages afresh.
bool copies_rows(const GrowParams& p, std::span<const uint32_t> honest_rows, RowCopy copy, bool kept) {
    if (copy == RowCopy::never || p.cat_lookup_smooth > 0.0) return false;
    return copy == RowCopy::always || (kept && p.rows.size() + honest_rows.size() >= COMPACT_ROWS_MIN);
}

void check_inputs(const GrowParams& p, std::span<const uint32_t> honest_rows) {
    if (p.data == nullptr) throw std::invalid_argument("honest grower: no binned data");
    if (p.feature_mask.size() < p.data->n_features)
        throw std::logic_error("honest grower: feature mask shorter than the feature count");
    const uint64_t limit = std::min({p.grad.size(), p.hess.size(), p.data->n_rows});
    for (auto list : {p.rows, honest_rows})
        for (uint32_t r : list)
            if (r >= limit) throw std::logic_error("honest grower: row id outside the data");
}

}  // namespace

bool depthwise_honest_grows_by_level(const GrowParams& p) {
    if (p.data == nullptr || p.feature_mask.size() < p.data->n_features) return false;
    const std::vector<uint64_t> features = masked_features(*p.data, p.feature_mask);
    return level_sample_size(p.colsample_bylevel, features.size()) == 0 &&
           level_histograms_fit(p, features);
}

DecisionTree build_tree_depthwise_honest(const GrowParams& p, std::span<const uint32_t> honest_rows,
                                         uint8_t honest_gain_mode, GrowProfile* profile,
                                         GrownLeafRanges* leaf_ranges, RowCopy copy) {
    if (falls_back(p, honest_rows, honest_gain_mode)) return fallback(p, profile);
    check_inputs(p, honest_rows);
    const bool by_level = depthwise_honest_grows_by_level(p);
    CompactRowsLease lease;
    if (copies_rows(p, honest_rows, copy, lease.kept())) {
        CompactRows& c = lease.get();
        bool copied = false;
        {
            ScopedTimer t(profile ? &profile->row_copy : nullptr);
            copied = compact_tree_rows(c, *p.data, p.grad, p.hess, p.rows, honest_rows,
                                       masked_features(*p.data, p.feature_mask));
        }
        if (copied) {
            GrowParams q = p;
            q.data = &c.data;
            q.grad = c.grad;
            q.hess = c.hess;
            q.rows = c.growing;
            return HonestGrower(q, c.held_out, honest_gain_mode, profile, c.ids).grow(by_level, leaf_ranges);
        }
    }
    return HonestGrower(p, honest_rows, honest_gain_mode, profile).grow(by_level, leaf_ranges);
}

DecisionTree build_tree_depthwise_honest_node_by_node(const GrowParams& p, std::span<const uint32_t> honest_rows,
                                                      uint8_t honest_gain_mode, GrowProfile* profile) {
    if (falls_back(p, honest_rows, honest_gain_mode)) return fallback(p, profile);
    check_inputs(p, honest_rows);
    return HonestGrower(p, honest_rows, honest_gain_mode, profile).grow(false);
}

}  // namespace korvane
