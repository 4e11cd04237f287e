// Time to partition the rows of one tree level by level (1,000,000 rows, depth
// 6, random numeric splits): each node's swap sweep as one task of the
// level, against the level partition (large nodes in row blocks). Prints the median of several runs.
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_level_partition && ./build/bench/bench_level_partition

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "grow/level_partition.hpp"
#include "grow/node_steps.hpp"
#include "platform/parallel.hpp"

using namespace korvane;

namespace {

constexpr uint64_t N_ROWS = 1000000;
constexpr uint64_t N_FEATURES = 28;
constexpr uint64_t DEPTH = 6;
constexpr int REPEATS = 15;

BinnedData make_data() {
    BinnedData d;
    d.n_rows = N_ROWS;
    d.n_features = N_FEATURES;
    d.n_raw_features = N_FEATURES;
    d.bin_indices.resize(N_ROWS * N_FEATURES);
    std::mt19937_64 rng(1);
    for (auto& b : d.bin_indices) b = static_cast<uint16_t>(rng() % 255);
    return d;
}

// Seconds to partition one tree's levels; `blocked` picks the level passes.
double one_tree(const BinnedData& data, bool blocked, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> rows(N_ROWS);
    std::iota(rows.begin(), rows.end(), 0u);
    std::vector<std::pair<uint64_t, uint64_t>> level{{0, N_ROWS}};
    LevelPartitionScratch scratch;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t d = 0; d < DEPTH; ++d) {
        std::vector<SplitCandidate> splits(level.size());
        std::vector<LevelPartitionJob> jobs;
        for (size_t i = 0; i < level.size(); ++i) {
            splits[i].feature = rng() % N_FEATURES;
            splits[i].bin = 60 + rng() % 120;
            jobs.push_back(LevelPartitionJob{level[i].first, level[i].second, &splits[i]});
        }
        if (blocked) {
            partition_level_rows(rows, jobs, data, scratch, 8);
        } else {
            platform::parallel_for(0, jobs.size(), 1, [&](size_t lo, size_t hi) {
                for (size_t i = lo; i < hi; ++i) {
                    LevelPartitionJob& j = jobs[i];
                    j.mid = j.start + partition_rows(std::span<uint32_t>(rows).subspan(j.start, j.end - j.start),
                                                     *j.split, data);
                }
            });
        }
        std::vector<std::pair<uint64_t, uint64_t>> next;
        for (auto& j : jobs) {
            next.emplace_back(j.start, j.mid);
            next.emplace_back(j.mid, j.end);
        }
        level = std::move(next);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median_ms(const BinnedData& data, bool blocked) {
    std::vector<double> t;
    for (int r = 0; r < REPEATS; ++r) t.push_back(one_tree(data, blocked, r));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2] * 1e3;
}

}  // namespace

int main() {
    const BinnedData data = make_data();
    for (size_t threads : {size_t{1}, size_t{8}}) {
        platform::PoolScope scope(threads);
        std::printf("%zu threads: node sweeps %.3f ms, level partition %.3f ms per tree\n", threads,
                    median_ms(data, false), median_ms(data, true));
    }
}
