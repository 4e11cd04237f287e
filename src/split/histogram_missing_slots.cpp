#include "split/histogram_missing_slots.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/parallel.hpp"
#include "split/histogram_checks.hpp"
#include "split/histogram_columns.hpp"
#include "split/histogram_plain_tiles.hpp"
#include "split/histogram_row_major.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane::detail {

namespace {

// The one-byte copy stores a missing entry of a column as 255, above its
// bins (0..254), so with a slot stride of 256 every stored byte is a slot
// and a column's slot 255 sums its missing rows. The per-feature path adds
// each slot's rows, the missing ones included, in list order over the
// whole node, and so does this road: a node is never cut into row chunks
// (whose partials would change the sums), only into column groups. (The
// two-byte copy, whose missing entries would need mapping row by row,
// measured no faster than the per-feature path.) A column with missing
// entries and 256 slots has no byte left for them: the escaped copy stores
// them as 255 like bin 255, and its rows' missing masks move them up to a
// slot 256 of their own, in the same pass (stride 257).
constexpr size_t MISSING_SLOT_STRIDE = 256;
constexpr size_t ESCAPED_SLOT_STRIDE = 257;

// A node's threads share its columns, in groups of at least this many,
// read from the node's rows gathered once: a group's pass then streams its
// columns in node order instead of fetching each listed row again.
constexpr size_t MISSING_GROUP_MIN_COLUMNS = 2;

// All rows are read in place, each group streaming its columns of the
// feature-major bins and every row's gradients: the root of 200,000 rows x
// 28 columns took least in groups of four columns (seven groups, the eighth
// thread free for the tasks beside), against groups of two, seven or
// fourteen.
constexpr size_t ALL_ROWS_GROUP_MIN_COLUMNS = 4;

// Rows a task of the gather takes: 8192 left a node of 40,000 rows five
// tasks for eight threads, and the gather took a fifth longer.
constexpr size_t GATHER_PIECE_ROWS = 2048;

// Gathered rows (bins and gradient pairs) a region may hold; larger listed
// nodes keep the per-feature path.
constexpr size_t MISSING_GATHER_BUDGET_BYTES = size_t{64} << 20;

// The one-byte matrix the road reads, and the escaped copy's missing masks
// (null for the one-byte copy).
struct ByteRows {
    const uint8_t* bins;
    const uint64_t* masks;
    size_t stride;  // slots a column takes in a partial
};

// A column group's feature-major columns, per thread.
thread_local std::vector<const uint16_t*> column_starts;

ByteRows byte_rows(const RowMajorBins& rm) {
    if (rm.narrow()) return {rm.narrow_data(), nullptr, MISSING_SLOT_STRIDE};
    return {rm.escaped_data(), rm.missing_masks(), ESCAPED_SLOT_STRIDE};
}

// Node positions [lo, hi) of `rows`: each row's k listed bins at
// bins[(i - lo) * k], its gradient pair at pairs[i - lo] and, with the
// escaped copy, its listed missing mask at masks[i - lo]; false when a row
// is not below `limit`.
bool gather_missing_rows(const ByteRows& src, size_t nf, const uint32_t* feat, size_t k, bool contiguous,
                         std::span<const uint32_t> rows, size_t lo, size_t hi, std::span<const double> grad,
                         std::span<const double> hess, size_t limit, uint8_t* bins, GradHess* pairs,
                         uint64_t* masks) {
    const uint8_t* rm = src.bins;
    // The bytes from a row's first listed column to its last.
    const size_t first = contiguous ? feat[0] : *std::min_element(feat, feat + k);
    const size_t bytes = (contiguous ? feat[0] + k : *std::max_element(feat, feat + k) + 1) - first;
    for (size_t i = lo; i < hi; ++i) {
        if (i + PREFETCH_ROWS < hi && rows[i + PREFETCH_ROWS] < limit) {
            const size_t ahead = rows[i + PREFETCH_ROWS];
            prefetch_span(rm + ahead * nf + first, bytes);
            __builtin_prefetch(grad.data() + ahead);
            __builtin_prefetch(hess.data() + ahead);
            if (src.masks) __builtin_prefetch(src.masks + ahead);
        }
        const uint32_t r = rows[i];
        if (r >= limit) return false;
        pairs[i - lo] = GradHess{grad[r], hess[r]};
        const uint8_t* row = rm + size_t{r} * nf;
        gather_row_bins(row, feat, feat[0], contiguous, k, bins + (i - lo) * k);
        if (src.masks) masks[i - lo] = listed_mask(src.masks[r], feat, k, contiguous);
    }
    return true;
}

// A block of gathered rows into the partial q (`stride` slots a column):
// column c of the block is listed column first_bit + c.
void sum_block(const ByteRows& src, const uint8_t* bins, size_t row_stride, size_t n, const GradHess* pairs,
               const uint64_t* masks, size_t first_bit, size_t k, GradHess* q) {
    if (src.masks)
        masked_tiles_block(bins, row_stride, n, pairs, masks, first_bit, k, src.stride, q);
    else
        plain_tiles_block(bins, row_stride, n, pairs, k, src.stride, q);
}

// The histogram's columns [c0, c1) from the group's partial q (`stride`
// slots a column, column c0 first, the last one a column's missing sum):
// every column's span (at most the stride, which missing_slot_applies
// checks; the partial's slots past it hold 0.0, or at 255 the missing sum
// of the one-byte copy, which the missing sums carry) and its missing sums; with a parent the sibling
// follows as subtract_histogram gives it.
void store_missing_group(const BinnedData& data, std::span<const uint64_t> features, size_t c0, size_t c1,
                         const GradHess* q, size_t stride, const HistogramJob& job) {
    NodeHistogram& hist = *job.hist;
    for (size_t c = c0; c < c1; ++c) {
        const GradHess* col = q + (c - c0) * stride;
        store_partial<Store::Copy>(hist, hist.column_start(c), hist.column_span(c), col, job.parent, job.sibling);
        const bool missing = data.feature_has_missing[features[c]];
        hist.missing_grad[c] = missing ? col[stride - 1].g : 0.0;
        hist.missing_hess[c] = missing ? col[stride - 1].h : 0.0;
    }
    if (job.parent) subtract_missing(job, c0, c1);
}

struct ListedFeatures {
    const uint32_t* feat;
    bool contiguous;
};

// The features as the row-major kernels take them (a u32 list in the
// calling thread's scratch, read by the workers through the pointer).
ListedFeatures listed_features(std::span<const uint64_t> features) {
    scratch.features.assign(features.begin(), features.end());
    bool contiguous = true;
    for (size_t c = 1; c < features.size(); ++c) contiguous &= features[c] == features[0] + c;
    return {scratch.features.data(), contiguous};
}

struct GroupTask {
    size_t job, c0, c1;
    uint64_t work;
};

// The n node positions of `rows` (kListed; else all rows 0 .. n - 1) of T
// feature-major columns into p (`stride` slots a column), in list order:
// column c's row r takes slot min(cols[c][r], stride - 1), its bin (below
// stride - 1), or the last slot for a missing entry (MISSING_BIN). A group
// of the root so streams two bytes a column and the row's gradients (24 B a
// row for four columns), where the row-major copies cost it the whole row
// and the row's missing mask (52 B at 28 columns): seven groups each
// streaming the whole copy took the root twice as long. A listed node
// holding a large share of the rows (its list ascending, as partitions
// leave it) reads most of each column's cache lines the same way, and
// needs no gathered copy of its rows.
template <size_t T, bool kListed>
void column_major_tile(const uint16_t* const* cols, const uint32_t* rows, size_t n, const double* grad,
                       const double* hess, size_t stride, GradHess* p) {
    static_assert(sizeof(GradHess) == 16);
    // One opaque base a column, as the plain tiles keep them.
    char* column[T];
    const uint16_t* bins[T];
    for (size_t c = 0; c < T; ++c) {
        column[c] = reinterpret_cast<char*>(p + c * stride);
        __asm__("" : "+r"(column[c]));
        bins[c] = cols[c];
    }
    const uint32_t last = static_cast<uint32_t>(stride - 1);
    for (size_t i = 0; i < n; ++i) {
        const size_t r = kListed ? rows[i] : i;
        if constexpr (kListed) {
            if (i + PREFETCH_ROWS < n) {
                const size_t ahead = rows[i + PREFETCH_ROWS];
                __builtin_prefetch(grad + ahead);
                __builtin_prefetch(hess + ahead);
                for (size_t c = 0; c < T; ++c) __builtin_prefetch(bins[c] + ahead);
            }
        }
        const GradHess v{grad[r], hess[r]};
#pragma GCC unroll 8
        for (size_t c = 0; c < T; ++c) {
            const size_t slot = std::min<uint32_t>(bins[c][r], last);
            GradHess& q = *reinterpret_cast<GradHess*>(column[c] + (slot << 4));
            q.g += v.g;
            q.h += v.h;
        }
    }
}

// kg columns (cols[c]: column c's rows) into the zeroed q, in tiles of at
// most COLUMN_TILE_COLUMNS columns whose slots stay in L1 (8 x 257 x 16 B).
constexpr size_t COLUMN_TILE_COLUMNS = 8;

void column_major_columns(const uint16_t* const* cols, const uint32_t* rows, size_t kg, size_t n, const double* grad,
                          const double* hess, size_t stride, GradHess* q) {
    auto tile = [&]<size_t T>(const uint16_t* const* f, GradHess* p) {
        if (rows)
            column_major_tile<T, true>(f, rows, n, grad, hess, stride, p);
        else
            column_major_tile<T, false>(f, rows, n, grad, hess, stride, p);
    };
    const size_t tiles = (kg + COLUMN_TILE_COLUMNS - 1) / COLUMN_TILE_COLUMNS;
    for (size_t t = 0; t < tiles; ++t) {
        const size_t c = kg * t / tiles;
        const uint16_t* const* f = cols + c;
        GradHess* p = q + c * stride;
        switch (kg * (t + 1) / tiles - c) {
            case 1: tile.template operator()<1>(f, p); break;
            case 2: tile.template operator()<2>(f, p); break;
            case 3: tile.template operator()<3>(f, p); break;
            case 4: tile.template operator()<4>(f, p); break;
            case 5: tile.template operator()<5>(f, p); break;
            case 6: tile.template operator()<6>(f, p); break;
            case 7: tile.template operator()<7>(f, p); break;
            default: tile.template operator()<8>(f, p); break;
        }
    }
}

// Columns [c0, c1) of `features` for the node positions of `rows` (null:
// all n rows) from the feature-major bins into q.
void feature_major_columns(const BinnedData& data, std::span<const uint64_t> features, const uint32_t* rows,
                           size_t n, std::span<const double> grad, std::span<const double> hess, size_t c0,
                           size_t c1, size_t stride, GradHess* q) {
    const uint16_t** cols = grown(column_starts, c1 - c0);
    for (size_t c = c0; c < c1; ++c) cols[c - c0] = data.bin_indices.data() + features[c] * data.n_rows;
    std::fill(q, q + (c1 - c0) * stride, GradHess{0.0, 0.0});
    column_major_columns(cols, rows, c1 - c0, n, grad.data(), hess.data(), stride, q);
}

// Columns [c0, c1) of the listed features feat of a listed node (its rows
// below n_rows) from the one-byte copy into q ((c1 - c0) x the stride's
// slots and a trash pair), every slot taking the node's rows in list order;
// true when a bin is beyond the stride.
bool missing_columns(const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
                     std::span<const uint32_t> rows, const uint32_t* feat, bool contiguous, size_t c0, size_t c1,
                     GradHess* q) {
    const ByteRows src = byte_rows(data.row_major_bins);
    const size_t kg = c1 - c0, n = rows.size();
    if (!src.masks)
        return row_major_chunk(false, contiguous, data, rows, 0, n, grad, hess, feat + c0, kg, MISSING_SLOT_STRIDE,
                               q);
    // The escaped copy: the plain tiles gather the rows with their missing
    // masks in blocks and sum each while it is in cache.
    std::fill(q, q + kg * src.stride, GradHess{0.0, 0.0});
    plain_tiles(src.bins, data.n_features, feat + c0, contiguous, false, rows.data(), 0, n, grad.data(), hess.data(),
                kg, src.stride, q, src.masks);
    return false;
}

}  // namespace

