#include "data/quantile_edges.hpp"

#include <algorithm>
#include <cmath>

#include "data/sorted_lookup.hpp"

namespace korvane {

namespace {

// Picks the edges from the order statistics u(i): `at(i)` must return the
// i-th smallest of the m values for every index the pick loop asks for.
template <class At>
std::vector<double> pick_quantile_edges_at(std::size_t m, double last, uint64_t bin_count, At&& at) {
    std::vector<double> edges;
    const uint64_t b = std::min(bin_count, MAX_NUMERIC_BINS);
    edges.reserve(static_cast<std::size_t>(std::min<uint64_t>(b, m)));
    for (uint64_t k = 1; k < b; ++k) {
        // The division first, then the product, as the edge rule states.
        double pos = (static_cast<double>(k) / static_cast<double>(b)) * static_cast<double>(m);
        std::size_t i = std::min(static_cast<std::size_t>(pos), m - 1);
        double v = at(i);
        if (edges.empty() || v > edges.back()) edges.push_back(v);
    }
    if (edges.empty() || last > edges.back()) edges.push_back(last);
    return edges;
}

}  // namespace

std::vector<std::size_t> quantile_positions(std::size_t m, uint64_t bin_count) {
    const uint64_t b = std::min(bin_count, MAX_NUMERIC_BINS);
    std::vector<std::size_t> pos;
    pos.reserve(static_cast<std::size_t>(b));
    for (uint64_t k = 1; k < b; ++k) {
        double p = (static_cast<double>(k) / static_cast<double>(b)) * static_cast<double>(m);
        std::size_t i = std::min(static_cast<std::size_t>(p), m - 1);
        if (pos.empty() || i > pos.back()) pos.push_back(i);
    }
    return pos;
}

void select_order_statistics(double* first, double* last, std::size_t offset,
                             const std::size_t* pb, const std::size_t* pe) {
    while (pb != pe && last - first > 1) {
        const std::size_t* mid = pb + (pe - pb) / 2;
        double* nth = first + (*mid - offset);
        std::nth_element(first, nth, last);
        select_order_statistics(first, nth, offset, pb, mid);
        first = nth + 1;
        offset = *mid + 1;
        pb = mid + 1;
    }
}

std::vector<double> pick_quantile_edges(std::span<const std::size_t> ranks, std::span<const double> rank_values,
                                        std::size_t m, double max, uint64_t bin_count) {
    return pick_quantile_edges_at(m, max, bin_count, [&](std::size_t i) {
        return rank_values[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), i) - ranks.begin())];
    });
}

std::vector<double> sample_splitters(std::vector<double>& sample, std::size_t count) {
    std::sort(sample.begin(), sample.end());
    return pick_splitters(sample, count);
}

std::vector<double> pick_splitters(std::span<const double> sample, std::size_t count) {
    std::vector<double> splitters;
    splitters.reserve(count);
    if (sample.empty()) return splitters;
    for (std::size_t j = 1; j <= count; ++j) {
        double v = sample[j * sample.size() / (count + 1)];
        if (splitters.empty() || v > splitters.back()) splitters.push_back(v);
    }
    return splitters;
}

namespace {

// Sub-cells of one bucket for select_one: about eight values each in a
// bucket of a few hundred.
constexpr std::size_t SUB_CELLS = 32;
// Below this size a bucket goes straight to nth_element.
constexpr std::size_t SUB_CELL_MIN_VALUES = 64;

// The k-th smallest of [first, last), when values that compare equal are
// identical. Cells of equal width between the smallest and largest value
// never decrease with the value, so one counting pass finds the cell that
// holds rank k, and only that cell's few values are selected from (in
// `scratch`); [first, last) is not reordered. Falls back to nth_element
// where the range gives no finite cell width.
double select_one(double* first, double* last, std::size_t k, std::vector<double>& scratch) {
    double lo = *first, hi = *first;
    for (const double* v = first; v != last; ++v) {
        lo = *v < lo ? *v : lo;
        hi = *v > hi ? *v : hi;
    }
    const double scale = static_cast<double>(SUB_CELLS) / (hi - lo);
    if (!(std::isfinite(scale) && scale > 0.0)) {
        std::nth_element(first, first + k, last);
        return first[k];
    }
    constexpr double top = static_cast<double>(SUB_CELLS - 1);
    auto cell = [&](double x) {
        double t = (x - lo) * scale;
        return static_cast<std::size_t>(t < top ? t : top);
    };
    std::size_t count[SUB_CELLS] = {};
    for (const double* v = first; v != last; ++v) ++count[cell(*v)];
    std::size_t c = 0;
    while (k >= count[c]) k -= count[c++];
    scratch.clear();
    for (const double* v = first; v != last; ++v)
        if (cell(*v) == c) scratch.push_back(*v);
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end());
    return scratch[k];
}

}  // namespace

