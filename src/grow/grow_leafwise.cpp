/*
 * Grows a decision tree one split at a time, taking the queued leaf with the highest key next. A
 * new node is first written as a finished leaf, then searched; if its adjusted gain is positive it
 * waits in a slot whose index sits in the heap. Popping it partitions its range of the shared row
 * buffer, turns it into an inner node and puts both children through the same steps. Because nodes
 * are valid leaves from creation, growth can stop at any pop and still leave a complete tree.
 * Histograms are borrowed from one pool, so a candidate has to give its own back once it is split
 * or settled as a leaf.
 */
#include "grow/grow_leafwise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "grow/leaf_heap.hpp"
#include "grow/leaf_lookup_cells.hpp"
#include "grow/node_searches.hpp"
#include "split/best_split.hpp"
#include "split/extra_trees_split.hpp"
#include "split/split_adjust.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// Histogram mode pays once the sample is large next to the histogram size.
constexpr uint64_t kRowModeMinRows = 8192;
// The larger of the two thresholds applies: up to 128 bins the 8192-row floor decides, while 256
// bins ask for 64 * 256 = 16384 rows before histograms are used.
constexpr uint64_t kRowModeRowsPerBin = 64;
constexpr uint64_t kHistogramMinFeatures = 4;
// Seed multiplier of the per-depth feature lists (2654435761).
constexpr uint64_t kLevelSeedMix = 0x9E3779B1ull;

// The heap orders small entries; the candidates themselves (with their
// histograms) stay in slots and never move while queued.
struct HeapEntry {
    double priority = 0.0;
    uint64_t slot = 0;
};

// A product that does not fit becomes the largest value, so an enormous bin count selects row mode
// instead of wrapping round to a small threshold.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Holds the state of one tree's growth. The leaves' ranges in rows_ are disjoint and together
// cover the sample; a split only reorders rows inside the parent's range, so the ranges of other
// queued leaves stay valid.
class LeafwiseGrower {
public:
    LeafwiseGrower(const GrowParams& p, uint64_t budget, bool trunk1,
                   std::vector<uint32_t>* row_leaf, GrowProfile* profile)
        : p_(p),
          data_(*p.data),
          budget_(budget),
          trunk1_(trunk1),
          row_leaf_(row_leaf),
          profile_(profile),
          mcw_(floored_min_child_weight(p.min_child_weight)),
          candidates_(masked_features(data_, p.feature_mask)),
          candidate_slots_(column_slot_counts(data_, candidates_)),
          levels_(candidates_, p.colsample_bylevel, p.seed) {
        // 2 * budget + 2 nodes at most, capped.
        arrays_ = node_arrays_with_capacity(budget >= NODE_RESERVE_CAP / 2 ? NODE_RESERVE_CAP : budget * 2 + 2);
        // A private copy, since partitioning permutes the rows and the caller's list must keep its
        // order.
        rows_.assign(p.rows.begin(), p.rows.end());
        heap_.reserve(std::min(budget, NODE_RESERVE_CAP));
        // Rows outside the sample keep this mark; grow() overwrites the entries of sampled rows
        // with node ids.
        if (row_leaf_) row_leaf_->assign(data_.n_rows, NO_LEAF);
        push_leaf_node(arrays_);
        const uint64_t max_bins = largest_slot_count(data_);
        scratch_grad_.assign(max_bins, 0.0);
        scratch_hess_.assign(max_bins, 0.0);
        // The layout spans all candidates, not one depth's sampled list, so a child's histogram
        // can be had from its parent's even when the two depths scan different features.
        pool_.layout = histogram_layout(data_, candidates_);
        // Decided once from the whole sample: in a tree that starts with histograms, small deep
        // nodes use them too.
        row_mode_ = leafwise_row_mode(rows_.size(), max_bins, candidates_.size(), p.extra_trees);
    }

