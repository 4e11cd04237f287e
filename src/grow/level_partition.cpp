#include "grow/level_partition.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A node whose sides are found ahead in blocks (several threads) while one
// thread makes its sweep's swaps from them block by block, each as soon as
// its sides are there: the sweep's own swaps, so no copy of its rows. Its
// words of side bits start at word0, and its blocks' flags (1 once a
// block's bits are written) at flag0.
struct SidedJob {
    size_t job;
    uint64_t word0;
    uint64_t blocks;
    uint64_t flag0;
};

// Rows per block of a sided node (a multiple of 64: whole words): its
// swapper waits for the first block, and helpers keep ahead of it. With
// the vector swaps a swapper keeps up with its helpers, so its wait for the
// first block shows: 4,096 took level 1 of 200,000 rows on 8 threads from
// about 0.070 to 0.060 ms against 8,192 (2,048 about as 4,096).
constexpr uint64_t SIDE_BLOCK_ROWS = 4096;

// A block of a large node: rows [lo, hi) of the buffer.
struct Block {
    size_t job;
    uint64_t lo, hi;
    uint64_t base = 0;  // left rows of the node before the block
};

// Rows per block of a node that lists its own positions (a multiple of 64:
// a block owns whole words of side bits).
constexpr uint64_t POSITION_BLOCK_ROWS = 16384;

// A node whose buffer lists each row at its own position (rows[q] == q, a
// tree's root over all the data) needs no copy: its rows before the
// partition are known, so every position's row after it follows from the
// side bits alone. Pass 1 reads only the split column (in row order) and
// writes one bit a row; pass 2 writes the rows. Both run in blocks.
struct PositionBlock {
    size_t job;
    uint64_t lo, hi;     // positions in the buffer
    uint64_t word0;      // the block's first word in the side bits
    uint64_t base = 0;   // left rows of the node before the block
    bool listed = true;  // every row of the block sits at its own position
};

// Per job of the position path: its first block and its words' offset.
struct PositionJob {
    size_t job;
    size_t first_block;
    uint64_t word0;
    bool partitioned = false;  // from its bits (else swept after all)
};

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORVANE_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define KORVANE_POPCNT_CLONES
#endif

// The side bits of rows [lo, hi) of a position block under a plain
// numeric split (each row at its own position, so the column is read in
// order, not gathered). Eight bins at a time where SSE2 is there (every
// x86-64 has it).
void numeric_position_bits(const uint16_t* column, uint64_t bin, bool missing_left, uint64_t lo, uint64_t hi,
                           uint64_t* bits) {
    for (uint64_t q0 = lo; q0 < hi; q0 += 64) {
        const uint64_t len = std::min<uint64_t>(64, hi - q0);
        uint64_t word = 0;
#if defined(__SSE2__)
        if (len == 64) {
            const __m128i limit = _mm_set1_epi16(short(std::min<uint64_t>(bin, 0xFFFF)));
            const __m128i missing = _mm_set1_epi16(short(MISSING_BIN));
            const __m128i missing_side = _mm_set1_epi16(missing_left ? short(-1) : short(0));
            const __m128i zero = _mm_setzero_si128();
            for (unsigned j = 0; j < 4; ++j) {
                __m128i side[2];
                for (unsigned h = 0; h < 2; ++h) {
                    const __m128i v =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + q0 + 16 * j + 8 * h));
                    const __m128i at_most = _mm_cmpeq_epi16(_mm_subs_epu16(v, limit), zero);  // v <= bin
                    const __m128i absent = _mm_cmpeq_epi16(v, missing);
                    side[h] = _mm_or_si128(_mm_andnot_si128(absent, at_most), _mm_and_si128(absent, missing_side));
                }
                const uint64_t mask = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(side[0], side[1])));
                word |= mask << (16 * j);
            }
        } else
#endif
        {
            const uint32_t ml = missing_left ? 1 : 0;
            for (uint64_t k = 0; k < len; ++k) {
                const uint16_t b = column[q0 + k];
                word |= uint64_t(b == MISSING_BIN ? ml : uint32_t(b <= bin)) << k;
            }
        }
        bits[(q0 - lo) >> 6] = word;
    }
}

