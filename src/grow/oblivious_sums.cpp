#include "grow/oblivious_sums.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/parallel.hpp"
#include "split/histogram.hpp"

namespace korvane {

namespace {

// Positions of a level gathered inline below this count, else in chunks.
constexpr std::size_t kGatherSerialBelow = 65536;
constexpr std::size_t kGatherChunk = 32768;

// Rows ahead whose bins a row pass asks the cache for: the row-major copy
// is read at random rows, and a miss costs far more than a row's adds.
constexpr uint64_t kPrefetchRows = 16;

using Pair = double __attribute__((vector_size(16)));

// A row's W values, two lanes to a Pair.
template <uint64_t W>
struct RowValues {
    Pair lanes[W / 2];
    explicit RowValues(const double* v) {
        for (uint64_t c = 0; c < W / 2; ++c) std::memcpy(&lanes[c], v + 2 * c, sizeof(Pair));
    }
};

// s[0 .. W) += the row's values, two lanes at a time (the same adds, one
// instruction for two).
template <uint64_t W>
inline void add_values(double* s, const RowValues<W>& v) {
    for (uint64_t c = 0; c < W / 2; ++c) {
        Pair a;
        std::memcpy(&a, s + 2 * c, sizeof a);
        a += v.lanes[c];
        std::memcpy(s + 2 * c, &a, sizeof a);
    }
}

// Adds each participant's rows, in range order, to the slots slot_of(r, j)
// (an offset in doubles) of every feature j of the block; fetch(r) asks
// for row r's bins ahead of use.
template <uint64_t W, class SlotOf, class Fetch>
void row_pass(const LevelRows& lv, const BlockLayout& layout, double* out, SlotOf&& slot_of, Fetch&& fetch) {
    const uint64_t k = layout.n;
    for (uint64_t i = 0; i < lv.participants.size(); ++i) {
        const ObliviousNode& node = lv.nodes[lv.participants[i]];
        double* base[OBLIVIOUS_BLOCK_FEATURES];
        for (uint64_t j = 0; j < k; ++j) base[j] = out + layout.offset[j] + i * layout.stride[j];
        for (uint64_t pos = node.start; pos < node.end; ++pos) {
            if (pos + kPrefetchRows < node.end) fetch(lv.rows[pos + kPrefetchRows]);
            const uint32_t r = lv.rows[pos];
            const RowValues<W> v(lv.values.data() + pos * W);
            for (uint64_t j = 0; j < k; ++j) add_values<W>(base[j] + slot_of(r, j), v);
        }
    }
}

// row_pass on the one-byte copy for a block of K features: a stored byte
// is its own slot (missing entries store 255 or do not occur), so a row
// costs a byte load and an add per feature.
template <uint64_t W, uint64_t K, bool kContiguous>
void narrow_pass(const LevelRows& lv, const BlockLayout& layout, double* out, const uint8_t* bins,
                 uint64_t nf, const uint64_t* column) {
    // Contiguous features read the row's bins at fixed offsets from the
    // first; others through their columns.
    uint64_t col[K];
    for (uint64_t j = 0; j < K; ++j) col[j] = column[j];
    const uint8_t* first = kContiguous ? bins + column[0] : bins;
    const uint64_t reach = kContiguous ? K - 1 : *std::max_element(col, col + K);
    for (uint64_t i = 0; i < lv.participants.size(); ++i) {
        const ObliviousNode& node = lv.nodes[lv.participants[i]];
        // One base a feature, opaque to the compiler, which would otherwise
        // rebuild each from `out` and the offsets at every add.
        char* base[K];
        for (uint64_t j = 0; j < K; ++j) {
            base[j] = reinterpret_cast<char*>(out + layout.offset[j] + i * layout.stride[j]);
            __asm__("" : "+r"(base[j]));
        }
        for (uint64_t pos = node.start; pos < node.end; ++pos) {
            if (pos + kPrefetchRows < node.end) {
                // A row's bins may straddle two cache lines.
                const uint8_t* ahead = first + uint64_t{lv.rows[pos + kPrefetchRows]} * nf;
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + reach);
            }
            const uint8_t* row = first + uint64_t{lv.rows[pos]} * nf;
            const RowValues<W> v(lv.values.data() + pos * W);
#pragma GCC unroll 8
            for (uint64_t j = 0; j < K; ++j) {
                const uint64_t b = row[kContiguous ? j : col[j]];
                add_values<W>(reinterpret_cast<double*>(base[j] + b * (W * sizeof(double))), v);
            }
        }
    }
}

template <uint64_t W, uint64_t K>
void narrow_pass(const LevelRows& lv, const BlockLayout& layout, double* out, const uint8_t* bins,
                 uint64_t nf, const uint64_t* column) {
    bool contiguous = true;
    for (uint64_t j = 1; j < K; ++j) contiguous &= column[j] == column[0] + j;
    if (contiguous)
        narrow_pass<W, K, true>(lv, layout, out, bins, nf, column);
    else
        narrow_pass<W, K, false>(lv, layout, out, bins, nf, column);
}

template <uint64_t W>
void narrow_sums(const LevelRows& lv, const BlockLayout& layout, double* out, const uint8_t* bins,
                 uint64_t nf, const uint64_t* column) {
    switch (layout.n) {
        case 1: return narrow_pass<W, 1>(lv, layout, out, bins, nf, column);
        case 2: return narrow_pass<W, 2>(lv, layout, out, bins, nf, column);
        case 3: return narrow_pass<W, 3>(lv, layout, out, bins, nf, column);
        case 4: return narrow_pass<W, 4>(lv, layout, out, bins, nf, column);
        case 5: return narrow_pass<W, 5>(lv, layout, out, bins, nf, column);
        case 6: return narrow_pass<W, 6>(lv, layout, out, bins, nf, column);
        case 7: return narrow_pass<W, 7>(lv, layout, out, bins, nf, column);
        case 8: return narrow_pass<W, 8>(lv, layout, out, bins, nf, column);
        default: throw std::logic_error("oblivious sums: block wider than its limit");
    }
}

// The slot of a stored bin value on the two-byte paths: itself below nb,
// nb for a missing row, nb + 1 (never read) for a bin >= nb.
inline uint64_t slot_of_bin(uint16_t b, uint64_t nb) {
    if (b == MISSING_BIN) return nb;
    return b < nb ? b : nb + 1;
}

template <uint64_t W>
void fast_sums(const LevelRows& lv, std::span<const uint64_t> features, const BlockLayout& layout,
               double* out) {
    const BinnedData& data = *lv.data;
    const uint64_t nf = data.n_features, k = layout.n;
    const RowMajorBins& rm = data.row_major_bins;
    const bool row_major = !rm.empty() && rm.size() == nf * data.n_rows;
    if (layout.narrow) {
        uint64_t column[OBLIVIOUS_BLOCK_FEATURES];
        for (uint64_t j = 0; j < k; ++j) column[j] = features[j];
        narrow_sums<W>(lv, layout, out, rm.narrow_data(), nf, column);
        return;
    }
    if (row_major) {
        const uint16_t* bins = rm.wide_data();
        const uint64_t lowest = *std::min_element(features.begin(), features.end());
        const uint64_t highest = *std::max_element(features.begin(), features.end());
        row_pass<W>(
            lv, layout, out,
            [&](uint32_t r, uint64_t j) { return slot_of_bin(bins[uint64_t{r} * nf + features[j]], layout.nb[j]) * W; },
            [&](uint32_t r) {
                __builtin_prefetch(bins + uint64_t{r} * nf + lowest);
                __builtin_prefetch(bins + uint64_t{r} * nf + highest);
            });
        return;
    }
    const uint16_t* columns[OBLIVIOUS_BLOCK_FEATURES];
    for (uint64_t j = 0; j < k; ++j) columns[j] = data.bin_indices.data() + features[j] * data.n_rows;
    row_pass<W>(
        lv, layout, out, [&](uint32_t r, uint64_t j) { return slot_of_bin(columns[j][r], layout.nb[j]) * W; },
        [&](uint32_t r) {
            for (uint64_t j = 0; j < k; ++j) __builtin_prefetch(columns[j] + r);
        });
}

}  // namespace