    DecisionTree grow() {
        const auto [G, H] = node_sums(p_.grad, p_.hess, rows_);
        // Has to be set before the first evaluate(), which hands it to the gain adjustment.
        root_hess_sum_ = H;
        LeafCandidate root;
        root.row_end = rows_.size();
        root.grad_sum = G;
        root.hess_sum = H;
        write_leaf(root);
        if (row_leaf_)
            for (uint32_t r : rows_) (*row_leaf_)[r] = 0;
        // The root is evaluated whatever the budget; the first pop applies it.
        if (rows_.size() >= 2 && p_.max_depth >= 1 && H >= mcw_) {
            if (!row_mode_) root.histogram = build_histogram(rows_of(root));
            evaluate(std::move(root));
        } else {
            final_leaf(root);
        }
        // A successful split replaces one leaf by two, so the count rises by one; a budget of 31
        // allows at most 30 splits.
        uint64_t leaves = 1;
        while (!heap_.empty()) {
            const HeapEntry top = heap_.pop();
            // Candidates still queued here need no clean-up in the tree: they already hold the
            // leaf value written when they were created.
            if (leaves >= budget_) break;
            // Moved out rather than referenced, because evaluating the children may reuse this
            // slot or make slots_ reallocate.
            LeafCandidate c = std::move(slots_[top.slot]);
            free_slots_.push_back(top.slot);
            if (split(std::move(c), leaves)) ++leaves;
        }
        return into_decision_tree(std::move(arrays_));
    }

private:
    // The view stays valid for the whole growth since rows_ is never resized after construction,
    // but splitting the node changes the order seen through it.
    std::span<const uint32_t> rows_of(const LeafCandidate& c) const {
        return std::span<const uint32_t>(rows_).subspan(c.row_start, c.row_end - c.row_start);
    }

    static uint64_t row_count(const LeafCandidate& c) { return c.row_end - c.row_start; }

    // Every created node starts as a leaf with its statistics and value.
    void write_leaf(const LeafCandidate& c) {
        const uint64_t n = row_count(c);
        arrays_.node_h_sum[c.node] = c.hess_sum;
        arrays_.node_count[c.node] = static_cast<uint32_t>(n);
        arrays_.split_features[c.node] = LEAF_FEATURE;
        arrays_.values[c.node] = node_value(c.grad_sum, c.hess_sum, n, p_.lambda, p_.l1_reg, p_.poisson);
    }

    // A node that will not be split; with at least 2 rows it takes its
    // best lookup when one gains (cat_lookup_smooth > 0).
    void final_leaf(LeafCandidate& c) {
        // The rival gain is zero because no split competes for this node any more.
        if (row_count(c) >= 2) arrays_.cat_lookups[c.node] = node_lookup(c, 0.0);
        release(c);
    }

    // `rival` is the gain of the split the lookup competes with. The node value is recomputed from
    // the same sums and settings as in write_leaf, so both agree.
    std::optional<CatLookup> node_lookup(const LeafCandidate& c, double rival) const {
        const double v = node_value(c.grad_sum, c.hess_sum, row_count(c), p_.lambda, p_.l1_reg, p_.poisson);
        return grower_lookup_leaf(data_, p_.grad, p_.hess, rows_of(c), c.grad_sum, c.hess_sum, v, p_.lambda,
                                  p_.gamma, p_.min_child_weight, p_.cat_lookup_smooth, rival);
    }

    void release(LeafCandidate& c) {
        if (c.histogram) histogram_pool_release(pool_, std::move(*c.histogram));
        // Moving from the contents leaves the optional engaged; the reset makes it empty, so a
        // second release does nothing and the tests for a histogram stay truthful.
        c.histogram.reset();
    }

    SplitCandidate search(const LeafCandidate& c, std::span<const uint64_t> features) {
        ScopedTimer t(profile_ ? &profile_->split_search : nullptr);
        // Tested before row mode, which extra_trees also switches on. The seed includes the node
        // id here, unlike the other searches: with seed 7, nodes 3 and 4 at depth 2 get 12 and 13,
        // where the others would give both 9.
        if (p_.extra_trees)
            return best_split_extra_trees(data_, p_.grad, p_.hess, rows_of(c), c.grad_sum,
                                          c.hess_sum, p_.lambda, p_.gamma, mcw_, features,
                                          scratch_grad_, scratch_hess_, p_.seed + c.depth + c.node,
                                          p_.monotone_constraints);
        if (row_mode_)
            return best_split_from_rows(data_, p_.grad, p_.hess, rows_of(c), c.grad_sum, c.hess_sum,
                                        p_.lambda, p_.l1_reg, p_.gamma, mcw_, p_.random_strength,
                                        p_.cat_smooth, features, scratch_grad_, scratch_hess_,
                                        p_.seed + c.depth, p_.monotone_constraints,
                                        p_.gain_penalty, p_.interval_splits);
        // Relies on the histogram being present: grow() builds the root's and child_histograms
        // supplies each child that goes on to evaluate().
        return best_split_from_histograms(
            *c.histogram, candidates_, features, data_, p_.grad, p_.hess, rows_of(c), c.grad_sum,
            c.hess_sum, p_.lambda, p_.l1_reg, p_.gamma, mcw_, p_.random_strength, p_.cat_smooth,
            p_.seed + c.depth, p_.monotone_constraints, p_.gain_penalty, p_.interval_splits, {});
    }

