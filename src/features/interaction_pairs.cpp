/*
 * Ranks pairs of columns and cuts the rankings down to short lists. One ranking counts how often
 * two features split directly above one another in given trees; the other measures how much better
 * the product of two columns correlates with the target than either column alone. Both are sorted
 * by the same rule, with ties settled by column index, so equal scores cannot reorder the result.
 * The two selection functions take entries from the front and therefore rely on lists sorted best
 * first.
 */
#include "features/interaction_pairs.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "numeric/row_weights.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// Score order of two pairs; NaN or equal scores fall through to the indices.
bool scored_before(const ScoredPair& l, const ScoredPair& r) {
    if (l.score > r.score) return true;
    if (l.score < r.score) return false;
    return l.a != r.a ? l.a < r.a : l.b < r.b;
}

// Pearson sums of one half of the rows (start 0: even rows, 1: odd rows),
// each row weighing w (1 without sample weights, where w * v is v itself).
struct HalfSums {
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    uint64_t rows = 0;
    void add(double xv, double yv, double w) {
        ++rows;
        n += w;
        sx += w * xv;
        sy += w * yv;
        sxx += w * xv * xv;
        syy += w * yv * yv;
        sxy += w * xv * yv;
    }
    double correlation() const {
        // Too few rows count as no correlation, which later rejects the pair, since both halves
        // must be nonzero.
        if (rows < 8) return 0.0;
        // Rounding can push a variance slightly below zero; the floor keeps the square roots real.
        const double vx = std::max(sxx - sx * sx / n, 0.0), vy = std::max(syy - sy * sy / n, 0.0);
        // Written as negated comparisons so that a NaN variance is turned away along with a nearly
        // constant column.
        if (!(vx > 1e-24) || !(vy > 1e-24)) return 0.0;
        // Two separate roots avoid the overflow of vx * vy, for example when both are 1e200.
        return (sxy - sx * sy / n) / (std::sqrt(vx) * std::sqrt(vy));
    }
};

// Even-row and odd-row correlations of value(r) with y, over the rows where
// both are finite and the weight positive.
template <class Value>
std::pair<double, double> half_correlations(std::span<const double> y, std::span<const double> weights,
                                            uint64_t n_rows, Value value) {
    HalfSums half[2];
    for (uint64_t r = 0; r < n_rows; ++r) {
        const double w = row_weight(weights, r);
        // Skipped before the row is counted, so rows of weight 0 do not help a half reach its
        // minimum of 8.
        if (w == 0.0) continue;
        const double v = value(r);
        if (std::isfinite(v) && std::isfinite(y[r])) half[r & 1].add(v, y[r], w);
    }
    return {half[0].correlation(), half[1].correlation()};
}

// The match depends on order: (2, 5) and (5, 2) are different entries.
bool contains(const U64PairList& list, uint64_t a, uint64_t b) {
    return std::find(list.begin(), list.end(), U64Pair{a, b}) != list.end();
}

}  // namespace

void sort_scored_pairs(std::vector<ScoredPair>& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), scored_before);
}

TreePairStats tree_pair_statistics(std::span<const DecisionTree> trees, uint64_t n_columns) {
    TreePairStats s;
    s.split_counts.assign(n_columns, 0);
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    std::vector<std::pair<uint64_t, uint32_t>> stack;  // (node, parent's split feature)
    for (const DecisionTree& t : trees) {
        // Split counts run over the whole node array, while the pairs below come from a walk that
        // starts at the root.
        for (uint32_t f : t.split_features)
            if (f != LEAF_FEATURE && f < n_columns) ++s.split_counts[f];
        // LEAF_FEATURE as the parent marks the root, which has no split above it.
        stack.assign(1, {0, LEAF_FEATURE});
        while (!stack.empty()) {
            const auto [node, parent] = stack.back();
            stack.pop_back();
            if (node >= t.split_features.size() || node >= t.left_children.size() ||
                node >= t.right_children.size())
                continue;
            const uint32_t f = t.split_features[node];
            if (f == LEAF_FEATURE) continue;
            // A root on feature 4 with children on 2 and 4 adds the edge (2, 4) once; the child
            // that repeats feature 4 adds none. Putting the smaller index first makes both nesting
            // orders count for the same pair.
            if (parent != LEAF_FEATURE && parent != f && parent < n_columns && f < n_columns)
                edges.emplace_back(std::min<uint64_t>(parent, f), std::max<uint64_t>(parent, f));
            stack.emplace_back(t.right_children[node], f);
            stack.emplace_back(t.left_children[node], f);
        }
    }
    // Sorted edges give the summed weight of each pair in index order.
    std::sort(edges.begin(), edges.end());
    for (const auto& e : edges) {
        // Equal edges are adjacent after the sort, so comparing with the last entry is enough: (1,
        // 3), (1, 3), (2, 5) become weights 2 and 1.
        if (s.pair_weights.empty() || s.pair_weights.back().a != e.first || s.pair_weights.back().b != e.second)
            s.pair_weights.push_back({e.first, e.second, 0.0});
        s.pair_weights.back().score += 1.0;
    }
    return s;
}

