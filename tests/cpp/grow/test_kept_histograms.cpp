#include "grow/kept_histograms.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvane {
namespace {

HistogramPool pool_of(uint64_t n_columns, uint64_t max_bins, std::size_t free_count) {
    HistogramPool pool;
    pool.n_columns = n_columns;
    pool.max_bins = max_bins;
    HistogramPool maker = pool;  // empty: every acquire makes a new one
    for (std::size_t i = 0; i < free_count; ++i) pool.free_histograms.push_back(histogram_pool_acquire(maker));
    return pool;
}

TEST(KeptHistograms, PassFromOneGrowerToTheNextOfTheSameShapeWhileTheScopeLives) {
    const KeptHistogramScope scope;
    HistogramPool first = pool_of(3, 8, 4);
    const double* kept_buffer = first.free_histograms[0].grad.data();
    keep_histograms(first);
    EXPECT_TRUE(first.free_histograms.empty());

    HistogramPool other_shape = pool_of(3, 9, 0);
    take_kept_histograms(other_shape);
    EXPECT_TRUE(other_shape.free_histograms.empty());

    HistogramPool next = pool_of(3, 8, 1);
    take_kept_histograms(next);
    ASSERT_EQ(next.free_histograms.size(), 5u);  // its own and the four kept
    EXPECT_EQ(next.free_histograms[1].grad.data(), kept_buffer);
    for (const NodeHistogram& h : next.free_histograms) {
        EXPECT_EQ(h.grad.size(), 24u);
        EXPECT_EQ(h.missing_hess.size(), 3u);
    }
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
    HistogramPool mine = pool_of(2, 4, 3);
    keep_histograms(mine);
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
    EXPECT_EQ(back.free_histograms.size(), 3u);  // the outer scope's, as left
}

}  // namespace
}  // namespace korvane
