#include "split/row_sums.hpp"

#include <algorithm>
#include <stdexcept>

#include "split/histogram.hpp"

namespace korvane {

namespace {

// Rows ahead to prefetch: a node's rows jump around the bin copy and the
// gradients, and ~32 rows of work cover a miss to memory.
constexpr std::size_t kPrefetchRows = 32;

// One pass over the rows, all columns of a row together, on the one-byte
// copy. A stored value above limit[c] is a missing entry (a column without
// missing entries has a limit no value exceeds). Each slot receives its
// rows in list order, as the per-feature accumulation adds them. With
// kMissing false no listed column has missing entries and the test drops
// out; with kContiguous the listed features are f0, f0 + 1, ... and a row's
// bins are read in place.
template <bool kMissing, bool kContiguous>
void row_major_pass(const uint8_t* bins, std::size_t nf, std::span<const uint32_t> rows,
                    const double* grad, const double* hess, const uint64_t* feat,
                    const uint16_t* limit, std::size_t k, std::size_t s, GradHessSum* slots,
                    GradHessSum* missing) {
    const std::size_t n = rows.size(), first = kContiguous && k ? feat[0] : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = rows[i];
        if (i + kPrefetchRows < n) {
            const std::size_t ahead = rows[i + kPrefetchRows];
            __builtin_prefetch(bins + ahead * nf + first);
            __builtin_prefetch(grad + ahead);
            __builtin_prefetch(hess + ahead);
        }
        const double g = grad[r], h = hess[r];
        const uint8_t* row = bins + r * nf + first;
        GradHessSum* col = slots;
        for (std::size_t c = 0; c < k; ++c, col += s) {
            const uint16_t b = kContiguous ? row[c] : row[feat[c]];
            GradHessSum& to = kMissing && b > limit[c] ? missing[c] : col[b];
            to.g += g;
            to.h += h;
        }
    }
}

// The row-major pass of listed rows: all listed columns of a row from its
// line of the copy, each slot receiving its rows in list order. With
// kMissing false no listed column has missing entries and the test drops
// out.
template <bool kMissing>
void listed_row_major_pass(const uint8_t* bins, std::size_t nf, std::span<const uint32_t> rows,
                           const uint64_t* feat, const uint16_t* limit, std::size_t k, std::size_t s,
                           const ListedRow* listed, GradHessSum* slots, double* extra, GradHessSum* missing,
                           double* extra_missing) {
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kPrefetchRows < n) __builtin_prefetch(bins + static_cast<std::size_t>(rows[i + kPrefetchRows]) * nf);
        const uint8_t* row = bins + static_cast<std::size_t>(rows[i]) * nf;
        const ListedRow v = listed[i];
        GradHessSum* col = slots;
        double* ex = extra;
        for (std::size_t c = 0; c < k; ++c, col += s, ex += s) {
            const uint16_t b = row[feat[c]];
            const bool miss = kMissing && b > limit[c];
            GradHessSum& to = miss ? missing[c] : col[b];
            to.g += v.grad;
            to.h += v.hess;
            (miss ? extra_missing[c] : ex[b]) += v.extra;
        }
    }
}

void check_rows(std::span<const uint32_t> rows, uint64_t limit) {
    uint32_t largest = 0;
    for (uint32_t r : rows) largest = std::max(largest, r);
    if (!rows.empty() && largest >= limit) throw std::logic_error("row sums: row beyond the data");
}

// The one-byte copy serves when every bin it stores fits a column; the
// two-byte one (more than 255 bins) takes the per-feature road.
bool reads_row_major(const BinnedData& data, std::size_t s) {
    const RowMajorBins& rm = data.row_major_bins;
    return rm.narrow() && rm.size() == data.n_features * data.n_rows && rm.bin_bound() < s;
}

// Zeroes each listed feature's slots and missing sums (and extras, when
// given) and sets out.limits (0xFFFF where a column holds no missing
// entry).
void start_columns(const BinnedData& data, std::span<const uint64_t> features, RowSums& out, bool row_major,
                   std::span<double> extra_slots = {}, std::span<double> extra_missing = {}) {
    const std::size_t k = features.size(), s = out.max_bins;
    std::vector<uint16_t>& limit = out.limits;
    limit.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        const uint64_t f = features[c];
        if (f >= data.n_features) throw std::logic_error("row sums: feature beyond the data");
        const uint64_t m = feature_slot_count(data, f);
        if (m > s) throw std::logic_error("row sums: slot count above max_bins");
        std::fill_n(out.slots.begin() + c * s, m, GradHessSum{});
        out.missing[c] = GradHessSum{};
        if (!extra_slots.empty()) {
            std::fill_n(extra_slots.begin() + c * s, m, 0.0);
            extra_missing[c] = 0.0;
        }
        limit[c] = row_major && data.feature_has_missing[f] ? data.row_major_bins.largest_bin(f) : 0xFFFF;
    }
}

}  // namespace

