// Dealing rows into ordered buckets and folds, the tracks' starting
// margins, and their updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "multiclass/class_margins.hpp"
#include "multiclass/fold_tracks.hpp"
#include "multiclass/ordered_buckets.hpp"
#include "multiclass/score_tracks.hpp"
#include "multiclass_fixtures.hpp"
#include "platform/rng.hpp"

namespace {

// Rows 0 .. n - 1 shuffled whole by a fresh generator of `seed`.
std::vector<uint32_t> shuffled(uint64_t n, uint64_t seed) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    korvane::platform::Rng rng(seed);
    rng.shuffle(std::span<uint32_t>(order));
    return order;
}

}  // namespace

TEST(ScoreTracks, FoldDealing) {
    struct Case {
        const char* what;
        uint64_t fob_f, n_rows, seed;
    };
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    const Case cases[] = {
        {"10 rows in 2 folds", 2, 10, 5},
        {"300 folds wrap past 255", 300, 1200, 8},
        {"the seed offset wraps", 3, 30, top - 100},
    };
    for (const Case& c : cases) {
        const std::vector<double> scores(c.n_rows * 2, 0.25);
        const korvane::FoldTracks f = korvane::deal_fold_tracks(c.fob_f, c.seed, scores, c.n_rows, 2);
        const std::vector<uint32_t> order = shuffled(c.n_rows, c.seed + 77177);
        for (uint64_t p = 0; p < c.n_rows; ++p)
            ASSERT_EQ(f.row_fold[order[p]], (p % c.fob_f) % 256) << c.what << " position " << p;
        EXPECT_EQ(f.n_tracks, std::min<uint64_t>(c.fob_f, 256)) << c.what;
        EXPECT_EQ(f.fold_tracks.size(), f.n_tracks * c.n_rows * 2) << c.what;
    }
    // 10 rows, 2 folds: 5 and 5.
    const korvane::FoldTracks two = korvane::deal_fold_tracks(2, 5, std::vector<double>(10, 0.0), 10, 1);
    EXPECT_EQ(std::count(two.row_fold.begin(), two.row_fold.end(), 0), 5);
    // 300 folds on 1,200 rows: positions 256-299 of every 300 join folds
    // 0-43, so those hold 8 rows, folds 44-255 hold 4.
    const korvane::FoldTracks wide = korvane::deal_fold_tracks(300, 8, std::vector<double>(1200, 0.0), 1200, 1);
    std::vector<int> per_fold(256, 0);
    for (uint8_t f : wide.row_fold) ++per_fold[f];
    for (int f = 0; f < 256; ++f) EXPECT_EQ(per_fold[f], f < 44 ? 8 : 4) << f;
}

TEST(ScoreTracks, BucketDealing) {
    const uint64_t n = 11, seed = 3;
    const korvane::OrderedBuckets b = korvane::deal_ordered_buckets(n, 2, 3, seed, std::vector<double>(n * 2, 0.0));
    const std::vector<uint32_t> order = shuffled(n, seed + 9001);
    for (uint64_t p = 0; p < n; ++p) ASSERT_EQ(b.row_bucket[order[p]], p % 3) << p;
    ASSERT_EQ(b.bucket_complement_rows.size(), 3u);
    for (uint64_t t = 0; t < 3; ++t) {
        // The other buckets' rows, bucket by bucket, each in row order.
        std::vector<uint32_t> expected;
        for (uint64_t o = 0; o < 3; ++o)
            for (uint32_t i = 0; i < n; ++i)
                if (o != t && b.row_bucket[i] == o) expected.push_back(i);
        EXPECT_EQ(b.bucket_complement_rows[t], expected) << t;
    }
    // The generator's seed wraps past 2^64.
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    const korvane::OrderedBuckets w = korvane::deal_ordered_buckets(n, 1, 2, top, std::vector<double>(n, 0.0));
    const std::vector<uint32_t> wrapped = shuffled(n, 9000);
    for (uint64_t p = 0; p < n; ++p) EXPECT_EQ(w.row_bucket[wrapped[p]], p % 2) << p;
}

