#include "grow/level_partition.hpp"

#include <algorithm>

#include "grow/node_steps.hpp"
#include "platform/parallel.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// Rows per block of a large node: a block's ranks and rows (64 KiB) stay in
// L2 between passes.
constexpr uint64_t BLOCK_ROWS = 8192;
// Blocks only for a node that would hold up its level: one of more than
// twice a thread's share of the level's rows. The block passes need the
// workers of two regions, which on a loaded machine can each wait a time
// slice for a descheduled worker.
bool takes_blocks(uint64_t n, uint64_t level_rows, std::size_t threads, uint64_t min_rows) {
    return threads > 1 && n >= min_rows && n * threads > 2 * level_rows;
}

// Writes (left rows before it in [lo, hi)) * 2 + (1 if it goes left) per
// row of rows[lo, hi) into local[lo, hi) and returns the left count.
uint32_t local_ranks(const uint32_t* rows, uint64_t lo, uint64_t hi, const SplitCandidate& w,
                     const BinnedData& data, uint32_t* local) {
    uint32_t count = 0;
    if (!w.is_oblique_split && !w.is_cat_pair_split && !w.is_cat_split) {
        // partition_rows' test for a plain numeric split, without a branch.
        const uint16_t* column = data.bin_indices.data() + w.feature * data.n_rows;
        const uint64_t bin = w.bin;
        const uint32_t missing_left = w.missing_goes_left ? 1 : 0;
        for (uint64_t i = lo; i < hi; ++i) {
            const uint16_t b = column[rows[i]];
            const uint32_t f = b == MISSING_BIN ? missing_left : uint32_t(b <= bin);
            local[i] = count * 2 + f;
            count += f;
        }
        return count;
    }
    for (uint64_t i = lo; i < hi; ++i) {
        const uint32_t f = split_goes_left(w, data, rows[i]) ? 1 : 0;
        local[i] = count * 2 + f;
        count += f;
    }
    return count;
}

// A block of a large node: rows [lo, hi) of the buffer.
struct Block {
    size_t job;
    uint64_t lo, hi;
    uint64_t base = 0;  // left rows of the node before the block
};

}  // namespace

void partition_level_rows(std::span<uint32_t> rows, std::span<LevelPartitionJob> jobs,
                          const BinnedData& data, LevelPartitionScratch& scratch,
                          std::size_t max_threads, uint64_t blocked_min_rows) {
    const std::size_t threads = std::min(max_threads, platform::current_threads());
    uint64_t level_rows = 0;
    for (const LevelPartitionJob& job : jobs) level_rows += job.end - job.start;
    std::vector<size_t> swept;
    std::vector<Block> blocks;
    for (size_t j = 0; j < jobs.size(); ++j) {
        const LevelPartitionJob& job = jobs[j];
        if (!takes_blocks(job.end - job.start, level_rows, threads, blocked_min_rows)) {
            swept.push_back(j);
            continue;
        }
        for (uint64_t lo = job.start; lo < job.end; lo += BLOCK_ROWS)
            blocks.push_back(Block{j, lo, std::min(lo + BLOCK_ROWS, job.end)});
    }
    if (!blocks.empty() && scratch.rank.size() < rows.size()) {
        scratch.rank.resize(rows.size());
        scratch.rows.resize(rows.size());
    }
    // Per position: (left rows before it in its block) * 2 + 1 if it goes left.
    uint32_t* local = scratch.rank.data();
    uint32_t* orig = scratch.rows.data();
    uint32_t* buf = rows.data();

    // Pass 1: the small nodes whole; every block's rows copied, its local
    // ranks and its left count (which goes to `base` for now).
    platform::parallel_for_capped(0, swept.size() + blocks.size(), 1, max_threads, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) {
            if (t < swept.size()) {
                LevelPartitionJob& job = jobs[swept[t]];
                job.mid = job.start +
                          partition_rows(rows.subspan(job.start, job.end - job.start), *job.split, data);
                continue;
            }
            Block& b = blocks[t - swept.size()];
            std::copy(buf + b.lo, buf + b.hi, orig + b.lo);
            b.base = local_ranks(buf, b.lo, b.hi, *jobs[b.job].split, data, local);
        }
    });
    if (blocks.empty()) return;
    // Block counts to each node's running left count, in block order.
    std::vector<size_t> first_block(jobs.size());
    for (size_t i = 0; i < blocks.size();) {
        const size_t j = blocks[i].job;
        first_block[j] = i;
        uint64_t total = 0;
        for (; i < blocks.size() && blocks[i].job == j; ++i) {
            const uint64_t count = blocks[i].base;
            blocks[i].base = total;
            total += count;
        }
        jobs[j].mid = jobs[j].start + total;
    }
    // Pass 2, per block, from the copy: its left rows to their place in
    // [start, L), then its positions in [L, n) whose row went left from
    // their chains (the others keep their row). Every position is written by
    // one block only.
    platform::parallel_for_capped(0, blocks.size(), 1, max_threads, [&](size_t b0, size_t b1) {
        for (size_t t = b0; t < b1; ++t) {
            const Block& b = blocks[t];
            const uint64_t start = jobs[b.job].start;
            const Block* node_blocks = blocks.data() + first_block[b.job];
            auto rank = [&](uint64_t p) {
                return node_blocks[(p - start) / BLOCK_ROWS].base + (local[p] >> 1);
            };
            // A right row is stored to `sink`: the next left slot may
            // belong to the following block, written by another thread.
            uint32_t sink = 0;
            uint32_t* dst = buf + start + b.base;
            for (uint64_t i = b.lo; i < b.hi; ++i) *((local[i] & 1) ? dst + (local[i] >> 1) : &sink) = orig[i];
            for (uint64_t q = std::max(b.lo, jobs[b.job].mid); q < b.hi; ++q) {
                if (!(local[q] & 1)) continue;
                uint64_t p = start + rank(q);
                while (local[p] & 1) p = start + rank(p);
                buf[q] = orig[p];
            }
        }
    });
}

}  // namespace korvane
