// The share of the fit each tree carries after in-loop refine sweeps, for
// the weak-split pruning that follows n_refine.
#pragma once

#include <cstdint>
#include <vector>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// A sweep holds every tree at the learning rate times its leaves' optimum
// given the others, so trees that cover the same signal each end up with a
// small part of it, where a tree grown by plain boosting holds a whole
// Newton step. Read as whole steps, their splits would all look weak and
// the pruning would merge most of the ensemble.
//
// For each of the first `swept` trees: the spread of its outputs over its
// leaves (row-weighted, on the training rows) over the spread, over the
// same leaves, of its class's margins that all trees give together; within
// [1e-12, 1], and 1 where the margins do not vary across the leaves. A
// first tree of plain boosting, whose step the later ones refine, reads
// close to 1. Trees past `swept` are as grown: 1.
std::vector<double> swept_tree_shares(const KorvaneModel& model, const BinnedData& binned, uint64_t n_rows,
                                      uint64_t k, uint64_t swept);

}  // namespace korvane
