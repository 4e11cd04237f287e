#include "split/histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "data/binned_fixture.hpp"
#include "platform/parallel.hpp"
#include "split/histogram_row_major.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane {
namespace {

using testing::ColumnSpec;
using testing::make_binned;
using testing::reference_histograms;

enum class Rows { All, RandomHalf, Random80, Shuffled, Bootstrap, Empty, AllButLast };

std::vector<uint32_t> make_rows(Rows kind, uint64_t n_rows, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> all(n_rows);
    std::iota(all.begin(), all.end(), 0u);
    auto subset = [&](double share) {
        std::vector<uint32_t> out;
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (uint32_t r : all)
            if (u(rng) < share) out.push_back(r);
        return out;
    };
    switch (kind) {
        case Rows::All: return all;
        case Rows::RandomHalf: return subset(0.5);
        case Rows::Random80: return subset(0.8);
        case Rows::Shuffled: {
            auto out = subset(0.6);
            std::shuffle(out.begin(), out.end(), rng);
            return out;
        }
        case Rows::Bootstrap: {
            // Same length, first 0 and last n - 1 like the all-rows list,
            // but drawn with replacement: duplicates and gaps in between.
            std::vector<uint32_t> out(n_rows);
            std::uniform_int_distribution<uint32_t> pick(0, uint32_t(n_rows - 1));
            for (auto& r : out) r = pick(rng);
            std::sort(out.begin(), out.end());
            out.front() = 0;
            out.back() = uint32_t(n_rows - 1);
            return out;
        }
        case Rows::Empty: return {};
        case Rows::AllButLast: all.pop_back(); return all;
    }
    return {};
}

struct HistCase {
    std::string name;
    uint64_t n_rows;
    std::vector<ColumnSpec> cols;
    Rows rows;
    bool row_major;
    bool sparse_switch;
};

std::vector<ColumnSpec> dense_cols(size_t k, uint32_t bins) {
    return std::vector<ColumnSpec>(k, ColumnSpec{bins, false, 0.0});
}

std::vector<ColumnSpec> mixed_cols() {
    return {{8, false, 0.0},  {256, false, 0.1}, {5, true, 0.0},  {40, false, 0.6},
            {3, true, 0.7},   {16, false, 0.5},  {64, false, 0.4}, {2, false, 0.0}};
}

std::vector<ColumnSpec> sparse_cols() {
    std::vector<ColumnSpec> c(8, ColumnSpec{12, false, 0.65});
    c[2].categorical = true;
    return c;
}

// Mixed widths four times over: sixteen columns, a categorical one each four.
std::vector<ColumnSpec> widths_x4() {
    std::vector<ColumnSpec> out;
    for (int i = 0; i < 4; ++i)
        for (ColumnSpec c : {ColumnSpec{8, false, 0.0}, ColumnSpec{32, false, 0.0}, ColumnSpec{5, true, 0.0},
                             ColumnSpec{2, false, 0.0}})
            out.push_back(c);
    return out;
}

std::vector<HistCase> hist_cases() {
    std::vector<HistCase> cases;
    for (bool sw : {false, true}) {
        std::string s = sw ? "_switch_on" : "_switch_off";
        cases.push_back({"mixed_all" + s, 3000, mixed_cols(), Rows::All, false, sw});
        cases.push_back({"mixed_half" + s, 3000, mixed_cols(), Rows::RandomHalf, false, sw});
        cases.push_back({"mixed_shuffled" + s, 3000, mixed_cols(), Rows::Shuffled, false, sw});
        cases.push_back({"mixed_bootstrap" + s, 3000, mixed_cols(), Rows::Bootstrap, false, sw});
        cases.push_back({"sparse_all" + s, 4000, sparse_cols(), Rows::All, false, sw});
        cases.push_back({"sparse_80" + s, 4000, sparse_cols(), Rows::Random80, false, sw});
        cases.push_back({"sparse_half" + s, 4000, sparse_cols(), Rows::RandomHalf, false, sw});
        cases.push_back({"sparse_bootstrap" + s, 4000, sparse_cols(), Rows::Bootstrap, false, sw});
        cases.push_back({"sparse_all_but_last" + s, 4000, sparse_cols(), Rows::AllButLast, false, sw});
        // Row-major data with a missing column: the per-feature path builds all.
        cases.push_back({"mixed_row_major_data" + s, 3000, mixed_cols(), Rows::RandomHalf, true, sw});
    }
    cases.push_back({"dense_small_serial", 50, dense_cols(3, 7), Rows::All, false, false});
    cases.push_back({"dense_parallel_columns", 5000, dense_cols(6, 256), Rows::Shuffled, false, false});
    cases.push_back({"empty_rows", 500, mixed_cols(), Rows::Empty, false, true});
    cases.push_back({"row_major_serial", 3000, dense_cols(5, 32), Rows::RandomHalf, true, false});
    cases.push_back({"row_major_all", 3000, dense_cols(5, 32), Rows::All, true, false});
    cases.push_back({"row_major_bootstrap", 3000, dense_cols(5, 32), Rows::Bootstrap, true, false});
    const std::vector<ColumnSpec> widths{{8, false, 0.0}, {32, false, 0.0}, {5, true, 0.0}, {2, false, 0.0}};
    cases.push_back({"row_major_mixed_widths", 3000, widths, Rows::RandomHalf, true, false});
    cases.push_back({"row_major_chunks_mixed_widths", 20000, widths, Rows::All, true, false});
    cases.push_back({"row_major_16383", 16383, dense_cols(4, 256), Rows::All, true, false});
    cases.push_back({"row_major_16384", 16384, dense_cols(4, 256), Rows::All, true, false});
    cases.push_back({"row_major_chunks_listed", 45000, dense_cols(4, 64), Rows::Random80, true, false});
    // More chunks than one wave combines at a time.
    cases.push_back({"row_major_two_waves", 32 * 8192 + 100, dense_cols(2, 8), Rows::All, true, false});
    cases.push_back({"per_feature_16384", 16384, dense_cols(4, 256), Rows::All, false, false});
    // Enough columns for the chunks to be cut into column groups.
    cases.push_back({"row_major_grouped_chunks", 3 * 8192 + 9, dense_cols(13, 48), Rows::All, true, false});
    cases.push_back({"row_major_grouped_listed", 40000, widths_x4(), Rows::Shuffled, true, false});
    // A category of many levels beside narrow columns, each column as wide as
    // its own slot count.
    const std::vector<ColumnSpec> wide_category{{3000, true, 0.0}, {16, false, 0.0}, {64, false, 0.0}, {2, false, 0.0}};
    cases.push_back({"row_major_wide_category", 3000, wide_category, Rows::RandomHalf, true, false});
    cases.push_back({"row_major_wide_category_chunks", 40000, wide_category, Rows::Random80, true, false});
    return cases;
}

// Every slot of every listed column and the missing sums, bit for bit.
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
        ASSERT_EQ(std::bit_cast<uint64_t>(a.missing_grad[c]), std::bit_cast<uint64_t>(b.missing_grad[c])) << where;
        ASSERT_EQ(std::bit_cast<uint64_t>(a.missing_hess[c]), std::bit_cast<uint64_t>(b.missing_hess[c])) << where;
    }
}

