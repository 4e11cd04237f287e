#include "tree/score_update.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/parallel.hpp"
#include "tree/leaf_row_bitmaps.hpp"
#include "tree/leaf_sums.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Updates below these row counts run on the calling thread; the pool only
// pays off once every worker gets a few thousand rows.
constexpr uint64_t SERIAL_BELOW = 4096;
constexpr uint64_t CACHED_SERIAL_BELOW = 8192;
// Fixed chunk sizes, so chunk boundaries never depend on the thread count.
// A chunk of 1024 rows is several microseconds of walking: large enough to
// hide the scheduling cost, small enough to balance 8 workers on 1e5 rows.
constexpr uint64_t CHUNK_ROWS = 1024;
constexpr uint64_t CACHED_CHUNK_ROWS = 2048;

// Leaf ids checked per task for a missing one: 256 KiB of reading.
constexpr std::size_t PLACED_CHECK_CHUNK = 65536;

// scores[i] += scale * value(i) over rows [lo, hi).
template <class Value>
inline void add_scaled(std::span<double> scores, double scale, std::size_t lo, std::size_t hi, const Value& value) {
    for (std::size_t i = lo; i < hi; ++i) scores[i] = scores[i] + scale * value(i);
}

template <class Value>
void update_scores(std::span<double> scores, double scale, uint64_t serial_below, uint64_t chunk,
                   const Value& value) {
    auto run = [&](std::size_t lo, std::size_t hi) { add_scaled(scores, scale, lo, hi, value); };
    if (scores.size() < serial_below)
        run(0, scores.size());
    else
        platform::parallel_for(0, scores.size(), chunk, run);
}

bool has_cat_lookup(const DecisionTree& t) {
    for (const auto& lk : t.cat_lookups)
        if (lk) return true;
    return false;
}

// Per node, 1 when it carries a ramp term or a leaf-pair term.
std::vector<uint8_t> sloped_leaves(const DecisionTree& t) {
    const std::size_t n_nodes = t.split_features.size();
    std::vector<uint8_t> sloped(n_nodes, 0);
    const uint64_t k = t.ramp_k;
    for (std::size_t n = 0; n < n_nodes; ++n) {
        for (uint64_t j = 0; j < k && (n + 1) * k <= t.ramp_features.size(); ++j)
            if (t.ramp_features[n * k + j] != NO_FEATURE) sloped[n] = 1;
        if (2 * n + 1 < t.leaf_pair_features.size() && n < t.leaf_pair_slopes.size() &&
            (t.leaf_pair_features[2 * n] != NO_FEATURE || t.leaf_pair_features[2 * n + 1] != NO_FEATURE))
            sloped[n] = 1;
    }
    return sloped;
}

// The common tree: the output is the leaf value. Leaf-pair and quadratic
// terms are deliberately not part of this test.
bool takes_fast_path(const DecisionTree& t) { return t.ramp_slopes.empty() && !has_cat_lookup(t); }

}  // namespace

bool tree_outputs_leaf_value(const DecisionTree& t) {
    return takes_fast_path(t) && t.leaf_pair_slopes.empty() && t.quad_slopes.empty();
}

