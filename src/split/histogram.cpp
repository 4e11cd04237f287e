/*
 * Turns a node's rows into per-bin gradient and hessian sums and manages the buffers that hold
 * them. A layout fixes where each column lies; shaping or the pool gives a histogram that layout,
 * and a build then writes the columns through it. All build entry points end in one routine, which
 * picks a kernel by data shape and row list and falls back to a pass per column group. That pass
 * shares per-thread scratch, so the state it leaves there matters to the next build on the same
 * thread.
 */
#include "split/histogram.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/env.hpp"
#include "platform/parallel.hpp"
#include "split/histogram_checks.hpp"
#include "split/histogram_columns.hpp"
#include "split/histogram_missing_slots.hpp"
#include "split/histogram_row_major.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane {

using namespace detail;

// The starts are running sums from the initial 0: slot counts 3, 5 and 2 give starts 0, 3, 8, 10
// and widest 5. An empty feature list leaves one start and no columns.
HistogramLayout histogram_layout(const BinnedData& data, std::span<const uint64_t> features) {
    HistogramLayout layout;
    layout.starts.reserve(features.size() + 1);
    for (uint64_t f : features) {
        check_feature(data, f);
        const uint64_t span = feature_slot_count(data, f);
        layout.starts.push_back(saturating_add(layout.starts.back(), span));
        layout.widest = std::max(layout.widest, span);
    }
    return layout;
}

// Starts are multiples of the width: 3 columns of 4 slots give 0, 4, 8, 12. Without columns the
// widest span is 0, whatever the width.
HistogramLayout uniform_histogram_layout(uint64_t n_columns, uint64_t width) {
    HistogramLayout layout;
    layout.starts.resize(n_columns + 1);
    for (uint64_t c = 0; c < n_columns; ++c) layout.starts[c + 1] = saturating_add(layout.starts[c], width);
    layout.widest = n_columns > 0 ? width : 0;
    return layout;
}

// Each slot and each column's missing sum is a gradient and a hessian double: 10 slots in 3
// columns take (10 + 3) * 16 = 208 bytes. The saturating steps keep a huge layout from wrapping to
// a small size.
uint64_t histogram_bytes(const HistogramLayout& layout) {
    return saturating_mul(saturating_add(layout.slot_total(), layout.n_columns()), 2 * sizeof(double));
}

void shape_histogram(NodeHistogram& hist, const HistogramLayout& layout) {
    hist.layout = layout;
    hist.grad.assign(layout.slot_total(), 0.0);
    hist.hess.assign(layout.slot_total(), 0.0);
    hist.missing_grad.assign(layout.n_columns(), 0.0);
    hist.missing_hess.assign(layout.n_columns(), 0.0);
}

namespace {

std::span<const double> column_slots(const NodeHistogram& hist, const std::vector<double>& slots, uint64_t c) {
    // The sum vectors are public and can be sized apart from the layout, so the buffer is checked
    // against the whole slot total before a span is cut from it.
    if (c >= hist.n_columns() || hist.layout.slot_total() > slots.size() || c >= hist.missing_grad.size() ||
        c >= hist.missing_hess.size())
        throw std::out_of_range("histogram column out of range");
    return {slots.data() + hist.column_start(c), hist.column_span(c)};
}

}  // namespace

std::span<const double> column_grad(const NodeHistogram& hist, uint64_t c) { return column_slots(hist, hist.grad, c); }

std::span<const double> column_hess(const NodeHistogram& hist, uint64_t c) { return column_slots(hist, hist.hess, c); }

NodeHistogram histogram_pool_acquire(HistogramPool& pool) {
    const size_t width = pool.layout.slot_total();
    const size_t k = pool.layout.n_columns();
    NodeHistogram hist;
    if (!pool.free_histograms.empty()) {
        hist = std::move(pool.free_histograms.back());
        pool.free_histograms.pop_back();
    }
    // A recycled histogram has the pool's layout already (release checks it).
    if (!(hist.layout == pool.layout)) hist.layout = pool.layout;
    // resize zeroes only entries it adds, so a recycled histogram keeps its old sums. A caller
    // must overwrite every column it will read.
    hist.grad.resize(width, 0.0);
    hist.hess.resize(width, 0.0);
    hist.missing_grad.resize(k, 0.0);
    hist.missing_hess.resize(k, 0.0);
    return hist;
}

