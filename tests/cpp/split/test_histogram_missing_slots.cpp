// Nodes whose columns have missing entries, built from the one-byte
// row-major copy (missing entries in a slot of their own), or from the
// escaped copy where 256 slots leave them no byte (bin 255 and missing
// summed again apart): every sum must be the per-feature path's bit for
// bit, since both add each slot's rows in list order over the whole node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <initializer_list>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "data/binned_fixture.hpp"
#include "platform/parallel.hpp"
#include "split/histogram.hpp"

namespace korvane {
namespace {

using testing::ColumnSpec;
using testing::make_binned;

// Columns as a binned data set with missing values has them: most lose
// 2 % of their entries; one has 256 bins and none missing (its top bin is
// the byte the missing mark takes in other columns), one is categorical,
// one has two bins, one (with `sparse`) loses two thirds. With `escape`
// most columns and the categorical one have 256 slots beside their missing
// entries (the escaped copy), the others keep fewer.
std::vector<ColumnSpec> nan_columns(size_t k, bool sparse, bool escape = false) {
    std::vector<ColumnSpec> cols;
    for (size_t c = 0; c < k; ++c) {
        ColumnSpec col{escape ? 256u : 255u, false, 0.02};
        if (c % 7 == 1) col = ColumnSpec{256, false, 0.0};
        if (c % 7 == 2) col = ColumnSpec{escape ? 256u : 6u, true, 0.05};
        if (c % 7 == 3) col = ColumnSpec{2, false, 0.02};
        if (c % 7 == 4) col.n_bins = 40;
        cols.push_back(col);
    }
    if (sparse) cols[0].missing_rate = 0.65;
    return cols;
}

// The one-byte copy the road reads.
bool has_byte_copy(const BinnedData& d, bool escape) {
    return escape ? !d.row_major_bins.narrow() && d.row_major_bins.escaped() : d.row_major_bins.narrow();
}

uint64_t largest_slot_count_of(const BinnedData& d) {
    uint64_t s = 1;
    for (uint64_t f = 0; f < d.n_features; ++f) s = std::max(s, feature_slot_count(d, f));
    return s;
}

// The data without its row-major copy: every node takes the per-feature
// path, the builder the missing-slot passes must equal.
BinnedData per_feature_twin(const BinnedData& d) {
    BinnedData twin = d;
    twin.row_major_bins.clear();
    return twin;
}

void expect_same_bits(const NodeHistogram& a, const NodeHistogram& b, const BinnedData& data,
                      const std::vector<uint64_t>& features, const std::string& where) {
    for (size_t c = 0; c < features.size(); ++c) {
        const size_t at = a.column_start(c), bt = b.column_start(c);
        for (size_t bin = 0; bin < feature_slot_count(data, features[c]); ++bin) {
            ASSERT_EQ(std::bit_cast<uint64_t>(a.grad[at + bin]), std::bit_cast<uint64_t>(b.grad[bt + bin]))
                << where << " column " << c << " bin " << bin;
            ASSERT_EQ(std::bit_cast<uint64_t>(a.hess[at + bin]), std::bit_cast<uint64_t>(b.hess[bt + bin]))
                << where << " column " << c << " bin " << bin;
        }
        ASSERT_EQ(std::bit_cast<uint64_t>(a.missing_grad[c]), std::bit_cast<uint64_t>(b.missing_grad[c]))
            << where << " column " << c;
        ASSERT_EQ(std::bit_cast<uint64_t>(a.missing_hess[c]), std::bit_cast<uint64_t>(b.missing_hess[c]))
            << where << " column " << c;
    }
}

std::vector<uint32_t> node_rows(const std::string& kind, uint64_t n_rows, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> all(n_rows);
    std::iota(all.begin(), all.end(), 0u);
    std::vector<uint32_t> out;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (kind == "all") return all;
    if (kind == "all_but_last") return std::vector<uint32_t>(all.begin(), all.end() - 1);
    if (kind == "empty") return out;
    if (kind == "bootstrap") {
        // Drawn with replacement: a row may come twice.
        std::uniform_int_distribution<uint32_t> pick(0, uint32_t(n_rows - 1));
        for (uint64_t i = 0; i < n_rows * 3 / 5; ++i) out.push_back(pick(rng));
        std::sort(out.begin(), out.end());
        return out;
    }
    for (uint32_t r : all)
        if (u(rng) < 0.6) out.push_back(r);
    if (kind == "shuffled") std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// A shuffled order cut into consecutive lists of the given sizes, each
// list's rows then sorted.
std::vector<std::vector<uint32_t>> sorted_lists(const std::vector<uint32_t>& order,
                                                std::initializer_list<size_t> sizes) {
    std::vector<std::vector<uint32_t>> lists;
    size_t at = 0;
    for (size_t n : sizes) {
        lists.emplace_back(order.begin() + at, order.begin() + at + n);
        std::sort(lists.back().begin(), lists.back().end());
        at += n;
    }
    return lists;
}

// A result and a sibling histogram for each of n lists, their slots
// poisoned so that one a batch leaves unwritten shows.
void acquire_poisoned(HistogramPool& pool, size_t n, std::vector<NodeHistogram>& got,
                      std::vector<NodeHistogram>& sibling) {
    for (size_t j = 0; j < n; ++j) {
        got.push_back(histogram_pool_acquire(pool));
        sibling.push_back(histogram_pool_acquire(pool));
        std::fill(got.back().grad.begin(), got.back().grad.end(), 1e300);
        std::fill(got.back().missing_hess.begin(), got.back().missing_hess.end(), 1e300);
        std::fill(sibling.back().hess.begin(), sibling.back().hess.end(), 1e300);
        std::fill(sibling.back().missing_grad.begin(), sibling.back().missing_grad.end(), 1e300);
    }
}

// One node built alone: every row list kind, serial sizes and sizes the
// passes cut into column groups, listed features in order, reversed and a
// gapped subset, on 1, 3 and 8 threads, with the sparse switch off and on
// (a sparse column keeps the node on the per-feature path wherever that
// path would walk the non-missing index). The sums are also the plain
// row-order reference's where no column is walked.
TEST(HistogramMissingSlots, NodeSumsEqualThePerFeaturePath) {
    struct Case {
        uint64_t n_rows;
        size_t k;
        bool sparse;
        bool escape;
    };
    for (const Case& tc : {Case{3000, 9, false, false}, Case{40000, 28, false, false}, Case{40000, 10, true, false},
                           Case{3000, 9, false, true}, Case{40000, 28, false, true}, Case{40000, 10, true, true}}) {
        const BinnedData data = make_binned(tc.n_rows, nan_columns(tc.k, tc.sparse, tc.escape), 21, true);
        ASSERT_TRUE(has_byte_copy(data, tc.escape));
        const BinnedData twin = per_feature_twin(data);
        std::vector<double> g, h;
        testing::random_gradients(tc.n_rows, 3, g, h);
        std::vector<uint64_t> in_order(tc.k), reversed(tc.k), gapped;
        std::iota(in_order.begin(), in_order.end(), 0);
        std::reverse_copy(in_order.begin(), in_order.end(), reversed.begin());
        for (uint64_t f = 0; f < tc.k; f += 2) gapped.push_back(f);
        const uint64_t s = largest_slot_count_of(data);
        for (const std::string kind : {"all", "all_but_last", "random", "shuffled", "bootstrap", "empty"}) {
            const std::vector<uint32_t> rows = node_rows(kind, tc.n_rows, 5);
            for (const std::vector<uint64_t>* features : {&in_order, &reversed, &gapped}) {
                HistogramPool pool{{}, uniform_histogram_layout(features->size(), s)};
                NodeHistogram want = histogram_pool_acquire(pool), got = histogram_pool_acquire(pool);
                for (bool sw : {false, true}) {
                    build_histograms_with_switch(twin, g, h, rows, *features, want, sw);
                    const auto ref = testing::reference_histograms(data, g, h, rows, *features);
                    for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
                        platform::PoolScope scope(threads);
                        std::fill(got.grad.begin(), got.grad.end(), 1e300);
                        std::fill(got.missing_hess.begin(), got.missing_hess.end(), 1e300);
                        build_histograms_with_switch(data, g, h, rows, *features, got, sw);
                        const std::string where = std::to_string(tc.n_rows) + " rows " + kind +
                                                  (tc.escape ? " escaped" : "") + ", " +
                                                  std::to_string(features->size()) + " features, switch " +
                                                  std::to_string(sw) + ", " + std::to_string(threads) + " threads";
                        expect_same_bits(got, want, data, *features, where);
                        if (tc.sparse) continue;
                        for (size_t c = 0; c < features->size(); ++c) {
                            ASSERT_EQ(got.missing_grad[c], ref[c].missing_grad) << where << " column " << c;
                            for (size_t b = 0; b < ref[c].grad.size(); ++b)
                                ASSERT_EQ(got.grad[c * s + b], ref[c].grad[b]) << where << " column " << c;
                        }
                    }
                }
            }
        }
    }
}

// A level's batch: the nodes holding an eighth of the rows or more read
// from the feature-major bins, the other large ones gathered once, the
// small ones in column groups reading the row-major copy, every other node
// giving its sibling by subtraction; each histogram and sibling is what the
// per-feature path gives.
TEST(HistogramMissingSlots, BatchEqualsThePerFeaturePath) {
    constexpr uint64_t N = 140000;
    for (const auto& [in_order, escape] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true},
                                          std::pair{false, true}}) {
        const BinnedData data = make_binned(N, nan_columns(28, false, escape), 8, true);
        ASSERT_TRUE(has_byte_copy(data, escape));
        const BinnedData twin = per_feature_twin(data);
        std::vector<double> g, h;
        testing::random_gradients(N, 4, g, h);
        std::vector<uint64_t> features(28);
        std::iota(features.begin(), features.end(), 0);
        if (!in_order) std::reverse(features.begin(), features.end());
        std::vector<uint32_t> order = node_rows("all", N, 0);
        std::shuffle(order.begin(), order.end(), std::mt19937_64(17));
        const std::vector<std::vector<uint32_t>> lists =
            sorted_lists(order, {30000, 20000, 16384, 16383, 700, 1, 0});
        HistogramPool pool{{}, uniform_histogram_layout(features.size(), largest_slot_count_of(data))};
        NodeHistogram parent = histogram_pool_acquire(pool);
        build_histograms(twin, g, h, order, features, parent);
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope scope(threads);
            std::vector<NodeHistogram> batch, sibling;
            std::vector<HistogramJob> jobs;
            acquire_poisoned(pool, lists.size(), batch, sibling);
            for (size_t j = 0; j < lists.size(); ++j)
                jobs.push_back(j % 2 ? HistogramJob{lists[j], &batch[j], nullptr, nullptr}
                                     : HistogramJob{lists[j], &batch[j], &parent, &sibling[j]});
            build_histograms_batch(data, g, h, jobs, features);
            for (size_t j = 0; j < lists.size(); ++j) {
                NodeHistogram alone = histogram_pool_acquire(pool), subtracted = histogram_pool_acquire(pool);
                build_histograms(twin, g, h, lists[j], features, alone);
                const std::string where = "node " + std::to_string(j) + " (" + std::to_string(lists[j].size()) +
                                          " rows), " + std::to_string(threads) + " threads, in order " +
                                          std::to_string(in_order) + ", escaped " + std::to_string(escape);
                expect_same_bits(batch[j], alone, data, features, where);
                if (j % 2) continue;
                subtract_histogram(parent, alone, subtracted);
                expect_same_bits(sibling[j], subtracted, data, features, where + " sibling");
            }
        }
    }
}

