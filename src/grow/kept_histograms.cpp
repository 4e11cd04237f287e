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
    if (kept == nullptr || kept->n_columns != pool.n_columns || kept->max_bins != pool.max_bins) return;
    pool.free_histograms.insert(pool.free_histograms.end(), std::make_move_iterator(kept->free_histograms.begin()),
                                std::make_move_iterator(kept->free_histograms.end()));
    kept->free_histograms.clear();
}

void keep_histograms(HistogramPool& pool) {
    HistogramPool* kept = open_scope;
    if (kept == nullptr) return;
    kept->free_histograms = std::move(pool.free_histograms);
    pool.free_histograms.clear();
    kept->n_columns = pool.n_columns;
    kept->max_bins = pool.max_bins;
}

void stock_histograms(HistogramPool& pool, std::size_t count) {
    const std::size_t have = pool.free_histograms.size();
    if (have >= count || pool.n_columns == 0) return;
    // A shape too large to hold is left to histogram_pool_acquire's error.
    if (pool.max_bins > std::numeric_limits<std::size_t>::max() / sizeof(double) / pool.n_columns) return;
    const std::size_t width = pool.n_columns * pool.max_bins;
    std::vector<NodeHistogram> made(count - have);
    // Two tasks a histogram, its gradient side and its hessian side, which
    // share no member; a few small ones are made inline.
    const std::size_t side_bytes = (width + pool.n_columns) * sizeof(double);
    const std::size_t serial_below = std::max<std::size_t>(STOCK_PARALLEL_MIN_BYTES / side_bytes, 1);
    platform::parallel_for_sized(2 * made.size(), serial_below, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            NodeHistogram& h = made[t / 2];
            if (t % 2 == 0) {
                h.grad.assign(width, 0.0);
                h.missing_grad.assign(pool.n_columns, 0.0);
            } else {
                h.hess.assign(width, 0.0);
                h.missing_hess.assign(pool.n_columns, 0.0);
            }
        }
    });
    for (NodeHistogram& h : made) {
        h.max_bins = pool.max_bins;
        h.n_columns = pool.n_columns;
        pool.free_histograms.push_back(std::move(h));
    }
}

}  // namespace korvane
