#include "data/binning.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "data/bin_rule.hpp"
#include "data/numeric_column.hpp"
#include "platform/parallel.hpp"
#include "platform/zero_filled.hpp"

namespace korvane {

namespace {

// Columns transposed and binned together: 8 columns are one cache line of a
// row, so the groups together read the input once, and their contiguous
// copies (8 x 8 bytes per row) stay a third of the input's size or less.
// One task per column: 8 keep 8 threads busy.
constexpr uint64_t COLUMN_GROUP = 8;
// Rows per task of that transposition.
constexpr std::size_t TRANSPOSE_CHUNK_ROWS = 8192;
// Columns whose buckets one task finds: four doubles are half a cache line
// of a sampled row, read once for the four (a categorical column's buckets
// are found too, and left unused).
constexpr uint64_t SAMPLE_COLUMNS = 4;

// Rows per chunk of the row-major copy: 4096 rows of u16 bins keep one
// chunk's output (a few hundred KB for tens of columns) inside L2.
constexpr std::size_t ROW_MAJOR_CHUNK_ROWS = 4096;
// Rows of flagged columns the non-missing index fill gives a thread.
constexpr uint64_t FILL_ROWS_PER_THREAD = 65536;

struct ColumnSummary {
    std::vector<double> edges;
    bool is_categorical = false;
    bool has_missing = false;
    uint32_t non_missing_count = 0;
};

void finish_counts(ColumnSummary& s, std::span<const uint16_t> bins) {
    std::size_t missing = 0;
    for (uint16_t b : bins) missing += (b == MISSING_BIN);
    s.has_missing = missing > 0;
    s.non_missing_count = static_cast<uint32_t>(bins.size() - missing);
}

// Bins a categorical column against kept levels; values outside them take
// the overflow bin. Returns whether any row took it.
bool bin_with_overflow(std::span<const double> col, const std::vector<double>& kept,
                       std::span<uint16_t> out) {
    const auto overflow = static_cast<uint16_t>(kept.size());
    bool any = false;
    for (std::size_t r = 0; r < col.size(); ++r) {
        double v = col[r];
        if (std::isnan(v)) {
            out[r] = MISSING_BIN;
            continue;
        }
        const int64_t i = category_level_index(v, kept);
        if (i >= 0) {
            out[r] = static_cast<uint16_t>(i);
        } else {
            out[r] = overflow;
            any = true;
        }
    }
    return any;
}

void bin_categorical(std::span<const double> col, std::vector<double>& scratch,
                     uint64_t max_cat_bins, std::span<uint16_t> out, ColumnSummary& s) {
    // Levels are category keys: values with one key (3 and 3.5) are one level.
    scratch.clear();
    for (double v : col)
        if (!std::isnan(v)) scratch.push_back(category_level(v));
    std::sort(scratch.begin(), scratch.end());
    const uint64_t limit = max_cat_bins == 0 ? MAX_CATEGORY_LEVELS : max_cat_bins;

    // Count the rows per category key on the sorted values: truncation is
    // monotone, so equal keys are adjacent.
    std::vector<std::pair<int64_t, uint64_t>> key_counts;
    for (std::size_t i = 0; i < scratch.size(); ++i) {
        int64_t key = category_key(scratch[i]);  // the level's own key
        if (!key_counts.empty() && key_counts.back().first == key)
            ++key_counts.back().second;
        else
            key_counts.emplace_back(key, 1);
    }
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    const std::size_t distinct = scratch.size();

    // Exact path: every distinct key is a level. Kept below 65535 levels
    // so that no index reaches MISSING_BIN.
    if (distinct <= limit && distinct < MAX_CATEGORY_LEVELS) {
        s.edges = scratch;
        for (std::size_t r = 0; r < col.size(); ++r) out[r] = category_bin(col[r], s.edges);
        return;
    }

    // Frequency path: the most frequent keys, ties to the smaller key.
    std::sort(key_counts.begin(), key_counts.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    auto keep = [&](std::size_t h) {
        s.edges.resize(h);
        for (std::size_t i = 0; i < h; ++i) s.edges[i] = static_cast<double>(key_counts[i].first);
        std::sort(s.edges.begin(), s.edges.end());
        return bin_with_overflow(col, s.edges, out);
    };
    std::size_t h = static_cast<std::size_t>(
        std::min<uint64_t>(std::min(limit, MAX_CATEGORY_LEVELS), key_counts.size()));
    // 65535 kept levels fit only while no row needs the overflow bin (it
    // would be 65535 = MISSING_BIN); otherwise keep one level fewer.
    if (keep(h) && h >= MAX_CATEGORY_LEVELS) keep(MAX_CATEGORY_LEVELS - 1);
}

ColumnSummary summary_of(NumericColumnBins c, uint64_t n_rows) {
    ColumnSummary s;
    s.edges = std::move(c.edges);
    s.has_missing = c.non_missing < n_rows;
    s.non_missing_count = static_cast<uint32_t>(c.non_missing);
    return s;
}

// Bins one contiguous column into `out` (one bin per value) and returns the
// rest of the column's record; a numeric column uses `buckets` when they
// were found beforehand.
ColumnSummary bin_column_values(bool categorical, std::span<const double> col,
                                uint64_t bin_count, uint64_t max_cat_bins,
                                std::span<uint16_t> out, const ColumnBuckets& buckets = {}) {
    if (!categorical) return summary_of(bin_numeric_column(col, bin_count, out, buckets), col.size());
    ColumnSummary s;
    s.is_categorical = true;
    std::vector<double> scratch;
    scratch.reserve(col.size());
    bin_categorical(col, scratch, max_cat_bins, out, s);
    finish_counts(s, out);
    return s;
}

// Copies columns g0 .. g0 + gn - 1 of the row-major x into `block`
// (column j at j * n_rows), in parallel over row chunks. Reading each row's
// cache lines once for the whole group costs a fraction of gathering every
// column on its own, which reads a full line per value. With `serial`,
// serial() runs as one more task of the region, ahead of the chunks.
template <class Serial>
void transpose_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_features, uint64_t g0,
                       uint64_t gn, double* block, bool serial, Serial&& serial_task) {
    const std::size_t n_chunks = (n_rows + TRANSPOSE_CHUNK_ROWS - 1) / TRANSPOSE_CHUNK_ROWS;
    const std::size_t first = serial ? 1 : 0;
    platform::parallel_for(0, first + n_chunks, 1, [&](std::size_t t, std::size_t) {
        if (t < first) return serial_task();
        const std::size_t lo = (t - first) * TRANSPOSE_CHUNK_ROWS;
        const std::size_t hi = std::min<std::size_t>(n_rows, lo + TRANSPOSE_CHUNK_ROWS);
        for (std::size_t r = lo; r < hi; ++r) {
            const double* row = x.data() + r * n_features + g0;
            for (uint64_t j = 0; j < gn; ++j) block[j * n_rows + r] = row[j];
        }
    });
}

// Fills the non-missing index of every column from bin_indices, given each
// column's non-missing count (used only for columns flagged with missing
// values). Columns are filled in parallel into their own ranges.
void fill_non_missing_index(BinnedData& data, const std::vector<uint64_t>& counts) {
    const uint64_t nf = data.n_features, nr = data.n_rows;
    data.non_missing_offsets.assign(1, 0);
    data.non_missing_offsets.reserve(nf + 1);
    uint64_t total = 0;
    for (uint64_t f = 0; f < nf; ++f) {
        bool flagged = f < data.feature_has_missing.size() && data.feature_has_missing[f];
        if (flagged) total += counts[f];
        data.non_missing_offsets.push_back(total);
    }
    // A fresh index (millions of entries at 2 % missing) has its pages
    // first touched by every thread, not faulted in one by one here.
    platform::assign_zero_filled(data.non_missing_row_indices, total);
    platform::assign_zero_filled(data.non_missing_bin_values, total);
    // Only flagged columns are read: no thread is woken for data without
    // missing values, and a few such columns of small data fill inline.
    uint64_t flagged_rows = 0;
    for (uint64_t f = 0; f < nf; ++f)
        if (data.non_missing_offsets[f + 1] != data.non_missing_offsets[f]) flagged_rows += nr;
    if (flagged_rows == 0) return;
    const std::size_t threads = std::max<uint64_t>(flagged_rows / FILL_ROWS_PER_THREAD, 1);
    platform::parallel_for_capped(0, nf, 1, threads, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f) {
            uint64_t pos = data.non_missing_offsets[f];
            if (data.non_missing_offsets[f + 1] == pos) continue;
            const uint16_t* bins = data.bin_indices.data() + f * nr;
            for (uint64_t r = 0; r < nr; ++r) {
                if (bins[r] == MISSING_BIN) continue;
                data.non_missing_row_indices[pos] = static_cast<uint32_t>(r);
                data.non_missing_bin_values[pos] = bins[r];
                ++pos;
            }
        }
    });
}

}  // namespace

