#include "grow/kept_histograms.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"

namespace korvane {

namespace {
thread_local HistogramPool* open_scope = nullptr;
// Below this much new memory the pool is stocked on the calling thread: a
// region costs more than zeroing a few small histograms.
constexpr std::size_t STOCK_PARALLEL_MIN_BYTES = std::size_t{256} << 10;
}  // namespace

KeptHistogramScope::KeptHistogramScope() : saved_(open_scope) { open_scope = &own_; }

KeptHistogramScope::KeptHistogramScope(HistogramPool& kept) : saved_(open_scope) { open_scope = &kept; }

KeptHistogramScope::~KeptHistogramScope() { open_scope = saved_; }

void take_kept_histograms(HistogramPool& pool) {
    HistogramPool* kept = open_scope;
    // Histograms of the same sizes serve whatever layout: acquiring one
    // gives it the pool's.
    if (kept == nullptr || kept->layout.n_columns() != pool.layout.n_columns() ||
        kept->layout.slot_total() != pool.layout.slot_total())
        return;
    pool.free_histograms.insert(pool.free_histograms.end(), std::make_move_iterator(kept->free_histograms.begin()),
                                std::make_move_iterator(kept->free_histograms.end()));
    kept->free_histograms.clear();
}

void keep_histograms(HistogramPool& pool) {
    HistogramPool* kept = open_scope;
    if (kept == nullptr) return;
    kept->free_histograms = std::move(pool.free_histograms);
    pool.free_histograms.clear();
    kept->layout = pool.layout;
}

void stock_histograms(HistogramPool& pool, std::size_t count) {
    const std::size_t have = pool.free_histograms.size();
    const std::size_t k = pool.layout.n_columns();
    if (have >= count || k == 0) return;
    // A layout too large to hold is left to histogram_pool_acquire's error.
    if (pool.layout.slot_total() > std::numeric_limits<std::size_t>::max() / sizeof(double) - k) return;
    const std::size_t width = pool.layout.slot_total();
    std::vector<NodeHistogram> made(count - have);
    // Two tasks a histogram, its gradient side and its hessian side, which
    // share no member; a few small ones are made inline.
    const std::size_t side_bytes = (width + k) * sizeof(double);
    const std::size_t serial_below = std::max<std::size_t>(STOCK_PARALLEL_MIN_BYTES / side_bytes, 1);
    platform::parallel_for_sized(2 * made.size(), serial_below, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            NodeHistogram& h = made[t / 2];
            if (t % 2 == 0) {
                h.grad.assign(width, 0.0);
                h.missing_grad.assign(k, 0.0);
            } else {
                h.hess.assign(width, 0.0);
                h.missing_hess.assign(k, 0.0);
            }
        }
    });
    for (NodeHistogram& h : made) {
        h.layout = pool.layout;
        pool.free_histograms.push_back(std::move(h));
    }
}

}  // namespace korvane
