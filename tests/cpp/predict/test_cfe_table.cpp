/*
 * Checks a table from integer keys to a count and a list of sums. Construction from a list puts
 * the keys in order, while append throws unless each key exceeds the last. An absent key makes at
 * throw and find return npos.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "predict/cfe_table.hpp"

using korvane::CfeEntry;
using korvane::CfeTable;

namespace {

std::vector<double> sums_at(const CfeTable& t, int64_t key) {
    const auto s = t.at(key).sums;
    return {s.begin(), s.end()};
}

}  // namespace

TEST(CfeTable, EntriesInAnyOrderComeOutByKeyAndALaterDuplicateWins) {
    const CfeTable t = {{5, CfeEntry{1.0, {0.5}}}, {-3, CfeEntry{2.0, {1.5}}}, {5, CfeEntry{4.0, {2.5}}}};
    ASSERT_EQ(t.size(), 2u);
    std::vector<int64_t> keys;
    for (const auto& [key, entry] : t) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<int64_t>{-3, 5}));
    EXPECT_EQ(t.at(5).count, 4.0);
    EXPECT_EQ(sums_at(t, 5), std::vector<double>{2.5});
    // Key 4 falls between the stored -3 and 5, so landing on the next larger key must not count as
    // a match.
    EXPECT_EQ(t.find(4), CfeTable::npos);
    EXPECT_THROW(t.at(4), std::out_of_range);
}

TEST(CfeTable, EntriesOfDifferentWidthsKeepTheirOwnSums) {
    // A file may hold an entry with too few or too many sums; each must read
    // back as written so the checks can name it.
    CfeTable t;
    // Two entries of equal width come first, so the change of width at key 3 must leave their sums
    // intact.
    t.append(1, 1.0, std::vector<double>{0.1, 0.2});
    t.append(2, 2.0, std::vector<double>{0.3, 0.4});
    t.append(3, 3.0, std::vector<double>{0.5});
    t.append(4, 4.0, std::vector<double>{0.6, 0.7, 0.8});
    t.append(5, 5.0, std::vector<double>{});
    EXPECT_EQ(sums_at(t, 1), (std::vector<double>{0.1, 0.2}));
    EXPECT_EQ(sums_at(t, 2), (std::vector<double>{0.3, 0.4}));
    EXPECT_EQ(sums_at(t, 3), std::vector<double>{0.5});
    EXPECT_EQ(sums_at(t, 4), (std::vector<double>{0.6, 0.7, 0.8}));
    EXPECT_TRUE(sums_at(t, 5).empty());
    EXPECT_EQ(t.at(4).count, 4.0);
}

TEST(CfeTable, AppendRefusesAKeyOutOfOrder) {
    CfeTable t;
    t.append(7, 1.0, std::vector<double>{1.0});
    EXPECT_THROW(t.append(7, 1.0, std::vector<double>{1.0}), std::logic_error);
    EXPECT_THROW(t.append(-1, 1.0, std::vector<double>{1.0}), std::logic_error);
    // After clear the refused key -1 is accepted, and with two sums where the old entry had one.
    t.clear();
    EXPECT_TRUE(t.empty());
    t.append(-1, 1.0, std::vector<double>{1.0, 2.0});
    EXPECT_EQ(sums_at(t, -1), (std::vector<double>{1.0, 2.0}));
}