namespace {

// The output is values[leaf] + 0.0 for every row: no lookups, no leaf terms
// of any kind, numeric and categorical splits only.
bool outputs_plain_values(const DecisionTree& t) { return tree_outputs_leaf_value(t) && tree_is_plain(t); }

// A plain tree (numeric and categorical splits only) packed for the blocked
// walk: one 16-byte record per node. A leaf points to itself and reads
// column 0, so stepping past the leaf level changes nothing and the walk needs
// no per-row leaf test.
struct PackedNode {
    uint32_t feature;
    uint32_t child[2];  // left, right
    uint16_t bin;
    uint8_t missing_left;
    uint8_t is_cat;
};

struct PackedPlainTree {
    std::vector<PackedNode> nodes;
    uint32_t depth = 0;  // longest root-to-leaf path
};

// Empty when a child id is not above its parent's or lies past the node
// count: such a tree breaks the numbering every grower keeps, and the depth
// bookkeeping below must not write outside its table.
std::optional<PackedPlainTree> pack_plain_tree(const DecisionTree& t) {
    PackedPlainTree p;
    const std::size_t n_nodes = t.split_features.size();
    p.nodes.resize(n_nodes);
    std::vector<uint32_t> depth(n_nodes, 0);
    for (std::size_t n = 0; n < n_nodes; ++n) {
        PackedNode& q = p.nodes[n];
        if (t.split_features[n] == LEAF_FEATURE) {
            q = PackedNode{0, {uint32_t(n), uint32_t(n)}, 0, 1, 0};
            continue;
        }
        q = PackedNode{t.split_features[n], {t.left_children[n], t.right_children[n]},
                       t.split_bins[n], uint8_t(t.missing_goes_left[n] ? 1 : 0),
                       uint8_t(t.is_cat_split[n] ? 1 : 0)};
        for (uint32_t c : q.child)
            if (c <= n || c >= n_nodes) return std::nullopt;
        depth[q.child[0]] = depth[n] + 1;
        depth[q.child[1]] = depth[n] + 1;
        p.depth = std::max(p.depth, depth[n] + 1);
    }
    return p;
}

// Rows walked side by side: their node chains are independent, so the
// processor overlaps the bin loads of 16 rows instead of waiting on one row's
// chain of dependent loads (about 3x faster than one row at a time at depth 8).
constexpr std::size_t WALK_BLOCK = 16;

// Leaves of rows [lo, lo + count), count <= WALK_BLOCK, of a packed plain
// tree. The numeric step picks the child by index rather than by a branch:
// left or right is a coin flip per row that no predictor learns.
inline void walk_plain_block(const PackedPlainTree& p, const DecisionTree& t, const uint16_t* bins,
                             uint64_t stride, uint64_t lo, std::size_t count, uint32_t* leaf) {
    for (std::size_t j = 0; j < count; ++j) leaf[j] = 0;
    const PackedNode* nodes = p.nodes.data();
    for (uint32_t level = 0; level < p.depth; ++level) {
        for (std::size_t j = 0; j < count; ++j) {
            const PackedNode& q = nodes[leaf[j]];
            const uint16_t b = bins[lo + j + stride * q.feature];
            uint32_t go_right;
            if (__builtin_expect(q.is_cat, 0)) {
                const auto& mask = t.cat_left_masks[leaf[j]];
                uint64_t word = b / 64u;
                bool left = b == MISSING_BIN
                                ? q.missing_left != 0
                                : word < mask.size() && ((mask[word] >> (b % 64u)) & 1u);
                go_right = !left;
            } else {
                uint32_t right = b > q.bin;
                go_right = b == MISSING_BIN ? uint32_t(!q.missing_left) : right;
            }
            leaf[j] = q.child[go_right];
        }
    }
}

// values[leaf] per row of a plain tree, walked in blocks. PlusZero adds the
// 0.0 of an empty leaf-term sum, so that a -0.0 leaf value gives the same bits
// as the full evaluator.
template <bool PlusZero>
void update_plain_leaf_values(const DecisionTree& t, const uint16_t* bins, uint64_t stride,
                              std::span<double> scores, double scale) {
    const std::optional<PackedPlainTree> packed = pack_plain_tree(t);
    if (!packed) {
        update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
            double v = t.values[detail::walk_to_leaf<detail::WalkKind::Plain>(t, bins, stride, i, NAN)];
            return PlusZero ? v + 0.0 : v;
        });
        return;
    }
    const PackedPlainTree& p = *packed;
    const double* values = t.values.data();
    auto run = [&](std::size_t lo, std::size_t hi) {
        uint32_t leaf[WALK_BLOCK];
        for (std::size_t b = lo; b < hi; b += WALK_BLOCK) {
            std::size_t count = std::min<std::size_t>(WALK_BLOCK, hi - b);
            walk_plain_block(p, t, bins, stride, b, count, leaf);
            for (std::size_t j = 0; j < count; ++j) {
                double v = PlusZero ? values[leaf[j]] + 0.0 : values[leaf[j]];
                scores[b + j] = scores[b + j] + scale * v;
            }
        }
    };
    if (scores.size() < SERIAL_BELOW)
        run(0, scores.size());
    else
        platform::parallel_for(0, scores.size(), CHUNK_ROWS, run);
}

// values[leaf] per row, with the walk chosen once per tree.
template <detail::WalkKind Kind>
void update_leaf_values(const DecisionTree& t, const BinnedData& binned, std::span<double> scores,
                        double scale) {
    const uint16_t* bins = binned.bin_indices.data();
    const uint64_t stride = binned.n_rows;
    const double* values = t.values.data();
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        return values[detail::walk_to_leaf<Kind>(t, bins, stride, i, NAN)];
    });
}

// fn(b, count, leaf) for blocks of rows [b, b + count) of [0, row_leaf.size()),
// count <= WALK_BLOCK, with leaf[j] = row_leaf[b + j], or the walk's leaf
// where that is NOT_PLACED. A plain tree walks each block of rows holding
// an unplaced one side by side (a sampled tree leaves about every other
// row unplaced, and one row at a time walks three times slower).
template <class Fn>
void for_placed_leaf_blocks(const DecisionTree& t, const BinnedData& binned, std::span<const uint32_t> row_leaf,
                            Fn&& fn) {
    const std::optional<PackedPlainTree> packed =
        tree_is_plain(t) ? pack_plain_tree(t) : std::optional<PackedPlainTree>();
    auto run = [&](std::size_t lo, std::size_t hi) {
        uint32_t leaf[WALK_BLOCK] = {};
        for (std::size_t b = lo; b < hi; b += WALK_BLOCK) {
            const std::size_t count = std::min<std::size_t>(WALK_BLOCK, hi - b);
            bool unplaced = false;
            for (std::size_t j = 0; j < count; ++j) unplaced |= row_leaf[b + j] == NOT_PLACED;
            if (unplaced && packed) walk_plain_block(*packed, t, binned.bin_indices.data(), binned.n_rows, b, count, leaf);
            for (std::size_t j = 0; j < count; ++j)
                leaf[j] = row_leaf[b + j] != NOT_PLACED ? row_leaf[b + j]
                          : packed                      ? leaf[j]
                                                        : static_cast<uint32_t>(find_leaf_binned(t, binned, b + j));
            fn(b, count, leaf);
        }
    };
    if (row_leaf.size() < CACHED_SERIAL_BELOW)
        run(0, row_leaf.size());
    else
        platform::parallel_for(0, row_leaf.size(), CACHED_CHUNK_ROWS, run);
}

void placed_leaves(const DecisionTree& t, const BinnedData& binned, std::span<const uint32_t> row_leaf,
                   std::span<uint32_t> leaf_of) {
    for_placed_leaf_blocks(t, binned, row_leaf, [&](std::size_t b, std::size_t count, const uint32_t* leaf) {
        std::copy(leaf, leaf + count, leaf_of.data() + b);
    });
}