std::vector<ScoredPair> score_tree_pairs(const TreePairStats& stats, std::span<const uint64_t> candidates) {
    // Binary search requires `candidates` in ascending order.
    auto in = [&](uint64_t f) { return std::binary_search(candidates.begin(), candidates.end(), f); };
    auto count = [&](uint64_t f) { return f < stats.split_counts.size() ? double(stats.split_counts[f]) : 0.0; };
    std::vector<ScoredPair> out;
    // A pair seen 3 times whose features split 4 and 9 times scores 3 * sqrt(36) = 18.
    for (const ScoredPair& w : stats.pair_weights)
        if (in(w.a) && in(w.b)) out.push_back({w.a, w.b, w.score * std::sqrt(count(w.a) * count(w.b))});
    sort_scored_pairs(out);
    return out;
}

std::vector<ScoredPair> correlation_screen(std::span<const double> x, std::span<const double> y,
                                           uint64_t n_rows, uint64_t n_features,
                                           std::span<const uint64_t> candidates, std::span<const double> weights) {
    const uint64_t p = candidates.size();
    // The upper limit bounds the work at 8128 pairs, and 64 rows give each half 32 before any are
    // skipped.
    if (p < 2 || p > 128 || n_rows < 64) return {};
    // The candidate columns gathered once: each pair then reads two
    // contiguous columns instead of striding through the rows.
    std::vector<std::vector<double>> cols = platform::parallel_collect(p, [&](std::size_t i) {
        std::vector<double> c(n_rows);
        for (uint64_t r = 0; r < n_rows; ++r) c[r] = x[r * n_features + candidates[i]];
        return c;
    });
    // Each column's own correlations are the baseline a product has to beat, computed once instead
    // of once per pair.
    const std::vector<std::pair<double, double>> single = platform::parallel_collect(
        p, [&](std::size_t i) { return half_correlations(y, weights, n_rows, [&](uint64_t r) { return cols[i][r]; }); });
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (uint64_t i = 0; i < p; ++i)
        for (uint64_t j = i + 1; j < p; ++j) pairs.emplace_back(i, j);
    const std::vector<double> scores = platform::parallel_collect(pairs.size(), [&](std::size_t k) {
        const auto [i, j] = pairs[k];
        const double* a = cols[i].data();
        const double* b = cols[j].data();
        // A row takes part when both factors are finite and so is the product.
        const auto [re, ro] = half_correlations(y, weights, n_rows, [&](uint64_t r) {
            // NAN makes half_correlations skip the row.
            return std::isfinite(a[r]) && std::isfinite(b[r]) ? a[r] * b[r] : NAN;
        });
        // The correlations must have the same sign in both halves; a zero or NaN in either one
        // fails as well.
        if (!(re * ro > 0.0)) return 0.0;
        // The weaker half decides. With correlations 0.30 and 0.26 against best singles of 0.20
        // and 0.22, the gains are 0.10 and 0.04, so the lift is 0.04 and the score 0.5 * 0.56 *
        // 0.04 = 0.0112.
        const double lift = std::min(std::fabs(re) - std::max(std::fabs(single[i].first), std::fabs(single[j].first)),
                                     std::fabs(ro) - std::max(std::fabs(single[i].second), std::fabs(single[j].second)));
        if (!(lift > 0.025)) return 0.0;
        return 0.5 * (std::fabs(re) + std::fabs(ro)) * lift;
    });
    std::vector<ScoredPair> out;
    // Pairs hold positions within `candidates` up to here and are translated to feature indices on
    // output.
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (std::isfinite(scores[k]) && scores[k] > 0.0)
            out.push_back({candidates[pairs[k].first], candidates[pairs[k].second], scores[k]});
    sort_scored_pairs(out);
    return out;
}

U64PairList merge_numeric_pairs(std::span<const ScoredPair> screen, std::span<const ScoredPair> scored,
                                uint64_t k) {
    U64PairList out;
    // The screen may fill about half the places: 2 for k = 5, and 1 for k = 1. For k = 0 this is
    // still 1, but the size test in the loop keeps the list empty.
    const uint64_t looked_at = std::min<uint64_t>(std::max<uint64_t>(k / 2, 1), screen.size());
    for (uint64_t i = 0; i < looked_at && out.size() < k; ++i)
        if (!contains(out, screen[i].a, screen[i].b)) out.emplace_back(screen[i].a, screen[i].b);
    // Tree-scored pairs take the remaining places. If they run out, the list stays shorter than k,
    // as the screen is not consulted again.
    for (const ScoredPair& s : scored) {
        if (out.size() >= k) break;
        if (!contains(out, s.a, s.b)) out.emplace_back(s.a, s.b);
    }
    return out;
}

U64PairList pick_categorical_pairs(std::span<const ScoredPair> scored, uint64_t k) {
    // Hash columns are wide categorical columns: never more than 8.
    const uint64_t n = std::min<uint64_t>({k, scored.size(), 8});
    U64PairList out;
    for (uint64_t i = 0; i < n; ++i) out.emplace_back(scored[i].a, scored[i].b);
    return out;
}

}  // namespace korvane
