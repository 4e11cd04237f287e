// Where a categorical split sends missing values, and with them the codes
// training never saw (prediction reads those as missing).
#pragma once

namespace korvane {

// A node with missing mass keeps the side its search chose for it. A node
// without any gives missing values the heavier child (by hessian), the route
// most of its rows took: the search's choice there is a tie that would send
// them to the far end of the category order at every split.
inline bool categorical_missing_side(bool searched_left, double missing_grad, double missing_hess,
                                     double left_hess, double node_hess) {
    if (missing_grad != 0.0 || missing_hess != 0.0) return searched_left;
    return left_hess >= node_hess - left_hess;
}

}  // namespace korvane