std::vector<double> select_in_buckets(double* data, std::span<const std::size_t> data_start,
                                      std::span<const std::size_t> rank_start, std::span<const std::size_t> ranks,
                                      bool equal_means_identical) {
    std::vector<double> values, scratch;
    values.reserve(ranks.size());
    const std::size_t* p = ranks.data();
    const std::size_t* end = p + ranks.size();
    for (std::size_t b = 0; b + 1 < rank_start.size() && p != end; ++b) {
        const std::size_t* q = p;
        while (q != end && *q < rank_start[b + 1]) ++q;
        if (q == p) continue;
        double* first = data + data_start[b];
        double* last = first + (rank_start[b + 1] - rank_start[b]);
        if (equal_means_identical && std::all_of(first, last, [&](double v) { return v == *first; })) {
            values.insert(values.end(), static_cast<std::size_t>(q - p), *first);
        } else if (equal_means_identical && q - p == 1 && last - first >= std::ptrdiff_t(SUB_CELL_MIN_VALUES)) {
            values.push_back(select_one(first, last, *p - rank_start[b], scratch));
        } else {
            select_order_statistics(first, last, rank_start[b], p, q);
            for (const std::size_t* r = p; r != q; ++r) values.push_back(first[*r - rank_start[b]]);
        }
        p = q;
    }
    return values;
}

namespace {

// Lower bound of x in the non-empty ascending e[0 .. n-1] (n when every
// edge is below x), without branches: the answer stays in [lo, lo + len],
// and each step is an arithmetic select so that the compiler emits no
// unpredictable jump.
inline std::size_t lower_bound_branchless(const double* e, std::size_t n, double x) {
    std::size_t lo = 0, len = n;
    while (len > 1) {
        const std::size_t half = len / 2;
        lo += static_cast<std::size_t>(e[lo + half - 1] < x) * half;
        len -= half;
    }
    return lo + static_cast<std::size_t>(e[lo] < x);
}

// Lower bounds of values[0 .. count-1] into out_index. Values are searched
// in groups of 8 in lock step: the step count depends only on n, and eight
// independent load-compare chains hide each other's latency.
template <class Out>
void lower_bounds(const double* e, std::size_t n, const double* values, std::size_t count,
                  Out&& out_index) {
    constexpr std::size_t G = 8;
    std::size_t r = 0;
    for (; r + G <= count; r += G) {
        std::size_t lo[G] = {};
        for (std::size_t len = n; len > 1;) {
            const std::size_t half = len / 2;
            for (std::size_t k = 0; k < G; ++k)
                lo[k] += static_cast<std::size_t>(e[lo[k] + half - 1] < values[r + k]) * half;
            len -= half;
        }
        for (std::size_t k = 0; k < G; ++k)
            out_index(r + k, lo[k] + static_cast<std::size_t>(e[lo[k]] < values[r + k]));
    }
    for (; r < count; ++r) out_index(r, lower_bound_branchless(e, n, values[r]));
}

// Columns at least this long select their order statistics through value
// buckets; shorter ones recurse on nth_element directly.
constexpr std::size_t BUCKET_SELECT_MIN_VALUES = 65536;
// Splitters of the bucket pass: 1023 keep a bucket near 1,000 values for a
// million rows (a few KB, L1-resident) while the splitter search stays ten
// compare steps.
constexpr std::size_t BUCKET_SPLITTERS = 1023;
constexpr std::size_t BUCKET_SAMPLE = 16 * (BUCKET_SPLITTERS + 1);

// Order statistics for many ranks of a long column: splitters from a
// strided sample cut the values into buckets of disjoint value ranges; a
// counting scatter lays the buckets out in order, so every rank falls in a
// known bucket, and the selection recurses only inside the small buckets
// that hold requested ranks. Leaves every requested rank's value at its
// sorted position of `values`.
void bucket_select(std::span<double> values, const std::vector<std::size_t>& pos) {
    const std::size_t m = values.size();
    std::vector<double> splitters;
    splitters.reserve(BUCKET_SAMPLE);
    const std::size_t stride = m / BUCKET_SAMPLE;
    for (std::size_t i = 0; i < BUCKET_SAMPLE; ++i) splitters.push_back(values[i * stride]);
    splitters = sample_splitters(splitters, BUCKET_SPLITTERS);
    const std::size_t kept = splitters.size();
    const std::size_t n_buckets = kept + 1;

    // Bucket j holds the values in (splitters[j-1], splitters[j]].
    std::vector<uint16_t> bucket(m);
    std::vector<std::size_t> start(n_buckets + 1, 0);
    lower_bounds(splitters.data(), kept, values.data(), m, [&](std::size_t i, std::size_t b) {
        bucket[i] = static_cast<uint16_t>(b);
        ++start[b + 1];
    });
    for (std::size_t b = 0; b < n_buckets; ++b) start[b + 1] += start[b];
    std::vector<double> laid(m);
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < m; ++i) laid[next[bucket[i]]++] = values[i];
    }
    select_in_buckets(laid.data(), start, start, pos, false);
    std::copy(laid.begin(), laid.end(), values.begin());
}

