/*
 * Shrinks the bins of numeric columns with a dynamic programme over contiguous groups of bins.
 * supervised_merge_targets first turns labels into centred rows, already multiplied by their
 * weights. apply_supervised_merge derives the penalty beta from those rows and runs
 * merge_bins_supervised for the columns in parallel, which reads the shared data and returns a map
 * and new edges. The bins and edges are rewritten in a serial pass once all the merges are back.
 */
#include "data/supervised_merge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "numeric/row_weights.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// Marks states the programme cannot reach; the std::isfinite tests below filter it out.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Label as an unsigned class index: truncated, NaN and negatives 0,
// saturating at the top of the range.
uint64_t class_index(double label) {
    // The negated comparison also catches NaN, for which label > 0.0 is false.
    if (!(label > 0.0)) return 0;
    // The bound is 2^64. Converting a double that large to uint64_t is undefined, so this test has
    // to come before the cast.
    if (label >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(label);
}

}  // namespace

std::optional<BinMerge> merge_bins_supervised(uint64_t f, std::span<const uint16_t> bin_indices,
                                              const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<bool>& is_categorical,
                                              uint64_t target_bins, uint64_t n_rows, uint64_t k,
                                              std::span<const double> targets, double alpha,
                                              double beta, std::span<const double> weights) {
    // An index past the end of is_categorical counts as numeric.
    if (f < is_categorical.size() && is_categorical[f]) return std::nullopt;
    const std::vector<double>& old_edges = bin_edges[f];
    const uint64_t nb = old_edges.size();
    if (nb < 8 || nb <= target_bins) return std::nullopt;
    // target_bins < nb <= 65535 here, so the product cannot overflow.
    if (nb * nb * target_bins > MERGE_WORK_CAP) return std::nullopt;
    const uint64_t t = target_bins;

    // Prefix sums: N[e] rows (their weight) and P[e * k + c] target sums over bins < e.
    std::vector<double> cnt(nb + 1, 0.0), pre((nb + 1) * k, 0.0);
    // Bins are stored column by column, so column f is one run of n_rows entries.
    const uint16_t* bins = bin_indices.data() + f * n_rows;
    for (uint64_t r = 0; r < n_rows; ++r) {
        uint64_t b = bins[r];
        // Rows in the missing bin influence no group, and apply_supervised_merge leaves their bins
        // alone.
        if (b == MISSING_BIN || b >= nb) continue;
        // Bin b is added to slot b + 1, so after the running sum below entry e covers the bins
        // before e. Counts 3, 1, 2 become 0, 3, 4, 6, and bins 1..2 hold cnt[3] - cnt[1] = 3 rows.
        // The targets carry their weight already and are added as they are.
        cnt[b + 1] += weights.empty() ? 1.0 : weights[r];
        for (uint64_t c = 0; c < k; ++c) pre[(b + 1) * k + c] += targets[r * k + c];
    }
    for (uint64_t e = 1; e <= nb; ++e) {
        cnt[e] += cnt[e - 1];
        for (uint64_t c = 0; c < k; ++c) pre[e * k + c] += pre[(e - 1) * k + c];
    }
    // Score of the group of bins s .. e-1: |S|^2 / (n + alpha) - n * beta / (n + alpha).
    auto score = [&](uint64_t s, uint64_t e) {
        double n = cnt[e] - cnt[s];
        double s2 = 0.0;
        for (uint64_t c = 0; c < k; ++c) {
            double d = pre[e * k + c] - pre[s * k + c];
            s2 += d * d;
        }
        // With alpha = 1 and beta = 0.5, a group with n = 4 and a single target sum of 3 scores
        // 9/5 - 2/5 = 1.4. The subtracted part grows with n towards beta, so a split has to raise
        // the first part by more than the penalty it adds.
        return s2 / (n + alpha) - (n * beta) / (n + alpha);
    };

    // Layer g: best score of bins 0 .. e-1 in exactly g + 1 groups.
    std::vector<double> prev(nb + 1, NEG_INF), cur(nb + 1);
    // back[e * t + g] is the first bin of the last group in the best split of bins 0 .. e-1 into g
    // + 1 groups.
    std::vector<uint32_t> back(t * (nb + 1), 0);
    // Zero groups cover zero bins. In layer 0 this is the one finite start, so that layer builds a
    // single group from bin 0. Later layers find prev[0] at NEG_INF, which rules out an empty
    // first group.
    prev[0] = 0.0;
    double best_total = NEG_INF;
    uint64_t best_g = 0;
    bool found = false;
    for (uint64_t g = 0; g < t; ++g) {
        std::fill(cur.begin(), cur.end(), NEG_INF);
        for (uint64_t e = 1; e <= nb; ++e) {
            double best = NEG_INF;
            uint32_t arg = 0;
            for (uint64_t s = 0; s < e; ++s) {
                // Fewer than g bins cannot form g non-empty groups, so such starts are still
                // NEG_INF in layer g.
                if (!std::isfinite(prev[s])) continue;
                double v = prev[s] + score(s, e);
                if (v > best) {  // strict: ties keep the earliest start
                    best = v;
                    arg = static_cast<uint32_t>(s);
                }
            }
            cur[e] = best;
            back[e * t + g] = arg;
        }
        // cur[nb] covers all the bins. The strict comparison keeps the smaller number of groups on
        // equal totals, so the result may have fewer than target_bins groups.
        if (std::isfinite(cur[nb]) && cur[nb] > best_total) {
            best_total = cur[nb];
            best_g = g;
            found = true;
        }
        // cur now holds an older layer, which the fill at the top of the loop wipes.
        std::swap(prev, cur);
    }
    // Reached when target_bins is 0, as no layer ran, or when no total was finite.
    if (!found) return std::nullopt;

    std::vector<uint64_t> cuts{nb};
    // Walks back from the full range. With nb = 8 and best_g = 2, starts 5, 2 and 0 give cuts 8,
    // 5, 2, reversed below to the exclusive group ends 2, 5, 8.
    for (uint64_t e = nb, g = best_g;;) {
        uint64_t s = back[e * t + g];
        if (s == 0 || g == 0) break;
        cuts.push_back(s);
        e = s;
        --g;
    }
    std::reverse(cuts.begin(), cuts.end());

    BinMerge m;
    m.map.resize(nb);
    uint64_t from = 0;
    for (std::size_t j = 0; j < cuts.size(); ++j) {
        // A group keeps the edge of its last old bin. Cuts 2, 5, 8 keep old edges 1, 4, 7 and map
        // bins 0..1 to 0, 2..4 to 1 and 5..7 to 2.
        m.edges.push_back(old_edges[cuts[j] - 1]);
        for (uint64_t b = from; b < cuts[j]; ++b) m.map[b] = static_cast<uint16_t>(j);
        from = cuts[j];
    }
    return m;
}

