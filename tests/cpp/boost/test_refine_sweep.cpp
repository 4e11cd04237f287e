#include "boost/refine_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "data/binning.hpp"
#include "tree/node_arrays.hpp"

using namespace korvane;

namespace {

DecisionTree single_leaf(double value) {
    NodeArrays a = node_arrays_with_capacity(1);
    push_leaf_node(a);
    DecisionTree t = into_decision_tree(std::move(a));
    t.values[0] = value;
    return t;
}

// Eight rows of one feature x = i, squared-error labels y = a + b i, every
// row in the sample.
struct LinearRows {
    static constexpr uint64_t n = 8;
    std::vector<double> x, y;
    BinnedData data;
    std::vector<uint32_t> rows;
    RoundGradientInputs gradients;
    double sum_y;

    LinearRows(double a, double b) : x(n), y(n), rows(n) {
        for (uint64_t i = 0; i < n; ++i) {
            x[i] = double(i);
            y[i] = a + b * double(i);
        }
        data = binned_data_new(x, n, 1, 16, {}, 0);
        std::iota(rows.begin(), rows.end(), 0u);
        GradientSettings loss;
        loss.task = "regression";
        gradients = RoundGradientInputs{loss, y, std::nullopt};
        sum_y = std::accumulate(y.begin(), y.end(), 0.0);
    }
};

}  // namespace

// Squared error, one single-leaf tree: the sweep takes the tree out, so the
// gradients are -y; the Newton refit gives sum(y) / (n + lambda max(10/n, 1)),
// which the count shrink of ordered boosting scales by n / (k + n).
TEST(RefineSweep, CountShrinkScalesTheRefittedLeaf) {
    const LinearRows f(0.5, 0.25);
    const uint64_t n = f.n;
    const BinnedData& data = f.data;
    const std::vector<uint32_t>& rows = f.rows;
    const RoundGradientInputs& gradients = f.gradients;
    const double lr = 0.5, lambda = 2.0;
    const double refit = f.sum_y / (double(n) + lambda * std::max(10.0 / double(n), 1.0));
    for (double k : {0.0, 2.0, 4.0}) {
        std::vector<DecisionTree> trees{single_leaf(3.0)};
        std::vector<double> scores(n, lr * 3.0), g(n), h(n);
        run_refine_sweep(trees, data, gradients, scores, g, h, rows,
                         RefineSweepSettings{lr, lambda, 0.0, 1.0, k}, nullptr);
        const double want = refit * double(n) / (k + double(n));
        EXPECT_NEAR(trees[0].values[0], want, 1e-12) << k;
        EXPECT_EQ(trees[0].node_count[0], n);
        for (double s : scores) EXPECT_NEAR(s, lr * want, 1e-12);
    }
}

// A tree DART weighs 0.5 sits in the scores at lr x 0.5 x its value: the
// sweep takes it out at that scale (the gradients are -y, as with no tree),
// and puts the refit back at that scale.
TEST(RefineSweep, TakesEachTreeOutAtItsDartWeight) {
    const LinearRows f(1.0, 0.5);
    const uint64_t n = f.n;
    const BinnedData& data = f.data;
    const std::vector<uint32_t>& rows = f.rows;
    const RoundGradientInputs& gradients = f.gradients;
    const double lr = 0.5, lambda = 2.0, w = 0.5;
    const double refit = f.sum_y / (double(n) + lambda * std::max(10.0 / double(n), 1.0));
    const std::vector<double> weights{w};
    std::vector<DecisionTree> trees{single_leaf(3.0)};
    std::vector<double> scores(n, lr * w * 3.0), g(n), h(n);
    RefineSweepSettings settings{lr, lambda, 0.0, 1.0, 0.0};
    settings.tree_weights = weights;
    run_refine_sweep(trees, data, gradients, scores, g, h, rows, settings, nullptr);
    EXPECT_NEAR(trees[0].values[0], refit, 1e-12);
    for (double s : scores) EXPECT_NEAR(s, lr * w * refit, 1e-12);
}
