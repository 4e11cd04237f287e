// Whether the floor on a child's hessian sum (MIN_CHILD_WEIGHT_FLOOR, which
// holds even at min_child_weight=0) forbids every split of a fit: when the
// hessian sum of all the rows is below twice the floor, no split can give
// both children the floor, and the fit would end as one value reported as a
// success. Light uniform weights do it for "regression" (1e-14 on 2,000
// rows), small means for "poisson" (labels of mean 1e-14, whose hessians are
// the mean).
#pragma once

#include <optional>
#include <span>

#include "boost/split_sum_bound.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// None unless the hessian sum at the start of a "regression" (or other
// squared-error task string) or "poisson" fit, before any technique
// reweights the rows, is below 2 * MIN_CHILD_WEIGHT_FLOOR while
// min_child_weight alone (below half that sum) would let a split through;
// a larger min_child_weight keeps its one-value model as asked. The
// squared-error hessian is the weight (at most that with Huber's), the
// Poisson one the weight times the starting mean, floored and capped as
// the gradients take it. The named input is `sample_weight` (its largest
// row) when the rows at unit weight would pass, else `y` (its largest
// row); `accepted` is about the size that value needs, every row of that
// input scaled alike, for the hessian sum to reach the floor once per row
// (where single rows can be split off). A "poisson" fit from `init_score`
// is not judged.
std::optional<SplitSumExcess> hessian_floor_shortfall(const KorvaneModel& model, std::span<const double> y,
                                                      std::span<const double> init_score,
                                                      std::span<const double> weights);

// The same judgement once the rows are binned, on `hessians`, the first
// round's weighted hessian per row from the base score (training judges no
// fit from a caller's margins), for every single-output task: none
// unless min_child_weight alone would let a split through
// where the floor does not, either on all the rows (their sum below
// 2 * MIN_CHILD_WEIGHT_FLOOR) or on the rows every tree holds out to check
// its splits. A depth-wise tree on enough rows and columns holds out up
// to 30% of them and keeps a split only where those rows can score it, so
// their children need the floor too: even the heaviest rows a tree can
// hold out must reach twice the floor ("binary" with uniform weights of
// 1e-12 on 2,000 rows is held out 600 rows of 1.5e-10 together, and every
// tree stays one leaf). Judged only where every tree holds out rows in
// that way: all rows and columns in each tree, no honest rows, no other
// grow policy. The named input is `sample_weight` when weights are given,
// else `y` for "poisson" and `class_weights` (its largest class) for
// "binary"; `accepted` as above ("rank" hessians scale with the square of
// the weights, the size named with the root of the shortfall).
std::optional<SplitSumExcess> held_out_floor_shortfall(const KorvaneModel& model, const BinnedData& data,
                                                       std::span<const double> y,
                                                       std::span<const double> hessians,
                                                       std::span<const double> weights);

// None unless every class of a "multiclass" fit, its first round's
// hessian sum in `class_hessian_sums`, falls below 2 * MIN_CHILD_WEIGHT_FLOOR
// where min_child_weight alone would let a split through: every tree
// stays one leaf. Then the named input is `class_weights` (its largest
// class, the "row" of the excess), `accepted` the size at which a row of
// the heaviest class's average hessian meets the floor alone; none without
// class weights (a class's hessian per row is then above 1e-16).
std::optional<SplitSumExcess> class_floor_shortfall(const KorvaneModel& model,
                                                    std::span<const double> class_hessian_sums, uint64_t n_rows);

}  // namespace korvane
