// Time to build one node histogram over 1,000,000 rows x 28 features x 256
// bins, in ns per (row x feature): the per-feature (column) path and the
// row-major path (from the one- and the two-byte copy), for the all-rows node and for a smaller child holding a
// random half of the rows, on one thread and on every core.
//
// "wide" times instead the builds of a wide tree's levels: 200,000 rows x
// 200 features (or the count given) x 255 bins, row-major, row lists
// shuffled as the audited grower's split rows are. All rows (the plain
// grower's root), the audited root's 160,000 rows alone, then levels as
// build_histograms_batch receives them (each smaller child with its parent
// and sibling), near a fit's: 1 node of 70,000 rows, 2 of 38,000, 4 of
// 20,000, 8 of 9,000, 16 of 5,000 and of 3,000. ONLY=name times one.
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench && ./build/bench/bench_histogram [rows] [reps]
//   [ONLY="1 x 70k"] ./build/bench/bench_histogram wide [features] [reps] [threads...]
//
// "plain" times the plain depth-wise grower's levels on 1,000,000 rows (or
// the count given) x 28
// features x 255 bins: the all-rows root, then each level's batch of smaller
// children (with parent and sibling), the nodes split on a bin threshold of
// one feature so that each child's rows keep the data's order, as the
// partition leaves most of them. MISSING=0.02 knocks out that share of
// every column (bins 0..253 then, so the one-byte copy holds the missing
// mark). COLS=0.5 lists a random half of the columns (a column sample).
//
//   [MISSING=0.02] [COLS=0.5] ./build/bench/bench_histogram plain [reps] [rows] [threads...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

#include "data/binning.hpp"
#include "platform/parallel.hpp"
#include "split/histogram.hpp"
#include "split/split_scan.hpp"

using namespace korvane;

namespace {

BinnedData make_data(uint64_t n_rows, uint64_t n_features, uint32_t n_bins, bool row_major,
                     bool narrow = true, double missing_rate = 0.0) {
    BinnedData d;
    d.n_rows = n_rows;
    d.n_features = n_features;
    d.n_raw_features = n_features;
    d.bin_indices.resize(n_rows * n_features);
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<uint32_t> bin(0, n_bins - 1);
    for (auto& b : d.bin_indices) b = static_cast<uint16_t>(bin(rng));
    std::vector<double> edges(n_bins);
    std::iota(edges.begin(), edges.end(), 0.0);
    d.bin_edges.assign(n_features, edges);
    d.is_categorical.assign(n_features, false);
    d.feature_has_missing.assign(n_features, false);
    d.feature_non_missing_count.assign(n_features, static_cast<uint32_t>(n_rows));
    d.non_missing_offsets.assign(n_features + 1, 0);
    if (missing_rate > 0.0) {
        // Every column loses the same share of its values, at random rows.
        std::bernoulli_distribution lost(missing_rate);
        d.non_missing_offsets.assign(1, 0);
        for (uint64_t f = 0; f < n_features; ++f) {
            uint16_t* col = d.bin_indices.data() + f * n_rows;
            for (uint64_t r = 0; r < n_rows; ++r)
                if (lost(rng)) col[r] = MISSING_BIN;
            d.feature_has_missing[f] = std::count(col, col + n_rows, MISSING_BIN) > 0;
            d.feature_non_missing_count[f] =
                static_cast<uint32_t>(n_rows - std::count(col, col + n_rows, MISSING_BIN));
            push_non_missing_column(d, std::span<const uint16_t>(col, n_rows), d.feature_has_missing[f]);
        }
    }
    if (row_major) {
        ensure_row_major_bins(d, narrow);
    }
    return d;
}

struct Timing {
    double min_ns;
    double median_ns;
};

// Minimum and median over the repetitions: on a shared machine the minimum
// is the better estimate of the uncontended time.
template <class Build>
Timing time_runs(int reps, Build&& build) {
    build();  // warm the scratch buffers
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        build();
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2]};
}

Timing time_build(const BinnedData& d, const std::vector<double>& g, const std::vector<double>& h,
                  const std::vector<uint32_t>& rows, const std::vector<uint64_t>& features,
                  NodeHistogram& hist, int reps) {
    return time_runs(reps, [&] { build_histograms(d, g, h, rows, features, hist); });
}

