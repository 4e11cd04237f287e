// Ordered target statistics on 1,000,000 rows of 6 categorical columns
// (10 to 100,000 levels), "binary": seconds of fit_ordered_ctr with one and
// with three passes (singles, pairs and triples scored and encoded), of
// apply_ordered_ctr on the same rows in ns per row and entry, and the peak
// resident memory. Both run serially, so the thread count does not matter;
// on a loaded machine the wall time swings, the CPU seconds beside it
// measure the work.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_ordered_ctr && ./build/bench/bench_ordered_ctr [rows]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "features/categorical_stats.hpp"

using namespace korvane;

namespace {

constexpr uint64_t kLevels[] = {10, 100, 1000, 10000, 30000, 100000};
constexpr uint64_t kCols = 6;

struct Data {
    std::vector<double> x, y;
};

// A label drawn from a level effect of every column plus one interaction
// of the two smallest columns.
Data make_data(uint64_t n) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> u;
    std::vector<std::vector<double>> effect(kCols);
    for (uint64_t c = 0; c < kCols; ++c)
        for (uint64_t l = 0; l < kLevels[c]; ++l) effect[c].push_back(0.6 * nd(rng));
    Data d{std::vector<double>(n * kCols), std::vector<double>(n)};
    for (uint64_t r = 0; r < n; ++r) {
        double z = 0.0;
        for (uint64_t c = 0; c < kCols; ++c) {
            const uint64_t level = rng() % kLevels[c];
            d.x[r * kCols + c] = double(level);
            z += effect[c][level];
        }
        z += (uint64_t(d.x[r * kCols]) + uint64_t(d.x[r * kCols + 1])) % 2 == 0 ? 0.8 : -0.8;
        d.y[r] = u(rng) < 1.0 / (1.0 + std::exp(-z)) ? 1.0 : 0.0;
    }
    return d;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const Data d = make_data(n);
    std::printf("%llu rows, %llu categorical columns (10 to 100,000 levels); peak after the data %.0f MiB\n",
                (unsigned long long)n, (unsigned long long)kCols, peak_mib());
    for (uint64_t passes : {uint64_t(1), uint64_t(3)}) {
        KorvaneModel m;
        m.task = "binary";
        m.ordered_ctr = true;
        m.ordered_ctr_permutations = passes;
        m.cat_features.assign(kCols, true);
        auto t0 = std::chrono::steady_clock::now();
        std::clock_t c0 = std::clock();
        const DerivedColumns cols = fit_ordered_ctr(m, d.x, d.y, n, kCols);
        const double fit_s = seconds_since(t0), fit_cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
        const double entries = double(m.ordered_ctr_features.size() + m.ordered_ctr_pair_features.size() +
                                      m.ordered_ctr_triple_features.size());
        t0 = std::chrono::steady_clock::now();
        c0 = std::clock();
        const DerivedColumns again = apply_ordered_ctr(m, d.x, n, kCols);
        const double apply_s = seconds_since(t0), apply_cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
        std::printf("  P = %llu: fit_ordered_ctr %.2f s (CPU %.2f s; %zu singles, %zu pairs, %zu triples, %zu columns);"
                    " apply_ordered_ctr %.3f s (CPU %.3f s) = %.1f ns per row and entry; peak %.0f MiB\n",
                    (unsigned long long)passes, fit_s, fit_cpu, m.ordered_ctr_features.size(),
                    m.ordered_ctr_pair_features.size(), m.ordered_ctr_triple_features.size(), cols.size(), apply_s,
                    apply_cpu, apply_s * 1e9 / (double(n) * entries), peak_mib());
        if (again.size() != cols.size()) return 1;
    }
    return 0;
}
