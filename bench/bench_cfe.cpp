// Categorical fold evidence on 1,000,000 rows of 8 categorical columns
// (10 to 10,000 levels) and 20 numeric ones: seconds of fit_cfe alone, and
// of apply_cfe on the same rows (the prediction widening) in ns per row and
// tuple, on one thread and on every core. On a loaded machine the wall
// time of one thread swings with the load; its CPU seconds (printed beside)
// measure the work.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_cfe && ./build/bench/bench_cfe [rows]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <random>
#include <vector>

#include "features/fold_evidence.hpp"
#include "platform/parallel.hpp"

using namespace korvane;

namespace {

constexpr uint64_t kLevels[] = {10, 30, 100, 300, 1000, 3000, 10000, 10000};
constexpr uint64_t kCat = 8, kNumeric = 20, kCols = kCat + kNumeric;

struct Data {
    std::vector<double> x, y;
};

// y: a level effect of every categorical column plus two numeric terms.
Data make_data(uint64_t n) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> nd;
    std::vector<std::vector<double>> effect(kCat);
    for (uint64_t c = 0; c < kCat; ++c)
        for (uint64_t l = 0; l < kLevels[c]; ++l) effect[c].push_back(0.5 * nd(rng));
    Data d{std::vector<double>(n * kCols), std::vector<double>(n)};
    for (uint64_t r = 0; r < n; ++r) {
        double y = 0.0;
        for (uint64_t c = 0; c < kCat; ++c) {
            const uint64_t level = rng() % kLevels[c];
            d.x[r * kCols + c] = double(level);
            y += effect[c][level];
        }
        for (uint64_t c = kCat; c < kCols; ++c) d.x[r * kCols + c] = nd(rng);
        d.y[r] = y + d.x[r * kCols + kCat] + 0.5 * nd(rng);
    }
    return d;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const Data d = make_data(n);
    KorvaneModel m;
    m.cat_fold_evidence = true;
    m.cat_features.assign(kCols, false);
    for (uint64_t c = 0; c < kCat; ++c) m.cat_features[c] = true;

    std::printf("%llu rows, %llu categorical + %llu numeric columns\n", (unsigned long long)n,
                (unsigned long long)kCat, (unsigned long long)kNumeric);
    for (std::size_t threads : {std::size_t(1), platform::available_processors()}) {
        platform::PoolScope pool(threads);
        auto t0 = std::chrono::steady_clock::now();
        std::clock_t c0 = std::clock();
        const DerivedColumns cols = fit_cfe(m, d.x, d.y, n, kCols);
        const double fit_s = seconds_since(t0), fit_cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
        t0 = std::chrono::steady_clock::now();
        c0 = std::clock();
        const DerivedColumns again = apply_cfe(m, d.x, n, kCols);
        const double apply_s = seconds_since(t0), apply_cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
        const double tuples = double(m.cfe_tuples.size());
        std::printf("  %2zu threads: fit_cfe %.2f s (CPU %.2f s; %zu tuples, %zu columns); apply_cfe %.3f s (CPU %.3f s)"
                    " = %.1f ns per row and tuple\n",
                    threads, fit_s, fit_cpu, m.cfe_tuples.size(), cols.size(), apply_s, apply_cpu,
                    apply_s * 1e9 / (double(n) * tuples));
        if (again.size() != cols.size()) return 1;
    }
    return 0;
}
