#include "split/histogram.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/env.hpp"
#include "platform/parallel.hpp"
#include "split/chunk_lanes.hpp"

namespace korvane {

namespace {

[[noreturn]] void internal_fault(const char* what) {
    throw std::logic_error(std::string("histogram: ") + what);
}

// Thresholds fixed by the build rules (they decide the summation order of
// the row-major path, so they are part of the result, not tuning knobs).
constexpr size_t ROW_MAJOR_SERIAL_ROWS = 16384;
// 8192 rows also measured best for listed nodes: each chunk costs its
// task a zeroed partial and an add of k x s slots into the node (about 9 us
// for 28 x 256 slots on 8 threads, twice the one-core time, as the slots
// move between cores). 4096 rows made a tree's level batches 3 % slower on
// 8 threads and on one core, and chunks of equal size (no short last one)
// gained nothing: the batches' idle comes from equal tasks taking uneven
// times, not from their sizes.
constexpr size_t ROW_MAJOR_CHUNK_ROWS = 8192;
constexpr uint64_t PER_COLUMN_PARALLEL_WORK = 16384;
constexpr uint64_t PER_COLUMN_PARALLEL_MIN_COLUMNS = 4;

// Chunk partials of the row-major path are combined in waves of at most this
// many chunks and this many bytes, so memory stays bounded at 10M rows x
// hundreds of features (holding every partial would need n / 8192 copies).
// Neither bound depends on the thread count; 32 chunks give 8 cores four
// chunks each between two combines.
constexpr size_t WAVE_MAX_CHUNKS = 32;
constexpr size_t WAVE_BUDGET_BYTES = size_t{64} << 20;

// Rows ahead to prefetch on a listed node, whose bin and gradient reads jump
// around memory: ~64 rows at 1-2 ns a row cover a DRAM miss (~100 ns) while
// the prefetched lines (64 x 64 B at most) still sit in a 48 KiB L1.
constexpr size_t PREFETCH_ROWS = 64;

// Gathering gradients into node order pays once a node has two or more dense
// columns: one interleaved sequential stream then replaces two gathers per
// column.
constexpr size_t GATHER_MIN_COLUMNS = 2;
constexpr size_t GATHER_CHUNK_ROWS = 65536;

// The per-feature path gives each task a group of columns and walks the
// node in row blocks, all columns of the group per block: a block's gathered
// gradients (4096 x 16 B = 64 KiB) stay in the 2 MiB L2 while the group's
// slots (4 x 258 x 16 B, about 16 KiB at 256 bins) stay in a 48 KiB L1. Four
// columns a task cut the gradient traffic four-fold and still give 7 tasks
// for 28 features. The grouping does not change any sum.
constexpr size_t FEATURES_PER_TASK = 4;
constexpr size_t ROW_BLOCK_ROWS = 4096;

// A gradient/hessian pair. Slots and gathered gradients are interleaved so
// one 16-byte load/add/store updates both sums of a bin.
struct GradHess {
    double g;
    double h;
};

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
    return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
    return out;
}

// Per-thread scratch, reused from node to node so the hot paths allocate
// nothing once a tree has warmed it up. Workers use only `slots`; the other
// buffers belong to the thread that calls build_histograms and reach the
// workers as plain pointers (a thread_local named inside a worker would be
// the worker's own).
struct ThreadScratch {
    std::vector<GradHess> slots;
    std::vector<GradHess> gathered;
    std::vector<GradHess> partials;
    std::vector<uint32_t> features;
    std::vector<uint8_t> marks;  // all zero between builds
    std::vector<GradHess> batch_partials;  // chunk partials of a batch's large nodes
    // A worker's gathered row block of the tiled row-major path, per bin width.
    std::vector<uint8_t> block_bins8;
    std::vector<uint16_t> block_bins;
    std::vector<GradHess> block_pairs;
    // A worker's gathered row block of the plain tiles.
    std::vector<uint8_t> plain_bins;
    // A wide node's gradient pairs in node order, shared by its column
    // groups: a node built alone, and a batch's nodes (kept apart, as a node
    // built alone inside a batch task may trim its own).
    std::vector<GradHess> node_pairs;
    std::vector<GradHess> batch_pairs;
    // The gathered block as slot byte offsets within each column's tile,
    // and each column's offset of its first slot there.
    std::vector<uint16_t> block_offsets;
    std::vector<uint16_t> column_offsets;
};
thread_local ThreadScratch scratch;

// A thread keeps at most this much of each buffer between builds: enough for
// the gathered gradients of a million rows, so a training run reuses them,
// while a process that once trained on ten million rows does not hold on to
// hundreds of MiB per thread afterwards (larger builds reallocate, which
// costs little next to their work).
constexpr size_t RETAIN_SCRATCH_BYTES = size_t{16} << 20;

template <class T>
T* grown(std::vector<T>& buf, size_t n) {
    if (buf.size() < n) buf.resize(n);
    return buf.data();
}

template <class T>
void trim(std::vector<T>& buf) {
    if (buf.capacity() * sizeof(T) > RETAIN_SCRATCH_BYTES) std::vector<T>().swap(buf);
}

GradHess* thread_slots(size_t n) { return grown(scratch.slots, n); }

// The calling thread's gathered-block buffer for bins of type Bin.
template <class Bin>
std::vector<Bin>& block_buffer();
template <>
std::vector<uint8_t>& block_buffer<uint8_t>() {
    return scratch.block_bins8;
}
template <>
std::vector<uint16_t>& block_buffer<uint16_t>() {
    return scratch.block_bins;
}

// Trims the calling thread's node-sized buffers when the build ends.
struct TrimScratch {
    ~TrimScratch() {
        trim(scratch.slots);
        trim(scratch.gathered);
        trim(scratch.partials);
        trim(scratch.marks);
        trim(scratch.node_pairs);
    }
};

// Dense accumulation kernel. `slots` holds m + 2 pairs: the m bins, the
// missing slot m and a trash slot m + 1 that absorbs out-of-range bins, so
// the loop needs no branch to stay in bounds; the caller faults afterwards
// when the trash was hit. kAllRows reads row i at node position i; kGathered
// reads gradients from the node-ordered pairs `gh` instead of by row.
template <bool kAllRows, bool kGathered, bool kWithMissing>
bool accumulate_kernel(const uint16_t* column, const uint32_t* rows, size_t n,
                       const GradHess* gh, const double* grad, const double* hess,
                       GradHess* slots, uint32_t m) {
    const uint32_t trash = m + 1;
    const uint32_t missing_slot = kWithMissing ? m : trash;
    uint32_t bad = 0;
    auto row_of = [&](size_t i) -> uint32_t {
        if constexpr (kAllRows)
            return static_cast<uint32_t>(i);
        else
            return rows[i];
    };
    auto slot_of = [&](uint32_t b) -> uint32_t {
        uint32_t other = b == MISSING_BIN ? missing_slot : trash;
        uint32_t s = b < m ? b : other;
        bad |= static_cast<uint32_t>(s == trash);
        return s;
    };
    auto pair_of = [&](size_t i, uint32_t r) -> GradHess {
        if constexpr (kGathered)
            return gh[i];
        else
            return GradHess{grad[r], hess[r]};
    };
    auto step = [&](size_t i) {
        uint32_t r = row_of(i);
        uint32_t s = slot_of(column[r]);
        GradHess v = pair_of(i, r);
        slots[s].g += v.g;
        slots[s].h += v.h;
    };
    size_t i = 0;
    if constexpr (!kAllRows) {
        for (; i + PREFETCH_ROWS < n; ++i) {
            uint32_t ahead = rows[i + PREFETCH_ROWS];
            __builtin_prefetch(column + ahead);
            if constexpr (!kGathered) {
                __builtin_prefetch(grad + ahead);
                __builtin_prefetch(hess + ahead);
            }
            step(i);
        }
    } else {
        // Bins and gradients of four rows are loaded before the four adds so
        // the loads overlap; the adds stay in row order.
        for (; i + 4 <= n; i += 4) {
            uint32_t s0 = slot_of(column[i]), s1 = slot_of(column[i + 1]);
            uint32_t s2 = slot_of(column[i + 2]), s3 = slot_of(column[i + 3]);
            GradHess v0 = pair_of(i, static_cast<uint32_t>(i));
            GradHess v1 = pair_of(i + 1, static_cast<uint32_t>(i + 1));
            GradHess v2 = pair_of(i + 2, static_cast<uint32_t>(i + 2));
            GradHess v3 = pair_of(i + 3, static_cast<uint32_t>(i + 3));
            slots[s0].g += v0.g;
            slots[s0].h += v0.h;
            slots[s1].g += v1.g;
            slots[s1].h += v1.h;
            slots[s2].g += v2.g;
            slots[s2].h += v2.h;
            slots[s3].g += v3.g;
            slots[s3].h += v3.h;
        }
    }
    for (; i < n; ++i) step(i);
    return bad != 0;
}

template <bool kGathered, bool kWithMissing>
bool accumulate_dispatch(bool all_rows, const uint16_t* column, const uint32_t* rows, size_t n,
                         const GradHess* gh, const double* grad, const double* hess,
                         GradHess* slots, uint32_t m) {
    if (all_rows)
        return accumulate_kernel<true, kGathered, kWithMissing>(column, rows, n, gh, grad, hess,
                                                                slots, m);
    return accumulate_kernel<false, kGathered, kWithMissing>(column, rows, n, gh, grad, hess,
                                                             slots, m);
}

// Walk of a sparse column's non-missing entries; kMarked keeps only the rows
// marked as the node's. Returns the walked sums.
template <bool kMarked>
GradHess sparse_walk(const uint32_t* entry_rows, const uint16_t* entry_bins, size_t count,
                     const double* grad, const double* hess, const uint8_t* marks, size_t limit,
                     GradHess* slots, uint32_t m) {
    GradHess walked{0.0, 0.0};
    for (size_t e = 0; e < count; ++e) {
        uint32_t r = entry_rows[e];
        if (r >= limit) internal_fault("non-missing entry row beyond the data");
        if constexpr (kMarked) {
            if (marks[r] == 0) continue;
        }
        uint32_t b = entry_bins[e];
        if (b >= m) internal_fault("bin beyond the slot count");
        slots[b].g += grad[r];
        slots[b].h += hess[r];
        walked.g += grad[r];
        walked.h += hess[r];
    }
    return walked;
}

bool is_sparse(const BinnedData& data, uint64_t f, uint64_t n) {
    uint64_t cnt = data.feature_non_missing_count[f];
    return data.feature_has_missing[f] && 4 * cnt <= saturating_mul(3, data.n_rows) &&
           cnt < saturating_mul(2, n);
}

void check_feature(const BinnedData& data, uint64_t f) {
    if (f >= data.n_features || f >= data.bin_edges.size() || f >= data.is_categorical.size() ||
        f >= data.feature_has_missing.size() || f >= data.feature_non_missing_count.size())
        internal_fault("feature beyond the data");
    if (data.bin_indices.size() < saturating_mul(f + 1, data.n_rows))
        internal_fault("bin matrix shorter than the data");
}

// Everything one column pass of a node reads.
struct NodeView {
    const BinnedData& data;
    std::span<const double> grad;
    std::span<const double> hess;
    std::span<const uint32_t> rows;
    const GradHess* gathered;  // node-ordered pairs, or null
    bool all_rows;             // rows are exactly 0 .. n_rows - 1
    bool dense_rows_identity;  // dense kernels may read row i at position i
    const std::vector<uint8_t>* marks;
    double G;
    double H;
};

template <bool kWithMissing>
bool dense_range(const NodeView& v, const uint16_t* column, size_t lo, size_t hi,
                 GradHess* slots, uint32_t m) {
    const size_t n = hi - lo;
    const uint32_t* rows = v.rows.data() + lo;
    if (v.dense_rows_identity) {
        column += lo;  // on the all-rows node position i is row i
        if (v.gathered)
            return accumulate_kernel<true, true, kWithMissing>(column, rows, n, v.gathered + lo,
                                                               nullptr, nullptr, slots, m);
        return accumulate_kernel<true, false, kWithMissing>(
            column, rows, n, nullptr, v.grad.data() + lo, v.hess.data() + lo, slots, m);
    }
    if (v.gathered)
        return accumulate_kernel<false, true, kWithMissing>(column, rows, n, v.gathered + lo,
                                                            nullptr, nullptr, slots, m);
    return accumulate_kernel<false, false, kWithMissing>(column, rows, n, nullptr, v.grad.data(),
                                                         v.hess.data(), slots, m);
}

enum class ColumnKind { DenseNoMissing, DenseMissing, SparseWalk, SparseMarked };

// The columns of one task (at most FEATURES_PER_TASK). Each column's slots
// are zeroed (its m slots only) and filled; its missing sums are returned
// through missing_grad/missing_hess. Dense columns walk the node in blocks of
// ROW_BLOCK_ROWS rows, every column of the group per block, so a block's
// gathered gradients come from memory once per group instead of once per
// column; each slot still receives its rows in list order. Sums are built in
// a zeroed per-thread interleaved buffer and copied out, which gives the same
// values as adding into zeroed slots.
void column_group(const NodeView& v, const uint64_t* feats, size_t count, double* grad_base,
                  double* hess_base, size_t stride, double* missing_grad, double* missing_hess) {
    const BinnedData& data = v.data;
    const size_t n = v.rows.size();
    uint32_t ms[FEATURES_PER_TASK];
    size_t offset[FEATURES_PER_TASK];
    ColumnKind kind[FEATURES_PER_TASK];
    size_t total = 0;
    for (size_t j = 0; j < count; ++j) {
        const uint64_t f = feats[j];
        const uint64_t m = feature_slot_count(data, f);
        if (m >= 0xFFFFFFFEu) internal_fault("slot count too large");
        ms[j] = static_cast<uint32_t>(m);
        offset[j] = total;
        total += m + 2;
        if (!data.feature_has_missing[f])
            kind[j] = ColumnKind::DenseNoMissing;
        else if (!is_sparse(data, f, n) || (!v.all_rows && v.marks == nullptr))
            kind[j] = ColumnKind::DenseMissing;
        else
            kind[j] = v.all_rows ? ColumnKind::SparseWalk : ColumnKind::SparseMarked;
    }
    GradHess* slots = thread_slots(total);
    std::fill(slots, slots + total, GradHess{0.0, 0.0});

    bool bad = false;
    for (size_t lo = 0; lo < n; lo += ROW_BLOCK_ROWS) {
        const size_t hi = std::min(lo + ROW_BLOCK_ROWS, n);
        for (size_t j = 0; j < count; ++j) {
            const uint16_t* column = data.bin_indices.data() + feats[j] * data.n_rows;
            if (kind[j] == ColumnKind::DenseNoMissing)
                bad |= dense_range<false>(v, column, lo, hi, slots + offset[j], ms[j]);
            else if (kind[j] == ColumnKind::DenseMissing)
                bad |= dense_range<true>(v, column, lo, hi, slots + offset[j], ms[j]);
        }
    }
    if (bad) internal_fault("bin beyond the slot count");

    const size_t limit = std::min<size_t>({data.n_rows, v.grad.size(), v.hess.size()});
    for (size_t j = 0; j < count; ++j) {
        const uint64_t f = feats[j];
        const uint32_t m = ms[j];
        GradHess* col = slots + offset[j];
        if (kind[j] == ColumnKind::SparseWalk || kind[j] == ColumnKind::SparseMarked) {
            const auto& off = data.non_missing_offsets;
            size_t lo = 0, hi = 0;
            if (f + 1 < off.size()) {
                lo = off[f];
                hi = off[f + 1];
            }
            if (hi < lo || hi > data.non_missing_row_indices.size() ||
                hi > data.non_missing_bin_values.size())
                internal_fault("non-missing index shorter than its offsets");
            const uint32_t* er = data.non_missing_row_indices.data() + lo;
            const uint16_t* eb = data.non_missing_bin_values.data() + lo;
            GradHess walked;
            if (kind[j] == ColumnKind::SparseWalk) {
                walked = sparse_walk<false>(er, eb, hi - lo, v.grad.data(), v.hess.data(),
                                            nullptr, limit, col, m);
            } else {
                const size_t mlimit = std::min(limit, v.marks->size());
                walked = sparse_walk<true>(er, eb, hi - lo, v.grad.data(), v.hess.data(),
                                           v.marks->data(), mlimit, col, m);
            }
            missing_grad[j] = v.G - walked.g;
            missing_hess[j] = v.H - walked.h;
        } else {
            missing_grad[j] = col[m].g;  // 0.0 for a column without missing values
            missing_hess[j] = col[m].h;
        }
        double* gs = grad_base + j * stride;
        double* hs = hess_base + j * stride;
        for (uint32_t b = 0; b < m; ++b) {
            gs[b] = col[b].g;
            hs[b] = col[b].h;
        }
    }
}

struct RowCheck {
    bool all_rows;
    bool in_range;
};

// Rows a task of check_rows reads: a million-row root checked on one
// thread took a sixth of its histogram's time on eight.
constexpr size_t CHECK_ROWS_CHUNK = 65536;

// One pass: are the rows exactly 0 .. n_rows - 1, and all below `limit`?
RowCheck check_rows(std::span<const uint32_t> rows, uint64_t n_rows, size_t limit) {
    struct Seen {
        uint32_t max_row = 0, mismatch = 0;
    };
    auto scan = [&](size_t lo, size_t hi) {
        Seen seen;
        for (size_t i = lo; i < hi; ++i) {
            seen.max_row = std::max(seen.max_row, rows[i]);
            seen.mismatch |= rows[i] ^ static_cast<uint32_t>(i);
        }
        return seen;
    };
    // Up to three chunks the list is checked inline: waking the pool costs more.
    const Seen seen = rows.size() <= 3 * CHECK_ROWS_CHUNK
                          ? scan(0, rows.size())
                          : platform::parallel_reduce(rows.size(), CHECK_ROWS_CHUNK, Seen{}, scan,
                                                      [](Seen a, Seen b) {
                                                          return Seen{std::max(a.max_row, b.max_row),
                                                                      a.mismatch | b.mismatch};
                                                      });
    const uint32_t max_row = seen.max_row, mismatch = seen.mismatch;
    bool in_range = rows.empty() || max_row < limit;
    bool all_rows = !rows.empty() && rows.size() == n_rows && mismatch == 0;
    return {all_rows, in_range};
}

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
    const size_t last = kContiguous ? feat[0] + k - 1 : k == 0 ? 0 : *std::max_element(feat, feat + k);
    size_t max_bin = 0;
    for (size_t i = lo; i < hi; ++i) {
        size_t r;
        if constexpr (kAllRows) {
            r = i;
        } else {
            r = rows[i];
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
            size_t b = kContiguous ? row_bins[c] : row_bins[feat[c]];
            size_t idx = base + b;
            if constexpr (!kInRange) {
                max_bin = std::max(max_bin, b);
                idx = b < s ? idx : trash;
            }
            p[idx].g += g;
            p[idx].h += h;
        }
    }
    return !kInRange && lo < hi && k > 0 && max_bin >= s;
}