// The cell table pays once the plain search takes several steps and its
// build (a few cells per edge) is shared by enough values.
constexpr std::size_t LOOKUP_MIN_EDGES = 16;
constexpr std::size_t LOOKUP_VALUES_PER_EDGE = 8;
// (Edges read from a file are not checked for order; unordered ones keep
// the plain search and its answers.)

}  // namespace

void bin_numeric_values(std::span<const double> values, std::span<const double> edges,
                        std::span<uint16_t> out) {
    const std::size_t last = edges.size() - 1;
    auto put = [&](std::size_t r, std::size_t i) {
        i = i < last ? i : last;
        out[r] = std::isnan(values[r]) ? MISSING_BIN : static_cast<uint16_t>(i);
    };
    if (edges.size() >= LOOKUP_MIN_EDGES && values.size() >= LOOKUP_VALUES_PER_EDGE * edges.size() &&
        SortedLookup::accepts(edges))
        SortedLookup(edges).lower_bounds(values, put);
    else
        lower_bounds(edges.data(), edges.size(), values.data(), values.size(), put);
}

std::vector<double> quantile_edges(std::span<const double> sorted, uint64_t bin_count) {
    const std::size_t m = sorted.size();
    if (m == 0) return {0.0};
    if (sorted[0] == sorted[m - 1]) return {sorted[0]};
    if (bin_count < 2) return {sorted[m - 1]};
    return pick_quantile_edges_at(m, sorted[m - 1], bin_count, [&](std::size_t i) { return sorted[i]; });
}

std::vector<double> quantile_edges_unsorted(std::span<double> values, uint64_t bin_count) {
    const std::size_t m = values.size();
    if (m == 0) return {0.0};
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const double min = *lo, max = *hi;
    if (min == max) return {min};
    if (bin_count < 2) return {max};
    std::vector<std::size_t> pos = quantile_positions(m, bin_count);
    // Selection pays off only while the picks are sparse; many picks per
    // value cost more than one sort.
    if (pos.size() * 16 >= m)
        std::sort(values.begin(), values.end());
    else if (m >= BUCKET_SELECT_MIN_VALUES)
        bucket_select(values, pos);
    else
        select_order_statistics(values.data(), values.data() + m, 0, pos.data(),
                                pos.data() + pos.size());
    return pick_quantile_edges_at(m, max, bin_count, [&](std::size_t i) { return values[i]; });
}

}  // namespace korvane
