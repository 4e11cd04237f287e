// The lookahead re-selection as the depth-wise grower runs it. Parallel
// tasks, each with scratch of its own, find the winner's children gain and
// every candidate's one-feature split with a bound on its score. A
// candidate whose bound beats the winner's score has its smaller child
// searched, which with the node's per-bin sums bounds the larger child's
// gain closely; the larger children are searched best bound first, only
// while a bound can still beat the best score found. The candidates are
// then walked in list order exactly as the serial steps walk them, so the
// winner never depends on the thread count and equals the serial steps'
// bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "grow/lookahead.hpp"
#include "grow/lookahead_bounds.hpp"
#include "split/row_sums.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Scratch of one lookahead task: the partitioned copy of the node's rows,
// a child's per-bin sums over the node's candidates, the scan's lists, and
// a block of candidates' sums on the node.
struct LookaheadTaskScratch {
    std::vector<uint32_t> rows;
    RowSums sums;
    std::vector<double> scratch_grad, scratch_hess;
    RowSums block;
};

// One candidate's outcome: its one-feature split, bounds on its score (the
// node's, then its smaller child's), its children's gains and its
// lookahead score (negative infinity while not known: the split does not
// gain or a bound shows it cannot win).
struct LookaheadOutcome {
    SplitCandidate split;
    double bound = 0.0;
    double sibling_bound = 0.0;
    double child_gain[2] = {0.0, 0.0};
    int small_side = 0;    // the child with fewer rows: 0 left, 1 right
    bool children = true;  // false when the split leaves the children gain 0
    // The left child's row count in the candidate's partitioned copy, and
    // the children's sums.
    std::size_t cut = 0;
    double child_G[2] = {0.0, 0.0}, child_H[2] = {0.0, 0.0};
    double score = 0.0;
};

// What the lookahead keeps between nodes of one tree, so that no candidate
// allocates: a scratch per running task and the outcome list.
class LookaheadWorkspace {
public:
    LookaheadTaskScratch& acquire();
    void release(LookaheadTaskScratch& s);
    std::vector<LookaheadOutcome>& outcomes() { return outcomes_; }
    std::vector<ListedRow>& node_rows() { return node_rows_; }
    LookaheadNodeSums& node_sums() { return node_sums_; }
    // Room for `n` open candidates' partitioned copies of the node's rows.
    void reserve_open(std::size_t n) {
        if (open_rows_.size() < n) open_rows_.resize(n);
    }
    std::vector<uint32_t>& open_rows(std::size_t i) { return open_rows_[i]; }
    // Per open candidate and block of columns: a bound on its larger
    // child's gain over the block.
    std::vector<double>& block_bounds() { return block_bounds_; }
    std::vector<uint32_t>& winner_rows() { return winner_rows_; }
    // The lookahead score of the last node's first winner.
    double& first_score() { return first_score_; }
    std::vector<double>& block_gains() { return block_gains_; }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<LookaheadTaskScratch>> all_;
    std::vector<LookaheadTaskScratch*> free_;
    std::vector<LookaheadOutcome> outcomes_;
    // The node's gradients, hessians and g^2 / h, in list order.
    std::vector<ListedRow> node_rows_;
    LookaheadNodeSums node_sums_;
    std::vector<std::vector<uint32_t>> open_rows_;
    std::vector<double> block_bounds_;
    // The winner's partitioned rows, and the children's gains by block of
    // the search running (the winner's, then the open candidates').
    std::vector<uint32_t> winner_rows_;
    std::vector<double> block_gains_;
    double first_score_ = 0.0;
};

// Columns a task searches of the winner's children, or of the node for
// the candidates' own splits: the winner's two children would otherwise be
// the two longest tasks of the region, and a block of candidates reads each
// row's line of the bins once rather than one column per candidate.
inline constexpr std::size_t LOOKAHEAD_BLOCK_COLUMNS = 8;

// Row-feature visits below which one thread takes a node's lookahead: a
// candidate walks its node's rows once per candidate feature, and a region
// costs about as much as 2^16 such visits.
inline constexpr uint64_t LOOKAHEAD_WORK_PER_THREAD = uint64_t{1} << 16;

// Tasks of one round of the larger children's searches: a round's
// candidates are searched together, and the next round's only while their
// bounds can still beat the best score found.
inline constexpr std::size_t LOOKAHEAD_ROUND_TASKS = 8;

// lookahead_children_gain with the children's per-bin sums accumulated for
// all candidates in one pass per child, in `scratch`: the same value.
double lookahead_children_gain_fast(const LookaheadContext& ctx, const SplitCandidate& c,
                                    LookaheadTaskScratch& scratch);

// The lookahead re-selection on up to the pool's threads: `winner` ends as
// lookahead_reselect_naive leaves it. The caller checks the preconditions.
void lookahead_reselect(const LookaheadContext& ctx, SplitCandidate& winner, LookaheadWorkspace& workspace);

}  // namespace korvane
