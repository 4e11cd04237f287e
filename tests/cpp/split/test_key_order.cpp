#include "split/key_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

namespace korvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct KeyCase {
    std::string name;
    std::vector<double> keys;
};

// Lists around the radix threshold and far past it, with the keys a
// category ordering meets: many ties, both zeros, infinities, subnormals,
// already sorted and reversed runs, and NaN.
std::vector<KeyCase> key_cases() {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    std::vector<KeyCase> cases;
    for (std::size_t n : {0, 1, 5, 20, 21, 255, 256, 257, 1000, 40000}) {
        std::vector<double> k(n);
        for (double& x : k) x = normal(rng);
        cases.push_back({"normal " + std::to_string(n), k});
        for (double& x : k) x = std::round(x * 2.0) / 2.0;
        cases.push_back({"few values " + std::to_string(n), k});
    }
    std::vector<double> zeros(600);
    for (std::size_t i = 0; i < zeros.size(); ++i) zeros[i] = i % 3 == 0 ? 0.0 : (i % 3 == 1 ? -0.0 : -1e-300);
    cases.push_back({"signed zeros", zeros});
    std::vector<double> ends(700);
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const double v[] = {kInf, -kInf, 5e-324, -5e-324, 1e308, -1e308, 1.0, -1.0};
        ends[i] = v[(i * 7) % 8];
    }
    cases.push_back({"infinities and subnormals", ends});
    std::vector<double> up(500);
    std::iota(up.begin(), up.end(), -250.0);
    cases.push_back({"ascending", up});
    std::vector<double> down(up.rbegin(), up.rend());
    cases.push_back({"descending", down});
    std::vector<double> same(400, 3.25);
    cases.push_back({"one value", same});
    for (std::size_t n : {10, 300, 5000}) {
        std::vector<double> k(n);
        for (double& x : k) x = normal(rng);
        for (std::size_t i = 0; i < n; i += 7) k[i] = kNaN;
        cases.push_back({"with NaN " + std::to_string(n), k});
    }
    // Keys that agree in the upper 32 bits of their offset above the least
    // and differ below: means near 1e8 a unit apart (or a hair apart near
    // 1.0) beside keys far off, in runs short enough for the insertion
    // mend (16), just past it, and far past it; some runs already in order,
    // some reversed, some shuffled, with repeats. Over lengths on both
    // sides of the comparison sort's threshold (256).
    for (std::size_t n : {40, 255, 256, 257, 3000, 40000}) {
        for (std::size_t run : {2, 16, 17, 200, 5000}) {
            std::vector<double> k(n);
            std::uniform_int_distribution<std::size_t> pick(0, run - 1);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t r = (i / run) % 4;
                const double base[] = {1e8, -1e8, 1.0, -3e-5};
                const double step[] = {1.0, 1.0, 0x1p-52, 0x1p-66};
                std::size_t j = i % run;
                if (r == 1) j = run - 1 - j;
                if (r == 2 || r == 3) j = pick(rng);
                k[i] = base[r] + step[r] * double(j);
            }
            k[n / 2] = 1e300;
            k[n / 3] = -1e300;
            cases.push_back({"close runs of " + std::to_string(run) + " in " + std::to_string(n), k});
        }
    }
    // One narrow band, so that the upper 32 bits of the offsets hold every
    // differing bit and nothing is left to mend.
    for (std::size_t n : {100, 2000}) {
        std::vector<double> k(n);
        std::uniform_int_distribution<int> units(0, 1000);
        for (double& x : k) x = 1.0 + 0x1p-52 * units(rng);
        cases.push_back({"narrow band " + std::to_string(n), k});
    }
    // Huge, tiny and subnormal magnitudes of both signs with the zeros.
    for (std::size_t n : {90, 5000}) {
        std::vector<double> k(n);
        std::uniform_int_distribution<int> exponent(-1074, 1023);
        for (std::size_t i = 0; i < n; ++i) {
            k[i] = std::ldexp(1.0 + std::abs(normal(rng)) / 8.0, exponent(rng)) * (i % 2 ? 1.0 : -1.0);
            if (i % 37 == 0) k[i] = i % 2 ? 0.0 : -0.0;
            if (i % 41 == 0) k[i] = i % 2 ? 5e-324 : -5e-324;
        }
        cases.push_back({"every magnitude " + std::to_string(n), k});
    }
    return cases;
}

