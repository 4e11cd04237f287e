// Time of one multi-output oblivious tree (build_multi_output_tree_oblivious)
// on 100,000 rows x 20 numeric features of 64 bins and 2 categorical
// features of 40 categories: K = 5 and 20, depth 6 in diagonal and
// full-Hessian mode, depth 10 in diagonal mode; and of the coupled class
// values (joint_class_leaf_values) of the depth-6 tree. Also the process's
// peak resident memory after each case. The grower is serial.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_multi_oblivious && ./build/bench/bench_multi_oblivious [reps]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "multiclass/grow_multi_oblivious.hpp"
#include "multiclass/joint_class_leaves.hpp"

using namespace korvane;

namespace {

// Times the building of one oblivious multi-output tree on synthetic binned data and, for one case
// per class count, the joint class values computed from that tree. make_data fills the bins once,
// Classes derives labels, probabilities, gradients and hessians for each K, and main times the
// calls through best_ms. Both generators have fixed seeds, so repeated runs see the same input.
constexpr uint64_t kRows = 100000, kNumeric = 20, kCategorical = 2;

// Bins are stored feature by feature, so feature f of row r sits at f * kRows + r. Classes relies
// on this when it reads features 0 and 1.
BinnedData make_data() {
    BinnedData d;
    d.n_rows = kRows;
    d.n_features = kNumeric + kCategorical;
    d.n_raw_features = d.n_features;
    d.bin_indices.resize(kRows * d.n_features);
    std::mt19937_64 rng(1);
    for (uint64_t f = 0; f < d.n_features; ++f) {
        const bool cat = f >= kNumeric;
        const uint32_t nb = cat ? 40 : 64;
        for (uint64_t r = 0; r < kRows; ++r)
            d.bin_indices[f * kRows + r] = rng() % 50 == 0 ? MISSING_BIN : static_cast<uint16_t>(rng() % nb);
        // A categorical column gets one edge fewer than its categories (39 for 40), a numeric one
        // as many as its bins (64).
        std::vector<double> edges(cat ? nb - 1 : nb);
        std::iota(edges.begin(), edges.end(), 0.0);
        d.bin_edges.push_back(edges);
        d.is_categorical.push_back(cat);
    }
    return d;
}

// Softmax gradients of margins that carry a signal in features 0 and 1.
struct Classes {
    uint64_t k;
    std::vector<double> grad, hess, probs, labels;
    // probs is laid out row by row (r * k + c), but grad and hess class by class (c * kRows + r).
    // Keep both layouts when changing the loops.
    Classes(const BinnedData& d, uint64_t classes) : k(classes), grad(k * kRows), hess(k * kRows), probs(k * kRows), labels(kRows) {
        std::mt19937_64 rng(2);
        std::normal_distribution<double> z(0.0, 1.0);
        std::vector<double> m(k);
        for (uint64_t r = 0; r < kRows; ++r) {
            // Present bins give 0 to 3 from feature 0 and 0 or 1 from feature 1, plus a random
            // bit. Bins 40 and 33 with bit 1 make 2 + 1 + 1 = class 4.
            const uint64_t y = (d.bin_indices[r] / 16 + d.bin_indices[kRows + r] / 32 + rng() % 2) % k;
            labels[r] = double(y);
            double s = 0.0;
            for (uint64_t c = 0; c < k; ++c) s += (m[c] = std::exp(0.3 * z(rng)));
            for (uint64_t c = 0; c < k; ++c) {
                const double p = m[c] / s;
                probs[r * k + c] = p;
                grad[c * kRows + r] = p - (c == y ? 1.0 : 0.0);
                // The floor keeps the hessian positive when p rounds to 0 or 1.
                hess[c * kRows + r] = std::fmax(p * (1.0 - p), 1e-16);
            }
        }
    }
};

// Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, so later cases include
// the peaks of earlier ones.
double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

template <class F>
double best_ms(int reps, F f) {
    // Needs reps of at least 1, since this start value is returned if f never runs.
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::fmin(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
    const BinnedData data = make_data();
    std::vector<uint32_t> rows(kRows);
    std::iota(rows.begin(), rows.end(), 0u);
    const std::vector<uint8_t> mask(data.n_features, 1);
    std::printf("%-34s %10s %10s %8s\n", "case", "ms", "ns/row/f/K", "peak MB");
    for (uint64_t k : {5u, 20u}) {
        const Classes cl(data, k);
        struct Case {
            const char* name;
            uint64_t depth;
            bool full;
        };
        for (const Case& c : {Case{"depth 6 diagonal", 6, false}, Case{"depth 6 full Hessian", 6, true},
                              Case{"depth 10 diagonal", 10, false}}) {
            MultiObliviousSettings s;
            s.max_depth = c.depth;
            s.full_hessian = c.full;
            // Lives outside the timed lambda so the last repetition's tree is still there for the
            // joint values.
            DecisionTree t;
            const double ms = best_ms(reps, [&] {
                t = build_multi_output_tree_oblivious(data, cl.grad, cl.hess, cl.probs, k, rows, mask, s, {});
            });
            // Divided by depth as well: 66 ms at K = 5 and depth 6 is 66e6 ns over 100,000 x 22 x
            // 5 x 6 = 66e6 units, or 1 ns.
            const double per = ms * 1e6 / (double(kRows) * double(data.n_features) * double(k) * double(c.depth));
            std::printf("K=%-3lu %-28s %10.1f %10.3f %8.0f\n", static_cast<unsigned long>(k), c.name, ms, per, peak_mb());
            if (c.depth != 6 || c.full) continue;
            const JointClassSettings js{ClassTargets{k, 0.0, {}}, 1.0, 0.0};
            const double jms = best_ms(reps, [&] { joint_class_leaf_values(t, data, cl.labels, cl.probs, rows, js); });
            std::printf("K=%-3lu %-28s %10.1f %10s %8.0f\n", static_cast<unsigned long>(k), "joint values, depth 6", jms, "", peak_mb());
        }
    }
    return 0;
}
