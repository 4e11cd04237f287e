#include "grow/row_leaf_placement.hpp"

#include <algorithm>
#include <vector>

#include "platform/parallel.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {

namespace {

// Listed rows per task of the two sorting passes.
constexpr uint64_t PIECE_ROWS = 65536;
// Row ids per task of the last pass: 2^16 leaf ids, 256 KiB.
constexpr unsigned RANGE_SHIFT = 16;

struct Piece {
    uint64_t lo, hi;  // positions in the row buffer
    uint32_t leaf;    // index into the leaves
};

}  // namespace

void place_leaf_rows(std::span<const uint32_t> rows, std::span<const LeafRowRange> leaves,
                     std::span<uint32_t> leaf_of, uint64_t parallel_min_rows) {
    const uint64_t n = leaf_of.size();
    if (n < parallel_min_rows || platform::current_threads() <= 1) {
        std::fill(leaf_of.begin(), leaf_of.end(), NOT_PLACED);
        for (const LeafRowRange& leaf : leaves)
            for (uint64_t p = leaf.start; p < leaf.end; ++p) leaf_of[rows[p]] = leaf.id;
        return;
    }
    std::vector<Piece> pieces;
    for (const LeafRowRange& leaf : leaves)
        for (uint64_t lo = leaf.start; lo < leaf.end; lo += PIECE_ROWS)
            pieces.push_back(Piece{lo, std::min(lo + PIECE_ROWS, leaf.end), uint32_t(&leaf - leaves.data())});
    const uint64_t ranges = (n >> RANGE_SHIFT) + 1;
    // Pass 1, per piece: its rows sorted by row-id range in its own stretch
    // of a buffer, list order kept within a range (a counting sort in L2:
    // the piece's rows are read from memory once). A row is kept as its low
    // 16 bits: its range is known from where it sits, and its leaf is the
    // piece's. at[t * ranges + d] receives where range d's rows of piece t
    // start.
    std::vector<uint64_t> at(pieces.size() * ranges, 0);
    std::vector<uint64_t> piece_start(pieces.size() + 1, 0);
    for (size_t t = 0; t < pieces.size(); ++t) piece_start[t + 1] = piece_start[t] + (pieces[t].hi - pieces[t].lo);
    const uint64_t total = piece_start[pieces.size()];
    // The buffer is kept from tree to tree: a fresh one costs its page
    // faults on every tree.
    thread_local std::vector<uint16_t> low_bits;
    if (low_bits.size() < total) low_bits.resize(total);
    uint16_t* sorted = low_bits.data();
    platform::parallel_for(0, pieces.size(), 1, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) {
            uint64_t* next = at.data() + t * ranges;
            for (uint64_t p = pieces[t].lo; p < pieces[t].hi; ++p) next[rows[p] >> RANGE_SHIFT] += 1;
            uint64_t start = piece_start[t];
            for (uint64_t d = 0; d < ranges; ++d) {
                const uint64_t c = next[d];
                next[d] = start;
                start += c;
            }
            for (uint64_t p = pieces[t].lo; p < pieces[t].hi; ++p) {
                const uint32_t r = rows[p];
                sorted[next[r >> RANGE_SHIFT]++] = uint16_t(r & 0xFFFFu);
            }
            // next[d] now ends range d's rows, where range d + 1's start.
            for (uint64_t d = ranges; d > 0; --d) next[d - 1] = d > 1 ? next[d - 2] : piece_start[t];
        }
    });
    // Pass 2: each range's leaf ids, from its rows piece after piece, so in
    // list order (a row listed twice keeps the later leaf's id).
    platform::parallel_for(0, ranges, 1, [&](size_t d0, size_t d1) {
        for (size_t d = d0; d < d1; ++d) {
            const uint64_t lo = uint64_t(d) << RANGE_SHIFT, hi = std::min(n, (uint64_t(d) + 1) << RANGE_SHIFT);
            uint32_t* own = leaf_of.data() + lo;
            std::fill(own, leaf_of.data() + hi, NOT_PLACED);
            for (size_t t = 0; t < pieces.size(); ++t) {
                const uint64_t* piece = at.data() + t * ranges;
                const uint64_t end = d + 1 < ranges ? piece[d + 1] : piece_start[t + 1];
                const uint32_t id = leaves[pieces[t].leaf].id;
                for (uint64_t i = piece[d]; i < end; ++i) own[sorted[i]] = id;
            }
        }
    });
}

std::span<const uint32_t> grown_row_leaves(const GrownLeaves& grown, const DecisionTree& tree, uint64_t n,
                                           RowLeafIds& placed) {
    if (!routes_as_grown(grown, tree)) return {};
    if (grown.row_leaf.size() == n) return grown.row_leaf;
    if (!grown.row_leaf.empty() || grown.ranges.leaves.empty()) return {};
    placed.resize(n);  // unset: the placement writes every entry
    place_leaf_rows(grown.ranges.rows, grown.ranges.leaves, placed);
    return placed;
}

}  // namespace korvane