// The tiled row-major path. A node's rows are taken in blocks of a few
// hundred: a block's bins are gathered into one contiguous buffer (and its
// gradients into pairs), checked once against the slot count, and then
// every tile of TILE_COLUMNS columns passes over the block with its slots
// (8 x 256 x 16 B = 32 KiB) held in L1, where the one-pass kernel scatters
// over all k columns' slots (k x 4 KiB, from L2 once k passes ~12). Every
// slot still receives its rows in node order, so the sums equal the
// one-pass kernel's bit for bit.
constexpr size_t TILE_COLUMNS = 8;
constexpr size_t TILE_SLOT_BYTES = size_t{32} << 10;
// A block's gathered bins: about 96 KiB (245 rows of 200 two-byte columns),
// L2-resident while the tiles re-read it.
constexpr size_t BLOCK_BYTES = size_t{96} << 10;
constexpr size_t BLOCK_MIN_ROWS = 64;
constexpr size_t BLOCK_MAX_ROWS = 1024;
// On all rows, read in place and in order, the one pass keeps up while its
// slots stay this small (28 columns of 256 slots: measured faster one-pass;
// 48 columns: tiled).
constexpr size_t ONE_PASS_MAX_BYTES = size_t{160} << 10;

// p[c * s + bin] += the row's pair for the T columns at `bins` of each of
// the n block rows (row i's bins at bins + i * stride), rows in order. The
// bins are known to be below s.
template <size_t T, class Bin>
void tile_pass(const Bin* bins, size_t stride, size_t n, const GradHess* pairs, size_t s,
               GradHess* p) {
    for (size_t i = 0; i < n; ++i) {
        const GradHess v = pairs[i];
        const Bin* b = bins + i * stride;
#pragma GCC unroll 8
        for (size_t c = 0; c < T; ++c) {
            GradHess& q = p[c * s + b[c]];
            q.g += v.g;
            q.h += v.h;
        }
    }
}

