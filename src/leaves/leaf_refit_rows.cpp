/*
 * Groups rows by leaf and translates between a leaf's slope slots and the features fitted for
 * them. leaf_slot_features picks the usable features, and slopes_to_slots puts the slopes fitted
 * on such a list back into slot positions.
 */
#include "leaves/leaf_refit_rows.hpp"

namespace korvane {

bool in_tree_sample(const std::vector<uint64_t>* bits, uint32_t r) {
    return bits != nullptr && r / 64 < bits->size() && (((*bits)[r / 64] >> (r % 64)) & 1u);
}

void rows_by_leaf(std::span<const uint32_t> leaf_of, uint64_t n_nodes, std::vector<uint64_t>& start,
                  std::vector<uint32_t>& order) {
    // A counting sort: leaves 1, 0, 1 over two nodes give start 0, 1, 3 and order 1, 0, 2. Every
    // entry of leaf_of must be below n_nodes, as it indexes start directly.
    start.assign(n_nodes + 1, 0);
    for (uint32_t leaf : leaf_of) ++start[leaf + 1];
    for (uint64_t v = 0; v < n_nodes; ++v) start[v + 1] += start[v];
    order.resize(leaf_of.size());
    // The cursors are a copy because start must still hold the block boundaries on return.
    std::vector<uint64_t> next(start.begin(), start.end() - 1);
    for (std::size_t r = 0; r < leaf_of.size(); ++r) order[next[leaf_of[r]]++] = static_cast<uint32_t>(r);
}

std::vector<uint32_t> leaf_slot_features(const DecisionTree& t, const BinnedData& b, uint64_t v) {
    std::vector<uint32_t> f;
    for (uint64_t j = 0; j < t.ramp_k; ++j) {
        const uint64_t i = v * t.ramp_k + j;
        if (i >= t.ramp_features.size()) break;
        const uint32_t feature = t.ramp_features[i];
        if (feature == NO_FEATURE || feature >= b.n_features) continue;
        if (feature < b.is_categorical.size() && b.is_categorical[feature]) continue;
        f.push_back(feature);
    }
    return f;
}

void slopes_to_slots(const DecisionTree& t, uint64_t v, std::span<const uint32_t> features,
                     std::span<const double> slopes, std::span<double> candidate) {
    // The candidate's length doubles as the row stride in ramp_features, so it must equal ramp_k.
    const uint64_t k = candidate.size();
    for (std::size_t j = 0; j < slopes.size(); ++j)
        for (uint64_t s = 0; s < k && v * k + s < t.ramp_features.size(); ++s)
            if (t.ramp_features[v * k + s] == features[j]) {
                candidate[s] = slopes[j];
                break;
            }
}

}  // namespace korvane
