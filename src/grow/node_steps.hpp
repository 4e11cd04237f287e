// The per-node steps every grower shares: the node value, the floored
// minimum child weight, the candidate list of a tree, the largest slot
// count, the colsample_bylevel sample size and the in-place row partition.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Node value: -T(G) / (H + (lambda + lambda / sqrt(max(n, 1)))); small
// nodes get a larger effective lambda. `poisson`: G and H are the Poisson
// loss's, and an upward step is poisson_leaf_value's minimum at the same
// effective lambda (a Newton step from far below the counts overshoots by
// the counts over the mean).
double node_value(double G, double H, uint64_t n, double lambda, double l1, bool poisson = false);

// The least hessian sum a child of a split must hold, whatever
// min_child_weight says: a child lighter than it carries no reliable step.
inline constexpr double MIN_CHILD_WEIGHT_FLOOR = 1e-10;

// max(min_child_weight, MIN_CHILD_WEIGHT_FLOOR); NaN gives the floor.
double floored_min_child_weight(double min_child_weight);

// Every feature below the data's count whose mask entry is 1, ascending.
// Throws std::logic_error when the mask is shorter than the feature count.
std::vector<uint64_t> masked_features(const BinnedData& data, std::span<const uint8_t> mask);

// The largest slot count over all features of the data; 1 without features.
uint64_t largest_slot_count(const BinnedData& data);

// Features each node scans under colsample_bylevel in the depth-wise
// growers: 0 = all of them, else max(1, trunc(c * n)).
uint64_t level_sample_size(double colsample_bylevel, std::size_t n_candidates);

// Moves the rows that go left under `w` to the front of `rows`, keeping
// their order (a swap sweep: the right side's order follows from the
// swaps). Returns the number of left rows.
uint64_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& w, const BinnedData& data);

// partition_rows in two steps, so the first can run in pieces on several
// threads: the side of each row of `rows` (bit q % 64 of word q / 64 set if
// row q goes left; the last word's bits past the end clear), then the
// sweep's swaps from those bits. Pieces of the first step start at
// multiples of 64. The sweep's swaps move a row only once the sweep has
// reached it, so sides found before any swap are the ones it would find.
void split_sides(std::span<const uint32_t> rows, const SplitCandidate& w, const BinnedData& data,
                 uint64_t* bits);
uint64_t swap_by_sides(std::span<uint32_t> rows, const uint64_t* bits);
// swap_by_sides in stages: the swaps of rows [begin, end) of `rows` (begin a
// multiple of 64) with the right block's front at `front`, as the sweep
// makes them once it has passed the rows before begin; returns the new
// front. Stages over consecutive ranges from 0 make swap_by_sides' swaps.
// The swaps may claim lines of rows up to `claim_end` (at least end) for
// writing ahead: rows whose sides are found.
uint64_t swap_by_sides_range(std::span<uint32_t> rows, const uint64_t* bits, uint64_t begin, uint64_t end,
                             uint64_t front, uint64_t claim_end = 0);

// Throws std::logic_error when a row id lies outside grad, hess or the data.
void check_row_ids(std::span<const uint32_t> rows, std::span<const double> grad,
                   std::span<const double> hess, const BinnedData& data);

// The sums of a tree's root and whether its rows list their own positions
// (rows[i] == i: every row of the data, in order).
struct CopiedRows {
    double grad_sum = 0.0;
    double hess_sum = 0.0;
    bool lists_positions = false;
};

// node_sums(grad, hess, rows), bit for bit, while `rows` is copied into
// `copy` (as long as rows): a tree's root, whose sums and working copy of the
// rows would otherwise be two serial stretches. On a long list the gradient
// sum and the hessian sum are each a task of their own, beside the copy:
// each keeps node_sums's four partial sums in its order, and a partial
// sum's chain of additions cannot be split without changing its rounding.
// Every id is checked on the way, as check_row_ids would: throws
// std::logic_error when one lies outside grad, hess or the data's
// `data_rows` rows.
CopiedRows copy_rows_with_sums(std::span<const double> grad, std::span<const double> hess,
                               std::span<const uint32_t> rows, uint64_t data_rows, std::span<uint32_t> copy);

// Whether copy_rows_with_sums splits a list of `n` rows into tasks (the sums
// beside the copy) on this thread's pool; a shorter list runs inline.
bool copy_runs_side_by_side(std::size_t n);

// copy_rows_with_sums's tasks, to run beside other work that needs neither
// the sums nor the copy (a tree's root histogram, read from `rows`): the
// gradient sum, the hessian sum and the copy's chunks, the sums first.
// result() once every task has run gives what copy_rows_with_sums returns,
// bit for bit; a task throws std::logic_error, before using it, on an id
// copy_rows_with_sums refuses.
class RootSumTasks {
public:
    RootSumTasks(std::span<const double> grad, std::span<const double> hess, std::span<const uint32_t> rows,
                 uint64_t data_rows, std::span<uint32_t> copy);
    RootSumTasks(const RootSumTasks&) = delete;
    RootSumTasks& operator=(const RootSumTasks&) = delete;

    std::size_t count() const;
    void run(std::size_t task);
    CopiedRows result() const;

private:
    std::span<const double> grad_, hess_;
    std::span<const uint32_t> rows_;
    std::span<uint32_t> copy_;
    std::size_t limit_;
    double G_ = 0.0, H_ = 0.0;
    std::atomic<uint32_t> differ_{0};
};

// Where one tree's growth spent its time (seconds), for benchmarks.
struct GrowProfile {
    double histograms = 0.0;   // building and subtracting node histograms
    double split_search = 0.0; // feature searches and the gain adjustment
    double partition = 0.0;    // partitioning rows and child sums
    double row_copy = 0.0;     // compact copies of a tree's rows
};

// Adds the scope's wall time to *acc (nothing when acc is null); the
// growers' optional profiles for benchmarks.
class ScopedTimer {
public:
    explicit ScopedTimer(double* acc) : acc_(acc) {
        if (acc_) t0_ = std::chrono::steady_clock::now();
    }
    ~ScopedTimer() {
        if (acc_)
            *acc_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    double* acc_;
    std::chrono::steady_clock::time_point t0_;
};

}  // namespace korvane
