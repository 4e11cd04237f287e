#include "split/feature_pressure.hpp"
#include "split/cyclic_partner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "data/binning.hpp"
#include "platform/parallel.hpp"

using korvane::BinnedData;

namespace {

struct Columns {
    BinnedData data;
    std::vector<double> g, h;
};

// n rows of `features` uniform columns; the gradient is -target, with
// target = 2 * x0 + 3 * (x1 > 0) * (x2 > 0) + noise.
Columns make_columns(uint64_t n, uint64_t features, uint64_t seed, double noise = 0.1) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> nd;
    std::vector<double> x(n * features);
    for (double& v : x) v = u(rng);
    Columns c;
    c.g.resize(n);
    c.h.assign(n, 1.0);
    for (uint64_t i = 0; i < n; ++i) {
        const double* row = &x[i * features];
        const double target = 2.0 * row[0] + (features > 2 && row[1] > 0 && row[2] > 0 ? 3.0 : 0.0);
        c.g[i] = -(target + noise * nd(rng));
    }
    c.data = korvane::binned_data_new(x, n, features, 16, {}, 0);
    return c;
}

}  // namespace

TEST(FeaturePressure, HalvesOfFeatureZero) {
    const std::vector<uint32_t> expected = {0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0};
    for (uint64_t i = 0; i < expected.size(); ++i) EXPECT_EQ(korvane::pressure_half(i, 0), expected[i]) << i;
}

TEST(FeaturePressure, PlainGainAndItsDiscounts) {
    Columns c = make_columns(400, 3, 1);
    // Without pessimism the pressure is the plain gain of splitting every bin apart.
    std::vector<double> G(16, 0.0), H(16, 0.0);
    double gt = 0, ht = 0;
    for (uint64_t i = 0; i < 400; ++i) {
        G[c.data.bin_indices[i]] += c.g[i];
        H[c.data.bin_indices[i]] += 1.0;
        gt += c.g[i];
        ht += 1.0;
    }
    double s = -gt * gt / (2.0 + ht);
    for (int b = 0; b < 16; ++b)
        if (H[b] > 0) s += G[b] * G[b] / (2.0 + H[b]);
    EXPECT_NEAR(korvane::feature_pressure(c.data, 0, c.g, c.h, 0.0, 2.0), s, 1e-9 * s);
    // A signal both halves show keeps most of its pressure under pessimism;
    // a column of pure noise loses more of its (small) pressure.
    const double strong = korvane::feature_pressure(c.data, 0, c.g, c.h, 0.5, 2.0);
    EXPECT_GT(strong, 0.5 * s);
    EXPECT_LE(strong, s);
    Columns noise = make_columns(400, 1, 2, 1.0);
    for (double& g : noise.g) g = std::sin(g * 1e3);  // no relation to the column
    const double plain = korvane::feature_pressure(noise.data, 0, noise.g, noise.h, 0.0, 1.0);
    const double pess = korvane::feature_pressure(noise.data, 0, noise.g, noise.h, 0.5, 1.0);
    EXPECT_LT(pess, 0.9 * plain);
    // Below 64 rows the halves are not tested.
    Columns few = make_columns(63, 1, 3);
    EXPECT_EQ(korvane::feature_pressure(few.data, 0, few.g, few.h, 0.5, 1.0),
              korvane::feature_pressure(few.data, 0, few.g, few.h, 0.0, 1.0));
}

TEST(FeaturePressure, ZeroCases) {
    Columns c = make_columns(200, 2, 4);
    // A constant column has a single bin.
    std::vector<double> x(200, 1.0);
    BinnedData constant = korvane::binned_data_new(x, 200, 1, 16, {}, 0);
    EXPECT_EQ(korvane::feature_pressure(constant, 0, c.g, c.h, 0.0, 1.0), 0.0);
    EXPECT_EQ(korvane::feature_pressure(c.data, 2, c.g, c.h, 0.0, 1.0), 0.0);  // past the columns
    // A column of missing values has no hessian at all.
    std::vector<double> nan(200, std::nan(""));
    BinnedData missing = korvane::binned_data_new(nan, 200, 1, 16, {}, 0);
    EXPECT_EQ(korvane::feature_pressure(missing, 0, c.g, c.h, 0.0, 1.0), 0.0);
}

TEST(FeaturePressure, AllColumnsDoNotDependOnTheThreadCount) {
    Columns c = make_columns(40000, 8, 5);
    std::vector<double> one;
    {
        korvane::platform::PoolScope pool(1);
        one = korvane::feature_pressures(c.data, c.g, c.h, 0.3, 1.0);
    }
    korvane::platform::PoolScope pool(8);
    EXPECT_EQ(korvane::feature_pressures(c.data, c.g, c.h, 0.3, 1.0), one);
    for (uint64_t f = 0; f < 8; ++f)
        EXPECT_EQ(one[f], korvane::feature_pressure(c.data, f, c.g, c.h, 0.3, 1.0));
}

TEST(CyclicPartner, FindsThePureInteraction) {
    Columns c = make_columns(2000, 4, 6);
    korvane::PartnerSettings s;
    // x1 and x2 interact; x0 acts alone, so it has no partner beyond noise.
    EXPECT_EQ(korvane::select_cyclic_partners(s, c.data, 1, c.g, c.h, 1.0), 2u);
    EXPECT_EQ(korvane::select_cyclic_partners(s, c.data, 2, c.g, c.h, 1.0), 1u);
    // A ratio of f's own pressure the interaction cannot beat: no partner.
    s.min_pressure_ratio = 10.0;
    EXPECT_EQ(korvane::select_cyclic_partners(s, c.data, 1, c.g, c.h, 1.0), std::nullopt);
    EXPECT_EQ(korvane::select_cyclic_partners(korvane::PartnerSettings{}, c.data, 4, c.g, c.h, 1.0), std::nullopt);
}

TEST(CyclicPartner, GridIsClampedAndCategoricalColumnsNeverPartner) {
    Columns c = make_columns(2000, 4, 7);
    // Grid sizes 0, 1 and 2 all give a 2 x 2 grid, 100 gives 32 x 32.
    const double two = korvane::partner_score(c.data, 1, 2, c.g, c.h, 1.0, 2);
    EXPECT_GT(two, 0.0);
    EXPECT_EQ(korvane::partner_score(c.data, 1, 2, c.g, c.h, 1.0, 0), two);
    EXPECT_EQ(korvane::partner_score(c.data, 1, 2, c.g, c.h, 1.0, 1), two);
    EXPECT_EQ(korvane::partner_score(c.data, 1, 2, c.g, c.h, 1.0, 100),
              korvane::partner_score(c.data, 1, 2, c.g, c.h, 1.0, 32));
    EXPECT_NE(korvane::partner_score(c.data, 1, 2, c.g, c.h, 1.0, 32), two);
    // The same interaction through a categorical column scores 0.
    c.data.is_categorical[2] = true;
    EXPECT_EQ(korvane::partner_score(c.data, 1, 2, c.g, c.h, 1.0, 8), 0.0);
    EXPECT_NE(korvane::select_cyclic_partners(korvane::PartnerSettings{}, c.data, 1, c.g, c.h, 1.0), 2u);
}
