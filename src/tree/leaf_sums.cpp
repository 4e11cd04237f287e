#include "tree/leaf_sums.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "platform/parallel.hpp"

namespace korvane {

namespace {

// List entries per block: a block's counts, rows and leaves stay in L2.
constexpr std::size_t BLOCK_ROWS = 16384;
// Nodes per task of the final sums: 127 nodes of a depth-6 tree make 8.
constexpr std::size_t NODES_PER_TASK = 16;

// Rows ahead whose leaf ids and gradients the every-row pass asks for
// early. After a tree's growth they sit in memory or in other cores' caches,
// and one core waiting on its own misses ran the pass at 2.2 ms a tree at
// 1,000,000 rows (8 threads); 1,024 rows ahead (8 KiB of each gradient
// array) took it to 1.5 ms, 256 and 2,048-4,096 measured in between.
constexpr uint32_t PREFETCH_ROWS = 1024;
// Rows ahead of a listed pass, whose rows are scattered: ~64 rows at a few
// ns each cover a miss to memory (~100 ns), while their lines (4 x 64 rows
// x 64 B = 16 KiB) still fit the 48 KiB L1.
constexpr std::size_t LISTED_PREFETCH_ROWS = 64;

struct GradHess {
    double g;
    double h;
};

// One pass in list order. Each node's gradient and hessian sums sit side by
// side, so a row updates one 16-byte pair instead of two arrays: the loop
// is bound by its loads and stores, and this takes about a quarter off.
template <bool AllRows, bool CountRows = true>
bool serial_sums(std::span<const uint32_t> leaf_of, std::span<const uint32_t> rows,
                 std::span<const double> grad, std::span<const double> hess, LeafSums& out,
                 std::span<uint8_t> in_subset) {
    const std::size_t n = leaf_of.size();
    const std::size_t n_nodes = out.grad.size();
    std::vector<GradHess> sums(n_nodes, GradHess{0.0, 0.0});
    uint32_t* count = out.count.data();
    auto add = [&](uint32_t r, uint32_t leaf) {
        sums[leaf].g += grad[r];
        sums[leaf].h += hess[r];
        if constexpr (CountRows) count[leaf] += 1;
    };
    if constexpr (AllRows) {
        for (uint32_t r = 0; r < n; ++r) {
            // One request per cache line: 8 gradients, 16 leaf ids.
            if ((r & 7) == 0 && r + PREFETCH_ROWS < n) {
                __builtin_prefetch(grad.data() + r + PREFETCH_ROWS);
                __builtin_prefetch(hess.data() + r + PREFETCH_ROWS);
                if ((r & 15) == 0) __builtin_prefetch(leaf_of.data() + r + PREFETCH_ROWS);
            }
            const uint32_t leaf = leaf_of[r];
            if (leaf >= n_nodes) return false;
            add(r, leaf);
        }
    } else {
        const std::size_t m = rows.size();
        for (std::size_t i = 0; i < m; ++i) {
            // A sampled list jumps around memory: each row's four cache
            // lines are asked for LISTED_PREFETCH_ROWS rows ahead.
            if (i + LISTED_PREFETCH_ROWS < m) {
                const uint32_t ahead = rows[i + LISTED_PREFETCH_ROWS];
                if (ahead < n) {
                    __builtin_prefetch(grad.data() + ahead);
                    __builtin_prefetch(hess.data() + ahead);
                    __builtin_prefetch(leaf_of.data() + ahead);
                    __builtin_prefetch(in_subset.data() + ahead, 1);
                }
            }
            const uint32_t r = rows[i];
            if (r >= n) continue;
            add(r, leaf_of[r]);
            in_subset[r] = 1;
        }
    }
    for (std::size_t node = 0; node < n_nodes; ++node) {
        out.grad[node] = sums[node].g;
        out.hess[node] = sums[node].h;
    }
    return true;
}

}  // namespace

LeafSums zero_leaf_sums(std::size_t n_nodes) {
    return LeafSums{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
                    std::vector<uint32_t>(n_nodes, 0)};
}

LeafSums leaf_sums_in_list_order(std::span<const uint32_t> leaf_of, std::span<const uint32_t> rows,
                                 std::span<const double> grad, std::span<const double> hess,
                                 std::size_t n_nodes, std::span<uint8_t> in_subset,
                                 std::size_t parallel_min_rows) {
    const std::size_t n = leaf_of.size();
    if (in_subset.size() != n || grad.size() < n || hess.size() < n)
        throw std::logic_error("leaf sums: row arrays of different lengths");
    LeafSums out = zero_leaf_sums(n_nodes);
    if (rows.size() < parallel_min_rows || platform::current_threads() <= 1) {
        serial_sums<false>(leaf_of, rows, grad, hess, out, in_subset);
        return out;
    }
    // Pass 1: per block and node, the count of the block's rows there.
    const std::size_t n_blocks = (rows.size() + BLOCK_ROWS - 1) / BLOCK_ROWS;
    std::vector<uint32_t> at(n_blocks * n_nodes, 0);
    platform::parallel_for(0, n_blocks, 1, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            uint32_t* counts = at.data() + b * n_nodes;
            const std::size_t hi = std::min(rows.size(), (b + 1) * BLOCK_ROWS);
            for (std::size_t i = b * BLOCK_ROWS; i < hi; ++i) {
                const uint32_t r = rows[i];
                if (r >= n) continue;
                counts[leaf_of[r]] += 1;
                // A bootstrap list may hold a row in two blocks.
                std::atomic_ref<uint8_t>(in_subset[r]).store(1, std::memory_order_relaxed);
            }
        }
    });
    // Each node's rows get one segment, block after block, so a segment
    // holds the node's rows in list order.
    uint64_t total = 0;
    for (std::size_t leaf = 0; leaf < n_nodes; ++leaf)
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const uint32_t c = at[b * n_nodes + leaf];
            at[b * n_nodes + leaf] = static_cast<uint32_t>(total);
            total += c;
            out.count[leaf] += c;
        }
    // Pass 2: the rows' gradients into their segments. The buffer is kept
    // from tree to tree: a fresh one of a million rows (16 MiB) costs its
    // page faults on every tree.
    thread_local std::vector<GradHess> segments;
    if (segments.size() < total) segments.resize(total);
    GradHess* sorted = segments.data();
    platform::parallel_for(0, n_blocks, 1, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            uint32_t* next = at.data() + b * n_nodes;
            const std::size_t hi = std::min(rows.size(), (b + 1) * BLOCK_ROWS);
            for (std::size_t i = b * BLOCK_ROWS; i < hi; ++i) {
                const uint32_t r = rows[i];
                if (r >= n) continue;
                sorted[next[leaf_of[r]]++] = GradHess{grad[r], hess[r]};
            }
        }
    });
    // Pass 3: each segment summed in order from 0.0.
    platform::parallel_for(0, n_nodes, NODES_PER_TASK, [&](std::size_t l0, std::size_t l1) {
        for (std::size_t leaf = l0; leaf < l1; ++leaf) {
            const std::size_t end = at[(n_blocks - 1) * n_nodes + leaf];
            double G = 0.0, H = 0.0;
            for (std::size_t i = end - out.count[leaf]; i < end; ++i) {
                G += sorted[i].g;
                H += sorted[i].h;
            }
            out.grad[leaf] = G;
            out.hess[leaf] = H;
        }
    });
    return out;
}

std::optional<LeafSums> leaf_sums_in_row_order(std::span<const uint32_t> leaf_of, std::span<const double> grad,
                                               std::span<const double> hess, std::size_t n_nodes) {
    const std::size_t n = leaf_of.size();
    if (grad.size() < n || hess.size() < n || n > UINT32_MAX)
        throw std::logic_error("leaf sums: row arrays of different lengths");
    LeafSums out = zero_leaf_sums(n_nodes);
    if (!serial_sums<true>(leaf_of, {}, grad, hess, out, {})) return std::nullopt;
    return out;
}

bool leaf_gradient_sums_in_row_order(std::span<const uint32_t> leaf_of, std::span<const double> grad,
                                     std::span<const double> hess, LeafSums& out) {
    const std::size_t n = leaf_of.size();
    if (grad.size() < n || hess.size() < n || n > UINT32_MAX || out.hess.size() != out.grad.size())
        throw std::logic_error("leaf sums: row arrays of different lengths");
    return serial_sums<true, false>(leaf_of, {}, grad, hess, out, {});
}

}  // namespace korvane
