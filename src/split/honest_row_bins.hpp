// The honest rows' bins of a node copied out of the row-major matrix once,
// in node order and block by block, so that counting a block of features
// over the honest rows reads one contiguous stream instead of a cache line
// at a random place of the matrix per row (the rows of a node are scattered
// over the whole data set).
//
// Features are cut into blocks of 16 from feature 0, the last few into
// blocks of 8, 4, 2 and 1 (the blocks the honest count works in). For a
// node of n rows whose copy starts at `out`, feature f of its i-th row sits
// at out[b * n + i * w + (f - b)], b and w the start and width of f's block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace korvane {

// Width of the widest block, a multiple of every narrower one.
inline constexpr uint64_t kHonestBlockFeatures = 16;

struct HonestBinBlock {
    uint64_t first = 0;  // its first feature
    uint64_t width = 0;  // 16, 8, 4, 2 or 1
};

// The block holding feature f < n_features.
HonestBinBlock honest_bin_block(uint64_t f, uint64_t n_features);

// Bins left uninitialised when the buffer grows (its contents are not
// kept): the gathering writes every bin a count reads, and the first touch
// of fresh pages then happens in the gathering's threads instead of in a
// serial fill of some megabytes per tree.
template <class Bin>
class HonestBinBuffer {
public:
    Bin* data() noexcept { return data_.get(); }
    const Bin* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    // At least n bins.
    void reserve(std::size_t n) {
        if (n <= size_) return;
        data_.reset(new Bin[n]);
        size_ = n;
    }

private:
    std::unique_ptr<Bin[]> data_;
    std::size_t size_ = 0;
};

// Room for the copies of the nodes of a search, reused from search to
// search (one of the two is used, by the width of the bins).
struct HonestRowBins {
    HonestBinBuffer<uint8_t> narrow;
    HonestBinBuffer<uint16_t> wide;
};

// Rows [lo, hi) of a node's copy: row i is rows[i] of `row_major`
// (n_features bins a row). `out` holds rows.size() * n_features bins.
void copy_honest_bins(const uint8_t* row_major, uint64_t n_features, std::span<const uint32_t> rows,
                      std::size_t lo, std::size_t hi, uint8_t* out);
void copy_honest_bins(const uint16_t* row_major, uint64_t n_features, std::span<const uint32_t> rows,
                      std::size_t lo, std::size_t hi, uint16_t* out);

}  // namespace korvane
