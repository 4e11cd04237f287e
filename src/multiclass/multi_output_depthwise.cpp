/*
 * Grows one decision tree whose splits are chosen from the gradients and hessians of all K classes
 * together. The entry function checks the input shapes, then a grower object copies the row list
 * and works through a stack of nodes, each owning a contiguous slice of that list. Expanding a
 * node writes its leaf value, searches for a split, reorders the slice into left and right parts
 * and pushes both children. The children's class sums must be stored before they are popped,
 * because their value, search and stopping test read them. Nodes share one histogram scratch, so
 * they are handled one at a time.
 */
#include "multiclass/multi_output_depthwise.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "multiclass/multi_node_split.hpp"
#include "multiclass/multi_random_split.hpp"
#include "platform/rng.hpp"
#include "split/split_adjust.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// A node needs this many rows before its split is tested against
// permuted gradients.
constexpr uint64_t NULL_TEST_MIN_ROWS = 16;
// The node arrays reserve room for a full tree up to this many nodes.
constexpr uint64_t MAX_RESERVED_NODES = 65536;

// A wrapped product would size a buffer far too small and let later writes run past it, so
// overflow ends as std::bad_alloc.
uint64_t checked_product(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
    return out;
}

// Histogram scratch for every node of one tree, sized from the widest
// feature. The full-Hessian parts (B x K x K among them) exist only when the
// search can take the full-Hessian path.
struct TreeHistograms {
    std::vector<double> grad, hess, miss_grad, miss_hess;
    std::vector<double> prob, cross, miss_prob, miss_cross;
    TreeHistograms(uint64_t k, uint64_t widest, bool full) {
        // With 256 bins and K = 10, grad, hess and prob need 2,560 cells each but cross needs
        // 25,600, hence the early return when the full path cannot run.
        const uint64_t bk = checked_product(widest, k);
        grad.assign(bk, 0.0);
        hess.assign(bk, 0.0);
        miss_grad.assign(k, 0.0);
        miss_hess.assign(k, 0.0);
        if (!full) return;
        prob.assign(bk, 0.0);
        cross.assign(checked_product(bk, k), 0.0);
        miss_prob.assign(k, 0.0);
        miss_cross.assign(checked_product(k, k), 0.0);
    }
    // The initialiser is positional: the vectors share one type, so swapping two of them would
    // still compile.
    MultiHistograms view() { return {grad, hess, miss_grad, miss_hess, prob, cross, miss_prob, miss_cross}; }
};

// The permuted copies of the null test: one per tree, made on first use;
// each test writes its node's rows and restores them afterwards.
struct NullCopies {
    // Laid out like the originals, gradients class-major and probabilities row-major, so the same
    // row numbers index both.
    std::vector<double> grad, probs;
    bool ready = false;
};

// A node waiting to be expanded: its rows are the half-open slice [start, end) of the grower's row
// list, and the root has depth 0.
struct NodeTask {
    uint64_t start = 0, end = 0, depth = 0, node = 0;
};

// Starts at 1 so that the scratch is not empty when there are no features.
uint64_t widest_bin_count(const BinnedData& data) {
    uint64_t widest = 1;
    for (uint64_t f = 0; f < data.n_features; ++f) widest = std::max(widest, multi_feature_bins(data, f));
    return widest;
}

// Serves a single tree: grow() moves the node arrays out and root_sums() adds to h_root_, so a
// second call would not start from a clean state.
class MultiOutputGrower {
public:
    MultiOutputGrower(const BinnedData& data, const ClassGradients& grads, const MultiOutputGrowSettings& s,
                      std::span<const uint32_t> rows, std::span<const uint8_t> mask, uint64_t seed)
        : data_(data), g_(grads), s_(s), k_(grads.k), seed_(seed), rows_(rows.begin(), rows.end()),
          hist_(grads.k, widest_bin_count(data),
                s.full_hessian && grads.k >= 3 && grads.probs.size() >= grads.n_rows * grads.k) {
        split_ = s.split;
        // mcw = max(min_child_weight, 1e-10); a NaN gives the floor.
        split_.min_child_weight = std::fmax(s.split.min_child_weight, 1e-10);
        // Only a mask byte of exactly 1 admits a feature, and the list comes out ascending.
        for (uint64_t f = 0; f < data.n_features; ++f)
            if (mask[f] == 1) allowed_.push_back(f);
        if (s.colsample_bylevel < 1.0) {
            // The share is rounded down but kept at 1 or more: 0.5 of 7 features gives 3, and 0.1
            // of 5 gives 0, raised to 1. The explicit bounds matter because casting a NaN,
            // negative or too large double to uint64_t is undefined.
            const double want = s.colsample_bylevel * double(allowed_.size());
            const uint64_t n = !(want > 0.0) ? 0 : want >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(want);
            sample_size_ = std::max<uint64_t>(1, n);
            sampling_ = true;
        }
    }

