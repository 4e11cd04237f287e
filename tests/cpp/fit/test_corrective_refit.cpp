/*
 * Pins down the bookkeeping of the corrective refit: how many folds an audit fraction gives, which
 * fold a row falls into, when cross-validation is skipped, and where blocks of trees begin.
 */
#include "fit/corrective_refit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(CorrectiveRefit, FoldCountFromTheAuditFraction) {
    struct Case {
        double fraction;
        uint64_t folds;
    };
    // The folds follow the rounded reciprocal, held between 2 and 10: 1 / 0.4 = 2.5 gives 3, 1 /
    // 0.05 = 20 is cut to 10. Zero, negative and NaN fractions give no folds.
    const Case cases[] = {{0.3, 3}, {0.4, 3}, {0.05, 10}, {0.7, 2}, {0.0, 0}, {-1.0, 0}, {std::nan(""), 0}};
    for (const Case& c : cases) EXPECT_EQ(korvane::corrective_fold_count(c.fraction), c.folds) << c.fraction;
}

TEST(CorrectiveRefit, RowFoldsOfSeedZero) {
    // Fixed values: a change in how rows are dealt would alter existing fits for the same seed,
    // and this list would show it.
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
    // Multiplying before dividing keeps the blocks even. Block 15 starts at 1500 / 16 = 93,
    // whereas 100 / 16 * 15 would give 90.
    for (uint64_t b = 0; b < 16; ++b) EXPECT_EQ(starts[b], 100 * b / 16);
    EXPECT_EQ(starts[1], 6u);
    EXPECT_EQ(starts[2], 12u);
}
