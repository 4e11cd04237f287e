/*
 * Checks how a tree's sampled rows are divided between growing the tree and a second use: honest
 * rows, an audit holdout or expert calibration rows. partition_tree_rows picks one form per call
 * and fills the row lists for it; growing() then gives the rows the tree is grown on, which is the
 * whole sample for the out-of-bag and None forms. The last tests cover the bitmap of sampled rows
 * and the conditions that switch on expert leaf admission.
 */
#include "boost/row_partition.hpp"
#include "boost/in_sample_set.hpp"
#include "boost/expert_admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

using korvane::Audit;
using korvane::PartitionForm;
using korvane::RowPartition;
using korvane::RowPartitionSettings;
using korvane::platform::Rng;

namespace {

std::vector<uint32_t> iota_rows(uint32_t n, uint32_t from = 0) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Takes a copy, so the caller's row order stays as it was.
std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The split and honest rows together are the sample.
void expect_covers(const RowPartition& p, const std::vector<uint32_t>& sampled) {
    // Sorting keeps duplicates, so a row placed on both sides fails the check just as a lost one
    // does.
    std::vector<uint32_t> all = p.split_rows;
    all.insert(all.end(), p.honest_rows.begin(), p.honest_rows.end());
    EXPECT_EQ(sorted(all), sorted(sampled));
}

}  // namespace

TEST(RowPartition, HonestForms) {
    // Rows 0 .. 49 and 150 .. 199 stay outside, which gives 100 out-of-bag rows and keeps row
    // numbers distinct from positions in the sample.
    const std::vector<uint32_t> sampled = iota_rows(100, 50);  // rows 50 .. 149 of 200
    struct Case {
        double fraction, subsample;
        PartitionForm form;
        uint64_t split, honest;
    };
    // 0.95 is clamped to 0.9; 0.05 to 0.1; a NaN takes the lower bound;
    // a fraction <= 0 with subsampling makes the out-of-bag rows honest.
    for (Case c : {Case{0.95, 1.0, PartitionForm::HonestFraction, 10, 90},
                   Case{0.05, 1.0, PartitionForm::HonestFraction, 90, 10},
                   Case{0.5, 0.5, PartitionForm::HonestFraction, 50, 50},
                   Case{std::nan(""), 1.0, PartitionForm::HonestFraction, 90, 10},
                   Case{0.0, 0.5, PartitionForm::HonestOutOfBag, 0, 100},
                   Case{0.0, 1.0, PartitionForm::HonestFraction, 90, 10}}) {
        RowPartitionSettings s;
        s.honest = true;
        s.honest_fraction = c.fraction;
        s.subsample_rate = c.subsample;
        Rng rng(4);
        // The audit passed here is active, yet each case expects an honest form: honest settings
        // come first.
        RowPartition p = korvane::partition_tree_rows(s, Audit{0.3, 2, true}, sampled, 200, rng, 0, 0);
        EXPECT_EQ(p.form, c.form) << c.fraction;
        EXPECT_EQ(p.split_rows.size(), c.split) << c.fraction;
        EXPECT_EQ(p.honest_rows.size(), c.honest) << c.fraction;
        if (c.form == PartitionForm::HonestFraction) {
            expect_covers(p, sampled);
            EXPECT_EQ(p.growing(sampled).size(), c.split);
        } else {
            // Out of bag: the rows outside the sample, ascending; the sample grows the tree.
            std::vector<uint32_t> oob = iota_rows(50);
            std::vector<uint32_t> tail = iota_rows(50, 150);
            oob.insert(oob.end(), tail.begin(), tail.end());
            EXPECT_EQ(p.honest_rows, oob);
            // Equal pointers show that growing() returns a view of the caller's sample, not a
            // copy, so the sample must outlive the view.
            EXPECT_EQ(p.growing(sampled).data(), sampled.data());
        }
    }
}

TEST(RowPartition, AuditHoldoutSizes) {
    // In the last case the product is not whole: 101 * 0.22 = 22.22 gives a holdout of 22 rows.
    struct Case {
        uint32_t n;
        double f;
        uint64_t holdout;
    };
    // |S| = 40, f = 0.1: q = 4, raised to 8; 1000 rows at 0.3: 300;
    // 0.9 is clamped to 0.5; 20 rows at 0.5: q = 10, at most 20 - 8 = 12.
    for (Case c : {Case{40, 0.1, 8}, Case{1000, 0.3, 300}, Case{1000, 0.9, 500}, Case{20, 0.5, 10},
                   Case{101, 0.22, 22}}) {
        const std::vector<uint32_t> rows = iota_rows(c.n);
        Rng rng(9);
        RowPartition p = korvane::partition_tree_rows(RowPartitionSettings{}, Audit{c.f, 2, true}, rows, c.n,
                                                      rng, 0, 0);
        EXPECT_EQ(p.form, PartitionForm::AuditHoldout);
        EXPECT_EQ(p.honest_rows.size(), c.holdout) << c.n << " " << c.f;
        expect_covers(p, rows);
    }
    // An inactive audit and no expert split leave the sample whole, without draws.
    const std::vector<uint32_t> rows = iota_rows(40);
    // Both generators start from the same seed, so equal next values at the end show that the
    // partition took no draw.
    Rng rng(9), untouched(9);
    RowPartition p = korvane::partition_tree_rows(RowPartitionSettings{}, Audit{0.3, 2, false}, rows, 40, rng, 0, 0);
    EXPECT_EQ(p.form, PartitionForm::None);
    EXPECT_EQ(p.growing(rows).size(), 40u);
    EXPECT_EQ(rng.next_u64(), untouched.next_u64());
}

