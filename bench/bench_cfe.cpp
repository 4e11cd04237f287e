// Categorical fold evidence on 1,000,000 rows of 8 categorical columns
// (10 to 10,000 levels) and 20 numeric ones: seconds of fit_cfe alone, and
// of apply_cfe on the same rows (the prediction widening) in ns per row and
// tuple, on one thread and on every core. On a loaded machine the wall
// time of one thread swings with the load; its CPU seconds (printed beside)
// measure the work.
//
// With "train R" it splits a fold-evidence fit of R rounds (depth 6) into
// the encoder's own work and training, against the plain 28-column fit and
// a plain fit of the same 69 columns handed over as raw input (the raw
// columns plus the fold-evidence training columns): that fit grows the same
// trees when the wider training takes the plain roads, and its time is
// what training on 69 columns costs. Run with KORVANE_PHASE_TIMERS=1 for
// the phase totals at exit.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_cfe && ./build/bench/bench_cfe [rows] [train R]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "features/fold_evidence.hpp"
#include "fit/fit_pipeline.hpp"
#include "platform/parallel.hpp"

using namespace korvane;

namespace {

constexpr uint64_t kLevels[] = {10, 30, 100, 300, 1000, 3000, 10000, 10000};
constexpr uint64_t kCat = 8, kNumeric = 20, kCols = kCat + kNumeric;

struct Data {
    std::vector<double> x, y;
};

// y: a level effect of every categorical column plus two numeric terms.
Data make_data(uint64_t n) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> nd;
    std::vector<std::vector<double>> effect(kCat);
    for (uint64_t c = 0; c < kCat; ++c)
        for (uint64_t l = 0; l < kLevels[c]; ++l) effect[c].push_back(0.5 * nd(rng));
    Data d{std::vector<double>(n * kCols), std::vector<double>(n)};
    for (uint64_t r = 0; r < n; ++r) {
        double y = 0.0;
        for (uint64_t c = 0; c < kCat; ++c) {
            const uint64_t level = rng() % kLevels[c];
            d.x[r * kCols + c] = double(level);
            y += effect[c][level];
        }
        for (uint64_t c = kCat; c < kCols; ++c) d.x[r * kCols + c] = nd(rng);
        d.y[r] = y + d.x[r * kCols + kCat] + 0.5 * nd(rng);
    }
    return d;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

KorvaneModel model_for(uint64_t cols, bool cfe) {
    KorvaneModel m;
    m.cat_fold_evidence = cfe;
    m.cfe_demote_raw = false;
    m.max_depth = 6;
    m.learning_rate = 0.3;
    m.cat_features.assign(cols, false);
    for (uint64_t c = 0; c < kCat; ++c) m.cat_features[c] = true;
    return m;
}

// Seconds of one training call of `rounds` rounds on all cores.
double fit_seconds(KorvaneModel& m, const std::vector<double>& x, const std::vector<double>& y, uint64_t n,
                   uint64_t cols, uint64_t rounds) {
    platform::PoolScope pool(platform::available_processors());
    FitInputs in;
    in.x = x;
    in.n_rows = n;
    in.n_features = cols;
    in.y = y;
    in.n_rounds = rounds;
    const auto t0 = std::chrono::steady_clock::now();
    run_fit_pipeline(m, std::move(in));
    return seconds_since(t0);
}

bool same_trees(const KorvaneModel& a, const KorvaneModel& b) {
    if (a.trees.size() != b.trees.size()) return false;
    for (std::size_t t = 0; t < a.trees.size(); ++t) {
        const DecisionTree &p = a.trees[t], &q = b.trees[t];
        if (p.split_features != q.split_features || p.split_bins != q.split_bins || p.values != q.values ||
            p.missing_goes_left != q.missing_goes_left)
            return false;
    }
    return true;
}

int train(const Data& d, uint64_t n, uint64_t rounds) {
    KorvaneModel plain = model_for(kCols, false), cfe = model_for(kCols, true);
    const double plain_s = fit_seconds(plain, d.x, d.y, n, kCols, rounds);
    double encode_s = 0.0;
    DerivedColumns cols;
    {
        platform::PoolScope pool(platform::available_processors());
        KorvaneModel probe = model_for(kCols, true);
        const auto t0 = std::chrono::steady_clock::now();
        cols = fit_cfe(probe, d.x, d.y, n, kCols);
        encode_s = seconds_since(t0);
    }
    const double cfe_s = fit_seconds(cfe, d.x, d.y, n, kCols, rounds);
    const uint64_t wide = kCols + cols.size();
    std::vector<double> x(n * wide);
    for (uint64_t r = 0; r < n; ++r) {
        std::copy_n(d.x.data() + r * kCols, kCols, x.data() + r * wide);
        for (std::size_t c = 0; c < cols.size(); ++c) x[r * wide + kCols + c] = cols[c][r];
    }
    cols = {};
    KorvaneModel plain_wide = model_for(wide, false);
    const double wide_s = fit_seconds(plain_wide, x, d.y, n, wide, rounds);
    std::printf("  %llu rounds: plain %.2f s; fold evidence %.2f s (fit_cfe alone %.2f s); plain fit of the same "
                "%llu columns %.2f s, %s trees\n",
                (unsigned long long)rounds, plain_s, cfe_s, encode_s, (unsigned long long)wide, wide_s,
                same_trees(cfe, plain_wide) ? "the same" : "DIFFERENT");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const Data d = make_data(n);
    if (argc > 3 && std::string(argv[2]) == "train") return train(d, n, std::strtoull(argv[3], nullptr, 10));
    KorvaneModel m = model_for(kCols, true);

    std::printf("%llu rows, %llu categorical + %llu numeric columns\n", (unsigned long long)n,
                (unsigned long long)kCat, (unsigned long long)kNumeric);
    for (std::size_t threads : {std::size_t(1), platform::available_processors()}) {
        platform::PoolScope pool(threads);
        auto t0 = std::chrono::steady_clock::now();
        std::clock_t c0 = std::clock();
        const DerivedColumns cols = fit_cfe(m, d.x, d.y, n, kCols);
        const double fit_s = seconds_since(t0), fit_cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
        t0 = std::chrono::steady_clock::now();
        c0 = std::clock();
        const DerivedColumns again = apply_cfe(m, d.x, n, kCols);
        const double apply_s = seconds_since(t0), apply_cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
        const double tuples = double(m.cfe_tuples.size());
        std::printf("  %2zu threads: fit_cfe %.2f s (CPU %.2f s; %zu tuples, %zu columns); apply_cfe %.3f s (CPU %.3f s)"
                    " = %.1f ns per row and tuple\n",
                    threads, fit_s, fit_cpu, m.cfe_tuples.size(), cols.size(), apply_s, apply_cpu,
                    apply_s * 1e9 / (double(n) * tuples));
        if (again.size() != cols.size()) return 1;
    }
    return 0;
}