int wide_levels(int argc, char** argv) {
    const uint64_t n_rows = 200000;
    const uint64_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
    const uint32_t n_bins = 255;
    const int reps = argc > 3 ? std::atoi(argv[3]) : 7;
    std::vector<size_t> thread_counts;
    for (int i = 4; i < argc; ++i) thread_counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (thread_counts.empty()) thread_counts = {1, platform::available_processors()};

    const BinnedData data = make_data(n_rows, n_features, n_bins, true);
    std::vector<double> g(n_rows), h(n_rows, 1.0);
    std::mt19937_64 rng(2);
    std::normal_distribution<double> gn(0.0, 1.0);
    for (double& x : g) x = gn(rng);
    std::vector<uint32_t> all(n_rows);
    std::iota(all.begin(), all.end(), 0u);
    std::vector<uint32_t> order = all;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint64_t> features(n_features);
    std::iota(features.begin(), features.end(), 0);
    HistogramPool pool{{}, n_features, n_bins};

    struct Level {
        const char* name;
        size_t nodes, rows;  // 0 nodes: one node built alone
    };
    const Level levels[] = {{"all 200k", 0, n_rows}, {"root 160k", 0, 160000}, {"1 x 70k", 1, 70000},
                            {"2 x 38k", 2, 38000}, {"4 x 20k", 4, 20000}, {"8 x 9k", 8, 9000},
                            {"16 x 5k", 16, 5000}, {"16 x 3k", 16, 3000}};
    std::printf("wide histograms, %llu rows x %llu features x %u bins, %d repetitions\n",
                static_cast<unsigned long long>(n_rows), static_cast<unsigned long long>(n_features), n_bins,
                reps);
    std::printf("%-10s %8s %10s %10s %14s\n", "build", "threads", "min ms", "median ms", "ns/(row*feat)");
    for (const Level& lv : levels) {
        if (const char* only = std::getenv("ONLY"); only && std::string_view(only) != lv.name) continue;
        const size_t n = std::max<size_t>(lv.nodes, 1);
        std::vector<NodeHistogram> hist(n), parent(n), sibling(n);
        for (size_t j = 0; j < n; ++j) {
            hist[j] = histogram_pool_acquire(pool);
            parent[j] = histogram_pool_acquire(pool);
            sibling[j] = histogram_pool_acquire(pool);
        }
        const std::span<const uint32_t> rows(lv.rows == n_rows ? all : order);
        std::vector<HistogramJob> jobs;
        for (size_t j = 0; j < lv.nodes; ++j)
            jobs.push_back(HistogramJob{rows.subspan(j * lv.rows, lv.rows), &hist[j], &parent[j], &sibling[j]});
        for (size_t threads : thread_counts) {
            platform::PoolScope scope(threads);
            const Timing t = time_runs(reps, [&] {
                if (lv.nodes == 0)
                    build_histograms(data, g, h, rows.first(lv.rows), features, hist[0]);
                else
                    build_histograms_batch(data, g, h, jobs, features);
            });
            const double cells = double(n) * double(lv.rows) * double(n_features);
            std::printf("%-10s %8zu %10.2f %10.2f %14.3f\n", lv.name, threads, t.min_ns / 1e6,
                        t.median_ns / 1e6, t.min_ns / cells);
        }
    }
    return 0;
}