BinnedColumn bin_feature_column(uint64_t f, std::span<const double> x, uint64_t n_rows,
                                uint64_t n_features, uint64_t bin_count,
                                const std::vector<bool>& cat_features, uint64_t max_cat_bins) {
    std::vector<double> col(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) col[r] = x[f + r * n_features];
    BinnedColumn c;
    c.bins.resize(n_rows);
    ColumnSummary s = bin_column_values(f < cat_features.size() && cat_features[f], col, bin_count,
                                        max_cat_bins, c.bins);
    c.edges = std::move(s.edges);
    c.is_categorical = s.is_categorical;
    c.has_missing = s.has_missing;
    c.non_missing_count = s.non_missing_count;
    return c;
}

BinnedData binned_data_new(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                           uint64_t bin_count, const std::vector<bool>& cat_features,
                           uint64_t max_cat_bins) {
    BinnedData data;
    data.n_rows = n_rows;
    data.n_features = n_features;
    data.n_raw_features = n_features;
    const auto is_categorical = [&](uint64_t f) { return f < cat_features.size() && cat_features[f]; };

    // The buckets of every numeric column come from a sample of the
    // row-major x, so they are found in the region that first touches
    // bin_indices, whose page faults leave the processors half idle, and
    // not in the column tasks below, whose longest sets each group's time.
    std::vector<ColumnBuckets> buckets(n_features);
    platform::ZeroFillTasks<uint16_t> zero_bins(data.bin_indices, n_features * n_rows);
    if (const std::size_t n_touch = zero_bins.count(); n_touch > 0 || n_rows >= NUMERIC_BUCKET_MIN_ROWS) {
        const std::size_t n_sets = (n_features + SAMPLE_COLUMNS - 1) / SAMPLE_COLUMNS;
        platform::parallel_for(0, n_touch + n_sets, 1, [&](std::size_t t, std::size_t) {
            if (t < n_touch) return zero_bins.run(t);
            const uint64_t f0 = (t - n_touch) * SAMPLE_COLUMNS, f1 = std::min(n_features, f0 + SAMPLE_COLUMNS);
            std::vector<ColumnBuckets> set = numeric_column_buckets(x.data(), n_rows, n_features, f0, f1);
            for (uint64_t f = f0; f < f1; ++f) buckets[f] = std::move(set[f - f0]);
        });
    }
    // The serial step of a zero fill (writing the zeros the vector holds,
    // on resident pages) runs as one task of a region whose other tasks do
    // not touch that vector: bin_indices' beside the first transposition.
    // cll_hash_bins' pages are touched by the tasks of the last group's
    // region, which leaves threads idle when the group has fewer columns
    // than threads, and its serial step runs beside the freeing of the
    // block.
    platform::ZeroFillTasks<uint16_t> zero_cll(data.cll_hash_bins, n_features * n_rows);

    // Columns in groups: the group is transposed into contiguous columns,
    // then binned one task per column, each writing its own slice of
    // bin_indices, so nothing depends on the thread count.
    std::vector<ColumnSummary> columns;
    columns.reserve(n_features);
    // Left uninitialised: the transposition writes every entry it reads, and
    // its parallel first touch spares a serial zero fill of the buffer.
    std::unique_ptr<double[]> block(
        new double[std::min<uint64_t>(COLUMN_GROUP, n_features) * n_rows]);
    // Small: the fill alone, ahead of the regions.
    bool bins_filled = zero_bins.count() == 0;
    if (bins_filled) zero_bins.finish();
    for (uint64_t g0 = 0; g0 < n_features; g0 += COLUMN_GROUP) {
        const uint64_t gn = std::min<uint64_t>(COLUMN_GROUP, n_features - g0);
        const bool last = g0 + gn == n_features;
        transpose_columns(x, n_rows, n_features, g0, gn, block.get(), !bins_filled, [&] { zero_bins.finish(); });
        bins_filled = true;
        const std::span<uint16_t> all(data.bin_indices);
        const std::size_t n_touch = last ? zero_cll.count() : 0;
        std::vector<ColumnSummary> group(gn);
        platform::parallel_for(0, gn + n_touch, 1, [&](std::size_t t, std::size_t) {
            if (t >= gn) return zero_cll.run(t - gn);
            const uint64_t f = g0 + t;
            const std::span<const double> col(block.get() + t * n_rows, n_rows);
            const std::span<uint16_t> out = all.subspan(f * n_rows, n_rows);
            group[t] = bin_column_values(is_categorical(f), col, bin_count, max_cat_bins, out, buckets[f]);
        });
        for (ColumnSummary& s : group) columns.push_back(std::move(s));
    }
    if (!bins_filled) zero_bins.finish();
    if (zero_cll.count() > 0) {
        platform::parallel_join([&] { block.reset(); }, [&] { zero_cll.finish(); });
    } else {
        block.reset();
        zero_cll.finish();
    }

    std::vector<uint64_t> counts(n_features);
    data.bin_edges.reserve(n_features);
    for (uint64_t f = 0; f < n_features; ++f) {
        ColumnSummary& s = columns[f];
        data.bin_edges.push_back(std::move(s.edges));
        data.is_categorical.push_back(s.is_categorical);
        data.feature_has_missing.push_back(s.has_missing);
        data.feature_non_missing_count.push_back(s.non_missing_count);
        counts[f] = s.non_missing_count;
    }
    fill_non_missing_index(data, counts);

    data.cll_is_categorical = data.is_categorical;
    data.cll_n_bins.assign(n_features, 0);
    for (uint64_t f = 0; f < n_features; ++f) {
        if (!data.is_categorical[f]) continue;
        data.cll_n_bins[f] = data.bin_edges[f].size() + 1;
        std::copy_n(data.bin_indices.begin() + f * n_rows, n_rows,
                    data.cll_hash_bins.begin() + f * n_rows);
    }
    mark_overflow_columns(data);
    return data;
}