    DecisionTree grow() {
        // A full tree of depth 3 has 15 nodes and gets 16 slots. The modulo keeps the shift
        // defined, so depth 63 gives a capacity of 1; that is only a starting size, as expand()
        // enlarges the class sums on demand.
        const uint64_t capacity = std::min<uint64_t>(uint64_t{1} << ((s_.max_depth + 1) % 64), MAX_RESERVED_NODES);
        nodes_ = node_arrays_with_capacity(capacity);
        push_leaf_node(nodes_);
        node_grad_.assign(checked_product(k_, capacity), 0.0);
        node_hess_.assign(node_grad_.size(), 0.0);
        root_sums();
        std::vector<NodeTask> stack;
        stack.reserve(capacity);
        stack.push_back({0, rows_.size(), 0, 0});
        while (!stack.empty()) {
            const NodeTask t = stack.back();
            stack.pop_back();
            expand(t, stack);
        }
        return into_decision_tree(std::move(nodes_));
    }

private:
    std::span<const double> node_sums(const std::vector<double>& v, uint64_t node) const {
        return std::span<const double>(v).subspan(node * k_, k_);
    }

    // Fills node 0's class sums, which expand() needs for the first task. A repeated row counts
    // once per occurrence. The bounds check belongs here because the later steps index the
    // gradients with these rows unchecked.
    void root_sums() {
        const uint64_t n = g_.n_rows;
        for (uint64_t c = 0; c < k_; ++c) {
            double gs = 0.0, hs = 0.0;
            for (uint32_t r : rows_) {
                if (r >= n) throw std::logic_error("multi-output grower: row beyond the data");
                gs += g_.grad[c * n + r];
                hs += g_.hess[c * n + r];
            }
            node_grad_[c] = gs;
            node_hess_[c] = hs;
            h_root_ += hs;
        }
    }

    // The node's features: the allowed list, or the first k of its shuffle
    // seeded by the depth, the tree seed and the node.
    std::vector<uint64_t> node_features(const NodeTask& t) const {
        std::vector<uint64_t> list = allowed_;
        if (!sampling_) return list;
        // Seeding from depth, tree seed and node makes the draw independent of the order in which
        // nodes are visited.
        platform::Rng rng(t.depth * 1000003ull + seed_ * 0x9E3779B1ull + t.node);
        rng.shuffle(std::span<uint64_t>(list));
        list.resize(std::min<uint64_t>(sample_size_, list.size()));
        return list;
    }

    // Returns the node's candidate, or one with gain -inf when the null test rejects it. The
    // random-threshold path returns directly and so skips that test.
    SplitCandidate search(const NodeTask& t, std::span<const uint64_t> features) {
        const std::span<const uint32_t> rows(rows_.data() + t.start, t.end - t.start);
        const auto G = node_sums(node_grad_, t.node), H = node_sums(node_hess_, t.node);
        if (s_.extra_trees && !s_.full_hessian)
            return random_split_multi(data_, g_, split_, RandomSplitNode{rows, G, H, t.depth, t.node}, features,
                                      hist_.view(), seed_);
        SplitCandidate c = best_split_multi(data_, g_, split_, rows, features, G, H, hist_.view(), seed_ + t.depth,
                                            s_.full_hessian, s_.jit_catpair, t.depth, &search_scratch_);
        // The null test costs a second full search, so the cheap conditions come first. With
        // signal_gate 0.5 and a null gain of 10, a split of gain 4 falls below 5 and is dropped.
        if (usable(c) && data_.signal_gate > 0.0 && rows.size() >= NULL_TEST_MIN_ROWS &&
            c.gain < data_.signal_gate * null_gain(t, features))
            c.gain = -std::numeric_limits<double>::infinity();
        return c;
    }

    // Rejects NaN and both infinities as well as a gain of zero or less.
    static bool usable(const SplitCandidate& c) { return std::isfinite(c.gain) && c.gain > 0.0; }