int plain_levels(int argc, char** argv) {
    const uint64_t n_rows = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
    const uint64_t n_features = 28;
    const char* missing = std::getenv("MISSING");
    const double missing_rate = missing ? std::strtod(missing, nullptr) : 0.0;
    const uint32_t n_bins = missing_rate > 0.0 ? 254 : 255;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
    std::vector<size_t> thread_counts;
    for (int i = 4; i < argc; ++i) thread_counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (thread_counts.empty()) thread_counts = {1, platform::available_processors()};

    const BinnedData data = make_data(n_rows, n_features, n_bins, true, true, missing_rate);
    std::vector<double> g(n_rows), h(n_rows);
    std::mt19937_64 rng(2);
    std::normal_distribution<double> gn(0.0, 1.0);
    for (double& x : g) x = gn(rng);
    for (double& x : h) x = 0.25 + 0.1 * std::abs(gn(rng));
    std::vector<uint64_t> features(n_features);
    std::iota(features.begin(), features.end(), 0);
    // COLS=0.5 lists a random half of the columns, as a column-sampled tree.
    if (const char* cols = std::getenv("COLS")) {
        const double share = std::strtod(cols, nullptr);
        std::shuffle(features.begin(), features.end(), rng);
        features.resize(std::max<size_t>(1, static_cast<size_t>(share * n_features)));
        std::sort(features.begin(), features.end());
    }
    HistogramPool pool{{}, features.size(), n_bins};

    // Each level's nodes as row ranges of one buffer; a node splits 40/60
    // (the smaller child first) on feature depth % 28.
    std::vector<uint32_t> rows(n_rows);
    std::iota(rows.begin(), rows.end(), 0u);
    std::vector<std::pair<size_t, size_t>> level{{0, n_rows}};
    std::printf("plain levels, %llu rows x %llu features x %u bins, %.3f missing, %d repetitions\n",
                static_cast<unsigned long long>(n_rows), static_cast<unsigned long long>(n_features), n_bins,
                missing_rate, reps);
    std::printf("%-6s %6s %10s %8s %10s %10s %14s\n", "level", "nodes", "rows", "threads", "min ms",
                "median ms", "ns/(row*feat)");
    for (size_t depth = 0; depth < 6; ++depth) {
        std::vector<std::pair<size_t, size_t>> small, next;
        if (depth > 0) {
            const uint64_t f = depth % n_features;
            for (auto [lo, hi] : level) {
                auto mid = std::stable_partition(rows.begin() + lo, rows.begin() + hi, [&](uint32_t r) {
                    return data.row_major_bins[r * n_features + f] < n_bins * 2 / 5;
                });
                const size_t m = mid - rows.begin();
                small.emplace_back(lo, m);
                next.emplace_back(lo, m);
                next.emplace_back(m, hi);
            }
            level = next;
        }
        const size_t n = std::max<size_t>(small.size(), 1);
        std::vector<NodeHistogram> hist(n), parent(n), sibling(n);
        for (size_t j = 0; j < n; ++j) {
            hist[j] = histogram_pool_acquire(pool);
            parent[j] = histogram_pool_acquire(pool);
            sibling[j] = histogram_pool_acquire(pool);
        }
        std::vector<HistogramJob> jobs;
        size_t total = depth == 0 ? n_rows : 0;
        for (size_t j = 0; j < small.size(); ++j) {
            const std::span<const uint32_t> r(rows.data() + small[j].first, small[j].second - small[j].first);
            jobs.push_back(HistogramJob{r, &hist[j], &parent[j], &sibling[j]});
            total += r.size();
        }
        for (size_t threads : thread_counts) {
            platform::PoolScope scope(threads);
            const Timing t = time_runs(reps, [&] {
                if (depth == 0)
                    build_histograms(data, g, h, rows, features, hist[0]);
                else
                    build_histograms_batch(data, g, h, jobs, features);
            });
            const double cells = double(total) * double(features.size());
            std::printf("%-6zu %6zu %10zu %8zu %10.3f %10.3f %14.3f\n", depth, small.size(), total, threads,
                        t.min_ns / 1e6, t.median_ns / 1e6, t.min_ns / cells);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "wide") return wide_levels(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "plain") return plain_levels(argc, argv);
    const uint64_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 9;
    const uint64_t n_features = 28;
    const uint32_t n_bins = 256;
    std::vector<double> g(n_rows), h(n_rows);
    std::mt19937_64 rng(2);
    std::normal_distribution<double> gn(0.0, 1.0);
    for (uint64_t i = 0; i < n_rows; ++i) {
        g[i] = gn(rng);
        h[i] = 0.25;
    }
    std::vector<uint32_t> all(n_rows);
    std::iota(all.begin(), all.end(), 0u);
    std::vector<uint32_t> half;
    std::bernoulli_distribution coin(0.5);
    for (uint32_t r : all)
        if (coin(rng)) half.push_back(r);
    std::vector<uint64_t> features(n_features);
    std::iota(features.begin(), features.end(), 0);

    const size_t cores = platform::available_processors();
    std::printf("histogram build, %llu rows x %llu features x %u bins, %d repetitions\n",
                static_cast<unsigned long long>(n_rows), static_cast<unsigned long long>(n_features),
                n_bins, reps);
    std::printf("%-14s %-6s %8s %18s %18s %10s\n", "path", "rows", "threads", "min ns/(row*feat)",
                "median ns/(row*feat)", "min ms");
    // The row-major path from the one-byte copy and from the two-byte one.
    struct Path {
        const char* name;
        bool row_major, narrow;
    };
    for (Path path : {Path{"per-feature", false, false}, Path{"row-major-u16", true, false},
                      Path{"row-major-u8", true, true}}) {
        BinnedData d = make_data(n_rows, n_features, n_bins, path.row_major, path.narrow);
        HistogramPool pool{{}, n_features, n_bins};
        NodeHistogram hist = histogram_pool_acquire(pool);
        for (const auto* rows : {&all, &half}) {
            for (size_t threads : {size_t{1}, size_t{2}, size_t{4}, cores}) {
                platform::PoolScope scope(threads);
                Timing t = time_build(d, g, h, *rows, features, hist, reps);
                const double cells = double(rows->size()) * n_features;
                std::printf("%-14s %-6s %8zu %18.3f %18.3f %10.2f\n", path.name,
                            rows == &all ? "all" : "half",
                            threads, t.min_ns / cells, t.median_ns / cells, t.min_ns / 1e6);
            }
        }
    }

    // The scan that reads the histogram: one numeric 256-bin column, default
    // settings (the plain loop) and with a random strength (the full score).
    {
        BinnedData d = make_data(1000, 1, n_bins, false);
        std::vector<double> gs(n_bins), hs(n_bins, 4.0);
        for (uint32_t b = 0; b < n_bins; ++b) gs[b] = gn(rng);
        double G = std::accumulate(gs.begin(), gs.end(), 0.0), H = 4.0 * n_bins;
        for (double rho : {0.0, 0.5}) {
            const int calls = 20000;
            double sink = 0.0;
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i)
                sink += best_split_for_feature_hist(0, d, gs, hs, uint64_t(i), 0.0, 0.0, G, H, 1.0,
                                                    0.0, 0.0, 1.0, rho, 10.0, 0, 0.0, false)
                            .gain;
            auto t1 = std::chrono::steady_clock::now();
            double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
            std::printf("scan of one %u-bin column, random_strength %.1f: %.1f ns (%.2f ns/bin)%s\n",
                        n_bins, rho, ns, ns / n_bins, sink == 0.12345 ? " " : "");
        }
    }
    return 0;
}
