// The small public helpers: subtraction, node sums, one column's
// histogram and accumulation into caller slots.
#include <algorithm>

#include "split/histogram.hpp"
#include "split/histogram_checks.hpp"
#include "split/histogram_columns.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane {

using namespace detail;

namespace {

// The first n slot sums and nm missing sums of every operand, or a fault.
void check_subtraction(const NodeHistogram& parent, const NodeHistogram& child, const NodeHistogram& out,
                       size_t n, size_t nm) {
    // Callers take nm from parent.missing_grad itself, so that list needs no test here. out is
    // only measured, not resized: the caller must size its four lists before subtracting.
    if (parent.grad.size() < n || parent.hess.size() < n || parent.missing_hess.size() < nm ||
        child.grad.size() < n || child.hess.size() < n || out.grad.size() < n || out.hess.size() < n ||
        child.missing_grad.size() < nm || child.missing_hess.size() < nm || out.missing_grad.size() < nm ||
        out.missing_hess.size() < nm)
        internal_fault("subtraction operand shorter than the parent");
}

// Works on the half-open slot range [lo, hi) with no bounds test, so check_subtraction must run
// first. Each slot reads its own operands before it is written, so out may be the same object as
// parent or child.
void subtract_slots(const NodeHistogram& parent, const NodeHistogram& child, NodeHistogram& out, size_t lo,
                    size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
        out.grad[i] = parent.grad[i] - child.grad[i];
        out.hess[i] = parent.hess[i] - child.hess[i];
    }
}

// Runs over the parent's full missing list in both overloads, even when the column_slots one skips
// some columns' slots.
void subtract_missing_sums(const NodeHistogram& parent, const NodeHistogram& child, NodeHistogram& out) {
    for (size_t i = 0; i < parent.missing_grad.size(); ++i) {
        out.missing_grad[i] = parent.missing_grad[i] - child.missing_grad[i];
        out.missing_hess[i] = parent.missing_hess[i] - child.missing_hess[i];
    }
}

}  // namespace

// Takes every slot, used or not. When child holds one side of a split of the parent's rows, out
// becomes the other side's histogram without a pass over its rows, equal to a direct build up to
// rounding.
void subtract_histogram(const NodeHistogram& parent, const NodeHistogram& child,
                        NodeHistogram& out) {
    const size_t n = parent.grad.size();
    check_subtraction(parent, child, out, n, parent.missing_grad.size());
    subtract_slots(parent, child, out, 0, n);
    subtract_missing_sums(parent, child, out);
}

// One count per listed feature, in list order and with duplicates kept, so entry c belongs to the
// c-th listed column. Each feature is checked before its count is read.
std::vector<uint64_t> column_slot_counts(const BinnedData& data, std::span<const uint64_t> features) {
    std::vector<uint64_t> counts;
    counts.reserve(features.size());
    for (uint64_t f : features) {
        check_feature(data, f);
        counts.push_back(feature_slot_count(data, f));
    }
    return counts;
}

// Subtracts just the leading column_slots[c] slots of each column c. The remaining slots of out,
// and columns past the end of column_slots, keep whatever they held, so a reader of out must not
// rely on them unless the caller filled them beforehand.
void subtract_histogram(const NodeHistogram& parent, const NodeHistogram& child, NodeHistogram& out,
                        std::span<const uint64_t> column_slots) {
    const size_t n = parent.grad.size();
    // The layout's slot total has to fit the gradient list, because the loop below turns column
    // starts and spans into raw indexes.
    if (column_slots.size() > parent.n_columns() || parent.layout.slot_total() > n)
        internal_fault("subtraction operand shorter than the parent");
    check_subtraction(parent, child, out, n, parent.missing_grad.size());
    for (size_t c = 0; c < column_slots.size(); ++c) {
        const size_t start = parent.column_start(c);
        // The clamp stops a count from running into the next column: a count of 300 on a span of
        // 256 subtracts 256 slots, a count of 10 subtracts 10.
        subtract_slots(parent, child, out, start, start + std::min<size_t>(column_slots[c], parent.column_span(c)));
    }
    subtract_missing_sums(parent, child, out);
}

// Sums the gradients and hessians of the listed rows; an empty list gives {0, 0}. The additions
// are grouped by position in the list, so reordering the rows can change the last bits of the
// result.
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
        // One comparison of the largest of the four covers them all, and it has to come before the
        // reads below.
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
    // Floating-point addition is not associative, so this grouping is part of the result: another
    // order could give slightly different sums.
    double G = (g0 + g1) + (g2 + g3);
    double H = (h0 + h1) + (h2 + h3);
    // Takes the up to three rows left over. With 10 rows the loop above covers positions 0 to 7
    // and this one adds 8 and 9.
    for (; i < n; ++i) {
        if (rows[i] >= limit) internal_fault("row beyond the gradients");
        G += grad[rows[i]];
        H += hess[rows[i]];
    }
    return {G, H};
}

