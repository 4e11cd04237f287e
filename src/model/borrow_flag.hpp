// The borrow flag every Python-visible object carries: the only
// synchronisation of an instance. A conflicting request fails at once; it
// never waits.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvane {

// 0: free; n > 0: n shared borrows; -1: one exclusive borrow.
using BorrowFlag = std::atomic<int64_t>;

inline constexpr int64_t BORROWED_EXCLUSIVELY = -1;

// Takes a shared borrow unless an exclusive one is active.
inline bool try_borrow_shared(BorrowFlag& flag) {
    int64_t seen = flag.load(std::memory_order_relaxed);
    do {
        if (seen == BORROWED_EXCLUSIVELY) return false;
    } while (!flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
    return true;
}

inline void release_shared(BorrowFlag& flag) { flag.fetch_sub(1, std::memory_order_release); }

// Takes the exclusive borrow when no borrow at all is active.
inline bool try_borrow_exclusive(BorrowFlag& flag) {
    int64_t expected = 0;
    return flag.compare_exchange_strong(expected, BORROWED_EXCLUSIVELY, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

inline void release_exclusive(BorrowFlag& flag) { flag.store(0, std::memory_order_release); }

}  // namespace korvane
