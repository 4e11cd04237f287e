#include "boost/tracked_loss.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using korvane::TrackedLossSettings;
using korvane::tracked_loss;

namespace {
double sigmoid(double p) { return 1.0 / (1.0 + std::exp(-p)); }
double log1pexp_neg(double m) { return std::log1p(std::exp(-m)); }
}  // namespace

TEST(TrackedLoss, EachTaskScoresWithItsOwnLoss) {
    struct Case {
        std::string task;
        double huber_delta;
        std::vector<double> y, p, w;
        double expected;
    };
    const double l3 = std::log(3.0);
    const Case cases[] = {
        // Squared error; a task text that trains as regression scores as it.
        {"regression", 0.0, {1.0, 3.0}, {2.0, 0.0}, {}, (1.0 + 9.0) / 2.0},
        {"other", 5.0, {1.0, 3.0}, {2.0, 0.0}, {}, (1.0 + 9.0) / 2.0},
        // Huber at delta 1: 0.5 r^2 inside, delta (|r| - delta / 2) outside.
        {"regression", 1.0, {1.0, 3.0}, {1.5, 0.0}, {}, (0.125 + 2.5) / 2.0},
        // Poisson deviance of the log-mean margin: 0 at p = ln y, and the
        // count-0 row adds 2 mu.
        {"poisson", 0.0, {3.0, 0.0}, {l3, 0.0}, {}, (0.0 + 2.0) / 2.0},
        {"poisson", 0.0, {3.0}, {0.0}, {}, 2.0 * (3.0 * l3 - 2.0)},
        // Weighted mean.
        {"poisson", 0.0, {3.0, 0.0}, {l3, 0.0}, {1.0, 3.0}, (0.0 + 3.0 * 2.0) / 4.0},
        {"binary", 0.0, {1.0, 0.0}, {0.5, -1.0}, {}, -(std::log(sigmoid(0.5)) + std::log(1.0 - sigmoid(-1.0))) / 2.0},
        // Rank: pairs of a row and one partner of the other class; a shift
        // of every margin leaves the loss.
        {"rank", 0.0, {1.0, 0.0}, {2.0, 1.0}, {}, log1pexp_neg(1.0)},
        {"rank", 0.0, {1.0, 0.0}, {102.0, 101.0}, {}, log1pexp_neg(1.0)},
        {"rank", 0.0, {2.0, 0.0}, {1.0, 3.0}, {}, log1pexp_neg(-2.0)},  // graded labels count as positives
        {"rank", 0.0, {1.0, 1.0}, {0.0, 5.0}, {}, 0.0},                 // one class: no pair
        {"rank", 0.0, {1.0, 0.0, 0.0}, {2.0, 1.0, -50.0}, {1.0, 1.0, 0.0}, log1pexp_neg(1.0)},  // weight 0: no partner
        {"regression", 0.0, {}, {}, {}, 0.0},
    };
    for (const Case& c : cases) {
        const TrackedLossSettings s{c.task, c.huber_delta};
        EXPECT_NEAR(tracked_loss(s, c.y, c.p, c.w), c.expected, 1e-12) << c.task << " " << c.huber_delta;
    }
}

TEST(TrackedLoss, PoissonImprovesAsTheMarginNearsTheLogMean) {
    // Margins closing on ln y: each step lowers the Poisson loss by far more
    // than the tracker's 0.1 %. The squared error between margin and count
    // (y = 20, margins near 3) misses that bar on the last step: the fault
    // that shrank every later leaf of a Poisson fit.
    const std::vector<double> y(30, 20.0);
    const std::vector<double> margins = {2.0, 2.5, 2.8, 2.9, 2.99, std::log(20.0)};
    double last = INFINITY;
    for (double p : margins) {
        const double loss = tracked_loss({"poisson", 0.0}, y, std::vector<double>(30, p), {});
        EXPECT_LT(loss, 0.999 * last) << p;
        last = loss;
    }
    EXPECT_NEAR(last, 0.0, 1e-12);
    const double before = tracked_loss({"regression", 0.0}, y, std::vector<double>(30, 2.99), {});
    const double after = tracked_loss({"regression", 0.0}, y, std::vector<double>(30, std::log(20.0)), {});
    EXPECT_GT(after, 0.999 * before);
}