MergeTargets supervised_merge_targets(std::span<const double> y, std::string_view task,
                                      std::span<const double> sample_weight) {
    MergeTargets out;
    const uint64_t n = y.size();
    // At least 1, so that empty input does not divide by zero.
    const double denom = static_cast<double>(std::max<uint64_t>(n, 1));
    if (!sample_weight.empty()) {
        out.weights.resize(n);
        for (uint64_t r = 0; r < n; ++r) out.weights[r] = row_weight(sample_weight, r);
    }
    if (task != "multiclass" && !sample_weight.empty()) {
        const double mean = weighted_mean(y, sample_weight, n);
        out.values.resize(n);
        // A zero weight writes 0 outright, because 0 times a NaN or infinite label would be NaN
        // and spread through the prefix sums.
        for (uint64_t r = 0; r < n; ++r) out.values[r] = out.weights[r] == 0.0 ? 0.0 : out.weights[r] * (y[r] - mean);
        return out;
    }
    if (task != "multiclass") {
        double sum = 0.0;
        for (double v : y) sum += v;
        const double mean = sum / denom;
        out.values.resize(n);
        for (uint64_t r = 0; r < n; ++r) out.values[r] = y[r] - mean;
        return out;
    }
    uint64_t max_label = 0;
    for (double v : y) max_label = std::max(max_label, class_index(v));
    // Adding 1 to a saturated label would wrap to 0; left at the maximum, it fails the size check
    // below. That check divides by n because n * k itself could overflow.
    uint64_t k = max_label == std::numeric_limits<uint64_t>::max() ? max_label : max_label + 1;
    k = std::max<uint64_t>(k, 2);
    // Checked before anything of size n x k exists.
    if (k > MAX_MERGE_TARGET_VALUES || (n > 0 && k > MAX_MERGE_TARGET_VALUES / n))
        throw std::length_error("supervised_bins: class count (" + std::to_string(k) +
                                ") is too large for the merge targets of " + std::to_string(n) +
                                " rows");
    std::vector<double> freq(k, 0.0);
    double total = 0.0;
    for (uint64_t r = 0; r < n; ++r) {
        const double w = row_weight(sample_weight, r);
        freq[std::min(k - 1, class_index(y[r]))] += w;
        total += w;
    }
    // If all weights are 0, a share of 1 keeps the frequencies at 0 instead of computing 0 / 0.
    const double share = sample_weight.empty() ? denom : (total > 0.0 ? total : 1.0);
    for (double& q : freq) q /= share;
    out.k = k;
    out.values.resize(n * k);
    for (uint64_t r = 0; r < n; ++r) {
        double* row = out.values.data() + r * k;
        // With frequencies 0.25 and 0.75, a row of class 0 becomes 0.75, -0.75, and with weight 2
        // it becomes 1.5, -1.5.
        for (uint64_t c = 0; c < k; ++c) row[c] = -freq[c];
        row[std::min(k - 1, class_index(y[r]))] += 1.0;
        if (!sample_weight.empty())
            for (uint64_t c = 0; c < k; ++c) row[c] = out.weights[r] == 0.0 ? 0.0 : out.weights[r] * row[c];
    }
    return out;
}

