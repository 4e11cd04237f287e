#include "data/sorted_lookup.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

// Four cells per entry leave most cells with at most one entry when the
// entries are spread like the values searched (quantile edges are); the cap
// keeps the table (u32 per cell) within L1 for any edge count.
constexpr std::size_t CELLS_PER_ENTRY = 4;
constexpr std::size_t MAX_CELLS = std::size_t{1} << 13;

}  // namespace

void CellWindows::assign(std::span<const double> entries, std::span<const uint32_t> entry_cells,
                         std::size_t n_cells) {
    first.assign(n_cells + 1, 0);
    for (uint32_t c : entry_cells) ++first[c + 1];
    uint32_t widest = 1;
    for (std::size_t c = 0; c < n_cells; ++c) {
        widest = std::max(widest, first[c + 1]);
        first[c + 1] += first[c];
    }
    window = std::bit_ceil(widest);
    padded.assign(entries.begin(), entries.end());
    padded.insert(padded.end(), window, std::numeric_limits<double>::infinity());
}

bool SortedLookup::accepts(std::span<const double> entries) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (std::isnan(entries[i]) || (i > 0 && !(entries[i] >= entries[i - 1]))) return false;
    return true;
}

SortedLookup::SortedLookup(std::span<const double> sorted) {
    const std::size_t n = sorted.size();
    const std::size_t cells = std::min(MAX_CELLS, std::bit_ceil(CELLS_PER_ENTRY * std::max<std::size_t>(n, 1)));
    std::vector<uint32_t> entry_cells(n);
    auto use = [&](std::size_t n_cells) {
        for (std::size_t i = 0; i < n; ++i) entry_cells[i] = cell(sorted[i]);
        windows_.assign(sorted, entry_cells, n_cells);
    };

    std::size_t a = 0, b = n;
    while (a < n && !std::isfinite(sorted[a])) ++a;
    while (b > a && !std::isfinite(sorted[b - 1])) --b;
    std::size_t n_cells = 1;
    if (b - a >= 2) {
        const double lo = sorted[a], width = sorted[b - 1] - sorted[a];
        const double scale = static_cast<double>(cells) / width;
        // A range too wide or too narrow for a finite scale keeps one cell
        // here: then every search is the plain binary search.
        if (width > 0.0 && std::isfinite(width) && std::isfinite(scale) && scale > 0.0) {
            lo_ = lo;
            scale_ = scale;
            n_cells = cells;
        }
    }
    top_ = static_cast<double>(n_cells - 1);
    use(n_cells);
    // Two entries to a cell cost one compare more; more than that, try
    // cells over the bit patterns and keep whichever needs less.
    if (windows_.window <= 2 || n < 2) return;
    const CellWindows linear = windows_;
    const uint64_t key_lo = double_order_key(sorted[0] + 0.0);
    const uint64_t range = double_order_key(sorted[n - 1] + 0.0) - key_lo;
    unsigned shift = 0;
    while ((range >> shift) >= cells) ++shift;
    bit_cells_ = true;
    key_lo_ = key_lo;
    key_shift_ = shift;
    top_cell_ = cells - 1;
    use(cells);
    if (windows_.window < linear.window) return;
    bit_cells_ = false;
    windows_ = linear;
}

}  // namespace korvane