// Builds one column's histogram straight into the caller's slot lists by running the column group
// code on a group of one. The return value is the gradient and hessian sum of the missing rows,
// which starts at zero.
std::pair<double, double> feature_histogram(uint64_t feature, const BinnedData& data,
                                            std::span<const double> grad,
                                            std::span<const double> hess,
                                            std::span<const uint32_t> rows, double G, double H,
                                            const std::vector<uint8_t>* marks, bool all_rows,
                                            std::span<double> grad_slots,
                                            std::span<double> hess_slots) {
    check_feature(data, feature);
    const uint64_t m = feature_slot_count(data, feature);
    // Longer lists are accepted; shorter ones must fault here, since column_group gets bare
    // pointers without their lengths.
    if (grad_slots.size() < m || hess_slots.size() < m)
        internal_fault("slot lists shorter than the slot count");
    // A row has to exist in the data and in both gradient lists, so the shortest of the three sets
    // the bound.
    const size_t limit = std::min<size_t>({data.n_rows, grad.size(), hess.size()});
    const RowCheck rc = check_rows(rows, data.n_rows, limit);
    if (!rc.in_range) internal_fault("row beyond the data");
    const NodeView view{data, grad, hess, rows, nullptr, all_rows, false, marks, G, H};
    std::pair<double, double> missing;
    // The caller's lists hold this column alone, so its slots begin at 0. The addresses of
    // feature, start and the missing pair stand in for arrays of length one.
    const uint64_t start = 0;
    column_group(view, &feature, 1, grad_slots.data(), hess_slots.data(), &start, &missing.first,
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
    // Just the slots present in both lists take part; the tail of a longer list is left untouched.
    const size_t m = std::min(grad_slots.size(), hess_slots.size());
    // Keeps m and the two extra positions after it within 32 bits, as the kernel takes m as a
    // uint32_t.
    if (m >= 0xFFFFFFFEu) internal_fault("slot list too long");
    const size_t limit = std::min({column.size(), grad.size(), hess.size()});
    if (!check_rows(rows, 0, limit).in_range) internal_fault("row beyond the column");
    // Two pairs more than the caller's slots. With m = 4, slots 0 to 3 are the bins, slot 4
    // carries the missing sums and slot 5 starts at zero and is not copied back.
    GradHess* slots = thread_slots(m + 2);
    for (size_t b = 0; b < m; ++b) slots[b] = GradHess{grad_slots[b], hess_slots[b]};
    slots[m] = GradHess{mg, mh};
    slots[m + 1] = GradHess{0.0, 0.0};
    bool bad = accumulate_kernel<false, false, kWithMissing>(
        column.data(), rows.data(), rows.size(), nullptr, grad.data(), hess.data(), slots,
        static_cast<uint32_t>(m));
    // Raised before the copy back, so partial sums from a bad column do not reach the caller's
    // lists.
    if (bad) internal_fault("bin beyond the slot lists");
    for (size_t b = 0; b < m; ++b) {
        grad_slots[b] = slots[b].g;
        hess_slots[b] = slots[b].h;
    }
    // Includes the incoming mg and mh, because slot m was seeded with them.
    return {slots[m].g, slots[m].h};
}

}  // namespace

// Adds onto what the slots already hold, so the caller zeroes them for a fresh histogram. The
// returned missing pair is dropped.
void accumulate_bins(std::span<const uint16_t> column, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows,
                     std::span<double> grad_slots, std::span<double> hess_slots) {
    accumulate_into<false>(column, grad, hess, rows, grad_slots, hess_slots, 0.0, 0.0);
}

// missing_grad and missing_hess are read as well as written: their incoming values seed the sums,
// so successive calls over separate row lists keep adding up.
void accumulate_bins_with_missing(std::span<const uint16_t> column, std::span<const double> grad,
                                  std::span<const double> hess, std::span<const uint32_t> rows,
                                  std::span<double> grad_slots, std::span<double> hess_slots,
                                  double& missing_grad, double& missing_hess) {
    auto [mg, mh] = accumulate_into<true>(column, grad, hess, rows, grad_slots, hess_slots,
                                          missing_grad, missing_hess);
    // Assigned after accumulate_into has returned, so a fault inside it leaves both references as
    // they were.
    missing_grad = mg;
    missing_hess = mh;
}

}  // namespace korvane
