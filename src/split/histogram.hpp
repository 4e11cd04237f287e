// Per-node gradient/hessian histograms, the pool that recycles them, and
// the node sums every grower and audit uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

// Where the columns of a histogram lie: column c at slots
// column_start(c) .. column_start(c) + column_span(c) - 1, each column as
// wide as its feature's slot count, so a categorical column of many levels
// widens only itself (a level of nodes' histograms then fits its budget).
struct HistogramLayout {
    std::vector<uint64_t> starts{0};  // n_columns + 1 entries, the last the slot total
    uint64_t widest = 0;              // the largest span

    uint64_t n_columns() const { return starts.size() - 1; }
    uint64_t column_start(uint64_t c) const { return starts[c]; }
    uint64_t column_span(uint64_t c) const { return starts[c + 1] - starts[c]; }
    uint64_t slot_total() const { return starts.back(); }
    bool operator==(const HistogramLayout&) const = default;
};

// Sums per bin for one node over a list of feature columns. Column c belongs
// to position c of the feature list given to build_histograms (not feature
// id c) and lies where the layout puts it.
struct NodeHistogram {
    std::vector<double> grad;
    std::vector<double> hess;
    std::vector<double> missing_grad;
    std::vector<double> missing_hess;
    HistogramLayout layout;

    uint64_t n_columns() const { return layout.n_columns(); }
    uint64_t column_start(uint64_t c) const { return layout.column_start(c); }
    uint64_t column_span(uint64_t c) const { return layout.column_span(c); }
};

// Column c's gradient and hessian slots (its span); a column outside the
// histogram throws std::out_of_range.
std::span<const double> column_grad(const NodeHistogram& hist, uint64_t c);
std::span<const double> column_hess(const NodeHistogram& hist, uint64_t c);

// Free list of histograms of one layout, owned by one grower for one tree.
struct HistogramPool {
    std::vector<NodeHistogram> free_histograms;
    HistogramLayout layout;
};

// Slot count of a feature: its edge count, plus the overflow category bin
// when it is categorical.
// Inline: the split scan asks it once per (node, feature).
inline uint64_t feature_slot_count(const BinnedData& data, uint64_t feature) {
    return data.bin_edges[feature].size() + (data.is_categorical[feature] ? 1 : 0);
}

// The layout of a histogram over `features`: column c as wide as
// features[c]'s slot count.
HistogramLayout histogram_layout(const BinnedData& data, std::span<const uint64_t> features);
// n_columns columns of `width` slots each.
HistogramLayout uniform_histogram_layout(uint64_t n_columns, uint64_t width);
// Bytes a histogram of the layout holds (slots and missing sums).
uint64_t histogram_bytes(const HistogramLayout& layout);
// Gives `hist` the layout and zero sums.
void shape_histogram(NodeHistogram& hist, const HistogramLayout& layout);

// Pops a recycled histogram (stale contents kept, only resized) or makes a
// zero one of the pool's shape.
NodeHistogram histogram_pool_acquire(HistogramPool& pool);
// Keeps the histogram for reuse when it has the pool's layout, else drops it.
void histogram_pool_release(HistogramPool& pool, NodeHistogram&& hist);

// Fills column c of `hist` for every position c of `features` from the
// node's rows. Columns past the feature list are left untouched.
void build_histograms(const BinnedData& data, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      std::span<const uint64_t> features, NodeHistogram& hist);

// build_histograms with the sparse-blocks switch given instead of read from
// the environment (the switch is process-wide; tests need both settings).
void build_histograms_with_switch(const BinnedData& data, std::span<const double> grad,
                                  std::span<const double> hess, std::span<const uint32_t> rows,
                                  std::span<const uint64_t> features, NodeHistogram& hist,
                                  bool sparse_blocks);

// Work that shares a histogram build's parallel region: task(ctx, i) for
// each i < count, once. They are the region's first tasks, so the pool
// hands them out at once; a build with no region runs them in one of their
// own afterwards. They must not touch the histogram or the rows' memory it
// reads. count is 0 once they have run.
struct BesideTasks {
    std::size_t count = 0;
    void (*task)(void*, std::size_t) = nullptr;
    void* ctx = nullptr;
};

// build_histograms, with `beside` run in the same region.
void build_histograms_beside(const BinnedData& data, std::span<const double> grad,
                             std::span<const double> hess, std::span<const uint32_t> rows,
                             std::span<const uint64_t> features, NodeHistogram& hist,
                             BesideTasks& beside);

// One node of a batch: its rows and the histogram its sums go to; with a
// parent, its sibling's histogram is then parent - hist (as
// subtract_histogram gives it) while both are still in cache.
struct HistogramJob {
    std::span<const uint32_t> rows;
    NodeHistogram* hist = nullptr;
    const NodeHistogram* parent = nullptr;
    NodeHistogram* sibling = nullptr;
};

// build_histograms for every job (distinct histograms), in one parallel
// region where the nodes are small or their chunk partials fit in memory.
// Each histogram receives exactly the values build_histograms gives it.
void build_histograms_batch(const BinnedData& data, std::span<const double> grad,
                            std::span<const double> hess, std::span<const HistogramJob> jobs,
                            std::span<const uint64_t> features);

// out = parent - child, entry by entry over the parent's lengths.
void subtract_histogram(const NodeHistogram& parent, const NodeHistogram& child,
                        NodeHistogram& out);

// The slot count of each listed feature: column c of a histogram built for
// `features` has meaningful slots 0 .. counts[c] - 1 only.
std::vector<uint64_t> column_slot_counts(const BinnedData& data, std::span<const uint64_t> features);

// subtract_histogram over the meaningful slots of each column (the first
// column_slots[c] of column c, at most its span) and every missing sum; the
// other slots of `out` keep what they held. A narrow column beside a wide
// categorical one so costs its own slot count, not the widest column's.
void subtract_histogram(const NodeHistogram& parent, const NodeHistogram& child, NodeHistogram& out,
                        std::span<const uint64_t> column_slots);

// Gradient and hessian sums over the rows (four interleaved partial sums).
std::pair<double, double> node_sums(std::span<const double> grad, std::span<const double> hess,
                                    std::span<const uint32_t> rows);

// One column of build_histograms; returns the missing gradient and hessian
// sums. `G`, `H` are the node totals (needed only by the sparse walk).
std::pair<double, double> feature_histogram(uint64_t feature, const BinnedData& data,
                                            std::span<const double> grad,
                                            std::span<const double> hess,
                                            std::span<const uint32_t> rows, double G, double H,
                                            const std::vector<uint8_t>* marks, bool all_rows,
                                            std::span<double> grad_slots,
                                            std::span<double> hess_slots);

// slots[column[r]] += (grad[r], hess[r]) for each listed row, in list order.
void accumulate_bins(std::span<const uint16_t> column, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows,
                     std::span<double> grad_slots, std::span<double> hess_slots);

// As accumulate_bins, but rows whose bin is MISSING_BIN add to the two
// accumulators instead.
void accumulate_bins_with_missing(std::span<const uint16_t> column, std::span<const double> grad,
                                  std::span<const double> hess, std::span<const uint32_t> rows,
                                  std::span<double> grad_slots, std::span<double> hess_slots,
                                  double& missing_grad, double& missing_hess);

// The process-wide KORVANE_SPARSE_BLOCKS switch, read on first use.
bool sparse_blocks_enabled();
// How a value of KORVANE_SPARSE_BLOCKS reads (nullopt = unset).
bool sparse_blocks_value_enabled(std::optional<std::string_view> value);

}  // namespace korvane