    // The best gain of the node's search on gradients permuted among its
    // rows (hessians kept), without gamma or noise; 0 when not finite.
    double null_gain(const NodeTask& t, std::span<const uint64_t> features) {
        const uint64_t n = g_.n_rows, m = t.end - t.start;
        // The copies cost K x n_rows cells, so they are made only once a test really runs.
        if (!null_.ready) {
            null_.grad.assign(g_.grad.begin(), g_.grad.begin() + std::ptrdiff_t(k_ * n));
            null_.probs.assign(g_.probs.begin(), g_.probs.end());
            null_.ready = true;
        }
        // Drives both the shuffle and the search on the shuffled gradients.
        const uint64_t s_null = (t.depth * 0x2545F4914F6CDD1Dull) ^ (t.node * 0x517CC1B727220A95ull) ^ seed_;
        const std::span<const uint32_t> rows(rows_.data() + t.start, m);
        std::vector<uint32_t> perm(rows.begin(), rows.end());
        platform::Rng rng(s_null);
        rng.shuffle(std::span<uint32_t>(perm));
        const bool with_probs = !g_.probs.empty();
        for (uint64_t i = 0; i < m; ++i) {
            // A row takes all K gradients from one donor row, so the classes stay consistent with
            // each other. For rows {4, 9} shuffled to {9, 4}, row 4 gets the gradients of row 9
            // and the reverse.
            for (uint64_t c = 0; c < k_; ++c) null_.grad[c * n + rows[i]] = g_.grad[c * n + perm[i]];
            if (with_probs)
                std::copy_n(g_.probs.begin() + std::ptrdiff_t(perm[i] * k_), k_,
                            null_.probs.begin() + std::ptrdiff_t(rows[i] * k_));
        }
        // Hessians stay those of the real rows. Shuffling distinct rows also keeps each class's
        // gradient total, so the node's stored sums can be passed to the search as they are.
        ClassGradients permuted = g_;
        permuted.grad = null_.grad;
        if (with_probs) permuted.probs = null_.probs;
        MultiSplitSettings quiet = split_;
        quiet.gamma = 0.0;
        quiet.random_strength = 0.0;
        const SplitCandidate c =
            best_split_multi(data_, permuted, quiet, rows, features, node_sums(node_grad_, t.node),
                             node_sums(node_hess_, t.node), hist_.view(), s_null, s_.full_hessian, s_.jit_catpair,
                             t.depth, &search_scratch_);
        // Restore the node's rows so the copy equals the originals again.
        for (uint32_t r : rows) {
            for (uint64_t c = 0; c < k_; ++c) null_.grad[c * n + r] = g_.grad[c * n + r];
            if (with_probs)
                std::copy_n(g_.probs.begin() + std::ptrdiff_t(r * k_), k_,
                            null_.probs.begin() + std::ptrdiff_t(r * k_));
        }
        // A negative best gain counts as 0, which makes the gate's limit 0 and lets a usable
        // candidate through.
        return std::isfinite(c.gain) ? std::fmax(c.gain, 0.0) : 0.0;
    }

    // Stable for the left rows: each left row moves to the next front slot.
    uint64_t partition(const NodeTask& t, const SplitCandidate& c) {
        // m is the first slot not yet holding a left row. With rows {5, 2, 8, 3} and 2 and 3 going
        // left, the swaps give {2, 3, 8, 5} and m ends two past the start; right rows may change
        // order.
        uint64_t m = t.start;
        for (uint64_t p = t.start; p < t.end; ++p)
            if (split_goes_left(c, data_, rows_[p])) std::swap(rows_[m++], rows_[p]);
        return m;
    }

