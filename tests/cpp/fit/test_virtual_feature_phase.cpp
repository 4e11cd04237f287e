/*
 * Checks the search that adds virtual columns, such as the difference of two inputs, to binned
 * training data. The rows carry a planted difference of columns 0 and 1, so a working search has
 * something known to find. Each phase test bins the raw matrix first and then hands model, bins
 * and raw values to add_virtual_features, which changes the model and the bins in place.
 * Environment overrides held by ScopedEnv decide whether the search may run without a holdout and
 * how many features it accepts, so they must be set before that call. The holdout split and the
 * edge computation are also tested directly.
 */
#include "fit/virtual_feature_phase.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "data/bin_rows.hpp"
#include "data/binning.hpp"
#include "data/virtual_column.hpp"
#include "features/ltso_fixture.hpp"

namespace korvane {
namespace {

using testing_ltso::ScopedEnv;

// Row-major rows whose target is x0 - x1 plus a little noise.
struct Rows {
    std::vector<double> x, y;
    uint64_t n, f;
};
// Needs f of at least 2, since the target reads columns 0 and 1 of each row. All values of x are
// drawn before any noise, so a given seed, n and f repeat the same rows.
Rows planted_rows(uint64_t n, uint64_t f, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    Rows r{std::vector<double>(n * f), std::vector<double>(n), n, f};
    for (double& v : r.x) v = nd(rng);
    for (uint64_t i = 0; i < n; ++i) r.y[i] = r.x[i * f] - r.x[i * f + 1] + 0.05 * nd(rng);
    return r;
}

KorvaneModel ltso_model(const char* task = "regression") {
    KorvaneModel m;
    m.jit_ltso_enabled = true;
    m.task = task;
    m.seed = 0;
    return m;
}

TEST(VirtualFeaturePhase, HoldoutRows) {
    EXPECT_EQ(ltso_holdout_rows(0, 159), std::nullopt);
    const auto parts = ltso_holdout_rows(0, 160);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->eval.front(), 0u);  // h = 0 for row 0 with seed 0
    EXPECT_EQ(parts->train.size() + parts->eval.size(), 160u);
    // Over many seeds: a part below its minimum means no holdout at all.
    bool used = false, unused = false;
    for (uint64_t k = 0; k < 2000; ++k) {
        const uint64_t seed = k * 0x0083126E978D4FDFULL;  // seeds spread over the high bits too
        uint64_t eval = 0;
        // Recomputes the split independently: row i is held out when the high 32 bits of its mixed
        // value divide by 5. The unsigned arithmetic wraps modulo 2^64, which is well defined.
        for (uint64_t i = 0; i < 160; ++i) eval += ((seed + i * 0x5851F42D4C957F2DULL) >> 32) % 5 == 0;
        const auto p = ltso_holdout_rows(seed, 160);
        // At 160 rows the expected evaluation part is 160 / 5 = 32, right at the minimum, so both
        // outcomes occur among the seeds. With 31 evaluation rows there is no holdout; with 97,
        // only 63 remain to train on, which is also too few.
        if (eval < 32 || 160 - eval < 64) {
            EXPECT_EQ(p, std::nullopt) << seed;
            unused = true;
        } else {
            ASSERT_TRUE(p.has_value()) << seed;
            EXPECT_EQ(p->eval.size(), eval);
            used = true;
        }
    }
    EXPECT_TRUE(used && unused);
}

TEST(VirtualFeaturePhase, EdgesAreDistinctQuantiles) {
    std::vector<double> five;
    for (int i = 0; i < 100; ++i) five.push_back(i % 5);
    const std::vector<double> e = virtual_column_edges(five);
    EXPECT_EQ(e, (std::vector<double>{0, 1, 2, 3, 4}));
    std::vector<double> signs(64, -1.0);
    for (int i = 32; i < 64; ++i) signs[i] = 1.0;
    EXPECT_EQ(virtual_column_edges(signs), (std::vector<double>{-1, 1}));
    // A constant column still gets one edge rather than an empty list.
    EXPECT_EQ(virtual_column_edges(std::vector<double>(10, 1.0)), (std::vector<double>{1}));
    std::vector<double> many;
    for (int i = 0; i < 1000; ++i) many.push_back(i);
    EXPECT_EQ(virtual_column_edges(many).size(), 31u);
}

TEST(VirtualFeaturePhase, GatesLeaveEverythingUnchanged) {
    // Lets the search run without a holdout, so a missing evaluation part cannot be what leaves
    // these cases unchanged.
    ScopedEnv allow("KORVANE_LTSO_ALLOW_NO_EVAL", "1");
    const Rows r = planted_rows(400, 3, 3);
    struct Case { const char* task; std::vector<bool> cats; uint64_t width; bool enabled; };
    const Case cases[] = {
        {"poisson", {}, 3, true},       {"multiclass", {}, 3, true}, {"rank", {}, 3, true},
        {"regression", {}, 1, true},    {"regression", {}, 3, false},
        {"regression", {true, true, true}, 3, true},
    };
    for (const Case& c : cases) {
        KorvaneModel m = ltso_model(c.task);
        m.jit_ltso_enabled = c.enabled;
        m.cat_features = c.cats;
        std::vector<double> x;  // the first `width` columns
        // The stride 3 is the width of r, not c.width. At width 1 only column 0 is kept, which
        // leaves no second column to pair with.
        for (uint64_t i = 0; i < r.n; ++i)
            for (uint64_t f = 0; f < c.width; ++f) x.push_back(r.x[i * 3 + f]);
        BinnedData d = binned_data_new(x, r.n, c.width, 32, m.cat_features, 0);
        add_virtual_features(m, d, x, r.y, r.n, c.width, nullptr);
        EXPECT_EQ(d.n_features, c.width) << c.task;
        EXPECT_TRUE(d.virtual_defs.empty());
        EXPECT_EQ(m.cat_features, c.cats);
    }
    // A regression with the search on does register (the control of the table).
    KorvaneModel m = ltso_model();
    BinnedData d = binned_data_new(r.x, r.n, 3, 32, {}, 0);
    add_virtual_features(m, d, r.x, r.y, r.n, 3, nullptr);
    EXPECT_FALSE(d.virtual_defs.empty());
}

TEST(VirtualFeaturePhase, NoEvaluationPartBelowOneHundredSixtyRows) {
    const Rows r = planted_rows(159, 3, 4);
    KorvaneModel m = ltso_model();
    BinnedData d = binned_data_new(r.x, r.n, 3, 32, {}, 0);
    add_virtual_features(m, d, r.x, r.y, r.n, 3, nullptr);
    EXPECT_TRUE(d.virtual_defs.empty());
    // The same rows and the still unchanged d now register a feature, so the holdout requirement
    // alone stopped the first call.
    ScopedEnv allow("KORVANE_LTSO_ALLOW_NO_EVAL", "1");
    add_virtual_features(m, d, r.x, r.y, r.n, 3, nullptr);
    EXPECT_FALSE(d.virtual_defs.empty());
}

// Ten raw columns, two interaction columns, an evaluation set: one accepted
// feature becomes column 12 of both matrices.
TEST(VirtualFeaturePhase, RegistersAfterTheDerivedColumns) {
    // The cap of one feature makes the exact sizes and the column index 12 below hold; the debug
    // switch produces the line captured from stderr.
    ScopedEnv one("KORVANE_LTSO_NUMERIC_MAX_ACCEPT", "1"), debug("KORVANE_LTSO_DEBUG", "1");
    const Rows r = planted_rows(500, 10, 6), ev = planted_rows(200, 10, 7);
    KorvaneModel m = ltso_model();
    // Shorter than the ten columns on purpose: registration has to bring it to one flag per
    // column, 13 in the end.
    m.cat_features = {false, false};
    BinnedData d = binned_data_new(r.x, r.n, 10, 32, m.cat_features, 0);
    std::vector<std::vector<double>> inter(2, std::vector<double>(r.n));
    for (uint64_t i = 0; i < r.n; ++i) inter[0][i] = r.x[i * 10 + 2] * r.x[i * 10 + 3], inter[1][i] = r.x[i * 10 + 4];
    append_quantile_columns(d, inter, 32);
    // Appended columns count as raw here, which is why the first virtual id is 12 although the raw
    // matrix passed below has only 10 columns.
    ASSERT_EQ(d.n_raw_features, 12u);
    EvalSet e;
    e.n_rows = ev.n;
    e.y = ev.y;
    e.raw_x = ev.x;
    e.bins.assign(12 * ev.n, 0);
    e.lookup_bins.assign(12 * ev.n, 0);
    ::testing::internal::CaptureStderr();
    add_virtual_features(m, d, r.x, r.y, r.n, 10, &e);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.n_features, 13u);
    EXPECT_EQ(d.virtual_first_id, 12u);
    EXPECT_EQ(d.n_raw_features, 12u);
    EXPECT_EQ(m.cat_features.size(), 13u);
    EXPECT_EQ(e.bins.size(), 13u * ev.n);
    EXPECT_EQ(e.lookup_bins.size(), 13u * ev.n);
    ASSERT_EQ(d.virtual_defs.size(), 1u);
    EXPECT_EQ(d.virtual_defs[0].index(), 2u);  // the planted difference
    EXPECT_NE(err.find("[LTSO] registered 1 virtual features (raw 10 -> n_features 13)\n"), std::string::npos) << err;
    // The training column is the definition's value binned with its own edges.
    for (uint64_t i = 0; i < r.n; ++i) {
        const double v = r.x[i * 10] - r.x[i * 10 + 1];
        // The pair may be stored in either order. For x0 = 1.5 and x1 = 0.5, i == 0 gives 1.0, and
        // the reverse order gives -1.0, which falls in a different place among the edges.
        const double sign = std::get<vf::Diff>(d.virtual_defs[0]).i == 0 ? 1.0 : -1.0;
        // Bins are stored column after column, so column 12 starts at 12 * 500 = 6000.
        ASSERT_EQ(d.bin_indices[12 * r.n + i], virtual_value_bin(sign * v, d.bin_edges[12])) << i;
    }
}

TEST(VirtualFeaturePhase, HoldoutColumnsCoverEveryTrainingRow) {
    ScopedEnv one("KORVANE_LTSO_NUMERIC_MAX_ACCEPT", "1");
    Rows r = planted_rows(400, 3, 8);
    // Row 5, column 0. The target was computed earlier and stays finite, so only the input is
    // missing.
    r.x[5 * 3] = std::nan("");  // a missing input gives a missing bin
    KorvaneModel m = ltso_model();
    BinnedData d = binned_data_new(r.x, r.n, 3, 32, {}, 0);
    add_virtual_features(m, d, r.x, r.y, r.n, 3, nullptr);
    ASSERT_EQ(d.virtual_defs.size(), 1u);
    // Four columns of 400 bins: the new column has a bin for held-out rows as well as for those
    // searched on.
    EXPECT_EQ(d.bin_indices.size(), 4u * r.n);
    EXPECT_EQ(d.bin_indices[3 * r.n + 5], MISSING_BIN);
    EXPECT_TRUE(d.feature_has_missing[3]);
    EXPECT_EQ(d.feature_non_missing_count[3], r.n - 1);
}

}  // namespace
}  // namespace korvane
