// Time to add one depth-8 tree's output to 1,000,000 training scores, on one
// thread and on every available core. Prints the median of several runs.
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_score_update && ./build/bench/bench_score_update

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "platform/parallel.hpp"
#include "tree/node_arrays.hpp"
#include "tree/score_update.hpp"
#include "tree/split_candidate.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;

namespace {

constexpr uint64_t N_ROWS = 1000000;
constexpr uint64_t N_FEATURES = 32;
constexpr uint32_t DEPTH = 8;
constexpr int REPEATS = 15;

BinnedData make_data() {
    BinnedData d;
    d.n_rows = N_ROWS;
    d.n_features = N_FEATURES;
    d.n_raw_features = N_FEATURES;
    d.bin_indices.resize(N_ROWS * N_FEATURES);
    std::mt19937_64 rng(1);
    for (auto& b : d.bin_indices) {
        uint64_t r = rng();
        b = (r & 63) == 0 ? MISSING_BIN : static_cast<uint16_t>((r >> 8) % 256);
    }
    return d;
}

// A full depth-8 tree of numeric splits (one categorical node per level).
DecisionTree make_tree() {
    std::mt19937_64 rng(2);
    NodeArrays a = node_arrays_with_capacity(2u << DEPTH);
    push_leaf_node(a);
    std::vector<std::pair<uint64_t, uint32_t>> frontier{{0, 0}};
    for (std::size_t i = 0; i < frontier.size(); ++i) {
        auto [node, level] = frontier[i];
        if (level == DEPTH) continue;
        SplitCandidate c = empty_split_candidate(rng() % N_FEATURES);
        c.missing_goes_left = rng() % 2;
        if (rng() % 8 == 0) {
            c.is_cat_split = true;
            c.cat_left_mask = {rng(), rng(), rng(), rng()};
        } else {
            c.bin = 64 + rng() % 128;
        }
        auto [l, r] = apply_split_candidate(a, node, std::move(c), 0.0);
        frontier.push_back({l, level + 1});
        frontier.push_back({r, level + 1});
    }
    DecisionTree t = into_decision_tree(std::move(a));
    for (std::size_t n = 0; n < t.values.size(); ++n) t.values[n] = 0.001 * double(n);
    return t;
}

double process_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Median wall time and median process CPU time of one call, in ms. On a
// machine shared with other work the CPU time shows the work done, the wall
// time how long the call waited for its threads as well.
struct Timing {
    double wall;
    double cpu;
};

template <class F>
Timing median_ms(F&& f) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < REPEATS; ++r) {
        double c0 = process_cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        cpu.push_back(process_cpu_ms() - c0);
        wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main() {
    BinnedData d = make_data();
    DecisionTree t = make_tree();
    std::vector<double> scores(N_ROWS, 0.0);
    std::vector<uint32_t> cache(N_ROWS);
    for (uint64_t i = 0; i < N_ROWS; ++i) cache[i] = uint32_t(find_leaf_binned(t, d, i));
    std::vector<double> grad(N_ROWS), hess(N_ROWS);
    std::vector<uint32_t> all_rows(N_ROWS);
    for (uint64_t i = 0; i < N_ROWS; ++i) {
        grad[i] = 0.5 - 1.0 / (1.0 + std::exp(-std::sin(double(i))));
        hess[i] = 0.25 - grad[i] * grad[i];
        all_rows[i] = uint32_t(i);
    }
    const std::size_t all = platform::available_processors();
    std::printf("rows %llu, features %llu, tree depth %u (%zu nodes), cores %zu\n",
                (unsigned long long)N_ROWS, (unsigned long long)N_FEATURES, DEPTH,
                t.values.size(), all);
    std::vector<std::size_t> thread_counts{1};
    for (std::size_t t = 2; t < all; t *= 2) thread_counts.push_back(t);
    if (all > 1) thread_counts.push_back(all);
    std::printf("median of %d runs, wall ms (process cpu ms)\n", REPEATS);
    for (std::size_t threads : thread_counts) {
        platform::PoolScope pool(threads);
        Timing walk = median_ms([&] { add_tree_predictions_binned(t, d, scores, 0.1); });
        Timing cached = median_ms([&] { add_tree_predictions_cached(t, d, cache, scores, 0.1); });
        Timing matrix = median_ms(
            [&] { add_tree_predictions_bin_matrix(t, d.bin_indices, N_ROWS, scores, {}, 0.1); });
        // The leave-one-out update of a binary round, given the grower's
        // leaves: over a list of every row, and over every row unlisted.
        Timing loo_list = median_ms([&] {
            add_tree_predictions_loo(t, d, scores, grad, hess, 0.1, 1.0, 0.0, all_rows, cache);
        });
        Timing loo_all = median_ms(
            [&] { add_tree_predictions_loo_all_rows(t, d, scores, grad, hess, 0.1, 1.0, 0.0, cache); });
        std::printf("threads %2zu: binned %7.2f (%7.2f)  cached %7.2f (%7.2f)  bin matrix %7.2f (%7.2f)\n"
                    "            loo listed %7.2f (%7.2f)  loo all rows %7.2f (%7.2f)\n",
                    threads, walk.wall, walk.cpu, cached.wall, cached.cpu, matrix.wall, matrix.cpu,
                    loo_list.wall, loo_list.cpu, loo_all.wall, loo_all.cpu);
    }
    // Keep the scores observable so the updates are not optimised away.
    std::printf("checksum %.6f\n", scores[N_ROWS / 2]);
    return 0;
}