TEST(RowPartition, ExpertCalibrationRows) {
    // seed 0, round 0, tree 0 over rows 0 .. 31.
    const std::vector<uint32_t> expected = {0, 3, 4, 5, 6, 7, 8, 12, 24, 25, 27};
    std::vector<uint32_t> cal;
    for (uint32_t v = 0; v < 32; ++v)
        if (korvane::is_calibration_row(0, 0, 0, v)) cal.push_back(v);
    EXPECT_EQ(cal, expected);

    RowPartitionSettings s;
    s.expert_split = true;
    // Both minimums are met exactly: 11 of the 32 rows are calibration rows, which leaves 32 - 11
    // = 21 to split on. Raising either by one, as the loop below does, gives up the split.
    s.expert_min_leaf = 21;
    s.expert_min_cal = 11;
    const std::vector<uint32_t> rows = iota_rows(32);
    Rng rng(1);
    RowPartition p = korvane::partition_tree_rows(s, Audit{}, rows, 32, rng, 0, 0);
    EXPECT_EQ(p.form, PartitionForm::ExpertCalibration);
    // The same rows came out above without a generator, so rng has no say in which rows calibrate.
    EXPECT_EQ(p.calibration_rows, expected);
    EXPECT_EQ(p.split_rows.size(), 21u);
    // Too few rows on either side keep the sample whole.
    for (auto [leaf, cal_min] : {std::pair<uint64_t, uint64_t>{22, 11}, {21, 12}}) {
        s.expert_min_leaf = leaf;
        s.expert_min_cal = cal_min;
        p = korvane::partition_tree_rows(s, Audit{}, rows, 32, rng, 0, 0);
        EXPECT_EQ(p.form, PartitionForm::None);
        EXPECT_TRUE(p.calibration_rows.empty());
    }
    // The audit comes before the expert split.
    p = korvane::partition_tree_rows(s, Audit{0.3, 2, true}, rows, 32, rng, 0, 0);
    EXPECT_EQ(p.form, PartitionForm::AuditHoldout);
}

TEST(RowPartition, InSampleBits) {
    // Row 64 occurs twice, as a bootstrap sample allows, and still sets one bit. Row 129 lands in
    // word 129 / 64 = 2 at bit 129 % 64 = 1, so 130 rows need three 64-bit words.
    const std::vector<uint32_t> rows = {0, 63, 64, 129, 64};
    const std::vector<uint64_t> bits = korvane::in_sample_bits(rows, 130);
    ASSERT_EQ(bits.size(), 3u);
    EXPECT_EQ(bits[0], (uint64_t(1) << 63) | 1u);
    EXPECT_EQ(bits[1], 1u);
    EXPECT_EQ(bits[2], uint64_t(1) << 1);
    EXPECT_TRUE(korvane::in_sample(bits, 129));
    EXPECT_FALSE(korvane::in_sample(bits, 128));
    // With 129 rows the highest valid index is 128. Row 129 is refused even though its bit would
    // fit in the third word.
    EXPECT_THROW(korvane::in_sample_bits(rows, 129), std::out_of_range);
}

TEST(ExpertAdmission, EnabledOnlyForPlainSingleTreeModels) {
    korvane::KorvaneModel m;
    m.expert_leaf_admission = true;
    // One false entry is enough to qualify; a list with true entries only, or an empty one, is
    // refused.
    const std::vector<bool> numeric = {true, false};
    EXPECT_TRUE(korvane::expert_leaf_admission_enabled(m, numeric));
    EXPECT_FALSE(korvane::expert_leaf_admission_enabled(m, {true, true}));
    EXPECT_FALSE(korvane::expert_leaf_admission_enabled(m, {}));
    struct Case {
        const char* what;
        void (*set)(korvane::KorvaneModel&);
    };
    for (Case c : {Case{"off", [](korvane::KorvaneModel& x) { x.expert_leaf_admission = false; }},
                   Case{"poisson", [](korvane::KorvaneModel& x) { x.task = "poisson"; }},
                   Case{"honest", [](korvane::KorvaneModel& x) { x.honest = true; }},
                   Case{"leaf_linear", [](korvane::KorvaneModel& x) { x.leaf_linear = true; }},
                   Case{"leaf_correction", [](korvane::KorvaneModel& x) { x.leaf_correction = 1; }},
                   Case{"cat_lookup_smooth", [](korvane::KorvaneModel& x) { x.cat_lookup_smooth = 0.5; }},
                   Case{"two trees", [](korvane::KorvaneModel& x) { x.n_trees_per_round = 2; }}}) {
        // Each case changes one setting on a fresh copy of the accepted model, so the refusal
        // comes from that setting alone.
        korvane::KorvaneModel x = m;
        c.set(x);
        EXPECT_FALSE(korvane::expert_leaf_admission_enabled(x, numeric)) << c.what;
    }
}
