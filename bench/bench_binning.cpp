// Times the training binning of a 1,000,000 x 50 float64 matrix (standard
// normal values, 5% NaN) on 1, 2 and 4 threads and on every available core.
//
// Usage: bench_binning [rows] [cols] [repeats] [NaN fraction]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include "data/binning.hpp"
#include "platform/parallel.hpp"

using namespace korvane;

namespace {

// CPU seconds of the whole process, all threads: on a shared machine the
// wall time depends on the other load, the CPU time on the work done.
double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Timing {
    double wall = std::numeric_limits<double>::infinity();
    double cpu = std::numeric_limits<double>::infinity();
};

Timing time_binning(const std::vector<double>& x, std::size_t rows, std::size_t cols,
                    std::size_t threads, int repeats, uint64_t& checksum) {
    platform::PoolScope pool(threads);
    Timing best;
    for (int i = 0; i < repeats; ++i) {
        double c0 = process_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        BinnedData d = binned_data_new(x, rows, cols, 256, {}, 0);
        auto t1 = std::chrono::steady_clock::now();
        double c1 = process_cpu_seconds();
        best.wall = std::min(best.wall, std::chrono::duration<double>(t1 - t0).count());
        best.cpu = std::min(best.cpu, c1 - c0);
        checksum = 0;
        for (std::size_t k = 0; k < d.bin_indices.size(); k += 4099) checksum += d.bin_indices[k];
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::size_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    const double nan_fraction = argc > 4 ? std::atof(argv[4]) : 0.05;

    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit;
    std::vector<double> x(rows * cols);
    for (double& v : x) v = unit(rng) < nan_fraction ? std::numeric_limits<double>::quiet_NaN() : normal(rng);

    std::printf("binning %zu x %zu float64 (normal, %g%% NaN), 256 bins, best of %d\n", rows, cols,
                nan_fraction * 100, repeats);
    const std::size_t all = platform::available_processors();
    uint64_t first = 0;
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{4}, all}) {
        if (threads > all) continue;
        uint64_t sum = 0;
        Timing t = time_binning(x, rows, cols, threads, repeats, sum);
        std::printf("threads %2zu: %.3f s, %.0f rows/s (cpu %.3f s)\n", threads, t.wall,
                    double(rows) / t.wall, t.cpu);
        if (threads == 1) first = sum;
        if (sum != first) {
            std::printf("bins differ between thread counts\n");
            return 1;
        }
    }
    return 0;
}
