// Data-parallel helpers: the only place in korvane that touches OpenMP.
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

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::platform {

// Number of processors this process may run on (its CPU affinity count).
std::size_t available_processors();

// Thread count of the process-wide default pool.
std::size_t default_threads();

namespace detail {
inline thread_local std::size_t current_pool_threads = 0;
// Set once this process has started the OpenMP pool.
inline std::atomic<bool> pool_started{false};
// Set in a child made by fork() after the parent started its pool: the
// pool's worker threads do not exist there, and the runtime would wait on
// them forever.
inline bool in_forked_child = false;
}

// True in a process made by fork() from one whose OpenMP pool had started;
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

// Runs body(chunk) for chunk = 0 .. n_chunks-1 on up to `threads` threads.
// Nested calls (from inside a worker) run serially on the worker.
template <class Body>
void run_chunks(std::size_t n_chunks, Body&& body) {
    if (n_chunks == 0) return;
    std::size_t threads = std::min(current_threads(), n_chunks);
    if (threads <= 1 || omp_in_parallel()) {
        for (std::size_t c = 0; c < n_chunks; ++c) body(c);
        return;
    }
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> first_failed{kNone};
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::size_t> error_chunk(threads, kNone);
    pool_started.store(true, std::memory_order_relaxed);
#pragma omp parallel for num_threads(static_cast<int>(threads)) schedule(dynamic, 1)
    for (std::size_t c = 0; c < n_chunks; ++c) {
        if (first_failed.load(std::memory_order_relaxed) < c) continue;
        try {
            body(c);
        } catch (...) {
            std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
            if (c < error_chunk[t]) {
                error_chunk[t] = c;
                errors[t] = std::current_exception();
            }
            std::size_t seen = first_failed.load(std::memory_order_relaxed);
            while (c < seen && !first_failed.compare_exchange_weak(seen, c)) {
            }
        }
    }
    std::size_t best = kNone, best_t = 0;
    for (std::size_t t = 0; t < threads; ++t) {
        if (error_chunk[t] < best) {
            best = error_chunk[t];
            best_t = t;
        }
    }
    if (best != kNone) std::rethrow_exception(errors[best_t]);
}

inline std::size_t chunk_count(std::size_t n, std::size_t chunk) {
    chunk = std::max<std::size_t>(chunk, 1);
    return n / chunk + (n % chunk != 0);
}

}  // namespace detail

// body(lo, hi) for consecutive ranges [lo, hi) of at most `chunk` indices
// covering [begin, end).
template <class Body>
void parallel_for(std::size_t begin, std::size_t end, std::size_t chunk, Body&& body) {
    if (end <= begin) return;
    chunk = std::max<std::size_t>(chunk, 1);
    std::size_t n = end - begin;
    detail::run_chunks(detail::chunk_count(n, chunk), [&](std::size_t c) {
        std::size_t lo = begin + c * chunk;
        body(lo, std::min(lo + chunk, end));
    });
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