TEST(StableKeyOrder, MatchesThePlainSortOnEveryList) {
    for (const KeyCase& c : key_cases()) {
        std::vector<uint32_t> fast, plain;
        stable_key_order(c.keys, fast);
        stable_key_order_reference(c.keys, plain);
        EXPECT_EQ(fast, plain) << c.name;
        // Without NaN the plain sort is the one stable order under <.
        if (std::none_of(c.keys.begin(), c.keys.end(), [](double k) { return std::isnan(k); })) {
            std::vector<uint32_t> stable(c.keys.size());
            std::iota(stable.begin(), stable.end(), 0u);
            std::stable_sort(stable.begin(), stable.end(),
                             [&](uint32_t a, uint32_t b) { return c.keys[a] < c.keys[b]; });
            EXPECT_EQ(plain, stable) << c.name;
        }
    }
}

TEST(StableKeyOrder, EqualZerosKeepTheirInputOrder) {
    // -0.0 == 0.0: a sort by bits would put every -0.0 first.
    std::vector<double> keys(300, 1.0);
    keys[10] = 0.0;
    keys[20] = -0.0;
    keys[30] = 0.0;
    std::vector<uint32_t> order;
    stable_key_order(keys, order);
    EXPECT_EQ((std::vector<uint32_t>{order[0], order[1], order[2]}), (std::vector<uint32_t>{10, 20, 30}));
}

TEST(BestScoredPositions, MatchesTheFullStableSort) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> small(0, 4);
    std::normal_distribution<double> normal;
    struct Case {
        std::string name;
        std::vector<double> scores;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    for (std::size_t n : {1, 3, 8, 9, 100, 5000}) {
        std::vector<double> s(n), t(n), u(n);
        for (std::size_t i = 0; i < n; ++i) {
            s[i] = normal(rng);
            t[i] = double(small(rng));
            // Boundaries a coarse scan leaves out (NaN) or cannot score.
            u[i] = i % 3 == 0 ? kNaN : (i % 5 == 0 ? kInf : t[i]);
        }
        cases.push_back({"distinct " + std::to_string(n), s});
        cases.push_back({"tied " + std::to_string(n), t});
        cases.push_back({"tied with non-finite " + std::to_string(n), u});
    }
    cases.push_back({"zeros and extremes", {0.0, -0.0, 1e308, 0.0, -1e308, 1e308, -kInf}});
    // Around the 16-score blocks a full list passes over: climbing scores
    // (every one joins), falling ones, a plateau with one rise in a late
    // block, and a climb broken by NaN.
    for (std::size_t n : {15, 16, 17, 33, 2500}) {
        std::vector<double> up(n), down(n), flat(n, 1.0), broken(n);
        for (std::size_t i = 0; i < n; ++i) {
            up[i] = double(i) * 0.5;
            down[i] = -double(i);
            broken[i] = i % 11 == 4 ? kNaN : double(i / 3);
        }
        flat[n - 1] = 2.0;
        cases.push_back({"climbing " + std::to_string(n), up});
        cases.push_back({"falling " + std::to_string(n), down});
        cases.push_back({"plateau " + std::to_string(n), flat});
        cases.push_back({"broken climb " + std::to_string(n), broken});
    }
    for (const Case& c : cases)
        for (std::size_t take : {0, 1, 2, 6, 8, 50}) {
            std::vector<std::size_t> fast, full;
            best_scored_positions(c.scores, take, fast);
            best_scored_positions_reference(c.scores, take, full);
            EXPECT_EQ(fast, full) << c.name << " take " << take;
        }
}

}  // namespace
}  // namespace korvane