BlockLayout oblivious_block_layout(const LevelRows& lv, std::span<const uint64_t> features) {
    if (features.size() > OBLIVIOUS_BLOCK_FEATURES)
        throw std::logic_error("oblivious sums: block wider than its limit");
    const BinnedData& data = *lv.data;
    const RowMajorBins& rm = data.row_major_bins;
    BlockLayout layout;
    layout.n = features.size();
    layout.narrow = rm.narrow() && rm.size() == data.n_features * data.n_rows;
    for (uint64_t j = 0; j < layout.n; ++j) {
        layout.nb[j] = feature_slot_count(data, features[j]);
        if (layout.narrow && layout.nb[j] > uint64_t{rm.largest_bin(features[j])} + 1) layout.narrow = false;
    }
    for (uint64_t j = 0; j < layout.n; ++j) {
        // One-byte bins index their slot directly, so a feature takes a slot
        // per byte value it can hold: its missing entries store 255, or it
        // has none and the slot above its bins stays 0.
        uint64_t slots = layout.nb[j] + 2;
        layout.missing[j] = layout.nb[j];
        if (layout.narrow) {
            const uint64_t largest = rm.largest_bin(features[j]);
            const uint64_t stored = std::min<uint64_t>(largest, rm.bin_bound());
            const uint64_t top = std::max<uint64_t>(stored, layout.nb[j] > 0 ? layout.nb[j] - 1 : 0);
            layout.missing[j] = largest < 255 ? largest + 1 : top + 1;
            slots = layout.missing[j] + 1;
        }
        layout.offset[j] = layout.size;
        layout.stride[j] = slots * lv.width;
        layout.size += layout.stride[j] * lv.participants.size();
    }
    return layout;
}

