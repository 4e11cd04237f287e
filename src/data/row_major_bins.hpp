// The transient row-major copy of the bin matrix (row r, feature f at
// r * n_features + f) that the row-wise kernels stream. It holds one byte a
// bin whenever every column fits, else two; a two-byte copy that is wide
// only for columns with missing entries and 256 slots gets an escaped
// one-byte copy beside it for the histograms.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace korvane {

// One layout at a time. Narrow: a column with missing entries keeps bins
// 0..254 and stores a missing entry as 255; a column without keeps bins
// 0..255. Wide: the values of bin_indices. Either way a stored value above
// largest_bin(f) is a missing entry (MISSING_BIN).
class RowMajorBins {
public:
    // Largest bin a wide value can be: MISSING_BIN - 1.
    static constexpr uint16_t kWideLargestBin = 0xFFFE;

    bool empty() const noexcept { return narrow_.empty() && wide_.empty(); }
    std::size_t size() const noexcept { return narrow_.size() + wide_.size(); }
    bool narrow() const noexcept { return !narrow_.empty(); }
    const uint8_t* narrow_data() const noexcept { return narrow_.data(); }
    const uint16_t* wide_data() const noexcept { return wide_.data(); }

    // Above this stored value an entry of feature f is missing.
    uint16_t largest_bin(uint64_t f) const { return narrow() ? largest_[f] : kWideLargestBin; }
    // At least every bin the copy holds (missing entries aside); its
    // largest stored bin unless a column was updated since.
    uint16_t bin_bound() const { return narrow() ? bin_bound_ : kWideLargestBin; }

    // The bin at flat position i (row i / n_features, feature i % n_features)
    // as bin_indices holds it, missing entries as 0xFFFF.
    uint16_t operator[](std::size_t i) const {
        if (!narrow()) return wide_[i];
        const uint8_t v = narrow_[i];
        return v > largest_[i % largest_.size()] ? uint16_t{0xFFFF} : v;
    }

    // Frees the copy (a stale one must never be read after the bins change).
    void clear() noexcept {
        std::vector<uint8_t>().swap(narrow_);
        std::vector<uint16_t>().swap(wide_);
        std::vector<uint8_t>().swap(largest_);
        bin_bound_ = 0;
        clear_escaped();
    }
    void assign_wide(std::vector<uint16_t> bins) {
        clear();
        wide_ = std::move(bins);
    }
    // `largest` holds largest_bin of each feature (254 or 255), `bound` the
    // largest bin stored.
    void assign_narrow(std::vector<uint8_t> bins, std::vector<uint8_t> largest, uint8_t bound) {
        clear();
        narrow_ = std::move(bins);
        largest_ = std::move(largest);
        bin_bound_ = bound;
    }
    void raise_bin_bound(uint8_t bound) { bin_bound_ = bound > bin_bound_ ? bound : bin_bound_; }
    // Mutable views for in-place column updates.
    std::vector<uint8_t>& narrow_bins() noexcept { return narrow_; }
    std::vector<uint16_t>& wide_bins() noexcept { return wide_; }
    std::vector<uint8_t>& narrow_largest() noexcept { return largest_; }

    // The escaped copy (beside a wide one, for at most 64 features): one
    // byte a bin, a missing entry stored as 255 like bin 255, and a mask a
    // row that tells them apart (bit f of row r's mask set when row r misses
    // feature f). Histograms read it with a slot for each byte and the
    // missing slot above them.
    static constexpr uint64_t kEscapedMaxFeatures = 64;
    bool escaped() const noexcept { return !escaped_.empty(); }
    const uint8_t* escaped_data() const noexcept { return escaped_.data(); }
    const uint64_t* missing_masks() const noexcept { return missing_masks_.data(); }
    void assign_escaped(std::vector<uint8_t> bins, std::vector<uint64_t> masks) {
        escaped_ = std::move(bins);
        missing_masks_ = std::move(masks);
    }
    // Drops the escaped copy alone (a column that no longer fits it).
    void clear_escaped() noexcept {
        std::vector<uint8_t>().swap(escaped_);
        std::vector<uint64_t>().swap(missing_masks_);
    }
    std::vector<uint8_t>& escaped_bins() noexcept { return escaped_; }
    std::vector<uint64_t>& missing_masks_mut() noexcept { return missing_masks_; }

    bool operator==(const RowMajorBins&) const = default;

private:
    std::vector<uint8_t> narrow_;
    std::vector<uint16_t> wide_;
    std::vector<uint8_t> largest_;  // per feature, narrow only
    uint8_t bin_bound_ = 0;
    std::vector<uint8_t> escaped_;  // beside wide_ only
    std::vector<uint64_t> missing_masks_;  // one a row
};

}  // namespace korvane
