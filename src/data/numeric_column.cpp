#include "data/numeric_column.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "data/binned_data.hpp"
#include "data/quantile_edges.hpp"
#include "data/sorted_lookup.hpp"
#include "numeric/radix_sort.hpp"

namespace korvane {

namespace {

// The sample that places the splitters: 8 values per splitter keep the
// buckets near equal, and 8,192 values (1,023 splitters) keep the buckets
// that are searched near two hundred values for 200,000 rows while the
// sample's (radix) sort stays a tenth of a column's work.
constexpr std::size_t MAX_SAMPLE = 8192;
constexpr std::size_t SAMPLE_PER_SPLITTER = 8;
constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;

void fill_constant(std::span<const double> col, std::span<uint16_t> out) {
    for (std::size_t r = 0; r < col.size(); ++r) out[r] = std::isnan(col[r]) ? MISSING_BIN : 0;
}

// Splitters from a strided sample of the non-NaN values (`values` holds
// the sample, in row order).
std::vector<double> splitters_of_sample(std::span<const double> values) {
    std::vector<double> sample;
    sample.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) sample.push_back(v);
    radix_sort_doubles(sample);
    return pick_splitters(sample, values.size() / SAMPLE_PER_SPLITTER - 1);
}

// What the bucket pass learns of a column besides the buckets.
struct BucketPass {
    std::vector<std::size_t> start;  // rank of each bucket's first value; NaN last
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    bool both_zeros = false;
};

// Bucket j holds the values in (s[j-1], s[j]]; NaN has its own last bucket.
// The bucket of each row goes into `out` until the bins replace it.
BucketPass bucket_rows(std::span<const double> col, const SortedLookup& lookup, uint32_t nan_bucket,
                       std::span<uint16_t> out) {
    BucketPass p;
    p.start.assign(nan_bucket + 2, 0);
    std::size_t* count = p.start.data() + 1;
    double lo = p.min, hi = p.max;
    bool negative_zero = false, positive_zero = false;
    lookup.lower_bounds(col, [&](std::size_t r, std::size_t b) {
        const double v = col[r];
        b = std::isnan(v) ? nan_bucket : b;
        out[r] = static_cast<uint16_t>(b);
        ++count[b];
        // NaN compares false and leaves both ends as they are.
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        const auto bits = std::bit_cast<uint64_t>(v);
        negative_zero |= bits == SIGN_BIT;
        positive_zero |= bits == 0;
    });
    for (std::size_t b = 0; b <= nan_bucket; ++b) p.start[b + 1] += p.start[b];
    p.min = lo;
    p.max = hi;
    p.both_zeros = negative_zero && positive_zero;
    return p;
}

// The order statistics of the ranks. Only the buckets that hold a rank
// (a few hundred of a thousand) are laid out, each in its own range of a
// compact buffer; the rows of the other buckets all write one spare slot,
// so that the scatter stays branch-free and its stores stay in cache.
std::vector<double> select_ranks(std::span<const double> col, std::span<const uint16_t> bucket,
                                 const std::vector<std::size_t>& start, std::span<const std::size_t> ranks) {
    const std::size_t n_buckets = start.size() - 1;
    std::vector<std::size_t> next(n_buckets, 0);
    std::vector<std::size_t> step(n_buckets, 0);
    std::size_t laid = 0;
    for (std::size_t b = 0, j = 0; b + 1 < n_buckets; ++b) {
        while (j < ranks.size() && ranks[j] < start[b]) ++j;
        if (j == ranks.size() || ranks[j] >= start[b + 1]) continue;
        next[b] = laid;
        step[b] = 1;
        laid += start[b + 1] - start[b];
    }
    const std::vector<std::size_t> data_start = next;
    for (std::size_t b = 0; b < n_buckets; ++b)
        if (step[b] == 0) next[b] = laid;
    // Left uninitialised: every entry read is written first.
    std::unique_ptr<double[]> data(new double[laid + 1]);
    for (std::size_t r = 0; r < col.size(); ++r) {
        const uint16_t b = bucket[r];
        data[next[b]] = col[r];
        next[b] += step[b];
    }
    return select_in_buckets(data.get(), data_start, std::span<const std::size_t>(start.data(), n_buckets), ranks,
                             true);
}

// Bins from the buckets in `out`: an edge in an earlier bucket is below the
// value, one in a later bucket above it, so only the edges of the value's
// own bucket are compared. No value exceeds the last edge (the maximum),
// so no bound needs the clamp to the last bin; NaN finds nothing below it
// in its empty bucket.
void bins_from_buckets(std::span<const double> col, const std::vector<double>& edges, const SortedLookup& lookup,
                       uint32_t nan_bucket, std::span<uint16_t> out) {
    std::vector<uint32_t> edge_bucket(edges.size());
    for (std::size_t k = 0; k < edges.size(); ++k)
        edge_bucket[k] = static_cast<uint32_t>(lookup.lower_bound(edges[k]));
    CellWindows windows;
    windows.assign(edges, edge_bucket, nan_bucket + 1);
    windows.dispatch([&]<uint32_t W>() {
        for (std::size_t r = 0; r < col.size(); ++r) {
            const std::size_t b = windows.lower_bound_in<W>(out[r], col[r]);
            out[r] = std::isnan(col[r]) ? MISSING_BIN : static_cast<uint16_t>(b);
        }
    });
}

}  // namespace