void shape_row_sums(RowSums& out, uint64_t n_columns, uint64_t max_bins) {
    out.n_columns = n_columns;
    out.max_bins = max_bins;
    out.slots.resize(n_columns * max_bins);
    out.missing.resize(n_columns);
}

void accumulate_row_sums(const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         std::span<const uint64_t> features, RowSums& out) {
    const std::size_t k = features.size(), s = out.max_bins;
    if (out.slots.size() < k * s || out.missing.size() < k)
        throw std::logic_error("row sums: fewer columns than features");
    check_rows(rows, std::min<uint64_t>({data.n_rows, grad.size(), hess.size()}));
    const RowMajorBins& rm = data.row_major_bins;
    const bool row_major = reads_row_major(data, s);
    start_columns(data, features, out, row_major);
    const std::vector<uint16_t>& limit = out.limits;
    if (row_major) {
        bool any_missing = false, contiguous = true;
        for (std::size_t c = 0; c < k; ++c) {
            any_missing = any_missing || limit[c] != 0xFFFF;
            contiguous = contiguous && features[c] == features[0] + c;
        }
        const auto pass = [&](auto kernel) {
            kernel(rm.narrow_data(), data.n_features, rows, grad.data(), hess.data(), features.data(),
                   limit.data(), k, s, out.slots.data(), out.missing.data());
        };
        if (any_missing)
            contiguous ? pass(row_major_pass<true, true>) : pass(row_major_pass<true, false>);
        else
            contiguous ? pass(row_major_pass<false, true>) : pass(row_major_pass<false, false>);
        return;
    }
    // No copy: the per-feature accumulation into column scratch.
    std::vector<double> gs(s), hs(s);
    for (std::size_t c = 0; c < k; ++c) {
        const uint64_t f = features[c], m = feature_slot_count(data, f);
        const std::span<const uint16_t> column(data.bin_indices.data() + f * data.n_rows, data.n_rows);
        std::fill_n(gs.begin(), m, 0.0);
        std::fill_n(hs.begin(), m, 0.0);
        double mg = 0.0, mh = 0.0;
        if (data.feature_has_missing[f])
            accumulate_bins_with_missing(column, grad, hess, rows, std::span(gs).first(m),
                                         std::span(hs).first(m), mg, mh);
        else
            accumulate_bins(column, grad, hess, rows, std::span(gs).first(m), std::span(hs).first(m));
        for (uint64_t b = 0; b < m; ++b) out.slots[c * s + b] = GradHessSum{gs[b], hs[b]};
        out.missing[c] = GradHessSum{mg, mh};
    }
}

void accumulate_listed_row_sums(const BinnedData& data, std::span<const uint32_t> rows,
                                std::span<const uint64_t> features, std::span<const ListedRow> listed,
                                RowSums& out, std::span<double> extra_slots, std::span<double> extra_missing) {
    const std::size_t k = features.size(), s = out.max_bins;
    if (out.slots.size() < k * s || out.missing.size() < k || extra_slots.size() < k * s ||
        extra_missing.size() < k || listed.size() < rows.size())
        throw std::logic_error("row sums: fewer columns than features");
    check_rows(rows, data.n_rows);
    const RowMajorBins& rm = data.row_major_bins;
    const bool row_major = reads_row_major(data, s);
    start_columns(data, features, out, row_major, extra_slots, extra_missing);
    const std::vector<uint16_t>& limit = out.limits;
    const std::size_t n = rows.size();
    GradHessSum* slots = out.slots.data();
    double* extra = extra_slots.data();
    if (row_major) {
        bool any_missing = false;
        for (std::size_t c = 0; c < k; ++c) any_missing = any_missing || limit[c] != 0xFFFF;
        const auto pass = [&](auto kernel) {
            kernel(rm.narrow_data(), data.n_features, rows, features.data(), limit.data(), k, s, listed.data(), slots,
                   extra, out.missing.data(), extra_missing.data());
        };
        any_missing ? pass(listed_row_major_pass<true>) : pass(listed_row_major_pass<false>);
        return;
    }
    // No copy: column by column.
    for (std::size_t c = 0; c < k; ++c) {
        const uint64_t f = features[c], m = feature_slot_count(data, f);
        const uint16_t* column = data.bin_indices.data() + f * data.n_rows;
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kPrefetchRows < n) __builtin_prefetch(column + rows[i + kPrefetchRows]);
            const uint16_t b = column[rows[i]];
            const ListedRow& v = listed[i];
            if (b == MISSING_BIN) {
                out.missing[c].g += v.grad;
                out.missing[c].h += v.hess;
                extra_missing[c] += v.extra;
                continue;
            }
            if (b >= m) throw std::logic_error("row sums: bin beyond the slot count");
            slots[c * s + b].g += v.grad;
            slots[c * s + b].h += v.hess;
            extra[c * s + b] += v.extra;
        }
    }
}

}  // namespace korvane