    // The node's leaf fields are written before any test, so every early return below leaves a
    // finished leaf.
    void expand(const NodeTask& t, std::vector<NodeTask>& stack) {
        const uint64_t n = t.end - t.start;
        const auto G = node_sums(node_grad_, t.node), Hk = node_sums(node_hess_, t.node);
        double H = 0.0;
        for (double h : Hk) H += h;
        nodes_.node_h_sum[t.node] = H;
        nodes_.node_count[t.node] = static_cast<uint32_t>(n);
        // Class 0's Newton value, shrunk more on small nodes.
        const double lam = split_.lambda;
        // With G = -4, H = 3 and lambda = 1, four rows give 4 / (3 + 1 + 0.5) = 0.889, while a
        // single row gives 4 / 5 = 0.8.
        const double v = -G[0] / (Hk[0] + lam + lam / std::sqrt(double(std::max<uint64_t>(n, 1))));
        nodes_.values[t.node] = v;
        // The negated comparison lets a NaN hessian sum pass on to the search, where usable()
        // still filters the gain.
        if (!(t.depth < s_.max_depth && n >= 2 && !(H < split_.min_child_weight))) return;

        const std::vector<uint64_t> features = node_features(t);
        SplitCandidate c = search(t, features);
        if (!usable(c)) return;
        const uint64_t m = partition(t, c);
        // A split that sends every row to one side would create an empty child, so the node stays
        // a leaf.
        if (m == t.start || m == t.end) return;

        // Left sums over the left rows in order; the right by subtraction.
        std::vector<double> gl(k_, 0.0), hl(k_, 0.0), gr(k_), hr(k_);
        const uint64_t nr = g_.n_rows;
        double HL = 0.0, HR = 0.0;
        for (uint64_t c2 = 0; c2 < k_; ++c2) {
            for (uint64_t p = t.start; p < m; ++p) {
                gl[c2] += g_.grad[c2 * nr + rows_[p]];
                hl[c2] += g_.hess[c2 * nr + rows_[p]];
            }
            gr[c2] = G[c2] - gl[c2];
            hr[c2] = Hk[c2] - hl[c2];
            HL += hl[c2];
            HR += hr[c2];
        }
        // The slice is already reordered here. Rejecting the split is still harmless, since the
        // rows remain inside the node's own range.
        if (s_.adaptive && !passes_adaptive_check(c.gain, c, t.depth, s_.max_depth, n, features.size(), H, h_root_,
                                                  HL, HR))
            return;

        // The candidate is moved from here on, so its gain and routing must have been used before.
        const auto [left, right] = apply_split_candidate(nodes_, t.node, std::move(c), v);
        // Resizing may reallocate and leave G and Hk dangling; the children's sums are therefore
        // held in local vectors and neither span is read again.
        if (node_grad_.size() < (right + 1) * k_) {
            node_grad_.resize(checked_product(right + 1, k_), 0.0);
            node_hess_.resize(node_grad_.size(), 0.0);
        }
        std::copy(gl.begin(), gl.end(), node_grad_.begin() + std::ptrdiff_t(left * k_));
        std::copy(hl.begin(), hl.end(), node_hess_.begin() + std::ptrdiff_t(left * k_));
        std::copy(gr.begin(), gr.end(), node_grad_.begin() + std::ptrdiff_t(right * k_));
        std::copy(hr.begin(), hr.end(), node_hess_.begin() + std::ptrdiff_t(right * k_));
        // The stack is last in, first out, so pushing right first expands the whole left subtree
        // before it.
        stack.push_back({m, t.end, t.depth + 1, right});
        stack.push_back({t.start, m, t.depth + 1, left});
    }

    const BinnedData& data_;
    const ClassGradients& g_;
    const MultiOutputGrowSettings& s_;
    MultiSplitSettings split_;
    const uint64_t k_;
    const uint64_t seed_;
    // Reordered in place by partition(); a child's slice always lies within its parent's.
    std::vector<uint32_t> rows_;
    TreeHistograms hist_;
    MultiSearchScratch search_scratch_;
    NullCopies null_;
    std::vector<uint64_t> allowed_;
    bool sampling_ = false;
    uint64_t sample_size_ = 0;
    NodeArrays nodes_;
    // Class c of a node sits at node * K + c.
    std::vector<double> node_grad_, node_hess_;
    // All-class hessian of the root, the reference weight for the adaptive check.
    double h_root_ = 0.0;
};

}  // namespace

// A gain equal to the threshold is rejected.
bool passes_adaptive_check(double gain, const SplitCandidate& candidate, uint64_t depth, uint64_t max_depth,
                           uint64_t n, uint64_t n_features, double H, double H_root, double HL, double HR) {
    const double threshold = split_complexity_threshold(depth, max_depth, n, n_features, candidate, H, H_root, HL, HR);
    // A NaN threshold (0 x inf) keeps the split.
    return !(gain <= threshold);
}

// Checks shapes up front because the grower reads the arrays without bounds checks; row numbers
// are checked later, while the root is summed.
DecisionTree build_multi_output_tree_depthwise(const BinnedData& data, const ClassGradients& grads,
                                               const MultiOutputGrowSettings& settings,
                                               std::span<const uint32_t> rows,
                                               std::span<const uint8_t> feature_mask, uint64_t seed) {
    if (grads.k == 0) throw std::logic_error("multi-output grower: no classes");
    // A wrapped product could make short arrays pass the size tests below, so it is checked for
    // overflow.
    const uint64_t cells = checked_product(grads.k, grads.n_rows);
    if (grads.n_rows != data.n_rows || grads.grad.size() < cells || grads.hess.size() < cells)
        throw std::logic_error("multi-output grower: gradients shorter than K x n_rows");
    if (!grads.probs.empty() && grads.probs.size() < cells)
        throw std::logic_error("multi-output grower: probabilities shorter than n_rows x K");
    if (feature_mask.size() < data.n_features) throw std::logic_error("multi-output grower: mask shorter than the features");
    MultiOutputGrower grower(data, grads, settings, rows, feature_mask, seed);
    return grower.grow();
}

}  // namespace korvane
