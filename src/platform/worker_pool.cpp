#include "platform/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace korvane::platform::detail {

namespace {

// How long an idle worker (and a caller waiting on a started worker) spins
// flat out: a grower opens its next region within tens of microseconds.
// Until WORKER_AWAKE_TIME it then keeps watching, giving up its processor
// between checks, before it sleeps: waking a sleeper costs the waker a
// system call of about 13 us inside a virtual machine and the sleeper
// about 100 us before it runs, while the serial stretches between a tree's
// regions (leaf sums, small levels, a capped region) run to a few hundred
// microseconds. A yield lets any other runnable thread have the processor,
// so a loaded machine loses little to the watching.
constexpr auto SPIN_TIME = std::chrono::microseconds(50);
// Spins between two clock reads (and, after SPIN_TIME, two yields).
constexpr int SPINS_PER_CHECK = 64;
// Sleeping workers the caller wakes itself, and each woken worker in turn:
// the caller starts on its chunks after a few system calls (each costs tens
// of microseconds inside a virtual machine) and the wake-ups spread as a
// tree, while a loaded machine that is slow to run a woken worker holds up
// no more than its two.
constexpr std::size_t WAKES_BY_CALLER = 3;
constexpr std::size_t WAKES_PER_WORKER = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until pred() holds or SPIN_TIME has passed, then keeps checking
// between yields until WORKER_AWAKE_TIME has; returns pred().
template <class Pred>
bool spin_until(Pred pred) {
    const auto start = std::chrono::steady_clock::now();
    for (bool yielding = false;;) {
        for (int i = 0; i < SPINS_PER_CHECK; ++i) {
            if (pred()) return true;
            cpu_relax();
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= WORKER_AWAKE_TIME) return pred();
        yielding = yielding || waited >= SPIN_TIME;
        if (yielding) std::this_thread::yield();
    }
}

// Sleeps while `word` holds `value` (or until woken; callers re-check).
void futex_wait(std::atomic<uint32_t>& word, uint32_t value) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
    word.wait(value, std::memory_order_seq_cst);
#endif
}

// Wakes every thread sleeping on `word`.
void futex_wake(std::atomic<uint32_t>& word) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    word.notify_all();
#endif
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
        // No worker of the last region is running: the list starts afresh.
        n_to_wake_.store(0, std::memory_order_relaxed);
        next_wake_.store(0, std::memory_order_relaxed);
        // A worker either sees SIGNALLED before it sleeps, or has raised
        // `sleeping` first and is listed here to be woken (both sides use
        // sequentially consistent order for the store and the load).
        std::size_t sleepers = 0;
        for (std::size_t w = 0; w < helpers; ++w) {
            Worker& worker = *workers_[w];
            worker.state.store(SIGNALLED, std::memory_order_seq_cst);
            if (worker.sleeping.load(std::memory_order_seq_cst)) {
                to_wake_[sleepers] = &worker;
                n_to_wake_.store(++sleepers, std::memory_order_release);
            }
        }
        pass_wakes(WAKES_BY_CALLER);
        // A team's caller is itself inside the region of its task.
        const bool saved = in_region;
        in_region = true;
        claim_chunks();
        in_region = saved;
        for (std::size_t w = 0; w < helpers; ++w) {
            Worker& worker = *workers_[w];
            uint32_t expected = SIGNALLED;
            if (worker.state.compare_exchange_strong(expected, IDLE, std::memory_order_acq_rel)) continue;
            if (spin_until([&] { return worker.state.load(std::memory_order_acquire) == IDLE; })) continue;
            worker.caller_waits.store(1, std::memory_order_seq_cst);
            for (uint32_t now = worker.state.load(std::memory_order_seq_cst); now != IDLE;
                 now = worker.state.load(std::memory_order_seq_cst))
                futex_wait(worker.state, now);
            worker.caller_waits.store(0, std::memory_order_relaxed);
        }
    }

