// Grows one depth-6 tree on 1,000,000 rows x 28 features (256 bins) from
// random gradients, single-threaded and on all cores, and splits the time
// between histogram building, split search and row partitioning; then the
// same for leaf-wise trees of 31 and 255 leaves and an oblivious depth-6
// tree (total time only).
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_grow && ./build/bench/bench_grow
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_leafwise.hpp"
#include "grow/grow_oblivious.hpp"
#include "platform/parallel.hpp"

using namespace korvane;

namespace {

constexpr uint64_t kRows = 1000000;
constexpr uint64_t kFeatures = 28;
constexpr uint16_t kBins = 256;
constexpr int kRepeats = 5;

BinnedData bench_data(bool row_major) {
    BinnedData d;
    d.n_rows = kRows;
    d.n_features = kFeatures;
    d.n_raw_features = kFeatures;
    d.bin_indices.resize(kRows * kFeatures);
    std::mt19937_64 rng(1);
    for (auto& b : d.bin_indices) b = static_cast<uint16_t>(rng() % kBins);
    d.non_missing_offsets.assign(kFeatures + 1, 0);
    for (uint64_t f = 0; f < kFeatures; ++f) {
        std::vector<double> edges(kBins);
        for (uint16_t b = 0; b < kBins; ++b) edges[b] = b;
        d.bin_edges.push_back(std::move(edges));
        d.is_categorical.push_back(false);
        d.feature_has_missing.push_back(false);
        d.feature_non_missing_count.push_back(static_cast<uint32_t>(kRows));
    }
    if (row_major) {
        d.row_major_bins.resize(kRows * kFeatures);
        for (uint64_t f = 0; f < kFeatures; ++f)
            for (uint64_t r = 0; r < kRows; ++r)
                d.row_major_bins[r * kFeatures + f] = d.bin_indices[f * kRows + r];
    }
    return d;
}

struct Run {
    double total;
    GrowProfile profile;
    uint64_t nodes;
};

enum class Grower { Depthwise, Leafwise31, Leafwise255, Oblivious };

DecisionTree grow(const GrowParams& p, Grower g, GrowProfile* prof) {
    switch (g) {
        case Grower::Leafwise31: return build_tree_leafwise(p, 31, false, nullptr, prof);
        case Grower::Leafwise255: return build_tree_leafwise(p, 255, false, nullptr, prof);
        case Grower::Oblivious: return build_tree_oblivious(p);
        default: return build_tree_depthwise(p, prof);
    }
}

Run grow_once(const GrowParams& p, Grower g) {
    GrowProfile prof;
    auto t0 = std::chrono::steady_clock::now();
    DecisionTree t = grow(p, g, &prof);
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {total, prof, t.split_features.size()};
}

void report(const char* label, const GrowParams& p, std::size_t threads, Grower g = Grower::Depthwise) {
    platform::PoolScope pool(threads);
    grow_once(p, g);  // warm-up: page in the data, size the pool
    std::vector<Run> runs;
    for (int i = 0; i < kRepeats; ++i) runs.push_back(grow_once(p, g));
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.total < b.total; });
    const Run& m = runs[kRepeats / 2];
    std::printf("%-24s threads %2zu  median %7.1f ms  (best %7.1f)  histograms %7.1f  "
                "split search %6.1f  partition %6.1f  other %5.1f ms  nodes %llu\n",
                label, threads, m.total * 1e3, runs[0].total * 1e3, m.profile.histograms * 1e3,
                m.profile.split_search * 1e3, m.profile.partition * 1e3,
                (m.total - m.profile.histograms - m.profile.split_search - m.profile.partition) *
                    1e3,
                static_cast<unsigned long long>(m.nodes));
}

}  // namespace

int main(int argc, char** argv) {
    std::mt19937_64 rng(2);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> grad(kRows), hess(kRows);
    for (uint64_t r = 0; r < kRows; ++r) {
        grad[r] = z(rng);
        hess[r] = 0.25 + 0.5 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    }
    std::vector<uint32_t> rows(kRows);
    for (uint64_t r = 0; r < kRows; ++r) rows[r] = static_cast<uint32_t>(r);
    std::vector<uint8_t> mask(kFeatures, 1);
    // Thread counts to time: the arguments, else 1 and every processor.
    std::vector<std::size_t> thread_counts;
    for (int i = 1; i < argc; ++i) thread_counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (thread_counts.empty()) thread_counts = {1, platform::available_processors()};

    for (bool row_major : {false, true}) {
        BinnedData data = bench_data(row_major);
        GrowParams p;
        p.data = &data;
        p.grad = grad;
        p.hess = hess;
        p.rows = rows;
        p.feature_mask = mask;
        p.max_depth = 6;
        p.lambda = 1.0;
        p.min_child_weight = 1.0;
        const char* label = row_major ? "row-major bins" : "feature-major bins";
        for (std::size_t t : thread_counts) report(label, p, t);
        if (!row_major) continue;
        p.max_depth = 64;
        for (std::size_t t : thread_counts) report("leaf-wise 31 leaves", p, t, Grower::Leafwise31);
        for (std::size_t t : thread_counts) report("leaf-wise 255 leaves", p, t, Grower::Leafwise255);
        p.max_depth = 6;
        for (std::size_t t : thread_counts) report("oblivious depth 6", p, t, Grower::Oblivious);
    }
    return 0;
}
