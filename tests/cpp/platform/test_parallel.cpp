#include "platform/parallel.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kp = korvane::platform;

namespace {

// A sum whose rounding depends on the grouping, so a thread-dependent
// combination order would show.
double chunked_sum(std::size_t threads, std::size_t n) {
    kp::PoolScope pool(threads);
    return kp::parallel_reduce<double>(
        n, 97, 0.0,
        [](std::size_t lo, std::size_t hi) {
            double s = 0.0;
            for (std::size_t i = lo; i < hi; ++i) s += 1.0 / (1.0 + std::sqrt(double(i)));
            return s;
        },
        [](double a, double b) { return a + b; });
}

struct Gain {
    double gain;
    std::size_t index;
};

}  // namespace

TEST(Parallel, ReductionDoesNotDependOnThreadCount) {
    double one = chunked_sum(1, 100000);
    for (std::size_t t : {2u, 3u, 8u, 16u}) EXPECT_EQ(one, chunked_sum(t, 100000)) << t;
}

TEST(Parallel, ForCoversRangeOnceInChunks) {
    for (std::size_t threads : {1u, 4u}) {
        kp::PoolScope pool(threads);
        std::vector<int> hits(1001, 0);
        kp::parallel_for(3, 1001, 64, [&](std::size_t lo, std::size_t hi) {
            EXPECT_LE(hi - lo, 64u);
            for (std::size_t i = lo; i < hi; ++i) hits[i]++;
        });
        for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], i < 3 ? 0 : 1) << i;
    }
}

TEST(Parallel, CollectKeepsIndexOrder) {
    kp::PoolScope pool(8);
    auto out = kp::parallel_collect(500, [](std::size_t i) { return std::to_string(i * i); });
    ASSERT_EQ(out.size(), 500u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], std::to_string(i * i));
}

TEST(Parallel, MaxGainTiesGoToLowerIndex) {
    for (std::size_t threads : {1u, 8u}) {
        kp::PoolScope pool(threads);
        Gain none{-INFINITY, 999};
        auto best = kp::parallel_max_gain(200, none, [](std::size_t i) {
            return Gain{(i == 17 || i == 150 || i == 199) ? 5.0 : double(i % 5), i};
        });
        EXPECT_EQ(best.index, 17u);
        auto empty = kp::parallel_max_gain(0, none, [](std::size_t i) { return Gain{1.0, i}; });
        EXPECT_EQ(empty.index, 999u);
    }
}

TEST(Parallel, WorkerExceptionSurfacesAfterJoin) {
    for (std::size_t threads : {1u, 8u}) {
        kp::PoolScope pool(threads);
        try {
            kp::parallel_for(0, 1000, 10, [](std::size_t lo, std::size_t) {
                if (lo == 500 || lo == 700) throw std::runtime_error("chunk " + std::to_string(lo));
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "chunk 500");
        }
    }
}

TEST(Parallel, JoinRunsBothTasks) {
    kp::PoolScope pool(4);
    int a = 0, b = 0;
    kp::parallel_join([&] { a = 1; }, [&] { b = 2; });
    EXPECT_EQ(a + b, 3);
    EXPECT_THROW(kp::parallel_join([] {}, [] { throw std::logic_error("b"); }), std::logic_error);
}

TEST(Parallel, PoolScopeNestsAndRestores) {
    std::size_t outer = kp::current_threads();
    {
        kp::PoolScope a(3);
        EXPECT_EQ(kp::current_threads(), 3u);
        {
            kp::PoolScope b(0);
            EXPECT_EQ(kp::current_threads(), 1u);
        }
        EXPECT_EQ(kp::current_threads(), 3u);
    }
    EXPECT_EQ(kp::current_threads(), outer);
    EXPECT_GE(kp::available_processors(), 1u);
}

TEST(Parallel, ForkedChildRunsSeriallyWithTheSameResults) {
    // The parent's pool exists before the fork; in the child its workers do
    // not, and a parallel region would wait on them forever.
    const double parent = chunked_sum(4, 100000);
    EXPECT_FALSE(kp::in_forked_child());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);  // a hang ends the child with SIGALRM instead of the suite
        bool ok = kp::in_forked_child() && kp::current_threads() == 1 && chunked_sum(4, 100000) == parent;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Parallel, ManyShortRegionsEachCoverTheirRange) {
    // Back-to-back regions too small to keep every worker busy: workers woken
    // late are called off, and none may run a chunk of a later region twice.
    kp::PoolScope pool(8);
    std::vector<int> hits(64);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t n = 1 + std::size_t(round % 64);
        std::fill(hits.begin(), hits.end(), 0);
        kp::parallel_for(0, n, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) hits[i]++;
        });
        for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], i < n ? 1 : 0) << round;
    }
}

