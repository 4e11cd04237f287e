// Categorical lookup leaves: the cell sums of a lookup candidate, how its
// cells are scored and filled, and the search for a node's best one-feature
// lookup that the growers weigh against their best split.
//
// A cell's value is the Newton step of its own rows shrunk toward the
// leaf's value d with prior strength s:
//   (d * s - Hc * (Gc / (lambda + Hc))) / (s + Hc),
// and a cell whose hessian sum stays below min_child_weight keeps d.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// "No feature" in the 64-bit feature fields of the cell sums.
inline constexpr uint64_t NO_CELL_FEATURE = ~uint64_t{0};

// The scored cell sums of one lookup candidate.
struct LookupCellSums {
    std::vector<double> cell_grad;
    std::vector<double> cell_hess;
    double gain = 0.0;
    uint64_t feature = 0;
    uint64_t feature2 = NO_CELL_FEATURE;
    uint64_t feature3 = NO_CELL_FEATURE;
    uint64_t n_cells = 0;        // cell_grad and cell_hess hold at least this many
    uint64_t n_valid_cells = 0;  // cells whose hessian sum reached min_child_weight
    uint64_t pair_stride = 0;    // 0 = hashed or single
    uint64_t triple_stride = 0;
};

// The value of one cell with sums (Gc, Hc) under prior d of strength s.
double lookup_cell_value(double Gc, double Hc, double d, double s, double lambda,
                         double min_child_weight);

// sum Gc^2 / (lambda + Hc) over the cells with Hc >= min_child_weight, and
// the number k of those cells (a NaN Hc fails the test).
struct CellScore {
    double score = 0.0;
    uint64_t k = 0;
};
CellScore score_lookup_cells(std::span<const double> Gc, std::span<const double> Hc, double lambda,
                             double min_child_weight);

// (score - G^2 / (H + lambda)) * 0.5 - size_cost * gamma * sqrt(k).
double lookup_raw_gain(CellScore cells, double G, double H, double lambda, double gamma,
                       double size_cost);

// True when f has lookup bins (a flag past the vector counts as unset).
bool lookup_capable(const BinnedData& data, uint64_t f);

// Adds grad and hess of each row to the cell of its lookup bin of feature f;
// rows with a missing bin or a bin at or past Gc.size() are skipped.
void sum_lookup_cells(const BinnedData& data, uint64_t f, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      std::span<double> Gc, std::span<double> Hc);

// The keep rule of a one-feature search: the candidate (its cells in Gc
// and Hc, scored as `cells` with `gain`) replaces `best` when it is the
// first with gain > 0 or strictly better; it then takes over Gc and Hc
// (whose old contents come back in exchange). NaN never wins.
bool keep_lookup_candidate(std::optional<LookupCellSums>& best, std::vector<double>& Gc,
                           std::vector<double>& Hc, CellScore cells, double gain, uint64_t f);

// The best one-feature categorical lookup over the rows of a leaf with
// sums G, H: for each lookup-capable feature in order, its cells scored by
// the gain rule (k >= 2 cells needed); the first gain > 0 and then any
// strictly greater one is kept. Absent when none is.
std::optional<LookupCellSums> leaf_cat_lookup_sums(const BinnedData& data, std::span<const double> grad,
                                                   std::span<const double> hess,
                                                   std::span<const uint32_t> rows, double G, double H,
                                                   double lambda, double gamma, double min_child_weight);

// The lookup of the sums: n_cells cells by the cell rule with prior d and
// strength s, default d.
CatLookup build_cat_lookup_values(const LookupCellSums& sums, double d, double s, double lambda,
                                  double min_child_weight);

// The lookup a grower gives a node it makes a leaf: the node's best
// one-feature lookup, built on the node's value v with prior strength
// `smooth`, when its gain is strictly greater than max(rival, 0) (a NaN
// rival counts as 0). Nothing when smooth <= 0.
std::optional<CatLookup> grower_lookup_leaf(const BinnedData& data, std::span<const double> grad,
                                            std::span<const double> hess, std::span<const uint32_t> rows,
                                            double G, double H, double v, double lambda, double gamma,
                                            double min_child_weight, double smooth, double rival);

// The cell-rule settings a finished lookup is built with.
struct LookupFillSettings {
    double d = 0.0;
    double s = 0.0;
    double lambda = 0.0;
    double min_child_weight = 0.0;
};

// Builds the lookup of a scored candidate and releases its sums; the gain
// passes through unchanged.
std::pair<CatLookup, double> finish_cat_lookup(const LookupFillSettings& settings,
                                               std::pair<double, LookupCellSums> candidate);

// The prior strength of a lookup's cells: max(smooth, 0), or, when
// `adaptive`, an empirical-Bayes estimate 1 / tau^2 of the between-cell
// variance of the cells' Newton values, clamped to
// [max(0.25 s, 1), min(max(250 s, lo), 5000)].
double eb_lookup_smooth(std::span<const double> Gc, std::span<const double> Hc, bool adaptive,
                        double G, double H, double lambda, double min_child_weight, double smooth);

}  // namespace korvane
