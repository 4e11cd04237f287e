#include "numeric/class_gain_batch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "numeric/class_newton.hpp"

namespace korvane {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// G, D and C of n random softmax rows (C symmetric, as the searches give).
struct System {
    std::vector<double> g, d, c;
    System(uint64_t k, int n, std::mt19937& rng) : g(k, 0.0), d(k, 0.0), c(k * k, 0.0) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> p(k);
        for (int r = 0; r < n; ++r) {
            double s = 0.0;
            for (double& x : p) s += (x = std::exp(3.0 * u(rng)));
            for (double& x : p) x /= s;
            const uint64_t y = rng() % k;
            for (uint64_t i = 0; i < k; ++i) {
                g[i] += p[i] - (i == y ? 1.0 : 0.0);
                d[i] += p[i];
                for (uint64_t j = 0; j < k; ++j) c[i * k + j] += p[i] * p[j];
            }
        }
    }
    GainSystem view() const { return {g, d, c}; }
    double alone(double lambda) const {
        std::vector<double> a(g.size() * g.size()), rhs(g.size());
        return newton_gain_full(g, d, c, a, lambda, rhs);
    }
};

// Systems solved side by side, one per vector lane (eight where the
// processor has AVX-512): each gain must be the bit pattern its own
// newton_gain_full call gives, whatever shares its group (a failed
// factorisation, a NaN, another class count, a system past the stack size,
// short arrays) and however the batch falls into groups.
TEST(ClassGainBatch, EveryGainIsItsOwnCallsBitForBit) {
    std::mt19937 rng(3);
    struct Case {
        const char* name;
        double lambda;
        std::vector<std::pair<uint64_t, int>> systems;  // (K, rows); rows 1 with lambda 0 is singular
        int nan_at = -1;
        int short_at = -1;
    };
    const std::vector<Case> cases = {
        {"one", 0.5, {{5, 40}}},
        {"two", 1.0, {{10, 200}, {10, 30}}},
        {"three", 1.0, {{4, 20}, {4, 60}, {4, 9}}},
        {"four, second singular", 0.0, {{3, 50}, {3, 1}, {3, 30}, {3, 80}}},
        {"all singular", 0.0, {{3, 1}, {3, 1}, {3, 1}, {3, 1}, {3, 1}}},
        {"nine, a NaN", 1.0, {{6, 5}, {6, 9}, {6, 13}, {6, 17}, {6, 21}, {6, 25}, {6, 29}, {6, 33}, {6, 37}}, 5},
        {"mixed class counts", 0.7, {{3, 20}, {3, 20}, {5, 20}, {3, 20}, {5, 20}, {5, 20}, {5, 20}, {5, 20}}},
        {"seven, the last singular", 0.0, {{8, 40}, {8, 50}, {8, 60}, {8, 70}, {8, 80}, {8, 90}, {8, 1}}},
        {"sixteen at the stack size", 1.0,
         {{24, 60}, {24, 61}, {24, 62}, {24, 63}, {24, 64}, {24, 65}, {24, 66}, {24, 67},
          {24, 68}, {24, 69}, {24, 70}, {24, 71}, {24, 72}, {24, 73}, {24, 74}, {24, 75}}, 11},
        {"past the stack", 1.0, {{26, 80}, {26, 40}, {3, 10}}},
        {"one class and none", 0.5, {{1, 10}, {1, 3}, {0, 0}, {1, 7}}},
        {"short cross sums", 1.0, {{4, 10}, {4, 10}, {4, 10}}, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<System> own;
        for (auto [k, rows] : c.systems) own.emplace_back(k, rows, rng);
        if (c.nan_at >= 0) own[c.nan_at].g[1] = kNaN;
        if (c.short_at >= 0) own[c.short_at].c.pop_back();
        std::vector<GainSystem> views;
        for (const System& s : own) views.push_back(s.view());
        std::vector<double> got(views.size(), -1.0);
        newton_gains_full(views, c.lambda, got);
        int positive = 0;
        for (std::size_t i = 0; i < own.size(); ++i) {
            const double want = own[i].alone(c.lambda);
            EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want)) << "system " << i;
            positive += want > 0.0;
        }
        if (c.lambda > 0.0 && own[0].g.size() > 1) {  // one class gains nothing
            EXPECT_GT(positive, 0);
        }
        if (views.size() >= 2) {
            double a = -1.0, b = -1.0;
            newton_gain_full_pair(views[0], views[1], c.lambda, a, b);
            EXPECT_EQ(std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(got[0]));
            EXPECT_EQ(std::bit_cast<uint64_t>(b), std::bit_cast<uint64_t>(got[1]));
        }
    }
}

}  // namespace
}  // namespace korvane