TEST(Parallel, RegionsAfterWorkersFellAsleepCoverTheirRange) {
    // Pauses longer than the workers stay awake put them to sleep, so each
    // region wakes them (three wake-ups from the caller, the rest passed on
    // by woken workers); some regions end before every sleeper is woken,
    // which leaves those asleep for the next region to wake.
    const auto asleep = kp::detail::WORKER_AWAKE_TIME + std::chrono::microseconds(300);
    kp::PoolScope pool(8);
    std::vector<int> hits(256);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = round % 3 == 0 ? 2 : 256;
        std::fill(hits.begin(), hits.end(), 0);
        kp::parallel_for(0, n, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) hits[i]++;
        });
        for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], i < n ? 1 : 0) << round;
        if (round % 4 != 3) std::this_thread::sleep_for(asleep);
    }
    // Every worker still answers: each chunk waits (up to a deadline) until
    // eight different threads have entered the region, which happens only
    // if every sleeping worker was woken.
    std::this_thread::sleep_for(asleep);
    std::mutex lock;
    std::set<std::thread::id> entered;
    auto count = [&] {
        std::lock_guard<std::mutex> g(lock);
        return entered.size();
    };
    kp::parallel_for(0, 8, 1, [&](std::size_t, std::size_t) {
        {
            std::lock_guard<std::mutex> g(lock);
            entered.insert(std::this_thread::get_id());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (count() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
    EXPECT_EQ(count(), 8u);
}

TEST(Parallel, NestedRegionsRunInlineOnTheWorker) {
    kp::PoolScope pool(4);
    std::vector<std::vector<int>> hits(16, std::vector<int>(100, 0));
    kp::parallel_for(0, 16, 1, [&](std::size_t lo, std::size_t) {
        kp::parallel_for(0, 100, 7, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) hits[lo][i]++;
        });
    });
    for (const auto& row : hits)
        for (int h : row) EXPECT_EQ(h, 1);
}

TEST(Parallel, ConcurrentCallersGetTheSameResults) {
    // A second caller finds the pool busy and runs its chunks itself.
    const double expected = chunked_sum(1, 200000);
    std::vector<double> got(4, 0.0);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < got.size(); ++t)
        callers.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) got[t] = chunked_sum(4, 200000);
        });
    for (auto& c : callers) c.join();
    for (double g : got) EXPECT_EQ(g, expected);
}

TEST(Parallel, TasksShareThePoolAndParalleliseInside) {
    kp::PoolScope pool(8);
    const double serial = chunked_sum(1, 100000);
    struct Seen {
        std::size_t threads;
        std::size_t distinct;
        double sum;
    };
    const auto out = kp::parallel_tasks(3, [&](std::size_t) {
        // Each region waits (up to a deadline) for a second thread of the
        // team, so a task whose regions ran serially would show one.
        std::mutex lock;
        std::set<std::thread::id> ids;
        kp::parallel_for(0, 64, 1, [&](std::size_t, std::size_t) {
            {
                std::lock_guard<std::mutex> guard(lock);
                ids.insert(std::this_thread::get_id());
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            for (;;) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    if (ids.size() >= 2) break;
                }
                if (std::chrono::steady_clock::now() > deadline) break;
                std::this_thread::yield();
            }
        });
        return Seen{kp::current_threads(), ids.size(), chunked_sum(kp::current_threads(), 100000)};
    });
    ASSERT_EQ(out.size(), 3u);
    const std::size_t shares[] = {3, 3, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].threads, shares[i]) << i;
        EXPECT_GE(out[i].distinct, 2u) << i;
        EXPECT_EQ(out[i].sum, serial) << i;
    }
    // The calling thread's pool is back.
    EXPECT_EQ(kp::current_threads(), 8u);
}

TEST(Parallel, TasksKeepIndexOrderAndCoverNestedRegions) {
    // As many tasks as threads or more, one thread, and tasks opened
    // inside a region: every task runs once and its regions cover their range.
    for (std::size_t threads : {1u, 2u, 8u}) {
        for (std::size_t n : {1u, 2u, 5u, 12u}) {
            kp::PoolScope pool(threads);
            auto out = kp::parallel_tasks(n, [&](std::size_t i) {
                std::vector<int> hits(300, 0);
                kp::parallel_for(0, 300, 7, [&](std::size_t lo, std::size_t hi) {
                    // Regions inside the team's run inline.
                    kp::parallel_for(lo, hi, 1, [&](std::size_t a, std::size_t b) {
                        for (std::size_t r = a; r < b; ++r) hits[r]++;
                    });
                });
                return std::accumulate(hits.begin(), hits.end(), 0) * 1000 + int(i);
            });
            ASSERT_EQ(out.size(), n);
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], 300000 + int(i)) << threads << " " << n;
        }
    }
    kp::PoolScope pool(4);
    std::vector<int> inner(6, 0);
    kp::parallel_for(0, 6, 1, [&](std::size_t lo, std::size_t) {
        auto got = kp::parallel_tasks(2, [&](std::size_t i) { return int(lo * 10 + i); });
        inner[lo] = got[0] + got[1];
    });
    for (std::size_t i = 0; i < inner.size(); ++i) EXPECT_EQ(inner[i], int(20 * i + 1));
}

TEST(Parallel, TaskExceptionSurfacesLowestFirstAndTeamsAreReused) {
    kp::PoolScope pool(6);
    for (int round = 0; round < 3; ++round) {
        try {
            kp::parallel_tasks(3, [](std::size_t i) -> int {
                kp::parallel_for(0, 100, 10, [&](std::size_t lo, std::size_t) {
                    if (i >= 1 && lo == 50) throw std::runtime_error("task " + std::to_string(i));
                });
                return 0;
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 1");
        }
        EXPECT_EQ(kp::current_threads(), 6u);
    }
    // After the failures the teams still serve.
    auto out = kp::parallel_tasks(3, [](std::size_t) { return chunked_sum(kp::current_threads(), 50000); });
    for (double v : out) EXPECT_EQ(v, chunked_sum(1, 50000));
}