// tile_pass over t < TILE_COLUMNS columns (a block's last columns, or
// tiles narrowed for wide slot counts).
template <class Bin>
void narrow_tile_pass(size_t t, const Bin* bins, size_t stride, size_t n, const GradHess* pairs,
                      size_t s, GradHess* p) {
    switch (t) {
        case 1: return tile_pass<1>(bins, stride, n, pairs, s, p);
        case 2: return tile_pass<2>(bins, stride, n, pairs, s, p);
        case 3: return tile_pass<3>(bins, stride, n, pairs, s, p);
        case 4: return tile_pass<4>(bins, stride, n, pairs, s, p);
        case 5: return tile_pass<5>(bins, stride, n, pairs, s, p);
        case 6: return tile_pass<6>(bins, stride, n, pairs, s, p);
        case 7: return tile_pass<7>(bins, stride, n, pairs, s, p);
        default: internal_fault("tile wider than TILE_COLUMNS");
    }
}

// Columns whose slots fit TILE_SLOT_BYTES (at least one).
size_t tile_columns(size_t s) {
    return std::clamp<size_t>(TILE_SLOT_BYTES / (std::max<size_t>(s, 1) * sizeof(GradHess)), 1,
                              TILE_COLUMNS);
}

// Prefetches the cache lines of bytes [from, from + bytes): exactly the
// lines a listed row's columns touch, not one past them (a random row's
// next line is never read).
inline void prefetch_span(const void* from, size_t bytes) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(from);
    for (uintptr_t line = a & ~uintptr_t{63}; line < a + bytes; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// tile_pass over a block gathered as byte offsets: offs[i * stride + c] is
// the byte offset, from the tile's first slot, of row i's slot in column c
// of the tile. The offsets fold the bin's scaling and the column's place in
// the tile into the gather (vectorised there), which leaves each add a
// two-byte load, a slot load, an add and a store (against two more integer
// ops a column on one-byte bins).
template <size_t T>
void offset_tile_pass(const uint16_t* offs, size_t stride, size_t n, const GradHess* pairs,
                      char* base) {
    for (size_t i = 0; i < n; ++i) {
        const GradHess v = pairs[i];
        const uint16_t* o = offs + i * stride;
#pragma GCC unroll 8
        for (size_t c = 0; c < T; ++c) {
            GradHess& q = *reinterpret_cast<GradHess*>(base + o[c]);
            q.g += v.g;
            q.h += v.h;
        }
    }
}

void narrow_offset_tile_pass(size_t t, const uint16_t* offs, size_t stride, size_t n,
                             const GradHess* pairs, char* base) {
    switch (t) {
        case 1: return offset_tile_pass<1>(offs, stride, n, pairs, base);
        case 2: return offset_tile_pass<2>(offs, stride, n, pairs, base);
        case 3: return offset_tile_pass<3>(offs, stride, n, pairs, base);
        case 4: return offset_tile_pass<4>(offs, stride, n, pairs, base);
        case 5: return offset_tile_pass<5>(offs, stride, n, pairs, base);
        case 6: return offset_tile_pass<6>(offs, stride, n, pairs, base);
        case 7: return offset_tile_pass<7>(offs, stride, n, pairs, base);
        default: internal_fault("tile wider than TILE_COLUMNS");
    }
}

// Byte offsets of a tile's slots fit two bytes while the tile's slots span
// at most 64 KiB (always below 2048 slots a column, as tile_columns sizes
// tiles to 32 KiB).
constexpr size_t OFFSET_TILE_MAX_BYTES = size_t{1} << 16;

// A gathered block of offsets: 400 KiB (1024 rows of 200 columns). Each
// tile's slots come back into L1 once per block, so longer blocks spread
// that reload over more rows; the block still sits in the 2 MiB L2 beside
// the chunk's slots.
constexpr size_t OFFSET_BLOCK_BYTES = size_t{400} << 10;

// tiled_row_major for a listed node on the one-byte copy: each block's rows
// are gathered, in list order, as slot byte offsets (see offset_tile_pass),
// then every tile passes over the block. Same adds in the same order.
bool tiled_offsets(const uint8_t* rm, size_t nf, bool all_rows, bool contiguous,
                   const uint32_t* rows, size_t lo, size_t hi, const double* grad,
                   const double* hess, const uint32_t* feat, size_t k, size_t s, GradHess* p,
                   const GradHess* node_pairs = nullptr) {
    const size_t block = std::clamp<size_t>(OFFSET_BLOCK_BYTES / (k * sizeof(uint16_t)),
                                            BLOCK_MIN_ROWS, BLOCK_MAX_ROWS);
    const size_t tile = tile_columns(s);
    GradHess* own_pairs = node_pairs ? nullptr : grown(scratch.block_pairs, block);
    uint16_t* gathered = grown(scratch.block_offsets, block * k);
    uint16_t* col_off = grown(scratch.column_offsets, k);
    for (size_t c = 0; c < k; ++c)
        col_off[c] = static_cast<uint16_t>((c % tile) * s * sizeof(GradHess));
    const size_t first = contiguous ? feat[0] : 0;
    const size_t span = contiguous ? k : *std::max_element(feat, feat + k) + 1;
    char* base = reinterpret_cast<char*>(p);
    for (size_t b0 = lo; b0 < hi; b0 += block) {
        const size_t n = std::min(block, hi - b0);
        // Given node pairs are read in order; else each block gathers its own.
        const GradHess* pairs = node_pairs ? node_pairs + b0 : own_pairs;
        uint8_t max_bin = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = b0 + i;
            if (!all_rows && at + PREFETCH_ROWS < hi) {
                const size_t ahead = rows[at + PREFETCH_ROWS];
                prefetch_span(rm + ahead * nf + first, span);
                if (!node_pairs) {
                    __builtin_prefetch(grad + ahead);
                    __builtin_prefetch(hess + ahead);
                }
            }
            const size_t r = all_rows ? at : rows[at];
            if (!node_pairs) own_pairs[i] = GradHess{grad[r], hess[r]};
            const uint8_t* src = rm + r * nf;
            uint16_t* dst = gathered + i * k;
            // A bin past the slots makes a wrong offset, never used: the
            // block faults before its passes.
            if (contiguous) {
                src += first;
                for (size_t c = 0; c < k; ++c) {
                    const uint8_t b = src[c];
                    max_bin = std::max(max_bin, b);
                    dst[c] = static_cast<uint16_t>(b * sizeof(GradHess) + col_off[c]);
                }
            } else {
                for (size_t c = 0; c < k; ++c) {
                    const uint8_t b = src[feat[c]];
                    max_bin = std::max(max_bin, b);
                    dst[c] = static_cast<uint16_t>(b * sizeof(GradHess) + col_off[c]);
                }
            }
        }
        if (size_t{max_bin} >= s) return true;
        size_t c = 0;
        if (tile == TILE_COLUMNS)
            for (; c + TILE_COLUMNS <= k; c += TILE_COLUMNS)
                offset_tile_pass<TILE_COLUMNS>(gathered + c, k, n, pairs,
                                               base + c * s * sizeof(GradHess));
        for (; c < k; c += tile)
            narrow_offset_tile_pass(std::min(tile, k - c), gathered + c, k, n, pairs,
                                    base + c * s * sizeof(GradHess));
    }
    return false;
}

// Adds node positions [lo, hi) into the zeroed partial `p` (k * s pairs),
// block by block and tile by tile; true when a bin is not below s (the
// caller faults; p is then garbage).
template <class Bin>
bool tiled_row_major(const Bin* rm, size_t nf, bool all_rows, bool contiguous,
                     const uint32_t* rows, size_t lo, size_t hi, const double* grad,
                     const double* hess, const uint32_t* feat, size_t k, size_t s, GradHess* p) {
    if constexpr (std::is_same_v<Bin, uint8_t>) {
        if (!(all_rows && contiguous) && tile_columns(s) * s * sizeof(GradHess) <= OFFSET_TILE_MAX_BYTES)
            return tiled_offsets(rm, nf, all_rows, contiguous, rows, lo, hi, grad, hess, feat, k, s,
                                 p);
    }
    const size_t block = std::clamp<size_t>(BLOCK_BYTES / (k * sizeof(Bin)), BLOCK_MIN_ROWS,
                                            BLOCK_MAX_ROWS);
    const size_t tile = tile_columns(s);
    GradHess* pairs = grown(scratch.block_pairs, block);
    // All rows and listed columns f0, f0 + 1, ...: the block is read in
    // place, the data's own rows.
    const bool in_place = all_rows && contiguous;
    Bin* gathered = in_place ? nullptr : grown(block_buffer<Bin>(), block * k);
    const size_t first = contiguous ? feat[0] : 0;
    // Cache lines of a listed row's bins, fetched PREFETCH_ROWS rows ahead.
    const size_t span = contiguous ? k : *std::max_element(feat, feat + k) + 1;
    const size_t row_lines = (span * sizeof(Bin) + 63) / 64 + 1;
    for (size_t b0 = lo; b0 < hi; b0 += block) {
        const size_t n = std::min(block, hi - b0);
        const Bin* bins;
        size_t stride;
        Bin max_bin = 0;
        if (in_place) {
            bins = rm + b0 * nf + first;
            stride = nf;
            for (size_t i = 0; i < n; ++i) {
                pairs[i] = GradHess{grad[b0 + i], hess[b0 + i]};
                const Bin* src = bins + i * nf;
                for (size_t c = 0; c < k; ++c) max_bin = std::max(max_bin, src[c]);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                const size_t at = b0 + i;
                if (!all_rows && at + PREFETCH_ROWS < hi) {
                    const size_t ahead = rows[at + PREFETCH_ROWS];
                    const char* line = reinterpret_cast<const char*>(rm + ahead * nf + first);
                    for (size_t l = 0; l < row_lines; ++l) __builtin_prefetch(line + 64 * l);
                    __builtin_prefetch(grad + ahead);
                    __builtin_prefetch(hess + ahead);
                }
                const size_t r = all_rows ? at : rows[at];
                pairs[i] = GradHess{grad[r], hess[r]};
                const Bin* src = rm + r * nf;
                Bin* dst = gathered + i * k;
                if (contiguous) {
                    for (size_t c = 0; c < k; ++c) {
                        dst[c] = src[first + c];
                        max_bin = std::max(max_bin, dst[c]);
                    }
                } else {
                    for (size_t c = 0; c < k; ++c) {
                        dst[c] = src[feat[c]];
                        max_bin = std::max(max_bin, dst[c]);
                    }
                }
            }
            bins = gathered;
            stride = k;
        }
        if (size_t{max_bin} >= s) return true;
        size_t c = 0;
        if (tile == TILE_COLUMNS)
            for (; c + TILE_COLUMNS <= k; c += TILE_COLUMNS)
                tile_pass<TILE_COLUMNS>(bins + c, stride, n, pairs, s, p + c * s);
        for (; c < k; c += tile) {
            const size_t t = std::min(tile, k - c);
            narrow_tile_pass(t, bins + c, stride, n, pairs, s, p + c * s);
        }
    }
    return false;
}

