#include "split/extra_trees_sums.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/parallel.hpp"

namespace korvane {

namespace {

// Rows ahead to prefetch: a deep node's rows jump around the row-major copy
// and ~64 rows at a few ns each cover a DRAM miss (~100 ns).
constexpr std::size_t PREFETCH_ROWS = 64;

// Gathers of at least this many rows run in chunks of GATHER_CHUNK_ROWS
// (plain copies, so the chunking changes no value).
constexpr std::size_t GATHER_PARALLEL_ROWS = 65536;
constexpr std::size_t GATHER_CHUNK_ROWS = 16384;

// Features one walk over the rows serves: four features' slots (4 x 257 x
// 16 B, about 16 KiB) stay in a 48 KiB L1 with their offsets in registers.
// A run of consecutive features needs no offsets and reads the row's bytes
// in one stretch: up to RUN_FEATURES of them a walk, whose 8 x 4 KiB of
// slots still fit L1 (16 a walk measured 10 % slower, 32 no better).
constexpr std::size_t WALK_FEATURES = 4;
constexpr std::size_t RUN_FEATURES = 8;

// Byte values of the one-byte copy, and so its slots a feature.
constexpr uint32_t NARROW_VALUES = 256;

// Largest stored value of a wide bin: only MISSING_BIN lies above.
constexpr uint32_t WIDE_LARGEST = MISSING_BIN - 1;

// A feature as the walk reads it: its place in a row-major line (or its
// column), its slot count, the largest stored value that is not missing.
struct Column {
    std::size_t offset = 0;
    uint32_t count = 0;
    uint32_t largest = 0;
    BinPair* slots = nullptr;
};

// A bin below `count` is its own slot, a missing entry (above `largest`)
// goes to slot `count`, anything else to the trash slot after it.
inline uint32_t slot_of(uint32_t v, uint32_t count, uint32_t largest) {
    return v < count ? v : (v > largest ? count : count + 1);
}

// One pass over the rows for every listed column; returns whether a value
// hit a trash slot.
template <class Bin>
bool walk_row_major(const Bin* rm, std::size_t nf, const uint32_t* rows, const BinPair* pairs,
                    std::size_t n, const Column* cols, std::size_t k) {
    bool bad = false;
    const std::size_t first = cols[0].offset;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + PREFETCH_ROWS < n) __builtin_prefetch(rm + std::size_t{rows[i + PREFETCH_ROWS]} * nf + first);
        const Bin* line = rm + std::size_t{rows[i]} * nf;
        const BinPair p = pairs[i];
        for (std::size_t j = 0; j < k; ++j) {
            const Column& c = cols[j];
            const uint32_t s = slot_of(line[c.offset], c.count, c.largest);
            bad |= s > c.count;
            c.slots[s].g += p.g;
            c.slots[s].h += p.h;
        }
    }
    return bad;
}

// The one-byte copy: each stored byte is its own slot (256 a feature), so
// the inner loop is a load, an add and a store per feature. K features a
// walk, their offsets and slots held in registers.
template <std::size_t K>
void walk_narrow(const uint8_t* rm, std::size_t nf, const uint32_t* rows, const BinPair* pairs,
                 std::size_t n, const Column* cols) {
    std::size_t offset[K];
    BinPair* slots[K];
    for (std::size_t j = 0; j < K; ++j) {
        offset[j] = cols[j].offset;
        slots[j] = cols[j].slots;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i + PREFETCH_ROWS < n) __builtin_prefetch(rm + std::size_t{rows[i + PREFETCH_ROWS]} * nf + offset[0]);
        const uint8_t* line = rm + std::size_t{rows[i]} * nf;
        const BinPair p = pairs[i];
        for (std::size_t j = 0; j < K; ++j) {
            BinPair& s = slots[j][line[offset[j]]];
            s.g += p.g;
            s.h += p.h;
        }
    }
}

// walk_narrow for features first, first + 1, ... (the usual candidate
// list) with their slots `stride` apart from `base`: the row's bytes are
// read in a run and one base register addresses every slot.
void walk_narrow_run(const uint8_t* rm, std::size_t nf, std::size_t first, std::size_t k,
                     const uint32_t* rows, const BinPair* pairs, std::size_t n, BinPair* base,
                     std::size_t stride) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i + PREFETCH_ROWS < n) __builtin_prefetch(rm + std::size_t{rows[i + PREFETCH_ROWS]} * nf + first);
        const uint8_t* line = rm + std::size_t{rows[i]} * nf + first;
        const BinPair p = pairs[i];
        BinPair* slots = base;
        for (std::size_t j = 0; j < k; ++j, slots += stride) {
            BinPair& s = slots[line[j]];
            s.g += p.g;
            s.h += p.h;
        }
    }
}

// After walk_narrow: the missing pair (byte 255 when the column has missing
// entries) moved to slot `count`; false when a byte between the bins and the
// missing value was stored. Such a slot is caught by its bits, so a stray
// row only escapes when it adds nothing but zeros.
bool settle_narrow(const Column& c) {
    bool bad = false;
    for (uint32_t v = c.count; v <= c.largest; ++v)
        bad |= c.slots[v].g != 0.0 || c.slots[v].h != 0.0 || std::signbit(c.slots[v].g) ||
               std::signbit(c.slots[v].h);
    c.slots[c.count] = c.largest < NARROW_VALUES - 1 ? c.slots[NARROW_VALUES - 1] : BinPair{};
    return bad;
}