bool missing_slot_applies(const BinnedData& data, std::span<const uint64_t> features,
                          const NodeHistogram& hist, size_t n, bool all_rows, bool sparse_blocks) {
    const RowMajorBins& rm = data.row_major_bins;
    const uint64_t s = hist.layout.widest;
    if (!(rm.narrow() || rm.escaped()) || rm.size() != saturating_mul(data.n_features, data.n_rows) || s == 0 ||
        s > MISSING_SLOT_STRIDE || !holds_columns(hist, features.size()))
        return false;
    for (size_t c = 0; c < features.size(); ++c) {
        const uint64_t f = features[c];
        check_feature(data, f);
        if (feature_slot_count(data, f) > hist.column_span(c)) return false;
        if (!data.feature_has_missing[f]) continue;
        if (rm.narrow() && rm.largest_bin(f) + 1 != MISSING_SLOT_STRIDE - 1) return false;
        if (is_sparse(data, f, n) && (all_rows || sparse_blocks)) return false;
    }
    return true;
}

bool missing_rows_fit(uint64_t rows, size_t k) {
    return saturating_mul(rows, k + sizeof(GradHess) + sizeof(uint64_t)) <= MISSING_GATHER_BUDGET_BYTES;
}

void build_missing_slot_jobs(const BinnedData& data, std::span<const double> grad,
                             std::span<const double> hess, std::span<const HistogramJob> jobs,
                             std::span<const uint64_t> features) {
    const size_t k = features.size();
    if (k == 0 || jobs.empty()) return;
    const ListedFeatures lf = listed_features(features);
    const size_t limit = std::min<size_t>({data.n_rows, grad.size(), hess.size()});
    std::vector<size_t> at(jobs.size());
    uint64_t total = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
        at[j] = total;
        total += jobs[j].rows.size();
    }
    if (!missing_rows_fit(total, k)) internal_fault("gathered rows beyond their budget");
    struct TrimGathered {
        ~TrimGathered() {
            trim(scratch.missing_bins);
            trim(scratch.missing_pairs);
            trim(scratch.missing_masks);
        }
    } trim_gathered;
    const ByteRows src = byte_rows(data.row_major_bins);
    uint8_t* bins = grown(scratch.missing_bins, total * k);
    GradHess* pairs = grown(scratch.missing_pairs, total);
    uint64_t* masks = src.masks ? grown(scratch.missing_masks, total) : nullptr;
    struct Piece {
        size_t job, lo, hi;
    };
    std::vector<Piece> pieces;
    for (size_t j = 0; j < jobs.size(); ++j)
        for (size_t lo = 0; lo < jobs[j].rows.size(); lo += GATHER_PIECE_ROWS)
            pieces.push_back(Piece{j, lo, std::min(lo + GATHER_PIECE_ROWS, jobs[j].rows.size())});
    std::vector<uint8_t> in_range(pieces.size());
    platform::parallel_for(0, pieces.size(), 1, [&](size_t p0, size_t p1) {
        for (size_t p = p0; p < p1; ++p) {
            const Piece& pc = pieces[p];
            const size_t first = at[pc.job] + pc.lo;
            in_range[p] = gather_missing_rows(src, data.n_features, lf.feat, k, lf.contiguous, jobs[pc.job].rows,
                                              pc.lo, pc.hi, grad, hess, limit, bins + first * k, pairs + first,
                                              masks ? masks + first : nullptr);
        }
    });
    for (uint8_t ok : in_range)
        if (!ok) internal_fault("row beyond the data");

    // Each node's groups in proportion to its rows, the largest tasks first.
    // A cut changes no sum, so it may follow the thread count.
    const size_t threads = platform::current_threads();
    const size_t most = std::max<size_t>(k / MISSING_GROUP_MIN_COLUMNS, 1);
    std::vector<GroupTask> tasks;
    for (size_t j = 0; j < jobs.size(); ++j) {
        const uint64_t n = jobs[j].rows.size();
        const size_t groups = total == 0 ? 1 : std::clamp<size_t>((threads * n + total - 1) / total, 1, most);
        for (size_t g = 0; g < groups; ++g) {
            const size_t c0 = k * g / groups, c1 = k * (g + 1) / groups;
            tasks.push_back(GroupTask{j, c0, c1, n * (c1 - c0)});
        }
    }
    std::stable_sort(tasks.begin(), tasks.end(), [](const GroupTask& a, const GroupTask& b) { return a.work > b.work; });
    platform::parallel_for(0, tasks.size(), 1, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) {
            const GroupTask& task = tasks[t];
            const HistogramJob& job = jobs[task.job];
            const size_t kg = task.c1 - task.c0;
            GradHess* q = lane_buffer(kg * src.stride);
            std::fill(q, q + kg * src.stride, GradHess{0.0, 0.0});
            // Every stored byte (and byte + 1) is below the stride: no bin to check.
            const size_t at_job = at[task.job];
            if (!job.rows.empty())
                sum_block(src, bins + at_job * k + task.c0, k, job.rows.size(), pairs + at_job,
                          masks ? masks + at_job : nullptr, task.c0, kg, q);
            store_missing_group(data, features, task.c0, task.c1, q, src.stride, job);
        }
    });
}