// The plain grower's nodes (their slots under PLAIN_TILES_MAX_BYTES, every
// stored bin known to be below the slot count) in tiles: the one pass over
// 28 columns of 256 slots scatters over 114 KiB, more than a 48 KiB L1.
// Rows are taken in blocks: all rows read in place, listed rows gathered
// (their bins and gradient pairs copied into the thread's block buffers;
// the bound makes the per-bin check of the tiled path unneeded). Each tile
// of PLAIN_TILE_COLUMNS columns then passes over the block with its slots
// (8 x 256 x 16 B = 32 KiB) held in L1. Every slot still receives its rows
// in list order, so the sums equal the one-pass kernel's bit for bit.
constexpr size_t PLAIN_TILE_COLUMNS = 8;
constexpr size_t PLAIN_BLOCK_ROWS = 512;
constexpr size_t PLAIN_TILES_MAX_BYTES = size_t{160} << 10;

// p[c * s + bins[i * stride + c]] += pairs[i] for the T columns, rows in
// order.
template <size_t T>
void plain_tile(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs, size_t s,
                GradHess* p) {
    // One base a column, so a slot's address is base + (bin << 4). The
    // bases are opaque to the compiler, which would otherwise rebuild each
    // from p and the column's offset at every update (one add more).
    static_assert(sizeof(GradHess) == 16);
    char* column[T];
    for (size_t c = 0; c < T; ++c) {
        column[c] = reinterpret_cast<char*>(p + c * s);
        __asm__("" : "+r"(column[c]));
    }
    for (size_t i = 0; i < n; ++i) {
        const GradHess v = pairs[i];
        const uint8_t* b = bins + i * stride;
#pragma GCC unroll 8
        for (size_t c = 0; c < T; ++c) {
            GradHess& q = *reinterpret_cast<GradHess*>(column[c] + (size_t{b[c]} << 4));
            q.g += v.g;
            q.h += v.h;
        }
    }
}

// Every tile over one block of n rows (row i's k bins at bins + i * stride).
// The columns are shared out evenly (9 columns as 5 + 4, not 8 + 1): a
// narrow tile pays the row loop for few updates.
void plain_tiles_block(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs,
                       size_t k, size_t s, GradHess* p) {
    const size_t tiles = (k + PLAIN_TILE_COLUMNS - 1) / PLAIN_TILE_COLUMNS;
    for (size_t t = 0; t < tiles; ++t) {
        const size_t c = k * t / tiles;
        const uint8_t* b = bins + c;
        GradHess* q = p + c * s;
        switch (k * (t + 1) / tiles - c) {
            case 1: plain_tile<1>(b, stride, n, pairs, s, q); break;
            case 2: plain_tile<2>(b, stride, n, pairs, s, q); break;
            case 3: plain_tile<3>(b, stride, n, pairs, s, q); break;
            case 4: plain_tile<4>(b, stride, n, pairs, s, q); break;
            case 5: plain_tile<5>(b, stride, n, pairs, s, q); break;
            case 6: plain_tile<6>(b, stride, n, pairs, s, q); break;
            case 7: plain_tile<7>(b, stride, n, pairs, s, q); break;
            default: plain_tile<8>(b, stride, n, pairs, s, q); break;
        }
    }
}

// Node positions [lo, hi) into the zeroed partial `p` (k * s pairs), columns
// feat0 .. feat0 + k - 1 of the one-byte copy `rm`, whose stored bins are
// all below s.
void plain_tiles(const uint8_t* rm, size_t nf, size_t feat0, bool all_rows, const uint32_t* rows,
                 size_t lo, size_t hi, const double* grad, const double* hess, size_t k, size_t s,
                 GradHess* p) {
    GradHess pairs[PLAIN_BLOCK_ROWS];
    if (all_rows) {
        for (size_t b0 = lo; b0 < hi; b0 += PLAIN_BLOCK_ROWS) {
            const size_t n = std::min(PLAIN_BLOCK_ROWS, hi - b0);
            for (size_t i = 0; i < n; ++i) pairs[i] = GradHess{grad[b0 + i], hess[b0 + i]};
            plain_tiles_block(rm + b0 * nf + feat0, nf, n, pairs, k, s, p);
        }
        return;
    }
    uint8_t* gathered = grown(scratch.plain_bins, PLAIN_BLOCK_ROWS * k);
    const uint8_t* base = rm + feat0;
    for (size_t b0 = lo; b0 < hi; b0 += PLAIN_BLOCK_ROWS) {
        const size_t n = std::min(PLAIN_BLOCK_ROWS, hi - b0);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = b0 + i;
            if (at + PREFETCH_ROWS < hi) {
                // A row's bins may straddle two cache lines.
                const uint8_t* ahead = base + size_t{rows[at + PREFETCH_ROWS]} * nf;
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + k - 1);
                __builtin_prefetch(grad + rows[at + PREFETCH_ROWS]);
                __builtin_prefetch(hess + rows[at + PREFETCH_ROWS]);
            }
            const size_t r = rows[at];
            pairs[i] = GradHess{grad[r], hess[r]};
            // k > 8 bytes in wide copies, the last one ending at the row's
            // last column (overlapping the one before, never reading past
            // the row): 28 columns take two copies, not seven.
            const uint8_t* src = base + r * nf;
            uint8_t* dst = gathered + i * k;
            if (k <= 16) {
                std::memcpy(dst, src, 8);
                std::memcpy(dst + k - 8, src + k - 8, 8);
            } else {
                for (size_t c = 0; c + 16 < k; c += 16) std::memcpy(dst + c, src + c, 16);
                std::memcpy(dst + k - 16, src + k - 16, 16);
            }
        }
        plain_tiles_block(gathered, k, n, pairs, k, s, p);
    }
}

// Whether k listed columns f0, f0 + 1, ... of s slots take the plain tiles.
bool plain_applies(const BinnedData& data, bool contiguous, size_t k, size_t s) {
    const RowMajorBins& rm = data.row_major_bins;
    return contiguous && k > PLAIN_TILE_COLUMNS && k * s * sizeof(GradHess) <= PLAIN_TILES_MAX_BYTES &&
           rm.narrow() && rm.bin_bound() < s;
}