namespace {

// The largest bin a narrow copy gives feature f (254 with missing entries,
// which take 255; else 255), or 0 when the column's stated slot count
// already rules the narrow copy out.
uint8_t narrow_largest_bin(const BinnedData& data, uint64_t f) {
    const bool missing = data.feature_has_missing[f];
    const uint64_t largest = missing ? 254 : 255;
    if (f < data.bin_edges.size() && f < data.is_categorical.size() &&
        data.bin_edges[f].size() + (data.is_categorical[f] ? 1 : 0) > largest + 1)
        return 0;
    return static_cast<uint8_t>(largest);
}

// Copies column f's rows [lo, hi) into the narrow copy and raises `bound`
// to the largest bin copied; false when a value does not fit (a bin above
// `largest`, or a missing entry in a column stated to have none).
bool narrow_column_rows(const uint16_t* col, uint8_t* out, uint64_t nf, uint8_t largest,
                        std::size_t lo, std::size_t hi, uint16_t& bound) {
    uint32_t bad = 0;
    uint16_t top = bound;
    if (largest == 255) {
        for (std::size_t r = lo; r < hi; ++r) {
            const uint16_t v = col[r];
            bad |= v > 255;
            top = std::max(top, v);
            out[r * nf] = static_cast<uint8_t>(v);
        }
    } else {
        for (std::size_t r = lo; r < hi; ++r) {
            const uint16_t v = col[r];
            const bool missing = v == MISSING_BIN;
            bad |= static_cast<uint32_t>(v > largest && !missing);
            top = std::max<uint16_t>(top, missing ? 0 : v);
            out[r * nf] = missing ? uint8_t{255} : static_cast<uint8_t>(v);
        }
    }
    bound = top;
    return bad == 0;
}

// The narrow copy, or false (and nothing built) when some column does not
// fit.
bool build_narrow_row_major(BinnedData& data) {
    const uint64_t nf = data.n_features, nr = data.n_rows;
    if (data.feature_has_missing.size() < nf) return false;
    std::vector<uint8_t> largest(nf);
    for (uint64_t f = 0; f < nf; ++f) {
        largest[f] = narrow_largest_bin(data, f);
        if (largest[f] == 0) return false;
    }
    std::vector<uint8_t> rm;
    platform::assign_zero_filled(rm, nf * nr);
    const uint16_t* src = data.bin_indices.data();
    const std::size_t n_chunks = (nr + ROW_MAJOR_CHUNK_ROWS - 1) / ROW_MAJOR_CHUNK_ROWS;
    std::vector<uint8_t> fits(n_chunks, 1);
    std::vector<uint16_t> bounds(n_chunks, 0);
    platform::parallel_for(0, nr, ROW_MAJOR_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
        bool ok = true;
        uint16_t bound = 0;
        for (uint64_t f = 0; f < nf; ++f)
            ok &= narrow_column_rows(src + f * nr, rm.data() + f, nf, largest[f], lo, hi, bound);
        fits[lo / ROW_MAJOR_CHUNK_ROWS] = ok;
        bounds[lo / ROW_MAJOR_CHUNK_ROWS] = bound;
    });
    for (uint8_t ok : fits)
        if (!ok) return false;
    const uint16_t bound = n_chunks ? *std::max_element(bounds.begin(), bounds.end()) : 0;
    data.row_major_bins.assign_narrow(std::move(rm), std::move(largest), static_cast<uint8_t>(bound));
    return true;
}

