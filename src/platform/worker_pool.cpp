#include "platform/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::platform::detail {

namespace {

// How long an idle worker (and a caller waiting on a started worker) spins
// before it sleeps: a grower opens its next region within tens of
// microseconds, so a short spin saves the futex wake-up (a few
// microseconds) on a quiet machine, and costs a loaded one at most this
// much CPU per region.
constexpr auto SPIN_TIME = std::chrono::microseconds(50);
// Spins between two clock reads.
constexpr int SPINS_PER_CHECK = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until pred() holds or SPIN_TIME has passed; returns pred().
template <class Pred>
bool spin_until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + SPIN_TIME;
    for (;;) {
        for (int i = 0; i < SPINS_PER_CHECK; ++i) {
            if (pred()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return pred();
    }
}

// A worker's state. The caller moves it IDLE -> SIGNALLED; the worker takes
// SIGNALLED -> RUNNING and, after the region, RUNNING -> IDLE; the caller
// may call off a worker that has not started with SIGNALLED -> IDLE.
enum : uint32_t { IDLE = 0, SIGNALLED = 1, RUNNING = 2 };

thread_local bool in_region = false;

class WorkerPool {
public:
    void run(std::size_t threads, std::size_t n_chunks, void (*body)(void*, std::size_t),
             void* ctx) {
        std::unique_lock<std::mutex> lock(submit_, std::try_to_lock);
        if (!lock.owns_lock()) {
            run_serially(n_chunks, body, ctx);
            return;
        }
        const std::size_t helpers = threads - 1;
        grow(helpers);
        body_ = body;
        ctx_ = ctx;
        n_chunks_ = n_chunks;
        next_.store(0, std::memory_order_relaxed);
        for (std::size_t w = 0; w < helpers; ++w) {
            workers_[w]->state.store(SIGNALLED, std::memory_order_release);
            workers_[w]->state.notify_one();
        }
        in_region = true;
        claim_chunks();
        in_region = false;
        for (std::size_t w = 0; w < helpers; ++w) {
            std::atomic<uint32_t>& s = workers_[w]->state;
            uint32_t expected = SIGNALLED;
            if (s.compare_exchange_strong(expected, IDLE, std::memory_order_acq_rel)) continue;
            if (!spin_until([&] { return s.load(std::memory_order_acquire) == IDLE; })) {
                uint32_t now = s.load(std::memory_order_acquire);
                while (now != IDLE) {
                    s.wait(now, std::memory_order_acquire);
                    now = s.load(std::memory_order_acquire);
                }
            }
        }
    }

private:
    struct Worker {
        std::atomic<uint32_t> state{IDLE};
    };

    static void run_serially(std::size_t n_chunks, void (*body)(void*, std::size_t), void* ctx) {
        const bool saved = in_region;
        in_region = true;
        for (std::size_t c = 0; c < n_chunks; ++c) body(ctx, c);
        in_region = saved;
    }

    void claim_chunks() {
        for (std::size_t c = next_.fetch_add(1, std::memory_order_relaxed); c < n_chunks_;
             c = next_.fetch_add(1, std::memory_order_relaxed))
            body_(ctx_, c);
    }

    // Starts workers until there are `n`. Workers live as long as the
    // process: they are detached, and the pool is never destroyed, so exit
    // (or a forked child, where they do not exist) never waits on them.
    void grow(std::size_t n) {
        while (workers_.size() < n) {
            workers_.push_back(std::make_unique<Worker>());
            Worker* w = workers_.back().get();
            std::thread([this, w] { serve(*w); }).detach();
        }
    }

    void serve(Worker& w) {
        in_region = true;
        for (;;) {
            if (!spin_until([&] { return w.state.load(std::memory_order_acquire) != IDLE; }))
                w.state.wait(IDLE, std::memory_order_acquire);
            uint32_t expected = SIGNALLED;
            if (!w.state.compare_exchange_strong(expected, RUNNING, std::memory_order_acq_rel))
                continue;  // called off before it started
            claim_chunks();
            w.state.store(IDLE, std::memory_order_release);
            w.state.notify_one();
        }
    }

    std::mutex submit_;
    std::vector<std::unique_ptr<Worker>> workers_;
    void (*body_)(void*, std::size_t) = nullptr;
    void* ctx_ = nullptr;
    std::size_t n_chunks_ = 0;
    std::atomic<std::size_t> next_{0};
};

WorkerPool& pool() {
    // Never destroyed: see WorkerPool::grow.
    static WorkerPool* p = new WorkerPool;
    return *p;
}

}  // namespace

void pool_run(std::size_t threads, std::size_t n_chunks, void (*body)(void*, std::size_t),
              void* ctx) {
    pool().run(threads, n_chunks, body, ctx);
}

bool inside_region() { return in_region; }

}  // namespace korvane::platform::detail
