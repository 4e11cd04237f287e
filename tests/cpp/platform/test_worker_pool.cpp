#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/parallel.hpp"

namespace kp = korvane::platform;
namespace kd = korvane::platform::detail;

namespace {

// What the workers are doing when a region opens: still spinning from the
// last one, watching between yields, or asleep on their futex.
enum class Idle { spinning, watching, asleep };

void pause_for(Idle idle) {
    if (idle == Idle::watching) std::this_thread::sleep_for(std::chrono::microseconds(400));
    if (idle == Idle::asleep) std::this_thread::sleep_for(kd::WORKER_AWAKE_TIME + std::chrono::milliseconds(3));
}

struct Region {
    std::vector<std::atomic<int>> hits;
    std::vector<double> value;
    std::atomic<int> outside{0};

    explicit Region(std::size_t n) : hits(n), value(n, 0.0) {}

    static void body(void* ctx, std::size_t c) {
        auto& r = *static_cast<Region*>(ctx);
        r.hits[c].fetch_add(1, std::memory_order_relaxed);
        if (!kd::inside_region()) r.outside.fetch_add(1, std::memory_order_relaxed);
        double s = 0.0;
        for (std::size_t i = 0; i < 50 + c % 13 * 40; ++i) s += 1.0 / (1.0 + std::sqrt(double(c * 131 + i)));
        r.value[c] = s;
    }

    // The per-chunk values summed in chunk order: its rounding shows a
    // chunk run twice with another's input, or not at all.
    double total() const {
        double t = 0.0;
        for (double v : value) t += v;
        return t;
    }
};

}  // namespace

TEST(WorkerPool, EveryChunkRunsOnceWhateverTheWorkersWereDoing) {
    // A table of region sizes (one chunk, fewer chunks than threads, exactly
    // as many, one more, many) on 1 to 8 threads, each opened while the
    // workers spin, watch between yields, or sleep; a region that ends before
    // every sleeper is woken leaves the rest asleep for the next one.
    const std::size_t sizes[] = {1, 2, 7, 8, 9, 64, 1000};
    for (Idle idle : {Idle::spinning, Idle::watching, Idle::asleep}) {
        for (std::size_t n : sizes) {
            Region serial(n);
            kd::pool_run(1, n, &Region::body, &serial);
            for (std::size_t threads : {1u, 2u, 3u, 8u}) {
                for (int rep = 0; rep < 3; ++rep) {
                    pause_for(idle);
                    Region r(n);
                    kd::pool_run(threads, n, &Region::body, &r);
                    const std::string where = "idle " + std::to_string(int(idle)) + " chunks " + std::to_string(n) +
                                              " threads " + std::to_string(threads);
                    for (std::size_t c = 0; c < n; ++c) ASSERT_EQ(r.hits[c].load(), 1) << where << " chunk " << c;
                    EXPECT_EQ(r.outside.load(), 0) << where;
                    EXPECT_EQ(r.total(), serial.total()) << where;
                    EXPECT_FALSE(kd::inside_region());
                }
            }
        }
    }
}

TEST(WorkerPool, AllSevenWorkersAnswerAfterSleeping) {
    // Each chunk waits (up to a deadline) until eight different threads have
    // entered the region, which happens only if every sleeping worker was
    // woken, by the caller or by a woken worker passing the wake-ups on.
    for (int rep = 0; rep < 3; ++rep) {
        pause_for(Idle::asleep);
        struct Ctx {
            std::mutex lock;
            std::set<std::thread::id> threads;
            std::size_t count() {
                std::lock_guard<std::mutex> g(lock);
                return threads.size();
            }
        } ctx;
        kd::pool_run(8, 8, [](void* p, std::size_t) {
            auto& c = *static_cast<Ctx*>(p);
            {
                std::lock_guard<std::mutex> g(c.lock);
                c.threads.insert(std::this_thread::get_id());
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (c.count() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }, &ctx);
        EXPECT_EQ(ctx.count(), 8u) << rep;
    }
}

TEST(WorkerPool, RegionsOpenedInsideARegionRunInline) {
    // From a chunk, on the caller or a worker, the helpers run their chunks
    // in order on that thread; the results match a one-thread pool.
    auto run = [](std::size_t threads) {
        kp::PoolScope pool(threads);
        std::vector<std::vector<double>> rows(24, std::vector<double>(40, 0.0));
        std::atomic<int> not_inline{0};
        kp::parallel_for(0, rows.size(), 1, [&](std::size_t lo, std::size_t) {
            const auto me = std::this_thread::get_id();
            double running = 0.0;
            kp::parallel_for(0, 40, 3, [&](std::size_t a, std::size_t b) {
                if (std::this_thread::get_id() != me) not_inline.fetch_add(1);
                for (std::size_t i = a; i < b; ++i) {
                    running += 1.0 / double(lo + i + 1);
                    rows[lo][i] = running;
                }
            });
        });
        EXPECT_EQ(not_inline.load(), 0) << threads;
        return rows;
    };
    const auto one = run(1);
    for (std::size_t threads : {2u, 8u}) EXPECT_EQ(run(threads), one) << threads;
}