NumericColumnBins bin_numeric_column_reference(std::span<const double> col, uint64_t bin_count,
                                               std::span<uint16_t> out) {
    std::vector<double> present;
    present.reserve(col.size());
    for (double v : col)
        if (!std::isnan(v)) present.push_back(v);
    NumericColumnBins c;
    c.non_missing = present.size();
    c.edges = quantile_edges_unsorted(present, bin_count);
    bin_numeric_values(col, c.edges, out);
    return c;
}

std::vector<ColumnBuckets> numeric_column_buckets(const double* x, std::size_t n_rows, std::size_t n_features,
                                                  std::size_t f0, std::size_t f1) {
    std::vector<ColumnBuckets> buckets(f1 - f0);
    if (n_rows < NUMERIC_BUCKET_MIN_ROWS) return buckets;
    const std::size_t sample_size = std::min(MAX_SAMPLE, n_rows / SAMPLE_PER_SPLITTER);
    const std::size_t stride = n_rows / sample_size;
    // The sampled rows' values of all the columns in one pass: they share
    // the rows' cache lines.
    std::vector<double> samples((f1 - f0) * sample_size);
    for (std::size_t i = 0; i < sample_size; ++i) {
        const double* row = x + i * stride * n_features;
        for (std::size_t f = f0; f < f1; ++f) samples[(f - f0) * sample_size + i] = row[f];
    }
    for (std::size_t j = 0; j < buckets.size(); ++j) {
        buckets[j].splitters = splitters_of_sample(std::span<const double>(samples).subspan(j * sample_size, sample_size));
        buckets[j].lookup.emplace(buckets[j].splitters);
    }
    return buckets;
}

NumericColumnBins bin_numeric_column(std::span<const double> col, uint64_t bin_count, std::span<uint16_t> out,
                                     const ColumnBuckets& buckets) {
    if (col.size() < NUMERIC_BUCKET_MIN_ROWS) return bin_numeric_column_reference(col, bin_count, out);
    // Buckets not found beforehand are found here, from the column itself.
    if (!buckets.lookup)
        return bin_numeric_column(col, bin_count, out, numeric_column_buckets(col.data(), col.size(), 1, 0, 1)[0]);
    // Splitters from a sample cut the values into buckets of disjoint value
    // ranges; counting them places every rank of an edge in a known bucket,
    // and only those buckets are searched.
    const std::vector<double>& splitters = buckets.splitters;
    const SortedLookup& lookup = *buckets.lookup;
    const auto nan_bucket = static_cast<uint32_t>(splitters.size() + 1);
    const BucketPass pass = bucket_rows(col, lookup, nan_bucket, out);
    const std::size_t m = pass.start[nan_bucket];
    // Both zeros: which one an edge takes depends on the selection's order,
    // so only the reference's own steps reproduce it.
    if (pass.both_zeros) return bin_numeric_column_reference(col, bin_count, out);
    NumericColumnBins c;
    c.non_missing = m;
    // The edge rule's own short cases.
    if (m == 0 || pass.min == pass.max || bin_count < 2) {
        c.edges = {m == 0 ? 0.0 : pass.min == pass.max ? pass.min : pass.max};
        fill_constant(col, out);
        return c;
    }
    const std::vector<std::size_t> ranks = quantile_positions(m, bin_count);
    // Dense ranks (a few values per edge): the reference sorts.
    if (ranks.size() * 16 >= m) return bin_numeric_column_reference(col, bin_count, out);
    const std::vector<double> rank_values = select_ranks(col, out, pass.start, ranks);
    c.edges = pick_quantile_edges(ranks, rank_values, m, pass.max, bin_count);
    bins_from_buckets(col, c.edges, lookup, nan_bucket, out);
    return c;
}

}  // namespace korvane
