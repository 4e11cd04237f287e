#include "split/honest_row_bins.hpp"

#include <cstring>

namespace korvane {

namespace {

// Rows ahead whose bins are prefetched: the copy is bound by fetching rows
// from random places, so several must be in flight.
constexpr std::size_t kPrefetchRows = 8;

template <class Bin>
constexpr std::size_t kBinsPerLine = 64 / sizeof(Bin);

template <class Bin>
void copy_rows(const Bin* row_major, uint64_t nf, std::span<const uint32_t> rows, std::size_t lo,
               std::size_t hi, Bin* out) {
    const std::size_t n = rows.size();
    // Features in blocks of 16; the rest, if any, in one block of each
    // narrower width that fits.
    const uint64_t wide_end = nf / kHonestBlockFeatures * kHonestBlockFeatures;
    for (std::size_t i = lo; i < hi; ++i) {
        if (i + kPrefetchRows < hi) {
            const Bin* ahead = row_major + uint64_t(rows[i + kPrefetchRows]) * nf;
            for (uint64_t j = 0; j < nf; j += kBinsPerLine<Bin>) __builtin_prefetch(ahead + j);
            __builtin_prefetch(ahead + nf - 1);
        }
        const Bin* row = row_major + uint64_t(rows[i]) * nf;
        for (uint64_t b = 0; b < wide_end; b += kHonestBlockFeatures)
            std::memcpy(out + b * n + i * kHonestBlockFeatures, row + b, kHonestBlockFeatures * sizeof(Bin));
        uint64_t b = wide_end;
        for (uint64_t w = kHonestBlockFeatures / 2; w > 0; w /= 2) {
            if (b + w > nf) continue;
            std::memcpy(out + b * n + i * w, row + b, w * sizeof(Bin));
            b += w;
        }
    }
}

}  // namespace

HonestBinBlock honest_bin_block(uint64_t f, uint64_t n_features) {
    const uint64_t wide_end = n_features / kHonestBlockFeatures * kHonestBlockFeatures;
    if (f < wide_end) return HonestBinBlock{f / kHonestBlockFeatures * kHonestBlockFeatures, kHonestBlockFeatures};
    uint64_t b = wide_end;
    for (uint64_t w = kHonestBlockFeatures / 2; w > 0; w /= 2) {
        if (b + w > n_features) continue;
        if (f < b + w) return HonestBinBlock{b, w};
        b += w;
    }
    return HonestBinBlock{f, 1};  // past the features: no block holds it
}

void copy_honest_bins(const uint8_t* row_major, uint64_t n_features, std::span<const uint32_t> rows,
                      std::size_t lo, std::size_t hi, uint8_t* out) {
    copy_rows(row_major, n_features, rows, lo, hi, out);
}

void copy_honest_bins(const uint16_t* row_major, uint64_t n_features, std::span<const uint32_t> rows,
                      std::size_t lo, std::size_t hi, uint16_t* out) {
    copy_rows(row_major, n_features, rows, lo, hi, out);
}

}  // namespace korvane