void histogram_pool_release(HistogramPool& pool, NodeHistogram&& hist) {
    if (hist.layout == pool.layout) pool.free_histograms.push_back(std::move(hist));
}

void build_histograms(const BinnedData& data, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      std::span<const uint64_t> features, NodeHistogram& hist) {
    build_histograms_with_switch(data, grad, hess, rows, features, hist, sparse_blocks_enabled());
}

namespace {

// Kernels are tried in order: row-major with the row check deferred to its tasks, row-major with
// checked rows, missing slots, then column groups. A builder that returns false hands the node on
// to the next choice, so the later ones must give complete sums by themselves.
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
    // The loops below index gradients, hessians and marks by row without bounds checks, so this
    // must stay ahead of them.
    const RowCheck rc = check_rows(rows, data.n_rows, limit);
    if (!rc.in_range) internal_fault("row beyond the data");

    if (row_major_applies(data, features, hist)) {
        build_row_major(data, grad, hess, rows, features, rc.all_rows, hist, false, beside);
        return;
    }
    if (missing_slot_applies(data, features, hist, n, rc.all_rows, sparse_blocks) &&
        build_missing_slots(data, grad, hess, rows, features, rc.all_rows, hist, beside))
        return;

    // The column passes write through raw pointers, so the histogram's size and each column's span
    // are verified before any task starts.
    if (!holds_columns(hist, k)) internal_fault("histogram smaller than its feature list");
    // Z counts the sparse columns and U adds up their non-missing entries; together they decide
    // whether marking the rows pays.
    uint64_t Z = 0, U = 0;
    size_t dense_columns = 0;
    for (size_t c = 0; c < k; ++c) {
        const uint64_t f = features[c];
        check_feature(data, f);
        if (feature_slot_count(data, f) > hist.column_span(c)) internal_fault("slot count above its column's span");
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
    // With every row in the node no membership test is needed, so only the totals are summed for
    // the sparse walk.
    if (Z > 0 && rc.all_rows) {
        for (size_t i = 0; i < n; ++i) {
            G += grad[rows[i]];
            H += hess[rows[i]];
        }
    } else if (sparse_blocks && Z > 0 &&
               saturating_mul(n, Z) > saturating_add(data.n_rows, U)) {
        // Marks are used when n rows for each of Z columns outweigh one sweep of the data plus the
        // U entries: n = 1000, Z = 3, 2000 data rows and U = 500 give 3000 > 2500.
        if (marks.size() < data.n_rows) marks.resize(data.n_rows, 0);
        // The braced value is a temporary whose destructor clears these rows at once. The buffer
        // must therefore be large enough before this line, and the marking must come after it.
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
        // The buffer belongs to the calling thread's scratch; the parallel chunks write disjoint
        // ranges of it through this pointer.
        GradHess* gh = grown(scratch.gathered, n);
        auto gather = [&](size_t lo, size_t hi) {
            // In the all-rows case row i stands at position i, so the list need not be read.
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
            // Slot pointers stay at the histogram's base because the starts are absolute offsets,
            // while the missing sums are advanced by c. Groups cover separate columns, so tasks
            // never write the same sum.
            column_group(view, features.data() + c, count, hist.grad.data(), hist.hess.data(),
                         hist.layout.starts.data() + c, hist.missing_grad.data() + c,
                         hist.missing_hess.data() + c);
        }
    };
    // Both enough columns and enough row-column work are required, so a small node is built on the
    // calling thread.
    if (k >= PER_COLUMN_PARALLEL_MIN_COLUMNS && saturating_mul(k, n) >= PER_COLUMN_PARALLEL_WORK) {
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
    // If the build already ran the tasks, count is 0 and this loop is empty. Otherwise, as with an
    // empty feature list, they run here.
    platform::parallel_for(0, beside.count, 1, [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t) beside.task(beside.ctx, t);
    });
    beside.count = 0;
}

// Unset, invalid UTF-8, "0" and "false" in any ASCII case read as off; other text, even "off",
// reads as on.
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