bool row_major_chunk(bool all_rows, bool contiguous, const BinnedData& data,
                     std::span<const uint32_t> rows, size_t lo, size_t hi,
                     std::span<const double> grad, std::span<const double> hess,
                     const uint32_t* feat, size_t k, size_t s, GradHess* p) {
    std::fill(p, p + k * s + 1, GradHess{0.0, 0.0});
    const RowMajorBins& rm = data.row_major_bins;
    const size_t nf = data.n_features;
    if (plain_applies(data, contiguous, k, s)) {
        plain_tiles(rm.narrow_data(), nf, feat[0], all_rows, rows.data(), lo, hi, grad.data(),
                    hess.data(), k, s, p);
        return false;
    }
    if (k >= TILE_COLUMNS && lo < hi &&
        (!all_rows || k * s * sizeof(GradHess) > ONE_PASS_MAX_BYTES)) {
        if (rm.narrow())
            return tiled_row_major(rm.narrow_data(), nf, all_rows, contiguous, rows.data(), lo, hi,
                                   grad.data(), hess.data(), feat, k, s, p);
        return tiled_row_major(rm.wide_data(), nf, all_rows, contiguous, rows.data(), lo, hi,
                               grad.data(), hess.data(), feat, k, s, p);
    }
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

// Column groups each of n equal tasks is cut into so that `threads` threads
// stay busy to the end: the fewest (at most four, each of at least
// min_group_columns(all_rows) columns) that keep 85 % of the threads' time
// working. Each group re-reads its rows, hence no more than that. A cut
// changes no sum (each slot still takes its rows in order), so it may follow
// the thread count.
constexpr size_t MAX_CHUNK_GROUPS = 4;

// Columns a group keeps at least. All rows are read in place, in order, so
// a group's rows cost it little. A listed group fetches three random cache
// lines a row (its bins, gradient and hessian); with eight threads busy that
// takes about as long as a dozen columns' adds, so a narrower group finishes
// no sooner: 28 columns cut in four groups of 7 took as long a group as in
// two groups of 14, and twice the thread time.
size_t min_group_columns(bool all_rows) { return all_rows ? 4 : 12; }

size_t balance_groups(size_t n, size_t threads, size_t k, bool all_rows) {
    const size_t most =
        std::min(MAX_CHUNK_GROUPS, std::max<size_t>(k / min_group_columns(all_rows), 1));
    if (n == 0 || threads <= 1) return 1;
    for (size_t g = 1; g < most; ++g) {
        const size_t tasks = n * g;
        const size_t rounds = (tasks + threads - 1) / threads;
        if (100 * tasks >= 85 * rounds * threads) return g;
    }
    return most;
}

// Whether row_major_chunk takes the offset-tiled path for `cols` listed
// columns of a non-empty range. The plain tiles keep the columns they take:
// on 28 columns their gather (a few wide copies a row) costs a third of the
// offsets' (a convert and a store a column), and their passes as much.
bool offsets_apply(const BinnedData& data, bool all_rows, bool contiguous, size_t cols, size_t s) {
    return !all_rows && !plain_applies(data, contiguous, cols, s) && data.row_major_bins.narrow() &&
           cols >= TILE_COLUMNS &&
           tile_columns(s) * s * sizeof(GradHess) <= OFFSET_TILE_MAX_BYTES;
}

// Node positions [lo, hi) of `rows` as gradient pairs at out[lo, hi); false
// (out unfinished) when a row is not below `limit`. Column groups of a node
// that read these instead of gathering their own fetch each row's gradient
// and hessian once between them, not once a group.
bool gather_node_pairs(std::span<const uint32_t> rows, size_t lo, size_t hi,
                       std::span<const double> grad, std::span<const double> hess, size_t limit,
                       GradHess* out) {
    for (size_t i = lo; i < hi; ++i) {
        if (i + PREFETCH_ROWS < hi && rows[i + PREFETCH_ROWS] < limit) {
            __builtin_prefetch(grad.data() + rows[i + PREFETCH_ROWS]);
            __builtin_prefetch(hess.data() + rows[i + PREFETCH_ROWS]);
        }
        const uint32_t r = rows[i];
        if (r >= limit) return false;
        out[i] = GradHess{grad[r], hess[r]};
    }
    return true;
}

// Columns [c0, c1) of node positions [lo, hi) into `q`: (c1 - c0) * s
// pairs and a trash pair after them, which the offset-tiled path (taken
// for a listed group, as row_major_chunk would take it, reading the node's
// shared pairs when given) leaves alone.
bool chunk_group(bool all_rows, bool contiguous, const BinnedData& data,
                 std::span<const uint32_t> rows, size_t lo, size_t hi,
                 std::span<const double> grad, std::span<const double> hess, const uint32_t* feat,
                 size_t c0, size_t c1, size_t s, GradHess* q, const GradHess* node_pairs = nullptr) {
    if (offsets_apply(data, all_rows, contiguous, c1 - c0, s) && lo < hi) {
        std::fill(q, q + (c1 - c0) * s, GradHess{0.0, 0.0});
        return tiled_offsets(data.row_major_bins.narrow_data(), data.n_features, false, contiguous,
                             rows.data(), lo, hi, grad.data(), hess.data(), feat + c0, c1 - c0, s,
                             q, node_pairs);
    }
    return row_major_chunk(all_rows, contiguous, data, rows, lo, hi, grad, hess, feat + c0,
                           c1 - c0, s, q);
}

// A column group's chunk partial is built in its thread's own buffer, which
// stays in L2 from task to task (a fresh 400 KiB partial a task would come
// from memory), and added from there while still in cache (ChunkLanes).
GradHess* lane_buffer(size_t n) {
    static thread_local std::vector<GradHess> buf;
    return grown(buf, n);
}

// How a partial reaches a histogram's slots: copied (a node's only
// partial), added to zero (a node's first chunk, as zeroed slots would take
// it) or added.
enum class Store { Copy, FromZero, Add };

// hist.grad/hess[j0 + i] take p[i] for i < n as `kStore` says; with
// `parent`, sibling[j] = parent[j] - hist[j] follows in the same pass (the
// values subtract_histogram gives) while p and the slots are in cache.
// `sibling` may be `parent` itself.
template <Store kStore>
void store_partial(NodeHistogram& hist, size_t j0, size_t n, const GradHess* p,
                   const NodeHistogram* parent = nullptr, NodeHistogram* sibling = nullptr) {
    double* g = hist.grad.data() + j0;
    double* h = hist.hess.data() + j0;
    auto value = [&](double slot, double add) {
        if constexpr (kStore == Store::Copy)
            return add;
        else if constexpr (kStore == Store::FromZero)
            return 0.0 + add;
        else
            return slot + add;
    };
    if (parent == nullptr) {
        for (size_t i = 0; i < n; ++i) {
            g[i] = value(g[i], p[i].g);
            h[i] = value(h[i], p[i].h);
        }
        return;
    }
    const double* pg = parent->grad.data() + j0;
    const double* ph = parent->hess.data() + j0;
    double* sg = sibling->grad.data() + j0;
    double* sh = sibling->hess.data() + j0;
    // Each pass reads and writes slot i alone (the sibling may be the parent
    // itself, never a shifted view of it), so the loop vectorises: the
    // compiler cannot prove that through six pointers and keeps it scalar.
#pragma GCC ivdep
    for (size_t i = 0; i < n; ++i) {
        const double vg = value(g[i], p[i].g);
        const double vh = value(h[i], p[i].h);
        g[i] = vg;
        h[i] = vh;
        sg[i] = pg[i] - vg;
        sh[i] = ph[i] - vh;
    }
}

// With `verify` (all_rows set, the list as long as the data and its
// gradients), every chunk's first column group also checks that the
// chunk's rows are its positions; false when one is not (hist is then
// unfinished and the caller builds it again from the checked list). A root
// so checks its rows inside the region that builds it, not in one ahead.
bool build_row_major(const BinnedData& data, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows,
                     std::span<const uint64_t> features, bool all_rows, NodeHistogram& hist,
                     bool verify = false, BesideTasks* beside = nullptr) {
    const size_t k = features.size();
    const size_t s = hist.max_bins;
    const size_t n = rows.size();
    const size_t width = k * s;
    // Thread-local storage is per thread: workers get the caller's copy
    // through a plain pointer.
    scratch.features.assign(features.begin(), features.end());
    const uint32_t* feat = scratch.features.data();
    bool contiguous = true;
    for (size_t c = 1; c < k; ++c) contiguous &= features[c] == features[0] + c;

    std::fill(hist.missing_grad.begin(), hist.missing_grad.begin() + k, 0.0);
    std::fill(hist.missing_hess.begin(), hist.missing_hess.begin() + k, 0.0);

    if (n < ROW_MAJOR_SERIAL_ROWS) {
        if (verify) internal_fault("rows verified only in chunks");
        GradHess* p = grown(scratch.partials, width + 1);
        if (row_major_chunk(all_rows, contiguous, data, rows, 0, n, grad, hess, feat, k, s, p))
            internal_fault("bin beyond max_bins");
        for (size_t j = 0; j < width; ++j) {
            hist.grad[j] = p[j].g;
            hist.hess[j] = p[j].h;
        }
        return true;
    }

    const size_t n_chunks = (n + ROW_MAJOR_CHUNK_ROWS - 1) / ROW_MAJOR_CHUNK_ROWS;
    const size_t stride = width + 1;
    const size_t budget_chunks = std::max<size_t>(WAVE_BUDGET_BYTES / (stride * sizeof(GradHess)), 1);
    const size_t wave = std::min({WAVE_MAX_CHUNKS, budget_chunks, n_chunks});
    GradHess* partials = grown(scratch.partials, wave * stride);
    std::vector<uint8_t> bad(wave * MAX_CHUNK_GROUPS);
    std::vector<uint8_t> moved(verify ? wave : 0);  // per chunk: a row not at its position
    for (size_t w0 = 0; w0 < n_chunks; w0 += wave) {
        const size_t w1 = std::min(w0 + wave, n_chunks);
        const size_t groups = balance_groups(w1 - w0, platform::current_threads(), k, all_rows);
        // Groups on the offset-tiled path share the wave's gradient pairs.
        const GradHess* pairs = nullptr;
        if (groups > 1 && offsets_apply(data, all_rows, contiguous, k / groups, s)) {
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
                const size_t c = t / groups, g = t % groups;
                const size_t c0 = k * g / groups, c1 = k * (g + 1) / groups;
                const size_t lo = (w0 + c) * ROW_MAJOR_CHUNK_ROWS;
                const size_t hi = std::min(lo + ROW_MAJOR_CHUNK_ROWS, n);
                const size_t lane_width = (c1 - c0) * s;
                if (verify && g == 0) {
                    uint32_t mismatch = 0;
                    for (size_t i = lo; i < hi; ++i) mismatch |= rows[i] ^ static_cast<uint32_t>(i);
                    moved[c] = mismatch != 0;
                }
                GradHess* own = lane_buffer(lane_width + 1);
                bad[t] = chunk_group(all_rows, contiguous, data, rows, lo, hi, grad, hess, feat, c0,
                                     c1, s, own, pairs);
                merge.finish(
                    g, c, w1 - w0, own, lane_width,
                    [&](size_t ci) { return partials + ci * stride + c0 * s; },
                    [&](const GradHess* p, size_t ci) {
                        if (w0 + ci == 0)
                            store_partial<Store::FromZero>(hist, c0 * s, lane_width, p);
                        else
                            store_partial<Store::Add>(hist, c0 * s, lane_width, p);
                    },
                    [] {});
            }
        });
        if (beside) beside->count = 0;
        for (size_t c = 0; c < moved.size() && c < w1 - w0; ++c)
            if (moved[c]) return false;
        for (size_t t = 0; t < (w1 - w0) * groups; ++t)
            if (bad[t]) internal_fault("bin beyond max_bins");
    }
    return true;
}

// Whether a list may be exactly all rows 0 .. n_rows - 1, judged from its
// length and a few probes; build_row_major's `verify` then checks every row.
// A list of as many rows drawn with replacement fails a probe.
bool probably_all_rows(std::span<const uint32_t> rows, uint64_t n_rows) {
    const size_t n = rows.size();
    if (n != n_rows || n < ROW_MAJOR_SERIAL_ROWS) return false;
    for (size_t p = 0; p <= 16; ++p) {
        const size_t i = (n - 1) * p / 16;
        if (rows[i] != i) return false;
    }
    return true;
}

bool row_major_applies(const BinnedData& data, std::span<const uint64_t> features,
                       const NodeHistogram& hist) {
    const size_t k = features.size();
    const uint64_t s = hist.max_bins;
    if (data.row_major_bins.empty() ||
        data.row_major_bins.size() != saturating_mul(data.n_features, data.n_rows))
        return false;
    const uint64_t width = saturating_mul(k, s);
    if (hist.grad.size() < width || hist.hess.size() < width || hist.missing_grad.size() < k ||
        hist.missing_hess.size() < k)
        return false;
    for (uint64_t f : features) {
        check_feature(data, f);
        if (feature_slot_count(data, f) > s || data.feature_has_missing[f]) return false;
    }
    return true;
}

}  // namespace

NodeHistogram histogram_pool_acquire(HistogramPool& pool) {
    const size_t width = saturating_mul(pool.n_columns, pool.max_bins);
    NodeHistogram hist;
    if (!pool.free_histograms.empty()) {
        hist = std::move(pool.free_histograms.back());
        pool.free_histograms.pop_back();
    }
    hist.max_bins = pool.max_bins;
    hist.n_columns = pool.n_columns;
    hist.grad.resize(width, 0.0);
    hist.hess.resize(width, 0.0);
    hist.missing_grad.resize(pool.n_columns, 0.0);
    hist.missing_hess.resize(pool.n_columns, 0.0);
    return hist;
}

void histogram_pool_release(HistogramPool& pool, NodeHistogram&& hist) {
    if (hist.max_bins == pool.max_bins && hist.n_columns == pool.n_columns)
        pool.free_histograms.push_back(std::move(hist));
}

void build_histograms(const BinnedData& data, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      std::span<const uint64_t> features, NodeHistogram& hist) {
    build_histograms_with_switch(data, grad, hess, rows, features, hist, sparse_blocks_enabled());
}