class HistogramPaths : public ::testing::TestWithParam<HistCase> {};

TEST_P(HistogramPaths, MatchReferenceBuilder) {
    const HistCase& tc = GetParam();
    BinnedData data = make_binned(tc.n_rows, tc.cols, 7, tc.row_major);
    std::vector<double> g, h;
    testing::dyadic_gradients(tc.n_rows, 11, g, h);
    std::vector<uint32_t> rows = make_rows(tc.rows, tc.n_rows, 13);
    std::vector<uint64_t> features(tc.cols.size());
    std::iota(features.begin(), features.end(), 0);
    std::reverse(features.begin(), features.end());  // columns follow list positions

    // The growers' layout (each column its slot count), and one that pads
    // each column by a different few slots: every road must put a column
    // where the layout says.
    const HistogramLayout exact = histogram_layout(data, features);
    HistogramLayout padded;
    for (size_t c = 0; c < features.size(); ++c) {
        const uint64_t span = feature_slot_count(data, features[c]) + c % 3;
        padded.starts.push_back(padded.starts.back() + span);
        padded.widest = std::max(padded.widest, span);
    }
    bool row_major_path = !data.row_major_bins.empty();
    for (uint64_t f : features) row_major_path &= !data.feature_has_missing[f];
    for (const HistogramLayout* layout : {&exact, static_cast<const HistogramLayout*>(&padded)}) {
        HistogramPool pool{{}, *layout};
        NodeHistogram stale = histogram_pool_acquire(pool);
        std::fill(stale.grad.begin(), stale.grad.end(), 1e300);  // acquire keeps old contents
        std::fill(stale.missing_hess.begin(), stale.missing_hess.end(), 1e300);
        histogram_pool_release(pool, std::move(stale));
        NodeHistogram hist = histogram_pool_acquire(pool);
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope scope(threads);
            build_histograms_with_switch(data, g, h, rows, features, hist, tc.sparse_switch);
            auto ref = reference_histograms(data, g, h, rows, features);
            for (size_t c = 0; c < features.size(); ++c) {
                const size_t at = hist.column_start(c);
                for (size_t b = 0; b < ref[c].grad.size(); ++b) {
                    ASSERT_EQ(hist.grad[at + b], ref[c].grad[b]) << "column " << c << " bin " << b;
                    ASSERT_EQ(hist.hess[at + b], ref[c].hess[b]) << "column " << c << " bin " << b;
                }
                ASSERT_EQ(hist.missing_grad[c], ref[c].missing_grad) << "column " << c;
                ASSERT_EQ(hist.missing_hess[c], ref[c].missing_hess) << "column " << c;
                // The row-major path fills a column's own slots only: the
                // padding past them is left as it was (no reader looks there).
                if (row_major_path) {
                    for (size_t b = ref[c].grad.size(); b < hist.column_span(c); ++b)
                        ASSERT_EQ(hist.grad[at + b], 1e300) << "column " << c << " bin " << b;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HistogramPaths, ::testing::ValuesIn(hist_cases()),
                         [](const auto& info) { return info.param.name; });

// With non-dyadic gradients the summation order shows in the last bits: the
// per-feature and serial row-major paths add in row order, the chunked path
// per chunk of 8192 rows combined in chunk order, whatever the thread count
// (and however many column groups the threads cut the chunks into).
TEST(Histogram, SummationOrderIsFixed) {
    struct OrderCase {
        uint64_t n_rows;
        bool row_major;
        size_t chunk_rows;
    };
    for (OrderCase oc : {OrderCase{16383, true, 0}, OrderCase{16384, true, 8192},
                         OrderCase{30000, true, 8192}, OrderCase{30000, false, 0},
                         OrderCase{32 * 8192 + 5, true, 8192}}) {
        constexpr size_t K = 12;
        BinnedData data = make_binned(oc.n_rows, dense_cols(K, 16), 3, oc.row_major);
        std::vector<double> g, h;
        testing::random_gradients(oc.n_rows, 5, g, h);
        auto rows = make_rows(Rows::All, oc.n_rows, 1);
        std::vector<uint64_t> features(K);
        std::iota(features.begin(), features.end(), 0);
        NodeHistogram hist;
        shape_histogram(hist, uniform_histogram_layout(K, 16));
        auto ref = reference_histograms(data, g, h, rows, features, oc.chunk_rows);
        for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
            platform::PoolScope scope(threads);
            build_histograms_with_switch(data, g, h, rows, features, hist, false);
            for (size_t c = 0; c < K; ++c)
                for (size_t b = 0; b < 16; ++b) {
                    ASSERT_EQ(hist.grad[c * 16 + b], ref[c].grad[b]) << oc.n_rows << " column " << c;
                    ASSERT_EQ(hist.hess[c * 16 + b], ref[c].hess[b]) << oc.n_rows << " column " << c;
                }
        }
        if (oc.chunk_rows) {
            // The chunked sums really differ from a plain row-order sum, so
            // the comparison above tells the two orders apart.
            auto plain = reference_histograms(data, g, h, rows, features, 0);
            bool differs = false;
            for (size_t c = 0; c < K; ++c)
                for (size_t b = 0; b < 16; ++b) differs |= plain[c].grad[b] != ref[c].grad[b];
            EXPECT_TRUE(differs);
        }
    }
}

// Row-major nodes of eight or more columns are built in gathered row
// blocks, a tile of columns at a time (narrower tiles for wide slot counts;
// all rows read in place when their slots are large). A listed node on the
// one-byte copy gathers its bins as slot offsets (while a tile's slots span
// at most 64 KiB: slot counts up to 2048), and on 8 threads a chunk's
// column groups of eight or more columns fill the chunk's partial in place.
// Every slot of `hist` bit for bit against the reference columns; slots
// past a column's `bins` hold zero.
template <class Reference>
void expect_reference_sums(const NodeHistogram& hist, const Reference& ref, size_t k, size_t slots,
                           size_t bins, const std::string& where) {
    for (size_t c = 0; c < k; ++c)
        for (size_t b = 0; b < slots; ++b) {
            const double rg = b < bins ? ref[c].grad[b] : 0.0;
            const double rh = b < bins ? ref[c].hess[b] : 0.0;
            ASSERT_EQ(std::bit_cast<uint64_t>(hist.grad[c * slots + b]), std::bit_cast<uint64_t>(rg))
                << where << " column " << c << " bin " << b;
            ASSERT_EQ(std::bit_cast<uint64_t>(hist.hess[c * slots + b]), std::bit_cast<uint64_t>(rh))
                << where << " column " << c << " bin " << b;
        }
}

// On 1 and 8 threads: the node built alone, then in a batch beside a small
// node of its first `few_rows` rows; `check(hist, where)` sees both builds of
// the node, `check_small(small, few, on)` the small one.
template <class Check, class CheckSmall>
void build_alone_and_in_batch(const BinnedData& data, const std::vector<double>& g,
                              const std::vector<double>& h, const std::vector<uint32_t>& rows,
                              const std::vector<uint64_t>& features, HistogramPool& pool,
                              size_t few_rows, Check check, CheckSmall check_small) {
    for (size_t threads : {size_t{1}, size_t{8}}) {
        platform::PoolScope scope(threads);
        const std::string on = " threads " + std::to_string(threads);
        NodeHistogram alone = histogram_pool_acquire(pool);
        build_histograms(data, g, h, rows, features, alone);
        check(alone, "alone" + on);
        NodeHistogram batched = histogram_pool_acquire(pool), small = histogram_pool_acquire(pool);
        const std::vector<uint32_t> few(rows.begin(), rows.begin() + std::min(rows.size(), few_rows));
        std::vector<HistogramJob> jobs{{rows, &batched}, {few, &small}};
        build_histograms_batch(data, g, h, jobs, features);
        check(batched, "batch" + on);
        check_small(small, few, on);
    }
}

// With non-dyadic gradients every slot must still hold exactly the one-pass
// order: its rows in list order, per chunk of 8192 from 16,384 rows on,
// chunks added in order; alone and in a batch, on 1 and 8 threads.
TEST(Histogram, TiledRowMajorKeepsTheOrderOfSums) {
    struct TileCase {
        std::string name;
        uint64_t n_rows;
        size_t k;
        uint32_t bins;
        Rows rows;
        bool in_order;
        uint32_t slots = 0;  // the histogram's slots a column (0: bins)
    };
    const std::vector<TileCase> cases{
        {"one_tile", 3000, 8, 40, Rows::Shuffled, true},
        // One-byte bins under slot counts that narrow the tiles: three
        // columns, one column, and one column past two-byte offsets.
        {"one_byte_three_column_tiles", 40000, 23, 40, Rows::Random80, true, 600},
        {"one_byte_one_column_tiles", 5000, 10, 40, Rows::Shuffled, false, 2100},
        {"one_byte_beyond_offsets", 5000, 9, 40, Rows::Shuffled, true, 5000},
        // Wide enough for column groups of eight or more on 8 threads.
        {"one_byte_groups_in_place", 60000, 40, 255, Rows::Shuffled, true},
        {"one_byte_groups_out_of_order", 60000, 37, 200, Rows::Random80, false},
        // Ten chunks in column groups: on 8 threads a group's chunk may
        // finish before the one ahead of it and wait to be added.
        {"one_byte_groups_many_chunks", 100000, 96, 255, Rows::Random80, true},
        {"tile_and_tail_out_of_order", 3000, 9, 40, Rows::Shuffled, false},
        {"tiles_in_chunks", 40000, 23, 64, Rows::Random80, true},
        {"tiles_in_chunks_bootstrap", 20000, 11, 32, Rows::Bootstrap, false},
        {"three_column_tiles", 5000, 10, 600, Rows::RandomHalf, true},
        {"one_column_tiles", 3000, 8, 2100, Rows::Shuffled, true},
        {"all_rows_in_place", 20000, 12, 1000, Rows::All, true},
        {"all_rows_in_place_serial", 9000, 12, 1000, Rows::All, true},
        {"all_rows_out_of_order", 20000, 12, 1000, Rows::All, false},
    };
    for (const TileCase& tc : cases) {
        BinnedData data = make_binned(tc.n_rows, dense_cols(tc.k, tc.bins), 21, true);
        std::vector<double> g, h;
        testing::random_gradients(tc.n_rows, 23, g, h);
        const std::vector<uint32_t> rows = make_rows(tc.rows, tc.n_rows, 25);
        std::vector<uint64_t> features(tc.k);
        std::iota(features.begin(), features.end(), 0);
        if (!tc.in_order) std::reverse(features.begin(), features.end());
        ASSERT_EQ(data.row_major_bins.narrow(), tc.bins <= 256) << tc.name;
        const size_t chunk_rows = rows.size() >= 16384 ? 8192 : 0;
        const auto ref = testing::reference_histograms(data, g, h, rows, features, chunk_rows);
        const uint32_t slots = tc.slots ? tc.slots : tc.bins;
        HistogramPool pool{{}, uniform_histogram_layout(tc.k, slots)};
        auto expect_ref = [&](const NodeHistogram& hist, const std::string& where) {
            expect_reference_sums(hist, ref, tc.k, slots, tc.bins, tc.name + " " + where);
        };
        // In a batch beside a small node (a list as long as the data is
        // built on its own there).
        build_alone_and_in_batch(data, g, h, rows, features, pool, 700, expect_ref,
                                 [](const NodeHistogram&, const std::vector<uint32_t>&, const std::string&) {});
    }
}

// The plain grower's row-major nodes (more than eight listed columns
// f0 .. f0 + k - 1 of a one-byte copy, slots under 160 KiB) are built in
// row blocks a tile of columns at a time: all rows read in place, listed
// rows gathered first (a chunk or a column group of a batch too). With non-dyadic gradients every slot must hold
// exactly the one-pass order (rows in list order, per chunk of 8192 from
// 16,384 rows on, chunks added in order), alone and in a batch, on 1 and 8
// threads; the columns may start past feature 0 and end in a short tile.
// A column sample lists columns with gaps (f0, f0 + step, ...), gathered a
// column at a time, all rows included.
TEST(Histogram, PlainTilesKeepTheOrderOfSums) {
    struct PlainCase {
        std::string name;
        uint64_t n_rows;
        size_t n_cols;  // of the data
        size_t f0, k;   // listed columns f0, f0 + step, ... (k of them)
        uint32_t bins;
        Rows rows;
        size_t step = 1;
    };
    const std::vector<PlainCase> cases{
        {"all_rows_chunks", 3 * 8192 + 77, 28, 0, 28, 255, Rows::All},
        {"all_rows_serial", 9000, 28, 0, 28, 255, Rows::All},
        {"all_rows_offset_short_tile", 20000, 30, 3, 19, 200, Rows::All},
        {"listed_chunks_shuffled", 40000, 28, 0, 28, 255, Rows::Shuffled},
        // Five chunks on 8 threads are cut into three groups of twelve
        // columns, each built in plain tiles.
        {"listed_chunk_groups", 40000, 36, 0, 36, 255, Rows::Shuffled},
        {"listed_serial_offset", 5000, 30, 2, 27, 100, Rows::RandomHalf},
        {"listed_bootstrap", 20000, 12, 1, 11, 64, Rows::Bootstrap},
        {"nine_columns", 17000, 9, 0, 9, 255, Rows::Random80},
        {"sampled_columns_all_rows", 3 * 8192 + 77, 28, 1, 14, 255, Rows::All, 2},
        {"sampled_columns_shuffled", 40000, 28, 0, 14, 255, Rows::Shuffled, 2},
        {"sampled_columns_serial_wide_gaps", 5000, 60, 3, 11, 100, Rows::RandomHalf, 5},
        {"sampled_columns_bootstrap", 20000, 40, 0, 13, 64, Rows::Bootstrap, 3},
    };
    for (const PlainCase& tc : cases) {
        BinnedData data = make_binned(tc.n_rows, dense_cols(tc.n_cols, tc.bins), 31, true);
        ASSERT_TRUE(data.row_major_bins.narrow()) << tc.name;
        std::vector<double> g, h;
        testing::random_gradients(tc.n_rows, 33, g, h);
        const std::vector<uint32_t> rows = make_rows(tc.rows, tc.n_rows, 35);
        std::vector<uint64_t> features(tc.k);
        for (size_t c = 0; c < tc.k; ++c) features[c] = tc.f0 + c * tc.step;
        const size_t chunk_rows = rows.size() >= 16384 ? 8192 : 0;
        const auto ref = testing::reference_histograms(data, g, h, rows, features, chunk_rows);
        HistogramPool pool{{}, uniform_histogram_layout(tc.k, tc.bins)};
        auto expect_ref = [&](const NodeHistogram& hist, const std::string& where) {
            expect_reference_sums(hist, ref, tc.k, tc.bins, tc.bins, tc.name + " " + where);
        };
        build_alone_and_in_batch(
            data, g, h, rows, features, pool, 900, expect_ref,
            [&](const NodeHistogram& small, const std::vector<uint32_t>& few, const std::string& on) {
                const auto few_ref = testing::reference_histograms(data, g, h, few, features, 0);
                expect_reference_sums(small, few_ref, tc.k, tc.bins, tc.bins, tc.name + " small node" + on);
            });
    }
}

// A bin at or past the slot count is a fault on the tiled path too, read in
// place or gathered, in a small node or a chunk.
TEST(Histogram, TiledRowMajorFaultsOnBinsBeyondTheSlots) {
    struct FaultCase {
        uint64_t n_rows;
        uint32_t bins;
        Rows rows;
        size_t K = 12;
    };
    // 24 columns: column groups of 12 on 8 threads, filled in place.
    for (FaultCase fc : {FaultCase{3000, 40, Rows::Shuffled}, FaultCase{40000, 40, Rows::Random80},
                         FaultCase{40000, 40, Rows::Random80, 24}, FaultCase{20000, 1000, Rows::All},
                         FaultCase{9000, 1000, Rows::All}}) {
        const size_t K = fc.K;
        BinnedData data = make_binned(fc.n_rows, dense_cols(K, fc.bins), 3, true);
        std::vector<double> g, h;
        testing::random_gradients(fc.n_rows, 5, g, h);
        const std::vector<uint32_t> rows = make_rows(fc.rows, fc.n_rows, 7);
        std::vector<uint64_t> features(K);
        std::iota(features.begin(), features.end(), 0);
        // Column 10 of a row late in the list: the second tile, last block.
        const uint64_t at = uint64_t{rows[rows.size() - 3]} * K + 10;
        RowMajorBins& rm = data.row_major_bins;
        if (rm.narrow()) {
            rm.narrow_bins()[at] = static_cast<uint8_t>(fc.bins);
            rm.raise_bin_bound(static_cast<uint8_t>(fc.bins));
        } else {
            rm.wide_bins()[at] = static_cast<uint16_t>(fc.bins);
        }
        HistogramPool pool{{}, uniform_histogram_layout(K, fc.bins)};
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope scope(threads);
            NodeHistogram hist = histogram_pool_acquire(pool);
            EXPECT_THROW(build_histograms(data, g, h, rows, features, hist), std::logic_error)
                << fc.n_rows << " rows, threads " << threads;
        }
    }
}

// A batch gives every node bit for bit what building it alone gives: the
// large row-major nodes in shared chunks, the small ones whole or in column
// groups (on 8 threads), nodes of the per-feature path and an
// all-rows-long list on their own.
TEST(Histogram, BatchMatchesBuildingEachNodeAlone) {
    struct BatchCase {
        std::string name;
        uint64_t n_rows;
        std::vector<ColumnSpec> cols;
        bool row_major;
        std::vector<size_t> sizes;  // node sizes cut from one shuffled list
        bool with_bootstrap;        // plus a list as long as the data
        bool in_order = false;      // features 0, 1, ... (else reversed)
    };
    const std::vector<BatchCase> cases{
        {"row_major_level", 80000, dense_cols(5, 64), true, {30000, 17000, 9000, 16383, 2, 1, 0}, false},
        {"row_major_bootstrap", 40000, dense_cols(3, 32), true, {20000, 5000}, true},
        {"per_feature_level", 50000, mixed_cols(), true, {25000, 16384, 4000, 7}, false},
        // Small row-major nodes only: the wide ones are cut into column
        // groups (listed groups keep twelve columns or more).
        {"row_major_groups", 40000, dense_cols(28, 40), true, {12000, 9000, 5000, 300, 1, 0}, false},
        {"row_major_groups_in_order", 40000, dense_cols(28, 40), true, {16383, 7000, 2}, false, true},
        // Wide enough for groups of eight or more columns, which share the
        // node's gathered gradient pairs: small nodes and chunked ones.
        {"row_major_wide_groups", 40000, dense_cols(40, 64), true, {12000, 9000, 5000, 300, 1}, false},
        {"row_major_wide_chunks", 60000, dense_cols(33, 200), true, {30000, 20000, 700}, false, true},
        {"row_major_groups_and_chunks", 60000, dense_cols(24, 100), true, {20000, 15000, 15000, 3}, false, true},
        // The plain tiles' levels on 8 threads: chunks and the larger small
        // nodes cut into column groups (28 columns of 64 bins, 24 of 255).
        {"plain_tiles_level", 120000, dense_cols(28, 64), true, {40000, 12000, 9000, 5000, 300, 1, 0}, false, true},
        {"plain_tiles_small_nodes", 90000, dense_cols(24, 255), true, {16384, 15000, 14000, 13000, 2}, false, true},
        // A wide category beside narrow columns: each column's slots alone
        // are built, stored and subtracted.
        {"wide_category_level", 60000, {{5000, true, 0.0}, {16, false, 0.0}, {64, false, 0.0}, {2, false, 0.0}},
         true, {25000, 16383, 9000, 2}, false, true},
    };
    for (const BatchCase& bc : cases) {
        BinnedData data = make_binned(bc.n_rows, bc.cols, 5, bc.row_major);
        std::vector<double> g, h;
        testing::random_gradients(bc.n_rows, 9, g, h);
        std::vector<uint64_t> features(bc.cols.size());
        std::iota(features.begin(), features.end(), 0);
        if (!bc.in_order) std::reverse(features.begin(), features.end());
        // Disjoint node lists, each in the scrambled order a partition leaves.
        std::vector<uint32_t> order = make_rows(Rows::All, bc.n_rows, 0);
        std::shuffle(order.begin(), order.end(), std::mt19937_64(17));
        std::vector<std::vector<uint32_t>> lists;
        size_t at = 0;
        for (size_t n : bc.sizes) {
            lists.emplace_back(order.begin() + at, order.begin() + at + n);
            at += n;
        }
        if (bc.with_bootstrap) lists.push_back(make_rows(Rows::Bootstrap, bc.n_rows, 4));
        HistogramPool pool{{}, histogram_layout(data, features)};
        // Every list lies inside the whole shuffled order: its parent.
        NodeHistogram parent = histogram_pool_acquire(pool);
        build_histograms(data, g, h, order, features, parent);
        auto same_bits = [&](const NodeHistogram& a, const NodeHistogram& b, const std::string& where) {
            expect_same_bits(a, b, data, features, where);
        };
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope scope(threads);
            std::vector<NodeHistogram> batch, sibling, alone, subtracted;
            std::vector<HistogramJob> jobs;
            for (size_t j = 0; j < lists.size(); ++j) {
                for (auto* v : {&batch, &sibling, &alone, &subtracted}) {
                    v->push_back(histogram_pool_acquire(pool));
                    std::fill(v->back().grad.begin(), v->back().grad.end(), 1e300);
                    std::fill(v->back().missing_hess.begin(), v->back().missing_hess.end(), 1e300);
                }
            }
            // Every other node also gives its sibling by subtraction.
            for (size_t j = 0; j < lists.size(); ++j)
                jobs.push_back(j % 2 ? HistogramJob{lists[j], &batch[j], nullptr, nullptr}
                                     : HistogramJob{lists[j], &batch[j], &parent, &sibling[j]});
            build_histograms_batch(data, g, h, jobs, features);
            for (size_t j = 0; j < lists.size(); ++j) {
                build_histograms(data, g, h, lists[j], features, alone[j]);
                const std::string where = bc.name + " node " + std::to_string(j) + " threads " +
                                          std::to_string(threads);
                same_bits(batch[j], alone[j], where);
                if (j % 2) continue;
                subtract_histogram(parent, alone[j], subtracted[j]);
                same_bits(sibling[j], subtracted[j], where + " sibling");
            }
        }
    }
}

