#include "boost/gradients.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "numeric/row_weights.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// Rows per parallel task and the size below which the loss runs serially;
// chunk boundaries depend only on the row count.
constexpr std::size_t kParallelRows = 4096;
constexpr std::size_t kChunkRows = 1024;

constexpr double kHessianFloor = 1e-16;
constexpr std::size_t kMadSample = 16384;
constexpr uint64_t kExactPairLimit = 2'000'000;
constexpr int kScoreBins = 256;

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// max(v, 1e-16) that keeps a NaN.
inline double floor_h(double v) { return v < kHessianFloor ? kHessianFloor : v; }

inline bool positive(double y) { return y > 0.5; }

template <class RowFn>
void for_rows(std::size_t n, bool parallel, RowFn&& row) {
    if (parallel && n >= kParallelRows) {
        platform::parallel_for(0, n, kChunkRows, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) row(i);
        });
    } else {
        for (std::size_t i = 0; i < n; ++i) row(i);
    }
}

double median_of_sorted(const std::vector<double>& v) {
    std::size_t m = v.size();
    return (m % 2 == 1) ? v[m / 2] : 0.5 * (v[m / 2 - 1] + v[m / 2]);
}

// Class weight and focusing factor of a "binary" row with probability p.
struct BinaryWeights {
    // Negative, positive. The label picks its weight by index: as a branch
    // it would be a coin flip per row, mispredicted half the time.
    double class_weight[2] = {1.0, 1.0};
    double gamma = 0.0;

    explicit BinaryWeights(const GradientSettings& s) : gamma(s.binary_focus_gamma) {
        // Training refuses a weight that is not finite and >= 0; a weight of
        // 0 is kept, and its class's rows add nothing.
        if (s.class_weights.size() >= 2) {
            class_weight[0] = s.class_weights[0];
            class_weight[1] = s.class_weights[1];
        }
    }

    // Every row's weight is 1.
    bool unit() const { return class_weight[0] == 1.0 && class_weight[1] == 1.0 && !(gamma > 0.0); }

    double operator()(double y, double p) const {
        bool pos = positive(y);
        double w = class_weight[pos];
        if (gamma > 0.0) {
            double q = pos ? 1.0 - p : p;
            q = std::isnan(q) ? 0.0 : std::clamp(q, 0.0, 1.0);
            w *= std::pow(2.0 * q, gamma);
        }
        return w;
    }
};

void binary_pointwise(const GradientSettings& s, std::span<const double> y,
                      std::span<const double> sc, std::span<double> g, std::span<double> h,
                      bool parallel) {
    BinaryWeights weights(s);
    if (weights.unit()) {
        // w = 1 exactly: the products by it are the values themselves.
        for_rows(y.size(), parallel, [&](std::size_t i) {
            double p = sigmoid(sc[i]);
            g[i] = p - y[i];
            h[i] = floor_h(p * (1.0 - p));
        });
        return;
    }
    for_rows(y.size(), parallel, [&](std::size_t i) {
        double p = sigmoid(sc[i]);
        double w = weights(y[i], p);
        g[i] = (p - y[i]) * w;
        h[i] = floor_h(p * (1.0 - p)) * w;
    });
}

// Pair probability of a score difference d at inverse temperature t_inv,
// with the argument clamp of the pairwise paths.
struct PairProb {
    double p;
    double hp;
};

inline PairProb pair_prob(double d, double t_inv) {
    double z = t_inv * d;
    if (z < -50.0) z = -50.0;
    double p = z > 50.0 ? 1.0 : sigmoid(z);
    return {p, floor_h(p * (1.0 - p))};
}

// Exact pairwise gradients over every positive/negative pair; a pair
// counts w_i * w_j and each class by its weight (pw empty: all 1).
void rank_pairs_exact(std::span<const double> sc, const std::vector<std::size_t>& pos,
                      const std::vector<std::size_t>& neg, double n_pos, double n_neg, double t_inv,
                      std::span<const double> pw, std::vector<double>& a, std::vector<double>& b) {
    for (std::size_t i : pos) {
        const double wi = row_weight(pw, i);
        double sg = 0.0, sh = 0.0;
        for (std::size_t j : neg) {
            const double wj = row_weight(pw, j);
            PairProb pp = pair_prob(sc[i] - sc[j], t_inv);
            a[j] += wi * (1.0 - pp.p);
            b[j] += wi * pp.hp;
            sg += wj * (pp.p - 1.0);
            sh += wj * pp.hp;
        }
        a[i] = t_inv * sg / n_neg;
        b[i] = floor_h(t_inv * t_inv * sh / n_neg);
    }
    for (std::size_t j : neg) {
        a[j] = t_inv * a[j] / n_pos;
        b[j] = floor_h(t_inv * t_inv * b[j] / n_pos);
    }
}

