/*
 * Checks how histogram buffers are reused from one grower's pool to the next. keep_histograms
 * moves a pool's free histograms into the scope living on the calling thread, and
 * take_kept_histograms moves those of a fitting size into another pool; stock_histograms instead
 * fills a pool up to a requested count. A scope must be alive on the thread before the keep, and
 * still be the innermost one at the take.
 */
#include "grow/kept_histograms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/parallel.hpp"

namespace korvane {
namespace {

// Histograms are acquired from a separate pool that stays empty, because acquiring from the pool
// being filled would hand back the one just pushed.
HistogramPool pool_of(uint64_t n_columns, uint64_t max_bins, std::size_t free_count) {
    HistogramPool pool;
    pool.layout = uniform_histogram_layout(n_columns, max_bins);
    HistogramPool maker = pool;  // empty: every acquire makes a new one
    for (std::size_t i = 0; i < free_count; ++i) pool.free_histograms.push_back(histogram_pool_acquire(maker));
    return pool;
}

TEST(KeptHistograms, PassFromOneGrowerToTheNextOfTheSameShapeWhileTheScopeLives) {
    const KeptHistogramScope scope;
    HistogramPool first = pool_of(3, 8, 4);
    // The buffer's address is remembered to show later that the same memory arrives in the next
    // pool, moved and not copied.
    const double* kept_buffer = first.free_histograms[0].grad.data();
    keep_histograms(first);
    EXPECT_TRUE(first.free_histograms.empty());

    // 3 columns of 9 bins need 27 slots against the 24 kept, so nothing may be handed over, and
    // the kept ones must stay for a later pool that fits.
    HistogramPool other_shape = pool_of(3, 9, 0);
    take_kept_histograms(other_shape);
    EXPECT_TRUE(other_shape.free_histograms.empty());

    // Another layout of the same sizes (columns of 5, 11 and 8 slots) takes
    // them; acquiring one gives it that layout.
    HistogramPool next = pool_of(3, 8, 1);
    next.layout.starts = {0, 5, 16, 24};
    next.layout.widest = 11;
    take_kept_histograms(next);
    ASSERT_EQ(next.free_histograms.size(), 5u);  // its own and the four kept
    // The pool's own histogram stays at index 0 and the kept ones follow in their order, so the
    // first one kept is at index 1.
    EXPECT_EQ(next.free_histograms[1].grad.data(), kept_buffer);
    for (const NodeHistogram& h : next.free_histograms) {
        EXPECT_EQ(h.grad.size(), 24u);
        EXPECT_EQ(h.missing_hess.size(), 3u);
    }
    const NodeHistogram taken = histogram_pool_acquire(next);
    EXPECT_EQ(taken.layout, next.layout);
    EXPECT_EQ(taken.grad.size(), 24u);
    // Taken once: a second grower of the shape starts empty.
    HistogramPool again = pool_of(3, 8, 0);
    take_kept_histograms(again);
    EXPECT_TRUE(again.free_histograms.empty());
}

TEST(KeptHistograms, NothingIsKeptWithoutAScopeOnTheThread) {
    HistogramPool pool = pool_of(2, 4, 2);
    keep_histograms(pool);
    EXPECT_EQ(pool.free_histograms.size(), 2u);  // no scope: they stay

    const KeptHistogramScope scope;
    // Three here against two above, so the count at the end tells which pool's histograms were
    // kept.
    HistogramPool mine = pool_of(2, 4, 3);
    keep_histograms(mine);
    // The join comes before the nested scope and the last take, so the other thread has finished
    // looking while the outer scope still holds its three.
    std::thread([] {
        HistogramPool theirs = pool_of(2, 4, 0);
        take_kept_histograms(theirs);
        EXPECT_TRUE(theirs.free_histograms.empty());  // the scope is this thread's
    }).join();
    {
        const KeptHistogramScope inner;  // nested: starts empty, keeps its own
        HistogramPool nested = pool_of(2, 4, 0);
        take_kept_histograms(nested);
        EXPECT_TRUE(nested.free_histograms.empty());
    }
    HistogramPool back = pool_of(2, 4, 0);
    take_kept_histograms(back);
    // Neither the other thread nor the nested scope drained the outer one.
    EXPECT_EQ(back.free_histograms.size(), 3u);  // the outer scope's, as left
}

TEST(KeptHistograms, StockingTopsThePoolUpWithZeroHistogramsOfItsShape) {
    // Small histograms are made inline, large ones (a side of 256 KiB) on
    // the pool's threads.
    struct Case {
        const char* name;
        uint64_t n_columns, max_bins;
        std::size_t free_count, count, threads, expected;
    };
    // The expected size is the larger of free_count and count: stocking adds up to the count and
    // never drops a surplus, as with 4 free and 3 asked. The large shape has 4 * 8192 = 32768
    // doubles a side, which is exactly 256 KiB; the small one has 24.
    const Case table[] = {
        {"empty pool, one thread", 3, 8, 0, 5, 1, 5},
        {"empty pool, small, eight threads", 3, 8, 0, 7, 8, 7},
        {"empty pool, large, eight threads", 4, 8192, 0, 7, 8, 7},
        {"short pool keeps its own, large", 4, 8192, 2, 6, 3, 6},
        {"short pool keeps its own, small", 3, 8, 2, 6, 3, 6},
        {"enough already", 3, 8, 4, 3, 8, 4},
        {"nothing asked", 4, 8192, 1, 0, 8, 1},
    };
    for (const Case& c : table) {
        const platform::PoolScope pool_threads(c.threads);
        HistogramPool pool = pool_of(c.n_columns, c.max_bins, c.free_count);
        const std::size_t width = c.n_columns * c.max_bins;
        std::vector<const double*> own;
        for (NodeHistogram& h : pool.free_histograms) {
            std::fill(h.grad.begin(), h.grad.end(), 7.0);  // stale sums stay as they are
            own.push_back(h.grad.data());
        }
        stock_histograms(pool, c.count);
        ASSERT_EQ(pool.free_histograms.size(), c.expected) << c.name;
        for (std::size_t i = 0; i < pool.free_histograms.size(); ++i) {
            const NodeHistogram& h = pool.free_histograms[i];
            EXPECT_EQ(h.layout, pool.layout) << c.name;
            ASSERT_EQ(h.grad.size(), width) << c.name;
            ASSERT_EQ(h.hess.size(), width) << c.name;
            ASSERT_EQ(h.missing_grad.size(), c.n_columns) << c.name;
            ASSERT_EQ(h.missing_hess.size(), c.n_columns) << c.name;
            // Histograms the pool already had stay at the front, in the same buffers and with
            // their contents; the ones after them are new and must be zero in all four arrays.
            if (i < own.size()) {
                EXPECT_EQ(h.grad.data(), own[i]) << c.name;
                EXPECT_EQ(h.grad[5], 7.0) << c.name;
                continue;
            }
            for (const std::vector<double>* v : {&h.grad, &h.hess, &h.missing_grad, &h.missing_hess})
                EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](double x) { return x == 0.0; })) << c.name;
        }
        // Stocked histograms are acquired like any other.
        NodeHistogram h = histogram_pool_acquire(pool);
        EXPECT_EQ(h.grad.size(), width) << c.name;
        // Acquiring takes one off the free list. Each case expects at least one, so the unsigned
        // subtraction cannot wrap.
        EXPECT_EQ(pool.free_histograms.size(), c.expected - 1) << c.name;
    }
}

}  // namespace
}  // namespace korvane