// Each of a block's words of side bits: the left rows before it in the
// block; returns the block's left count.
KORVANE_POPCNT_CLONES
uint32_t left_before_words(const uint64_t* bits, uint64_t words, uint32_t* before) {
    uint32_t count = 0;
    for (uint64_t w = 0; w < words; ++w) {
        before[w] = count;
        count += uint32_t(__builtin_popcountll(bits[w]));
    }
    return count;
}

// Whether the job's rows may list their own positions: checked in full by
// pass 1, so this only spares a pass that would fall back to the sweep. A
// root's right child lists its first, middle and last positions about one
// time in eight (each there when its row went right), so 64 positions
// spread over the node are looked at.
bool may_list_positions(std::span<const uint32_t> rows, const LevelPartitionJob& job) {
    if (job.end > uint64_t{UINT32_MAX} + 1 || job.end == job.start) return false;
    constexpr uint64_t SAMPLES = 64;
    const uint64_t n = job.end - job.start;
    uint32_t differ = rows[job.end - 1] ^ uint32_t(job.end - 1);
    for (uint64_t k = 0; k < SAMPLES; ++k) {
        const uint64_t q = job.start + n * k / SAMPLES;
        differ |= rows[q] ^ uint32_t(q);
    }
    return differ == 0;
}

// Whether rows[q] == q over [lo, hi).
bool rows_listed(const uint32_t* rows, uint64_t lo, uint64_t hi) {
    uint32_t differ = 0;
    for (uint64_t q = lo; q < hi; ++q) differ |= rows[q] ^ uint32_t(q);
    return differ == 0;
}

// Rows per thread of a position node: fewer, and a worker's share saves
// less than its start. Idle workers watch for a region, so one starts in
// microseconds: a 200,000-row root takes every thread (0.09-0.12 ms on 8,
// against 0.16-0.20 ms by sides found ahead; the next level, reading rows
// the workers wrote, lost 0.01-0.04 ms of that).
constexpr uint64_t POSITION_ROWS_PER_THREAD = 16384;

// Rows per task of a position node's right side, where the chains are.
// The chains' depth follows where the left rows lie: at the root of a
// 200,000-row fit the chunks just past the left count took up to 50 us at
// 8,192 rows, ten times the last ones, and held up the region; 2,048 took
// the root from about 0.100 to 0.082 ms (1,024 and 4,096 0.09).
constexpr uint64_t RIGHT_CHUNK_ROWS = 2048;

// The side bits of one position node, by position relative to its start.
struct PositionSides {
    const uint64_t* bits;
    const uint32_t* before;
    const PositionBlock* blocks;  // the node's, their `base` its left rows before them

    uint64_t left(uint64_t p) const { return (bits[p >> 6] >> (p & 63)) & 1u; }
};

