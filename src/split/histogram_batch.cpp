// The batched level builder: every node of a level built in one parallel
// region, its tasks sized so the threads finish together.
#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "platform/parallel.hpp"
#include "split/chunk_lanes.hpp"
#include "split/histogram.hpp"
#include "split/histogram_checks.hpp"
#include "split/histogram_missing_slots.hpp"
#include "split/histogram_row_major.hpp"
#include "split/histogram_scratch.hpp"
#include "split/histogram_tiles.hpp"

namespace korvane {

using namespace detail;

namespace {

// A batch's threads: at least this many (row, column) cells each (4096
// rows of 28 columns, about 0.1 ms on one core), so a level of small nodes
// on small data does not wake the whole pool for microseconds of work,
// while a level of a 200,000-row tree (some 55,000 rows of 28 columns)
// gets every thread: at 8192 rows a thread it took 6 or 7 of 8, and its
// levels' histograms took a sixth longer.
constexpr uint64_t BATCH_CELLS_PER_THREAD = 4096 * 28;

// A histogram slot a node's build zeroes, stores and subtracts counts as
// this many cells of the region's work: a level of deep nodes of a
// 50,000-level column spends its time sweeping slots, not adding rows, and
// sized by its rows alone it ran on one thread.
constexpr uint64_t BATCH_CELLS_PER_SLOT = 1;

// How a node of a batch built in one region is cut into column groups: not
// at all (built whole), as the row-major path builds it, or as the
// missing-slot road does.
constexpr uint8_t ROW_MAJOR_GROUPS = 1;
constexpr uint8_t MISSING_SLOT_GROUPS = 2;

// A large row-major node of a batch, cut into ROW_MAJOR_CHUNK_ROWS chunks
// exactly as build_row_major cuts it.
struct ChunkedJob {
    size_t job;
    size_t first_chunk;  // its first chunk among the batch's chunks
    size_t n_chunks;
};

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

// Column groups a node built whole is cut into: enough for the level's
// threads to share its nodes in proportion to their rows. Every slot of a
// group receives the node's rows in list order, as the whole node gives
// them, so the cut changes no sum and may follow the thread count. Each
// group re-reads the node's rows, so a node gets no more groups than its
// share of the threads, and every group keeps at least min_columns columns
// (min_group_columns(false) for a row-major read).
size_t column_groups(size_t n, uint64_t level_rows, size_t threads, size_t k, size_t min_columns) {
    if (level_rows == 0 || threads <= 1) return 1;
    const uint64_t share = (uint64_t{threads} * n + level_rows - 1) / level_rows;
    return std::clamp<size_t>(share, 1, std::max<size_t>(k / min_columns, 1));
}

// Columns a group of a node read from the feature-major bins keeps at
// least: its rows cost it their gradients and a list entry, little next
// to the cache misses of a listed row-major read, so a node of a level
// takes its full share of the threads (a node of 43,000 rows alone: eight
// groups of three or four columns).
constexpr size_t FEATURE_MAJOR_GROUP_MIN_COLUMNS = 2;

// Columns [c0, c1) of a small row-major node, built exactly as
// build_row_major's single pass builds them, and their sibling slots. With
// `node_pairs` (the node's gradient pairs in node order) the columns take
// the offset-tiled path reading them.
bool build_column_group(const BinnedData& data, std::span<const double> grad,
                        std::span<const double> hess, const HistogramJob& job, bool contiguous,
                        const uint32_t* feat, size_t c0, size_t c1, size_t limit,
                        const GradHess* node_pairs) {
    NodeHistogram& hist = *job.hist;
    const size_t s = hist.layout.widest;
    uint32_t max_row = 0;
    for (uint32_t r : job.rows) max_row = std::max(max_row, r);
    if (!job.rows.empty() && max_row >= limit) internal_fault("row beyond the data");
    const size_t width = (c1 - c0) * s;
    GradHess* p = thread_slots(width + 1);
    bool bad;
    if (node_pairs && !job.rows.empty()) {
        zero_columns(data, feat + c0, c1 - c0, s, p);
        bad = tiled_offsets(data.row_major_bins.narrow_data(), data.n_features, false, contiguous,
                            job.rows.data(), 0, job.rows.size(), grad.data(), hess.data(),
                            feat + c0, c1 - c0, s, p, node_pairs);
    } else {
        bad = row_major_chunk(false, contiguous, data, job.rows, 0, job.rows.size(), grad, hess,
                              feat + c0, c1 - c0, s, p, true);
    }
    store_columns<Store::Copy>(hist, data, feat, c0, c1, s, p, job.parent, job.sibling);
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
    // builds them), column groups of the missing-slot nodes that are small
    // or read the feature-major bins, and a task per other small node
    // (built whole, as build_histograms builds it). A row-major node whose
    // partials would pass the memory budget, a larger per-column node (its
    // own passes are parallel) and a list as long as the data (it may be
    // exactly all rows, which picks another kernel) are built on their own
    // afterwards, the other large nodes of the missing-slot road together
    // in regions of their own.
    std::vector<ChunkedJob> chunked;
    std::vector<size_t> whole, alone;
    std::vector<HistogramJob> missing_slot_jobs;
    uint64_t missing_slot_rows = 0;
    std::vector<uint8_t> grouped(jobs.size(), 0);
    size_t n_chunks = 0;
    uint64_t total_rows = 0;
    uint64_t slot_sweeps = 0;  // slots zeroed and stored, over the nodes and chunks built in the region
    for (size_t j = 0; j < jobs.size(); ++j) {
        const HistogramJob& job = jobs[j];
        if (job.hist == nullptr || (job.parent == nullptr) != (job.sibling == nullptr))
            internal_fault("batch job without its histograms");
        const size_t width = job.hist->layout.slot_total();
        if (job.parent &&
            (!(job.parent->layout == job.hist->layout) || job.parent->grad.size() != width ||
             job.parent->hess.size() != width ||
             job.parent->missing_grad.size() != k || job.parent->missing_hess.size() != k ||
             job.sibling->grad.size() < width || job.sibling->hess.size() < width ||
             job.sibling->missing_grad.size() < k || job.sibling->missing_hess.size() < k))
            internal_fault("parent or sibling histogram of another shape");
        const size_t n = job.rows.size();
        const size_t c = (n + ROW_MAJOR_CHUNK_ROWS - 1) / ROW_MAJOR_CHUNK_ROWS;
        const bool row_major = n != data.n_rows && row_major_applies(data, features, *job.hist);
        const bool missing_slots =
            n != data.n_rows && !row_major && missing_slot_applies(data, features, *job.hist, n, false, sparse_blocks);
        if (missing_slots && n >= ROW_MAJOR_SERIAL_ROWS && !reads_feature_major(n, data.n_rows) &&
            missing_rows_fit(missing_slot_rows + n, k)) {
            missing_slot_jobs.push_back(job);
            missing_slot_rows += n;
        } else if (n < ROW_MAJOR_SERIAL_ROWS || (missing_slots && reads_feature_major(n, data.n_rows))) {
            whole.push_back(j);
            // A node on the missing-slot road is cut into column groups as a
            // small row-major one is (each slot still takes the node's rows
            // in list order): built whole, a level of four such nodes kept
            // four of eight threads busy.
            grouped[j] = row_major ? ROW_MAJOR_GROUPS : missing_slots ? MISSING_SLOT_GROUPS : 0;
            total_rows += n;
            slot_sweeps = saturating_add(slot_sweeps, width);
        } else if (row_major && chunk_partials_fit(n_chunks, c, k, job.hist->layout.widest)) {
            chunked.push_back(ChunkedJob{j, n_chunks, c});
            n_chunks += c;
            total_rows += n;
            slot_sweeps = saturating_add(slot_sweeps, saturating_mul(c, width));
        } else {
            alone.push_back(j);
        }
    }
    const std::vector<uint64_t> slots = column_slot_counts(data, features);
    auto subtract = [&](const HistogramJob& job) {
        if (job.parent) subtract_histogram(*job.parent, *job.hist, *job.sibling, slots);
    };

    std::vector<uint32_t> feat(features.begin(), features.end());
    bool contiguous = true;
    for (size_t c = 1; c < k; ++c) contiguous &= features[c] == features[0] + c;
    std::vector<size_t> chunk_job(n_chunks);
    size_t stride_max = 0;
    for (size_t i = 0; i < chunked.size(); ++i) {
        std::fill_n(chunk_job.begin() + chunked[i].first_chunk, chunked[i].n_chunks, i);
        stride_max = std::max<size_t>(stride_max, chunk_stride(k, jobs[chunked[i].job].hist->layout.widest));
    }
    GradHess* partials = grown(scratch.batch_partials, n_chunks * stride_max);
    struct TrimBatch {
        ~TrimBatch() {
            trim(scratch.batch_partials, RETAIN_PARTIALS_BYTES);
            trim(scratch.batch_pairs);
        }
    } trim_batch;
    const size_t limit = std::min<size_t>({data.n_rows, grad.size(), hess.size()});
    // The threads that share the rows (the column groups follow them), and
    // the region's, which the slots' sweeps may widen.
    const size_t row_threads = std::max<uint64_t>(saturating_mul(total_rows, k) / BATCH_CELLS_PER_THREAD, 1);
    const size_t threads = std::max<uint64_t>(
        saturating_add(saturating_mul(total_rows, k), saturating_mul(slot_sweeps, BATCH_CELLS_PER_SLOT)) /
            BATCH_CELLS_PER_THREAD,
        1);
    const size_t sharing = std::min(row_threads, platform::current_threads());

    // The tasks, largest first: the pool hands them out in order, so the
    // long ones start at once and the short ones fill the gaps.
    std::vector<BatchTask> tasks;
    const size_t chunk_groups = balance_groups(n_chunks, sharing, k, false);
    auto chunk_rows = [&](size_t t) {
        const size_t lo = (t - chunked[chunk_job[t]].first_chunk) * ROW_MAJOR_CHUNK_ROWS;
        return std::min(ROW_MAJOR_CHUNK_ROWS, jobs[chunked[chunk_job[t]].job].rows.size() - lo);
    };
    auto node_groups = [&](size_t j) {
        const size_t n = jobs[j].rows.size();
        if (grouped[j] == MISSING_SLOT_GROUPS && reads_feature_major(n, data.n_rows))
            return column_groups(n, total_rows, sharing, k, FEATURE_MAJOR_GROUP_MIN_COLUMNS);
        return grouped[j] ? column_groups(n, total_rows, sharing, k, min_group_columns(false)) : 1;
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
            !offsets_apply(data, false, k / chunk_groups, jobs[cj.job].hist->layout.widest))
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
        if (groups > 1 && n > 0 && grouped[j] == ROW_MAJOR_GROUPS &&
            offsets_apply(data, false, k / groups, jobs[j].hist->layout.widest)) {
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
            if (task.kind == BatchTask::Group && grouped[task.index] == MISSING_SLOT_GROUPS) {
                bad[i] = build_missing_group(data, grad, hess, jobs[task.index], features, feat.data(), contiguous,
                                             task.c0, task.c1);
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
            const size_t s = hist.layout.widest;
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
                merge.finish(
                    chunk_job[t] * chunk_groups + g, c, cj.n_chunks, own + (c0 - task.c0) * s,
                    [&](size_t ci) { return partials + (cj.first_chunk + ci) * stride_max + c0 * s; },
                    [&](const GradHess* from, GradHess* to) {
                        copy_columns(data, feat.data(), c0, c1, s, from, to);
                    },
                    [&](const GradHess* p, size_t ci) {
                        const bool last = ci + 1 == cj.n_chunks;
                        const NodeHistogram* parent = last ? job.parent : nullptr;
                        if (ci == 0)
                            store_columns<Store::FromZero>(hist, data, feat.data(), c0, c1, s, p, parent,
                                                           job.sibling);
                        else
                            store_columns<Store::Add>(hist, data, feat.data(), c0, c1, s, p, parent, job.sibling);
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
    build_missing_slot_jobs(data, grad, hess, missing_slot_jobs, features);
}

}  // namespace korvane