TEST(ScoreTracks, BucketCount) {
    struct Case {
        uint64_t n_rows, ordered_n_buckets, expected;
    };
    // A model file may hold 0 buckets: one bucket, never a division by 0.
    const Case cases[] = {{3, 0, 1}, {3, 4, 3}, {100, 4, 4}, {0, 4, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(korvane::bucket_count(c.n_rows, c.ordered_n_buckets), c.expected)
            << c.n_rows << " rows, " << c.ordered_n_buckets << " buckets";
}

TEST(ScoreTracks, StartingMarginsOfTheTracks) {
    // Fold and bucket tracks alike start from the training margins: the
    // caller's init_score when given, else the base scores.
    const std::vector<double> init = {1, 2, 3, 4, 5, 6}, base = {-0.5, 0.5};
    const std::vector<double> train = korvane::starting_margins(3, 2, std::span<const double>(init), base);
    const korvane::FoldTracks f = korvane::deal_fold_tracks(2, 1, train, 3, 2);
    for (uint64_t p = 0; p < 2; ++p)
        EXPECT_EQ(std::vector<double>(f.fold_tracks.begin() + p * 6, f.fold_tracks.begin() + p * 6 + 6), init) << p;
    const korvane::OrderedBuckets b = korvane::deal_ordered_buckets(3, 2, 3, 1, train);
    ASSERT_EQ(b.bucket_tracks.size(), 18u);
    for (uint64_t j = 0; j < b.bucket_tracks.size(); ++j) EXPECT_EQ(b.bucket_tracks[j], init[j % 6]) << j;
    const std::vector<double> from_base = korvane::starting_margins(3, 2, std::nullopt, base);
    const korvane::OrderedBuckets c = korvane::deal_ordered_buckets(3, 2, 3, 1, from_base);
    for (uint64_t j = 0; j < c.bucket_tracks.size(); ++j) EXPECT_EQ(c.bucket_tracks[j], base[j % 2]) << j;
    // Margins of another size are refused.
    EXPECT_THROW(korvane::deal_ordered_buckets(3, 3, 2, 1, base), std::out_of_range);
    // Own-track margins: each row reads its own part's block.
    std::vector<double> grad_scores(6, 0.0);
    korvane::fold_grad_scores(f, grad_scores);
    EXPECT_EQ(grad_scores, init);
}

TEST(ScoreTracks, TracksThatCannotBeHeldRaiseBadAlloc) {
    const uint64_t huge = uint64_t(1) << 40;
    EXPECT_THROW(korvane::checked_track_entries(256, huge, 1 << 20), std::bad_alloc);
    EXPECT_THROW(korvane::deal_ordered_buckets(huge, 1 << 20, 4, 0, {}), std::bad_alloc);
}

TEST(ScoreTracks, BucketTrackUpdate) {
    korvane::OrderedBuckets b = korvane::deal_ordered_buckets(4, 3, 2, 7, korvane::starting_margins(4, 3, std::nullopt, std::vector<double>{0.1, 0.2, 0.3}));
    const std::vector<double> before = b.bucket_tracks, v = {1.0, -2.0, 0.5, 4.0};
    korvane::update_bucket_track(b, 1, 2, v, 0.3);
    for (uint64_t p = 0; p < 2; ++p)
        for (uint64_t i = 0; i < 4; ++i)
            for (uint64_t c = 0; c < 3; ++c) {
                const uint64_t j = (p * 4 + i) * 3 + c;
                // Every row of track 1 moves in class 2, whichever bucket it is in.
                const double expected = p == 1 && c == 2 ? before[j] + 0.3 * v[i] : before[j];
                EXPECT_EQ(b.bucket_tracks[j], expected) << p << " " << i << " " << c;
            }
    // Each row's own bucket track feeds its gradients.
    std::vector<double> grad_scores(12, 0.0);
    korvane::bucket_grad_scores(b, grad_scores);
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(grad_scores[i * 3 + 2], b.bucket_tracks[(b.row_bucket[i] * 4 + i) * 3 + 2]) << i;
    EXPECT_THROW(korvane::update_bucket_track(b, 2, 0, v, 0.3), std::out_of_range);
}

TEST(ScoreTracks, FoldTracksCrossFitTheRoundsTrees) {
    // Stump on feature 0: rows 0-3 left (folds 0 and 1), rows 4-7 right
    // (all fold 0). Three classes, every track starting at zero margins.
    const korvane::DecisionTree t = korvane::testing::stump(0, 0.0, 0.0);
    const korvane::BinnedData d = korvane::testing::one_feature({0, 0, 0, 0, 1, 1, 1, 1}, 2);
    const std::vector<double> zeros(24, 0.0);
    korvane::FoldTracks f = korvane::deal_fold_tracks(2, 1, zeros, 8, 3);
    f.row_fold = {0, 1, 0, 1, 0, 0, 0, 0};
    const std::vector<double> labels = {0, 1, 2, 0, 1, 2, 0, 1};
    const korvane::ClassTargets targets{3, 0.0, {}};
    const double lambda = 1.0, step = 0.1;
    korvane::add_fold_track_tree(f, t, d, {}, lambda, step, 1);
    korvane::add_fold_track_pair_tree(f, t, d, {}, lambda, step, korvane::ClassPair{0, 2});
    std::vector<double> probs(24, 0.0);
    const uint64_t moved_zero = korvane::end_fold_track_round(f, korvane::TrackGradients{targets, labels, 1.0, probs});
    EXPECT_EQ(moved_zero, 1u);  // the pair tree moved class 0
    auto at = [&](uint64_t p, uint64_t i, uint64_t c) { return f.fold_tracks[(p * 8 + i) * 3 + c]; };
    // At zero margins every probability is 1/3: class c's gradient is
    // 1/3 - [label = c], its hessian 2/9; the pair (0, 2) gradient is
    // -[label = 0] + [label = 2], its hessian 2/3.
    auto leaf = [&](uint64_t p, uint64_t first, auto grad, double hess) {
        double G = 0.0, H = 0.0;
        for (uint64_t i = first; i < first + 4; ++i)
            if (f.row_fold[i] != p) {
                G += grad(uint64_t(labels[i]));
                H += hess;
            }
        return H > 0.0 ? -step * G / (lambda + H) : 0.0;
    };
    auto class1 = [](uint64_t y) { return 1.0 / 3.0 - (y == 1); };
    auto pair = [](uint64_t y) { return -double(y == 0) + double(y == 2); };
    for (uint64_t p = 0; p < 2; ++p)
        for (uint64_t i = 0; i < 8; ++i) {
            const uint64_t first = i < 4 ? 0 : 4;
            EXPECT_NEAR(at(p, i, 1), leaf(p, first, class1, 2.0 / 9.0), 1e-15) << p << " " << i;
            EXPECT_NEAR(at(p, i, 0), leaf(p, first, pair, 2.0 / 3.0), 1e-15) << p << " " << i;
            EXPECT_NEAR(at(p, i, 2), -leaf(p, first, pair, 2.0 / 3.0), 1e-15) << p << " " << i;
        }
    // Track 0 over the right leaf: no other-fold rows, nothing moved.
    for (uint64_t i = 4; i < 8; ++i) EXPECT_EQ(at(0, i, 1), 0.0) << i;
    // Track 1 moved every row there, including fold 0's own.
    EXPECT_NE(at(1, 4, 1), 0.0);
    // The round's trees are taken once.
    const std::vector<double> after = f.fold_tracks;
    korvane::end_fold_track_round(f, korvane::TrackGradients{targets, labels, 1.0, probs});
    EXPECT_EQ(f.fold_tracks, after);
    EXPECT_THROW(korvane::add_fold_track_tree(f, t, d, {}, lambda, step, 3), std::out_of_range);
    // The divergence of class 0 against margins row by row.
    std::vector<double> train(24, 0.0);
    double expected = 0.0;
    for (uint64_t i = 0; i < 8; ++i) expected += std::fabs(at(f.row_fold[i], i, 0));
    EXPECT_DOUBLE_EQ(korvane::track_divergence(f, train), expected);
}

TEST(ScoreTracks, DecisionAndLines) {
    struct Case {
        uint64_t fold_ordered;
        bool multi_output, ordered_multi;
        uint64_t n_rows;
        bool use_fob;
        uint64_t fob_f;
    };
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    const Case cases[] = {
        {3, false, false, 11, false, 0}, {3, false, false, 12, true, 3}, {1, false, false, 100, false, 0},
        {3, true, false, 100, false, 0}, {3, false, true, 100, false, 0}, {300, false, false, 1200, true, 300},
        // 4 x fold_ordered saturates instead of wrapping to a small number.
        {top / 2, false, false, 1000, false, 0},
    };
    for (const Case& c : cases) {
        const korvane::FoldOrderedDecision d =
            korvane::fold_ordered_decision(c.fold_ordered, c.multi_output, c.ordered_multi, c.n_rows);
        EXPECT_EQ(d.use_fob, c.use_fob) << c.fold_ordered << " " << c.n_rows;
        EXPECT_EQ(d.fob_f, c.fob_f) << c.fold_ordered << " " << c.n_rows;
    }
    EXPECT_EQ(korvane::fold_ordered_decision_line(3, false, false, 12, {true, 3}),
              "[fob-debug] fold_ordered=3 multi_output=false ordered_multi=false n_rows=12 -> use_fob=true fob_f=3");

    korvane::FoldTracks f;
    f.fob_f = f.n_tracks = 2;
    f.n_rows = 2;
    f.row_fold = {0, 1};
    f.fold_tracks = {1.0, 0.0, 0.0, -2.0};
    const std::vector<double> train = {0.5, 0.25};
    struct Env {
        const char* value;  // nullptr: unset
        const char* line;
    };
    const Env envs[] = {{nullptr, ""},
                        {"", "[fob-debug] round=2 k=0 track-divergence=2.750000\n"},
                        {"yes", "[fob-debug] round=2 k=0 track-divergence=2.750000\n"},
                        {"\xff\xfe", ""}};
    for (const Env& e : envs) {
        if (e.value)
            setenv("KVN_DEBUG_FOB", e.value, 1);
        else
            unsetenv("KVN_DEBUG_FOB");
        testing::internal::CaptureStderr();
        korvane::report_track_divergence(f, train, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), e.line) << (e.value ? e.value : "unset");
    }
    unsetenv("KVN_DEBUG_FOB");
}
