/*
 * Fits small three-class models through train_multiclass and compares the resulting trees, mostly
 * by their leaf values. Each test draws a seeded problem, sets a few options on a depth-limited
 * model and calls train, which bins the columns and fits the model in place. Most checks set fits
 * against each other, so exact equality or inequality of the values shows whether an option, a
 * starting margin or the thread count reached the trees. The others look at model fields, an
 * exception or the text on stderr.
 */
#include "multiclass/train_multiclass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "data/binning.hpp"
#include "multiclass_fixtures.hpp"
#include "platform/parallel.hpp"

using korvane::BinnedData;
using korvane::DecisionTree;
using korvane::KorvaneModel;

namespace {

using Problem = korvane::testing::ClassProblem;

// Three classes from two of `f` normal columns.
Problem make_problem(uint64_t n, uint64_t f, uint64_t seed) {
    // The class is cut from s = x0 - 0.7 x1 plus noise: x0 = 1, x1 = 0.5 and no noise give s =
    // 0.65, so class 2. f must be at least 2, and columns past the second carry no signal.
    return korvane::testing::normal_class_problem(n, f, seed, [](std::span<const double> x, auto noise) {
        const double s = x[0] - 0.7 * x[1] + 0.5 * noise();
        return s < -0.5 ? 0.0 : (s < 0.5 ? 1.0 : 2.0);
    });
}

KorvaneModel multiclass_model(uint64_t depth) {
    KorvaneModel m;
    m.task = "multiclass";
    m.max_depth = depth;
    m.learning_rate = 0.3;
    return m;
}

// A model that already has trees keeps them, so a second call continues from the first. Without
// init, the starting margins come from the model's base scores.
void train(KorvaneModel& m, const Problem& p, uint64_t rounds,
           std::optional<std::span<const double>> init = std::nullopt) {
    // Binning happens inside the call, so it also runs under whatever thread pool the caller has
    // opened.
    BinnedData d = korvane::binned_data_new(p.x, p.n, p.f, 16, {}, 0);
    korvane::train_multiclass(m, d, p.y, p.n, d.n_features, rounds, nullptr, init, std::nullopt);
}

// Copies the leaf values of the first `count` trees, or of all trees when there are fewer, so a
// later fit of the same model cannot change the copy.
std::vector<std::vector<double>> values_of(const KorvaneModel& m, std::size_t count) {
    std::vector<std::vector<double>> v;
    for (std::size_t i = 0; i < count && i < m.trees.size(); ++i) v.push_back(m.trees[i].values);
    return v;
}

}  // namespace

TEST(TrainMulticlass, StartingMargins) {
    const Problem p = make_problem(60, 2, 1);
    const std::vector<double> short_init(60, 2.0);  // n_rows values, not n_rows x K
    // 60 rows x 3 classes = 180 values, the length at which an init_score is used.
    const std::vector<double> zeros(180, 0.0);
    KorvaneModel ignored = multiclass_model(0), from_zeros = multiclass_model(0), from_base = multiclass_model(0);
    // The scores differ between classes because a constant added to every class leaves the softmax
    // unchanged. from_zeros goes without them.
    for (KorvaneModel* m : {&ignored, &from_base}) m->class_base_scores = {0.4, -0.1, -0.3};
    train(ignored, p, 1, std::span<const double>(short_init));
    train(from_zeros, p, 1, std::span<const double>(zeros));
    train(from_base, p, 1);
    EXPECT_EQ(ignored.n_classes, 3u);
    // A short init_score is ignored without falling back to the base scores.
    EXPECT_EQ(values_of(ignored, 3), values_of(from_zeros, 3));
    // Guards the equality above: the base scores do move the first trees when no init_score is
    // given.
    EXPECT_NE(values_of(from_base, 3), values_of(from_zeros, 3));
}

TEST(TrainMulticlass, SweepsFollowRefineEvery) {
    // A sweep after round q changes the trees of the rounds before it, so
    // the first (q - 1) K trees of a q-round fit differ from those of a
    // (q - 1)-round fit exactly when round q ends with a sweep.
    const Problem p = make_problem(200, 2, 2);
    // fits[q] holds the leaf values of a fit of q rounds started from scratch; fits[0] is empty.
    std::vector<std::vector<std::vector<double>>> fits;
    for (uint64_t rounds = 0; rounds <= 9; ++rounds) {
        KorvaneModel m = multiclass_model(2);
        m.refine_every = 3;
        train(m, p, rounds);
        fits.push_back(values_of(m, m.trees.size()));
    }
    // Round 3 ends with a sweep, so its first 6 trees differ from the 2-round fit; round 4 has
    // none, so its first 9 equal the 3-round fit. At q = 1 both sides are empty and compare equal.
    for (uint64_t q = 1; q <= 9; ++q) {
        const auto& before = fits[q - 1];
        const std::vector<std::vector<double>> head(fits[q].begin(), fits[q].begin() + before.size());
        EXPECT_EQ(head != before, q % 3 == 0) << "round " << q;
    }
}

// Zero rounds on a trained model add no tree, yet the closing refinement still rewrites leaf
// values.
TEST(TrainMulticlass, ZeroRoundsStillRunTheEndPasses) {
    const Problem p = make_problem(50, 2, 3);
    KorvaneModel m = multiclass_model(2);
    train(m, p, 2);
    const auto grown = values_of(m, m.trees.size());
    // Switched on only after the first fit, so `grown` holds values from before this refinement.
    m.n_refine = 1;
    train(m, p, 0);
    EXPECT_EQ(m.trees.size(), grown.size());
    EXPECT_NE(values_of(m, m.trees.size()), grown);
    EXPECT_EQ(m.best_round, 0u);
}