// Pairwise gradients approximated on a 256-bin score histogram, for class
// sizes whose pair count is too large to enumerate; rows of weight 0 take
// no part in the range or the counts.
void rank_pairs_histogram(std::span<const double> y, std::span<const double> sc, double n_pos,
                          double n_neg, double t_inv, std::span<const double> pw, std::vector<double>& a,
                          std::vector<double>& b) {
    std::size_t n = y.size();
    double mn = INFINITY, mx = -INFINITY, sum = 0.0, sum2 = 0.0;
    std::size_t finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double v = sc[i];
        if (!std::isfinite(v) || row_weight(pw, i) == 0.0) continue;
        mn = std::min(mn, v);
        mx = std::max(mx, v);
        sum += v;
        sum2 += v * v;
        ++finite;
    }
    double lo = -1.0, hi = 1.0;
    if (finite > 0) {
        double mean = sum / double(finite);
        double sd = std::sqrt(std::max(sum2 / double(finite) - mean * mean, 0.0));
        lo = mn;
        hi = mx;
        if (std::isfinite(sd) && sd > 1e-12) {
            lo = std::max(mn, mean - 8.0 * sd);
            hi = std::min(mx, mean + 8.0 * sd);
        }
        if (!std::isfinite(lo) || !std::isfinite(hi) || hi <= lo + 1e-12) {
            lo = mean - 1.0;
            hi = mean + 1.0;
        }
    }
    double scale = 255.0 / std::max(hi - lo, 1e-12);
    auto bin_of = [&](double v) -> int {
        if (!std::isfinite(v)) return 128;
        double r = std::round(scale * (std::clamp(v, lo, hi) - lo));
        return int(std::clamp(r, 0.0, 255.0));
    };
    std::vector<double> pos_count(kScoreBins, 0.0), neg_count(kScoreBins, 0.0);
    for (std::size_t i = 0; i < n; ++i) (positive(y[i]) ? pos_count : neg_count)[bin_of(sc[i])] += row_weight(pw, i);

    std::vector<double> g_pos(kScoreBins), h_pos(kScoreBins), g_neg(kScoreBins), h_neg(kScoreBins);
    double step = 1.0 / scale;
    for (int ia = 0; ia < kScoreBins; ++ia) {
        double va = lo + double(ia) * step;
        double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
        for (int ib = 0; ib < kScoreBins; ++ib) {
            if (neg_count[ib] == 0.0 && pos_count[ib] == 0.0) continue;
            PairProb pp = pair_prob(va - (lo + double(ib) * step), t_inv);
            if (neg_count[ib] != 0.0) {
                s1 += pp.p * neg_count[ib];
                s2 += pp.hp * neg_count[ib];
            }
            if (pos_count[ib] != 0.0) {
                s3 += pp.p * pos_count[ib];
                s4 += pp.hp * pos_count[ib];
            }
        }
        g_pos[ia] = t_inv * (s1 / n_neg - 1.0);
        h_pos[ia] = floor_h(t_inv * t_inv * s2 / n_neg);
        g_neg[ia] = t_inv * s3 / n_pos;
        h_neg[ia] = floor_h(t_inv * t_inv * s4 / n_pos);
    }
    for (std::size_t i = 0; i < n; ++i) {
        int bin = bin_of(sc[i]);
        bool pos = positive(y[i]);
        a[i] = pos ? g_pos[bin] : g_neg[bin];
        b[i] = pos ? h_pos[bin] : h_neg[bin];
    }
}

