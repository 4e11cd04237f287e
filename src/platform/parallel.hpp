// Data-parallel helpers: the only place in korvane that starts threads
// (through the worker pool of worker_pool.hpp).
//
// A "pool" is a thread count. `default_threads()` is the process-wide pool
// used by prediction and dataset binning; `PoolScope` installs a per-call
// pool (the per-fit pool) for the calling thread until it goes out of scope.
//
// Every helper splits its index range into chunks whose boundaries depend
// only on the range and the chunk size, never on the thread count, and
// combines per-chunk results in chunk order. So no result depends on how
// many threads ran. Exceptions thrown by a worker are caught, the remaining
// chunks are skipped, and the exception of the lowest failing chunk is
// rethrown on the calling thread after the join.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/worker_pool.hpp"

namespace korvane::platform {

// Number of processors this process may run on (its CPU affinity count).
std::size_t available_processors();

// Thread count of the process-wide default pool.
std::size_t default_threads();

namespace detail {
inline thread_local std::size_t current_pool_threads = 0;
// Set once this process has started the worker pool.
inline std::atomic<bool> pool_started{false};
// Set in a child made by fork() after the parent started its pool: the
// pool's worker threads do not exist there, and a region would wait on
// them forever.
inline bool in_forked_child = false;
}

// True in a process made by fork() from one whose worker pool had started;
// such a process runs every helper serially (chunking, and so every result,
// is unchanged).
inline bool in_forked_child() { return detail::in_forked_child; }

// Thread count the helpers use on this thread: the innermost PoolScope, or
// the default pool; always 1 in a forked child.
inline std::size_t current_threads() {
    if (detail::in_forked_child) return 1;
    std::size_t n = detail::current_pool_threads;
    return n ? n : default_threads();
}

// Installs a pool of `threads` threads (at least 1) for the calling thread.
class PoolScope {
public:
    explicit PoolScope(std::size_t threads) : saved_(detail::current_pool_threads) {
        detail::current_pool_threads = std::max<std::size_t>(threads, 1);
    }
    ~PoolScope() { detail::current_pool_threads = saved_; }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;

private:
    std::size_t saved_;
};

namespace detail {

// Runs body(chunk) for chunk = 0 .. n_chunks-1 on up to `threads` threads
// of the worker pool. Nested calls (from inside a region) run serially.
template <class Body>
void run_chunks(std::size_t n_chunks, Body&& body, std::size_t max_threads) {
    if (n_chunks == 0) return;
    std::size_t threads = std::min({current_threads(), n_chunks, std::max<std::size_t>(max_threads, 1)});
    if (threads <= 1 || inside_region()) {
        for (std::size_t c = 0; c < n_chunks; ++c) body(c);
        return;
    }
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    using Fn = std::remove_reference_t<Body>;
    struct Region {
        Fn* body = nullptr;
        std::atomic<std::size_t> first_failed{kNone};
        std::mutex error_lock;
        std::exception_ptr error;
        std::size_t error_chunk = kNone;
    } region;
    region.body = &body;
    pool_started.store(true, std::memory_order_relaxed);
    pool_run(threads, n_chunks, [](void* ctx, std::size_t c) {
        Region& r = *static_cast<Region*>(ctx);
        if (r.first_failed.load(std::memory_order_relaxed) < c) return;
        try {
            (*r.body)(c);
        } catch (...) {
            std::lock_guard<std::mutex> lock(r.error_lock);
            if (c < r.error_chunk) {
                r.error_chunk = c;
                r.error = std::current_exception();
            }
            std::size_t seen = r.first_failed.load(std::memory_order_relaxed);
            while (c < seen && !r.first_failed.compare_exchange_weak(seen, c)) {
            }
        }
    }, &region);
    if (region.error) std::rethrow_exception(region.error);
}

template <class Body>
void run_chunks(std::size_t n_chunks, Body&& body) {
    run_chunks(n_chunks, body, std::numeric_limits<std::size_t>::max());
}

inline std::size_t chunk_count(std::size_t n, std::size_t chunk) {
    chunk = std::max<std::size_t>(chunk, 1);
    return n / chunk + (n % chunk != 0);
}

}  // namespace detail

// parallel_for on at most `max_threads` threads: a region sized by its work,
// so a small one does not wake the whole pool (the chunks, and so every
// result, stay the same).
template <class Body>
void parallel_for_capped(std::size_t begin, std::size_t end, std::size_t chunk,
                         std::size_t max_threads, Body&& body) {
    if (end <= begin) return;
    chunk = std::max<std::size_t>(chunk, 1);
    std::size_t n = end - begin;
    detail::run_chunks(
        detail::chunk_count(n, chunk),
        [&](std::size_t c) {
            std::size_t lo = begin + c * chunk;
            body(lo, std::min(lo + chunk, end));
        },
        max_threads);
}

// body(lo, hi) for consecutive ranges [lo, hi) of at most `chunk` indices
// covering [begin, end).
template <class Body>
void parallel_for(std::size_t begin, std::size_t end, std::size_t chunk, Body&& body) {
    parallel_for_capped(begin, end, chunk, std::numeric_limits<std::size_t>::max(), body);
}

// body(lo, hi) over [0, n): inline in one call below `serial_below`
// indices, where the pool would cost more than the work, else as
// parallel_for with chunks of `chunk`.
template <class Body>
void parallel_for_sized(std::size_t n, std::size_t serial_below, std::size_t chunk, Body&& body) {
    if (n < serial_below)
        body(std::size_t{0}, n);
    else
        parallel_for(0, n, chunk, body);
}

// One task per index; results collected in index order.
template <class Fn>
auto parallel_collect(std::size_t n, Fn&& fn) -> std::vector<decltype(fn(std::size_t{}))> {
    using T = decltype(fn(std::size_t{}));
    std::vector<std::optional<T>> slots(n);
    detail::run_chunks(n, [&](std::size_t i) { slots[i].emplace(fn(i)); });
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// One task per index, results collected in index order, for a few large
// tasks that parallelise inside: up to min(n, threads) run at once and the
// pool's threads are shared out among them, each running its own regions on
// a team of its share (parallel_collect would run them serially). With as
// many tasks as threads or more, it is parallel_collect.
template <class Fn>
auto parallel_tasks(std::size_t n, Fn&& fn) -> std::vector<decltype(fn(std::size_t{}))> {
    const std::size_t threads = detail::inside_region() ? 1 : current_threads();
    if (n < 2 || threads <= n) return parallel_collect(n, fn);
    using T = decltype(fn(std::size_t{}));
    std::vector<std::optional<T>> slots(n);
    detail::run_chunks(n, [&](std::size_t i) {
        // Task i's share; the shares add up to the pool.
        const std::size_t share = threads / n + (i < threads % n);
        PoolScope pool(share);
        detail::TeamScope team;
        slots[i].emplace(fn(i));
    });
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Per-chunk partial results combined in chunk order:
// result = combine(...combine(combine(init, map(chunk 0)), map(chunk 1))...).
// map(lo, hi) -> T.
template <class T, class Map, class Combine>
T parallel_reduce(std::size_t n, std::size_t chunk, T init, Map&& map, Combine&& combine) {
    chunk = std::max<std::size_t>(chunk, 1);
    std::size_t n_chunks = detail::chunk_count(n, chunk);
    std::vector<std::optional<T>> partial(n_chunks);
    detail::run_chunks(n_chunks, [&](std::size_t c) {
        std::size_t lo = c * chunk;
        partial[c].emplace(map(lo, std::min(lo + chunk, n)));
    });
    for (auto& p : partial) init = combine(std::move(init), std::move(*p));
    return init;
}

// The candidate with the largest `gain` among fn(0) .. fn(n-1); ties go to
// the lower index, so a strict greater-than replaces the running best.
// Returns `none` when n is 0. fn(i) -> T where T has a `gain` member.
template <class T, class Fn>
T parallel_max_gain(std::size_t n, T none, Fn&& fn) {
    auto results = parallel_collect(n, fn);
    for (auto& r : results)
        if (r.gain > none.gain) none = std::move(r);
    return none;
}

// Runs a and b, possibly at the same time; rethrows a's exception first.
template <class A, class B>
void parallel_join(A&& a, B&& b) {
    detail::run_chunks(2, [&](std::size_t c) {
        if (c == 0)
            a();
        else
            b();
    });
}

}  // namespace korvane::platform
