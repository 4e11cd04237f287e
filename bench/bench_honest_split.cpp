// Time of the honest grower's split search for one node of 200,000 rows x
// 200 numeric features x 255 bins (a 22 % honest share): the per-feature
// walk (hist_feature_split_honest for each feature) against the one-pass
// search (reading the one-byte row-major copy, and the two-byte one), for the root and for a node of a sixteenth of the rows, on one
// thread and on every core. Also the scan alone (every feature's histogram
// column), which both forms pay.
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_honest_split && ./build/bench/bench_honest_split [reps]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "data/binning.hpp"
#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "split/honest_split_search.hpp"

using namespace korvane;

namespace {

constexpr uint64_t kRows = 200000, kFeatures = 200, kBins = 255;

struct Timing {
    double min_ms, median_ms;
};

// Minimum and median over the repetitions: on a shared machine the minimum
// is the better estimate of the uncontended time.
Timing time_it(const std::function<void()>& run, int reps) {
    run();
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 7;
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<uint32_t> bin(0, kBins - 1);
    BinnedData d;
    d.n_rows = kRows;
    d.n_features = kFeatures;
    d.n_raw_features = kFeatures;
    d.bin_indices.resize(kRows * kFeatures);
    for (auto& b : d.bin_indices) b = static_cast<uint16_t>(bin(rng));
    std::vector<double> edges(kBins);
    std::iota(edges.begin(), edges.end(), 0.0);
    d.bin_edges.assign(kFeatures, edges);
    d.is_categorical.assign(kFeatures, false);
    d.feature_has_missing.assign(kFeatures, false);
    d.feature_non_missing_count.assign(kFeatures, static_cast<uint32_t>(kRows));
    d.non_missing_offsets.assign(kFeatures + 1, 0);
    ensure_row_major_bins(d);
    // The same bins in the two-byte row-major copy.
    BinnedData wide = d;
    wide.row_major_bins.clear();
    ensure_row_major_bins(wide, false);

    // Gradients that follow every feature a little, so most features have
    // a positive gain.
    std::normal_distribution<double> gn(0.0, 1.0);
    std::vector<double> g(kRows), h(kRows, 1.0);
    for (uint64_t r = 0; r < kRows; ++r) {
        g[r] = gn(rng);
        for (uint64_t f = 0; f < kFeatures; f += 7) g[r] += d.bin_indices[f * kRows + r] > 128 ? 0.05 : -0.05;
    }
    std::vector<uint32_t> grow_rows, honest_rows;
    std::bernoulli_distribution honest(0.22);
    for (uint32_t r = 0; r < kRows; ++r) (honest(rng) ? honest_rows : grow_rows).push_back(r);
    std::vector<uint64_t> features(kFeatures);
    std::iota(features.begin(), features.end(), 0);
    const std::vector<uint32_t> map = histogram_column_map(features, kFeatures);

    std::printf("honest split search, %llu rows x %llu features x %llu bins, %d repetitions\n",
                static_cast<unsigned long long>(kRows), static_cast<unsigned long long>(kFeatures),
                static_cast<unsigned long long>(kBins), reps);
    std::printf("%-6s %-12s %8s %10s %12s %16s\n", "node", "form", "threads", "min ms", "median ms",
                "ns/(row*feat)");
    const size_t cores = platform::available_processors();
    for (uint64_t share : {1u, 16u}) {
        std::vector<uint32_t> grow(grow_rows.begin(), grow_rows.begin() + grow_rows.size() / share);
        std::vector<uint32_t> rows(honest_rows.begin(), honest_rows.begin() + honest_rows.size() / share);
        HistogramPool pool{{}, kFeatures, kBins};
        NodeHistogram hist = histogram_pool_acquire(pool);
        build_histograms(d, g, h, grow, features, hist);
        auto [G, H] = node_sums(g, h, grow);
        auto [Gh, Hh] = node_sums(g, h, rows);
        HonestSearchSettings st{&d, map, {}, g, h, 1.0, 0.0, 1.0, 0.0, 10.0, 0.0, 2};
        HonestSearchNode node{&hist, G, H, 7, rows, Gh, Hh};
        HonestSearchScratch scratch;
        SplitCandidate walked, counted;
        auto per_feature = [&] {
            walked = platform::parallel_max_gain(features.size(), empty_split_candidate(), [&](size_t i) {
                return hist_feature_split_honest(features[i], map, hist, d, {}, G, H, 1.0, 0.0, 1.0,
                                                 0.0, 7, 10.0, 0.0, g, h, rows, Gh, Hh, 2);
            });
        };
        auto one_pass = [&] { counted = best_honest_split(st, node, features, scratch); };
        HonestSearchSettings st_wide = st;
        st_wide.data = &wide;
        SplitCandidate counted_wide;
        auto one_pass_wide = [&] { counted_wide = best_honest_split(st_wide, node, features, scratch); };
        auto scan_only = [&] {
            platform::parallel_for(0, features.size(), 1, [&](size_t lo, size_t hi) {
                for (size_t i = lo; i < hi; ++i)
                    hist_feature_split_training(features[i], map, hist, d, {}, G, H, 1.0, 0.0, 1.0,
                                                0.0, 7, 10.0, 0.0);
            });
        };
        for (size_t threads : {size_t{1}, cores}) {
            platform::PoolScope scope(threads);
            for (auto [name, run] : {std::pair<const char*, std::function<void()>>{"per-feature", per_feature},
                                     {"one-pass", one_pass},
                                     {"one-pass-u16", one_pass_wide},
                                     {"scan-only", scan_only}}) {
                Timing t = time_it(run, reps);
                std::printf("%-6s %-12s %8zu %10.2f %12.2f %16.3f\n", share == 1 ? "root" : "1/16", name,
                            threads, t.min_ms, t.median_ms,
                            t.min_ms * 1e6 / (double(rows.size()) * double(kFeatures)));
            }
        }
        if (walked.feature != counted.feature || walked.gain != counted.gain || walked.bin != counted.bin ||
            counted_wide.gain != counted.gain)
            std::printf("MISMATCH: the two forms chose different splits\n");
    }
    return 0;
}
