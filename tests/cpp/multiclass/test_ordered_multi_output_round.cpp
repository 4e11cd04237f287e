#include <gtest/gtest.h>

#include <vector>

#include "model/model_record.hpp"
#include "multiclass/ordered_multi_output_round.hpp"

namespace korvane {
namespace {

std::vector<uint32_t> complement(uint32_t first, uint32_t n) {
    std::vector<uint32_t> rows(n);
    for (uint32_t i = 0; i < n; ++i) rows[i] = first + i;
    return rows;
}

// Antithetic samples of a bucket: windows of one shuffled copy of the
// complement, k = 5 of 10 rows at rate 0.5, starting at 0, 3 and 6 for
// T = 3 and wrapping around.
TEST(OrderedMultiOutputRound, AntitheticWindowsOfTheComplement) {
    KorvaneModel m;
    m.subsample_rate = 0.5;
    m.use_bootstrap = false;
    m.antithetic_subtrees = true;
    const std::vector<uint32_t> R = complement(100, 10);
    platform::Rng rng(7), replay(7);
    const auto samples = bucket_structure_samples(m, rng, R, 3);
    std::vector<uint32_t> perm = R;
    replay.shuffle(std::span<uint32_t>(perm));
    ASSERT_EQ(samples.size(), 3u);
    const uint64_t starts[3] = {0, 3, 6};
    for (uint64_t j = 0; j < 3; ++j) {
        ASSERT_EQ(samples[j].size(), 5u);
        for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(samples[j][i], perm[(starts[j] + i) % 10]) << j << " " << i;
    }
    // The generator moved by exactly the shuffle.
    EXPECT_EQ(rng.next_u64(), replay.next_u64());
}

// Without draws: every structure takes the whole complement in its order;
// an empty complement gives empty samples in every variant.
TEST(OrderedMultiOutputRound, WholeAndEmptyComplements) {
    struct Case {
        double rate;
        bool bootstrap, antithetic;
        uint64_t T;
    };
    for (const Case& cs : {Case{1.0, false, false, 3}, Case{1.5, false, true, 2}, Case{1.0, false, false, 1}}) {
        KorvaneModel m;
        m.subsample_rate = cs.rate;
        m.use_bootstrap = cs.bootstrap;
        m.antithetic_subtrees = cs.antithetic;
        platform::Rng rng(3), untouched(3);
        const std::vector<uint32_t> R = complement(40, 9);
        const auto samples = bucket_structure_samples(m, rng, R, cs.T);
        ASSERT_EQ(samples.size(), cs.T);
        for (const auto& s : samples) EXPECT_EQ(s, R);
        EXPECT_EQ(rng.next_u64(), untouched.next_u64());
    }
    for (const Case& cs : {Case{0.5, false, true, 3}, Case{0.5, true, false, 2}, Case{0.5, false, false, 1}}) {
        KorvaneModel m;
        m.subsample_rate = cs.rate;
        m.use_bootstrap = cs.bootstrap;
        m.antithetic_subtrees = cs.antithetic;
        platform::Rng rng(3);
        const auto samples = bucket_structure_samples(m, rng, {}, cs.T);
        ASSERT_EQ(samples.size(), cs.T);
        for (const auto& s : samples) EXPECT_TRUE(s.empty());
    }
}

}  // namespace
}  // namespace korvane
