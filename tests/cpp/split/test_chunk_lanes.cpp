#include "split/chunk_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/parallel.hpp"

namespace korvane {
namespace {

// What one lane saw: the chunks added, in order, with the value each add
// read, and how many adds had come before last() ran.
struct LaneLog {
    std::vector<size_t> chunks;
    std::vector<int> values;
    int last_after = -1;
};

// Finishes the chunks of `lanes` lanes of `n` chunks in `order` (pairs of
// lane, chunk), each chunk's partial holding {lane * 100 + chunk, -1}.
void finish_in_order(ChunkLanes& lanes, size_t n, const std::vector<std::pair<size_t, size_t>>& order,
                     std::vector<std::vector<int>>& storage, std::vector<LaneLog>& logs) {
    for (auto [lane, c] : order) {
        const int own[2] = {int(lane * 100 + c), -1};
        lanes.finish(
            lane, c, n, own, [&](size_t ci) { return storage[lane * n + ci].data(); },
            [](const int* from, int* to) { std::copy_n(from, 2, to); },
            [&](const int* p, size_t ci) {
                logs[lane].chunks.push_back(ci);
                logs[lane].values.push_back(p[0]);
            },
            [&] { logs[lane].last_after = int(logs[lane].chunks.size()); });
    }
}

// However the chunks finish, each lane adds every chunk once, in chunk
// order, each add reading that chunk's own partial (parked or not), and
// last() follows the final add.
TEST(ChunkLanes, AddsEachLaneInChunkOrderWhateverTheFinishingOrder) {
    constexpr size_t N = 5;
    const std::vector<std::vector<size_t>> orders{
        {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {1, 0, 3, 2, 4}, {2, 4, 0, 3, 1}, {0, 4, 1, 3, 2}};
    for (const auto& o0 : orders)
        for (const auto& o1 : orders) {
            std::vector<std::pair<size_t, size_t>> order;
            for (size_t i = 0; i < N; ++i) {
                order.emplace_back(0, o0[i]);
                order.emplace_back(1, o1[i]);
            }
            ChunkLanes lanes(2, N);
            std::vector<std::vector<int>> storage(2 * N, std::vector<int>(2, 0));
            std::vector<LaneLog> logs(2);
            finish_in_order(lanes, N, order, storage, logs);
            for (size_t lane = 0; lane < 2; ++lane) {
                std::vector<size_t> expected(N);
                std::iota(expected.begin(), expected.end(), 0);
                EXPECT_EQ(logs[lane].chunks, expected) << "lane " << lane;
                for (size_t c = 0; c < N; ++c) EXPECT_EQ(logs[lane].values[c], int(lane * 100 + c));
                EXPECT_EQ(logs[lane].last_after, int(N)) << "lane " << lane;
            }
        }
}

// A chunk finished before its predecessor is added waits in its storage;
// one finished in turn is added straight from its own buffer.
TEST(ChunkLanes, ParksOnlyChunksFinishedAheadOfTheirTurn) {
    constexpr size_t N = 3;
    ChunkLanes lanes(1, N);
    std::vector<std::vector<int>> storage(N, std::vector<int>(2, 0));
    std::vector<LaneLog> logs(1);
    finish_in_order(lanes, N, {{0, 2}, {0, 0}, {0, 1}}, storage, logs);
    EXPECT_EQ(storage[2][0], 2);   // parked
    EXPECT_EQ(storage[2][1], -1);  // what park copies
    EXPECT_EQ(storage[0][0], 0);   // added in turn: never copied
    EXPECT_EQ(storage[1][0], 0);
    EXPECT_EQ((std::vector<size_t>{0, 1, 2}), logs[0].chunks);
}

// A parked chunk holds what the park function copies and nothing else:
// the add reads the copied entries, the storage keeps its old values past
// them (a wide partial parks its used slots, not its whole stride).
TEST(ChunkLanes, ParksWhatTheParkFunctionCopies) {
    ChunkLanes lanes(1, 2);
    std::vector<int> storage(8, 7);
    std::vector<int> seen;
    const int first[4] = {10, 11, 12, 13}, second[4] = {20, 21, 22, 23};
    auto finish = [&](size_t c, const int* own) {
        lanes.finish(
            0, c, 2, own, [&](size_t ci) { return storage.data() + 4 * ci; },
            [](const int* from, int* to) { std::copy_n(from, 2, to); },
            [&](const int* p, size_t) { seen.insert(seen.end(), p, p + 2); }, [] {});
    };
    finish(1, second);
    finish(0, first);
    EXPECT_EQ(seen, (std::vector<int>{10, 11, 20, 21}));
    EXPECT_EQ(storage, (std::vector<int>{7, 7, 7, 7, 20, 21, 7, 7}));
}

// On the pool, with tasks of random lengths, every lane still sees its
// chunks in order and last() once, after them.
TEST(ChunkLanes, KeepsTheOrderOnManyThreads) {
    constexpr size_t LANES = 3, N = 24;
    platform::PoolScope scope(8);
    for (int round = 0; round < 5; ++round) {
        ChunkLanes lanes(LANES, N);
        std::vector<std::vector<int>> storage(LANES * N, std::vector<int>(2, 0));
        std::vector<LaneLog> logs(LANES);
        std::vector<int> delay_us(LANES * N);
        std::mt19937 rng(round);
        for (int& d : delay_us) d = int(rng() % 200);
        // Lane-major task order: a lane's chunks run side by side.
        platform::parallel_for(0, LANES * N, 1, [&](size_t t0, size_t t1) {
            for (size_t t = t0; t < t1; ++t) {
                const size_t lane = t % LANES, c = t / LANES;
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us[t]));
                const int own[2] = {int(lane * 100 + c), -1};
                lanes.finish(
                    lane, c, N, own, [&](size_t ci) { return storage[lane * N + ci].data(); },
                    [](const int* from, int* to) { std::copy_n(from, 2, to); },
                    [&](const int* p, size_t ci) {
                        logs[lane].chunks.push_back(ci);
                        logs[lane].values.push_back(p[0]);
                    },
                    [&] { logs[lane].last_after = int(logs[lane].chunks.size()); });
            }
        });
        for (size_t lane = 0; lane < LANES; ++lane) {
            ASSERT_EQ(logs[lane].chunks.size(), N) << "round " << round;
            for (size_t c = 0; c < N; ++c) {
                EXPECT_EQ(logs[lane].chunks[c], c) << "round " << round << " lane " << lane;
                EXPECT_EQ(logs[lane].values[c], int(lane * 100 + c)) << "round " << round;
            }
            EXPECT_EQ(logs[lane].last_after, int(N)) << "round " << round << " lane " << lane;
        }
    }
}

}  // namespace
}  // namespace korvane
