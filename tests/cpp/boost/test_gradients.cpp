#include "boost/gradients.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "boost/round_gradients.hpp"
#include "platform/parallel.hpp"

using korvane::compute_gradients;
using korvane::GradientSettings;

namespace {

// Every field spelt out; unspecified ones take the constructor defaults.
GradientSettings S(const char* task, double huber = 0.0, std::span<const double> cw = {},
                   double gamma = 0.0, double alpha = 0.0, double temperature = 1.0) {
    return GradientSettings{task, huber, cw, gamma, alpha, temperature};
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Grads {
    std::vector<double> g, h;
};

Grads run(const GradientSettings& s, const std::vector<double>& y, const std::vector<double>& sc) {
    Grads out{std::vector<double>(y.size(), -777.0), std::vector<double>(y.size(), -777.0)};
    compute_gradients(s, y, sc, out.g, out.h);
    return out;
}

struct Example {
    std::string name;
    GradientSettings settings;
    std::vector<double> y, scores, g, h;
};

}  // namespace

// Worked examples, one row each, checked against the hand-computed values.
TEST(Gradients, WorkedExamples) {
    static const std::vector<double> w02 = {0.0, 2.0};
    static const std::vector<double> w_single = {3.0};
    double p1 = sigmoid(1.0);
    std::vector<Example> table = {
        {"squared error", S("regression"), {1.0, 2.0}, {3.0, 1.5}, {2.0, -0.5}, {1.0, 1.0}},
        {"huber delta 1", S("regression", 1.0), {0.0, 0.0}, {3.0, -0.5}, {1.0, -0.5}, {1.0 / 3.0, 1.0}},
        {"huber negative residual", S("regression", 1.0), {5.0}, {1.0}, {-1.0}, {0.25}},
        {"huber NaN delta is squared", S("regression", NAN), {0.0}, {3.0}, {3.0}, {1.0}},
        {"auto huber, MAD 0 -> squared", S("regression", -1.0), {0, 0, 0, 0, 0}, {2, 2, 2, 2, 2},
         {2, 2, 2, 2, 2}, {1, 1, 1, 1, 1}},
        {"auto huber, 3 residuals -> squared", S("regression", -1.0), {0, 0, 0}, {5, -9, 1},
         {5, -9, 1}, {1, 1, 1}},
        {"poisson", S("poisson"), {2.0}, {0.0}, {-1.0}, {1.0}},
        {"poisson mean cap", S("poisson"), {1.0}, {40.0}, {1e15 - 1.0}, {1e15}},
        {"poisson tiny mean floored", S("poisson"), {0.0}, {-800.0}, {0.0}, {1e-16}},
        {"binary", S("binary"), {1.0, 0.0}, {1.0, 0.0}, {p1 - 1.0, 0.5}, {p1 * (1 - p1), 0.25}},
        // A class weighted 0 adds nothing, as rows of sample weight 0.
        {"binary class weights [0, 2]", S("binary", 0.0, w02), {1.0, 0.0}, {0.0, 0.0},
         {-1.0, 0.0}, {0.5, 0.0}},
        {"binary single class weight ignored", S("binary", 0.0, w_single), {1.0}, {0.0}, {-0.5},
         {0.25}},
        {"binary focus p=0.5 negative: factor 1", S("binary", 0.0, {}, 2.0), {0.0}, {0.0}, {0.5},
         {0.25}},
        {"binary focus p=0 negative: factor 0", S("binary", 0.0, {}, 2.0), {0.0}, {-INFINITY},
         {0.0}, {0.0}},
        {"task names are case-sensitive", S("Binary"), {1.0}, {0.25}, {-0.75}, {1.0}},
        {"multiclass takes the default branch", S("multiclass"), {2.0}, {0.5}, {-1.5}, {1.0}},
        // Positives {0}, negatives {1, 2}: row 0 pairs with row 1, rows 1 and 2 with row 0.
        {"rank partners", S("rank"), {1.0, 0.0, 0.0}, {1.0, 0.0, 2.0},
         {sigmoid(1.0) - 1.0, sigmoid(-1.0), sigmoid(1.0)},
         {p1 * (1 - p1), p1 * (1 - p1), p1 * (1 - p1)}},
        {"rank with one class is pointwise", S("rank"), {1.0, 1.0}, {0.0, 1.0}, {-0.5, p1 - 1.0},
         {0.25, p1 * (1 - p1)}},
        // One pair, alpha 1, T 1: pure pairwise gradient.
        {"binary rank mix, one pair", S("binary", 0.0, {}, 0.0, 1.0, 1.0), {1.0, 0.0}, {1.0, 0.0},
         {p1 - 1.0, 1.0 - p1}, {p1 * (1 - p1), p1 * (1 - p1)}},
        {"binary rank mix with one class is pointwise", S("binary", 0.0, w02, 0.0, 0.5, 1.0),
         {1.0, 1.0}, {0.0, 0.0}, {-1.0, -1.0}, {0.5, 0.5}},
        // The negatives weigh 0: they pair with nobody, leaving one class.
        {"binary rank mix with a class weighted 0 is pointwise", S("binary", 0.0, w02, 0.0, 0.5, 1.0),
         {1.0, 0.0, 1.0}, {0.0, 0.0, 1.0}, {-1.0, 0.0, 2.0 * (p1 - 1.0)}, {0.5, 0.0, 2.0 * p1 * (1 - p1)}},
    };
    for (const auto& ex : table) {
        Grads got = run(ex.settings, ex.y, ex.scores);
        for (std::size_t i = 0; i < ex.y.size(); ++i) {
            EXPECT_NEAR(got.g[i], ex.g[i], 1e-12 * std::max(1.0, std::fabs(ex.g[i]))) << ex.name << " row " << i;
            EXPECT_NEAR(got.h[i], ex.h[i], 1e-12 * std::max(1.0, std::fabs(ex.h[i]))) << ex.name << " row " << i;
        }
    }
}

// A "rank" pair counts at the product of its two rows' weights: each row's
// pair term is its loss derivative times its own weight and its partner's.
// With one partner of positive weight in a class, every row of the other
// class pairs with it; row 0 takes the first negative.
TEST(Gradients, RankPairsCountAtTheProductOfTheirWeights) {
    struct Case {
        std::string name;
        std::vector<double> y, scores, weights;
        std::vector<std::size_t> partner;  // the row each row pairs with
    };
    const std::vector<Case> table = {
        {"one positive", {1.0, 0.0, 0.0}, {1.0, 0.0, 2.0}, {2.0, 3.0, 0.5}, {1, 0, 0}},
        // Row 1 has weight 0: nobody's partner, its own term then weighs 0.
        {"a weight-0 positive pairs but is no partner", {1.0, 1.0, 0.0}, {0.5, -1.0, 0.25},
         {4.0, 0.0, 1.5}, {2, 2, 0}},
        {"unit weights", {1.0, 0.0, 0.0}, {1.0, 0.0, 2.0}, {1.0, 1.0, 1.0}, {1, 0, 0}},
    };
    for (const Case& c : table) {
        const korvane::RoundGradientInputs in{S("rank"), c.y, std::span<const double>(c.weights)};
        std::vector<double> g(c.y.size()), h(c.y.size());
        korvane::compute_round_gradients(in, c.scores, g, h);
        for (std::size_t i = 0; i < c.y.size(); ++i) {
            const std::size_t j = c.partner[i];
            const double p = sigmoid(c.scores[i] - c.scores[j]);
            const double pair_w = c.weights[i] * c.weights[j];
            EXPECT_DOUBLE_EQ(g[i], pair_w * (c.y[i] > 0.5 ? p - 1.0 : p)) << c.name << " row " << i;
            EXPECT_DOUBLE_EQ(h[i], pair_w * p * (1.0 - p)) << c.name << " row " << i;
        }
    }
    // Weights of 1 give exactly the unweighted terms.
    const Case& unit = table[2];
    const Grads plain = run(S("rank"), unit.y, unit.scores);
    const korvane::RoundGradientInputs in{S("rank"), unit.y, std::span<const double>(unit.weights)};
    std::vector<double> g(3), h(3);
    korvane::compute_round_gradients(in, unit.scores, g, h);
    EXPECT_EQ(g, plain.g);
    EXPECT_EQ(h, plain.h);
}

TEST(Gradients, ZeroRowsWriteNothing) {
    for (const char* task : {"regression", "poisson", "binary", "rank", "other"}) {
        std::vector<double> y, sc = {1.0}, g = {42.0}, h = {43.0};
        compute_gradients(S(task, -1.0, {}, 1.0, 0.5), y, sc, g, h);
        EXPECT_EQ(g[0], 42.0) << task;
        EXPECT_EQ(h[0], 43.0) << task;
    }
}

TEST(Gradients, ShortOutputIsRefused) {
    std::vector<double> y = {1, 2}, sc = {0, 0}, g(1), h(2);
    EXPECT_THROW(compute_gradients(S("regression"), y, sc, g, h), std::out_of_range);
}

TEST(Gradients, AutoHuberDeltaFromMad) {
    // Residuals -2..2: median 0, absolute deviations median 1.
    std::vector<double> y = {2, 1, 0, -1, -2, 0}, sc = {0, 0, 0, 0, 0, NAN};
    EXPECT_DOUBLE_EQ(korvane::auto_huber_delta(y, sc), 1.345 * 1.4826);
    // The estimated threshold clips a residual of 10.
    std::vector<double> y2 = {2, 1, 0, -1, -2, -10}, sc2(6, 0.0);
    Grads got = run(S("regression", -1.0), y2, sc2);
    double delta = korvane::auto_huber_delta(y2, sc2);
    EXPECT_DOUBLE_EQ(got.g[5], delta);
    EXPECT_DOUBLE_EQ(got.h[5], delta / 10.0);
}

// Weighted, a row of weight 0 is not read and a row of weight k counts as k
// copies of itself.
TEST(Gradients, AutoHuberDeltaWeighsRows) {
    const std::vector<double> y = {2, 1, 0, -1, -2, 500, 3}, sc(7, 0.0);
    const std::vector<double> w = {1, 1, 1, 1, 1, 0, 2};
    const std::vector<double> copies = {2, 1, 0, -1, -2, 3, 3}, zero(7, 0.0);
    EXPECT_DOUBLE_EQ(korvane::auto_huber_delta(y, sc, w), korvane::auto_huber_delta(copies, zero));
    const std::vector<double> ones(7, 1.0);
    EXPECT_DOUBLE_EQ(korvane::auto_huber_delta(y, sc, ones), korvane::auto_huber_delta(y, sc));
}

TEST(Gradients, NaNResidualPropagates) {
    Grads got = run(S("regression", 1.0), {NAN}, {0.0});
    EXPECT_TRUE(std::isnan(got.g[0]));
    EXPECT_TRUE(std::isnan(got.h[0]));
}

// The parallel branches give the serial per-row formula whatever the thread count.
TEST(Gradients, ParallelBranchesDoNotDependOnThreads) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> nd;
    std::size_t n = 10007;
    std::vector<double> y(n), sc(n);
    for (std::size_t i = 0; i < n; ++i) {
        sc[i] = nd(rng);
        y[i] = (nd(rng) + sc[i] > 0) ? 1.0 : 0.0;
    }
    static const std::vector<double> cw = {0.7, 1.9};
    for (GradientSettings s : {S("binary"), S("binary", 0.0, cw, 1.5), S("regression", 0.0),
                               S("regression", 0.3), S("regression", -1.0)}) {
        Grads one, many;
        {
            korvane::platform::PoolScope pool(1);
            one = run(s, y, sc);
        }
        {
            korvane::platform::PoolScope pool(8);
            many = run(s, y, sc);
        }
        EXPECT_EQ(one.g, many.g) << s.task;
        EXPECT_EQ(one.h, many.h) << s.task;
    }
}

