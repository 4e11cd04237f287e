// The leaf-split passes after the single-output rounds (n_leaf_splits):
// each pass offers every leaf of every tree one more split against the
// gradients of the rest of the ensemble, then runs one refinement pass.
#pragma once

#include <cstdint>
#include <span>

#include "boost/training_rows.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// model.n_leaf_splits passes. Scores start from the rows' margins, the
// rounds' starting margins, when they hold n_rows entries (else from
// base_score), with every tree scaled by learning_rate x
// multiclass_tree_lr_scale (no DART weights); plain squared error
// ("regression" without a positive or NaN huber_delta) keeps a residual
// vector, every other loss recomputes its gradients. Each row's gradient
// and hessian count at its weight, as in the rounds. The refinement pass
// after each starts from the same margins. A new leaf's Newton value is
// scaled by its tree's entry of `tree_shares` (1.0 past its end), the share
// of its round the tree's values carry; the refinement passes keep the
// shares too.
void run_leaf_split_passes(KorvaneModel& model, const BinnedData& binned, const TrainingRows& rows,
                           std::span<const double> tree_shares = {});

}  // namespace korvane
