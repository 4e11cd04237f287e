/*
 * Picks for each leaf with enough rows one lookup layout that its K classes share, or none. The
 * entry function checks the inputs, groups the rows by node and builds one LeafChooser per leaf;
 * choose_leaf then scores every single feature, ranks those with a positive gain and combines only
 * these into pairs and triples. All three kinds are scored by LeafChooser::gain, which sums
 * gradients per cell and class into buffers it reuses from call to call, so one chooser cannot
 * serve two threads at once.
 */
#include "multiclass/shared_leaf_lookups.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "numeric/stable_index_sort.hpp"
#include "tree/rows_by_node.hpp"

namespace korvane {

namespace {

// With this many lookup features or more, only the best few singles enter
// the pairs and triples.
constexpr uint64_t kManyFeatures = 13;
constexpr uint64_t kRankedKeep = 6;
// Hashed pairs get about one cell per this many rows, within these bounds.
constexpr uint64_t kRowsPerHashedCell = 10;
constexpr uint64_t kHashedCellsMin = 8;
constexpr uint64_t kHashedCellsMax = 32;
// Per-cell charges of a single, a pair and a triple.
constexpr double kSingleCost = 1.0, kPairCost = 1.5, kTripleCost = 2.0;

struct Candidate {
    LookupSpec layout;
    double gain = 0.0;
};

// Scores layouts on the rows of one leaf. It keeps references and spans to its inputs, which must
// outlive it.
class LeafChooser {
public:
    LeafChooser(const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
                const SharedLookupSettings& s, std::span<const uint32_t> rows)
        : data_(data), grad_(grad), hess_(hess), s_(s), rows_(rows), k_(s.n_classes) {
        // The score of the leaf as a single cell, G * G / (lambda + H) summed over the classes. It
        // covers all rows of the leaf, including those with missing bins.
        base_ = 0.0;
        for (uint64_t c = 0; c < k_; ++c) {
            double G = 0.0, H = 0.0;
            for (uint32_t r : rows) {
                G += grad[c * data.n_rows + r];
                H += hess[c * data.n_rows + r];
            }
            base_ += G * G / (s.lambda + H);
        }
    }

    // At least 1, because pair and triple divide by these counts.
    uint64_t bins(uint32_t f) const { return std::max<uint64_t>(data_.cll_n_bins[f], 1); }

    // 0.5 (score - base) - cost * gamma * sqrt(m) of a layout, or nothing
    // when fewer than min_cells cells are occupied.
    std::optional<double> gain(const LookupSpec& layout, double cost, uint64_t min_cells) {
        const uint64_t n_cells = layout.n_cells, K = k_, n = data_.n_rows;
        G_.assign(n_cells * K, 0.0);
        H_.assign(n_cells * K, 0.0);
        const uint16_t* a_bins = column(layout.feature);
        const uint16_t* b_bins = layout.feature2 != NO_FEATURE ? column(layout.feature2) : nullptr;
        const uint16_t* c_bins = layout.feature3 != NO_FEATURE ? column(layout.feature3) : nullptr;
        for (uint32_t r : rows_) {
            const uint16_t a = a_bins[r];
            // A row missing any of the layout's features adds to no cell but is still part of
            // base_, so a layout that leaves rows out gets no credit for them.
            if (a == MISSING_BIN) continue;
            uint64_t cell = a;
            if (b_bins) {
                const uint16_t b = b_bins[r];
                if (b == MISSING_BIN) continue;
                if (c_bins) {
                    const uint16_t c = c_bins[r];
                    if (c == MISSING_BIN) continue;
                    // Mixed-radix index: with pair_stride 4 and triple_stride 3, bins 2, 1, 2 give
                    // (2 * 4 + 1) * 3 + 2 = 29.
                    cell = (uint64_t(a) * layout.pair_stride + b) * layout.triple_stride + c;
                } else {
                    // A pair_stride of 0 marks a hashed pair, where different bin pairs can share
                    // a cell: bins 3 and 5 in 20 cells give 776 % 20 = 16.
                    cell = layout.pair_stride != 0 ? uint64_t(a) * layout.pair_stride + b
                                                   : (257 * uint64_t(a) + b) % n_cells;
                }
            }
            // Bins at or past their counts fall in no cell.
            if (cell >= n_cells) continue;
            for (uint64_t c = 0; c < K; ++c) {
                G_[cell * K + c] += grad_[c * n + r];
                H_[cell * K + c] += hess_[c * n + r];
            }
        }
        double score = 0.0;
        uint64_t m = 0;
        for (uint64_t q = 0; q < n_cells; ++q) {
            double total = 0.0;
            for (uint64_t c = 0; c < K; ++c) total += H_[q * K + c];
            // A cell counts as occupied by its hessian summed over all classes; a lighter one adds
            // neither score nor charge.
            if (total < s_.min_child_weight) continue;
            ++m;
            for (uint64_t c = 0; c < K; ++c) score += G_[q * K + c] * G_[q * K + c] / (s_.lambda + H_[q * K + c]);
        }
        if (m < min_cells) return std::nullopt;
        // With score 12, base 4, cost 1.5, gamma 0.5 and 4 occupied cells this is 4 - 1.5 * 0.5 *
        // 2 = 2.5.
        return 0.5 * (score - base_) - cost * s_.gamma * std::sqrt(static_cast<double>(m));
    }

