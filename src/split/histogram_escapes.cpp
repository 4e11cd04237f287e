#include "split/histogram_escapes.hpp"

#include <algorithm>
#include <cstring>

namespace korvane::detail {

namespace {

constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;

// 0x80 in every byte of w that is 0xFF, 0 elsewhere (exact: no carry
// crosses a byte).
inline uint64_t escape_bytes(uint64_t w) {
    const uint64_t t = ~w;
    return ~(((t & LOW7) + LOW7) | t | LOW7);
}

inline void add_entry(EscapeGroup& g, size_t c, size_t r, GradHess v) {
    GradHess& sum = (g.missing_bits[c][r / 64] >> (r % 64)) & 1 ? g.missing[c] : g.top[c];
    sum.g += v.g;
    sum.h += v.h;
}

// Group columns of a row whose bytes are contiguous, 8 at a time; about
// one byte in forty is an escape, so most words have none.
inline void scan_words(const uint8_t* row, EscapeGroup& g, size_t r, GradHess v) {
    for (size_t j = 0; j < g.word_mask.size(); ++j) {
        uint64_t w;
        std::memcpy(&w, row + 8 * j, 8);
        uint64_t hit = escape_bytes(w) & g.word_mask[j];
        while (hit) {
            add_entry(g, 8 * j + static_cast<size_t>(__builtin_ctzll(hit)) / 8, r, v);
            hit &= hit - 1;
        }
    }
}

// The same, one escape column at a time (columns spread over the row).
inline void scan_columns(const uint8_t* row, const uint32_t* offsets, EscapeGroup& g, size_t r, GradHess v) {
    for (size_t c = 0; c < g.columns; ++c)
        if (g.missing_bits[c] && row[offsets[c]] == ESCAPE_BYTE) add_entry(g, c, r, v);
}

}  // namespace

void escape_group(const BinnedData& data, const uint32_t* feat, size_t count, EscapeGroup& group) {
    group.columns = count;
    group.escapes = 0;
    group.word_mask.assign((count + 7) / 8, 0);
    group.missing_bits.assign(count, nullptr);
    group.top.assign(count, GradHess{0.0, 0.0});
    group.missing.assign(count, GradHess{0.0, 0.0});
    const RowMajorBins& rm = data.row_major_bins;
    if (rm.narrow() || !rm.escaped()) return;
    for (size_t c = 0; c < count; ++c) {
        if (rm.escaped_kind(feat[c]) != RowMajorBins::EscapedKind::Escape) continue;
        group.missing_bits[c] = rm.missing_bits(feat[c]);
        group.word_mask[c / 8] |= uint64_t{0x80} << (8 * (c % 8));
        ++group.escapes;
    }
}

void add_escape_entries(const EscapeSource& src, size_t lo, size_t hi, EscapeGroup& g) {
    if (g.escapes == 0) return;
    if (src.pairs) {
        for (size_t i = lo; i < hi; ++i) scan_words(src.bins + i * src.stride, g, src.rows[i], src.pairs[i]);
        return;
    }
    // In place: a whole-word read of a row must stay inside the copy.
    const size_t span = 8 * g.word_mask.size();
    for (size_t i = lo; i < hi; ++i) {
        const size_t r = src.rows ? src.rows[i] : i;
        const GradHess v{src.grad[r], src.hess[r]};
        const uint8_t* row = src.bins + r * src.stride;
        if (src.contiguous && r * src.stride + src.offsets[0] + span <= src.readable)
            scan_words(row + src.offsets[0], g, r, v);
        else
            scan_columns(row, src.offsets, g, r, v);
    }
}

void settle_escapes(const EscapeGroup& group, GradHess* q, size_t stride, GradHess* missing) {
    for (size_t c = 0; c < group.columns; ++c) {
        if (!group.missing_bits[c]) continue;
        q[c * stride + ESCAPE_BYTE] = group.top[c];
        missing[c] = group.missing[c];
    }
}

}  // namespace korvane::detail
