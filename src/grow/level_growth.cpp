/*
 * Decides whether a tree's levels can keep a histogram per node in memory, and derives the
 * histograms of a level's children from those of their parents. Each split scans the rows of one
 * child only; the other child takes the parent's storage and has its sibling subtracted in place.
 * Jobs are gathered first and run as one batch, so the histograms they point to must stay put
 * until it returns.
 */
#include "grow/level_growth.hpp"

#include "grow/kept_histograms.hpp"
#include "grow/node_steps.hpp"

namespace korvane {

namespace {

// Histogram memory a level may hold (the nodes of a level and their
// children all keep one).
constexpr uint64_t LEVEL_HISTOGRAM_BUDGET_BYTES = uint64_t{128} << 20;

}  // namespace

bool level_histograms_fit(const GrowParams& p, std::span<const uint64_t> features) {
    if (p.data == nullptr) return false;
    // The cap of 40 keeps the shift within 64 bits. At max_depth 6 with enough rows widest is 32,
    // so one histogram may take up to 128 / 48, about 2.67 MiB.
    const uint64_t widest = p.max_depth >= 2 ? std::min<uint64_t>(
                                                   uint64_t{1} << std::min<uint64_t>(p.max_depth - 1, 40),
                                                   p.rows.size())
                                             : 1;
    const uint64_t bytes = histogram_bytes(histogram_layout(*p.data, features));
    return bytes <= LEVEL_HISTOGRAM_BUDGET_BYTES && widest * bytes * 3 / 2 <= LEVEL_HISTOGRAM_BUDGET_BYTES;
}

void build_child_histograms(const BinnedData& data, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint64_t> features,
                            HistogramPool& pool, std::span<const ChildHistograms> splits) {
    std::vector<std::optional<NodeHistogram>*> built;
    std::vector<HistogramJob> jobs;
    stock_histograms(pool, splits.size());  // at most one new histogram a split
    for (const ChildHistograms& s : splits) {
        const uint64_t nl = s.left_rows.size(), nr = s.right_rows.size();
        // Neither child can split; the parent keeps its histogram for the caller to release.
        if (nl < 2 && nr < 2) continue;
        std::optional<NodeHistogram>& small = nl <= nr ? *s.left : *s.right;
        std::optional<NodeHistogram>& large = nl <= nr ? *s.right : *s.left;
        small = histogram_pool_acquire(pool);
        large = std::move(*s.parent);
        // A moved-from optional still holds a value, so without the reset the caller would release
        // this histogram as well.
        s.parent->reset();
        if (std::min(nl, nr) < 2) built.push_back(&small);
        jobs.push_back(HistogramJob{nl <= nr ? s.left_rows : s.right_rows, &*small, &*large, &*large});
    }
    // Releasing must wait for this call, because the subtraction reads each small histogram.
    build_histograms_batch(data, grad, hess, jobs, features);
    // A child with fewer than 2 rows served only the subtraction.
    for (std::optional<NodeHistogram>* h : built) {
        histogram_pool_release(pool, std::move(**h));
        h->reset();
    }
}

}  // namespace korvane
