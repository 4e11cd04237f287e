#include "encode/key_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace korvane {
namespace {

constexpr int64_t SKIP = std::numeric_limits<int64_t>::min();

// The runs a stable comparison sort gives.
KeyRuns reference_runs(const std::vector<int64_t>& keys) {
    std::vector<std::pair<int64_t, uint32_t>> pairs;
    for (std::size_t r = 0; r < keys.size(); ++r)
        if (keys[r] != SKIP) pairs.emplace_back(keys[r], uint32_t(r));
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    KeyRuns out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i == 0 || pairs[i].first != pairs[i - 1].first) {
            out.starts.push_back(uint32_t(i));
            out.keys.push_back(pairs[i].first);
        }
        out.rows.push_back(pairs[i].second);
    }
    out.starts.push_back(uint32_t(pairs.size()));
    return out;
}

TEST(KeyRuns, MatchStableSortOfKeys) {
    std::mt19937_64 rng(3);
    // Draws one of `levels` spread keys per row (a tenth skipped), or with
    // `clustered` keys that share their top bits, so stretches run long.
    auto draw = [&](std::size_t n, uint64_t levels, bool clustered) {
        std::vector<int64_t> pool(levels);
        for (uint64_t i = 0; i < levels; ++i)
            pool[i] = clustered ? int64_t(0x4000000000000000ll + int64_t(rng() % (1u << 20)))
                                : int64_t(rng() >> 1) - (i % 3 == 0 ? int64_t(1) << 62 : 0);
        std::vector<int64_t> keys(n);
        for (auto& k : keys) k = rng() % 10 == 0 ? SKIP : pool[rng() % levels];
        return keys;
    };
    // Spread keys with long stretches of frequent ones: every third row
    // `hot`, and rows of `hot + 1` only after all rows of `hot` in the first
    // half (a stretch already in order holding two keys), then mixed in
    // the second half (a stretch out of order).
    auto with_frequent = [&](std::size_t n, int64_t hot) {
        std::vector<int64_t> keys = draw(n, 200000, false);
        for (std::size_t r = 0; r < n; r += 3) keys[r] = r < n / 4 ? hot : r < n / 2 ? hot + 1 : hot + int64_t(r % 2);
        return keys;
    };
    struct Case {
        const char* name;
        std::vector<int64_t> keys;
    };
    const Case cases[] = {
        {"empty", {}},
        {"all skipped", {SKIP, SKIP}},
        {"few keys, negative ones among them", draw(5000, 40, false)},
        {"many keys, mostly a row each", draw(60000, 200000, false)},
        {"many keys, repeated", draw(80000, 30000, false)},
        {"many keys sharing their top bits", draw(50000, 40000, true)},
        {"many keys, a few of them frequent", with_frequent(90000, 0x123456789abll)},
        {"many keys, a frequent negative one", with_frequent(90000, -77)},
        {"extremes", {std::numeric_limits<int64_t>::max(), 0, -1, std::numeric_limits<int64_t>::min() + 1, 0, -1}},
    };
    for (const Case& c : cases) {
        const KeyRuns got = sort_rows_by_key(c.keys, SKIP), want = reference_runs(c.keys);
        EXPECT_EQ(got.keys, want.keys) << c.name;
        EXPECT_EQ(got.starts, want.starts) << c.name;
        EXPECT_EQ(got.rows, want.rows) << c.name;
    }
}

TEST(KeyRuns, RunViewsTheRowsOfOneKey) {
    const std::vector<int64_t> keys = {7, 3, 7, SKIP, 3, 7};
    const KeyRuns runs = sort_rows_by_key(keys, SKIP);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>(runs.run(0).begin(), runs.run(0).end()), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(std::vector<uint32_t>(runs.run(1).begin(), runs.run(1).end()), (std::vector<uint32_t>{0, 2, 5}));
}

}  // namespace
}  // namespace korvane