// Copies column f's rows [lo, hi) into the escaped copy and its bits of the
// rows' missing masks; false when a bin does not fit a byte or a column
// stated to have no missing entry has one.
bool escaped_column_rows(const BinnedData& data, uint64_t f, uint8_t* out, uint64_t* masks, std::size_t lo,
                         std::size_t hi) {
    const uint64_t nf = data.n_features;
    const uint16_t* col = data.bin_indices.data() + f * data.n_rows;
    const bool may_miss = data.feature_has_missing[f];
    const uint64_t bit = uint64_t{1} << f;
    uint32_t bad = 0;
    for (std::size_t r = lo; r < hi; ++r) {
        const uint16_t v = col[r];
        const bool missing = v == MISSING_BIN;
        bad |= static_cast<uint32_t>((v > 255 && !missing) || (missing && !may_miss));
        out[r * nf + f] = missing ? uint8_t{255} : static_cast<uint8_t>(v);
        masks[r] = (masks[r] & ~bit) | (missing ? bit : 0);
    }
    return bad == 0;
}

// The escaped copy beside the wide one when every column fits it; else
// nothing.
void build_escaped_row_major(BinnedData& data) {
    const uint64_t nf = data.n_features, nr = data.n_rows;
    if (nf == 0 || nf > RowMajorBins::kEscapedMaxFeatures || data.feature_has_missing.size() < nf) return;
    std::vector<uint8_t> rm;
    platform::assign_zero_filled(rm, nf * nr);
    std::vector<uint64_t> masks;
    platform::assign_zero_filled(masks, nr);
    const std::size_t n_chunks = (nr + ROW_MAJOR_CHUNK_ROWS - 1) / ROW_MAJOR_CHUNK_ROWS;
    std::vector<uint8_t> fits(n_chunks, 1);
    platform::parallel_for(0, nr, ROW_MAJOR_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
        bool ok = true;
        for (uint64_t f = 0; f < nf; ++f) ok &= escaped_column_rows(data, f, rm.data(), masks.data(), lo, hi);
        fits[lo / ROW_MAJOR_CHUNK_ROWS] = ok;
    });
    for (uint8_t ok : fits)
        if (!ok) return;
    data.row_major_bins.assign_escaped(std::move(rm), std::move(masks));
}