    // Finds the node's split and queues it when its adjusted gain is positive.
    void evaluate(LeafCandidate c) {
        const std::span<const uint64_t> features = levels_.for_depth(c.depth);
        c.split = search(c, features);
        const uint64_t n = row_count(c);
        if (!p_.extra_trees) {
            ScopedTimer t(profile_ ? &profile_->split_search : nullptr);
            // The oblique search screens from the rows here: no histogram.
            const NodeSearchInputs in = node_search_inputs(p_, rows_of(c), c.grad_sum, c.hess_sum,
                                                           mcw_, features, c.depth);
            // Takes the split found so far by reference, so it must follow the main search and
            // precede the gain adjustment.
            pair_and_oblique_searches(in, c.split);
        }
        {
            ScopedTimer t(profile_ ? &profile_->split_search : nullptr);
            c.gain = adjust_split_gain(false, data_, p_.grad, p_.hess, rows_of(c), n, c.grad_sum,
                                       c.hess_sum, p_.lambda, p_.l1_reg, mcw_, root_hess_sum_, 0.0,
                                       p_.leaf_var_shrink, c.split, c.depth, p_.max_depth, features,
                                       features.size(), p_.seed, c.node);
        }
        // The lookup-leaf alternative weighs the search's own gain.
        if (std::optional<CatLookup> lookup = node_lookup(c, c.split.gain)) {
            // A node that takes a lookup is settled: it is never queued and so cannot be split
            // later.
            arrays_.cat_lookups[c.node] = std::move(lookup);
            release(c);
            return;
        }
        // Written as a negated comparison so that a NaN gain is rejected too; it would otherwise
        // enter the heap and upset its ordering.
        if (!(c.gain > 0.0)) {
            release(c);
            return;
        }
        c.priority = trunk1_ ? trunk1_priority(c.gain, c.hess_sum, left_hess(c)) : c.gain;
        // Copied out because c is moved into its slot before the heap entry is made.
        const double priority = c.priority;
        uint64_t slot;
        if (free_slots_.empty()) {
            slot = slots_.size();
            slots_.push_back(std::move(c));
        } else {
            // Reusing freed slots keeps slots_ no longer than the largest number of candidates
            // queued at once.
            slot = free_slots_.back();
            free_slots_.pop_back();
            slots_[slot] = std::move(c);
        }
        heap_.push(HeapEntry{priority, slot});
    }

    // The left child's hessian sum: the search's when it kept one, else
    // summed by routing the rows.
    double left_hess(const LeafCandidate& c) const {
        if (std::isfinite(c.split.left_hess_sum)) return c.split.left_hess_sum;
        double h = 0.0;
        for (uint32_t r : rows_of(c))
            if (split_goes_left(c.split, data_, r)) h += p_.hess[r];
        return h;
    }

    // `leaves` already counts the split just made. With a budget of 8, splitting at 7 leaves
    // passes 8, and neither child is searched since it could never be split.
    bool may_evaluate(uint64_t depth, double H, uint64_t n, uint64_t leaves) const {
        return depth < p_.max_depth && H >= mcw_ && n >= 2 && leaves < budget_;
    }