// A level of small nodes (each under the size a node is built in chunks)
// on the missing-slot road: the batch cuts them into column groups that
// each fetch the node's rows, in proportion to their rows and the threads.
// Every cut (1, 3 and 8 threads), with the one-byte and the escaped copy,
// the features in order (groups of more and of fewer than 8 columns, on
// the plain tiles), reversed, gapped and a narrow run, must give each node
// and its sibling the per-feature path's sums bit for bit.
TEST(HistogramMissingSlots, SmallNodesCutIntoColumnGroupsEqualThePerFeaturePath) {
    constexpr uint64_t N = 60000;
    for (const bool escape : {false, true}) {
        const BinnedData data = make_binned(N, nan_columns(28, false, escape), 12, true);
        ASSERT_TRUE(has_byte_copy(data, escape));
        const BinnedData twin = per_feature_twin(data);
        std::vector<double> g, h;
        testing::random_gradients(N, 6, g, h);
        std::vector<uint64_t> in_order(28), reversed(28), gapped, narrow(6);
        std::iota(in_order.begin(), in_order.end(), 0);
        std::reverse_copy(in_order.begin(), in_order.end(), reversed.begin());
        for (uint64_t f = 1; f < 28; f += 2) gapped.push_back(f);
        std::iota(narrow.begin(), narrow.end(), 9);  // contiguous, not from 0
        std::vector<uint32_t> order = node_rows("all", N, 0);
        std::shuffle(order.begin(), order.end(), std::mt19937_64(23));
        std::vector<std::vector<uint32_t>> lists = sorted_lists(order, {15000, 11000, 7000, 2500, 40});
        std::shuffle(lists[1].begin(), lists[1].end(), std::mt19937_64(5));  // a list out of row order
        for (const std::vector<uint64_t>* features : {&in_order, &reversed, &gapped, &narrow}) {
            HistogramPool pool{{}, uniform_histogram_layout(features->size(), largest_slot_count_of(data))};
            NodeHistogram parent = histogram_pool_acquire(pool);
            build_histograms(twin, g, h, order, *features, parent);
            std::vector<NodeHistogram> want, want_sibling;
            for (const std::vector<uint32_t>& rows : lists) {
                want.push_back(histogram_pool_acquire(pool));
                want_sibling.push_back(histogram_pool_acquire(pool));
                build_histograms(twin, g, h, rows, *features, want.back());
                subtract_histogram(parent, want.back(), want_sibling.back());
            }
            for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
                platform::PoolScope scope(threads);
                std::vector<NodeHistogram> got, sibling;
                std::vector<HistogramJob> jobs;
                acquire_poisoned(pool, lists.size(), got, sibling);
                for (size_t j = 0; j < lists.size(); ++j)
                    jobs.push_back(HistogramJob{lists[j], &got[j], &parent, &sibling[j]});
                build_histograms_batch(data, g, h, jobs, *features);
                for (size_t j = 0; j < lists.size(); ++j) {
                    const std::string where = "node " + std::to_string(j) + " (" +
                                              std::to_string(lists[j].size()) + " rows), " +
                                              std::to_string(features->size()) + " features, " +
                                              std::to_string(threads) + " threads, escaped " + std::to_string(escape);
                    expect_same_bits(got[j], want[j], data, *features, where);
                    expect_same_bits(sibling[j], want_sibling[j], data, *features, where + " sibling");
                }
            }
        }
    }
}

