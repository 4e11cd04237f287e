/*
 * Sums a node's gradients and hessians per bin from the row-major bins, in fixed chunks of rows
 * whose partials are merged in chunk order. A caller can test data and list first with
 * row_major_applies and probably_all_rows. build_row_major then works in waves of chunks, cuts
 * each chunk into column groups and hands them to chunk_group, which takes the offset tiles or
 * falls back to row_major_chunk. The chunk functions return a flag that build_row_major turns into
 * an internal fault once the parallel region has ended.
 */
#include "split/histogram_row_major.hpp"

#include <algorithm>
#include <vector>

#include "platform/parallel.hpp"
#include "split/chunk_lanes.hpp"
#include "split/histogram_checks.hpp"
#include "split/histogram_plain_tiles.hpp"
#include "split/histogram_tiles.hpp"

namespace korvane::detail {

namespace {

// Row-major kernel over node positions [lo, hi) into the interleaved partial
// `p` (k * s pairs plus a trash pair at k * s). One pass per row over all
// listed columns: passes over a few columns at a time (to keep their slots in
// L1) measured slower, since every pass re-reads the rows. `Bin` is the
// copy's width (one or two bytes); the listed columns have no missing
// entries, so a stored value is the bin itself in either width. kInRange:
// every stored bin is below s (a one-byte copy whose bin bound is), so the
// range check and the trash slot drop out of the inner loop.
template <bool kAllRows, bool kContiguous, class Bin, bool kInRange = false>
bool row_major_kernel(const Bin* rm, size_t nf, const uint32_t* rows, size_t lo, size_t hi,
                      const double* grad, const double* hess, const uint32_t* feat, size_t k,
                      size_t s, GradHess* p) {
    const size_t trash = k * s;
    // Listed features f0, f0 + 1, ... (the usual case) read the row's bins
    // directly instead of through the feature list.
    const size_t first = kContiguous ? feat[0] : 0;
    // A column sample need not be sorted, so its furthest column is searched for. It only steers
    // the prefetch.
    const size_t last = kContiguous ? feat[0] + k - 1 : k == 0 ? 0 : *std::max_element(feat, feat + k);
    size_t max_bin = 0;
    for (size_t i = lo; i < hi; ++i) {
        size_t r;
        if constexpr (kAllRows) {
            r = i;
        } else {
            r = rows[i];
            // The bound keeps the look-ahead inside this chunk's part of the list, so the last 64
            // rows go without a prefetch.
            if (i + PREFETCH_ROWS < hi) {
                size_t ahead = rows[i + PREFETCH_ROWS];
                // A row's bins may straddle two cache lines: fetch the
                // line of its last listed column too.
                __builtin_prefetch(rm + ahead * nf + first);
                __builtin_prefetch(rm + ahead * nf + last);
                __builtin_prefetch(grad + ahead);
                __builtin_prefetch(hess + ahead);
            }
        }
        const double g = grad[r];
        const double h = hess[r];
        const Bin* row_bins = rm + r * nf + first;
        size_t base = 0;
        for (size_t c = 0; c < k; ++c, base += s) {
            // For a contiguous list row_bins already starts at feat[0]. Otherwise first is 0 and
            // feat[c] counts from the row's start.
            size_t b = kContiguous ? row_bins[c] : row_bins[feat[c]];
            size_t idx = base + b;
            if constexpr (!kInRange) {
                max_bin = std::max(max_bin, b);
                // Without this, a bin at or above s would spill into another column or past the
                // partial. With k = 2 and s = 4, bin 5 of column 0 would hit index 5, which is
                // column 1's slot 1; it goes to the trash pair at index 8 instead.
                idx = b < s ? idx : trash;
            }
            p[idx].g += g;
            p[idx].h += h;
        }
    }
    // The loop only records the largest bin and the verdict falls here, so a bad bin does not stop
    // the pass. True means the partial is missing at least one entry.
    return !kInRange && lo < hi && k > 0 && max_bin >= s;
}

}  // namespace

// Zeroes the partial, then takes the first road that fits: plain tiles, the tiled kernels, or one
// pass per row. The zeroing must come first, as p is reused scratch and the kernels only add to
// it.
bool row_major_chunk(bool all_rows, bool contiguous, const BinnedData& data,
                     std::span<const uint32_t> rows, size_t lo, size_t hi,
                     std::span<const double> grad, std::span<const double> hess,
                     const uint32_t* feat, size_t k, size_t s, GradHess* p, bool own_slots) {
    if (own_slots) {
        zero_columns(data, feat, k, s, p);
        p[k * s] = GradHess{0.0, 0.0};  // the trash pair
    } else {
        std::fill(p, p + k * s + 1, GradHess{0.0, 0.0});
    }
    const RowMajorBins& rm = data.row_major_bins;
    const size_t nf = data.n_features;
    if (plain_applies(data, k, s)) {
        plain_tiles(rm.narrow_data(), nf, feat, contiguous, all_rows, rows.data(), lo, hi, grad.data(),
                    hess.data(), k, s, p);
        return false;
    }
    // Listed rows are tiled as soon as there are enough columns. All rows are tiled only when the
    // partial outgrows the one-pass limit: 28 columns of 256 slots make 28 * 256 * 16 = 114,688
    // bytes to compare with it.
    if (k >= TILE_COLUMNS && lo < hi &&
        (!all_rows || k * s * sizeof(GradHess) > ONE_PASS_MAX_BYTES)) {
        if (rm.narrow())
            return tiled_row_major(rm.narrow_data(), nf, all_rows, contiguous, rows.data(), lo, hi,
                                   grad.data(), hess.data(), feat, k, s, p);
        return tiled_row_major(rm.wide_data(), nf, all_rows, contiguous, rows.data(), lo, hi,
                               grad.data(), hess.data(), feat, k, s, p);
    }
    // Turns the two runtime flags into template arguments, so the kernel's inner loop carries no
    // test for them. Bin width and range checking are settled inside, once per chunk.
    auto run = [&]<bool kAllRows, bool kContiguous>() {
        if (rm.narrow() && rm.bin_bound() < s)
            return row_major_kernel<kAllRows, kContiguous, uint8_t, true>(
                rm.narrow_data(), nf, rows.data(), lo, hi, grad.data(), hess.data(), feat, k, s, p);
        if (rm.narrow())
            return row_major_kernel<kAllRows, kContiguous>(rm.narrow_data(), nf, rows.data(), lo,
                                                           hi, grad.data(), hess.data(), feat, k,
                                                           s, p);
        return row_major_kernel<kAllRows, kContiguous>(rm.wide_data(), nf, rows.data(), lo, hi,
                                                       grad.data(), hess.data(), feat, k, s, p);
    };
    if (all_rows)
        return contiguous ? run.template operator()<true, true>()
                          : run.template operator()<true, false>();
    return contiguous ? run.template operator()<false, true>()
                      : run.template operator()<false, false>();
}

// Tries cuts from the coarsest up, where rounds is how many turns the threads need for all tasks.
// Ten chunks on 8 threads with 28 columns and all rows: one group gives 10 tasks in 2 rounds (10
// of 16 places), two give 20 of 24, just under 85 %, and three give 30 of 32, so the answer is 3.
// For listed rows 28 / 12 caps it at 2.
size_t balance_groups(size_t n, size_t threads, size_t k, bool all_rows) {
    const size_t most =
        std::min(MAX_CHUNK_GROUPS, std::max<size_t>(k / min_group_columns(all_rows), 1));
    if (n == 0 || threads <= 1) return 1;
    for (size_t g = 1; g < most; ++g) {
        const size_t tasks = n * g;
        const size_t rounds = (tasks + threads - 1) / threads;
        if (100 * tasks >= 85 * rounds * threads) return g;
    }
    // No smaller cut reached 85 %, so the largest allowed one is returned without being tested.
    return most;
}

bool offsets_apply(const BinnedData& data, bool all_rows, size_t cols, size_t s) {
    return !all_rows && !plain_applies(data, cols, s) && data.row_major_bins.narrow() &&
           cols >= TILE_COLUMNS &&
           tile_columns(s) * s * sizeof(GradHess) <= OFFSET_TILE_MAX_BYTES;
}

bool gather_node_pairs(std::span<const uint32_t> rows, size_t lo, size_t hi,
                       std::span<const double> grad, std::span<const double> hess, size_t limit,
                       GradHess* out) {
    for (size_t i = lo; i < hi; ++i) {
        // The row ahead is compared with limit too, so no address is formed from an index beyond
        // the arrays.
        if (i + PREFETCH_ROWS < hi && rows[i + PREFETCH_ROWS] < limit) {
            __builtin_prefetch(grad.data() + rows[i + PREFETCH_ROWS]);
            __builtin_prefetch(hess.data() + rows[i + PREFETCH_ROWS]);
        }
        const uint32_t r = rows[i];
        if (r >= limit) return false;
        // Written at the node position i, not at i - lo, so chunks filling the same buffer in
        // parallel never touch each other's entries.
        out[i] = GradHess{grad[r], hess[r]};
    }
    return true;
}

bool chunk_group(bool all_rows, bool contiguous, const BinnedData& data,
                 std::span<const uint32_t> rows, size_t lo, size_t hi,
                 std::span<const double> grad, std::span<const double> hess, const uint32_t* feat,
                 size_t c0, size_t c1, size_t s, GradHess* q, const GradHess* node_pairs) {
    // Part of a contiguous list is itself contiguous, so the flag holds for the group. Shifting
    // feat by c0 makes the group's first column start at q[0].
    if (offsets_apply(data, all_rows, c1 - c0, s) && lo < hi) {
        zero_columns(data, feat + c0, c1 - c0, s, q);
        return tiled_offsets(data.row_major_bins.narrow_data(), data.n_features, false, contiguous,
                             rows.data(), lo, hi, grad.data(), hess.data(), feat + c0, c1 - c0, s,
                             q, node_pairs);
    }
    return row_major_chunk(all_rows, contiguous, data, rows, lo, hi, grad, hess, feat + c0,
                           c1 - c0, s, q, true);
}

// Returns false only when verify finds a row out of place. Short nodes take one serial pass;
// longer ones go through waves, each finished and checked before the next reuses the partials.
bool build_row_major(const BinnedData& data, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows,
                     std::span<const uint64_t> features, bool all_rows, NodeHistogram& hist,
                     bool verify, BesideTasks* beside) {
    const size_t k = features.size();
    // The partials keep every column at the widest one's stride.
    const size_t s = hist.layout.widest;
    const size_t n = rows.size();
    // Thread-local storage is per thread: workers get the caller's copy
    // through a plain pointer.
    scratch.features.assign(features.begin(), features.end());
    const uint32_t* feat = scratch.features.data();
    bool contiguous = true;
    // Order counts as well as membership: 3, 4, 5 is contiguous, while 3, 5, 6 and 4, 3 are not.
    for (size_t c = 1; c < k; ++c) contiguous &= features[c] == features[0] + c;

    std::fill(hist.missing_grad.begin(), hist.missing_grad.begin() + k, 0.0);
    std::fill(hist.missing_hess.begin(), hist.missing_hess.begin() + k, 0.0);

    if (n < ROW_MAJOR_SERIAL_ROWS) {
        // probably_all_rows turns down lists below this same threshold, so the two must change
        // together.
        if (verify) internal_fault("rows verified only in chunks");
        GradHess* p = grown(scratch.partials, chunk_stride(k, s));
        if (row_major_chunk(all_rows, contiguous, data, rows, 0, n, grad, hess, feat, k, s, p, true))
            internal_fault("bin beyond max_bins");
        store_columns<Store::Copy>(hist, data, feat, 0, k, s, p);
        return true;
    }

    // Rounds up, leaving a short last chunk: 20,000 rows make chunks of 8192, 8192 and 3616.
    const size_t n_chunks = (n + ROW_MAJOR_CHUNK_ROWS - 1) / ROW_MAJOR_CHUNK_ROWS;
    const size_t stride = chunk_stride(k, s);
    // At least one chunk, so that the wave loop advances even if a single partial exceeds the
    // budget. With 31 columns at a stride of 50,000 slots a partial takes about 24.8 MB, so a wave
    // holds 2 chunks.
    const size_t budget_chunks = std::max<size_t>(WAVE_BUDGET_BYTES / (stride * sizeof(GradHess)), 1);
    const size_t wave = std::min({WAVE_MAX_CHUNKS, budget_chunks, n_chunks});
    GradHess* partials = grown(scratch.partials, wave * stride);
    // Bytes rather than packed bools, so tasks on different threads can write neighbouring flags.
    // Sized for the most groups because the group count is chosen afresh for each wave.
    std::vector<uint8_t> bad(wave * MAX_CHUNK_GROUPS);
    std::vector<uint8_t> moved(verify ? wave : 0);  // per chunk: a row not at its position
    for (size_t w0 = 0; w0 < n_chunks; w0 += wave) {
        const size_t w1 = std::min(w0 + wave, n_chunks);
        const size_t groups = balance_groups(w1 - w0, platform::current_threads(), k, all_rows);
        // Groups on the offset-tiled path share the wave's gradient pairs.
        const GradHess* pairs = nullptr;
        // Tested with the narrowest group's width. If that fails, pairs stays null, and a wider
        // group that still qualifies reads the gradients itself.
        if (groups > 1 && offsets_apply(data, all_rows, k / groups, s)) {
            GradHess* out = grown(scratch.node_pairs, n);
            const size_t limit = std::min(grad.size(), hess.size());
            std::vector<uint8_t> in_range(w1 - w0);
            platform::parallel_for(w0, w1, 1, [&](size_t c0, size_t c1) {
                for (size_t c = c0; c < c1; ++c)
                    in_range[c - w0] = gather_node_pairs(
                        rows, c * ROW_MAJOR_CHUNK_ROWS, std::min((c + 1) * ROW_MAJOR_CHUNK_ROWS, n),
                        grad, hess, limit, out);
            });
            for (uint8_t ok : in_range)
                if (!ok) internal_fault("row beyond the gradients");
            pairs = out;
        }
        // A lane per column group; each slot receives the partials in chunk
        // order, chunk 0 (of the first wave) onto zero.
        ChunkLanes merge(groups, w1 - w0);
        // The first wave's region runs the tasks beside the build first.
        const size_t extra = beside ? beside->count : 0;
        platform::parallel_for(0, extra + (w1 - w0) * groups, 1, [&](size_t u0, size_t u1) {
            for (size_t u = u0; u < u1; ++u) {
                if (u < extra) {
                    beside->task(beside->ctx, u);
                    continue;
                }
                const size_t t = u - extra;
                // Tasks run chunk by chunk, group by group: with 2 groups, t = 5 is group 1 of
                // chunk 2.
                const size_t c = t / groups, g = t % groups;
                // The bounds meet without gap or overlap even when k does not divide evenly: 28
                // columns in 3 groups give [0, 9), [9, 18) and [18, 28).
                const size_t c0 = k * g / groups, c1 = k * (g + 1) / groups;
                const size_t lo = (w0 + c) * ROW_MAJOR_CHUNK_ROWS;
                const size_t hi = std::min(lo + ROW_MAJOR_CHUNK_ROWS, n);
                const size_t lane_width = (c1 - c0) * s;
                if (verify && g == 0) {
                    uint32_t mismatch = 0;
                    // Any differing bit survives the OR, so one test after the loop covers the
                    // whole chunk without a branch per row.
                    for (size_t i = lo; i < hi; ++i) mismatch |= rows[i] ^ static_cast<uint32_t>(i);
                    moved[c] = mismatch != 0;
                }
                // The thread's next task overwrites this buffer, so merge.finish must add or park
                // its contents before the task ends. Parked groups of one chunk share a partial,
                // each at its own c0 * s.
                GradHess* own = lane_buffer(lane_width + 1);
                bad[t] = chunk_group(all_rows, contiguous, data, rows, lo, hi, grad, hess, feat, c0,
                                     c1, s, own, pairs);
                merge.finish(
                    g, c, w1 - w0, own, [&](size_t ci) { return partials + ci * stride + c0 * s; },
                    [&](const GradHess* from, GradHess* to) { copy_columns(data, feat, c0, c1, s, from, to); },
                    [&](const GradHess* p, size_t ci) {
                        // Only the node's very first chunk may ignore what the histogram held
                        // before. Testing ci alone would wipe the earlier waves' sums at the start
                        // of each later one.
                        if (w0 + ci == 0)
                            store_columns<Store::FromZero>(hist, data, feat, c0, c1, s, p);
                        else
                            store_columns<Store::Add>(hist, data, feat, c0, c1, s, p);
                    },
                    [] {});
            }
        });
        // Cleared so that the next wave does not run the same tasks again.
        if (beside) beside->count = 0;
        // Checked before the bad bins, so a list that is not all rows leads to a rebuild by the
        // caller rather than a fault.
        for (size_t c = 0; c < moved.size() && c < w1 - w0; ++c)
            if (moved[c]) return false;
        for (size_t t = 0; t < (w1 - w0) * groups; ++t)
            if (bad[t]) internal_fault("bin beyond max_bins");
    }
    return true;
}

bool probably_all_rows(std::span<const uint32_t> rows, uint64_t n_rows) {
    const size_t n = rows.size();
    if (n != n_rows || n < ROW_MAJOR_SERIAL_ROWS) return false;
    for (size_t p = 0; p <= 16; ++p) {
        // Seventeen evenly spread probes that include both ends: for 16,385 rows they fall on 0,
        // 1024, 2048 and so on up to 16,384.
        const size_t i = (n - 1) * p / 16;
        if (rows[i] != i) return false;
    }
    return true;
}

bool row_major_applies(const BinnedData& data, std::span<const uint64_t> features,
                       const NodeHistogram& hist) {
    // The copy must hold exactly one bin per feature and row, since the kernels index it as r *
    // n_features + f without a bounds check.
    if (data.row_major_bins.empty() ||
        data.row_major_bins.size() != saturating_mul(data.n_features, data.n_rows) ||
        !holds_columns(hist, features.size()))
        return false;
    for (size_t c = 0; c < features.size(); ++c) {
        const uint64_t f = features[c];
        // Has to precede the lookups below, which use f as an index.
        check_feature(data, f);
        // One column with missing entries, or with more slots than its span in the histogram,
        // rules out this road for the whole list.
        if (feature_slot_count(data, f) > hist.column_span(c) || data.feature_has_missing[f]) return false;
    }
    return true;
}

}  // namespace korvane::detail