// The two-byte copy, and the escaped one beside it when allowed.
void build_wide_row_major(BinnedData& data, bool allow_escaped) {
    const uint64_t nf = data.n_features, nr = data.n_rows;
    std::vector<uint16_t> rm;
    platform::assign_zero_filled(rm, nf * nr);
    const uint16_t* src = data.bin_indices.data();
    platform::parallel_for(0, nr, ROW_MAJOR_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
        // Column by column inside the chunk: contiguous reads, writes
        // confined to the chunk's rows.
        for (uint64_t f = 0; f < nf; ++f)
            for (std::size_t r = lo; r < hi; ++r) rm[r * nf + f] = src[f * nr + r];
    });
    data.row_major_bins.assign_wide(std::move(rm));
    if (allow_escaped) build_escaped_row_major(data);
}

}  // namespace

void ensure_row_major_bins(BinnedData& data, bool allow_narrow) {
    const uint64_t nf = data.n_features, nr = data.n_rows;
    RowMajorBins& rm = data.row_major_bins;
    if (rm.size() == nf * nr && allow_narrow) return;
    if (rm.size() == nf * nr && !rm.narrow()) {
        rm.clear_escaped();
        return;
    }
    if (allow_narrow && build_narrow_row_major(data)) return;
    build_wide_row_major(data, allow_narrow);
}