// Above 2,000,000 pairs the pairwise gradient comes from a score histogram;
// it must stay close to the exact pair sums.
TEST(Gradients, RankMixHistogramApproximatesExactPairs) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> nd;
    std::size_t n_pos = 1500, n_neg = 1400;  // 2.1e6 pairs
    std::vector<double> y, sc;
    for (std::size_t i = 0; i < n_pos + n_neg; ++i) {
        bool pos = (i % 2 == 0) ? i / 2 < n_pos : (i / 2) >= n_neg;
        y.push_back(pos ? 1.0 : 0.0);
        sc.push_back(nd(rng) + (pos ? 0.5 : 0.0));
    }
    std::size_t p = 0;
    for (double v : y) p += v > 0.5;
    ASSERT_GT(p * (y.size() - p), 2'000'000u);
    GradientSettings s = S("binary", 0.0, {}, 0.0, 1.0, 1.0);
    Grads got = run(s, y, sc);
    double np = double(p), nn = double(y.size() - p);
    for (std::size_t i = 0; i < y.size(); i += 97) {
        double a = 0.0;
        for (std::size_t j = 0; j < y.size(); ++j) {
            if ((y[i] > 0.5) == (y[j] > 0.5)) continue;
            if (y[i] > 0.5)
                a += sigmoid(sc[i] - sc[j]) - 1.0;
            else
                a += 1.0 - sigmoid(sc[j] - sc[i]);
        }
        // The gradient of the pair loss at N / (2 n_pos n_neg) per pair.
        a *= (np + nn) / (2.0 * np * nn);
        EXPECT_NEAR(got.g[i], a, 0.01) << i;
    }
}

