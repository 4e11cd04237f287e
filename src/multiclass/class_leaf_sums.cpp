/*
 * Gathers two independent sets of per-leaf sums in one pass over a tree's sample. An empty grad
 * switches off the leave-one-out set and a null round the guard's set. The output's vectors are
 * resized and zeroed on entry, so one object can serve tree after tree.
 */
#include "multiclass/class_leaf_sums.hpp"

#include <stdexcept>

#include "multiclass/class_labels.hpp"

namespace korvane {

void class_leaf_sums(std::span<const uint32_t> leaf_of, std::span<const uint32_t> sample,
                     std::span<const double> grad, std::span<const double> hess, uint64_t n_nodes,
                     const ClassSumRound* round, uint64_t c, ClassLeafSums& out) {
    const uint64_t n = leaf_of.size();
    const bool loo = !grad.empty();
    if (loo && (grad.size() < n || hess.size() < n))
        throw std::logic_error("class leaf sums: gradients do not cover the rows");
    // A set that is not wanted gets length zero here, so no sums of an earlier tree linger in a
    // reused object.
    out.grad.assign(loo ? n_nodes : 0, 0.0);
    out.hess.assign(loo ? n_nodes : 0, 0.0);
    out.count.assign(loo ? n_nodes : 0, 0);
    out.in_sample.assign(loo ? n : 0, 0);
    const bool guard = round != nullptr;
    out.weight.assign(guard ? n_nodes : 0, 0.0);
    out.part_weight.assign(guard ? 2 * n_nodes : 0, 0.0);
    out.part_wp.assign(guard ? 2 * n_nodes : 0, 0.0);
    out.part_wt.assign(guard ? 2 * n_nodes : 0, 0.0);
    const uint64_t K = guard ? round->targets.n_classes : 1;
    if (guard && (c >= K || round->probs.size() / K < n || round->labels.size() < n))
        throw std::logic_error("class leaf sums: buffers do not cover the rows");
    // Serial, in sample order: a bootstrap repeat adds its sums twice.
    for (uint32_t r : sample) {
        if (r >= n) throw std::logic_error("class leaf sums: row beyond the data");
        const uint32_t leaf = leaf_of[r];
        if (loo) {
            // This is a flag while count is a tally: a row drawn twice has in_sample 1 but adds 2
            // to its leaf's count.
            out.in_sample[r] = 1;
            out.grad[leaf] += grad[r];
            out.hess[leaf] += hess[r];
            out.count[leaf] += 1;
        }
        if (!guard) continue;
        const uint64_t y = class_of_label(round->labels[r]);
        const double rw = class_row_weight(round->targets, y);
        out.weight[leaf] += rw;
        // Leaf 3 keeps its rows of other classes in slot 6 and its rows of class c in slot 7.
        const uint64_t at_part = 2 * uint64_t(leaf) + (y == c ? 1 : 0);
        out.part_weight[at_part] += rw;
        out.part_wp[at_part] += rw * round->probs[uint64_t(r) * K + c];
        // Under label smoothing rows of other classes have a nonzero target too, so both parts
        // need this sum.
        out.part_wt[at_part] += rw * class_target(round->targets, y, c);
    }
}

}  // namespace korvane
