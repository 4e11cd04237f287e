#include "grow/node_steps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "data/binned_data.hpp"
#include "platform/parallel.hpp"

namespace korvane {
namespace {

// The id check against the smallest of the gradients, the hessians and the
// data's rows, on lists short enough to check inline and long enough to be
// split over the pool, with the offending id first, in the middle or last.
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

}  // namespace
}  // namespace korvane
