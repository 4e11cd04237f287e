// Time of the multi-output node split search best_split_multi, in ns per
// (row x feature x class): a node of 200,000 rows x 28 numeric features at
// K = 3 and 10 in diagonal mode on one thread and on every core; the
// full-Hessian mode at K = 10 on 50,000 rows (always serial); one
// categorical feature of 8, 64 and 200 categories. Against each one-thread
// diagonal figure stands the cost of K single-output one-feature scans of
// the same rows (best_split_for_feature_rows per class and feature).
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench && ./build/bench/bench_multi_split [reps]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <utility>
#include <random>
#include <vector>

#include "multiclass/multi_node_split.hpp"
#include "platform/parallel.hpp"
#include "split/split_scan.hpp"

using namespace korvane;

namespace {

BinnedData make_data(uint64_t n_rows, uint64_t n_features, uint32_t n_bins, bool categorical) {
    BinnedData d;
    d.n_rows = n_rows;
    d.n_features = n_features;
    d.n_raw_features = n_features;
    d.bin_indices.resize(n_rows * n_features);
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<uint32_t> bin(0, n_bins - 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // 2 % missing values in every column.
    for (auto& b : d.bin_indices) b = u(rng) < 0.02 ? MISSING_BIN : static_cast<uint16_t>(bin(rng));
    std::vector<double> edges(categorical ? n_bins - 1 : n_bins);
    std::iota(edges.begin(), edges.end(), 0.0);
    d.bin_edges.assign(n_features, edges);
    d.is_categorical.assign(n_features, categorical);
    d.feature_has_missing.assign(n_features, true);
    d.feature_non_missing_count.assign(n_features, static_cast<uint32_t>(n_rows));
    d.non_missing_offsets.assign(n_features + 1, 0);
    return d;
}

struct Gradients {
    uint64_t k, n;
    std::vector<double> grad, hess, probs;
    Gradients(uint64_t classes, uint64_t rows) : k(classes), n(rows), grad(k * n), hess(k * n), probs(k * n) {
        std::mt19937_64 rng(2);
        std::normal_distribution<double> z(0.0, 1.0);
        std::vector<double> m(k);
        for (uint64_t r = 0; r < n; ++r) {
            double s = 0.0;
            for (auto& x : m) s += (x = std::exp(z(rng)));
            const uint64_t y = rng() % k;
            for (uint64_t c = 0; c < k; ++c) {
                const double p = m[c] / s;
                probs[r * k + c] = p;
                grad[c * n + r] = p - (c == y ? 1.0 : 0.0);
                hess[c * n + r] = std::fmax(p * (1.0 - p), 1e-6);
            }
        }
    }
};

template <class Fn>
double min_ns(int reps, Fn&& fn) {
    fn();  // warm the caches and the pool
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best;
}

struct Case {
    const char* name;
    uint64_t rows, features, k;
    uint32_t bins;
    bool categorical, full;
};

volatile double sink = 0.0;

void run(const Case& c, int reps, std::size_t cores) {
    const BinnedData data = make_data(c.rows, c.features, c.bins, c.categorical);
    const Gradients gr(c.k, c.rows);
    std::vector<uint32_t> rows(c.rows);
    std::iota(rows.begin(), rows.end(), 0u);
    std::vector<uint64_t> features(c.features);
    std::iota(features.begin(), features.end(), uint64_t{0});
    std::vector<double> ng(c.k, 0.0), nh(c.k, 0.0);
    for (uint64_t q = 0; q < c.k; ++q)
        for (uint64_t r = 0; r < c.rows; ++r) {
            ng[q] += gr.grad[q * c.rows + r];
            nh[q] += gr.hess[q * c.rows + r];
        }
    const uint64_t stride = c.bins;
    std::vector<double> hg(c.k * stride), hh(c.k * stride), mg(c.k), mh(c.k), hp(stride * c.k),
        hc(stride * c.k * c.k), mp(c.k), mc(c.k * c.k);
    MultiHistograms hist{hg, hh, mg, mh, hp, hc, mp, mc};
    const ClassGradients cg{gr.grad, gr.hess, gr.probs, c.k, c.rows};
    const MultiSplitSettings settings{1.0, 0.0, 1e-3, 0.0, 1.0, 0.0};
    const JitCatPairConfig jit{};
    auto multi = [&] {
        sink = sink + best_split_multi(data, cg, settings, rows, features, ng, nh, hist, 7, c.full, jit, 0).gain;
    };
    const double units = double(c.rows) * double(c.features) * double(c.k);
    double one;
    {
        platform::PoolScope pool(1);
        one = min_ns(reps, multi);
    }
    // Diagonal mode on 2, 4, ... threads up to every core (full-Hessian
    // mode and nodes under the parallel threshold run serially anyway).
    std::vector<std::pair<std::size_t, double>> scaled;
    if (!c.full && c.features >= MULTI_PARALLEL_MIN_FEATURES)
        for (std::size_t t = 2; t <= cores; t = t * 2 > cores && t < cores ? cores : t * 2) {
            platform::PoolScope pool(t);
            scaled.push_back({t, min_ns(reps, multi)});
        }
    // K single-output one-feature scans per feature, on one thread.
    std::vector<double> sg(stride), sh(stride);
    auto single = [&] {
        for (uint64_t f = 0; f < c.features; ++f)
            for (uint64_t q = 0; q < c.k; ++q)
                sink = sink + best_split_for_feature_rows(
                                  f, data, std::span<const double>(gr.grad).subspan(q * c.rows, c.rows),
                                  std::span<const double>(gr.hess).subspan(q * c.rows, c.rows), rows, ng[q],
                                  nh[q], 1.0, 0.0, 0.0, 1e-3, 0.0, 1.0, 7, sg, sh, 0, 0.0, false)
                                  .gain;
    };
    double k_scans;
    {
        platform::PoolScope pool(1);
        k_scans = min_ns(reps, single);
    }
    std::printf("%-36s 1 thread %7.2f ms %6.3f ns/unit | K scans %7.2f ms %6.3f ns/unit, multi/K-scans %.2f",
                c.name, one / 1e6, one / units, k_scans / 1e6, k_scans / units, one / k_scans);
    for (const auto& [t, ns] : scaled) std::printf(" | %zu threads %6.3f ns/unit x%.2f", t, ns / units, one / ns);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::size_t cores = platform::available_processors();
    const std::vector<Case> cases = {
        {"numeric 200000 x 28, K 3", 200000, 28, 3, 256, false, false},
        {"numeric 200000 x 28, K 10", 200000, 28, 10, 256, false, false},
        {"numeric 50000 x 28, K 10, full", 50000, 28, 10, 256, false, true},
        {"categorical 8, 200000 rows, K 10", 200000, 1, 10, 8, true, false},
        {"categorical 64, 200000 rows, K 10", 200000, 1, 10, 64, true, false},
        {"categorical 200, 200000 rows, K 10", 200000, 1, 10, 200, true, false},
    };
    std::printf("unit = row x feature x class; K scans = K single-output one-feature scans per feature, one thread;\n"
                "speed-ups against one thread\n");
    for (const auto& c : cases) run(c, reps, cores);
    return 0;
}