TEST(Histogram, BatchFaultsOnRowsBeyondTheData) {
    // 24 columns: on 8 threads the small node is cut into column groups.
    BinnedData data = make_binned(40000, dense_cols(24, 16), 5, true);
    std::vector<double> g, h;
    testing::random_gradients(40000, 9, g, h);
    std::vector<uint64_t> features(24);
    std::iota(features.begin(), features.end(), 0);
    HistogramPool pool{{}, uniform_histogram_layout(24, 16)};
    for (size_t threads : {size_t{1}, size_t{8}}) {
        platform::PoolScope scope(threads);
        NodeHistogram large = histogram_pool_acquire(pool), small = histogram_pool_acquire(pool);
        std::vector<uint32_t> large_rows = make_rows(Rows::RandomHalf, 40000, 3);
        std::vector<uint32_t> small_rows(12000);
        std::iota(small_rows.begin(), small_rows.end(), 0u);
        large_rows[large_rows.size() - 5] = 40000;  // in a chunk of a large node
        std::vector<HistogramJob> jobs{{large_rows, &large}, {small_rows, &small}};
        EXPECT_THROW(build_histograms_batch(data, g, h, jobs, features), std::logic_error);
        large_rows[large_rows.size() - 5] = 7;
        small_rows[1] = 1u << 30;  // in a small node
        EXPECT_THROW(build_histograms_batch(data, g, h, jobs, features), std::logic_error);
    }
}

