// The value of a leaf under the Poisson loss on the log-mean margin.
#pragma once

namespace korvane {

// G = sum(mu - y) and H = sum(mu) over a leaf's rows at their current
// margins (mu = e^margin; sample weights may scale both); `newton` is the
// caller's Newton value -T(G) / (lambda + H) of the same sums, with T the
// l1 soft threshold. A downward Newton step (newton <= 0) falls short of
// the loss's minimum, never past it, and is returned as it is. An upward
// one overshoots, by a factor that grows with the counts over the mean
// (count / mean - 1 where the minimum is log(count / mean)): then the
// shift v minimising H e^v - (H - G) v + lambda v^2 / 2 + l1 |v| instead.
double poisson_leaf_value(double newton, double G, double H, double lambda, double l1);

}  // namespace korvane