// The rows of relative positions [lo, hi), all at or past the left count
// L, from their chains. The left positions of a range, in order, have
// consecutive ranks, so the positions its chains pass next form one range
// too: [rank(lo), rank(hi)), and so on, down to a range without left rows.
// From that one up, each range's rows follow in one sequential pass: a right
// position keeps the row first there (start + position), a left one takes
// the next row of the range below. No walk of a chain.
KORVANE_POPCNT_CLONES
void fill_right_rows(uint32_t* node, uint64_t start, uint64_t lo, uint64_t hi, const PositionSides& s,
                     std::vector<uint32_t>& values, std::vector<uint64_t>& ranges) {
    auto rank = [&](uint64_t p) {
        const uint64_t below = s.bits[p >> 6] & ((uint64_t{1} << (p & 63)) - 1);
        return s.blocks[p / POSITION_BLOCK_ROWS].base + s.before[p >> 6] +
               uint64_t(__builtin_popcountll(below));
    };
    // ranges: lo_0, hi_0, lo_1, hi_1, ... with [lo_0, hi_0) the first below
    // [lo, hi); every range below lies in [0, L), short of the node's end.
    ranges.clear();
    // rank(hi) through hi - 1: hi may be the node's end, past its bits.
    uint64_t below_lo = rank(lo), below_hi = rank(hi - 1) + s.left(hi - 1);
    uint64_t total = 0;
    while (below_hi > below_lo) {
        ranges.push_back(below_lo);
        ranges.push_back(below_hi);
        total += below_hi - below_lo;
        const uint64_t next_lo = rank(below_lo), next_hi = rank(below_hi);
        below_lo = next_lo;
        below_hi = next_hi;
    }
    if (values.size() < total) values.resize(total);
    // Out[p - a] for p in [a, b): the row first at p when it went right,
    // else the next of `below`. Every entry first takes the row first
    // there, then the left ones, bit by bit of the set bits only, the rows
    // of `below` in turn: one missed branch a word, not one a position.
    auto fill = [&](uint64_t a, uint64_t b, uint32_t* out, const uint32_t* below) {
        for (uint64_t p = a; p < b; ++p) out[p - a] = uint32_t(start + p);
        const uint32_t* next = below;
        for (uint64_t p = a; p < b;) {
            const uint64_t stop = std::min(b, (p | 63) + 1);
            uint64_t word = s.bits[p >> 6] >> (p & 63);
            if (stop - p < 64) word &= (uint64_t{1} << (stop - p)) - 1;
            for (uint32_t* at = out + (p - a); word != 0; word &= word - 1) at[std::countr_zero(word)] = *next++;
            p = stop;
        }
    };
    // Each range's rows, deepest first; `values` holds them back to back.
    // The deepest has no left row, so reads nothing below it.
    uint64_t at = total;
    const uint32_t* below = values.data() + total;
    for (size_t i = ranges.size(); i > 0; i -= 2) {
        const uint64_t a = ranges[i - 2], b = ranges[i - 1];
        at -= b - a;
        fill(a, b, values.data() + at, below);
        below = values.data() + at;
    }
    fill(lo, hi, node + lo, below);
}

}  // namespace

