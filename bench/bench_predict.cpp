// Rows per second of ensemble prediction: 1,000,000 rows, 500 depth-6
// trees on 28 numeric features, on the binned road (rows binned row-major,
// binning included in the time) and on the raw road (trees walked on the
// f64 rows), single-threaded and with every core.
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_predict && ./build/bench/bench_predict [rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/parallel.hpp"
#include "predict/predict_rows.hpp"
#include "tree/node_arrays.hpp"

using namespace korvane;

namespace {

constexpr uint64_t kFeatures = 28;
constexpr uint64_t kTrees = 500;
constexpr int kDepth = 6;
constexpr uint64_t kEdges = 255;

// A full depth-6 tree of numeric splits with random features and bins.
DecisionTree random_tree(std::mt19937_64& rng) {
    DecisionTree t;
    auto push_leaf = [&](double v) {
        const auto id = static_cast<uint32_t>(push_leaf_node(t));
        t.values[id] = v;
        t.node_h_sum[id] = 1.0;
        t.node_count[id] = 1;
        return id;
    };
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    push_leaf(0.0);
    // Breadth-first: node n at level d splits while d < depth.
    std::vector<std::pair<uint32_t, int>> level{{0, 0}};
    for (std::size_t i = 0; i < level.size(); ++i) {
        auto [n, d] = level[i];
        if (d == kDepth) {
            t.values[n] = value(rng);
            continue;
        }
        uint32_t l = push_leaf(0.0), r = push_leaf(0.0);
        t.split_features[n] = uint32_t(rng() % kFeatures);
        t.split_bins[n] = uint16_t(32 + rng() % (kEdges - 64));
        t.left_children[n] = l;
        t.right_children[n] = r;
        t.missing_goes_left[n] = rng() % 2;
        level.push_back({l, d + 1});
        level.push_back({r, d + 1});
    }
    return t;
}

double seconds_of(auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    BinnedData binned;
    binned.n_features = kFeatures;
    for (uint64_t f = 0; f < kFeatures; ++f) {
        std::vector<double> e;
        for (uint64_t k = 1; k <= kEdges; ++k) e.push_back(double(k) / double(kEdges));
        binned.bin_edges.push_back(e);
        binned.is_categorical.push_back(false);
    }
    std::vector<double> x(n_rows * kFeatures);
    for (double& v : x) v = unit(rng);
    std::vector<DecisionTree> trees;
    for (uint64_t i = 0; i < kTrees; ++i) trees.push_back(random_tree(rng));

    // The raw road: a model one derived column wider than its rows.
    BinnedData wider = binned;
    wider.virtual_first_id = kFeatures;
    wider.virtual_defs.push_back(vf::Diff{0, 1});
    wider.bin_edges.push_back({0.0});
    wider.n_features = kFeatures + 1;

    PredictInput in;
    in.features = x;
    in.width = kFeatures;
    in.input = x;
    in.input_width = kFeatures;
    in.n_rows = n_rows;

    std::printf("predict: %llu rows, %llu trees of depth %d, %llu features\n",
                (unsigned long long)n_rows, (unsigned long long)kTrees, kDepth,
                (unsigned long long)kFeatures);
    const std::size_t all = platform::default_threads();
    double check = 0.0;
    for (const char* road : {"binned", "raw"}) {
        EnsembleView v;
        v.trees = trees;
        v.learning_rate = 0.1;
        v.binned = road[0] == 'b' ? &binned : &wider;
        for (std::size_t threads : {std::size_t(1), all}) {
            platform::PoolScope pool(threads);
            std::vector<double> out;
            double s = seconds_of([&] { out = predict_ensemble(v, in); });
            check += out[n_rows / 2];
            std::printf("  %-6s road, %2zu thread(s): %8.3f s  %12.0f rows/s\n", road, threads, s,
                        double(n_rows) / s);
        }
    }
    std::printf("  (checksum %.6f)\n", check);
    return 0;
}
