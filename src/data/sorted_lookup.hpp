// Lower bounds (the count of entries below a value) in a sorted array of
// doubles through a table of value cells, for binning many values against
// the same edges.
//
// A cell function that never decreases with the value splits the array
// into runs: an entry whose cell is below the value's cell is below the
// value, one whose cell is above it is above it. So the lower bound of x is
// the count of entries in earlier cells plus a search over the entries of
// x's own cell only, a window of a few entries instead of the whole array.
// Past the last entry sit `window` copies of +inf, so that the fixed-size
// window of a cell may run over its end: whatever it reads there is above x
// and counts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "numeric/radix_sort.hpp"

namespace korvane {

// Entries and the first entry of every cell: the search part shared by the
// value-cell lookup below and by callers that know a value's cell already.
struct CellWindows {
    std::vector<double> padded;    // the entries, then `window` copies of +inf
    std::vector<uint32_t> first;   // per cell (and one past): entries in earlier cells
    uint32_t window = 1;           // a power of two, at least the largest cell

    // Takes the ascending entries and the cell of each (never decreasing,
    // below n_cells).
    void assign(std::span<const double> entries, std::span<const uint32_t> entry_cells,
                std::size_t n_cells);

    // Count of entries below x among those of x's cell `cell`, plus those
    // of earlier cells, with the window size fixed at compile time (W) or,
    // for W == 0, a branch-free binary search over `window` entries.
    template <uint32_t W>
    std::size_t lower_bound_in(uint32_t cell, double x) const {
        const double* w = padded.data() + first[cell];
        std::size_t below = 0;
        if constexpr (W != 0) {
            for (uint32_t t = 0; t < W; ++t) below += static_cast<std::size_t>(w[t] < x);
        } else {
            for (uint32_t half = window / 2; half >= 1; half /= 2)
                below += static_cast<std::size_t>(w[below + half - 1] < x) * half;
            below += static_cast<std::size_t>(w[below] < x);
        }
        return first[cell] + below;
    }

    // Calls f.template operator()<W>() with the W of lower_bound_in that
    // fits the window, so that a loop over many values is compiled with a
    // fixed number of compare steps.
    template <class F>
    decltype(auto) dispatch(F&& f) const {
        switch (window) {
            case 1: return f.template operator()<1>();
            case 2: return f.template operator()<2>();
            case 4: return f.template operator()<4>();
            default: return f.template operator()<0>();
        }
    }
};

// Lower bounds in an ascending array (no NaN) through cells of equal width
// between its smallest and largest finite entries, or, where that leaves
// many entries in one cell (values spanning orders of magnitude), cells of
// equal width in the doubles' bit patterns, which are about logarithmic.
class SortedLookup {
public:
    explicit SortedLookup(std::span<const double> sorted);

    // Whether the entries are ascending (repeats allowed) without NaN, as
    // the constructor needs.
    static bool accepts(std::span<const double> entries);

    const CellWindows& windows() const { return windows_; }

    // Cell of x: never decreases with x; NaN takes some cell.
    uint32_t cell(double x) const { return bit_cells_ ? cell_as<true>(x) : cell_as<false>(x); }

    // Lower bound of one value.
    std::size_t lower_bound(double x) const { return windows_.lower_bound_in<0>(cell(x), x); }

    // out(i, lower bound of values[i]) for every i (NaN gives some bound;
    // callers map it to their missing value).
    template <class Out>
    void lower_bounds(std::span<const double> values, Out&& out) const {
        if (bit_cells_)
            lower_bounds_as<true>(values, out);
        else
            lower_bounds_as<false>(values, out);
    }

private:
    template <bool Bits>
    uint32_t cell_as(double x) const {
        if constexpr (Bits) {
            // Adding 0.0 turns -0.0 into 0.0, so that equal values share a key.
            const uint64_t k = double_order_key(x + 0.0);
            uint64_t d = k >= key_lo_ ? k - key_lo_ : 0;
            d >>= key_shift_;
            return static_cast<uint32_t>(d < top_cell_ ? d : top_cell_);
        } else {
            double t = (x - lo_) * scale_;
            t = t > 0.0 ? t : 0.0;
            t = t < top_ ? t : top_;
            return static_cast<uint32_t>(t);
        }
    }

    template <bool Bits, class Out>
    void lower_bounds_as(std::span<const double> values, Out& out) const {
        windows_.dispatch([&]<uint32_t W>() {
            for (std::size_t i = 0; i < values.size(); ++i)
                out(i, windows_.lower_bound_in<W>(cell_as<Bits>(values[i]), values[i]));
        });
    }

    bool bit_cells_ = false;
    double lo_ = 0.0;
    double scale_ = 0.0;
    double top_ = 0.0;  // the last cell, as a double
    uint64_t key_lo_ = 0;
    unsigned key_shift_ = 0;
    uint64_t top_cell_ = 0;
    CellWindows windows_;
};

}  // namespace korvane
