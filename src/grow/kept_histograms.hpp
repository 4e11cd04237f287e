// Histograms kept from one tree to the next of a fit. A depth-6 tree on 28
// columns holds some sixty histograms (7 MiB); made afresh for every tree,
// their zero fill and first-touch page faults ran on the calling thread,
// outside any parallel region, on every tree.
#pragma once

#include <cstddef>

#include "split/histogram.hpp"

namespace korvane {

// While a scope is open on a thread, the growers on that thread start from
// the free histograms the previous grower there left (when their sizes
// match) and leave theirs for the next. Growers on other threads are not
// affected. The histograms are freed with the scope, so nothing is held
// between fits. Scopes nest: the inner one keeps its own.
class KeptHistogramScope {
public:
    KeptHistogramScope();
    // Keeps them in `kept`, which the caller holds beyond the scope: a task
    // that grows a tree each round, on whichever thread takes it, finds its
    // previous tree's histograms there.
    explicit KeptHistogramScope(HistogramPool& kept);
    ~KeptHistogramScope();
    KeptHistogramScope(const KeptHistogramScope&) = delete;
    KeptHistogramScope& operator=(const KeptHistogramScope&) = delete;

private:
    HistogramPool own_;
    HistogramPool* saved_;
};

// Moves the kept free histograms into `pool` when a scope is open on this
// thread and they have the pool's column count and slot total (acquiring
// one gives it the pool's layout); `pool` keeps its own free ones either way.
void take_kept_histograms(HistogramPool& pool);

// Hands the free histograms of `pool` to the open scope of this thread,
// replacing what it kept; without a scope they stay in `pool`.
void keep_histograms(HistogramPool& pool);

// Makes sure `pool` holds at least `count` free histograms, making the
// missing ones (zero, of the pool's layout) side by side in one parallel
// region. A fit's first tree finds the pool empty: made one by one as its
// levels asked, some thirty 114 KiB histograms cost a serial stretch of
// zero fills and page faults (about 2.5 us a page) longer than the tree's
// other work.
void stock_histograms(HistogramPool& pool, std::size_t count);

}  // namespace korvane