// A node of 300,000 rows has its rows checked in parallel pieces: a row
// beyond the data in any piece is a fault, and a list that is all rows but
// for two swapped anywhere is summed in its own order.
TEST(Histogram, LargeNodeRowsAreCheckedInEveryPiece) {
    constexpr uint64_t N = 300000;
    BinnedData data = make_binned(N, dense_cols(2, 16), 7, true);
    std::vector<double> g, h;
    testing::random_gradients(N, 11, g, h);
    const std::vector<uint64_t> features{0, 1};
    HistogramPool pool{{}, uniform_histogram_layout(2, 16)};
    for (size_t threads : {size_t{1}, size_t{8}}) {
        platform::PoolScope scope(threads);
        NodeHistogram hist = histogram_pool_acquire(pool);
        for (size_t at : {size_t{3}, size_t{70000}, N - 2}) {
            std::vector<uint32_t> rows = make_rows(Rows::All, N, 0);
            rows[at] = N;
            EXPECT_THROW(build_histograms(data, g, h, rows, features, hist), std::logic_error) << at;
        }
        // The last row swapped, two in one chunk, two across chunks: the
        // last pair fails a first look at the list, the others only the
        // check inside the chunks' tasks.
        for (auto [x, y] : {std::pair<size_t, size_t>{N - 1, N - 2}, {70001, 70002}, {8191, 8192}}) {
            std::vector<uint32_t> rows = make_rows(Rows::All, N, 0);
            std::swap(rows[x], rows[y]);
            build_histograms(data, g, h, rows, features, hist);
            const auto ref = testing::reference_histograms(data, g, h, rows, features, 8192);
            expect_reference_sums(hist, ref, 2, 16, 16,
                                  "swapped " + std::to_string(x) + " threads " + std::to_string(threads));
        }
    }
}

