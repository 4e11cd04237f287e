// Times the per-ordering work of a categorical scan on a list of n
// categories: the ordering (keys, stable sort, gather) and its coarse cuts
// (running sums, quantile, contrast and gain cuts), for the smoothed-mean
// and shrunk-mean kinds, in the list-of-records form kept for the tests and
// in the columns form the scan runs. Prints nanoseconds per category (best
// of the repeats).
//
// Usage: bench_category_orderings [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "split/category_order.hpp"

using namespace korvane;

namespace {

template <class F>
double best_ns_per_item(std::size_t n, int repeats, F work) {
    double best = std::numeric_limits<double>::infinity();
    // Enough calls a repeat for ~20 ms of work at any n.
    const std::size_t calls = std::max<std::size_t>(1, 2'000'000 / n);
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t c = 0; c < calls; ++c) work();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(calls * n));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    std::printf("%8s %5s %12s %12s %12s\n", "n", "kind", "records ns", "columns ns", "speed-up");
    for (std::size_t n : {64, 2500, 45000}) {
        std::vector<CategoryStat> stats(n);
        CategoryColumns cols;
        cols.grow(n);
        cols.n = n;
        for (std::size_t i = 0; i < n; ++i) {
            // A level's gradient sum: its effect times its rows, plus noise.
            const double rows = 1.0 + std::floor(std::fabs(normal(rng)) * 3.0);
            stats[i] = {2 * i, normal(rng) * rows + normal(rng), rows};
            cols.bin[i] = static_cast<uint32_t>(stats[i].bin);
            cols.grad[i] = stats[i].grad_sum;
            cols.hess[i] = stats[i].hess_sum;
        }
        for (unsigned kind : {1u, 2u}) {
            std::size_t sink = 0;
            const double old_ns = best_ns_per_item(n, repeats, [&] {
                auto o = category_ordering_of_kind_reference(stats, 0, 0.1, 1.0, kind);
                sink += coarse_bin_groups_reference(*o, 0).size();
            });
            CategoryColumns ord;
            CoarseCuts cuts;
            const double new_ns = best_ns_per_item(n, repeats, [&] {
                ordering_columns(cols, 0, 0.1, 1.0, kind, ord);
                coarse_cuts(ord, 0, cuts);
                sink += cuts.listed.size();
            });
            std::printf("%8zu %5u %12.2f %12.2f %11.2fx%s\n", n, kind, old_ns, new_ns, old_ns / new_ns,
                        sink == 0 ? " (no cuts)" : "");
        }
    }
    return 0;
}
