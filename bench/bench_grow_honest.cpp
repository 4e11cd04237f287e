// Grows one depth-6 audited (honest) tree on 200,000 rows x 200 features
// (256 bins, row-major copy, 30 % of the rows held out as honest rows, the
// minimum mode the training loop's automatic audit uses), node by node and
// level by level, taking turns, on one thread and on all cores; splits the
// time between histograms, split search and partition, and checks that both
// growths give the same tree.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_grow_honest && ./build/bench/bench_grow_honest [threads...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/grow_depthwise_honest.hpp"
#include "platform/parallel.hpp"

using namespace korvane;

namespace {

constexpr uint64_t kRows = 200000;
constexpr uint64_t kFeatures = 200;
constexpr uint16_t kBins = 256;
constexpr int kRepeats = 5;

// Bins of a few informative features plus noise features, so the tree
// keeps splitting to full depth.
BinnedData bench_data() {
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
    d.row_major_bins.resize(kRows * kFeatures);
    for (uint64_t f = 0; f < kFeatures; ++f)
        for (uint64_t r = 0; r < kRows; ++r) d.row_major_bins[r * kFeatures + f] = d.bin_indices[f * kRows + r];
    return d;
}

struct Run {
    double total = 0.0;
    GrowProfile profile;
    DecisionTree tree;
};

Run grow_once(const GrowParams& p, std::span<const uint32_t> honest, bool by_level) {
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    r.tree = by_level ? build_tree_depthwise_honest(p, honest, 2, &r.profile)
                      : build_tree_depthwise_honest_node_by_node(p, honest, 2, &r.profile);
    r.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

bool same(const DecisionTree& a, const DecisionTree& b) {
    return a.split_features == b.split_features && a.split_bins == b.split_bins && a.values == b.values &&
           a.left_children == b.left_children && a.node_h_sum == b.node_h_sum && a.node_count == b.node_count;
}

void print(const char* label, std::size_t threads, std::vector<Run>& runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.total < b.total; });
    const Run& m = runs[runs.size() / 2];
    std::printf("%-14s threads %2zu  median %7.1f ms  (best %7.1f)  histograms %7.1f  split search %7.1f  "
                "partition %6.1f  other %5.1f ms  nodes %zu\n",
                label, threads, m.total * 1e3, runs[0].total * 1e3, m.profile.histograms * 1e3,
                m.profile.split_search * 1e3, m.profile.partition * 1e3,
                (m.total - m.profile.histograms - m.profile.split_search - m.profile.partition) * 1e3,
                m.tree.split_features.size());
}

}  // namespace

int main(int argc, char** argv) {
    const BinnedData data = bench_data();
    std::mt19937_64 rng(2);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> grad(kRows), hess(kRows, 1.0);
    for (uint64_t r = 0; r < kRows; ++r) {
        double signal = 0.0;
        for (uint64_t f = 0; f < 8; ++f) signal += (data.bin_indices[f * kRows + r] < kBins / 2 ? 1.0 : -1.0);
        grad[r] = signal + z(rng);
    }
    std::vector<uint32_t> rows, honest;
    for (uint64_t r = 0; r < kRows; ++r) (rng() % 10 < 3 ? honest : rows).push_back(static_cast<uint32_t>(r));
    std::vector<uint8_t> mask(kFeatures, 1);
    GrowParams p;
    p.data = &data;
    p.grad = grad;
    p.hess = hess;
    p.rows = rows;
    p.feature_mask = mask;
    p.max_depth = 6;
    p.lambda = 1.0;
    p.min_child_weight = 1.0;

    std::vector<std::size_t> thread_counts;
    for (int i = 1; i < argc; ++i) thread_counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (thread_counts.empty()) thread_counts = {1, platform::available_processors()};
    bool all_same = true;
    for (std::size_t t : thread_counts) {
        platform::PoolScope pool(t);
        grow_once(p, honest, true);  // warm-up: page in the data, size the pool
        std::vector<Run> node_runs, level_runs;
        for (int i = 0; i < kRepeats; ++i) {
            node_runs.push_back(grow_once(p, honest, false));
            level_runs.push_back(grow_once(p, honest, true));
            all_same = all_same && same(node_runs.back().tree, level_runs.back().tree);
        }
        print("node by node", t, node_runs);
        print("level by level", t, level_runs);
    }
    std::printf("trees identical: %s\n", all_same ? "yes" : "NO");
    return all_same ? 0 : 1;
}