// Tasks beside a build run exactly once whichever path the build takes
// (the all-rows check in the chunks, a list that fails it and is built
// again, a listed node, a short node without a region, the per-feature
// path) and leave the histogram as build_histograms makes it; a task's
// error comes out of the build.
TEST(Histogram, BesideTasksRunOnceAndLeaveTheBuildAsItWas) {
    struct BesideCase {
        std::string name;
        uint64_t n_rows;
        std::vector<ColumnSpec> cols;
        bool row_major;
        std::vector<uint32_t> rows;
    };
    std::vector<uint32_t> swapped = make_rows(Rows::All, 60000, 0);
    std::swap(swapped[30000], swapped[30001]);
    const std::vector<BesideCase> cases{
        {"all_rows", 60000, dense_cols(28, 64), true, make_rows(Rows::All, 60000, 0)},
        {"all_rows_two_swapped", 60000, dense_cols(28, 64), true, swapped},
        {"listed", 60000, dense_cols(28, 64), true, make_rows(Rows::Shuffled, 60000, 3)},
        {"short", 60000, dense_cols(28, 64), true, make_rows(Rows::All, 9000, 0)},
        {"per_feature", 30000, mixed_cols(), true, make_rows(Rows::All, 30000, 0)},
    };
    for (const BesideCase& bc : cases) {
        BinnedData data = make_binned(bc.n_rows, bc.cols, 5, bc.row_major);
        std::vector<double> g, h;
        testing::random_gradients(bc.n_rows, 9, g, h);
        std::vector<uint64_t> features(bc.cols.size());
        std::iota(features.begin(), features.end(), 0);
        HistogramPool pool{{}, histogram_layout(data, features)};
        NodeHistogram alone = histogram_pool_acquire(pool);
        build_histograms(data, g, h, bc.rows, features, alone);
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope scope(threads);
            const std::string where = bc.name + " threads " + std::to_string(threads);
            std::vector<std::atomic<int>> runs(6);
            BesideTasks beside{runs.size(),
                               [](void* ctx, size_t i) {
                                   (*static_cast<std::vector<std::atomic<int>>*>(ctx))[i].fetch_add(1);
                               },
                               &runs};
            NodeHistogram with = histogram_pool_acquire(pool);
            std::fill(with.grad.begin(), with.grad.end(), 1e300);
            build_histograms_beside(data, g, h, bc.rows, features, with, beside);
            EXPECT_EQ(beside.count, 0u) << where;
            for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << where << " task " << i;
            expect_same_bits(with, alone, data, features, where);
            BesideTasks failing{2,
                                [](void*, size_t i) {
                                    if (i == 1) throw std::logic_error("beside");
                                },
                                nullptr};
            EXPECT_THROW(build_histograms_beside(data, g, h, bc.rows, features, with, failing), std::logic_error)
                << where;
        }
    }
}

