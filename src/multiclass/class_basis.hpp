// The class-space directions along which a multi-output categorical search
// orders categories: the node's direction, the steepest descent of its class
// gradients, every one-versus-rest contrast and pairwise contrasts among the
// classes with the largest gradients. Each is centred and of unit length;
// none is orthogonalised, and one is dropped only when it (almost) repeats an
// earlier one, so a list holds at most 2 + K + m(m-1)/2 vectors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

using ClassDirections = std::vector<std::vector<double>>;

// The directions for node direction d and class gradient sums g, with
// K = max(|d|, |g|) (shorter inputs padded with zeros); empty when K < 2.
ClassDirections class_basis(std::span<const double> direction, std::span<const double> node_grad);

// Appends v centred and scaled to unit length, unless v is empty, its length
// is at most 1e-12 or not finite, or it lies within L1 distance 1e-8 of a
// vector already in the set.
void class_basis_add(ClassDirections& set, std::vector<double> v);

// Sorts `index` in place by |values[index]|, largest first; stable at every
// length, and a NaN magnitude moves past nothing. Every index must be below
// values.size() (std::logic_error otherwise).
void argsort_by_abs_value_desc(std::span<uint64_t> index, std::span<const double> values);

}  // namespace korvane
