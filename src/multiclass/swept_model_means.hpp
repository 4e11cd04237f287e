// What the weak-split pruning after n_refine reads of the whole model for
// trees that in-loop refine sweeps have refit.
#pragma once

#include <cstdint>
#include <vector>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// A sweep holds every tree at the learning rate times its leaves' optimum
// given the others, so trees that cover the same signal each keep a small
// part of it, where a tree of plain boosting holds a whole Newton step.
// Tested alone, each split looks weak, and pruning them all at once merged
// most of the ensemble.
//
// For each of the first `swept` trees, per node: the mean over the
// training rows that reach it of the margins all trees of its class give
// together (without the start); empty for the trees past `swept`.
std::vector<std::vector<double>> swept_model_means(const KorvaneModel& model, const BinnedData& binned,
                                                   uint64_t n_rows, uint64_t k, uint64_t swept);

}  // namespace korvane