// The tasks beside a node's build (the root's sums) run once each, in the
// region of its column groups or after a serial build, and leave the
// histogram the per-feature path's.
TEST(HistogramMissingSlots, BesideTasksRunOnce) {
    for (const auto& [n_rows, escape] : {std::pair{uint64_t{40000}, false}, std::pair{uint64_t{9000}, false},
                                        std::pair{uint64_t{40000}, true}, std::pair{uint64_t{9000}, true}}) {
        const BinnedData data = make_binned(n_rows, nan_columns(28, false, escape), 6, true);
        ASSERT_TRUE(has_byte_copy(data, escape));
        std::vector<double> g, h;
        testing::random_gradients(n_rows, 2, g, h);
        std::vector<uint64_t> features(28);
        std::iota(features.begin(), features.end(), 0);
        const std::vector<uint32_t> rows = node_rows("all", n_rows, 0);
        HistogramPool pool{{}, uniform_histogram_layout(features.size(), largest_slot_count_of(data))};
        NodeHistogram want = histogram_pool_acquire(pool);
        build_histograms(per_feature_twin(data), g, h, rows, features, want);
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope scope(threads);
            std::vector<std::atomic<int>> runs(5);
            BesideTasks beside{runs.size(),
                               [](void* ctx, size_t i) {
                                   (*static_cast<std::vector<std::atomic<int>>*>(ctx))[i].fetch_add(1);
                               },
                               &runs};
            NodeHistogram got = histogram_pool_acquire(pool);
            build_histograms_beside(data, g, h, rows, features, got, beside);
            const std::string where = std::to_string(n_rows) + " rows, " + std::to_string(threads) + " threads" +
                                      (escape ? ", escaped" : "");
            EXPECT_EQ(beside.count, 0u) << where;
            for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << where;
            expect_same_bits(got, want, data, features, where);
        }
    }
}