namespace {

void build_histograms_in_region(const BinnedData& data, std::span<const double> grad,
                                std::span<const double> hess, std::span<const uint32_t> rows,
                                std::span<const uint64_t> features, NodeHistogram& hist,
                                bool sparse_blocks, BesideTasks* beside) {
    const size_t k = features.size();
    if (k == 0) return;
    const TrimScratch trim_on_exit;
    const size_t n = rows.size();
    const size_t limit = std::min<size_t>({data.n_rows, grad.size(), hess.size()});
    // All rows (the root of a tree without row sampling): the rows are
    // checked in the chunks' tasks, and built again from the checked list
    // in the rare case one is not at its position.
    if (limit == n && probably_all_rows(rows, data.n_rows) && row_major_applies(data, features, hist) &&
        build_row_major(data, grad, hess, rows, features, true, hist, true, beside))
        return;
    const RowCheck rc = check_rows(rows, data.n_rows, limit);
    if (!rc.in_range) internal_fault("row beyond the data");

    if (row_major_applies(data, features, hist)) {
        build_row_major(data, grad, hess, rows, features, rc.all_rows, hist, false, beside);
        return;
    }

    const uint64_t s = hist.max_bins;
    if (hist.grad.size() < saturating_mul(k, s) || hist.hess.size() < saturating_mul(k, s) ||
        hist.missing_grad.size() < k || hist.missing_hess.size() < k)
        internal_fault("histogram smaller than its feature list");
    uint64_t Z = 0, U = 0;
    size_t dense_columns = 0;
    for (uint64_t f : features) {
        check_feature(data, f);
        if (feature_slot_count(data, f) > s) internal_fault("slot count above max_bins");
        if (is_sparse(data, f, n)) {
            ++Z;
            U = saturating_add(U, data.feature_non_missing_count[f]);
        } else {
            ++dense_columns;
        }
    }

    double G = 0.0, H = 0.0;
    // Marks live in a per-thread buffer that is all zero between builds:
    // the node's rows are set here and cleared again on the way out, so a
    // node costs O(n) instead of allocating and zeroing n_rows bytes.
    std::vector<uint8_t>& marks = scratch.marks;
    struct ClearMarks {
        std::vector<uint8_t>* marks = nullptr;
        std::span<const uint32_t> rows;
        ~ClearMarks() {
            if (marks)
                for (uint32_t r : rows) (*marks)[r] = 0;
        }
    } clear_marks;
    bool use_marks = false;
    if (Z > 0 && rc.all_rows) {
        for (size_t i = 0; i < n; ++i) {
            G += grad[rows[i]];
            H += hess[rows[i]];
        }
    } else if (sparse_blocks && Z > 0 &&
               saturating_mul(n, Z) > saturating_add(data.n_rows, U)) {
        if (marks.size() < data.n_rows) marks.resize(data.n_rows, 0);
        clear_marks = {&marks, rows};
        bool duplicate = false;
        for (size_t i = 0; i < n; ++i) {
            uint32_t r = rows[i];
            duplicate |= marks[r] != 0;
            marks[r] = 1;
            G += grad[r];
            H += hess[r];
        }
        // A mark holds a row once, but a bootstrap list may hold it twice:
        // such a node takes the dense passes, which count every entry.
        use_marks = !duplicate;
    }
    // Sparse columns walked without marks fall back to dense passes.
    if (!rc.all_rows && !use_marks) dense_columns += Z;

    const GradHess* gathered = nullptr;
    if (dense_columns >= GATHER_MIN_COLUMNS && n > 0) {
        GradHess* gh = grown(scratch.gathered, n);
        auto gather = [&](size_t lo, size_t hi) {
            if (rc.all_rows) {
                for (size_t i = lo; i < hi; ++i) gh[i] = GradHess{grad[i], hess[i]};
            } else {
                for (size_t i = lo; i < hi; ++i) gh[i] = GradHess{grad[rows[i]], hess[rows[i]]};
            }
        };
        if (n >= 2 * GATHER_CHUNK_ROWS)
            platform::parallel_for(0, n, GATHER_CHUNK_ROWS, gather);
        else
            gather(0, n);
        gathered = gh;
    }

    const NodeView view{data, grad, hess, rows, gathered, rc.all_rows, rc.all_rows,
                        use_marks ? &marks : nullptr, G, H};
    auto group = [&](size_t c0, size_t c1) {
        for (size_t c = c0; c < c1; c += FEATURES_PER_TASK) {
            const size_t count = std::min(c1 - c, FEATURES_PER_TASK);
            column_group(view, features.data() + c, count, hist.grad.data() + c * s,
                         hist.hess.data() + c * s, s, hist.missing_grad.data() + c,
                         hist.missing_hess.data() + c);
        }
    };
    if (k >= PER_COLUMN_PARALLEL_MIN_COLUMNS && saturating_mul(k, n) >= PER_COLUMN_PARALLEL_WORK) {
        if (s == 0) internal_fault("max_bins 0");
        platform::parallel_for(0, k, FEATURES_PER_TASK, group);
    } else {
        group(0, k);
    }
}

}  // namespace

void build_histograms_with_switch(const BinnedData& data, std::span<const double> grad,
                                  std::span<const double> hess, std::span<const uint32_t> rows,
                                  std::span<const uint64_t> features, NodeHistogram& hist,
                                  bool sparse_blocks) {
    build_histograms_in_region(data, grad, hess, rows, features, hist, sparse_blocks, nullptr);
}

void build_histograms_beside(const BinnedData& data, std::span<const double> grad,
                             std::span<const double> hess, std::span<const uint32_t> rows,
                             std::span<const uint64_t> features, NodeHistogram& hist,
                             BesideTasks& beside) {
    build_histograms_in_region(data, grad, hess, rows, features, hist, sparse_blocks_enabled(), &beside);
    platform::parallel_for(0, beside.count, 1, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) beside.task(beside.ctx, t);
    });
    beside.count = 0;
}

namespace {

// A batch's threads: at least this many (row, column) cells each (4096
// rows of 28 columns, about 0.1 ms on one core), so a level of small nodes
// on small data does not wake the whole pool for microseconds of work,
// while a level of a 200,000-row tree (some 55,000 rows of 28 columns)
// gets every thread: at 8192 rows a thread it took 6 or 7 of 8, and its
// levels' histograms took a sixth longer.
constexpr uint64_t BATCH_CELLS_PER_THREAD = 4096 * 28;

// A large row-major node of a batch, cut into ROW_MAJOR_CHUNK_ROWS chunks
// exactly as build_row_major cuts it.
struct ChunkedJob {
    size_t job;
    size_t first_chunk;  // its first chunk among the batch's chunks
    size_t n_chunks;
};

// The sibling's missing sums of the columns [m0, m1): parent - hist, as
// subtract_histogram computes them (its slots follow store_partial).
void subtract_missing(const HistogramJob& job, size_t m0, size_t m1) {
    const NodeHistogram& parent = *job.parent;
    const NodeHistogram& hist = *job.hist;
    NodeHistogram& sibling = *job.sibling;
    for (size_t c = m0; c < m1; ++c) {
        sibling.missing_grad[c] = parent.missing_grad[c] - hist.missing_grad[c];
        sibling.missing_hess[c] = parent.missing_hess[c] - hist.missing_hess[c];
    }
}

// One task of a batch's region: a chunk of a large row-major node, a node
// built whole, or a column group [c0, c1) of a small row-major node.
struct BatchTask {
    enum Kind : uint8_t { Chunk, Whole, Group } kind;
    size_t index;  // the chunk among the batch's chunks, else the job
    size_t c0 = 0, c1 = 0;
    uint64_t work = 0;  // rows x columns, to hand out the largest first
    size_t group = 0;   // a chunk's column group (the group count: all of them)
};

// A listed row's fetches (its bins, gradient and hessian) cost a task about
// as long as this many columns' adds (measured at 8 threads on 28 columns).
constexpr uint64_t ROW_FETCH_COLUMNS = 8;

// A task's rows x columns, and its estimated cost in column adds.
struct TaskSize {
    uint64_t work, cost;
};

TaskSize task_size(uint64_t rows, uint64_t cols) { return {rows * cols, rows * (cols + ROW_FETCH_COLUMNS)}; }

// How many of a batch's chunks (`chunk_rows`, largest first) to build
// whole, the rest each in `groups` column groups, beside the `fixed`
// tasks: the count that gives the shortest longest thread when the pool
// hands the tasks out largest first (ties: the least work). A whole chunk
// fetches its rows once, not once a group, and a few cut ones still fill
// the last round: 12 chunks on 8 threads take 8 whole and 4 in halves
// (one chunk and a half a thread), not 24 halves in three rounds. Neither
// choice changes a sum.
size_t whole_chunks(std::span<const size_t> chunk_rows, std::span<const TaskSize> fixed, size_t k,
                    size_t groups, size_t threads) {
    std::vector<TaskSize> sizes;
    std::vector<uint64_t> loads;
    size_t best = 0;
    uint64_t best_span = std::numeric_limits<uint64_t>::max(), best_total = 0;
    // Cut chunks beyond two rounds of the threads never shorten the last.
    const size_t n = chunk_rows.size();
    for (size_t w = n - std::min(n, 2 * threads); w <= n; ++w) {
        sizes.assign(fixed.begin(), fixed.end());
        for (size_t i = 0; i < chunk_rows.size(); ++i) {
            if (i < w) {
                sizes.push_back(task_size(chunk_rows[i], k));
                continue;
            }
            for (size_t g = 0; g < groups; ++g)
                sizes.push_back(task_size(chunk_rows[i], k * (g + 1) / groups - k * g / groups));
        }
        std::stable_sort(sizes.begin(), sizes.end(),
                         [](const TaskSize& a, const TaskSize& b) { return a.work > b.work; });
        // Each task goes to the thread that frees first (a min-heap of loads).
        loads.assign(threads, 0);
        uint64_t total = 0;
        for (const TaskSize& t : sizes) {
            std::pop_heap(loads.begin(), loads.end(), std::greater<>());
            loads.back() += t.cost;
            std::push_heap(loads.begin(), loads.end(), std::greater<>());
            total += t.cost;
        }
        const uint64_t span = *std::max_element(loads.begin(), loads.end());
        if (span < best_span || (span == best_span && total < best_total)) {
            best = w;
            best_span = span;
            best_total = total;
        }
    }
    return best;
}

// Column groups a small row-major node is cut into: enough for the level's
// threads to share its nodes in proportion to their rows. Every slot of a
// group receives the node's rows in list order, as the whole node gives
// them, so the cut changes no sum and may follow the thread count. Each
// group re-reads the node's rows, so a node gets no more groups than its
// share of the threads, and every group keeps at least
// min_group_columns(false) columns.

size_t column_groups(size_t n, uint64_t level_rows, size_t threads, size_t k) {
    if (level_rows == 0 || threads <= 1) return 1;
    const uint64_t share = (uint64_t{threads} * n + level_rows - 1) / level_rows;
    return std::clamp<size_t>(share, 1, std::max<size_t>(k / min_group_columns(false), 1));
}

// Columns [c0, c1) of a small row-major node, built exactly as
// build_row_major's single pass builds them, and their sibling slots. With
// `node_pairs` (the node's gradient pairs in node order) the columns take
// the offset-tiled path reading them.
bool build_column_group(const BinnedData& data, std::span<const double> grad,
                        std::span<const double> hess, const HistogramJob& job, bool contiguous,
                        const uint32_t* feat, size_t c0, size_t c1, size_t limit,
                        const GradHess* node_pairs) {
    NodeHistogram& hist = *job.hist;
    const size_t s = hist.max_bins;
    uint32_t max_row = 0;
    for (uint32_t r : job.rows) max_row = std::max(max_row, r);
    if (!job.rows.empty() && max_row >= limit) internal_fault("row beyond the data");
    const size_t width = (c1 - c0) * s;
    GradHess* p = thread_slots(width + 1);
    bool bad;
    if (node_pairs && !job.rows.empty()) {
        std::fill(p, p + width, GradHess{0.0, 0.0});
        bad = tiled_offsets(data.row_major_bins.narrow_data(), data.n_features, false, contiguous,
                            job.rows.data(), 0, job.rows.size(), grad.data(), hess.data(),
                            feat + c0, c1 - c0, s, p, node_pairs);
    } else {
        bad = row_major_chunk(false, contiguous, data, job.rows, 0, job.rows.size(), grad, hess,
                              feat + c0, c1 - c0, s, p);
    }
    store_partial<Store::Copy>(hist, c0 * s, width, p, job.parent, job.sibling);
    std::fill(hist.missing_grad.begin() + c0, hist.missing_grad.begin() + c1, 0.0);
    std::fill(hist.missing_hess.begin() + c0, hist.missing_hess.begin() + c1, 0.0);
    if (job.parent) subtract_missing(job, c0, c1);
    return bad;
}

}  // namespace