    // Splits the popped leaf; false when its split leaves a side empty (the
    // node stays a leaf and the budget is not charged).
    bool split(LeafCandidate c, uint64_t leaves) {
        const uint64_t n = row_count(c);
        uint64_t mid;
        {
            ScopedTimer t(profile_ ? &profile_->partition : nullptr);
            std::span<uint32_t> span(rows_.data() + c.row_start, n);
            // partition_rows returns the left side's size, made absolute here: a range starting at
            // 100 with 50 rows, 20 of them going left, gives [100, 120) and [120, 150).
            mid = c.row_start + partition_rows(span, c.split, data_);
        }
        // Checked before the node arrays are touched, so the node remains the leaf it was; the
        // reordering inside its range does not change which rows it owns.
        if (mid == c.row_start || mid == c.row_end) {
            release(c);
            return false;
        }
        double GL = c.split.left_grad_sum, HL = c.split.left_hess_sum;
        const double v = node_value(c.grad_sum, c.hess_sum, n, p_.lambda, p_.l1_reg, p_.poisson);
        const auto [left_id, right_id] = apply_split_candidate(arrays_, c.node, c.split, v);
        // If either sum is missing both are taken again from the rows, which works only after the
        // partition has gathered the left rows at the front.
        if (!std::isfinite(GL) || !std::isfinite(HL)) {
            const std::span<const uint32_t> left_rows(rows_.data() + c.row_start, mid - c.row_start);
            std::tie(GL, HL) = node_sums(p_.grad, p_.hess, left_rows);
        }
        LeafCandidate left, right;
        left.node = left_id;
        left.row_start = c.row_start;
        left.row_end = mid;
        left.depth = c.depth + 1;
        left.grad_sum = GL;
        left.hess_sum = HL;
        right.node = right_id;
        right.row_start = mid;
        right.row_end = c.row_end;
        right.depth = c.depth + 1;
        // The right sums come by subtraction, with no pass over the right rows.
        right.grad_sum = c.grad_sum - GL;
        right.hess_sum = c.hess_sum - HL;
        write_leaf(left);
        write_leaf(right);
        if (row_leaf_) {
            // Rows are relabelled at each split, so when growth ends an entry names the last node
            // its row reached.
            for (uint32_t r : rows_of(left)) (*row_leaf_)[r] = static_cast<uint32_t>(left_id);
            for (uint32_t r : rows_of(right)) (*row_leaf_)[r] = static_cast<uint32_t>(right_id);
        }
        const uint64_t now = leaves + 1;
        // Both answers are needed before any histogram is built, because they decide which child
        // is built and which is derived.
        const bool left_ok = may_evaluate(left.depth, left.hess_sum, row_count(left), now);
        const bool right_ok = may_evaluate(right.depth, right.hess_sum, row_count(right), now);
        // Must come before the parent is released, as the subtraction reads the parent's
        // histogram.
        if (!row_mode_) child_histograms(c, left, right, left_ok, right_ok);
        release(c);
        for (LeafCandidate* child : {&left, &right}) {
            if (child == &left ? left_ok : right_ok)
                evaluate(std::move(*child));
            else
                final_leaf(*child);
        }
        return true;
    }

    // Only the smaller child is built from rows; its sibling is the parent
    // minus it. A child that will not be evaluated gets no histogram.
    void child_histograms(LeafCandidate& parent, LeafCandidate& left, LeafCandidate& right,
                          bool left_ok, bool right_ok) {
        if (!left_ok && !right_ok) return;
        ScopedTimer t(profile_ ? &profile_->histograms : nullptr);
        if (!parent.histogram) {
            if (left_ok) left.histogram = build_histogram_untimed(rows_of(left));
            if (right_ok) right.histogram = build_histogram_untimed(rows_of(right));
            return;
        }
        if (left_ok != right_ok) {
            // One child needs a histogram: built directly unless it is the
            // larger one.
            LeafCandidate& needed = left_ok ? left : right;
            LeafCandidate& sibling = left_ok ? right : left;
            // Of 1000 parent rows, a needed child with 300 is built directly; one with 700 goes on
            // below, where its 300-row sibling is built and subtracted.
            if (row_count(needed) <= row_count(sibling)) {
                needed.histogram = build_histogram_untimed(rows_of(needed));
                return;
            }
        }
        const bool left_smaller = row_count(left) <= row_count(right);
        LeafCandidate& small = left_smaller ? left : right;
        LeafCandidate& large = left_smaller ? right : left;
        // Only the smaller child can be unneeded at this point: when a single child is wanted and
        // is not the larger, the branch above has returned.
        const bool small_ok = left_smaller ? left_ok : right_ok;
        NodeHistogram built = build_histogram_untimed(rows_of(small));
        NodeHistogram other = histogram_pool_acquire(pool_);
        subtract_histogram(*parent.histogram, built, other, candidate_slots_);
        large.histogram = std::move(other);
        if (small_ok)
            small.histogram = std::move(built);
        else
            histogram_pool_release(pool_, std::move(built));
    }

    // Carries no timer because child_histograms already runs one; timing here as well would count
    // the same work twice.
    NodeHistogram build_histogram_untimed(std::span<const uint32_t> rows) {
        NodeHistogram h = histogram_pool_acquire(pool_);
        build_histograms(data_, p_.grad, p_.hess, rows, candidates_, h);
        return h;
    }

    NodeHistogram build_histogram(std::span<const uint32_t> rows) {
        ScopedTimer t(profile_ ? &profile_->histograms : nullptr);
        return build_histogram_untimed(rows);
    }