void binary_rank_mix(const GradientSettings& s, std::span<const double> y,
                     std::span<const double> sc, std::span<double> g, std::span<double> h) {
    std::size_t n = y.size();
    if (n == 0) return;
    const std::span<const double> pw = s.row_weights;
    const BinaryWeights weights(s);
    std::vector<std::size_t> pos, neg;
    double n_pos = 0.0, n_neg = 0.0;  // the classes' weights
    for (std::size_t i = 0; i < n; ++i) {
        // A row of a class weighted 0 pairs with nobody, as a row of sample weight 0.
        const double w = row_weight(pw, i);
        if (w == 0.0 || weights.class_weight[positive(y[i])] == 0.0) continue;
        (positive(y[i]) ? pos : neg).push_back(i);
        (positive(y[i]) ? n_pos : n_neg) += w;
    }
    if (pos.empty() || neg.empty()) {
        binary_pointwise(s, y, sc, g, h, false);
        return;
    }
    double t_inv = 1.0 / std::max(s.rank_pair_temperature, 0.05);
    std::vector<double> a(n, 0.0), b(n, 0.0);
    // P * N compared without forming a product that could overflow.
    if (uint64_t(pos.size()) <= kExactPairLimit / uint64_t(neg.size()))
        rank_pairs_exact(sc, pos, neg, n_pos, n_neg, t_inv, pw, a, b);
    else
        rank_pairs_histogram(y, sc, n_pos, n_neg, t_inv, pw, a, b);
    // Each row's pair terms came out as the mean over its partners: a
    // positive row's over the negatives, a negative's over the positives.
    // With classes of unequal size the two sides then do not cancel, and the
    // sum of the pair gradients, which no pair's loss depends on, moved the
    // level of every score at each round (on a model without splits, off
    // the prior). One factor for both sides, N / (2 n_pos n_neg), makes them
    // the gradient of the pair loss itself, summing to zero; at equal class
    // sizes it is the mean over partners, and over all rows the terms keep
    // the weight they had.
    const double total = n_pos + n_neg;
    const double to_pos = total / (2.0 * n_pos), to_neg = total / (2.0 * n_neg);
    for (std::size_t i = 0; i < n; ++i) {
        const double f = positive(y[i]) ? to_pos : to_neg;
        a[i] *= f;
        b[i] = floor_h(f * b[i]);
    }

    // The class weights and the focal factor reweigh the pointwise loss's
    // rows. On the pair terms a per-row factor would undo the balance above
    // (with weights 1 and 2 the positives' half pulled twice as hard and
    // every score drifted); a pair of a positive and a negative row always
    // weighs c_pos * c_neg, which scales the pair loss as a whole. Taken
    // like row weights, the class weights cancel within each side's mean and
    // leave one common factor: the rows' mean class weight.
    const double alpha = s.rank_mix_alpha;
    const double pair_w = (weights.class_weight[1] * n_pos + weights.class_weight[0] * n_neg) / total;
    for (std::size_t i = 0; i < n; ++i) {
        double p = pair_prob(sc[i], 1.0).p;
        double w = weights(y[i], p);
        g[i] = w * ((1.0 - alpha) * (p - y[i])) + pair_w * (alpha * a[i]);
        h[i] = floor_h(w * ((1.0 - alpha) * floor_h(p * (1.0 - p))) + pair_w * (alpha * b[i]));
    }
}

void rank_pointwise_pairs(std::span<const double> y, std::span<const double> sc, std::span<const double> pw,
                          std::span<double> g, std::span<double> h) {
    std::size_t n = y.size();
    std::vector<std::size_t> pos, neg;
    for (std::size_t i = 0; i < n; ++i)
        if (row_weight(pw, i) > 0.0) (positive(y[i]) ? pos : neg).push_back(i);
    if (pos.empty() || neg.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            double p = sigmoid(sc[i]);
            g[i] = p - y[i];
            h[i] = floor_h(p * (1.0 - p));
        }
        return;
    }
    // Each row is paired with one row of the other class, chosen by a
    // multiplicative key so that partners spread over the other class.
    uint64_t key = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bool is_pos = positive(y[i]);
        const auto& other = is_pos ? neg : pos;
        std::size_t partner = other[key % uint64_t(other.size())];
        double p = sigmoid(sc[i] - sc[partner]);
        g[i] = is_pos ? p - 1.0 : p;
        h[i] = floor_h(p * (1.0 - p));
        // The pair counts at w_i * w_partner: the caller multiplies by w_i.
        if (!pw.empty()) {
            const double wp = row_weight(pw, partner);
            g[i] *= wp;
            h[i] *= wp;
        }
        key += RANK_PARTNER_STEP;
    }
}