// Whether the grower placed every row (no NOT_PLACED entry).
bool all_placed(std::span<const uint32_t> row_leaf) {
    return platform::parallel_reduce(
        row_leaf.size(), PLACED_CHECK_CHUNK, true,
        [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                if (row_leaf[i] == NOT_PLACED) return false;
            return true;
        },
        [](bool a, bool b) { return a && b; });
}

struct LooLeaf {
    double grad;    // G: the leaf's listed rows' gradient sum
    double hess;    // H
    double value;   // the leaf's value, kept by rows off the list
    double shrink;  // (k - 1) / (c + (k - 1)) of its k listed rows (anchored: times the tree's scale)
    double offset;  // anchored: the leaf's value less the scaled full-leaf Newton value, else 0
    bool left_out;  // at least 2 listed rows and no slope: rows take the leave-one-out value
};

// A row's leaf value in the leave-one-out update: the leaf's value without
// the row's own gradient where it has one, else the leaf's value. Both
// candidates are formed and one taken, so the loop has no branch on the
// data (a row off the list, or a zero denominator, forms a value it drops).
// Without shrinkage q.shrink is 1, by which Shrink multiplies exactly.
template <bool AllRows, bool Shrink, bool Anchored = false>
inline double loo_value(const LooLeaf& q, bool listed, double g, double h, double lambda) {
    // Newton value of the leaf without row i: -(G - g_i) / (lambda + (H - h_i)).
    const double d = lambda + (q.hess - h);
    double loo = -(q.grad - g) / d;
    if constexpr (Shrink) loo = q.shrink * loo;
    if constexpr (Anchored) loo += q.offset;
    bool take = q.left_out & (d > 1e-10);
    if constexpr (!AllRows) take &= listed;
    return take ? loo : q.value;
}

// The same for a tree without leaf terms.
template <bool AllRows, bool Shrink, bool Anchored>
inline double loo_plain_value(const LooLeaf& q, bool listed, double g, double h, double lambda) {
    // As v + extra with extra 0: -0.0 becomes +0.0.
    return loo_value<AllRows, Shrink, Anchored>(q, listed, g, h, lambda) + 0.0;
}

template <bool AllRows, bool Shrink, bool Anchored>
void update_loo_plain(std::span<const LooLeaf> leaves, std::span<const uint32_t> leaf_of,
                      std::span<const uint8_t> in_subset, std::span<const double> grad,
                      std::span<const double> hess, std::span<double> scores, double scale, double lambda) {
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        return loo_plain_value<AllRows, Shrink, Anchored>(leaves[leaf_of[i]], AllRows || in_subset[i] != 0,
                                                          grad[i], hess[i], lambda);
    });
}

// What a row reads of its leaf, in one record per node: one cache line
// instead of five arrays. The shrink factor is the per-row one, formed once.
// A sloped leaf's value is the intercept of its ramp: a leave-one-out
// constant in its place would shift every row by slope x the leaf's mean
// coordinate, so such leaves (sloped[node] = 1) keep their value and terms.
// Anchored, a row's value is the leaf's value as added plus the tree's scale
// times (its leave-one-out value - the full leaf's), both count-shrunk.
LooLeaf loo_leaf(double grad, double hess, uint64_t count, double value, bool sloped, const LooScale& c,
                 double lambda) {
    const double k = static_cast<double>(count);
    const double cs = c.count_shrink;
    LooLeaf q{.grad = grad,
              .hess = hess,
              .value = value,
              .shrink = cs > 0.0 ? (k - 1.0) / (cs + (k - 1.0)) : 1.0,
              .offset = 0.0,
              .left_out = count >= 2 && !sloped};
    if (c.anchored) {
        q.shrink *= c.tree_scale;
        const double d = lambda + hess;
        // Below this no row's denominator passes: the rows keep the value.
        const double full = d > 1e-10 ? -grad / d * (cs > 0.0 ? k / (cs + k) : 1.0) : 0.0;
        q.offset = value - c.tree_scale * full;
    }
    return q;
}

void fill_loo_leaves(const DecisionTree& t, const LeafSums& sums, const LooScale& c, double lambda,
                     std::span<const uint8_t> sloped, std::span<LooLeaf> leaves) {
    for (std::size_t node = 0; node < leaves.size(); ++node)
        leaves[node] =
            loo_leaf(sums.grad[node], sums.hess[node], sums.count[node], t.values[node], sloped[node], c, lambda);
}

// Runs update.template operator()<Shrink, Anchored> with the flags the
// scale asks for, so the plain update carries no step of the others.
template <class Update>
void dispatch_loo(const LooScale& c, Update&& update, std::size_t lo, std::size_t hi) {
    if (c.anchored)
        update.template operator()<true, true>(lo, hi);
    else if (c.count_shrink > 0.0)
        update.template operator()<true, false>(lo, hi);
    else
        update.template operator()<false, false>(lo, hi);
}

// How long a thread waiting for an earlier chunk of the regions below spins
// before it sleeps: their serial sums take about 0.2 ms at 200,000 rows.
constexpr auto SUMS_SPIN_TIME = std::chrono::microseconds(1000);

// Rows per counting chunk of the region below: 64 KiB of leaf ids.
constexpr std::size_t COUNT_BLOCK_ROWS = 16384;

enum SumsState : uint32_t { SUMS_PENDING, SUMS_READY, SUMS_UNPLACED, SUMS_FAILED };

// A failed stage of the regions below: past every stage waited for.
constexpr uint32_t STAGE_FAILED = 0xFFFFFFFFu;