    LookupSpec single(uint32_t f) const {
        LookupSpec l;
        l.n_cells = bins(f);
        l.feature = f;
        return l;
    }

    LookupSpec pair(uint32_t fa, uint32_t fb) const {
        LookupSpec l;
        l.feature = fa;
        l.feature2 = fb;
        const uint64_t ba = bins(fa), bb = bins(fb);
        // Dividing the limit avoids an overflowing product. 16 x 16 bins fit directly in 256
        // cells; for 16 x 17 the quotient is 15, so the pair is hashed.
        if (ba <= SHARED_LOOKUP_DIRECT_MAX_CELLS / bb) {
            l.n_cells = ba * bb;
            l.pair_stride = bb;
        } else {
            // 200 rows give 20 cells, 50 rows are raised to 8 and 1000 rows are cut to 32.
            l.n_cells = std::clamp<uint64_t>(rows_.size() / kRowsPerHashedCell, kHashedCellsMin, kHashedCellsMax);
        }
        return l;
    }

    // Absent when the triple's cells exceed the direct limit.
    std::optional<LookupSpec> triple(uint32_t fa, uint32_t fb, uint32_t fc) const {
        const uint64_t ba = bins(fa), bb = bins(fb), bc = bins(fc);
        const uint64_t limit = SHARED_LOOKUP_DIRECT_MAX_CELLS;
        // The second product is formed only once ba * bb is known to be within the limit, so it
        // cannot wrap around.
        if (ba > limit / bb || ba * bb > limit / bc) return std::nullopt;
        LookupSpec l;
        l.feature = fa;
        l.feature2 = fb;
        l.feature3 = fc;
        l.n_cells = ba * bb * bc;
        l.pair_stride = bb;
        l.triple_stride = bc;
        return l;
    }

private:
    // Bins are stored feature by feature, n_rows entries each.
    const uint16_t* column(uint32_t f) const { return data_.cll_hash_bins.data() + uint64_t(f) * data_.n_rows; }

