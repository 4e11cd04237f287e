#include "tree/score_update.hpp"

#include "platform/parallel.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Updates below these row counts run on the calling thread; the pool only
// pays off once every worker gets a few thousand rows.
constexpr uint64_t SERIAL_BELOW = 4096;
constexpr uint64_t CACHED_SERIAL_BELOW = 8192;
// Fixed chunk sizes, so chunk boundaries never depend on the thread count.
// A chunk of 1024 rows is several microseconds of walking: large enough to
// hide the scheduling cost, small enough to balance 8 workers on 1e5 rows.
constexpr uint64_t CHUNK_ROWS = 1024;
constexpr uint64_t CACHED_CHUNK_ROWS = 2048;

constexpr uint32_t NO_CACHED_LEAF = 0xFFFFFFFFu;

template <class Value>
void update_scores(std::span<double> scores, double scale, uint64_t serial_below, uint64_t chunk,
                   const Value& value) {
    auto run = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) scores[i] = scores[i] + scale * value(i);
    };
    if (scores.size() < serial_below)
        run(0, scores.size());
    else
        platform::parallel_for(0, scores.size(), chunk, run);
}

bool has_cat_lookup(const DecisionTree& t) {
    for (const auto& lk : t.cat_lookups)
        if (lk) return true;
    return false;
}

// The common tree: the output is the leaf value. Leaf-pair and quadratic
// terms are deliberately not part of this test.
bool takes_fast_path(const DecisionTree& t) { return t.ramp_slopes.empty() && !has_cat_lookup(t); }

// values[leaf] per row, with the walk chosen once per tree.
template <detail::WalkKind Kind>
void update_leaf_values(const DecisionTree& t, const BinnedData& binned, std::span<double> scores,
                        double scale) {
    const uint16_t* bins = binned.bin_indices.data();
    const uint64_t stride = binned.n_rows;
    const double* values = t.values.data();
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        return values[detail::walk_to_leaf<Kind>(t, bins, stride, i, NAN)];
    });
}

}  // namespace

void add_tree_predictions_binned(const DecisionTree& t, const BinnedData& binned,
                                 std::span<double> scores, double scale) {
    if (!takes_fast_path(t)) {
        update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS,
                      [&](std::size_t i) { return tree_value_binned(t, binned, i); });
    } else if (tree_is_plain(t)) {
        update_leaf_values<detail::WalkKind::Plain>(t, binned, scores, scale);
    } else {
        update_leaf_values<detail::WalkKind::Full>(t, binned, scores, scale);
    }
}

void add_tree_predictions_cached(const DecisionTree& t, const BinnedData& binned,
                                 std::span<const uint32_t> leaf_cache, std::span<double> scores,
                                 double scale) {
    if (!takes_fast_path(t) || leaf_cache.size() != scores.size()) {
        add_tree_predictions_binned(t, binned, scores, scale);
        return;
    }
    update_scores(scores, scale, CACHED_SERIAL_BELOW, CACHED_CHUNK_ROWS, [&](std::size_t i) {
        uint64_t leaf = leaf_cache[i] != NO_CACHED_LEAF ? leaf_cache[i] : find_leaf_binned(t, binned, i);
        return t.values[leaf];
    });
}

void add_tree_predictions_bin_matrix(const DecisionTree& t, std::span<const uint16_t> bins,
                                     uint64_t stride, std::span<double> scores,
                                     std::span<const uint16_t> lookup_bins, double scale) {
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        return tree_value_bin_matrix(t, bins, stride, i, lookup_bins);
    });
}

void add_tree_predictions_bin_matrix_scored(const DecisionTree& t,
                                            std::span<const uint16_t> bins, uint64_t stride,
                                            std::span<double> scores,
                                            std::span<const uint16_t> lookup_bins, double scale) {
    // Each row reads only its own score, before its own update.
    update_scores(scores, scale, SERIAL_BELOW, CHUNK_ROWS, [&](std::size_t i) {
        return tree_value_bin_matrix_scored(t, bins, stride, i, lookup_bins, scores[i]);
    });
}

void add_tree_predictions_loo(const DecisionTree& t, const BinnedData& binned,
                              std::span<double> scores, std::span<const double> grad,
                              std::span<const double> hess, double scale, double lambda, double c,
                              std::span<const uint32_t> rows) {
    const std::size_t n_nodes = t.split_features.size();
    std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0);
    std::vector<uint32_t> count(n_nodes, 0);
    std::vector<uint8_t> in_subset(scores.size(), 0);
    for (uint32_t r : rows) {
        if (r >= scores.size()) continue;  // not a row of these scores
        uint64_t leaf = find_leaf_binned(t, binned, r);
        G[leaf] += grad[r];
        H[leaf] += hess[r];
        count[leaf] += 1;
        in_subset[r] = 1;
    }
    const bool extras = !t.ramp_slopes.empty() || has_cat_lookup(t);
    for (std::size_t i = 0; i < scores.size(); ++i) {
        uint64_t leaf = find_leaf_binned(t, binned, i);
        double v = t.values[leaf];
        if (in_subset[i] && count[leaf] >= 2) {
            // Newton value of the leaf without row i: -(G - g_i) / (lambda + (H - h_i)).
            double d = lambda + (H[leaf] - hess[i]);
            if (d > 1e-10) {
                v = -(G[leaf] - grad[i]) / d;
                if (c > 0.0) {
                    double k = static_cast<double>(count[leaf]);
                    v = ((k - 1.0) / (c + (k - 1.0))) * v;
                }
            }
        }
        double extra = 0.0;
        if (extras) {
            const auto& lk = t.cat_lookups[leaf];
            if (lk)
                extra = cat_lookup_value_binned(*lk, binned.bin_indices, binned.cll_hash_bins,
                                                binned.n_rows, i) -
                        t.values[leaf];
            else
                extra = eval_leaf_terms(t, leaf, binned.bin_indices.data(),
                                        binned.bin_indices.size(), binned.n_rows, i);
        }
        scores[i] = scores[i] + scale * (v + extra);
    }
}

bool convert_score_column_splits(DecisionTree& t, uint32_t score_column,
                                 std::span<const double> edges) {
    bool changed = false;
    // The two marker values are never columns; matching them would rewrite
    // leaves or converted nodes.
    if (score_column == LEAF_FEATURE || score_column == SCORE_SPLIT_FEATURE) return false;
    for (std::size_t n = 0; n < t.split_features.size(); ++n) {
        if (t.split_features[n] != score_column) continue;
        if (t.is_oblique_split[n] || t.is_cat_split[n]) continue;
        if (n < t.cat_pair_feat2.size() && t.cat_pair_feat2[n] != NO_FEATURE) continue;
        if (t.split_bins[n] >= edges.size()) continue;
        t.split_features[n] = SCORE_SPLIT_FEATURE;
        t.oblique_thresholds[n] = static_cast<float>(edges[t.split_bins[n]]);
        changed = true;
    }
    return changed;
}

}  // namespace korvane
