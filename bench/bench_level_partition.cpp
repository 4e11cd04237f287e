// Time to partition the rows of one tree level by level (1,000,000 rows or
// the first argument, depth 6, random numeric splits): each node's swap
// sweep as one task of the level, against the level partition with its
// default thresholds and without the position path (the root swept). Prints
// the median of several runs, overall and per depth.
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_level_partition && ./build/bench/bench_level_partition [rows]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "grow/level_partition.hpp"
#include "grow/node_steps.hpp"
#include "platform/parallel.hpp"

using namespace korvane;

namespace {

uint64_t N_ROWS = 1000000;  // the first argument, if given
std::vector<double> level_ms[16];  // per depth, one a run
constexpr uint64_t N_FEATURES = 28;
constexpr uint64_t DEPTH = 6;
constexpr int REPEATS = 41;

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

// Seconds to partition one tree's levels: mode 0 node sweeps, 1 the level
// partition, 2 the level partition without the position path.
double one_tree(const BinnedData& data, int mode, uint64_t seed, LevelPartitionScratch& scratch) {
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> rows(N_ROWS);
    std::iota(rows.begin(), rows.end(), 0u);
    std::vector<std::pair<uint64_t, uint64_t>> level{{0, N_ROWS}};
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t d = 0; d < DEPTH; ++d) {
        const auto l0 = std::chrono::steady_clock::now();
        std::vector<SplitCandidate> splits(level.size());
        std::vector<LevelPartitionJob> jobs;
        for (size_t i = 0; i < level.size(); ++i) {
            splits[i].feature = rng() % N_FEATURES;
            splits[i].bin = 60 + rng() % 120;
            jobs.push_back(LevelPartitionJob{level[i].first, level[i].second, &splits[i]});
        }
        if (mode > 0) {
            partition_level_rows(rows, jobs, data, scratch, 8, LEVEL_BLOCKS_NEVER,
                                 mode == 1 ? LEVEL_POSITIONS_MIN_ROWS : UINT64_MAX);
        } else {
            platform::parallel_for(0, jobs.size(), 1, [&](size_t lo, size_t hi) {
                for (size_t i = lo; i < hi; ++i) {
                    LevelPartitionJob& j = jobs[i];
                    j.mid = j.start + partition_rows(std::span<uint32_t>(rows).subspan(j.start, j.end - j.start),
                                                     *j.split, data);
                }
            });
        }
        level_ms[d].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - l0).count() * 1e3);
        std::vector<std::pair<uint64_t, uint64_t>> next;
        for (auto& j : jobs) {
            next.emplace_back(j.start, j.mid);
            next.emplace_back(j.mid, j.end);
        }
        level = std::move(next);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The scratch is kept from tree to tree, as the grower keeps it.
double median_ms(const BinnedData& data, int mode) {
    std::vector<double> t;
    LevelPartitionScratch scratch;
    for (int r = 0; r < REPEATS; ++r) t.push_back(one_tree(data, mode, r, scratch));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2] * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) N_ROWS = std::strtoull(argv[1], nullptr, 10);
    const BinnedData data = make_data();
    for (size_t threads : {size_t{1}, size_t{8}}) {
        platform::PoolScope scope(threads);
        for (int mode = 0; mode < 3; ++mode) {
            for (auto& l : level_ms) l.clear();
            const double m = median_ms(data, mode);
            std::printf("%zu threads %s: %.3f ms per tree; per level", threads,
                        mode == 0 ? "node sweeps" : mode == 1 ? "level partition" : "without positions", m);
            for (uint64_t d = 0; d < DEPTH; ++d) {
                std::sort(level_ms[d].begin(), level_ms[d].end());
                std::printf(" %.3f", level_ms[d][level_ms[d].size() / 2]);
            }
            std::printf("\n");
        }
    }
}