void regression(double delta, std::span<const double> y, std::span<const double> sc,
                std::span<double> g, std::span<double> h) {
    std::size_t n = y.size();
    if (delta > 0.0) {
        for_rows(n, true, [&](std::size_t i) {
            double r = sc[i] - y[i];
            double ar = std::fabs(r);
            if (std::isnan(r)) {
                g[i] = r;
                h[i] = r;
            } else if (ar <= delta) {
                g[i] = r;
                h[i] = 1.0;
            } else {
                g[i] = r > 0.0 ? delta : -delta;
                h[i] = delta / ar;
            }
        });
    } else {
        for_rows(n, true, [&](std::size_t i) {
            g[i] = sc[i] - y[i];
            h[i] = 1.0;
        });
    }
}

// The weighted median of (value, weight) pairs of positive weight: the
// value where the cumulative weight, in value order, first reaches half the
// total (the mean of it and the next value when it lands on half exactly).
double weighted_median(std::vector<std::pair<double, double>>& v) {
    std::sort(v.begin(), v.end());
    double total = 0.0;
    for (const auto& p : v) total += p.second;
    double below = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        below += v[i].second;
        if (below > 0.5 * total) return v[i].first;
        if (below == 0.5 * total && i + 1 < v.size()) return 0.5 * (v[i].first + v[i + 1].first);
    }
    return v.back().first;
}

// The estimate of auto_huber_delta over the rows of positive weight.
double weighted_huber_delta(std::span<const double> targets, std::span<const double> scores,
                            std::span<const double> weights, std::size_t m) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < m; ++i)
        if (row_weight(weights, i) > 0.0) rows.push_back(i);
    if (rows.empty()) return 0.0;
    const std::size_t stride = (rows.size() + kMadSample - 1) / kMadSample;
    std::vector<std::pair<double, double>> r;
    for (std::size_t k = 0; k < rows.size(); k += stride) {
        const double v = scores[rows[k]] - targets[rows[k]];
        if (std::isfinite(v)) r.emplace_back(v, row_weight(weights, rows[k]));
    }
    if (r.size() < 4) return 0.0;
    const double med = weighted_median(r);
    for (auto& p : r) p.first = std::fabs(p.first - med);
    double x = 1.4826 * weighted_median(r);
    return (std::isfinite(x) && x > 1e-12) ? 1.345 * x : 0.0;
}

}  // namespace

double auto_huber_delta(std::span<const double> targets, std::span<const double> scores,
                        std::span<const double> weights) {
    std::size_t m = std::min(targets.size(), scores.size());
    if (m == 0) return 0.0;
    if (!weights.empty()) return weighted_huber_delta(targets, scores, weights, m);
    std::size_t stride = (m + kMadSample - 1) / kMadSample;
    std::vector<double> r;
    r.reserve(m / stride + 1);
    for (std::size_t i = 0; i < m; i += stride) {
        double v = scores[i] - targets[i];
        if (std::isfinite(v)) r.push_back(v);
    }
    if (r.size() < 4) return 0.0;
    std::sort(r.begin(), r.end());
    double med = median_of_sorted(r);
    for (double& v : r) v = std::fabs(v - med);
    std::sort(r.begin(), r.end());
    double x = 1.4826 * median_of_sorted(r);
    return (std::isfinite(x) && x > 1e-12) ? 1.345 * x : 0.0;
}

void compute_gradients(const GradientSettings& s, std::span<const double> y,
                       std::span<const double> sc, std::span<double> g, std::span<double> h) {
    std::size_t n = y.size();
    if (sc.size() < n || g.size() < n || h.size() < n)
        throw std::out_of_range("compute_gradients: score or output vector shorter than targets");
    if (s.task == "regression") {
        double delta = s.huber_delta;
        if (delta < 0.0) delta = auto_huber_delta(y, sc.first(n), s.row_weights);
        regression(std::isnan(delta) ? 0.0 : delta, y, sc, g, h);
    } else if (s.task == "poisson") {
        for (std::size_t i = 0; i < n; ++i) {
            const LossDerivatives d = poisson_derivatives(sc[i], y[i]);
            g[i] = d.grad;
            h[i] = d.hess;
        }
    } else if (s.task == "rank") {
        rank_pointwise_pairs(y, sc, s.row_weights, g, h);
    } else if (s.task == "binary") {
        if (s.rank_mix_alpha > 0.0)
            binary_rank_mix(s, y, sc, g, h);
        else
            binary_pointwise(s, y, sc, g, h, true);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            g[i] = sc[i] - y[i];
            h[i] = 1.0;
        }
    }
}

}  // namespace korvane