// Waits until `stage` reaches `target` (or failed) and returns its value;
// the sums' state reaches SUMS_READY by leaving SUMS_PENDING.
uint32_t wait_for_stage(const std::atomic<uint32_t>& stage, uint32_t target) {
    const auto deadline = std::chrono::steady_clock::now() + SUMS_SPIN_TIME;
    uint32_t s = stage.load(std::memory_order_acquire);
    while (s < target) {
        for (int i = 0; i < 64 && s < target; ++i) {
            __builtin_ia32_pause();
            s = stage.load(std::memory_order_acquire);
        }
        if (s >= target) break;
        // On a loaded machine a thread still in the stage may be waiting
        // for this core.
        std::this_thread::yield();
        s = stage.load(std::memory_order_acquire);
        if (s >= target || std::chrono::steady_clock::now() < deadline) continue;
        stage.wait(s, std::memory_order_acquire);
        s = stage.load(std::memory_order_acquire);
    }
    return s;
}

// The update of a tree without leaf terms over every row, its leaf sums
// included, in one region:
// - chunk 0 forms the gradient and hessian sums, the one pass in row order;
// - chunks 1 .. B count the leaves' rows, a block of rows each (integer
//   counts add in any order), which takes their stores off that pass;
// - the last of these to finish forms the leaf records;
// - every later chunk waits for them, then updates its rows.
// As a region of its own after the serial sums, the update found the
// workers asleep and waited on their wake-ups. At 200,000 rows on 8 threads
// of a loaded machine a tree took 0.57-0.62 ms before, 0.41-0.45 ms with
// one region and 0.29-0.39 ms with the counts apart; at 1,000,000 rows
// 2.3-2.6, 1.4-1.8 and 1.23-1.43 ms. The sums split by kind over chunks
// (G, H) measured no faster. Returns false, having changed no score, when a
// row has no leaf (an id past the nodes).
bool update_loo_plain_every_row(const DecisionTree& t, std::span<const uint32_t> leaf_of,
                                std::span<const double> grad, std::span<const double> hess,
                                std::span<double> scores, double scale, double lambda, const LooScale& c) {
    const std::size_t n_nodes = t.split_features.size();
    const std::size_t n = scores.size();
    std::vector<LooLeaf> leaves(n_nodes);
    const std::vector<uint8_t> sloped = sloped_leaves(t);
    const std::size_t count_blocks = (n + COUNT_BLOCK_ROWS - 1) / COUNT_BLOCK_ROWS;
    const std::size_t parts = 1 + count_blocks;
    LeafSums sums = zero_leaf_sums(n_nodes);
    std::vector<uint32_t> block_counts(count_blocks * n_nodes, 0);
    std::atomic<uint32_t> state{SUMS_PENDING};
    std::atomic<std::size_t> parts_done{0};
    std::atomic<bool> unplaced{false};
    std::exception_ptr error;  // only chunk 0 may throw
    auto update = [&]<bool Shrink, bool Anchored>(std::size_t lo, std::size_t hi) {
        add_scaled(scores, scale, lo, hi, [&](std::size_t i) {
            return loo_plain_value<true, Shrink, Anchored>(leaves[leaf_of[i]], true, grad[i], hess[i], lambda);
        });
    };
    // The pool hands chunks out in ascending order, so every part is running
    // or done when a chunk waits for them (and done where run serially).
    platform::parallel_for(0, parts + (n + CHUNK_ROWS - 1) / CHUNK_ROWS, 1, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t chunk = c0; chunk < c1; ++chunk) {
            if (chunk < parts) {
                bool placed = false;
                if (chunk == 0) {
                    try {
                        placed = leaf_gradient_sums_in_row_order(leaf_of, grad, hess, sums);
                    } catch (...) {
                        error = std::current_exception();
                    }
                } else {
                    uint32_t* counts = block_counts.data() + (chunk - 1) * n_nodes;
                    const std::size_t hi = std::min(n, chunk * COUNT_BLOCK_ROWS);
                    placed = true;
                    for (std::size_t r = (chunk - 1) * COUNT_BLOCK_ROWS; r < hi && placed; ++r) {
                        const uint32_t leaf = leaf_of[r];
                        placed = leaf < n_nodes;
                        if (placed) counts[leaf] += 1;
                    }
                }
                if (!placed) unplaced.store(true, std::memory_order_relaxed);
                if (parts_done.fetch_add(1, std::memory_order_acq_rel) + 1 < parts) continue;
                // The last part: every waiting chunk must hear the outcome, a failure included.
                uint32_t outcome = error ? SUMS_FAILED : SUMS_UNPLACED;
                if (!error && !unplaced.load(std::memory_order_relaxed)) {
                    for (std::size_t b = 0; b < count_blocks; ++b)
                        for (std::size_t node = 0; node < n_nodes; ++node)
                            sums.count[node] += block_counts[b * n_nodes + node];
                    fill_loo_leaves(t, sums, c, lambda, sloped, leaves);
                    outcome = SUMS_READY;
                }
                state.store(outcome, std::memory_order_release);
                state.notify_all();
                continue;
            }
            if (wait_for_stage(state, SUMS_READY) != SUMS_READY) return;
            const std::size_t lo = (chunk - parts) * CHUNK_ROWS, hi = std::min(n, lo + CHUNK_ROWS);
            dispatch_loo(c, update, lo, hi);
        }
    });
    if (error) std::rethrow_exception(error);
    return state.load(std::memory_order_acquire) == SUMS_READY;
}

// Leaves past which the bitmaps (n / 8 bytes a leaf, all read to find the
// slots) outgrow the leaf ids they stand for.
constexpr std::size_t RANGE_UPDATE_MAX_LEAVES = 64;
// Bitmap words per slot chunk of the region below: 4,096 rows.
constexpr std::size_t SLOT_BLOCK_WORDS = 64;
constexpr std::size_t SLOT_BLOCK_ROWS = SLOT_BLOCK_WORDS * 64;
enum SlotBlockState : uint32_t { FREE, TAKEN, FOUND };