bool build_missing_group(const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
                         const HistogramJob& job, std::span<const uint64_t> features, const uint32_t* feat,
                         bool contiguous, size_t c0, size_t c1) {
    const size_t limit = std::min<size_t>({data.n_rows, grad.size(), hess.size()});
    uint32_t max_row = 0;
    for (uint32_t r : job.rows) max_row = std::max(max_row, r);
    if (!job.rows.empty() && max_row >= limit) internal_fault("row beyond the data");
    const size_t stride = byte_rows(data.row_major_bins).stride;
    GradHess* q = thread_slots((c1 - c0) * stride + 1);
    bool bad = false;
    if (reads_feature_major(job.rows.size(), data.n_rows))
        feature_major_columns(data, features, job.rows.data(), job.rows.size(), grad, hess, c0, c1, stride, q);
    else
        bad = missing_columns(data, grad, hess, job.rows, feat, contiguous, c0, c1, q);
    store_missing_group(data, features, c0, c1, q, stride, job);
    return bad;
}

bool build_missing_slots(const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         std::span<const uint64_t> features, bool all_rows, NodeHistogram& hist,
                         BesideTasks* beside) {
    const size_t k = features.size();
    const size_t n = rows.size();
    const size_t threads = platform::current_threads();
    const HistogramJob job{rows, &hist, nullptr, nullptr};
    const bool feature_major = all_rows || reads_feature_major(n, data.n_rows);
    if (n >= ROW_MAJOR_SERIAL_ROWS && threads > 1 && !feature_major) {
        if (!missing_rows_fit(n, k)) return false;
        build_missing_slot_jobs(data, grad, hess, std::span<const HistogramJob>(&job, 1), features);
        return true;
    }
    const ListedFeatures lf = listed_features(features);
    // A small listed node in one pass, as the row-major path builds it; all
    // rows, or a large share of them, in column groups, each reading its
    // columns of the feature-major bins.
    const size_t groups =
        n < ROW_MAJOR_SERIAL_ROWS ? 1 : std::min(threads, std::max<size_t>(k / ALL_ROWS_GROUP_MIN_COLUMNS, 1));
    const size_t extra = beside && groups > 1 ? beside->count : 0;
    std::vector<uint8_t> bad(groups);
    const size_t stride = byte_rows(data.row_major_bins).stride;
    auto group = [&](size_t g) {
        const size_t c0 = k * g / groups, c1 = k * (g + 1) / groups;
        GradHess* q = groups == 1 ? grown(scratch.partials, (c1 - c0) * stride + 1)
                                  : lane_buffer((c1 - c0) * stride + 1);
        if (feature_major) {
            feature_major_columns(data, features, all_rows ? nullptr : rows.data(), n, grad, hess, c0, c1, stride, q);
        } else {
            bad[g] = missing_columns(data, grad, hess, rows, lf.feat, lf.contiguous, c0, c1, q);
        }
        store_missing_group(data, features, c0, c1, q, stride, job);
    };
    if (groups == 1) {
        group(0);
    } else {
        platform::parallel_for(0, extra + groups, 1, [&](size_t u0, size_t u1) {
            for (size_t u = u0; u < u1; ++u) {
                if (u < extra)
                    beside->task(beside->ctx, u);
                else
                    group(u - extra);
            }
        });
        if (beside) beside->count = 0;
    }
    for (uint8_t b : bad)
        if (b) internal_fault("bin beyond max_bins");
    return true;
}

}  // namespace korvane::detail