// The pair terms of the rank mix depend on score differences only: a shift of
// every score changes no pair, so they must not move the level. Each row took
// the mean over its partners, which for classes of unequal size left the two
// sides unbalanced (a model that could not split drifted off the prior).
// They are the gradient of the pair loss, summing to zero (weighted: w_i g_i),
// and at equal class sizes still the mean over partners.
TEST(Gradients, RankMixPairTermsLeaveTheLevel) {
    struct Case {
        const char* name;
        std::size_t n_pos, n_neg;
        double temperature;
        bool weighted;
    };
    const std::vector<Case> cases = {
        {"exact, 3 to 1", 30, 10, 1.0, false},
        {"exact, 1 to 4, tempered", 8, 32, 4.0, false},
        {"exact, weighted", 25, 9, 1.0, true},
        {"histogram, 2 to 1", 2400, 1200, 1.0, false},
        {"histogram, weighted, tempered", 1100, 2200, 4.0, true},
    };
    for (const Case& c : cases) {
        std::mt19937_64 rng(5);
        std::normal_distribution<double> nd;
        std::uniform_real_distribution<double> ud(0.2, 3.0);
        std::vector<double> y, sc, w;
        for (std::size_t i = 0; i < c.n_pos + c.n_neg; ++i) {
            y.push_back(i < c.n_pos ? 1.0 : 0.0);
            sc.push_back(0.8 * nd(rng) + (i < c.n_pos ? 0.7 : 0.0));
            w.push_back(c.weighted ? ud(rng) : 1.0);
        }
        GradientSettings s = S("binary", 0.0, {}, 0.0, 1.0, c.temperature);
        if (c.weighted) s.row_weights = w;
        const Grads got = run(s, y, sc);
        double sum = 0.0, mass = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            sum += w[i] * got.g[i];
            mass += w[i] * std::abs(got.g[i]);
        }
        ASSERT_GT(mass, 1.0) << c.name;
        // The histogram path bins the scores: its pair terms cancel to its
        // resolution, far below the imbalance the mean over partners left.
        const bool exact = c.n_pos * c.n_neg <= 2'000'000u;
        EXPECT_NEAR(sum / mass, 0.0, exact ? 1e-12 : 2e-3) << c.name;
    }

    // Equal class sizes: each row's term is the mean over its partners.
    const std::vector<double> y{1.0, 1.0, 0.0, 0.0}, sc{0.5, -0.2, 0.1, 0.3};
    const Grads got = run(S("binary", 0.0, {}, 0.0, 1.0, 2.0), y, sc);
    for (std::size_t i = 0; i < y.size(); ++i) {
        double a = 0.0;
        for (std::size_t j = 0; j < y.size(); ++j) {
            if ((y[i] > 0.5) == (y[j] > 0.5)) continue;
            const double d = y[i] > 0.5 ? sc[i] - sc[j] : sc[j] - sc[i];
            a += y[i] > 0.5 ? 0.5 * (sigmoid(0.5 * d) - 1.0) : 0.5 * (1.0 - sigmoid(0.5 * d));
        }
        EXPECT_NEAR(got.g[i], a / 2.0, 1e-12) << i;
    }
}

