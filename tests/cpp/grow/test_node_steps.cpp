#include "grow/node_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/poisson_leaf_value.hpp"
#include "platform/parallel.hpp"
#include "split/histogram.hpp"

namespace korvane {
namespace {

// The id check against the smallest of the gradients, the hessians and the
// data's rows, on lists short enough to check inline and long enough to be
// split over the pool, with the offending id first, in the middle or last.
TEST(NodeValue, PoissonUpwardStepsStopAtTheMinimum) {
    struct Case {
        const char* name;
        double G, H;
        uint64_t n;
        double l1;
    };
    // G = sum(mu - y), H = sum(mu): counts far above the mean, near it, and below it.
    const Case cases[] = {{"far below the counts", -95.0, 5.0, 50, 0.0},
                          {"near the counts", -2.0, 20.0, 20, 0.0},
                          {"with an l1 threshold", -95.0, 5.0, 50, 1.5},
                          {"above the counts", 8.0, 20.0, 20, 0.0}};
    for (const Case& c : cases) {
        const double ridge = 1.0 + 1.0 / std::sqrt(double(c.n));
        const double newton = node_value(c.G, c.H, c.n, 1.0, c.l1);
        const double v = node_value(c.G, c.H, c.n, 1.0, c.l1, true);
        EXPECT_EQ(v, poisson_leaf_value(newton, c.G, c.H, ridge, c.l1)) << c.name;
        if (newton <= 0.0) {
            EXPECT_EQ(v, newton) << c.name;  // a downward step falls short of the minimum: kept
        } else {
            EXPECT_LE(v, newton) << c.name;
            // The minimum of H e^v - (H - G - l1) v + ridge v^2 / 2: its slope is 0 there.
            EXPECT_NEAR(c.H * std::exp(v) - (c.H - c.G - c.l1) + ridge * v, 0.0, 1e-9) << c.name;
        }
    }
    // 19 counts over a mean of 1 (95 over 5): the Newton step is several times the minimum.
    EXPECT_GT(node_value(-95.0, 5.0, 50, 1.0, 0.0), 4.0 * node_value(-95.0, 5.0, 50, 1.0, 0.0, true));
}

TEST(CheckRowIds, RefusesAnIdPastTheShortestArray) {
    const uint64_t n = 400000;
    BinnedData data;
    data.n_rows = n;
    const std::vector<double> full(n, 0.0), short_one(n - 5, 0.0);
    struct Case {
        uint64_t list_size;
        uint64_t bad_at;  // position of an id past the limit, or list_size for none
        bool short_hess;
        bool throws;
    };
    const Case cases[] = {
        {1000, 1000, false, false}, {1000, 0, false, true},        {1000, 999, false, true},
        {n, n, false, false},       {n, 0, false, true},           {n, n / 2, false, true},
        {n, n - 1, false, true},    {n, n, true, true},            {n - 5, n - 5, true, false},
    };
    for (std::size_t threads : {1u, 4u}) {
        platform::PoolScope pool(threads);
        for (const Case& c : cases) {
            std::vector<uint32_t> rows(c.list_size);
            std::iota(rows.begin(), rows.end(), 0u);
            if (c.bad_at < c.list_size) rows[c.bad_at] = static_cast<uint32_t>(n);
            const std::vector<double>& hess = c.short_hess ? short_one : full;
            if (c.throws)
                EXPECT_THROW(check_row_ids(rows, full, hess, data), std::logic_error)
                    << c.list_size << " " << c.bad_at << " threads " << threads;
            else
                EXPECT_NO_THROW(check_row_ids(rows, full, hess, data)) << c.list_size << " threads " << threads;
        }
    }
    EXPECT_NO_THROW(check_row_ids({}, {}, {}, BinnedData{}));
}

// Bit-identical to node_sums on lists of every remainder modulo four around
// the side-by-side threshold, in row order, shuffled and with the last two
// swapped, on values whose sum rounds differently in another order; the
// copy is the list, and it lists its positions only in row order.
TEST(CopyRowsWithSums, EqualsNodeSumsBitForBitAndCopiesTheRows) {
    const std::size_t n = 300007;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> grad(n), hess(n);
    for (std::size_t i = 0; i < n; ++i) {
        grad[i] = u(rng) * (i % 7 == 0 ? 1e8 : 1.0);
        hess[i] = 1.0 + u(rng) * 1e-9;
    }
    for (std::size_t threads : {1u, 2u, 8u}) {
        platform::PoolScope pool(threads);
        for (std::size_t len : {std::size_t{0}, std::size_t{3}, std::size_t{131071}, std::size_t{131072},
                                std::size_t{131073}, std::size_t{200002}, n}) {
            // In order, shuffled, and in order but for the last two rows.
            for (int order : {0, 1, 2}) {
                std::vector<uint32_t> rows(len);
                std::iota(rows.begin(), rows.end(), 0u);
                if (order == 1) std::shuffle(rows.begin(), rows.end(), rng);
                if (order == 2 && len >= 2) std::swap(rows[len - 2], rows[len - 1]);
                bool listed = true;
                for (std::size_t i = 0; i < len; ++i) listed = listed && rows[i] == i;
                std::vector<uint32_t> copy(len, 7u);
                const auto [G, H] = node_sums(grad, hess, rows);
                const CopiedRows got = copy_rows_with_sums(grad, hess, rows, n, copy);
                EXPECT_EQ(std::memcmp(&G, &got.grad_sum, sizeof G), 0) << len << " " << order << " " << threads;
                EXPECT_EQ(std::memcmp(&H, &got.hess_sum, sizeof H), 0) << len << " " << order << " " << threads;
                EXPECT_EQ(copy, rows) << len << " " << order << " " << threads;
                EXPECT_EQ(got.lists_positions, listed) << len << " " << order << " " << threads;
            }
        }
    }
}

// The id check of the copy: an id past the gradients, the hessians or the
// data's rows, first, in the middle or last, on short and long lists.
TEST(CopyRowsWithSums, RefusesAnIdPastTheShortestArray) {
    const uint32_t n = 300000;
    const std::vector<double> full(n, 1.0), short_one(n - 5, 1.0);
    struct Case {
        std::size_t list_size;
        std::size_t bad_at;  // position of the id n - 5, or list_size for none
        bool short_hess;
        uint64_t data_rows;
        bool throws;
    };
    const Case cases[] = {
        {1000, 1000, false, n, false},       {1000, 0, true, n, true},           {1000, 999, true, n, true},
        {1000, 500, false, n - 5, true},     {1000, 500, false, n - 4, false},   {250000, 250000, false, n, false},
        {250000, 0, true, n, true},          {250000, 125000, false, n - 5, true}, {250000, 249999, true, n, true},
        {250000, 249998, false, n - 4, false},
    };
    for (std::size_t threads : {1u, 4u}) {
        platform::PoolScope pool(threads);
        for (const Case& c : cases) {
            std::vector<uint32_t> rows(c.list_size);
            std::iota(rows.begin(), rows.end(), 0u);
            if (c.bad_at < c.list_size) rows[c.bad_at] = n - 5;
            std::vector<uint32_t> copy(c.list_size);
            const std::vector<double>& hess = c.short_hess ? short_one : full;
            if (c.throws)
                EXPECT_THROW(copy_rows_with_sums(full, hess, rows, c.data_rows, copy), std::logic_error)
                    << c.list_size << " " << c.bad_at << " threads " << threads;
            else
                EXPECT_NO_THROW(copy_rows_with_sums(full, hess, rows, c.data_rows, copy))
                    << c.list_size << " " << c.bad_at << " threads " << threads;
        }
    }
}

}  // namespace
}  // namespace korvane
