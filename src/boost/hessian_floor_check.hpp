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

}  // namespace korvane
