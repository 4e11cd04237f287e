#include "split/category_score_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The same bits, or both NaN (a NaN key sends the sort to its plain form
// and a NaN score is no candidate, whatever its payload).
bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    uint64_t x, y;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    return x == y;
}

struct Lists {
    std::string name;
    std::vector<double> g, h;
};

// Lengths around the 4-wide steps and the lengths a node meets; sums with
// ties, zero and tiny hessians (below the 1e-12 floors), NaN and infinite
// gradients, and negative hessians.
std::vector<Lists> lists() {
    std::mt19937_64 rng(29);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(0, 3);
    std::vector<Lists> out;
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 64, 65, 2500}) {
        Lists plain{"plain " + std::to_string(n), {}, {}}, tied{"tied " + std::to_string(n), {}, {}};
        Lists odd{"odd " + std::to_string(n), {}, {}};
        for (std::size_t i = 0; i < n; ++i) {
            plain.g.push_back(normal(rng) * 10.0);
            plain.h.push_back(std::fabs(normal(rng)) * 5.0 + 0.01);
            tied.g.push_back(double(small(rng)));
            tied.h.push_back(1.0 + small(rng));
            const int k = int(i % 9);
            odd.g.push_back(k == 0 ? kNaN : (k == 1 ? kInf : (k == 2 ? -kInf : normal(rng))));
            odd.h.push_back(k == 3 ? 0.0 : (k == 4 ? 1e-13 : (k == 5 ? -0.5 : (k == 6 ? -0.0 : 2.0))));
        }
        out.push_back(plain);
        out.push_back(tied);
        out.push_back(odd);
    }
    return out;
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b, std::size_t len, const std::string& what) {
    for (std::size_t i = 0; i < len; ++i)
        ASSERT_TRUE(same(a[i], b[i])) << what << " at " << i << ": " << a[i] << " vs " << b[i];
}

TEST(CategoryScoreKernels, VectorRoadMatchesThePortableOne) {
    for (const Lists& c : lists()) {
        const std::size_t n = c.g.size();
        std::vector<double> a(n + 1), b(n + 1), ma(n + 1), mb(n + 1);
        for (double w : {0.0, 1.0, 7.5})
            for (double mu : {0.0, -0.3, 2.0}) {
                smoothed_mean_keys(c.g.data(), c.h.data(), n, w, mu, a.data(), false);
                smoothed_mean_keys(c.g.data(), c.h.data(), n, w, mu, b.data(), true);
                expect_same(a, b, n, c.name + " smoothed");
                const bool sa = shrunk_mean_keys(c.g.data(), c.h.data(), n, mu, a.data(), false);
                const bool sb = shrunk_mean_keys(c.g.data(), c.h.data(), n, mu, b.data(), true);
                ASSERT_EQ(sa, sb) << c.name;
                if (sa) expect_same(a, b, n, c.name + " shrunk");
            }
        contrast_scores(c.g.data(), c.h.data(), n, ma.data(), a.data(), false);
        contrast_scores(c.g.data(), c.h.data(), n, mb.data(), b.data(), true);
        expect_same(ma, mb, n, c.name + " means");
        expect_same(a, b, n > 0 ? n - 1 : 0, c.name + " contrast");
        // Running sums as an ordering's scan forms them.
        std::vector<double> cg(n), ch(n);
        double sg = 0.0, sh = 0.0, e = -0.0, gtot = -0.0;
        for (std::size_t i = 0; i < n; ++i) {
            cg[i] = sg += c.g[i];
            ch[i] = sh += c.h[i];
            e += c.h[i];
            gtot += c.g[i];
        }
        const double parent = gtot * gtot / (e + 1e-12);
        const std::size_t count = n > 0 ? n - 1 : 0;
        gain_scores(cg.data(), ch.data(), count, e, gtot, parent, a.data(), false);
        gain_scores(cg.data(), ch.data(), count, e, gtot, parent, b.data(), true);
        expect_same(a, b, count, c.name + " gain");
    }
}

TEST(CategoryScoreKernels, GainCutsNeedMoreThanTheFloorOnBothSides) {
    // Running hessians at, just above and below 1e-12 from either end, in
    // every lane of the 4-wide steps: a side of exactly 1e-12 is no cut.
    const double eps = 1e-12;
    for (double e : {1.0, 2.0 * eps}) {
        const std::vector<double> ch{eps, std::nextafter(eps, 1.0), std::nextafter(eps, 0.0), 0.0,
                                     e - std::nextafter(eps, 0.0), e - eps, 0.5 * eps, e};
        const std::vector<double> cg(ch.size(), 1.0);
        for (bool portable : {false, true}) {
            std::vector<double> s(ch.size());
            gain_scores(cg.data(), ch.data(), ch.size(), e, 3.0, 1.0, s.data(), portable);
            for (std::size_t k = 0; k < ch.size(); ++k) {
                const bool cut = ch[k] > eps && e - ch[k] > eps;
                EXPECT_EQ(!std::isnan(s[k]), cut) << e << " " << k << (portable ? " portable" : "");
            }
        }
    }
}

TEST(CategoryScoreKernels, ScoresFollowTheirFormulas) {
    // Two categories: means 1 / (1 + 1e-12) and 6 / (3 + 1e-12); contrast
    // |m1 - m0| * sqrt(3 / (4 + 1e-12)). Gain after the first: 1 / (1 + 1e-12)
    // + 36 / (3 + 1e-12) - 49 / (4 + 1e-12).
    const double g[2] = {1.0, 6.0}, h[2] = {1.0, 3.0};
    double mean[2], score[1];
    contrast_scores(g, h, 2, mean, score);
    EXPECT_EQ(score[0], std::fabs(6.0 / (3.0 + 1e-12) - 1.0 / (1.0 + 1e-12)) * std::sqrt(3.0 / (4.0 + 1e-12)));
    const double cg[1] = {1.0}, ch[1] = {1.0};
    gain_scores(cg, ch, 1, 4.0, 7.0, 49.0 / (4.0 + 1e-12), score);
    EXPECT_EQ(score[0], 1.0 / (1.0 + 1e-12) + 36.0 / (3.0 + 1e-12) - 49.0 / (4.0 + 1e-12));
    // No mass on the right: no cut.
    gain_scores(cg, ch, 1, 1.0, 7.0, 0.0, score);
    EXPECT_TRUE(std::isnan(score[0]));
}

}  // namespace
}  // namespace korvane