// The feature-major fallback (no row-major copy): column by column, which
// gives each slot the same adds in the same order.
bool walk_columns(const BinnedData& data, const uint32_t* rows, const BinPair* pairs, std::size_t n,
                  const Column* cols, std::size_t k) {
    bool bad = false;
    for (std::size_t j = 0; j < k; ++j) {
        const Column& c = cols[j];
        const uint16_t* column = data.bin_indices.data() + c.offset * data.n_rows;
        for (std::size_t i = 0; i < n; ++i) {
            if (i + PREFETCH_ROWS < n) __builtin_prefetch(column + rows[i + PREFETCH_ROWS]);
            const uint32_t s = slot_of(column[rows[i]], c.count, c.largest);
            bad |= s > c.count;
            c.slots[s].g += pairs[i].g;
            c.slots[s].h += pairs[i].h;
        }
    }
    return bad;
}

bool has_row_major_copy(const BinnedData& data) {
    const RowMajorBins& rm = data.row_major_bins;
    return !rm.empty() && data.n_features > 0 && rm.size() / data.n_features == data.n_rows &&
           rm.size() % data.n_features == 0;
}

}  // namespace

uint64_t bin_sum_slots(const BinnedData& data, uint64_t count) {
    const bool narrow = has_row_major_copy(data) && data.row_major_bins.narrow();
    return narrow ? std::max<uint64_t>(count, NARROW_VALUES) + 1 : count + 2;
}

void gather_row_pairs(const BinnedData& data, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      BinPair* pairs) {
    const std::size_t limit = std::min<std::size_t>({data.n_rows, grad.size(), hess.size()});
    auto gather = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const uint32_t r = rows[i];
            if (r >= limit) throw std::logic_error("extra-trees search: row beyond the data");
            pairs[i] = BinPair{grad[r], hess[r]};
        }
    };
    platform::parallel_for_sized(rows.size(), GATHER_PARALLEL_ROWS, GATHER_CHUNK_ROWS, gather);
}

std::pair<double, double> pair_sums(std::span<const BinPair> pairs) {
    const std::size_t n = pairs.size();
    double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
    double h0 = 0.0, h1 = 0.0, h2 = 0.0, h3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        g0 += pairs[i].g;
        g1 += pairs[i + 1].g;
        g2 += pairs[i + 2].g;
        g3 += pairs[i + 3].g;
        h0 += pairs[i].h;
        h1 += pairs[i + 1].h;
        h2 += pairs[i + 2].h;
        h3 += pairs[i + 3].h;
    }
    double G = (g0 + g1) + (g2 + g3);
    double H = (h0 + h1) + (h2 + h3);
    for (; i < n; ++i) {
        G += pairs[i].g;
        H += pairs[i].h;
    }
    return {G, H};
}

bool row_order_bin_sums(const BinnedData& data, std::span<const uint32_t> rows,
                        const BinPair* pairs, std::span<const FeatureSlots> features) {
    const bool row_major = has_row_major_copy(data);
    const RowMajorBins& rm = data.row_major_bins;
    const bool narrow = row_major && rm.narrow();
    const std::size_t n = rows.size();
    auto column = [&](const FeatureSlots& f) {
        std::fill(f.slots, f.slots + bin_sum_slots(data, f.count), BinPair{});
        const uint32_t largest = narrow ? rm.largest_bin(f.feature) : WIDE_LARGEST;
        return Column{static_cast<std::size_t>(f.feature), f.count, largest, f.slots};
    };
    bool bad = false;
    for (std::size_t lo = 0; lo < features.size();) {
        Column cols[RUN_FEATURES];
        std::size_t k = 0;
        if (narrow) {
            // The longest run of consecutive features with evenly spaced slots.
            cols[k++] = column(features[lo]);
            const std::ptrdiff_t stride = lo + 1 < features.size() ? features[lo + 1].slots - features[lo].slots : 0;
            while (k < RUN_FEATURES && lo + k < features.size() &&
                   features[lo + k].feature == features[lo].feature + k &&
                   features[lo + k].slots == features[lo].slots + static_cast<std::ptrdiff_t>(k) * stride)
                cols[k] = column(features[lo + k]), ++k;
            if (k >= 2) {
                walk_narrow_run(rm.narrow_data(), data.n_features, cols[0].offset, k, rows.data(), pairs, n,
                                cols[0].slots, static_cast<std::size_t>(stride));
            } else {
                while (k < WALK_FEATURES && lo + k < features.size()) cols[k] = column(features[lo + k]), ++k;
                switch (k) {
                    case 1: walk_narrow<1>(rm.narrow_data(), data.n_features, rows.data(), pairs, n, cols); break;
                    case 2: walk_narrow<2>(rm.narrow_data(), data.n_features, rows.data(), pairs, n, cols); break;
                    case 3: walk_narrow<3>(rm.narrow_data(), data.n_features, rows.data(), pairs, n, cols); break;
                    default: walk_narrow<4>(rm.narrow_data(), data.n_features, rows.data(), pairs, n, cols); break;
                }
            }
            for (std::size_t j = 0; j < k; ++j) bad |= settle_narrow(cols[j]);
        } else {
            while (k < WALK_FEATURES && lo + k < features.size()) cols[k] = column(features[lo + k]), ++k;
            if (row_major)
                bad |= walk_row_major(rm.wide_data(), data.n_features, rows.data(), pairs, n, cols, k);
            else
                bad |= walk_columns(data, rows.data(), pairs, n, cols, k);
        }
        lo += k;
    }
    return !bad;
}

}  // namespace korvane
