/*
 * Checks how a row's values in the chosen columns become one 64-bit key. Values are rounded to
 * integers, saturated to the signed range and hashed in tuple order; a non-finite value makes the
 * whole key CFE_MISSING_KEY. Packing gathers the columns in use into a smaller matrix and must not
 * change a key. KeyIndex, tested last, numbers keys in order of first insertion.
 */
#include "encode/cfe_tuple_keys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "encode/key_index.hpp"

namespace korvane {
namespace {

TEST(CfeTupleKeys, KeysOfKnownRows) {
    struct Case {
        const char* name;
        std::vector<double> row;
        std::vector<uint64_t> tuple;
        int64_t key;
    };
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // Fixed numbers pin the hash itself, so a change to it shows here. (3, 5) and (5, 3) differ,
    // so column order counts.
    const Case cases[] = {
        {"3.0", {3.0}, {0}, 897516580932769398},
        {"(3, 5)", {3.0, 5.0}, {0, 1}, static_cast<int64_t>(9141879032555986712ull)},
        {"(5, 3)", {3.0, 5.0}, {1, 0}, 7133311464523039637},
        {"-1.0", {-1.0}, {0}, 8226164358251975597},
        {"empty tuple", {3.0}, {}, 683565275},
        {"2.5 rounds away from zero", {2.5}, {0}, 897516580932769398},
        {"NaN", {nan}, {0}, CFE_MISSING_KEY},
        {"+inf in a pair", {3.0, inf}, {0, 1}, CFE_MISSING_KEY},
        {"-inf first stops the tuple", {-inf, 3.0}, {0, 1}, CFE_MISSING_KEY},
    };
    for (const Case& c : cases) {
        const std::vector<int64_t> keys = cfe_tuple_keys(c.row, 1, c.row.size(), c.tuple);
        ASSERT_EQ(keys.size(), 1u) << c.name;
        EXPECT_EQ(keys[0], c.key) << c.name;
    }
}

TEST(CfeTupleKeys, ValuesRoundingToOneIntegerShareAKey) {
    const std::vector<double> x = {0.4, -0.4, 0.0, 2.6, 3.0, 3.4, 1e300, 9.3e18};
    const std::vector<uint64_t> col = {0};
    const std::vector<int64_t> k = cfe_tuple_keys(x, x.size(), 1, col);
    EXPECT_EQ(k[0], k[2]);
    EXPECT_EQ(k[1], k[2]);
    EXPECT_EQ(k[3], k[4]);
    EXPECT_EQ(k[5], k[4]);
    EXPECT_EQ(k[6], k[7]);  // both saturate at the largest signed value
    EXPECT_NE(k[2], k[4]);
    for (int64_t key : k) EXPECT_GE(key, 0);
}

TEST(CfeTupleKeys, PackedColumnsGiveTheSameKeys) {
    const uint64_t n = 5, c = 6;
    std::vector<double> x(n * c);
    for (uint64_t i = 0; i < x.size(); ++i) x[i] = double((i * 7) % 11) - 3.0;
    // Non-finite values, halves, and values past the signed range.
    x[2 * c + 4] = std::nan("");
    x[3 * c + 1] = std::numeric_limits<double>::infinity();
    x[0 * c + 5] = -2.5;
    x[1 * c + 5] = 1e300;
    x[4 * c + 4] = -1e19;
    const std::vector<std::vector<uint64_t>> tuples = {{4}, {4, 1}, {1, 4, 5}, {5}};
    // The special values above sit in columns 1, 4 and 5, the ones the tuples use, so they pass
    // through packing. Columns come out ascending without duplicates, and a tuple keeps its own
    // order when renumbered: {4, 1} becomes {1, 0}.
    const PackedTupleRows p = pack_tuple_columns(x, n, c, tuples);
    EXPECT_EQ(p.columns, (std::vector<uint64_t>{1, 4, 5}));
    EXPECT_EQ(p.tuples, (std::vector<std::vector<uint64_t>>{{1}, {1, 0}, {0, 1, 2}, {2}}));
    for (std::size_t t = 0; t < tuples.size(); ++t)
        EXPECT_EQ(cfe_row_keys(p.rows(n), p.tuples[t]), cfe_tuple_keys(x, n, c, tuples[t])) << t;
    // Raw rows key as cfe_tuple_keys.
    EXPECT_EQ(cfe_row_keys(CfeRows{x, n, c}, tuples[2]), cfe_tuple_keys(x, n, c, tuples[2]));
}

TEST(KeyIndex, NumbersKeysByFirstInsertionAndGrows) {
    KeyIndex index(2);
    for (int64_t i = 0; i < 1000; ++i) EXPECT_EQ(index.insert(i * 7919 - 3000), uint32_t(i));
    for (int64_t i = 0; i < 1000; ++i) EXPECT_EQ(index.find(i * 7919 - 3000), uint32_t(i));
    // -3000 is the key of i = 0, so inserting it again returns 0 and adds nothing. 1 was not
    // inserted, as 3001 is not a multiple of 7919.
    EXPECT_EQ(index.insert(-3000), 0u);
    EXPECT_EQ(index.find(1), KeyIndex::NONE);
    EXPECT_EQ(index.size(), 1000u);
}

}  // namespace
}  // namespace korvane