// The leaves' row bitmaps and the rows' slots, kept from tree to tree: a
// fresh set would cost its page faults and its zero fill on every tree.
// Each leaf clears the words its bitmap was left with before it marks its
// own rows; the slots are written in full.
struct KeptLeafBitmaps {
    std::vector<uint64_t> bits;  // slot l's words at l * words
    std::size_t words = 0;
    std::vector<MarkedWords> dirty;  // per slot, the words that may hold set bits
    std::vector<uint8_t> slot;       // per row
};

thread_local KeptLeafBitmaps kept_bitmaps;

KeptLeafBitmaps& kept_leaf_bitmaps(std::size_t n_rows, std::size_t slots) {
    KeptLeafBitmaps& kept = kept_bitmaps;
    const std::size_t words = (n_rows + 63) / 64;
    if (kept.words != words) {
        kept.bits.clear();
        kept.dirty.clear();
        kept.words = words;
    }
    if (kept.bits.size() < slots * words) kept.bits.resize(slots * words, 0);
    if (kept.dirty.size() < slots) kept.dirty.resize(slots);
    if (kept.slot.size() < words * 64) kept.slot.resize(words * 64);
    return kept;
}

// A set past this size is let go after its tree, as the histogram scratch
// is: a process that once trained on ten million rows does not hold on to
// hundreds of MiB afterwards (a larger fit pays the zero fill each tree,
// small next to its work).
constexpr std::size_t RETAIN_BITMAP_BYTES = std::size_t{16} << 20;

void trim_kept_leaf_bitmaps() {
    KeptLeafBitmaps& kept = kept_bitmaps;
    if (kept.bits.capacity() * sizeof(uint64_t) + kept.slot.capacity() <= RETAIN_BITMAP_BYTES) return;
    kept = KeptLeafBitmaps{};
}

