// Where a backfitting refit moves a multiclass tree's leaf.
#pragma once

namespace korvane {

// A leaf's refit is its Newton step in margin units, while the tree adds s x
// old to its class margin. The result moves that contribution a step s of the
// way toward the refit, as growth adds a new tree: read as a value in tree
// units the refit would shrink every tree by s at each pass, and divided by s
// it would jump each tree to its in-sample optimum.
inline double refit_toward(double old, double refit, double s) { return refit + (1.0 - s) * old; }

}  // namespace korvane
