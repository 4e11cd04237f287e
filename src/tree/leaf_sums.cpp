#include "tree/leaf_sums.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "platform/parallel.hpp"

namespace korvane {

namespace {

// List entries a gathering task takes.
constexpr std::size_t GATHER_CHUNK_ROWS = 16384;
// A gathered entry of a row past leaf_of (no node id is this large).
constexpr uint32_t NOT_LISTED = UINT32_MAX;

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

// A sampled list jumps around memory: each listed row's four cache lines
// are asked for LISTED_PREFETCH_ROWS entries ahead of entry i (below end).
inline void prefetch_listed(std::span<const uint32_t> leaf_of, std::span<const uint32_t> rows,
                            std::span<const double> grad, std::span<const double> hess,
                            std::span<uint8_t> in_subset, std::size_t i, std::size_t end) {
    if (i + LISTED_PREFETCH_ROWS >= end) return;
    const uint32_t ahead = rows[i + LISTED_PREFETCH_ROWS];
    if (ahead >= leaf_of.size()) return;
    __builtin_prefetch(grad.data() + ahead);
    __builtin_prefetch(hess.data() + ahead);
    __builtin_prefetch(leaf_of.data() + ahead);
    __builtin_prefetch(in_subset.data() + ahead, 1);
}

// A pass's node sums, written to `out` at the end. Each node's gradient and
// hessian sums sit side by side, so a row updates one 16-byte pair instead
// of two arrays: the loop is bound by its loads and stores, and this takes
// about a quarter off.
template <bool CountRows = true>
class NodeSums {
public:
    explicit NodeSums(LeafSums& out)
        : out_(out), sums_(out.grad.size(), GradHess{0.0, 0.0}), at_(sums_.data()), count_(out.count.data()) {}

    void add(uint32_t node, double g, double h) {
        at_[node].g += g;
        at_[node].h += h;
        if constexpr (CountRows) count_[node] += 1;
    }

    void write_out() {
        for (std::size_t node = 0; node < sums_.size(); ++node) {
            out_.grad[node] = sums_[node].g;
            out_.hess[node] = sums_[node].h;
        }
    }

private:
    LeafSums& out_;
    std::vector<GradHess> sums_;
    GradHess* at_;
    uint32_t* count_;
};

// One pass in list order.
template <bool AllRows, bool CountRows = true>
bool serial_sums(std::span<const uint32_t> leaf_of, std::span<const uint32_t> rows,
                 std::span<const double> grad, std::span<const double> hess, LeafSums& out,
                 std::span<uint8_t> in_subset) {
    const std::size_t n = leaf_of.size();
    const std::size_t n_nodes = out.grad.size();
    NodeSums<CountRows> sums(out);
    auto add = [&](uint32_t r, uint32_t leaf) { sums.add(leaf, grad[r], hess[r]); };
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
            prefetch_listed(leaf_of, rows, grad, hess, in_subset, i, m);
            const uint32_t r = rows[i];
            if (r >= n) continue;
            add(r, leaf_of[r]);
            in_subset[r] = 1;
        }
    }
    sums.write_out();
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
    // The random reads (each listed row's leaf, gradient, hessian and mark)
    // in parallel, into list-ordered buffers kept from tree to tree; then
    // the one pass in list order over those streams. A shuffled list of a
    // million rows costs the one pass over the data ~30 ns a row in cache
    // misses on one core.
    const std::size_t m = rows.size();
    thread_local std::vector<uint32_t> listed_leaf;
    thread_local std::vector<GradHess> listed_pair;
    if (listed_leaf.size() < m) {
        listed_leaf.resize(m);
        listed_pair.resize(m);
    }
    uint32_t* leaf = listed_leaf.data();
    GradHess* pair = listed_pair.data();
    platform::parallel_for(0, m, GATHER_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            prefetch_listed(leaf_of, rows, grad, hess, in_subset, i, hi);
            const uint32_t r = rows[i];
            if (r >= n) {
                leaf[i] = NOT_LISTED;
                continue;
            }
            leaf[i] = leaf_of[r];
            pair[i] = GradHess{grad[r], hess[r]};
            // A bootstrap list may hold a row in two chunks.
            std::atomic_ref<uint8_t>(in_subset[r]).store(1, std::memory_order_relaxed);
        }
    });
    NodeSums sums(out);
    for (std::size_t i = 0; i < m; ++i) {
        const uint32_t l = leaf[i];
        if (l == NOT_LISTED) continue;
        sums.add(l, pair[i].g, pair[i].h);
    }
    sums.write_out();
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