void build_histograms_batch(const BinnedData& data, std::span<const double> grad,
                            std::span<const double> hess, std::span<const HistogramJob> jobs,
                            std::span<const uint64_t> features) {
    const size_t k = features.size();
    if (k == 0 || jobs.empty()) return;
    const bool sparse_blocks = sparse_blocks_enabled();
    // One region for the level: a task per chunk of the large row-major
    // nodes, column groups of the smaller row-major nodes (below
    // ROW_MAJOR_SERIAL_ROWS rows, built in one pass as build_row_major
    // builds them) and a task per other small node (built whole, as
    // build_histograms builds it). A row-major node whose partials would
    // pass the memory budget, a larger per-column node (its own passes are
    // parallel) and a list as long as the data (it may be exactly all rows,
    // which picks another kernel) are built on their own afterwards.
    std::vector<ChunkedJob> chunked;
    std::vector<size_t> whole, alone;
    std::vector<uint8_t> grouped(jobs.size(), 0);
    size_t n_chunks = 0;
    uint64_t total_rows = 0;
    const size_t budget = WAVE_BUDGET_BYTES / sizeof(GradHess);
    for (size_t j = 0; j < jobs.size(); ++j) {
        const HistogramJob& job = jobs[j];
        if (job.hist == nullptr || (job.parent == nullptr) != (job.sibling == nullptr))
            internal_fault("batch job without its histograms");
        const size_t width = saturating_mul(k, job.hist->max_bins);
        if (job.parent &&
            (job.parent->grad.size() != width || job.parent->hess.size() != width ||
             job.parent->missing_grad.size() != k || job.parent->missing_hess.size() != k ||
             job.sibling->grad.size() < width || job.sibling->hess.size() < width ||
             job.sibling->missing_grad.size() < k || job.sibling->missing_hess.size() < k))
            internal_fault("parent or sibling histogram of another shape");
        const size_t n = job.rows.size();
        const size_t c = (n + ROW_MAJOR_CHUNK_ROWS - 1) / ROW_MAJOR_CHUNK_ROWS;
        const bool row_major = n != data.n_rows && row_major_applies(data, features, *job.hist);
        if (n < ROW_MAJOR_SERIAL_ROWS) {
            whole.push_back(j);
            grouped[j] = row_major;
            total_rows += n;
        } else if (row_major && saturating_mul(n_chunks + c, width + 1) <= budget) {
            chunked.push_back(ChunkedJob{j, n_chunks, c});
            n_chunks += c;
            total_rows += n;
        } else {
            alone.push_back(j);
        }
    }
    auto subtract = [&](const HistogramJob& job) {
        if (job.parent) subtract_histogram(*job.parent, *job.hist, *job.sibling);
    };

    std::vector<uint32_t> feat(features.begin(), features.end());
    bool contiguous = true;
    for (size_t c = 1; c < k; ++c) contiguous &= features[c] == features[0] + c;
    std::vector<size_t> chunk_job(n_chunks);
    size_t stride_max = 0;
    for (size_t i = 0; i < chunked.size(); ++i) {
        std::fill_n(chunk_job.begin() + chunked[i].first_chunk, chunked[i].n_chunks, i);
        stride_max = std::max(stride_max, k * jobs[chunked[i].job].hist->max_bins + 1);
    }
    GradHess* partials = grown(scratch.batch_partials, n_chunks * stride_max);
    struct TrimBatch {
        ~TrimBatch() {
            trim(scratch.batch_partials);
            trim(scratch.batch_pairs);
        }
    } trim_batch;
    const size_t limit = std::min<size_t>({data.n_rows, grad.size(), hess.size()});
    const size_t threads =
        std::max<uint64_t>(saturating_mul(total_rows, k) / BATCH_CELLS_PER_THREAD, 1);
    const size_t sharing = std::min(threads, platform::current_threads());

    // The tasks, largest first: the pool hands them out in order, so the
    // long ones start at once and the short ones fill the gaps.
    std::vector<BatchTask> tasks;
    const size_t chunk_groups = balance_groups(n_chunks, sharing, k, false);
    auto chunk_rows = [&](size_t t) {
        const size_t lo = (t - chunked[chunk_job[t]].first_chunk) * ROW_MAJOR_CHUNK_ROWS;
        return std::min(ROW_MAJOR_CHUNK_ROWS, jobs[chunked[chunk_job[t]].job].rows.size() - lo);
    };
    auto node_groups = [&](size_t j) {
        return grouped[j] ? column_groups(jobs[j].rows.size(), total_rows, sharing, k) : 1;
    };
    // Chunks by rows, largest first (a node's last chunk is short): the
    // first `whole` of them are built whole.
    std::vector<size_t> by_rows(n_chunks);
    for (size_t t = 0; t < n_chunks; ++t) by_rows[t] = t;
    std::stable_sort(by_rows.begin(), by_rows.end(),
                     [&](size_t a, size_t b) { return chunk_rows(a) > chunk_rows(b); });
    size_t whole_count = n_chunks;
    if (chunk_groups > 1) {
        std::vector<size_t> rows_sorted(n_chunks);
        for (size_t i = 0; i < n_chunks; ++i) rows_sorted[i] = chunk_rows(by_rows[i]);
        std::vector<TaskSize> fixed;
        for (size_t j : whole) {
            const size_t groups = node_groups(j);
            for (size_t g = 0; g < groups; ++g)
                fixed.push_back(task_size(jobs[j].rows.size(), k * (g + 1) / groups - k * g / groups));
        }
        whole_count = whole_chunks(rows_sorted, fixed, k, chunk_groups, sharing);
    }
    std::vector<uint8_t> chunk_whole(n_chunks, chunk_groups == 1);
    for (size_t i = 0; i < whole_count; ++i) chunk_whole[by_rows[i]] = 1;
    for (size_t t = 0; t < n_chunks; ++t) {
        const size_t rows = chunk_rows(t);
        if (chunk_whole[t]) {
            tasks.push_back(BatchTask{BatchTask::Chunk, t, 0, k, uint64_t{rows} * k, chunk_groups});
            continue;
        }
        for (size_t g = 0; g < chunk_groups; ++g) {
            const size_t c0 = k * g / chunk_groups, c1 = k * (g + 1) / chunk_groups;
            tasks.push_back(BatchTask{BatchTask::Chunk, t, c0, c1, uint64_t{rows} * (c1 - c0), g});
        }
    }
    // A node cut into column groups on the offset-tiled path gathers its
    // gradient pairs once, in node order, for its groups to share: chunked
    // nodes at their chunks' positions, then the grouped small nodes.
    constexpr size_t NO_PAIRS = std::numeric_limits<size_t>::max();
    std::vector<size_t> pairs_at(jobs.size(), NO_PAIRS);
    struct PairSegment {
        size_t job, lo, hi;
    };
    std::vector<PairSegment> segments;
    for (const ChunkedJob& cj : chunked) {
        if (chunk_groups < 2 ||
            !offsets_apply(data, false, contiguous, k / chunk_groups, jobs[cj.job].hist->max_bins))
            continue;
        const size_t n = jobs[cj.job].rows.size();
        pairs_at[cj.job] = cj.first_chunk * ROW_MAJOR_CHUNK_ROWS;
        for (size_t lo = 0; lo < n; lo += ROW_MAJOR_CHUNK_ROWS)
            segments.push_back(PairSegment{cj.job, lo, std::min(lo + ROW_MAJOR_CHUNK_ROWS, n)});
    }
    size_t pairs_size = n_chunks * ROW_MAJOR_CHUNK_ROWS;
    for (size_t j : whole) {
        const size_t n = jobs[j].rows.size();
        const size_t groups = node_groups(j);
        for (size_t g = 0; g < groups; ++g) {
            const size_t c0 = k * g / groups, c1 = k * (g + 1) / groups;
            tasks.push_back(BatchTask{grouped[j] ? BatchTask::Group : BatchTask::Whole, j, c0, c1,
                                      uint64_t{n} * (c1 - c0)});
        }
        if (groups > 1 && n > 0 &&
            offsets_apply(data, false, contiguous, k / groups, jobs[j].hist->max_bins)) {
            pairs_at[j] = pairs_size;
            segments.push_back(PairSegment{j, 0, n});
            pairs_size += n;
        }
    }
    std::vector<const GradHess*> job_pairs(jobs.size(), nullptr);
    if (!segments.empty()) {
        GradHess* buf = grown(scratch.batch_pairs, pairs_size);
        std::vector<uint8_t> in_range(segments.size());
        platform::parallel_for_capped(0, segments.size(), 1, threads, [&](size_t s0, size_t s1) {
            for (size_t i = s0; i < s1; ++i) {
                const PairSegment& sg = segments[i];
                in_range[i] = gather_node_pairs(jobs[sg.job].rows, sg.lo, sg.hi, grad, hess, limit,
                                                buf + pairs_at[sg.job]);
            }
        });
        for (uint8_t ok : in_range)
            if (!ok) internal_fault("row beyond the data");
        for (size_t j = 0; j < jobs.size(); ++j)
            if (pairs_at[j] != NO_PAIRS) job_pairs[j] = buf + pairs_at[j];
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const BatchTask& a, const BatchTask& b) { return a.work > b.work; });
    std::vector<uint8_t> bad(tasks.size());
    size_t lane_chunks = 0;
    for (const ChunkedJob& cj : chunked) lane_chunks = std::max(lane_chunks, cj.n_chunks);
    ChunkLanes merge(chunked.size() * chunk_groups, lane_chunks);
    platform::parallel_for_capped(0, tasks.size(), 1, threads, [&](size_t t0, size_t t1) {
        for (size_t i = t0; i < t1; ++i) {
            const BatchTask& task = tasks[i];
            if (task.kind == BatchTask::Whole) {
                // The subtraction follows while the node's slots are in cache.
                const HistogramJob& job = jobs[task.index];
                build_histograms_with_switch(data, grad, hess, job.rows, features, *job.hist,
                                             sparse_blocks);
                subtract(job);
                continue;
            }
            if (task.kind == BatchTask::Group) {
                bad[i] = build_column_group(data, grad, hess, jobs[task.index], contiguous,
                                            feat.data(), task.c0, task.c1, limit,
                                            job_pairs[task.index]);
                continue;
            }
            const size_t t = task.index;
            const ChunkedJob& cj = chunked[chunk_job[t]];
            const HistogramJob& job = jobs[cj.job];
            NodeHistogram& hist = *job.hist;
            const size_t s = hist.max_bins;
            const size_t c = t - cj.first_chunk;
            const size_t lo = c * ROW_MAJOR_CHUNK_ROWS;
            const size_t hi = std::min(lo + ROW_MAJOR_CHUNK_ROWS, job.rows.size());
            uint32_t max_row = 0;
            for (size_t r = lo; r < hi; ++r) max_row = std::max(max_row, job.rows[r]);
            if (max_row >= limit) internal_fault("row beyond the data");
            GradHess* own = lane_buffer((task.c1 - task.c0) * s + 1);
            bad[i] = chunk_group(false, contiguous, data, job.rows, lo, hi, grad, hess, feat.data(),
                                 task.c0, task.c1, s, own, job_pairs[cj.job]);
            // Each group's slots of the node receive its partials in chunk
            // order from zero, as build_row_major adds them; the sibling's
            // slots follow the last while in cache. A chunk built whole
            // hands over every group's part of its partial.
            const bool all_groups = task.group == chunk_groups;
            const size_t g0 = all_groups ? 0 : task.group, g1 = all_groups ? chunk_groups : g0 + 1;
            for (size_t g = g0; g < g1; ++g) {
                const size_t c0 = k * g / chunk_groups, c1 = k * (g + 1) / chunk_groups;
                const size_t lane_width = (c1 - c0) * s;
                merge.finish(
                    chunk_job[t] * chunk_groups + g, c, cj.n_chunks, own + (c0 - task.c0) * s,
                    lane_width,
                    [&](size_t ci) { return partials + (cj.first_chunk + ci) * stride_max + c0 * s; },
                    [&](const GradHess* p, size_t ci) {
                        const bool last = ci + 1 == cj.n_chunks;
                        const NodeHistogram* parent = last ? job.parent : nullptr;
                        if (ci == 0)
                            store_partial<Store::FromZero>(hist, c0 * s, lane_width, p, parent, job.sibling);
                        else
                            store_partial<Store::Add>(hist, c0 * s, lane_width, p, parent, job.sibling);
                    },
                    [&] {
                        std::fill(hist.missing_grad.begin() + c0, hist.missing_grad.begin() + c1, 0.0);
                        std::fill(hist.missing_hess.begin() + c0, hist.missing_hess.begin() + c1, 0.0);
                        if (job.parent) subtract_missing(job, c0, c1);
                    });
            }
        }
    });
    for (uint8_t b : bad)
        if (b) internal_fault("bin beyond max_bins");
    for (size_t j : alone) {
        build_histograms_with_switch(data, grad, hess, jobs[j].rows, features, *jobs[j].hist,
                                     sparse_blocks);
        subtract(jobs[j]);
    }
}