void update_row_major_column(BinnedData& data, uint64_t f) {
    const uint64_t nf = data.n_features, nr = data.n_rows;
    RowMajorBins& rm = data.row_major_bins;
    if (rm.empty() || rm.size() != nf * nr || f >= nf) return;
    const uint16_t* col = data.bin_indices.data() + f * nr;
    if (rm.narrow()) {
        const uint8_t largest = f < data.feature_has_missing.size() ? narrow_largest_bin(data, f) : 0;
        uint16_t bound = 0;
        if (largest != 0 && narrow_column_rows(col, rm.narrow_bins().data() + f, nf, largest, 0, nr, bound)) {
            rm.narrow_largest()[f] = largest;
            rm.raise_bin_bound(static_cast<uint8_t>(bound));
            return;
        }
        // The new column does not fit a byte: the whole copy goes wide.
        rm.clear();
        build_wide_row_major(data, true);
        return;
    }
    uint16_t* out = rm.wide_bins().data();
    for (uint64_t r = 0; r < nr; ++r) out[r * nf + f] = col[r];
    if (rm.escaped() && !escaped_column_rows(data, f, rm.escaped_bins().data(), rm.missing_masks_mut().data(), 0, nr))
        rm.clear_escaped();
}

void push_non_missing_column(BinnedData& data, std::span<const uint16_t> bins, bool has_missing) {
    if (has_missing) {
        for (std::size_t r = 0; r < bins.size(); ++r) {
            if (bins[r] == MISSING_BIN) continue;
            data.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
            data.non_missing_bin_values.push_back(bins[r]);
        }
    }
    data.non_missing_offsets.push_back(data.non_missing_row_indices.size());
}

void mark_overflow_columns(BinnedData& data) {
    const uint64_t nf = data.n_features, nr = data.n_rows;
    data.cat_overflow.assign(nf, false);
    for (uint64_t f = 0; f < nf; ++f) {
        if (f >= data.is_categorical.size() || !data.is_categorical[f] || f >= data.bin_edges.size())
            continue;
        if (nr != 0 && (f >= data.bin_indices.size() / nr)) continue;
        const std::size_t overflow = data.bin_edges[f].size();
        const uint16_t* bins = data.bin_indices.data() + f * nr;
        data.cat_overflow[f] = std::any_of(bins, bins + nr, [&](uint16_t b) { return b == overflow; });
    }
}

void mark_demoted_columns(BinnedData& data, const std::vector<bool>& cat_features) {
    const uint64_t nf = data.n_features;
    data.cat_demoted.assign(nf, false);
    for (uint64_t f = 0; f < nf && f < cat_features.size(); ++f)
        data.cat_demoted[f] = cat_features[f] && f < data.is_categorical.size() && data.is_categorical[f] &&
                              f < data.cll_is_categorical.size() && !data.cll_is_categorical[f] &&
                              f < data.bin_edges.size() && data.bin_edges[f] == std::vector<double>{0.0};
}

void rebuild_non_missing_index(BinnedData& data) {
    const uint64_t nr = data.n_rows;
    std::vector<uint64_t> counts(data.n_features, 0);
    platform::parallel_for(0, data.n_features, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f) {
            const uint16_t* bins = data.bin_indices.data() + f * nr;
            uint64_t c = 0;
            for (uint64_t r = 0; r < nr; ++r) c += (bins[r] != MISSING_BIN);
            counts[f] = c;
        }
    });
    fill_non_missing_index(data, counts);
}

}  // namespace korvane