// The class weights and the focal factor reweigh the pointwise rows only: on
// the pair terms a per-row factor pulled the positives' side harder than the
// negatives' and moved every score. The pair terms keep summing to zero, the
// class weights reaching them as one common factor (their mean over rows).
TEST(Gradients, RankMixClassWeightsAndFocusLeaveThePairBalance) {
    struct Case {
        const char* name;
        std::vector<double> class_weights;
        double gamma;
        double temperature;
    };
    const std::vector<Case> cases = {
        {"class weights 1, 2", {1.0, 2.0}, 0.0, 1.0},
        {"class weights 3, 0.5, tempered", {3.0, 0.5}, 0.0, 4.0},
        {"focal 2", {}, 2.0, 1.0},
        {"class weights and focal", {1.0, 2.0}, 1.5, 4.0},
    };
    std::mt19937_64 rng(11);
    std::normal_distribution<double> nd;
    std::vector<double> y, sc;
    for (std::size_t i = 0; i < 40; ++i) {
        y.push_back(i < 12 ? 1.0 : 0.0);
        sc.push_back(0.8 * nd(rng) + (i < 12 ? 0.7 : -0.4));
    }
    const double alpha = 0.5;
    for (const Case& c : cases) {
        const Grads got = run(S("binary", 0.0, c.class_weights, c.gamma, alpha, c.temperature), y, sc);
        const Grads unweighted = run(S("binary", 0.0, {}, 0.0, 1.0, c.temperature), y, sc);
        const double cw0 = c.class_weights.empty() ? 1.0 : c.class_weights[0];
        const double cw1 = c.class_weights.empty() ? 1.0 : c.class_weights[1];
        const double mean_cw = (12.0 * cw1 + 28.0 * cw0) / 40.0;
        double pair_sum = 0.0, mass = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double p = sigmoid(sc[i]);
            const bool pos = y[i] > 0.5;
            const double q = pos ? 1.0 - p : p;
            const double w = (pos ? cw1 : cw0) * std::pow(2.0 * q, c.gamma);
            const double pair = got.g[i] - w * (1.0 - alpha) * (p - y[i]);
            EXPECT_NEAR(pair, mean_cw * alpha * unweighted.g[i], 1e-12) << c.name << " row " << i;
            pair_sum += pair;
            mass += std::abs(pair);
        }
        ASSERT_GT(mass, 0.1) << c.name;
        EXPECT_NEAR(pair_sum / mass, 0.0, 1e-12) << c.name;
    }
}