void oblivious_block_sums(const LevelRows& lv, std::span<const uint64_t> features,
                          const BlockLayout& layout, std::span<double> out) {
    if (out.size() < layout.size) throw std::logic_error("oblivious sums: buffer too short");
    std::fill(out.begin(), out.begin() + layout.size, 0.0);
    if (lv.width == 4)
        fast_sums<4>(lv, features, layout, out.data());
    else
        fast_sums<2>(lv, features, layout, out.data());
}

void oblivious_block_sums_reference(const LevelRows& lv, std::span<const uint64_t> features,
                                    const BlockLayout& layout, std::span<double> out) {
    std::fill(out.begin(), out.begin() + layout.size, 0.0);
    const BinnedData& data = *lv.data;
    const uint64_t w = lv.width;
    for (uint64_t j = 0; j < layout.n; ++j) {
        const uint16_t* column = data.bin_indices.data() + features[j] * data.n_rows;
        const uint64_t nb = layout.nb[j];
        for (uint64_t i = 0; i < lv.participants.size(); ++i) {
            const ObliviousNode& node = lv.nodes[lv.participants[i]];
            double* slots = out.data() + layout.offset[j] + i * layout.stride[j];
            for (uint64_t pos = node.start; pos < node.end; ++pos) {
                const uint16_t b = column[lv.rows[pos]];
                if (b != MISSING_BIN && b >= nb) continue;
                double* s = slots + (b == MISSING_BIN ? layout.missing[j] : b) * w;
                for (uint64_t c = 0; c < w; ++c) s[c] += lv.values[pos * w + c];
            }
        }
    }
}

void oblivious_category_totals(const LevelRows& lv, uint64_t feature, uint64_t nb,
                               std::span<double> grad, std::span<double> hess) {
    std::fill(grad.begin(), grad.begin() + nb, 0.0);
    std::fill(hess.begin(), hess.begin() + nb, 0.0);
    const BinnedData& data = *lv.data;
    const uint16_t* column = data.bin_indices.data() + feature * data.n_rows;
    for (const ObliviousNode& node : lv.nodes) {
        for (uint64_t pos = node.start; pos < node.end; ++pos) {
            const uint16_t b = column[lv.rows[pos]];
            if (b == MISSING_BIN || b >= nb) continue;
            grad[b] += lv.values[pos * lv.width];
            hess[b] += lv.values[pos * lv.width + 1];
        }
    }
}

void gather_level_values(std::span<const uint32_t> rows, std::span<const double> grad,
                         std::span<const double> hess, uint64_t width, std::vector<double>& out) {
    out.resize(rows.size() * width);
    const auto gather = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const uint32_t r = rows[i];
            const double g = grad[r];
            double* v = out.data() + i * width;
            v[0] = g;
            v[1] = hess[r];
            if (width == 4) {
                v[2] = g * g;
                v[3] = 1.0;
            }
        }
    };
    platform::parallel_for_sized(rows.size(), kGatherSerialBelow, kGatherChunk, gather);
}

std::vector<double> SumBuffers::take() {
    std::lock_guard<std::mutex> held(lock_);
    if (free_.empty()) return {};
    std::vector<double> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
}

void SumBuffers::give(std::vector<double>&& buffer) {
    std::lock_guard<std::mutex> held(lock_);
    free_.push_back(std::move(buffer));
}

}  // namespace korvane