void partition_level_rows(std::span<uint32_t> rows, std::span<LevelPartitionJob> jobs,
                          const BinnedData& data, LevelPartitionScratch& scratch,
                          std::size_t max_threads, uint64_t blocked_min_rows, uint64_t positions_min_rows,
                          uint64_t sides_min_rows) {
    const std::size_t threads = std::min(max_threads, platform::current_threads());
    uint64_t level_rows = 0;
    for (const LevelPartitionJob& job : jobs) level_rows += job.end - job.start;
    std::vector<size_t> swept;
    std::vector<Block> blocks;
    std::vector<PositionJob> position_jobs;
    std::vector<PositionBlock> position_blocks;
    std::vector<SidedJob> sided;
    uint64_t side_blocks = 0;  // of all sided nodes, each with a flag
    uint64_t words = 0;
    uint64_t position_threads = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
        const LevelPartitionJob& job = jobs[j];
        const uint64_t n = job.end - job.start;
        const bool listed =
            threads > 1 && n >= positions_min_rows && (job.lists_positions || may_list_positions(rows, job));
        const bool over_share =
            jobs.size() < threads ? n * threads > level_rows : 4 * n * threads > 5 * level_rows;
        if (!listed && threads > 1 && n >= sides_min_rows && over_share) {
            const uint64_t count = (n + SIDE_BLOCK_ROWS - 1) / SIDE_BLOCK_ROWS;
            sided.push_back(SidedJob{j, words, count, side_blocks});
            side_blocks += count;
            words += (n + 63) / 64;
            continue;
        }
        if (listed) {
            position_jobs.push_back(PositionJob{j, position_blocks.size(), words});
            for (uint64_t lo = job.start; lo < job.end; lo += POSITION_BLOCK_ROWS)
                position_blocks.push_back(PositionBlock{j, lo, std::min(lo + POSITION_BLOCK_ROWS, job.end),
                                                        words + (lo - job.start) / 64});
            words += (n + 63) / 64;
            position_threads += (n + POSITION_ROWS_PER_THREAD - 1) / POSITION_ROWS_PER_THREAD;
            continue;
        }
        if (!takes_blocks(n, level_rows, threads, blocked_min_rows)) {
            swept.push_back(j);
            continue;
        }
        for (uint64_t lo = job.start; lo < job.end; lo += BLOCK_ROWS)
            blocks.push_back(Block{j, lo, std::min(lo + BLOCK_ROWS, job.end)});
    }
    // Position nodes take a thread per POSITION_ROWS_PER_THREAD rows: on a
    // loaded machine each worker woken may wait a time slice.
    const std::size_t region_threads =
        position_jobs.empty() ? max_threads
                              : std::min<uint64_t>(max_threads, swept.size() + blocks.size() + position_threads);
    if (!blocks.empty() && scratch.rank.size() < rows.size()) {
        scratch.rank.resize(rows.size());
        scratch.rows.resize(rows.size());
    }
    if (scratch.side_bits.size() < words) {
        scratch.side_bits.resize(words);
        scratch.left_before.resize(words);
    }
    // Per block of a sided node its flag, then per sided node its count of
    // blocks claimed; the largest node's swapper first, as it finishes last.
    if (scratch.side_flags.size() < side_blocks + sided.size())
        scratch.side_flags.resize(side_blocks + sided.size());
    std::fill_n(scratch.side_flags.begin(), side_blocks + sided.size(), 0u);
    const auto rows_of = [&](size_t j) { return jobs[j].end - jobs[j].start; };
    std::stable_sort(sided.begin(), sided.end(),
                     [&](const SidedJob& a, const SidedJob& b) { return rows_of(a.job) > rows_of(b.job); });
    // Whole sweeps largest first, so that no large one starts last while
    // the other threads have run out of nodes.
    std::stable_sort(swept.begin(), swept.end(), [&](size_t a, size_t b) { return rows_of(a) > rows_of(b); });
    uint32_t* flags = scratch.side_flags.data();
    uint32_t* claims = flags + side_blocks;
    // Helpers find sides on the threads the swappers leave; one with no
    // block left to take ends at once.
    const std::size_t helpers =
        std::min<uint64_t>(side_blocks, threads > sided.size() ? threads - sided.size() : 1);
    // Per position: (left rows before it in its block) * 2 + 1 if it goes left.
    uint32_t* local = scratch.rank.data();
    uint32_t* orig = scratch.rows.data();
    uint32_t* buf = rows.data();
    uint64_t* bits = scratch.side_bits.data();
    uint32_t* before = scratch.left_before.data();

    // The sides of block b of sided node s: its bits, then its flag.
    auto find_block = [&](size_t s, uint64_t b) {
        const SidedJob& sj = sided[s];
        const LevelPartitionJob& job = jobs[sj.job];
        const uint64_t lo = job.start + b * SIDE_BLOCK_ROWS, hi = std::min(lo + SIDE_BLOCK_ROWS, job.end);
        split_sides(rows.subspan(lo, hi - lo), *job.split, data, bits + sj.word0 + b * (SIDE_BLOCK_ROWS / 64));
        std::atomic_ref<uint32_t>(flags[sj.flag0 + b]).store(1, std::memory_order_release);
    };
    // Takes the next block of sided node s whose sides no thread has taken,
    // and finds them; false when none is left.
    auto take_block = [&](size_t s) {
        std::atomic_ref<uint32_t> claimed(claims[s]);
        if (claimed.load(std::memory_order_relaxed) >= sided[s].blocks) return false;
        const uint64_t b = claimed.fetch_add(1, std::memory_order_relaxed);
        if (b >= sided[s].blocks) return false;
        find_block(s, b);
        return true;
    };
    // A swapper makes node s's swaps block by block: a block's sides are
    // read before any swap reaches its rows (the swaps of earlier blocks
    // touch only positions before it), so they are the ones the sweep finds.
    // Waiting for a block another thread has taken, it finds the sides of
    // the next untaken one; a taken block's thread is running, so every wait
    // ends.
    auto swap_node = [&](size_t s) {
        const SidedJob& sj = sided[s];
        LevelPartitionJob& job = jobs[sj.job];
        const uint64_t n = job.end - job.start;
        const std::span<uint32_t> node = rows.subspan(job.start, n);
        uint64_t m = 0;
        for (uint64_t b = 0; b < sj.blocks; ++b) {
            std::atomic_ref<uint32_t> ready(flags[sj.flag0 + b]);
            for (unsigned spins = 0; !ready.load(std::memory_order_acquire);) {
                if (take_block(s)) continue;
                if (++spins % 1024 == 0) std::this_thread::yield();
#if defined(__SSE2__)
                _mm_pause();
#endif
            }
            // The next block's rows are claimed ahead once its sides are
            // found (none of its helpers reads them any more).
            const bool next_found =
                b + 1 < sj.blocks &&
                std::atomic_ref<uint32_t>(flags[sj.flag0 + b + 1]).load(std::memory_order_acquire) != 0;
            const uint64_t end = std::min(n, (b + 1) * SIDE_BLOCK_ROWS);
            m = swap_by_sides_range(node, bits + sj.word0, b * SIDE_BLOCK_ROWS, end, m,
                                    next_found ? std::min(n, (b + 2) * SIDE_BLOCK_ROWS) : end);
        }
        job.mid = job.start + m;
    };
    // A helper takes blocks of the sided nodes in turn until none is left.
    auto help = [&](size_t h) {
        for (size_t s = h % sided.size(), idle = 0; idle < sided.size(); s = (s + 1) % sided.size())
            idle = take_block(s) ? 0 : idle + 1;
    };

    // Pass 1: each sided node's swapper, then the helpers finding their
    // sides; the small nodes whole; every block's rows copied, its local
    // ranks and its left count (which goes to `base` for now); every
    // position block's side bits.
    const std::size_t sided_tasks = sided.size() + helpers;
    const std::size_t first_tasks = sided_tasks + swept.size() + blocks.size();
    platform::parallel_for_capped(0, first_tasks + position_blocks.size(), 1, region_threads,
                                  [&](size_t t0, size_t t1) {
        for (size_t task = t0; task < t1; ++task) {
            size_t t = task;
            if (t < sided.size()) {
                swap_node(t);
                continue;
            }
            if (t < sided_tasks) {
                help(t - sided.size());
                continue;
            }
            t -= sided_tasks;
            if (t < swept.size()) {
                LevelPartitionJob& job = jobs[swept[t]];
                job.mid = job.start +
                          partition_rows(rows.subspan(job.start, job.end - job.start), *job.split, data);
                continue;
            }
            if (t >= swept.size() + blocks.size()) {
                // Whether each row sits at its own position, and if so its
                // side bits, each word's left rows before it and the block's.
                PositionBlock& b = position_blocks[t - swept.size() - blocks.size()];
                b.listed = jobs[b.job].lists_positions || rows_listed(buf, b.lo, b.hi);
                if (!b.listed) continue;
                const SplitCandidate& w = *jobs[b.job].split;
                if (!w.is_oblique_split && !w.is_cat_pair_split && !w.is_cat_split)
                    numeric_position_bits(data.bin_indices.data() + w.feature * data.n_rows, w.bin,
                                          w.missing_goes_left, b.lo, b.hi, bits + b.word0);
                else
                    split_sides(rows.subspan(b.lo, b.hi - b.lo), w, data, bits + b.word0);
                b.base = left_before_words(bits + b.word0, (b.hi - b.lo + 63) / 64, before + b.word0);
                continue;
            }
            Block& b = blocks[t - swept.size()];
            std::copy(buf + b.lo, buf + b.hi, orig + b.lo);
            b.base = local_ranks(buf, b.lo, b.hi, *jobs[b.job].split, data, local);
        }
    });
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
    // A position node with a row away from its position is swept after all,
    // and so is one whose right side is under 1/16 of its rows: its chains
    // would crowd onto the few tasks of that side.
    std::vector<size_t> late;
    std::vector<size_t> positioned;  // its blocks' indices
    for (PositionJob& pj : position_jobs) {
        const LevelPartitionJob& job = jobs[pj.job];
        PositionBlock* first = position_blocks.data() + pj.first_block;
        const size_t count = (job.end - job.start + POSITION_BLOCK_ROWS - 1) / POSITION_BLOCK_ROWS;
        bool listed = true;
        uint64_t total = 0;
        for (size_t k = 0; k < count; ++k) {
            listed = listed && first[k].listed;
            total += first[k].base;
        }
        pj.partitioned = listed && (job.end - job.start - total) * 16 >= job.end - job.start;
        if (!pj.partitioned) {
            late.push_back(pj.job);
            continue;
        }
        total = 0;
        for (size_t k = 0; k < count; ++k) {
            const uint64_t c = first[k].base;
            first[k].base = total;
            total += c;
            positioned.push_back(pj.first_block + k);
        }
        jobs[pj.job].mid = job.start + total;
    }
    // The right side of each position node in chunks of its own.
    struct RightChunk {
        size_t job;
        uint64_t lo, hi;  // relative to the node's start
    };
    std::vector<RightChunk> right_chunks;
    for (const PositionJob& pj : position_jobs) {
        const LevelPartitionJob& job = jobs[pj.job];
        if (!pj.partitioned) continue;
        for (uint64_t lo = job.mid - job.start; lo < job.end - job.start; lo += RIGHT_CHUNK_ROWS)
            right_chunks.push_back(RightChunk{pj.job, lo, std::min(lo + RIGHT_CHUNK_ROWS, job.end - job.start)});
    }
    if (blocks.empty() && positioned.empty() && late.empty()) return;
    std::vector<size_t> job_words(jobs.size()), job_blocks(jobs.size());
    for (const PositionJob& pj : position_jobs) {
        job_words[pj.job] = pj.word0;
        job_blocks[pj.job] = pj.first_block;
    }
    auto sides_of = [&](size_t j) {
        return PositionSides{bits + job_words[j], before + job_words[j], position_blocks.data() + job_blocks[j]};
    };
    // Pass 2, per block, from the copy: its left rows to their place in
    // [start, L), then its positions in [L, n) whose row went left from
    // their chains (the others keep their row). Every position is written by
    // one block only. A position block writes its left rows from its bits,
    // the row first at relative position p being start + p, and the chunks
    // of [L, n) their chains.
    // The longest tasks first: whole sweeps, then the chains (the deepest
    // ones, just past the left count, first), then the blocks.
    const std::size_t chain_tasks = late.size() + right_chunks.size();
    const std::size_t position_tasks = blocks.size() + positioned.size();
    platform::parallel_for_capped(0, chain_tasks + position_tasks, 1, region_threads,
                                  [&](size_t s0, size_t s1) {
        for (size_t task = s0; task < s1; ++task) {
            if (task < late.size()) {
                LevelPartitionJob& job = jobs[late[task]];
                job.mid = job.start +
                          partition_rows(rows.subspan(job.start, job.end - job.start), *job.split, data);
                continue;
            }
            if (task < chain_tasks) {
                const RightChunk& c = right_chunks[task - late.size()];
                const uint64_t start = jobs[c.job].start;
                thread_local std::vector<uint32_t> values;
                thread_local std::vector<uint64_t> ranges;
                fill_right_rows(buf + start, start, c.lo, c.hi, sides_of(c.job), values, ranges);
                continue;
            }
            const size_t t = task - chain_tasks;
            if (t >= blocks.size()) {
                const PositionBlock& b = position_blocks[positioned[t - blocks.size()]];
                // Bit by bit of the left ones only: one missed branch a word
                // (its last bit), not one a row.
                uint32_t* dst = buf + jobs[b.job].start + b.base;
                for (uint64_t q0 = b.lo, w = b.word0; q0 < b.hi; q0 += 64, ++w)
                    for (uint64_t word = bits[w]; word != 0; word &= word - 1)
                        *dst++ = uint32_t(q0 + uint64_t(std::countr_zero(word)));
                continue;
            }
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
