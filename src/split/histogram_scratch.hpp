// The gradient pairs and per-thread buffers every histogram road shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::detail {

// Rows ahead to prefetch on a listed node, whose bin and gradient reads jump
// around memory: ~64 rows at 1-2 ns a row cover a DRAM miss (~100 ns) while
// the prefetched lines (64 x 64 B at most) still sit in a 48 KiB L1.
constexpr size_t PREFETCH_ROWS = 64;

// Prefetches the cache lines of bytes [from, from + bytes): exactly the
// lines a listed row's columns touch, not one past them (a random row's
// next line is never read).
inline void prefetch_span(const void* from, size_t bytes) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(from);
    for (uintptr_t line = a & ~uintptr_t{63}; line < a + bytes; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// A gradient/hessian pair. Slots and gathered gradients are interleaved so
// one 16-byte load/add/store updates both sums of a bin.
struct GradHess {
    double g;
    double h;
};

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
    // Listed nodes' bins and gradient pairs gathered in node order for the
    // missing-slot road's column groups.
    std::vector<uint8_t> missing_bins;
    std::vector<GradHess> missing_pairs;
    std::vector<uint64_t> missing_masks;  // the escaped copy's, per gathered row
};
extern thread_local ThreadScratch scratch;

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

// The chunk partials of a wide node are kept up to this (their waves'
// budget, so no more than one wave's worth): freed after every build, a
// 50,000-level column's 40 MiB of partials cost each tree's nodes a fresh
// zero fill and its page faults.
constexpr size_t RETAIN_PARTIALS_BYTES = size_t{64} << 20;

template <class T>
void trim(std::vector<T>& buf, size_t retain = RETAIN_SCRATCH_BYTES) {
    if (buf.capacity() * sizeof(T) > retain) std::vector<T>().swap(buf);
}

inline GradHess* thread_slots(size_t n) { return grown(scratch.slots, n); }

// Trims the calling thread's node-sized buffers when the build ends.
struct TrimScratch {
    ~TrimScratch() {
        trim(scratch.slots);
        trim(scratch.gathered);
        trim(scratch.partials, RETAIN_PARTIALS_BYTES);
        trim(scratch.marks);
        trim(scratch.node_pairs);
    }
};

// A column group's chunk partial is built in its thread's own buffer, which
// stays in L2 from task to task (a fresh 400 KiB partial a task would come
// from memory), and added from there while still in cache (ChunkLanes).
GradHess* lane_buffer(size_t n);

}  // namespace korvane::detail
