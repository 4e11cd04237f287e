#include "tree/score_update.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "platform/parallel.hpp"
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

constexpr uint32_t NO_CACHED_LEAF = 0xFFFFFFFFu;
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

// The output is values[leaf] + 0.0 for every row: no lookups, no leaf terms
// of any kind, numeric and categorical splits only.
bool outputs_plain_values(const DecisionTree& t) {
    return takes_fast_path(t) && t.leaf_pair_slopes.empty() && t.quad_slopes.empty() &&
           tree_is_plain(t);
}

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

// leaf_of[i] = row_leaf[i], or the walk's leaf where that is NOT_PLACED.
void placed_leaves(const DecisionTree& t, const BinnedData& binned, std::span<const uint32_t> row_leaf,
                   std::span<uint32_t> leaf_of) {
    auto run = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            leaf_of[i] = row_leaf[i] != NOT_PLACED ? row_leaf[i] : static_cast<uint32_t>(find_leaf_binned(t, binned, i));
    };
    if (leaf_of.size() < CACHED_SERIAL_BELOW)
        run(0, leaf_of.size());
    else
        platform::parallel_for(0, leaf_of.size(), CACHED_CHUNK_ROWS, run);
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
    double shrink;  // (k - 1) / (c + (k - 1)) of its k listed rows
    bool left_out;  // at least 2 listed rows and no slope: rows take the leave-one-out value
};

// A row's leaf value in the leave-one-out update: the leaf's value without
// the row's own gradient where it has one, else the leaf's value. Both
// candidates are formed and one taken, so the loop has no branch on the
// data (a row off the list, or a zero denominator, forms a value it drops).
// Without shrinkage q.shrink is 1, by which Shrink multiplies exactly.
template <bool AllRows, bool Shrink>
inline double loo_value(const LooLeaf& q, bool listed, double g, double h, double lambda) {
    // Newton value of the leaf without row i: -(G - g_i) / (lambda + (H - h_i)).
    const double d = lambda + (q.hess - h);
    double loo = -(q.grad - g) / d;
    if constexpr (Shrink) loo = q.shrink * loo;
    bool take = q.left_out & (d > 1e-10);
    if constexpr (!AllRows) take &= listed;
    return take ? loo : q.value;
}

// The same for a tree without leaf terms.
template <bool AllRows, bool Shrink>
inline double loo_plain_value(const LooLeaf& q, bool listed, double g, double h, double lambda) {
    return loo_value<AllRows, Shrink>(q, listed, g, h, lambda) + 0.0;  // as v + extra with extra 0: -0.0 becomes +0.0
}

template <bool AllRows, bool Shrink>
void update_loo_plain(std::span<const LooLeaf> leaves, std::span<const uint32_t> leaf_of,
                      std::span<const uint8_t> in_subset, std::span<const double> grad,
                      std::span<const double> hess, std::span<double> scores, double scale, double lambda) {
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        return loo_plain_value<AllRows, Shrink>(leaves[leaf_of[i]], AllRows || in_subset[i] != 0, grad[i],
                                                hess[i], lambda);
    });
}

// What a row reads of its leaf, in one record per node: one cache line
// instead of five arrays. The shrink factor is the per-row one, formed once.
// A sloped leaf's value is the intercept of its ramp: a leave-one-out
// constant in its place would shift every row by slope x the leaf's mean
// coordinate, so such leaves (sloped[node] = 1) keep their value and terms.
void fill_loo_leaves(const DecisionTree& t, const LeafSums& sums, double c, std::span<const uint8_t> sloped,
                     std::span<LooLeaf> leaves) {
    for (std::size_t node = 0; node < leaves.size(); ++node) {
        LooLeaf& q = leaves[node];
        q.grad = sums.grad[node];
        q.hess = sums.hess[node];
        q.value = t.values[node];
        q.left_out = sums.count[node] >= 2 && !sloped[node];
        const double k = static_cast<double>(sums.count[node]);
        q.shrink = c > 0.0 ? (k - 1.0) / (c + (k - 1.0)) : 1.0;
    }
}

// How long a thread waiting for the sums of the region below spins before
// it sleeps: the one pass takes about 0.2 ms at 200,000 rows.
constexpr auto SUMS_SPIN_TIME = std::chrono::microseconds(1000);

// Rows per counting chunk of the region below: 64 KiB of leaf ids.
constexpr std::size_t COUNT_BLOCK_ROWS = 16384;

enum SumsState : uint32_t { SUMS_PENDING, SUMS_READY, SUMS_UNPLACED, SUMS_FAILED };