// The update of a tree without leaf terms over every row, from the leaves'
// ranges of the grower's row buffer instead of a leaf id per row, in one
// region whose chunks wait for earlier ones (the pool hands chunks out in
// ascending order, so every chunk waited for is running or done, and done
// where run serially):
// - one chunk per leaf, largest first, marks the leaf's rows in its bitmap;
// - once all are marked, one chunk per 4,096 rows finds each row's slot
//   (the leaf's index) from the leaves' words of those rows;
// - two chunks, claimed before those, sum each slot's gradients and each
//   slot's hessians in row order (each a pass in row order over slots of a
//   byte, as the one pass over leaf ids was), block by block as their slots
//   are found (finding themselves those of a block no chunk has taken yet);
//   the second to finish forms the leaf records;
// - every later chunk waits for them, then updates 1,024 rows.
// The slots take the place of the serial placement of a leaf id per row
// (0.25 ms a tree at 200,000 rows). The sums are the region's critical path:
// at 200,000 rows on 8 threads of a loaded machine the two chains apart
// took 0.21-0.22 ms (medians) where the one pass of both took 0.24-0.27 ms.
// Each is bound by its adds through memory and the reads of slots other
// cores have just found: a chain split by leaf group, passed between threads
// by row segment, or given its values ahead of time measured no faster.
// Returns false, having changed no score, when a leaf lists a row past the
// scores or the leaves leave a row out.
bool update_loo_plain_leaf_ranges(const DecisionTree& t, std::span<const uint32_t> rows,
                                  std::span<const LeafRowRange> ranges, std::span<const double> grad,
                                  std::span<const double> hess, std::span<double> scores, double scale,
                                  double lambda, const LooScale& c) {
    const std::size_t n_nodes = t.split_features.size();
    const std::size_t n = scores.size();
    const std::size_t n_leaves = ranges.size();
    if (n_leaves > RANGE_UPDATE_MAX_LEAVES) return false;
    uint64_t listed = 0;
    for (const LeafRowRange& r : ranges) {
        if (r.start > r.end || r.end > rows.size() || r.id >= n_nodes) return false;
        listed += r.end - r.start;
    }
    // As many listed rows as rows, and every row listed: each is listed once.
    if (listed != n) return false;
    std::vector<uint32_t> by_size(n_leaves);
    for (std::size_t l = 0; l < n_leaves; ++l) by_size[l] = static_cast<uint32_t>(l);
    auto rows_of = [&](uint32_t l) { return ranges[l].end - ranges[l].start; };
    std::stable_sort(by_size.begin(), by_size.end(), [&](uint32_t a, uint32_t b) { return rows_of(a) > rows_of(b); });
    KeptLeafBitmaps& kept = kept_leaf_bitmaps(n, n_leaves);
    struct TrimKept {
        ~TrimKept() { trim_kept_leaf_bitmaps(); }
    } trim_kept;
    const std::size_t words = kept.words;
    uint64_t* const bits = kept.bits.data();
    uint8_t* const slot = kept.slot.data();
    const std::vector<uint8_t> sloped = sloped_leaves(t);
    std::vector<LooLeaf> leaves(n_leaves);
    // The two chains' sums, a line apart: nothing in the region allocates,
    // and the two threads share no line they write.
    struct alignas(64) ChainSums {
        double of[RANGE_UPDATE_MAX_LEAVES];
    };
    ChainSums grad_sums{}, hess_sums{};
    const std::size_t slot_blocks = (n + SLOT_BLOCK_ROWS - 1) / SLOT_BLOCK_ROWS;
    const std::size_t sums_start = n_leaves, slots_start = sums_start + 2;
    const std::size_t updates_start = slots_start + slot_blocks;
    // Per block of slots: FREE, TAKEN, FOUND or STAGE_FAILED.
    std::unique_ptr<std::atomic<uint32_t>[]> found(new std::atomic<uint32_t>[slot_blocks]);
    for (std::size_t b = 0; b < slot_blocks; ++b) found[b].store(FREE, std::memory_order_relaxed);
    std::atomic<uint32_t> marked_all{0}, sums_ready{0};
    std::atomic<std::size_t> leaves_marked{0}, chains_done{0};
    std::atomic<bool> failed{false}, sums_failed{false};
    // Finds block b's slots unless another chunk has taken it.
    auto find_slots = [&](std::size_t b) {
        uint32_t free = FREE;
        if (!found[b].compare_exchange_strong(free, TAKEN, std::memory_order_acq_rel)) return;
        const std::size_t w0 = b * SLOT_BLOCK_WORDS, w1 = std::min(words, w0 + SLOT_BLOCK_WORDS);
        const bool whole = leaf_slots_of_words(bits, words, n_leaves, w0, w1, n, slot + w0 * 64);
        found[b].store(whole ? FOUND : STAGE_FAILED, std::memory_order_release);
        found[b].notify_all();
    };
    auto update = [&]<bool Shrink, bool Anchored>(std::size_t lo, std::size_t hi) {
        add_scaled(scores, scale, lo, hi, [&](std::size_t i) {
            return loo_plain_value<true, Shrink, Anchored>(leaves[slot[i]], true, grad[i], hess[i], lambda);
        });
    };
    platform::parallel_for(0, updates_start + (n + CHUNK_ROWS - 1) / CHUNK_ROWS, 1, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t chunk = c0; chunk < c1; ++chunk) {
            if (chunk < n_leaves) {
                const uint32_t l = by_size[chunk];
                const LeafRowRange& r = ranges[l];
                uint64_t* own = bits + std::size_t{l} * words;
                MarkedWords& dirty = kept.dirty[l];
                std::fill(own + dirty.first, own + dirty.end, uint64_t{0});
                const std::optional<MarkedWords> marked = mark_rows(rows.subspan(r.start, r.end - r.start), n, own);
                dirty = marked.value_or(MarkedWords{0, words});
                if (!marked) failed.store(true, std::memory_order_relaxed);
                if (leaves_marked.fetch_add(1, std::memory_order_acq_rel) + 1 == n_leaves) {
                    marked_all.store(failed.load(std::memory_order_relaxed) ? STAGE_FAILED : 1,
                                     std::memory_order_release);
                    marked_all.notify_all();
                }
                continue;
            }
            if (chunk < slots_start) {
                const bool of_grad = chunk == sums_start;
                const double* values = of_grad ? grad.data() : hess.data();
                double* chain = of_grad ? grad_sums.of : hess_sums.of;
                uint32_t outcome = wait_for_stage(marked_all, 1);
                for (std::size_t b = 0; b < slot_blocks && outcome != STAGE_FAILED; ++b) {
                    // A block no other chunk has taken yet is found here.
                    find_slots(b);
                    outcome = wait_for_stage(found[b], FOUND);
                    if (outcome != STAGE_FAILED)
                        add_slot_sum_in_row_order(slot, b * SLOT_BLOCK_ROWS, std::min(n, (b + 1) * SLOT_BLOCK_ROWS),
                                                  n, values, chain);
                }
                if (outcome == STAGE_FAILED) sums_failed.store(true, std::memory_order_relaxed);
                // The second chain to finish forms the records; its counter
                // step orders the first chain's sums before them.
                if (chains_done.fetch_add(1, std::memory_order_acq_rel) == 0) continue;
                const bool whole = !sums_failed.load(std::memory_order_relaxed);
                if (whole)
                    for (std::size_t l = 0; l < n_leaves; ++l) {
                        // Every row is listed once: the range holds the leaf's rows.
                        const LeafRowRange& r = ranges[l];
                        leaves[l] = loo_leaf(grad_sums.of[l], hess_sums.of[l], r.end - r.start, t.values[r.id],
                                             sloped[r.id], c, lambda);
                    }
                sums_ready.store(whole ? 1 : STAGE_FAILED, std::memory_order_release);
                sums_ready.notify_all();
                continue;
            }
            if (chunk < updates_start) {
                if (wait_for_stage(marked_all, 1) != STAGE_FAILED) find_slots(chunk - slots_start);
                continue;
            }
            if (wait_for_stage(sums_ready, 1) == STAGE_FAILED) return;
            const std::size_t lo = (chunk - updates_start) * CHUNK_ROWS, hi = std::min(n, lo + CHUNK_ROWS);
            dispatch_loo(c, update, lo, hi);
        }
    });
    return sums_ready.load(std::memory_order_acquire) == 1;
}

