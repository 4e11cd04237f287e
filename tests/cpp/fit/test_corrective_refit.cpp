#include "fit/corrective_refit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "data/binning.hpp"
#include "fit/train_entry.hpp"
#include "predict/predict_raw.hpp"

TEST(CorrectiveRefit, FoldCountFromTheAuditFraction) {
    struct Case {
        double fraction;
        uint64_t folds;
    };
    const Case cases[] = {{0.3, 3}, {0.4, 3}, {0.05, 10}, {0.7, 2}, {0.0, 0}, {-1.0, 0}, {std::nan(""), 0}};
    for (const Case& c : cases) EXPECT_EQ(korvane::corrective_fold_count(c.fraction), c.folds) << c.fraction;
}

TEST(CorrectiveRefit, RowFoldsOfSeedZero) {
    const uint64_t expected[] = {1, 2, 2, 1, 0, 0, 2, 2, 0, 2};
    std::vector<uint64_t> regression, binary;
    for (uint64_t i = 0; i < 10; ++i) {
        regression.push_back(korvane::corrective_fold_of(0, false, i, 3));
        binary.push_back(korvane::corrective_fold_of(0, true, i, 3));
    }
    EXPECT_EQ(regression, std::vector<uint64_t>(std::begin(expected), std::end(expected)));
    EXPECT_NE(binary, regression);  // the tasks deal their rows differently
}

TEST(CorrectiveRefit, CrossValidationNeedsEightyRowsAndFullFolds) {
    EXPECT_FALSE(korvane::corrective_folds(0.3, 0, false, 79, 4).has_value());
    EXPECT_FALSE(korvane::corrective_folds(0.0, 0, false, 1000, 4).has_value());
    EXPECT_FALSE(korvane::corrective_folds(0.1, 0, false, 100, 4).has_value());  // ten folds of ~10 rows
    const auto folds = korvane::corrective_folds(0.3, 0, false, 300, 4);
    ASSERT_TRUE(folds.has_value());
    EXPECT_EQ(folds->size(), 300u);
    for (uint64_t i = 0; i < 300; ++i) EXPECT_EQ((*folds)[i], korvane::corrective_fold_of(0, false, i, 3));
}

TEST(CorrectiveRefit, BlocksStartAtTheirShareOfTheTrees) {
    const std::vector<uint64_t> starts = korvane::corrective_block_starts(100, 16);
    ASSERT_EQ(starts.size(), 16u);
    for (uint64_t b = 0; b < 16; ++b) EXPECT_EQ(starts[b], 100 * b / 16);
    EXPECT_EQ(starts[1], 6u);
    EXPECT_EQ(starts[2], 12u);
}

namespace {

struct RefitCase {
    const char* name;
    const char* task;
    double learning_rate;
    uint64_t rounds, depth;
    bool accepted;
};

// Trains without the refit, then runs it alone on the training rows: y
// follows 3 x0 + noise (thresholded at 0 for "binary").
struct RefitRun {
    korvane::KorvaneModel model;
    std::vector<double> x, y;
    uint64_t n = 600, c = 3;

    explicit RefitRun(const RefitCase& rc) {
        std::mt19937_64 rng(11);
        std::normal_distribution<double> nd;
        x.resize(n * c);
        y.resize(n);
        for (uint64_t i = 0; i < n; ++i) {
            for (uint64_t f = 0; f < c; ++f) x[i * c + f] = nd(rng);
            const double v = 3.0 * x[i * c] + nd(rng);
            y[i] = std::string_view(rc.task) == "binary" ? double(v > 0.0) : v;
        }
        model.task = rc.task;
        model.num_bins = 32;
        model.max_depth = rc.depth;
        model.learning_rate = rc.learning_rate;
        model.corrective_audit_fraction = 0.3;
        korvane::BinnedData bins = korvane::binned_data_new(x, n, c, 32, {}, 0);
        korvane::fit_binned_in_pool(std::move(bins), model, y, n, std::nullopt, std::nullopt, x, c, rc.rounds,
                                    nullptr);
        model.corrective_block_refit = true;
        korvane::run_corrective_block_refit(model, *model.binned, x, n, c, y, std::nullopt, std::nullopt);
    }

    // Training loss of the model as it predicts (tree weights applied).
    double loss() const {
        const std::vector<double>& w = model.dart_tree_weights;
        double s = 0.0;
        for (uint64_t i = 0; i < n; ++i) {
            double p = model.base_score;
            for (std::size_t t = 0; t < model.trees.size(); ++t)
                p += (t < w.size() ? w[t] : 1.0) * model.learning_rate *
                     korvane::tree_value_raw(model.trees[t], 0, *model.binned,
                                             std::span<const double>(&x[i * c], c));
            if (model.task == "binary")
                s += std::log1p(std::exp(y[i] > 0.5 ? -p : p));
            else
                s += (y[i] - p) * (y[i] - p);
        }
        return s / double(n);
    }
};

}  // namespace

// An under-fitted ensemble (tiny steps) gains from larger block weights; a
// well-fitted one gains nothing the size penalty would let through, so its
// weights stay as the rounds left them. The rejections are measured against
// the ensemble itself, not against the starting margins alone.
TEST(CorrectiveRefit, AcceptsOnlyAnImprovementOverTheEnsemble) {
    const RefitCase cases[] = {
        {"under-fitted regression", "regression", 0.01, 40, 2, true},
        {"well-fitted regression", "regression", 0.3, 40, 3, false},
        {"under-fitted binary", "binary", 0.01, 40, 2, true},
        {"well-fitted binary", "binary", 0.3, 40, 3, false},
    };
    for (const RefitCase& rc : cases) {
        RefitRun run(rc);
        const std::vector<double>& w = run.model.dart_tree_weights;
        if (!rc.accepted) {
            for (double v : w) EXPECT_EQ(v, 1.0) << rc.name;
            continue;
        }
        ASSERT_EQ(w.size(), rc.rounds) << rc.name;
        const double refit_loss = run.loss();
        run.model.dart_tree_weights.assign(rc.rounds, 1.0);
        EXPECT_LT(refit_loss, run.loss()) << rc.name;
        for (double v : w) EXPECT_GT(v, 1.0) << rc.name;
    }
}
