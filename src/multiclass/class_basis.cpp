/*
 * Collects centred unit vectors over the classes. Each candidate goes through class_basis_add,
 * which normalises it and drops near repeats, so the order of insertion decides which of two
 * matching vectors stays: the given direction first, then the negated gradients, then the
 * contrasts. The ranking by gradient magnitude affects only the pairwise contrasts.
 */
#include "multiclass/class_basis.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "numeric/class_newton.hpp"
#include "numeric/stable_index_sort.hpp"

namespace korvane {

namespace {

// Vectors at or below this length carry no direction; within this L1
// distance two unit vectors count as the same direction.
constexpr double LENGTH_FLOOR = 1e-12;
constexpr double DUPLICATE_L1 = 1e-8;

// Pairwise contrasts take all classes up to this many, else the top few.
constexpr uint64_t ALL_PAIRS_MAX_K = 8;
constexpr uint64_t TOP_PAIR_CLASSES = 5;

// Needs k to be at least v.size(), since the loop writes one entry per value of v.
std::vector<double> padded(std::span<const double> v, uint64_t k, double sign) {
    std::vector<double> out(k, 0.0);
    for (uint64_t i = 0; i < v.size(); ++i) out[i] = sign * v[i];
    return out;
}

}  // namespace

void class_basis_add(ClassDirections& set, std::vector<double> v) {
    if (v.empty()) return;
    const double len = centre_in_place(v);
    if (len <= LENGTH_FLOOR || !std::isfinite(len)) return;
    for (double& x : v) x /= len;
    // The sign matters: v and -v are far apart in L1, so both can stay.
    for (const auto& r : set) {
        if (r.size() != v.size()) continue;
        double l1 = 0.0;
        for (uint64_t i = 0; i < v.size(); ++i) l1 += std::fabs(r[i] - v[i]);
        if (l1 < DUPLICATE_L1) return;
    }
    set.push_back(std::move(v));
}

void argsort_by_abs_value_desc(std::span<uint64_t> index, std::span<const double> values) {
    for (uint64_t i : index)
        if (i >= values.size()) throw std::logic_error("class ranking: index beyond the values");
    // The swapped operands sort descending while ties keep their order, so class_basis ranks the
    // lower class first among equal magnitudes.
    stable_index_sort(index, [&](uint64_t i, uint64_t j) {
        return std::fabs(values[j]) < std::fabs(values[i]);
    });
}

ClassDirections class_basis(std::span<const double> direction, std::span<const double> node_grad) {
    const uint64_t k = std::max(direction.size(), node_grad.size());
    ClassDirections set;
    if (k < 2) return set;
    class_basis_add(set, padded(direction, k, 1.0));
    class_basis_add(set, padded(node_grad, k, -1.0));

    const std::vector<double> g = padded(node_grad, k, 1.0);
    std::vector<uint64_t> ranking(k);
    std::iota(ranking.begin(), ranking.end(), uint64_t{0});
    argsort_by_abs_value_desc(ranking, g);

    // For k = 4 the contrast is 1 against three times -1/3, which sums to zero. For k = 2 the
    // later pair contrast repeats one of these and is dropped.
    const double rest = -1.0 / static_cast<double>(k - 1);
    for (uint64_t c = 0; c < k; ++c) {
        std::vector<double> v(k, rest);
        v[c] = 1.0;
        class_basis_add(set, std::move(v));
    }
    // Eight classes give 28 pairs; nine or more use the top five and give 10.
    const uint64_t m = k <= ALL_PAIRS_MAX_K ? k : TOP_PAIR_CLASSES;
    for (uint64_t a = 0; a + 1 < m; ++a)
        for (uint64_t b = a + 1; b < m; ++b) {
            std::vector<double> v(k, 0.0);
            v[ranking[a]] = 1.0;
            v[ranking[b]] = -1.0;
            class_basis_add(set, std::move(v));
        }
    return set;
}

}  // namespace korvane