private:
    // One cache line each: the caller writes every worker's state while the
    // workers spin on them.
    struct alignas(64) Worker {
        std::atomic<uint32_t> state{IDLE};
        // Raised by the worker before it sleeps on `state`.
        std::atomic<uint32_t> sleeping{0};
        // Raised by the caller before it sleeps on `state` at the join.
        std::atomic<uint32_t> caller_waits{0};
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

    // Wakes up to `count` of the region's listed sleeping workers not yet
    // woken. Only the caller and running workers call it, so the list is
    // the current region's; it may still be growing, and an entry is taken
    // only once it is listed, so none is skipped. Once every chunk is
    // claimed a woken worker would find none: the rest stay asleep (and are
    // called off at the join).
    void pass_wakes(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (next_.load(std::memory_order_relaxed) >= n_chunks_) return;
            std::size_t k = next_wake_.load(std::memory_order_relaxed);
            do {
                if (k >= n_to_wake_.load(std::memory_order_acquire)) return;
            } while (!next_wake_.compare_exchange_weak(k, k + 1, std::memory_order_relaxed));
            futex_wake(to_wake_[k]->state);
        }
    }

    // Starts workers until there are `n`. Workers live as long as the
    // process: they are detached, and the pool is never destroyed, so exit
    // (or a forked child, where they do not exist) never waits on them.
    void grow(std::size_t n) {
        if (to_wake_.size() < n) to_wake_.resize(n);
        while (workers_.size() < n) {
            workers_.push_back(std::make_unique<Worker>());
            Worker* w = workers_.back().get();
            std::thread([this, w] { serve(*w); }).detach();
        }
    }

    void serve(Worker& w) {
        in_region = true;
        for (;;) {
            if (!spin_until([&] { return w.state.load(std::memory_order_acquire) != IDLE; })) {
                w.sleeping.store(1, std::memory_order_seq_cst);
                while (w.state.load(std::memory_order_seq_cst) == IDLE) futex_wait(w.state, IDLE);
                w.sleeping.store(0, std::memory_order_relaxed);
            }
            uint32_t expected = SIGNALLED;
            if (!w.state.compare_exchange_strong(expected, RUNNING, std::memory_order_acq_rel))
                continue;  // called off before it started (or a late wake-up)
            pass_wakes(WAKES_PER_WORKER);
            claim_chunks();
            w.state.store(IDLE, std::memory_order_seq_cst);
            if (w.caller_waits.load(std::memory_order_seq_cst)) futex_wake(w.state);
        }
    }

    std::mutex submit_;
    std::vector<std::unique_ptr<Worker>> workers_;
    void (*body_)(void*, std::size_t) = nullptr;
    void* ctx_ = nullptr;
    std::size_t n_chunks_ = 0;
    std::atomic<std::size_t> next_{0};
    // The region's sleeping workers, woken in list order by pass_wakes.
    std::vector<Worker*> to_wake_;
    std::atomic<std::size_t> n_to_wake_{0};
    std::atomic<std::size_t> next_wake_{0};
};

WorkerPool& pool() {
    // Never destroyed: see WorkerPool::grow.
    static WorkerPool* p = new WorkerPool;
    return *p;
}

// The team of the calling thread's open TeamScope, while it runs no region.
thread_local WorkerPool* team = nullptr;

// Teams not in use. Like the shared pool, teams and this list are never
// destroyed (their workers live on).
std::mutex teams_lock;
std::vector<WorkerPool*>& free_teams() {
    static std::vector<WorkerPool*>* teams = new std::vector<WorkerPool*>;
    return *teams;
}

}  // namespace

void pool_run(std::size_t threads, std::size_t n_chunks, void (*body)(void*, std::size_t),
              void* ctx) {
    WorkerPool* own = team;
    if (own == nullptr) {
        pool().run(threads, n_chunks, body, ctx);
        return;
    }
    // Regions nested in the team's run serially (`body` does not throw).
    team = nullptr;
    own->run(threads, n_chunks, body, ctx);
    team = own;
}

bool inside_region() { return in_region && team == nullptr; }

TeamScope::TeamScope() : saved_(team) {
    WorkerPool* own = nullptr;
    {
        std::lock_guard<std::mutex> lock(teams_lock);
        if (!free_teams().empty()) {
            own = free_teams().back();
            free_teams().pop_back();
        }
    }
    if (own == nullptr) own = new WorkerPool;
    team_ = own;
    team = own;
}

TeamScope::~TeamScope() {
    team = static_cast<WorkerPool*>(saved_);
    std::lock_guard<std::mutex> lock(teams_lock);
    free_teams().push_back(static_cast<WorkerPool*>(team_));
}

}  // namespace korvane::platform::detail