    const BinnedData& data_;
    std::span<const double> grad_, hess_;
    const SharedLookupSettings& s_;
    std::span<const uint32_t> rows_;
    uint64_t k_;
    double base_ = 0.0;
    std::vector<double> G_, H_;
};

// A strictly better finite gain above the running best (which starts at 0).
void keep_better(std::optional<Candidate>& best, const LookupSpec& layout, std::optional<double> gain) {
    if (!gain || !std::isfinite(*gain)) return;
    // On a tie the earlier candidate stays, which is the one built from better ranked singles.
    if (*gain > (best ? best->gain : 0.0)) best = Candidate{layout, *gain};
}

std::optional<LookupSpec> choose_leaf(LeafChooser& chooser, std::span<const uint32_t> features,
                                      uint64_t n_rows_leaf, uint64_t k) {
    std::vector<Candidate> singles;
    for (uint32_t f : features) {
        const LookupSpec l = chooser.single(f);
        const std::optional<double> g = chooser.gain(l, kSingleCost, 2);
        if (g && std::isfinite(*g) && *g > 0.0) singles.push_back({l, *g});
    }
    // A leaf with fewer than two useful features gets no lookup at all, not even the single one.
    if (singles.size() < 2) return std::nullopt;
    std::vector<uint64_t> rank(singles.size());
    for (uint64_t i = 0; i < rank.size(); ++i) rank[i] = i;
    // A stable sort keeps equal gains in feature order, so the choice is reproducible.
    stable_index_sort(std::span<uint64_t>(rank),
                      [&](uint64_t a, uint64_t b) { return singles[a].gain > singles[b].gain; });
    uint64_t L = rank.size();
    // Depends on how many features were offered, not on how many gained. Six singles make at most
    // 15 pairs and 20 triples, where twelve would make 66 and 220.
    if (features.size() >= kManyFeatures && L > kRankedKeep) L = kRankedKeep;
    auto feature_at = [&](uint64_t i) { return singles[rank[i]].layout.feature; };

    std::optional<Candidate> best_pair, best_triple;
    for (uint64_t i = 0; i < L; ++i)
        for (uint64_t j = i + 1; j < L; ++j) {
            const LookupSpec l = chooser.pair(feature_at(i), feature_at(j));
            keep_better(best_pair, l, chooser.gain(l, kPairCost, 2));
        }
    // Triples need 48 rows for up to 3 classes and 16 per class beyond that, so 80 for 5 classes.
    if (n_rows_leaf >= std::max<uint64_t>(16 * k, 48) && L >= 3)
        for (uint64_t i = 0; i < L; ++i)
            for (uint64_t j = i + 1; j < L; ++j)
                for (uint64_t q = j + 1; q < L; ++q) {
                    const std::optional<LookupSpec> l = chooser.triple(feature_at(i), feature_at(j), feature_at(q));
                    if (l) keep_better(best_triple, *l, chooser.gain(*l, kTripleCost, 3));
                }
    const Candidate& top = singles[rank[0]];
    const double pair_gain = best_pair ? best_pair->gain : 0.0;
    // Each larger layout must strictly beat the smaller ones, so ties go to the simpler layout.
    if (best_triple && best_triple->gain > std::max(top.gain, pair_gain)) return best_triple->layout;
    if (best_pair && best_pair->gain > top.gain) return best_pair->layout;
    return top.layout;
}

}  // namespace

std::vector<std::optional<LookupSpec>> choose_shared_leaf_lookups(
    const DecisionTree& structure, const BinnedData& data, std::span<const uint32_t> rows,
    std::span<const double> class_grad, std::span<const double> class_hess,
    const SharedLookupSettings& settings) {
    const uint64_t N = structure.values.size(), K = settings.n_classes;
    std::vector<std::optional<LookupSpec>> out(N);
    std::vector<uint32_t> features;
    for (uint64_t f = 0; f < data.n_features; ++f)
        if (f < data.cll_is_categorical.size() && data.cll_is_categorical[f] && f < data.cll_n_bins.size() &&
            data.cll_n_bins[f] > 1)
            features.push_back(static_cast<uint32_t>(f));
    if (features.size() < 2) return out;
    // The features were collected in ascending order, so checking the last one's column covers the
    // bins of all of them.
    if (class_grad.size() < K * data.n_rows || class_hess.size() < K * data.n_rows ||
        data.cll_hash_bins.size() < (uint64_t(features.back()) + 1) * data.n_rows)
        throw std::logic_error("shared leaf lookups: gradients or lookup bins shorter than the data");
    const RowsByNode by_node = rows_by_node(structure, data, rows);
    const uint64_t min_rows = std::max<uint64_t>(2 * K, 8);
    for (uint64_t j = 0; j < N; ++j) {
        const std::span<const uint32_t> leaf_rows = by_node.of(j);
        if (structure.split_features[j] != LEAF_FEATURE || leaf_rows.size() < min_rows) continue;
        LeafChooser chooser(data, class_grad, class_hess, settings, leaf_rows);
        out[j] = choose_leaf(chooser, features, leaf_rows.size(), K);
    }
    return out;
}

}  // namespace korvane