    // Held by reference, so the parameters and the data they point to must outlive the grower.
    const GrowParams& p_;
    const BinnedData& data_;
    uint64_t budget_;
    bool trunk1_;
    std::vector<uint32_t>* row_leaf_;
    GrowProfile* profile_;
    double mcw_;
    // Must stay declared before candidate_slots_ and levels_: members are initialised in
    // declaration order and both are built from this list.
    std::vector<uint64_t> candidates_;
    std::vector<uint64_t> candidate_slots_;  // the histogram columns' slot counts
    LevelFeatureLists levels_;
    NodeArrays arrays_;
    std::vector<uint32_t> rows_;  // working buffer; each node owns a range
    // Shared by the row-based searches of all nodes, which run one after another, and sized for
    // the column with the most slots.
    std::vector<double> scratch_grad_, scratch_hess_;
    HistogramPool pool_;
    LeafHeap<HeapEntry> heap_;
    std::vector<LeafCandidate> slots_;
    std::vector<uint64_t> free_slots_;
    double root_hess_sum_ = 0.0;
    bool row_mode_ = true;
};

}  // namespace

// With H = 100, an even split (HL = 50) has b = 1 and a factor of 1.25, while HL = 10 has b = 4 *
// 0.1 * 0.9 = 0.36 and a factor of 0.61. An even split of gain 2 (key 2.5) is therefore taken
// before a 10/90 split of gain 4 (key 2.44).
double trunk1_priority(double gain, double H, double HL) {
    if (!std::isfinite(gain)) return gain;
    const double HR = H - HL;
    // The negated form also sends NaN sums to the plain gain.
    if (!(std::isfinite(HR) && H > 0.0 && HL > 0.0 && HR > 0.0)) return gain;
    const double fl = std::clamp(HL / H, 1e-9, 1.0), fr = std::clamp(HR / H, 1e-9, 1.0);
    const double b = std::clamp(4.0 * fl * fr, 1e-4, 1.0);
    return gain * (b + 0.25);
}

LevelFeatureLists::LevelFeatureLists(std::span<const uint64_t> candidates, double colsample_bylevel,
                                     uint64_t seed)
    : candidates_(candidates.begin(), candidates.end()) {
    // NaN needs its own test because it fails the comparison; it means no sampling, as does a rate
    // of 1 or more.
    if (std::isnan(colsample_bylevel) || colsample_bylevel >= 1.0) return;
    sampled_ = true;
    const uint64_t n = candidates_.size();
    const double t = std::trunc(colsample_bylevel * static_cast<double>(n));
    // With 10 candidates, a rate of 0.35 keeps 3 and 0.05 keeps 1. Testing t before the cast
    // matters, since converting a negative double to an unsigned type is undefined.
    k_ = n == 0 ? 0 : std::min<uint64_t>(t >= 1.0 ? static_cast<uint64_t>(t) : 1, n);
    rng_.emplace(seed * kLevelSeedMix);
}

// Returned spans survive later calls: when lists_ grows, the inner vectors are moved and keep
// their buffers.
std::span<const uint64_t> LevelFeatureLists::for_depth(uint64_t depth) {
    if (!sampled_) return candidates_;
    // Fills in all shallower depths first, so a depth's list does not depend on which depth was
    // asked for first.
    while (lists_.size() <= depth) {
        // Starts from the original candidate order each time, not from the previous depth's
        // shuffle.
        std::vector<uint64_t> list = candidates_;
        if (list.size() != 1) rng_->shuffle(std::span<uint64_t>(list));
        list.resize(k_);
        lists_.push_back(std::move(list));
    }
    return lists_[depth];
}

bool leafwise_row_mode(uint64_t n_rows, uint64_t max_bins, uint64_t n_candidates, bool extra_trees) {
    return n_rows < std::max(kRowModeMinRows, saturating_mul(kRowModeRowsPerBin, max_bins)) ||
           n_candidates < kHistogramMinFeatures || extra_trees;
}

DecisionTree build_tree_leafwise(const GrowParams& p, uint64_t leaf_budget, bool trunk1_balanced,
                                 std::vector<uint32_t>* row_leaf, GrowProfile* profile) {
    // Checked here because the next call and the grower's initialiser list both dereference the
    // pointer.
    if (p.data == nullptr) throw std::invalid_argument("grower: no binned data");
    // Has to precede growth, where the row ids index the gradients, hessians and row_leaf
    // directly.
    check_row_ids(p.rows, p.grad, p.hess, *p.data);
    return LeafwiseGrower(p, leaf_budget, trunk1_balanced, row_leaf, profile).grow();
}

}  // namespace korvane