// The leave-one-out update over the listed rows, or with AllRows over every
// row in row order (rows is then unread).
template <bool AllRows>
void update_loo(const DecisionTree& t, const BinnedData& binned, std::span<double> scores,
                std::span<const double> grad, std::span<const double> hess, double scale, double lambda,
                const LooScale& c, std::span<const uint32_t> rows, std::span<const uint32_t> row_leaf) {
    const std::size_t n_nodes = t.split_features.size();
    const std::size_t n = scores.size();
    const bool extras = !t.ramp_slopes.empty() || has_cat_lookup(t);
    // Every row of a tree without leaf terms: the sums and the update in one
    // region, on the grower's leaves if they hold every row, else on walked ones.
    const bool one_region = AllRows && !extras && n >= SERIAL_BELOW && platform::current_threads() > 1;
    if (one_region && row_leaf.size() == n &&
        update_loo_plain_every_row(t, row_leaf, grad, hess, scores, scale, lambda, c))
        return;
    // The tree walk is the costly part: do it once per row, in parallel,
    // and only for rows whose leaf the grower did not give; when it gave
    // every row's, its leaves serve as they are. The leaf sums add in
    // subset order, so they round the same way whatever the thread count.
    std::unique_ptr<uint32_t[]> leaf_buffer;
    std::span<const uint32_t> leaf_of = row_leaf;
    std::optional<LeafSums> sums;
    // Summed over every row, the grower's leaves show themselves whole.
    if constexpr (AllRows)
        if (row_leaf.size() == n && !one_region) sums = leaf_sums_in_row_order(row_leaf, grad, hess, n_nodes);
    const bool given = AllRows ? sums.has_value() : row_leaf.size() == n && all_placed(row_leaf);
    if (!given) {
        // Every entry is written below: no zero fill of 4 MB a tree.
        leaf_buffer = std::make_unique_for_overwrite<uint32_t[]>(n);
        const std::span<uint32_t> walked(leaf_buffer.get(), n);
        if (row_leaf.size() == n)
            placed_leaves(t, binned, row_leaf, walked);
        else
            find_leaves_binned(t, binned, walked);
        leaf_of = walked;
        // Walked leaves are below the node count: the region cannot fail.
        if (one_region && update_loo_plain_every_row(t, leaf_of, grad, hess, scores, scale, lambda, c)) return;
    }
    // Rows past the scores are not rows of these scores.
    std::vector<uint8_t> in_subset(AllRows ? 0 : n, 0);
    if (!sums)
        sums = AllRows ? *leaf_sums_in_row_order(leaf_of, grad, hess, n_nodes)
                       : leaf_sums_in_list_order(leaf_of, rows, grad, hess, n_nodes, in_subset);
    std::vector<LooLeaf> leaves(n_nodes);
    fill_loo_leaves(t, *sums, c, lambda, sloped_leaves(t), leaves);
    if (!extras) {
        auto update = [&]<bool Shrink, bool Anchored>(std::size_t, std::size_t) {
            update_loo_plain<AllRows, Shrink, Anchored>(leaves, leaf_of, in_subset, grad, hess, scores, scale,
                                                        lambda);
        };
        dispatch_loo(c, update, 0, n);
        return;
    }
    auto value = [&]<bool Anchored>(std::size_t i, uint32_t leaf) {
        return loo_value<AllRows, true, Anchored>(leaves[leaf], AllRows || in_subset[i], grad[i], hess[i], lambda);
    };
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        const uint32_t leaf = leaf_of[i];
        const double v =
            c.anchored ? value.template operator()<true>(i, leaf) : value.template operator()<false>(i, leaf);
        const auto& lk = t.cat_lookups[leaf];
        double extra = lk ? cat_lookup_value_binned(*lk, binned.bin_indices, binned.cll_hash_bins,
                                                    binned.n_rows, i) -
                                t.values[leaf]
                          : eval_leaf_terms(t, leaf, binned.bin_indices.data(),
                                            binned.bin_indices.size(), binned.n_rows, i);
        return v + extra;
    });
}

}  // namespace

void fill_unplaced_leaves(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> row_leaf,
                          std::span<uint32_t> leaf_of) {
    placed_leaves(tree, binned, row_leaf, leaf_of);
}

void add_tree_predictions_binned(const DecisionTree& t, const BinnedData& binned,
                                 std::span<double> scores, double scale) {
    if (!takes_fast_path(t)) {
        update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS,
                      [&](std::size_t i) { return tree_value_binned(t, binned, i); });
    } else if (tree_is_plain(t)) {
        update_plain_leaf_values<false>(t, binned.bin_indices.data(), binned.n_rows, scores, scale);
    } else {
        update_leaf_values<detail::WalkKind::Full>(t, binned, scores, scale);
    }
}

void add_tree_predictions_cached(const DecisionTree& t, const BinnedData& binned,
                                 std::span<const uint32_t> leaf_cache, std::span<double> scores,
                                 double scale) {
    if (!takes_fast_path(t) || leaf_cache.size() != scores.size()) {
        add_tree_predictions_binned(t, binned, scores, scale);
        return;
    }
    const double* values = t.values.data();
    for_placed_leaf_blocks(t, binned, leaf_cache, [&](std::size_t b, std::size_t count, const uint32_t* leaf) {
        for (std::size_t j = 0; j < count; ++j) scores[b + j] = scores[b + j] + scale * values[leaf[j]];
    });
}

void add_tree_predictions_bin_matrix(const DecisionTree& t, std::span<const uint16_t> bins,
                                     uint64_t stride, std::span<double> scores,
                                     std::span<const uint16_t> lookup_bins, double scale) {
    if (outputs_plain_values(t)) {
        update_plain_leaf_values<true>(t, bins.data(), stride, scores, scale);
        return;
    }
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        return tree_value_bin_matrix(t, bins, stride, i, lookup_bins);
    });
}

void add_tree_predictions_bin_matrix_scored(const DecisionTree& t,
                                            std::span<const uint16_t> bins, uint64_t stride,
                                            std::span<double> scores,
                                            std::span<const uint16_t> lookup_bins, double scale) {
    // Each row reads only its own score, before its own update.
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        return tree_value_bin_matrix_scored(t, bins, stride, i, lookup_bins, scores[i]);
    });
}