TEST(Histogram, SmallerChildPlusSubtractionGivesSibling) {
    const uint64_t n = 6000;
    BinnedData data = make_binned(n, mixed_cols(), 21);
    std::vector<double> g, h;
    testing::dyadic_gradients(n, 2, g, h);
    std::vector<uint64_t> features(data.n_features);
    std::iota(features.begin(), features.end(), 0);
    auto all = make_rows(Rows::All, n, 0);
    std::vector<uint32_t> left, right;
    for (uint32_t r : all) (data.bin_indices[r] < 3 ? left : right).push_back(r);
    HistogramPool pool{{}, uniform_histogram_layout(features.size(), 256)};
    NodeHistogram parent = histogram_pool_acquire(pool), child = histogram_pool_acquire(pool),
                  sibling = histogram_pool_acquire(pool), direct = histogram_pool_acquire(pool);
    build_histograms_with_switch(data, g, h, all, features, parent, true);
    build_histograms_with_switch(data, g, h, left, features, child, true);
    subtract_histogram(parent, child, sibling);
    build_histograms_with_switch(data, g, h, right, features, direct, true);
    for (size_t c = 0; c < features.size(); ++c) {
        for (size_t b = 0; b < feature_slot_count(data, features[c]); ++b) {
            EXPECT_EQ(sibling.grad[c * 256 + b], direct.grad[c * 256 + b]);
            EXPECT_EQ(sibling.hess[c * 256 + b], direct.hess[c * 256 + b]);
        }
        EXPECT_EQ(sibling.missing_grad[c], direct.missing_grad[c]);
        EXPECT_EQ(sibling.missing_hess[c], direct.missing_hess[c]);
    }
    // Over each column's own slots: the same values there, the other slots
    // of the output as they were.
    const std::vector<uint64_t> slots = column_slot_counts(data, features);
    NodeHistogram narrow = histogram_pool_acquire(pool);
    std::fill(narrow.grad.begin(), narrow.grad.end(), 1e300);
    subtract_histogram(parent, child, narrow, slots);
    for (size_t c = 0; c < features.size(); ++c) {
        for (size_t b = 0; b < 256; ++b) {
            const size_t i = c * 256 + b;
            EXPECT_EQ(std::bit_cast<uint64_t>(narrow.grad[i]),
                      std::bit_cast<uint64_t>(b < slots[c] ? sibling.grad[i] : 1e300))
                << "column " << c << " bin " << b;
            if (b < slots[c]) {
                EXPECT_EQ(std::bit_cast<uint64_t>(narrow.hess[i]), std::bit_cast<uint64_t>(sibling.hess[i]));
            }
        }
        EXPECT_EQ(narrow.missing_grad[c], sibling.missing_grad[c]);
        EXPECT_EQ(narrow.missing_hess[c], sibling.missing_hess[c]);
    }
    EXPECT_THROW(subtract_histogram(parent, child, narrow, std::vector<uint64_t>(features.size() + 1, 1)),
                 std::logic_error);

    subtract_histogram(parent, parent, sibling);
    for (double v : sibling.grad) EXPECT_EQ(v, 0.0);
    for (double v : sibling.missing_hess) EXPECT_EQ(v, 0.0);

    NodeHistogram short_out;
    EXPECT_THROW(subtract_histogram(parent, child, short_out), std::logic_error);
}

TEST(Histogram, PoolRecyclesOnlyItsLayout) {
    HistogramPool pool{{}, uniform_histogram_layout(3, 4)};
    NodeHistogram a = histogram_pool_acquire(pool);
    ASSERT_EQ(a.grad.size(), 12u);
    ASSERT_EQ(a.missing_grad.size(), 3u);
    for (double v : a.grad) EXPECT_EQ(v, 0.0);
    a.grad[5] = 9.0;
    histogram_pool_release(pool, std::move(a));
    NodeHistogram b = histogram_pool_acquire(pool);
    EXPECT_EQ(b.grad[5], 9.0);  // stale contents are kept, never cleared

    b.layout.starts[2] = 7;  // another layout of the same size: dropped on release
    histogram_pool_release(pool, std::move(b));
    EXPECT_TRUE(pool.free_histograms.empty());
    NodeHistogram c = histogram_pool_acquire(pool);
    EXPECT_EQ(c.grad[5], 0.0);

    // A recycled histogram that grows keeps its old entries, new ones are 0.
    NodeHistogram small;
    small.grad = {1.0, 2.0};
    pool.free_histograms.push_back(small);
    NodeHistogram d = histogram_pool_acquire(pool);
    EXPECT_EQ(d.grad.size(), 12u);
    EXPECT_EQ(d.grad[1], 2.0);
    EXPECT_EQ(d.grad[11], 0.0);
    EXPECT_EQ(d.layout, pool.layout);
}

TEST(Histogram, LayoutGivesEachColumnItsSlotCount) {
    // A category of 3000 levels between narrow columns.
    const BinnedData data = make_binned(4000, {{8, false, 0.0}, {3000, true, 0.0}, {2, false, 0.0}}, 3);
    const std::vector<uint64_t> features{2, 1, 0};
    const HistogramLayout layout = histogram_layout(data, features);
    ASSERT_EQ(layout.n_columns(), 3u);
    uint64_t start = 0;
    for (size_t c = 0; c < features.size(); ++c) {
        EXPECT_EQ(layout.column_start(c), start) << c;
        EXPECT_EQ(layout.column_span(c), feature_slot_count(data, features[c])) << c;
        start += layout.column_span(c);
    }
    EXPECT_EQ(layout.slot_total(), start);
    EXPECT_EQ(layout.widest, feature_slot_count(data, 1));
    EXPECT_EQ(histogram_bytes(layout), (start + 3) * 2 * sizeof(double));
    NodeHistogram hist;
    shape_histogram(hist, layout);
    EXPECT_EQ(column_grad(hist, 1).data(), hist.grad.data() + layout.column_start(1));
    EXPECT_EQ(column_hess(hist, 2).size(), layout.column_span(2));
    EXPECT_THROW(column_grad(hist, 3), std::out_of_range);
    const HistogramLayout empty = histogram_layout(data, {});
    EXPECT_EQ(empty.n_columns(), 0u);
    EXPECT_EQ(empty.slot_total(), 0u);
}

TEST(Histogram, EmptyFeatureListLeavesHistogramUntouched) {
    BinnedData data = make_binned(100, dense_cols(2, 4), 1);
    std::vector<double> g(100, 1.0), h(100, 1.0);
    auto rows = make_rows(Rows::All, 100, 0);
    NodeHistogram hist;
    hist.layout = uniform_histogram_layout(2, 4);
    hist.grad.assign(8, 5.0);
    hist.hess.assign(8, 5.0);
    hist.missing_grad.assign(2, 5.0);
    hist.missing_hess.assign(2, 5.0);
    build_histograms(data, g, h, rows, {}, hist);
    for (double v : hist.grad) EXPECT_EQ(v, 5.0);
    // Columns past the list are untouched too.
    std::vector<uint64_t> one{1};
    build_histograms(data, g, h, rows, one, hist);
    for (size_t b = 4; b < 8; ++b) EXPECT_EQ(hist.grad[b], 5.0);
    EXPECT_EQ(hist.missing_grad[1], 5.0);
}