void apply_supervised_merge(BinnedData& data, const MergeTargets& targets, uint64_t target_bins) {
    const uint64_t nr = data.n_rows, k = targets.k;
    double sq = 0.0;
    for (double v : targets.values) sq += v * v;
    double beta = nr > 0 ? sq / static_cast<double>(nr) : 0.0;
    if (!targets.weights.empty()) {
        // Weighted rows hold w * t: sum w |t|^2 / sum w is sum |w t|^2 / w over sum w.
        double wsq = 0.0, total = 0.0;
        for (uint64_t r = 0; r < nr; ++r) {
            const double w = targets.weights[r];
            // A zero weight would give 0 / 0 here. For a row of weight 2 and target 3 the stored
            // value is 6, and 36 / 2 = 18 is the wanted 2 * 9.
            if (w == 0.0) continue;
            total += w;
            for (uint64_t c = 0; c < k; ++c) wsq += targets.values[r * k + c] * targets.values[r * k + c] / w;
        }
        beta = total > 0.0 ? wsq / total : 0.0;
    }

    // The tasks read data.bin_indices and data.bin_edges, so neither may change until all results
    // are collected.
    auto merges = platform::parallel_collect(data.n_features, [&](std::size_t f) {
        return merge_bins_supervised(f, data.bin_indices, data.bin_edges, data.is_categorical,
                                     target_bins, nr, k, targets.values, 1.0, beta, targets.weights);
    });
    for (uint64_t f = 0; f < data.n_features; ++f) {
        if (!merges[f]) continue;
        const std::vector<uint16_t>& map = merges[f]->map;
        auto remap = [&](uint16_t& b) {
            // Bins beyond the map were left out of the sums too and keep their number.
            if (b != MISSING_BIN && b < map.size()) b = map[b];
        };
        uint16_t* col = data.bin_indices.data() + f * nr;
        for (uint64_t r = 0; r < nr; ++r) remap(col[r]);
        // The compact list of non-missing bins repeats values from the column, so it needs the
        // same map or the two would disagree.
        for (uint64_t i = data.non_missing_offsets[f]; i < data.non_missing_offsets[f + 1]; ++i)
            remap(data.non_missing_bin_values[i]);
        data.bin_edges[f] = std::move(merges[f]->edges);
    }
    // The row-major copy, if any, no longer matches.
    data.row_major_bins.clear();
}

}  // namespace korvane
