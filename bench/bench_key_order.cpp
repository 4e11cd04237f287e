// Time of the stable order of a category ordering's keys, in ns per key,
// for lists of 64 to 45,000 keys: the fast order and the plain merge sort
// it must agree with. "normal" keys are standard normals (varied
// mantissas, a few binades, both signs), as the means of a node's
// categories are; "means" are means of one to three normal gradients
// shrunk toward zero, as a column of many levels gives deep in a tree, with
// many exact ties; "clustered" keys sit in a few wide-apart clusters of
// nearly equal values, so that many agree in their upper bits.
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_key_order && ./build/bench/bench_key_order [reps]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include "split/key_order.hpp"

using namespace korvane;

namespace {

std::vector<double> make_keys(const std::string& kind, std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> rows(1, 3);
    std::vector<double> k(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == "normal") {
            k[i] = normal(rng);
        } else if (kind == "means") {
            // Gradients of a few values, as a round's residuals of one leaf
            // often are, so that equal means recur.
            const int r = rows(rng);
            double g = 0.0;
            for (int j = 0; j < r; ++j) g += std::round(normal(rng) * 4.0) / 4.0;
            k[i] = g / (r + 1.0);
        } else {
            k[i] = double(i % 4) * 1e6 + normal(rng) * 1e-6;
        }
    }
    return k;
}

// The thread's own processor time: on a shared machine the wall clock
// counts the time other work holds the core.
double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

template <class Sort>
double ns_per_key(const std::vector<std::vector<double>>& lists, int reps, Sort sort) {
    std::vector<uint32_t> order;
    double best = 1e300;
    std::size_t keys = 0;
    for (const auto& l : lists) keys += l.size();
    for (int r = 0; r < reps; ++r) {
        const double t0 = thread_seconds();
        for (const auto& l : lists) sort(l, order);
        best = std::min(best, (thread_seconds() - t0) * 1e9 / double(keys));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 7;
    std::mt19937_64 rng(1);
    std::printf("%-10s %7s %10s %10s\n", "keys", "n", "fast ns", "plain ns");
    for (const std::string kind : {"normal", "means", "clustered"}) {
        for (std::size_t n : {64, 500, 2500, 10000, 45000}) {
            // About 2 million keys a repetition, in lists of n.
            std::vector<std::vector<double>> lists(std::max<std::size_t>(1, 2000000 / n));
            for (auto& l : lists) l = make_keys(kind, n, rng);
            const double fast = ns_per_key(lists, reps, [](const std::vector<double>& k, std::vector<uint32_t>& o) {
                stable_key_order(k, o);
            });
            const double plain = ns_per_key(lists, reps, [](const std::vector<double>& k, std::vector<uint32_t>& o) {
                stable_key_order_reference(k, o);
            });
            std::printf("%-10s %7zu %10.2f %10.2f\n", kind.c_str(), n, fast, plain);
        }
    }
    return 0;
}