void add_tree_predictions_loo(const DecisionTree& t, const BinnedData& binned,
                              std::span<double> scores, std::span<const double> grad,
                              std::span<const double> hess, double scale, double lambda, const LooScale& c,
                              std::span<const uint32_t> rows, std::span<const uint32_t> row_leaf) {
    update_loo<false>(t, binned, scores, grad, hess, scale, lambda, c, rows, row_leaf);
}

void add_tree_predictions_loo_all_rows(const DecisionTree& t, const BinnedData& binned,
                                       std::span<double> scores, std::span<const double> grad,
                                       std::span<const double> hess, double scale, double lambda, const LooScale& c,
                                       std::span<const uint32_t> row_leaf) {
    update_loo<true>(t, binned, scores, grad, hess, scale, lambda, c, {}, row_leaf);
}

bool add_tree_predictions_loo_leaf_ranges(const DecisionTree& t, std::span<double> scores,
                                          std::span<const double> grad, std::span<const double> hess,
                                          double scale, double lambda, const LooScale& c, std::span<const uint32_t> rows,
                                          std::span<const LeafRowRange> leaves) {
    const std::size_t n = scores.size();
    if (!t.ramp_slopes.empty() || has_cat_lookup(t) || n < SERIAL_BELOW || platform::current_threads() <= 1 ||
        leaves.empty() || leaves.size() > RANGE_UPDATE_MAX_LEAVES || !leaf_slots_vectorised() || grad.size() < n ||
        hess.size() < n)
        return false;
    return update_loo_plain_leaf_ranges(t, rows, leaves, grad, hess, scores, scale, lambda, c);
}

namespace {

// fn(b, count, leaf) for blocks of rows [b, b + count) of [0, n), count <=
// WALK_BLOCK, with each row's leaf in leaf[0, count); plain trees walked
// block-wise, rows side by side.
template <class Fn>
void for_leaf_blocks(const DecisionTree& t, const BinnedData& binned, std::size_t n, Fn&& fn) {
    const uint16_t* bins = binned.bin_indices.data();
    const uint64_t stride = binned.n_rows;
    const std::optional<PackedPlainTree> packed =
        tree_is_plain(t) ? pack_plain_tree(t) : std::optional<PackedPlainTree>();
    auto run = [&](std::size_t lo, std::size_t hi) {
        uint32_t leaf[WALK_BLOCK];
        for (std::size_t b = lo; b < hi; b += WALK_BLOCK) {
            const std::size_t count = std::min<std::size_t>(WALK_BLOCK, hi - b);
            if (packed)
                walk_plain_block(*packed, t, bins, stride, b, count, leaf);
            else
                for (std::size_t j = 0; j < count; ++j)
                    leaf[j] = static_cast<uint32_t>(find_leaf_binned(t, binned, b + j));
            fn(b, count, leaf);
        }
    };
    if (n < SERIAL_BELOW)
        run(0, n);
    else
        platform::parallel_for(0, n, CHUNK_ROWS, run);
}

}  // namespace

void find_leaves_binned(const DecisionTree& t, const BinnedData& binned, std::span<uint32_t> leaf_of) {
    for_leaf_blocks(t, binned, leaf_of.size(), [&](std::size_t b, std::size_t count, const uint32_t* leaf) {
        std::copy(leaf, leaf + count, leaf_of.data() + b);
    });
}

void find_leaves_binned(const DecisionTree& t, const BinnedData& binned, std::span<uint8_t> leaf_of) {
    if (t.values.size() > 256) throw std::logic_error("find_leaves_binned: node ids past a byte");
    for_leaf_blocks(t, binned, leaf_of.size(), [&](std::size_t b, std::size_t count, const uint32_t* leaf) {
        for (std::size_t j = 0; j < count; ++j) leaf_of[b + j] = static_cast<uint8_t>(leaf[j]);
    });
}

void tree_values_binned(const DecisionTree& t, const BinnedData& binned, std::span<double> out) {
    for_leaf_blocks(t, binned, out.size(), [&](std::size_t b, std::size_t count, const uint32_t* leaf) {
        for (std::size_t j = 0; j < count; ++j) out[b + j] = leaf_value_binned(t, leaf[j], binned, b + j);
    });
}

namespace {

// The f32 threshold nearest above the edge: a running score at or below the
// edge went left while the tree grew, and must still go left when the tree
// routes on the stored threshold (plain rounding can land below the edge,
// sending every row whose score equals it the other way).
float float_at_or_above(double edge) {
    float t = static_cast<float>(edge);
    if (static_cast<double>(t) < edge) t = std::nextafter(t, std::numeric_limits<float>::infinity());
    return t;
}

}  // namespace

bool convert_score_column_splits(DecisionTree& t, uint32_t score_column,
                                 std::span<const double> edges) {
    bool changed = false;
    // The two marker values are never columns; matching them would rewrite
    // leaves or converted nodes.
    if (score_column == LEAF_FEATURE || score_column == SCORE_SPLIT_FEATURE) return false;
    for (std::size_t n = 0; n < t.split_features.size(); ++n) {
        if (t.split_features[n] != score_column) continue;
        if (t.is_oblique_split[n] || t.is_cat_split[n]) continue;
        if (n < t.cat_pair_feat2.size() && t.cat_pair_feat2[n] != NO_FEATURE) continue;
        if (t.split_bins[n] >= edges.size()) continue;
        t.split_features[n] = SCORE_SPLIT_FEATURE;
        t.oblique_thresholds[n] = float_at_or_above(edges[t.split_bins[n]]);
        changed = true;
    }
    return changed;
}

}  // namespace korvane
