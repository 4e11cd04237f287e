// The gain of one two-way partition of a multi-output node, shared by the
// threshold, category-subset, category-ordering and categorical-pair
// searches: the summed per-class Newton score (or the coupled-class score of
// the full Hessian) against the parent, less gamma, the variance penalty, the
// count shrinks and the missing-value charge, times the optional noise.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// What stays fixed over the partitions of one search.
struct MultiGainTerms {
    uint64_t k = 0;
    double lambda = 0.0;
    double gamma = 0.0;
    double gain_penalty = 0.0;
    double min_child_weight = 0.0;
    double random_strength = 0.0;
    double parent = 0.0;           // the parent score the children's score is compared with
    double missing_penalty = 0.0;  // charged to every partition of a feature with missing rows
    std::span<const double> node_hess;  // K: the variance penalty's parent term
    bool full_hessian = false;
    std::span<const double> node_prob_sum;  // K, full-Hessian mode
    std::span<const double> node_cross;     // K * K, full-Hessian mode
};

// The two sides of a partition, filled by the caller; sized once per search
// and reused.
struct MultiSides {
    std::vector<double> gl, hl, gr, hr;  // K each
    std::vector<double> pl, pr, cl, cr;  // K, K, K * K, K * K (full-Hessian mode)
    void size_for(uint64_t k, bool full_hessian);
};

// Running sums of the bins or cells put on the left so far (same shapes).
struct MultiLeftSums {
    std::vector<double> g, h, p, c;
    void clear_for(uint64_t k, bool full_hessian);
    // Adds the class sums of one bin of class-major histograms with stride
    // `stride` (and, in full-Hessian mode, its bin-major probability and
    // cross rows). False when every value added was zero: the sums then
    // changed at most in the signs of zeros, which no score can tell apart.
    bool add_bin(uint64_t bin, uint64_t stride, std::span<const double> hist_grad,
                 std::span<const double> hist_hess, std::span<const double> hist_prob,
                 std::span<const double> hist_cross);
};

// A feature's missing rows and the node's sums over its other rows.
struct MultiMissingSide {
    std::span<const double> grad, hess, prob, cross;  // missing rows (prob, cross: full mode)
    std::vector<double> present_grad, present_hess;   // node sums minus the missing ones
    void set_present(std::span<const double> node_grad, std::span<const double> node_hess);
};

// Fills `s` for the left sums `left` with the missing rows on the left
// (pass 0) or on the right (pass 1); the right side is the rest of the node.
// `class_sums_only`: the gradient and hessian sides alone, for a partition
// whose full-Hessian score is already known.
void fill_pass_sides(const MultiGainTerms& t, const MultiMissingSide& miss,
                     const MultiLeftSums& left, int pass, MultiSides& s, bool class_sums_only = false);

// The gradient sides of fill_pass_sides (K values each into gl and gr) from
// the K left gradient sums.
void fill_pass_grad_sides(uint64_t k, const MultiMissingSide& miss, const double* left_g, int pass, double* gl,
                          double* gr);

// The gradient and hessian sides of fill_pass_sides from left sums given as
// K values each.
void fill_pass_class_sides(const MultiGainTerms& t, const MultiMissingSide& miss, const double* left_g,
                           const double* left_h, int pass, MultiSides& s);

// The partition's gain, or NaN when a side's hessian total is below
// min_child_weight (NaN is never accepted). q_pessimism and q_audit are the
// strengths of the two count shrinks (0 = off); `hash` seeds the noise.
double multi_partition_gain(const MultiGainTerms& t, MultiSides& s, double q_pessimism,
                            double q_audit, uint64_t hash);

// Whether both sides' hessian totals reach min_child_weight: a partition
// that fails is refused (NaN) before it is scored.
bool multi_partition_admissible(const MultiGainTerms& t, const MultiSides& s);

// multi_partition_admissible of the sides fill_pass_sides would form, found
// without forming them: each side's hessian total added up class by class
// from the same values. For scans that test many partitions.
// `left_h`: the K hessian sums of the left side (MultiLeftSums::h).
inline bool pass_admissible(const MultiGainTerms& t, const MultiMissingSide& miss, const double* left_h,
                            int pass) {
    double hls = 0.0, hrs = 0.0;
    const double* mh = miss.hess.data();
    const double* ph = miss.present_hess.data();
    const double* lh = left_h;
    if (pass == 0) {
        for (uint64_t c = 0; c < t.k; ++c) {
            hls += mh[c] + lh[c];
            hrs += ph[c] - lh[c];
        }
    } else {
        for (uint64_t c = 0; c < t.k; ++c) {
            hls += lh[c];
            hrs += (ph[c] - lh[c]) + mh[c];
        }
    }
    return hls >= t.min_child_weight && hrs >= t.min_child_weight;
}

// The children's score that the gain compares with the parent: the summed
// per-class Newton scores, or the two full-Hessian solves; NaN when a side's
// hessian total is below min_child_weight.
double multi_partition_score(const MultiGainTerms& t, MultiSides& s);
// multi_partition_gain with the children's score already known (a search
// that meets the same partition twice solves it once).
double multi_partition_gain_scored(const MultiGainTerms& t, const MultiSides& s, double score,
                                   double q_pessimism, double q_audit, uint64_t hash);

// g * m / max(m + q, 1e-12) - q * (the variance excess of the two sides) with
// m = max(min(a, b), 0): shrinks a positive, finite gain found among many
// candidates towards what small sides can support; other gains unchanged.
double log_count_shrink(double g, double q, double a, double b, double lambda);

// p * ln(max(max(n_features, 1) * max(n_partitions, 1), 2)), 0 unless p > 0.
double pessimism_strength(double p, uint64_t n_features, uint64_t n_partitions);
// a * ln(max(n_partitions, 2)), 0 unless a > 0.
double audit_strength(double a, uint64_t n_partitions);

// The noise factor r in [-1, 1) of a candidate's hash.
double gain_noise(uint64_t h);
// A candidate's hash is this base plus its position (2 * index + pass).
uint64_t split_hash_base(uint64_t seed, uint64_t feature);

// 0.5 ln(1 + max(H, 0)) for a feature whose missing rows hold some but not
// all of the node's hessian H; 0 otherwise.
double missing_value_penalty(std::span<const double> node_hess, std::span<const double> miss_hess,
                             uint64_t k);

}  // namespace korvane
