/*
 * Checks that the model's derived-feature tables fit the width of the raw rows, then appends the
 * derived columns to each row. The target-statistic and fold-evidence columns are computed first,
 * each over all rows, while products and hashes are computed row by row as the output is filled.
 * The fill order (raw values, products, hashes, statistics) is the column layout callers index
 * into, so the steps cannot be swapped freely.
 */
#include "features/predict_features.hpp"

#include <stdexcept>
#include <string>

#include "features/categorical_stats.hpp"
#include "features/fold_evidence.hpp"
#include "features/interaction_values.hpp"
#include "platform/parallel.hpp"
#include "platform/phase_timers.hpp"

namespace korvane {

namespace {

// Rows per widening task, and the row count below which one thread widens
// alone (a task costs more than a few thousand short rows).
constexpr std::size_t WIDEN_CHUNK_ROWS = 4096;
constexpr std::size_t WIDEN_SERIAL_BELOW = 8192;

// Reports the larger index of the first bad pair, which is certain to be out of range: with c = 5
// the pair (2, 7) names column 7. An empty table passes.
void require_pairs_within(const U64PairList& pairs, uint64_t c, const char* table) {
    for (const U64Pair& p : pairs)
        if (p.first >= c || p.second >= c)
            throw std::invalid_argument(std::string(table) + " names column " +
                                        std::to_string(std::max(p.first, p.second)) +
                                        " but the rows have " + std::to_string(c) + " columns");
}

template <class Tuples>
void require_tuples_within(const Tuples& tuples, uint64_t c, const char* table) {
    for (const auto& t : tuples)
        for (uint64_t col : t)
            if (col >= c)
                throw std::invalid_argument(std::string(table) + " names column " + std::to_string(col) +
                                            " but the rows have " + std::to_string(c) + " columns");
}

}  // namespace

uint64_t derived_column_count(const KorvaneModel& m) {
    return m.numeric_interaction_pairs.size() + m.categorical_interaction_pairs.size() +
           ordered_ctr_column_count(m) + cfe_column_count(m) + cfe_residual_column_count(m);
}

bool has_derived_feature_tables(const KorvaneModel& m) {
    return !m.numeric_interaction_pairs.empty() || !m.categorical_interaction_pairs.empty() ||
           !m.ordered_ctr_features.empty() || !m.ordered_ctr_pair_features.empty() ||
           !m.ordered_ctr_triple_features.empty() || !m.cfe_tuples.empty() ||
           !m.cfe_resid_tables.empty();
}

WidenedRows build_predict_features(const KorvaneModel& model, std::span<const double> x,
                                   uint64_t n_rows, uint64_t c) {
    const platform::PhaseTimer timer(platform::Phase::widening);
    const auto& products = model.numeric_interaction_pairs;
    const auto& hashes = model.categorical_interaction_pairs;
    require_pairs_within(products, c, "numeric_interaction_pairs");
    require_pairs_within(hashes, c, "categorical_interaction_pairs");
    // The single columns are wrapped as one tuple so that the tuple check covers them too.
    require_tuples_within(std::vector<U64List>{model.ordered_ctr_features}, c, "ordered_ctr_features");
    require_pairs_within(model.ordered_ctr_pair_features, c, "ordered_ctr_pair_features");
    require_tuples_within(model.ordered_ctr_triple_features, c, "ordered_ctr_triple_features");
    require_tuples_within(model.cfe_tuples, c, "cfe_tuples");
    DerivedColumns stats = apply_ordered_ctr(model, x, n_rows, c);
    // Elements of a braced list are const, so each result is copied into a local whose columns can
    // then be moved out. The list is evaluated left to right, which puts the fold-evidence columns
    // before the residual ones.
    for (DerivedColumns more : {apply_cfe(model, x, n_rows, c), apply_cfe_residual(model, x, n_rows, c)})
        for (auto& column : more) stats.push_back(std::move(column));

    WidenedRows out;
    out.width = c + products.size() + hashes.size() + stats.size();
    if (out.width == c) {
        out.values.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n_rows * c));
        return out;
    }
    // One allocation, left unset; rows are filled in fixed chunks, each
    // writing its own slice (and touching its own pages first).
    out.values.resize(n_rows * out.width);
    platform::parallel_for_sized(n_rows, WIDEN_SERIAL_BELOW, WIDEN_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
            const double* row = x.data() + r * c;
            // With c = 3, two products, one hash and one statistic the width is 7: row 2 starts at
            // offset 14, its products land at 17 and 18, its hash at 19 and its statistic at 20.
            double* dst = out.values.data() + r * out.width;
            for (uint64_t f = 0; f < c; ++f) *dst++ = row[f];
            for (const U64Pair& p : products) *dst++ = interaction_product(row[p.first], row[p.second]);
            for (const U64Pair& p : hashes) *dst++ = interaction_hash(row[p.first], row[p.second]);
            // The statistics are stored by column, so the row number picks the value inside each
            // one.
            for (const auto& column : stats) *dst++ = column[r];
        }
    });
    return out;
}

}  // namespace korvane