void subtract_histogram(const NodeHistogram& parent, const NodeHistogram& child,
                        NodeHistogram& out) {
    const size_t n = parent.grad.size();
    const size_t nm = parent.missing_grad.size();
    if (parent.hess.size() < n || parent.missing_hess.size() < nm || child.grad.size() < n ||
        child.hess.size() < n || out.grad.size() < n || out.hess.size() < n ||
        child.missing_grad.size() < nm || child.missing_hess.size() < nm ||
        out.missing_grad.size() < nm || out.missing_hess.size() < nm)
        internal_fault("subtraction operand shorter than the parent");
    for (size_t i = 0; i < n; ++i) {
        out.grad[i] = parent.grad[i] - child.grad[i];
        out.hess[i] = parent.hess[i] - child.hess[i];
    }
    for (size_t i = 0; i < nm; ++i) {
        out.missing_grad[i] = parent.missing_grad[i] - child.missing_grad[i];
        out.missing_hess[i] = parent.missing_hess[i] - child.missing_hess[i];
    }
}

std::pair<double, double> node_sums(std::span<const double> grad, std::span<const double> hess,
                                    std::span<const uint32_t> rows) {
    const size_t limit = std::min(grad.size(), hess.size());
    const size_t n = rows.size();
    // Four independent partial sums so the adds pipeline.
    double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
    double h0 = 0.0, h1 = 0.0, h2 = 0.0, h3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t r0 = rows[i], r1 = rows[i + 1], r2 = rows[i + 2], r3 = rows[i + 3];
        if (std::max({r0, r1, r2, r3}) >= limit) internal_fault("row beyond the gradients");
        g0 += grad[r0];
        g1 += grad[r1];
        g2 += grad[r2];
        g3 += grad[r3];
        h0 += hess[r0];
        h1 += hess[r1];
        h2 += hess[r2];
        h3 += hess[r3];
    }
    double G = (g0 + g1) + (g2 + g3);
    double H = (h0 + h1) + (h2 + h3);
    for (; i < n; ++i) {
        if (rows[i] >= limit) internal_fault("row beyond the gradients");
        G += grad[rows[i]];
        H += hess[rows[i]];
    }
    return {G, H};
}

std::pair<double, double> feature_histogram(uint64_t feature, const BinnedData& data,
                                            std::span<const double> grad,
                                            std::span<const double> hess,
                                            std::span<const uint32_t> rows, double G, double H,
                                            const std::vector<uint8_t>* marks, bool all_rows,
                                            std::span<double> grad_slots,
                                            std::span<double> hess_slots) {
    check_feature(data, feature);
    const uint64_t m = feature_slot_count(data, feature);
    if (grad_slots.size() < m || hess_slots.size() < m)
        internal_fault("slot lists shorter than the slot count");
    const size_t limit = std::min<size_t>({data.n_rows, grad.size(), hess.size()});
    const RowCheck rc = check_rows(rows, data.n_rows, limit);
    if (!rc.in_range) internal_fault("row beyond the data");
    const NodeView view{data, grad, hess, rows, nullptr, all_rows, false, marks, G, H};
    std::pair<double, double> missing;
    column_group(view, &feature, 1, grad_slots.data(), hess_slots.data(), 0, &missing.first,
                 &missing.second);
    return missing;
}

namespace {

// accumulate_bins on caller slots: the slots are copied into the interleaved
// buffer and back, so each one receives its adds in row order from its
// incoming value.
template <bool kWithMissing>
std::pair<double, double> accumulate_into(std::span<const uint16_t> column,
                                          std::span<const double> grad,
                                          std::span<const double> hess,
                                          std::span<const uint32_t> rows,
                                          std::span<double> grad_slots,
                                          std::span<double> hess_slots, double mg, double mh) {
    const size_t m = std::min(grad_slots.size(), hess_slots.size());
    if (m >= 0xFFFFFFFEu) internal_fault("slot list too long");
    const size_t limit = std::min({column.size(), grad.size(), hess.size()});
    if (!check_rows(rows, 0, limit).in_range) internal_fault("row beyond the column");
    GradHess* slots = thread_slots(m + 2);
    for (size_t b = 0; b < m; ++b) slots[b] = GradHess{grad_slots[b], hess_slots[b]};
    slots[m] = GradHess{mg, mh};
    slots[m + 1] = GradHess{0.0, 0.0};
    bool bad = accumulate_kernel<false, false, kWithMissing>(
        column.data(), rows.data(), rows.size(), nullptr, grad.data(), hess.data(), slots,
        static_cast<uint32_t>(m));
    if (bad) internal_fault("bin beyond the slot lists");
    for (size_t b = 0; b < m; ++b) {
        grad_slots[b] = slots[b].g;
        hess_slots[b] = slots[b].h;
    }
    return {slots[m].g, slots[m].h};
}

}  // namespace

void accumulate_bins(std::span<const uint16_t> column, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows,
                     std::span<double> grad_slots, std::span<double> hess_slots) {
    accumulate_into<false>(column, grad, hess, rows, grad_slots, hess_slots, 0.0, 0.0);
}

void accumulate_bins_with_missing(std::span<const uint16_t> column, std::span<const double> grad,
                                  std::span<const double> hess, std::span<const uint32_t> rows,
                                  std::span<double> grad_slots, std::span<double> hess_slots,
                                  double& missing_grad, double& missing_hess) {
    auto [mg, mh] = accumulate_into<true>(column, grad, hess, rows, grad_slots, hess_slots,
                                          missing_grad, missing_hess);
    missing_grad = mg;
    missing_hess = mh;
}

bool sparse_blocks_value_enabled(std::optional<std::string_view> value) {
    if (!value || !platform::is_valid_utf8(*value)) return false;
    // Only ASCII letters lower-case to the letters of "false", so an ASCII
    // fold gives the Unicode lower-case comparison.
    return !(*value == "0" || platform::equals_ignore_ascii_case(*value, "false"));
}

bool sparse_blocks_enabled() {
    // Read once per process; a function-local static is initialised exactly
    // once even when several threads ask at the same time.
    static const bool enabled = [] {
        std::optional<std::string> v = platform::env_value("KORVANE_SPARSE_BLOCKS");
        return sparse_blocks_value_enabled(v ? std::optional<std::string_view>(*v) : std::nullopt);
    }();
    return enabled;
}

}  // namespace korvane