// A row beyond the data in a listed node is refused, alone and in a batch,
// whether the node's rows are gathered once or by each column group.
TEST(HistogramMissingSlots, RowsBeyondTheDataAreFaults) {
    constexpr uint64_t N = 40000;
    for (const auto& [threaded, escape] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                          std::pair{true, true}}) {
        const BinnedData data = make_binned(N, nan_columns(12, false, escape), 2, true);
        ASSERT_TRUE(has_byte_copy(data, escape));
        std::vector<double> g, h;
        testing::random_gradients(N, 1, g, h);
        std::vector<uint64_t> features(12);
        std::iota(features.begin(), features.end(), 0);
        HistogramPool pool{{}, uniform_histogram_layout(features.size(), largest_slot_count_of(data))};
        // A node gathered once, and one each column group fetches itself.
        for (const auto& [n, at] : {std::pair{30000, 0}, std::pair{30000, 20000}, std::pair{30000, 29999},
                                    std::pair{5000, 0}, std::pair{5000, 4999}}) {
            std::vector<uint32_t> rows = node_rows("random", N, 3);
            rows.resize(n);
            rows[at] = static_cast<uint32_t>(N);
            platform::PoolScope scope(threaded ? 8 : 1);
            NodeHistogram hist = histogram_pool_acquire(pool);
            EXPECT_THROW(build_histograms(data, g, h, rows, features, hist), std::logic_error) << at;
            const HistogramJob job{rows, &hist, nullptr, nullptr};
            EXPECT_THROW(build_histograms_batch(data, g, h, std::span<const HistogramJob>(&job, 1), features),
                         std::logic_error)
                << at << " threaded " << threaded;
        }
    }
}

}  // namespace
}  // namespace korvane
