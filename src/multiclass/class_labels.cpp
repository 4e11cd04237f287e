#include "multiclass/class_labels.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/training_checks.hpp"
#include "multiclass/fold_tracks.hpp"
#include "multiclass/ordered_buckets.hpp"
#include "platform/memory_size.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

namespace {
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

uint64_t class_count(std::span<const double> labels) {
    uint64_t largest = 0;
    for (double v : labels) largest = std::max(largest, class_of_label(v));
    return largest == std::numeric_limits<uint64_t>::max() ? largest : largest + 1;
}

uint64_t checked_matrix_entries(uint64_t rows, uint64_t k) {
    const uint64_t limit = std::vector<double>().max_size();
    if (k != 0 && rows > limit / k) throw std::bad_alloc();
    if (k > limit) throw std::bad_alloc();
    return rows * k;
}

uint64_t multiclass_fit_bytes(const KorvaneModel& m, const ClassScoreRows& rows, uint64_t k) {
    // n x K matrices held through the rounds: the margins and their
    // probabilities, the caller's starting margins, the class-major
    // gradients and hessians of multi-output trees, and the score tracks
    // with the margins a round's gradients come from.
    uint64_t held = 2 + (rows.init_score ? 1 : 0) + (m.multi_output_tree ? 2 : 0);
    uint64_t trees_per_class = std::max<uint64_t>(m.n_trees_per_round, 1);
    // A multi-output round copies the gradients and hessians of the rows
    // it splits, all of them at the root.
    uint64_t in_round = m.multi_output_tree ? 2 : 0;
    const bool ordered = ordered_multi_output(m, rows.train);
    if (ordered) {
        const uint64_t buckets = bucket_count(rows.train, m.ordered_n_buckets);
        held = saturating_add(held, saturating_add(buckets, 1));
        trees_per_class = saturating_product(trees_per_class, buckets);
        in_round += 3;  // a bucket's probabilities, gradients and hessians
    } else if (const FoldOrderedDecision fob = fold_ordered_decision(m.fold_ordered, m.multi_output_tree, false,
                                                                     rows.train);
               fob.use_fob) {
        held = saturating_add(held, std::min(fob.fob_f, kMaxFoldTracks) + 2);
    }
    // After the rounds the leaf-split and refinement passes recompute the
    // margins and probabilities beside those of the rounds.
    const uint64_t after = m.n_leaf_splits != 0 || m.n_refine != 0 ? 2 : 0;
    const uint64_t train = saturating_add(held, std::max(in_round, after));
    const uint64_t eval = rows.eval == 0 ? 0 : 1 + (rows.eval_init_score ? 1 : 0);
    uint64_t cells = saturating_add(saturating_product(train, rows.train), saturating_product(eval, rows.eval));
    uint64_t bytes = saturating_product(saturating_product(cells, k), sizeof(double));
    // A round's trees: one per class and tree (none in the rounds of one
    // pair tree), held by the model and, unless each goes there as it is
    // made, by the round first.
    const bool pair_rounds = !m.multi_output_tree && m.n_trees_per_round <= 1 && k >= 2 &&
                             m.multiclass_pair_sequence && !m.honest;
    const uint64_t copies = m.multi_output_tree && !ordered ? 1 : 2;
    if (!pair_rounds)
        bytes = saturating_add(bytes, saturating_product(saturating_product(trees_per_class, k),
                                                         copies * sizeof(DecisionTree)));
    if (m.multi_output_tree && m.multiclass_coupled_leaves && !m.prob_avg && k >= 3)
        bytes = saturating_add(bytes, saturating_product(saturating_product(k, k), sizeof(double)));
    return bytes;
}

void check_multiclass_room(const KorvaneModel& m, std::span<const double> labels, const ClassScoreRows& rows,
                           uint64_t memory_bytes) {
    labels = labels.first(std::min<uint64_t>(rows.train, labels.size()));
    const uint64_t k = class_count(labels);
    if (multiclass_fit_bytes(m, rows, k) <= memory_bytes) return;
    std::size_t row = 0;
    for (std::size_t i = 1; i < labels.size(); ++i)
        if (class_of_label(labels[i]) > class_of_label(labels[row])) row = i;
    const std::string classes =
        k == std::numeric_limits<uint64_t>::max() ? "more than 2^64 - 1" : std::to_string(k);
    // length_error: the Python layer raises it as a MemoryError with its text.
    throw std::length_error("multiclass label " + float_text(labels[row]) + " at row " + std::to_string(row) +
                            " implies " + classes + " classes, whose " + std::to_string(rows.train + rows.eval) +
                            " rows of class scores cannot be held in memory");
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

}  // namespace korvane