TEST(Histogram, CallerErrorsAreFaults) {
    BinnedData data = make_binned(100, dense_cols(2, 8), 1);
    std::vector<double> g(100, 1.0), h(100, 1.0);
    auto rows = make_rows(Rows::All, 100, 0);
    std::vector<uint64_t> features{0, 1};
    HistogramPool pool{{}, uniform_histogram_layout(2, 8)};
    NodeHistogram hist = histogram_pool_acquire(pool);

    std::vector<uint32_t> bad_rows{0, 100};
    EXPECT_THROW(build_histograms(data, g, h, bad_rows, features, hist), std::logic_error);
    std::vector<uint64_t> bad_feature{2};
    EXPECT_THROW(build_histograms(data, g, h, rows, bad_feature, hist), std::logic_error);
    HistogramPool narrow_pool{{}, uniform_histogram_layout(2, 4)};
    NodeHistogram narrow = histogram_pool_acquire(narrow_pool);
    EXPECT_THROW(build_histograms(data, g, h, rows, features, narrow), std::logic_error);

    BinnedData corrupt = data;
    corrupt.bin_indices[7] = 8;  // a bin at the slot count
    EXPECT_THROW(build_histograms(corrupt, g, h, rows, features, hist), std::logic_error);
    for (bool allow_narrow : {true, false}) {
        testing::finish_binned(corrupt, true, allow_narrow);
        ASSERT_EQ(corrupt.row_major_bins.narrow(), allow_narrow);
        ASSERT_EQ(corrupt.row_major_bins[7 * 2], 8);  // the copy carries the bad bin
        EXPECT_THROW(build_histograms(corrupt, g, h, rows, features, hist), std::logic_error);
    }
}

TEST(Histogram, AccumulatorsAndSlotsKeepIncomingValues) {
    std::vector<uint16_t> column{0, MISSING_BIN, 2, 2, MISSING_BIN};
    std::vector<double> g{1, 2, 3, 4, 5}, h{10, 20, 30, 40, 50};
    std::vector<uint32_t> rows{4, 1, 2, 3, 0, 2};
    std::vector<double> gs{100, 0, 0}, hs{0, 0, 0};
    double mg = 0.5, mh = 0.25;
    accumulate_bins_with_missing(column, g, h, rows, gs, hs, mg, mh);
    EXPECT_EQ(gs, (std::vector<double>{101, 0, 10}));
    EXPECT_EQ(hs, (std::vector<double>{10, 0, 100}));
    EXPECT_EQ(mg, 7.5);
    EXPECT_EQ(mh, 70.25);

    std::vector<uint16_t> full{1, 0, 1};
    std::vector<double> a{0, 0}, b{0, 0};
    std::vector<uint32_t> r3{0, 1, 2};
    accumulate_bins(full, g, h, r3, a, b);
    EXPECT_EQ(a, (std::vector<double>{2, 4}));
    // A missing bin in a column declared without missing values is a fault.
    EXPECT_THROW(accumulate_bins(column, g, h, r3, a, b), std::logic_error);
}

TEST(Histogram, FeatureHistogramSparseWalkReturnsComplement) {
    const uint64_t n = 2000;
    BinnedData data = make_binned(n, {{10, false, 0.7}}, 4);
    std::vector<double> g, h;
    testing::dyadic_gradients(n, 9, g, h);
    auto rows = make_rows(Rows::All, n, 0);
    double G = 0, H = 0;
    for (uint32_t r : rows) {
        G += g[r];
        H += h[r];
    }
    std::vector<double> gs(10, -1.0), hs(10, -1.0);
    auto [mg, mh] = feature_histogram(0, data, g, h, rows, G, H, nullptr, true, gs, hs);
    auto ref = reference_histograms(data, g, h, rows, {0});
    EXPECT_EQ(gs, ref[0].grad);
    EXPECT_EQ(mg, ref[0].missing_grad);
    EXPECT_EQ(mh, ref[0].missing_hess);

    // Marked walk over a subset.
    auto half = make_rows(Rows::RandomHalf, n, 3);
    std::vector<uint8_t> marks(n, 0);
    double Gs = 0, Hs = 0;
    for (uint32_t r : half) {
        marks[r] = 1;
        Gs += g[r];
        Hs += h[r];
    }
    auto [mg2, mh2] = feature_histogram(0, data, g, h, half, Gs, Hs, &marks, false, gs, hs);
    auto ref2 = reference_histograms(data, g, h, half, {0});
    EXPECT_EQ(gs, ref2[0].grad);
    EXPECT_EQ(mg2, ref2[0].missing_grad);
    EXPECT_EQ(mh2, ref2[0].missing_hess);
}

TEST(Histogram, NodeSumsUseFourPartialSums) {
    std::vector<double> g{1e16, 1.0, -1e16, 1.0, 3.0, 0.5, 0.25};
    std::vector<double> h{1, 2, 3, 4, 5, 6, 7};
    std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6};
    auto [G, H] = node_sums(g, h, rows);
    // The first 4 x floor(7 / 4) rows go to the four partial sums, the rest
    // are added one by one; 1e16 makes a plain running sum come out different.
    double expect_g = (g[0] + g[1]) + (g[2] + g[3]);
    expect_g += g[4];
    expect_g += g[5];
    expect_g += g[6];
    EXPECT_EQ(G, expect_g);
    EXPECT_EQ(H, 28.0);
    auto [G0, H0] = node_sums(g, h, {});
    EXPECT_EQ(G0, 0.0);
    EXPECT_EQ(H0, 0.0);
    std::vector<uint32_t> bad{0, 7};
    EXPECT_THROW(node_sums(g, h, bad), std::logic_error);
}

TEST(Histogram, SparseSwitchValues) {
    struct V {
        std::optional<std::string> value;
        bool on;
    };
    for (const V& v : std::vector<V>{{std::nullopt, false},
                                     {"0", false},
                                     {"false", false},
                                     {"FALSE", false},
                                     {"False", false},
                                     {"fAlSe", false},
                                     {"1", true},
                                     {"yes", true},
                                     {"00", true},
                                     {"", true},
                                     {" false", true},
                                     {"\xff", false},
                                     {"\xc3\xa9", true}}) {
        std::optional<std::string_view> sv;
        if (v.value) sv = *v.value;
        EXPECT_EQ(sparse_blocks_value_enabled(sv), v.on) << (v.value ? *v.value : "<unset>");
    }
    EXPECT_EQ(sparse_blocks_enabled(), sparse_blocks_enabled());
}


