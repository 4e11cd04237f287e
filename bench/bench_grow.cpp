// Grows one depth-6 tree on 1,000,000 rows x 28 features (256 bins) from
// random gradients, single-threaded and on all cores, and splits the time
// between histogram building, split search and row partitioning; then the
// same for leaf-wise trees of 31 and 255 leaves and an oblivious depth-6
// tree (total time only); last an audited (honest) depth-6 tree on 200,000
// rows x 200 features with 30 % of the rows held out, node by node against
// level by level (the trees must be identical).
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_grow && ./build/bench/bench_grow [honest] [threads...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "data/binned_data.hpp"
#include "data/binning.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_depthwise_honest.hpp"
#include "grow/grow_leafwise.hpp"
#include "grow/grow_oblivious.hpp"
#include "platform/parallel.hpp"

using namespace korvane;

namespace {

constexpr uint64_t kRows = 1000000;
constexpr uint64_t kFeatures = 28;
constexpr uint16_t kBins = 256;
constexpr int kRepeats = 5;

BinnedData bench_data(bool row_major, uint64_t n_rows = kRows, uint64_t n_features = kFeatures) {
    BinnedData d;
    d.n_rows = n_rows;
    d.n_features = n_features;
    d.n_raw_features = n_features;
    d.bin_indices.resize(n_rows * n_features);
    std::mt19937_64 rng(1);
    for (auto& b : d.bin_indices) b = static_cast<uint16_t>(rng() % kBins);
    d.non_missing_offsets.assign(n_features + 1, 0);
    for (uint64_t f = 0; f < n_features; ++f) {
        std::vector<double> edges(kBins);
        for (uint16_t b = 0; b < kBins; ++b) edges[b] = b;
        d.bin_edges.push_back(std::move(edges));
        d.is_categorical.push_back(false);
        d.feature_has_missing.push_back(false);
        d.feature_non_missing_count.push_back(static_cast<uint32_t>(n_rows));
    }
    if (row_major) {
        ensure_row_major_bins(d);
    }
    return d;
}

struct Run {
    double total;
    GrowProfile profile;
    uint64_t nodes;
};

enum class Grower { Depthwise, Leafwise31, Leafwise255, Oblivious, HonestNodeByNode, HonestByLevel };

// The honest rows of the audited growers.
std::span<const uint32_t> honest_rows;

DecisionTree grow(const GrowParams& p, Grower g, GrowProfile* prof) {
    switch (g) {
        case Grower::HonestNodeByNode: return build_tree_depthwise_honest_node_by_node(p, honest_rows, 2, prof);
        case Grower::HonestByLevel: return build_tree_depthwise_honest(p, honest_rows, 2, prof);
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
    // "honest" first: only the audited grower.
    const bool honest_only = argc > 1 && std::string_view(argv[1]) == "honest";
    std::vector<std::size_t> thread_counts;
    for (int i = 1 + honest_only; i < argc; ++i) thread_counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (thread_counts.empty()) thread_counts = {1, platform::available_processors()};

    for (bool row_major : {false, true}) {
        if (honest_only) break;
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

    // The audited grower's shape: a signal in 8 of 200 features, so the
    // honest rows keep approving splits to full depth.
    constexpr uint64_t kHonestRows = 200000, kHonestFeatures = 200;
    BinnedData wide = bench_data(true, kHonestRows, kHonestFeatures);
    std::vector<double> signal_grad(grad.begin(), grad.begin() + kHonestRows);
    for (uint64_t r = 0; r < kHonestRows; ++r)
        for (uint64_t f = 0; f < 8; ++f) signal_grad[r] += wide.bin_indices[f * kHonestRows + r] < kBins / 2 ? 1.0 : -1.0;
    std::vector<uint32_t> growing, honest;
    for (uint32_t r = 0; r < kHonestRows; ++r) (rng() % 10 < 3 ? honest : growing).push_back(r);
    honest_rows = honest;
    std::vector<uint8_t> wide_mask(kHonestFeatures, 1);
    GrowParams q;
    q.data = &wide;
    q.grad = signal_grad;
    q.hess = std::span<const double>(hess).first(kHonestRows);
    q.rows = growing;
    q.feature_mask = wide_mask;
    q.max_depth = 6;
    q.lambda = 1.0;
    q.min_child_weight = 1.0;
    for (std::size_t t : thread_counts) {
        report("honest node by node", q, t, Grower::HonestNodeByNode);
        report("honest by level", q, t, Grower::HonestByLevel);
    }
    const DecisionTree a = grow(q, Grower::HonestNodeByNode, nullptr), b = grow(q, Grower::HonestByLevel, nullptr);
    const bool same = a.split_features == b.split_features && a.split_bins == b.split_bins && a.values == b.values &&
                      a.node_h_sum == b.node_h_sum;
    std::printf("honest trees identical: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