// Waits until `state` leaves SUMS_PENDING and returns its value.
uint32_t wait_for_sums(const std::atomic<uint32_t>& state) {
    const auto deadline = std::chrono::steady_clock::now() + SUMS_SPIN_TIME;
    do {
        for (int i = 0; i < 64; ++i) {
            const uint32_t s = state.load(std::memory_order_acquire);
            if (s != SUMS_PENDING) return s;
            __builtin_ia32_pause();
        }
        // On a loaded machine the thread forming the sums may be waiting
        // for this core.
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    state.wait(SUMS_PENDING, std::memory_order_acquire);
    return state.load(std::memory_order_acquire);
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
                                std::span<double> scores, double scale, double lambda, double c) {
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
    auto update = [&]<bool Shrink>(std::size_t lo, std::size_t hi) {
        add_scaled(scores, scale, lo, hi, [&](std::size_t i) {
            return loo_plain_value<true, Shrink>(leaves[leaf_of[i]], true, grad[i], hess[i], lambda);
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
                    fill_loo_leaves(t, sums, c, sloped, leaves);
                    outcome = SUMS_READY;
                }
                state.store(outcome, std::memory_order_release);
                state.notify_all();
                continue;
            }
            if (wait_for_sums(state) != SUMS_READY) return;
            const std::size_t lo = (chunk - parts) * CHUNK_ROWS, hi = std::min(n, lo + CHUNK_ROWS);
            if (c > 0.0)
                update.template operator()<true>(lo, hi);
            else
                update.template operator()<false>(lo, hi);
        }
    });
    if (error) std::rethrow_exception(error);
    return state.load(std::memory_order_acquire) == SUMS_READY;
}

// The leave-one-out update over the listed rows, or with AllRows over every
// row in row order (rows is then unread).
template <bool AllRows>
void update_loo(const DecisionTree& t, const BinnedData& binned, std::span<double> scores,
                std::span<const double> grad, std::span<const double> hess, double scale, double lambda,
                double c, std::span<const uint32_t> rows, std::span<const uint32_t> row_leaf) {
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
    fill_loo_leaves(t, *sums, c, sloped_leaves(t), leaves);
    if (!extras) {
        if (c > 0.0)
            update_loo_plain<AllRows, true>(leaves, leaf_of, in_subset, grad, hess, scores, scale, lambda);
        else
            update_loo_plain<AllRows, false>(leaves, leaf_of, in_subset, grad, hess, scores, scale, lambda);
        return;
    }
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        const uint32_t leaf = leaf_of[i];
        const double v = loo_value<AllRows, true>(leaves[leaf], AllRows || in_subset[i], grad[i], hess[i], lambda);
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
    update_scores(scores, scale, CACHED_SERIAL_BELOW, CACHED_CHUNK_ROWS, [&](std::size_t i) {
        uint64_t leaf = leaf_cache[i] != NO_CACHED_LEAF ? leaf_cache[i] : find_leaf_binned(t, binned, i);
        return t.values[leaf];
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
                              std::span<const double> hess, double scale, double lambda, double c,
                              std::span<const uint32_t> rows, std::span<const uint32_t> row_leaf) {
    update_loo<false>(t, binned, scores, grad, hess, scale, lambda, c, rows, row_leaf);
}

void add_tree_predictions_loo_all_rows(const DecisionTree& t, const BinnedData& binned,
                                       std::span<double> scores, std::span<const double> grad,
                                       std::span<const double> hess, double scale, double lambda, double c,
                                       std::span<const uint32_t> row_leaf) {
    update_loo<true>(t, binned, scores, grad, hess, scale, lambda, c, {}, row_leaf);
}

void find_leaves_binned(const DecisionTree& t, const BinnedData& binned, std::span<uint32_t> leaf_of) {
    const uint16_t* bins = binned.bin_indices.data();
    const uint64_t stride = binned.n_rows;
    const std::optional<PackedPlainTree> packed =
        tree_is_plain(t) ? pack_plain_tree(t) : std::optional<PackedPlainTree>();
    auto run = [&](std::size_t lo, std::size_t hi) {
        if (!packed) {
            for (std::size_t i = lo; i < hi; ++i)
                leaf_of[i] = static_cast<uint32_t>(find_leaf_binned(t, binned, i));
            return;
        }
        for (std::size_t b = lo; b < hi; b += WALK_BLOCK)
            walk_plain_block(*packed, t, bins, stride, b, std::min<std::size_t>(WALK_BLOCK, hi - b),
                             leaf_of.data() + b);
    };
    if (leaf_of.size() < SERIAL_BELOW)
        run(0, leaf_of.size());
    else
        platform::parallel_for(0, leaf_of.size(), CHUNK_ROWS, run);
}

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
        t.oblique_thresholds[n] = static_cast<float>(edges[t.split_bins[n]]);
        changed = true;
    }
    return changed;
}

}  // namespace korvane