// The one-byte row-major copy gives every histogram the two-byte copy gives,
// bit for bit (real-valued gradients, so a changed order would show): nodes
// built alone (serial, chunked, all rows, bootstrap) and in batches, with
// features in and out of order, on 1 and 8 threads. Bins reach 255 where a
// column has no missing entries; a missing column keeps its node on the
// per-feature path whatever the copy.
TEST(Histogram, OneByteCopyGivesTheTwoByteSums) {
    struct WidthCase {
        std::string name;
        uint64_t n_rows;
        std::vector<ColumnSpec> cols;
        std::vector<Rows> kinds;
        bool in_order;
    };
    const std::vector<ColumnSpec> widths{{256, false, 0.0}, {255, false, 0.0}, {7, true, 0.0},
                                         {2, false, 0.0},   {100, false, 0.0}, {256, true, 0.0}};
    const std::vector<WidthCase> cases{
        {"serial", 9000, widths, {Rows::All, Rows::Shuffled, Rows::Bootstrap, Rows::Empty}, true},
        {"chunked", 45000, widths, {Rows::All, Rows::Random80, Rows::Bootstrap}, false},
        {"grouped chunks", 3 * 8192 + 9, dense_cols(13, 256), {Rows::All, Rows::RandomHalf}, true},
        {"with a missing column", 20000, {{256, false, 0.0}, {255, false, 0.3}, {9, true, 0.1}},
         {Rows::All, Rows::RandomHalf}, false},
    };
    for (const WidthCase& wc : cases) {
        BinnedData narrow = make_binned(wc.n_rows, wc.cols, 21, true, true);
        BinnedData wide = make_binned(wc.n_rows, wc.cols, 21, true, false);
        ASSERT_TRUE(narrow.row_major_bins.narrow()) << wc.name;
        ASSERT_FALSE(wide.row_major_bins.narrow()) << wc.name;
        std::vector<double> g, h;
        testing::random_gradients(wc.n_rows, 4, g, h);
        std::vector<uint64_t> features(wc.cols.size());
        std::iota(features.begin(), features.end(), 0);
        if (!wc.in_order) std::reverse(features.begin(), features.end());
        HistogramPool pool{{}, uniform_histogram_layout(features.size(), 257)};
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope scope(threads);
            std::vector<std::vector<uint32_t>> lists;
            for (Rows kind : wc.kinds) lists.push_back(make_rows(kind, wc.n_rows, 3));
            std::vector<NodeHistogram> a, b, a_batch, b_batch, a_sib, b_sib;
            for (size_t j = 0; j < lists.size(); ++j) {
                for (auto* v : {&a, &b, &a_batch, &b_batch, &a_sib, &b_sib}) v->push_back(histogram_pool_acquire(pool));
                const std::string where = wc.name + " list " + std::to_string(j) + " threads " + std::to_string(threads);
                build_histograms(narrow, g, h, lists[j], features, a[j]);
                build_histograms(wide, g, h, lists[j], features, b[j]);
                expect_same_bits(a[j], b[j], narrow, features, where);
            }
            // A level: each list's node with the first list's node as its
            // parent, siblings by subtraction.
            std::vector<HistogramJob> a_jobs, b_jobs;
            for (size_t j = 0; j < lists.size(); ++j) {
                a_jobs.push_back(HistogramJob{lists[j], &a_batch[j], &a[0], &a_sib[j]});
                b_jobs.push_back(HistogramJob{lists[j], &b_batch[j], &b[0], &b_sib[j]});
            }
            build_histograms_batch(narrow, g, h, a_jobs, features);
            build_histograms_batch(wide, g, h, b_jobs, features);
            for (size_t j = 0; j < lists.size(); ++j) {
                const std::string where = wc.name + " batch " + std::to_string(j) + " threads " + std::to_string(threads);
                expect_same_bits(a_batch[j], b_batch[j], narrow, features, where);
                expect_same_bits(a_sib[j], b_sib[j], narrow, features, where + " sibling");
            }
        }
    }
}

// A parked chunk partial moves each column's used slots (its feature's slot
// count) at its place in the stride, and nothing past them: a 3,000-level
// column beside narrow ones would otherwise move every column's stride.
TEST(RowMajorPartials, CopyColumnsMovesEachColumnsUsedSlots) {
    const BinnedData data = make_binned(50, {{5}, {3000, true}, {9}, {2}}, 3, true);
    const std::vector<uint32_t> feat{0, 1, 2, 3};
    const size_t s = 3001;
    for (auto [c0, c1] : {std::pair<size_t, size_t>{0, 4}, {1, 3}, {2, 4}}) {
        std::vector<detail::GradHess> from((c1 - c0) * s), to((c1 - c0) * s, detail::GradHess{-1.0, -1.0});
        for (size_t i = 0; i < from.size(); ++i) from[i] = detail::GradHess{double(i), 0.5 * double(i)};
        detail::copy_columns(data, feat.data(), c0, c1, s, from.data(), to.data());
        for (size_t c = c0; c < c1; ++c) {
            const size_t used = feature_slot_count(data, feat[c]);
            for (size_t j = 0; j < s; ++j) {
                const size_t i = (c - c0) * s + j;
                const double want = j < used ? double(i) : -1.0;
                ASSERT_EQ(to[i].g, want) << "column " << c << " slot " << j;
                ASSERT_EQ(to[i].h, j < used ? 0.5 * double(i) : -1.0) << "column " << c << " slot " << j;
            }
        }
    }
}

// A batch's chunk partials are counted at the stride they are kept at:
// every column as wide as the widest. A 50,000-level column beside 30
// numeric ones takes 31 x 50,001 pairs a chunk, so a 200,000-row node (25
// chunks) is built on its own in budgeted waves, though its 57,681 slots a
// chunk would have let it in.
TEST(RowMajorPartials, ChunkPartialsCountTheWidestStride) {
    const size_t budget_pairs = detail::WAVE_BUDGET_BYTES / sizeof(detail::GradHess);
    const size_t wide = 31 * 50'001 + 1, narrow = 50'001 + 30 * 256 + 1;
    EXPECT_FALSE(detail::chunk_partials_fit(0, 25, 31, 50'001));
    EXPECT_LE(25 * narrow, budget_pairs);  // what counting slots allowed
    EXPECT_TRUE(detail::chunk_partials_fit(0, budget_pairs / wide, 31, 50'001));
    EXPECT_FALSE(detail::chunk_partials_fit(1, budget_pairs / wide, 31, 50'001));
    EXPECT_TRUE(detail::chunk_partials_fit(3, 5, 28, 256));
    EXPECT_FALSE(detail::chunk_partials_fit(SIZE_MAX / 2, SIZE_MAX / 2, 2, 1 << 20));
}

// Scratch buffers up to the bound stay between builds (a wide node's chunk
// partials would be zero-filled afresh each tree); larger ones are freed.
TEST(RowMajorPartials, TrimKeepsBuffersUpToItsBound) {
    std::vector<double> buf(1000);
    const size_t bytes = buf.capacity() * sizeof(double);
    detail::trim(buf, bytes);
    EXPECT_EQ(buf.capacity() * sizeof(double), bytes);
    detail::trim(buf, bytes - 1);
    EXPECT_EQ(buf.capacity(), 0u);
    static_assert(detail::WAVE_BUDGET_BYTES <= detail::RETAIN_PARTIALS_BYTES);
}

}  // namespace
}  // namespace korvane