TEST(TrainMulticlass, ThreadCountChangesNothing) {
    const Problem p = make_problem(10000, 4, 4);
    std::vector<KorvaneModel> fits;
    // The one-thread fit is the reference. The pool scope lasts to the end of the loop body and so
    // covers the whole fit.
    for (std::size_t threads : {1, 8}) {
        korvane::platform::PoolScope pool(threads);
        KorvaneModel m = multiclass_model(4);
        m.n_trees_per_round = 2;
        m.ncl_lambda = 0.3;
        m.refine_every = 2;
        m.n_refine = 1;
        m.leaf_linear = true;
        train(m, p, 3);
        fits.push_back(std::move(m));
    }
    // 3 rounds x 3 classes x 2 trees per round = 18. The values below are compared exactly,
    // without a tolerance, so even a changed order of summation could fail the test.
    ASSERT_EQ(fits[0].trees.size(), 3u * 3u * 2u);
    for (std::size_t t = 0; t < fits[0].trees.size(); ++t) {
        EXPECT_EQ(fits[0].trees[t].values, fits[1].trees[t].values);
        EXPECT_EQ(fits[0].trees[t].ramp_slopes, fits[1].trees[t].ramp_slopes);
        EXPECT_EQ(fits[0].trees[t].split_features, fits[1].trees[t].split_features);
    }
}

// A single label of 1e300 must end in bad_alloc, with no tree added to the model.
TEST(TrainMulticlass, AbsurdLabelsFailBeforeTheFirstRound) {
    Problem p = make_problem(10, 2, 5);
    p.y[4] = 1e300;
    KorvaneModel m = multiclass_model(1);
    EXPECT_THROW(train(m, p, 3), std::bad_alloc);
    EXPECT_TRUE(m.trees.empty());
}

TEST(TrainMulticlass, FoldOrderedDecisionLine) {
    const Problem p = make_problem(12, 2, 6);
    KorvaneModel m = multiclass_model(1);
    setenv("KVN_DEBUG_FOB", "", 1);
    testing::internal::CaptureStderr();
    train(m, p, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // Unset before the check so that later tests in this process do not print the line.
    unsetenv("KVN_DEBUG_FOB");
    // The whole captured text is compared, so any other output to stderr during the fit fails the
    // test too.
    EXPECT_EQ(err, "[fob-debug] fold_ordered=0 multi_output=false ordered_multi=false n_rows=12 -> use_fob=false fob_f=0\n");
}

TEST(TrainMulticlass, OrderedBucketsSetTheClassTreeLayout) {
    struct Case {
        const char* what;
        uint64_t ordered_n_buckets, trees;
        bool prob_avg;
        // In these cases this is the effective bucket count times the trees per round: min(4, 3
        // rows) x 2 = 6, and 0 buckets taken as 1 x 2 = 2. The scale is one over that bucket
        // count.
        uint64_t trees_per_class;
        double lr_scale;
    };
    const Case cases[] = {
        {"3 rows hold 3 of 4 buckets", 4, 2, false, 6, 1.0 / 3.0},
        {"0 buckets from a model file count as 1", 0, 2, false, 2, 1.0},
        {"no ordered buckets under prob_avg", 4, 1, true, 1, 1.0},
    };
    const Problem p = make_problem(3, 2, 7);
    for (const Case& c : cases) {
        KorvaneModel m = multiclass_model(1);
        m.ordered_boost = true;
        m.multi_output_tree = true;
        m.ordered_n_buckets = c.ordered_n_buckets;
        m.n_trees_per_round = c.trees;
        m.prob_avg = c.prob_avg;
        // Zero rounds are enough, since the layout is set even when no tree is grown.
        train(m, p, 0);
        EXPECT_EQ(m.multiclass_trees_per_class, c.trees_per_class) << c.what;
        EXPECT_EQ(m.multiclass_tree_lr_scale, c.lr_scale) << c.what;
    }
}

TEST(TrainMulticlass, ScoreTrackRoundsIgnoreTheThreadCount) {
    const Problem p = make_problem(10000, 4, 8);
    // Both class-tree modes run with row subsampling, so the rows drawn must not depend on the
    // thread count either.
    for (bool pair : {false, true}) {
        std::vector<KorvaneModel> fits;
        for (std::size_t threads : {1, 8}) {
            korvane::platform::PoolScope pool(threads);
            KorvaneModel m = multiclass_model(4);
            m.fold_ordered = 4;
            m.multiclass_pair_sequence = pair;
            m.subsample_rate = 0.7;
            train(m, p, 3);
            fits.push_back(std::move(m));
        }
        // The pair sequence also yields one tree per class and round: 3 x 3 = 9.
        ASSERT_EQ(fits[0].trees.size(), 3u * 3u) << pair;
        for (std::size_t t = 0; t < fits[0].trees.size(); ++t) {
            EXPECT_EQ(fits[0].trees[t].values, fits[1].trees[t].values) << pair << " tree " << t;
            EXPECT_EQ(fits[0].trees[t].split_features, fits[1].trees[t].split_features) << pair << " tree " << t;
        }
    }
}
