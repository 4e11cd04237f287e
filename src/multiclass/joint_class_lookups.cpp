/*
 * Fits one table of cell values per class at each leaf, with a single pass over the leaf's rows.
 * Each row is sent to a cell and summed into that cell's gradient, Hessian and trace; cells with
 * enough trace then take a joint step pulled toward the leaf's value. The K tables share one
 * layout, so a cell index found once serves every class.
 */
#include "multiclass/joint_class_lookups.hpp"

#include <algorithm>
#include <stdexcept>

#include "multiclass/class_labels.hpp"
#include "multiclass/joint_class_step.hpp"
#include "tree/rows_by_node.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

bool inside(const BinnedData& data, uint32_t f) { return f == NO_FEATURE || f < data.n_features; }

// The leaf's lookup skeleton: the layout's features and strides with C
// cells, which also routes rows to cells by the evaluator's rule.
CatLookup skeleton(const LookupSpec& layout, uint64_t n_cells, double value) {
    CatLookup lk;
    lk.feature = layout.feature;
    lk.feature2 = layout.feature2;
    lk.feature3 = layout.feature3;
    lk.pair_stride = layout.pair_stride;
    lk.triple_stride = layout.triple_stride;
    // Cells that get no fit of their own answer with the same value as the default.
    lk.bin_values.assign(n_cells, value);
    lk.default_value = value;
    return lk;
}

}  // namespace

std::vector<std::vector<std::optional<CatLookup>>> fit_joint_class_lookups(
    const DecisionTree& structure, std::span<const uint32_t> rows,
    std::span<const std::optional<LookupSpec>> layouts, std::span<const double> joint_values,
    const BinnedData& data, std::span<const double> labels, std::span<const double> probs,
    const JointLookupSettings& settings) {
    const uint64_t K = settings.joint.targets.n_classes, KK = K * K, N = structure.values.size();
    std::vector<std::vector<std::optional<CatLookup>>> out(K, std::vector<std::optional<CatLookup>>(N));
    if (joint_values.size() != N * K || layouts.size() != N || K == 0) return out;
    // Checked up front so that the subspans taken below stay inside probs; r is widened before the
    // + 1, which therefore can't wrap.
    for (uint32_t r : rows)
        if (r >= data.n_rows || r >= labels.size() || (uint64_t(r) + 1) * K > probs.size())
            throw std::logic_error("joint class lookups: row beyond the data");
    const RowsByNode by_node = rows_by_node(structure, data, rows);
    const double sigma = settings.cat_lookup_smooth;
    std::vector<double> G, M, D, x(K);
    std::vector<uint64_t> count;
    for (uint64_t j = 0; j < N; ++j) {
        const std::span<const uint32_t> leaf_rows = by_node.of(j);
        if (structure.split_features[j] != LEAF_FEATURE || !layouts[j] ||
            leaf_rows.size() < std::max<uint64_t>(2 * K, 8))
            continue;
        const LookupSpec& layout = *layouts[j];
        // A layout naming a column outside the data leaves the leaf without lookups instead of
        // throwing.
        if (layout.feature >= data.n_features || !inside(data, layout.feature2) || !inside(data, layout.feature3))
            continue;
        const uint64_t C = std::max<uint64_t>(layout.n_cells, 1);
        const CatLookup cells = skeleton(layout, C, 0.0);
        count.assign(C, 0);
        G.assign(C * K, 0.0);
        M.assign(C * KK, 0.0);
        D.assign(C, 0.0);
        for (uint32_t r : leaf_rows) {
            uint64_t q = 0;
            // Rows without a cell enter no sum, though they did count toward the minimum leaf size
            // above.
            if (!categorical_lookup_cell(cells, data.cll_hash_bins, data.n_rows, r, q) || q >= C) continue;
            ++count[q];
            D[q] += add_softmax_row(settings.joint.targets, probs.subspan(uint64_t(r) * K, K),
                                    class_of_label(labels[r]), std::span<double>(G).subspan(q * K, K),
                                    std::span<double>(M).subspan(q * KK, KK));
        }
        uint64_t usable = 0;
        for (uint64_t q = 0; q < C; ++q) usable += D[q] >= settings.min_child_weight;
        if (usable < 2) continue;
        for (uint64_t c = 0; c < K; ++c) out[c][j] = skeleton(layout, C, joint_values[j * K + c]);
        for (uint64_t q = 0; q < C; ++q) {
            // The negated >= also refuses a NaN trace, in step with the count of usable cells.
            if (!(D[q] >= settings.min_child_weight)) continue;
            joint_newton_step(std::span<const double>(G).subspan(q * K, K),
                              std::span<const double>(M).subspan(q * KK, KK), count[q], settings.joint.lambda,
                              settings.joint.newton_decrement_cap, x);
            // Shrunk toward the leaf's joint value J_c with strength sigma.
            for (uint64_t c = 0; c < K; ++c) {
                const double J = joint_values[j * K + c];
                // With sigma = 10, J = 0.2, D = 30 and x = 0.6 the cell gets (2 + 18) / 40 = 0.5;
                // a larger trace moves it closer to its own step.
                out[c][j]->bin_values[q] = (sigma * J + D[q] * x[c]) / (sigma + D[q]);
            }
        }
    }
    return out;
}

}  // namespace korvane
