#include "boost/split_audit.hpp"

#include <algorithm>
#include <cmath>

namespace korvane {

double automatic_audit_fraction(const BinnedData& data, std::span<const uint8_t> mask,
                                uint64_t n_sampled) {
    if (n_sampled < 256) return 0.0;
    uint64_t n_binned = data.n_features;
    uint64_t c = 0, s = 0, e_max = 0;
    for (uint64_t f = 0; f < n_binned && f < mask.size() && f < data.bin_edges.size(); ++f) {
        uint64_t edges = data.bin_edges[f].size();
        if (!mask[f] || edges == 0) continue;
        ++c;
        s += std::min<uint64_t>(edges, 1024);
        e_max = std::max(e_max, edges + 1);
    }
    uint64_t d = n_binned > c ? n_binned - c : 0;
    if (c == 0 || s < 64 || (n_binned <= 7 && c < 2)) return 0.0;
    double u = std::log(1.0 + double(s)) / std::max(std::log(1.0 + double(n_sampled)), 1e-12);
    u = std::clamp(u, 0.0, 1.2);
    double v = std::min(std::sqrt(double(e_max) / double(n_sampled)), 1.0);
    double score = 0.52 * u + 0.28 * v + (d > 3 ? 0.18 : 0.0) + (c > 1 ? 0.12 : 0.0);
    score = std::clamp(score, 0.0, 1.0);
    if (score >= 0.68) return 0.3;
    if (score >= 0.56) return 0.22;
    return 0.0;
}

Audit tree_audit(const KorvaneModel& m, const BinnedData& data, std::span<const uint8_t> mask,
                 uint64_t n_sampled) {
    if (m.split_audit_fraction > 0.0 && m.complement_debias_mode != 0)
        return {m.split_audit_fraction, m.complement_debias_mode};
    double f = 0.0;
    if (m.grow_policy == "depthwise" && !m.honest && !m.extra_trees)
        f = automatic_audit_fraction(data, mask, n_sampled);
    uint8_t mode = m.honest ? m.complement_debias_mode : (f > 0.0 ? 2 : 0);
    return {f, mode};
}

bool audit_active(const KorvaneModel& m, const Audit& a, uint64_t n_sampled) {
    return m.grow_policy == "depthwise" && a.fraction > 0.0 && !m.honest && a.mode != 0 &&
           !m.extra_trees && n_sampled > 31;
}

void split_off_audit_rows(std::span<const uint32_t> sampled, double fraction, platform::Rng& rng,
                          std::vector<uint32_t>& growing, std::vector<uint32_t>& holdout) {
    std::vector<uint32_t> copy(sampled.begin(), sampled.end());
    if (copy.size() > 1) rng.shuffle(std::span<uint32_t>(copy));
    const uint64_t n = copy.size();
    const uint64_t q = uint64_t(std::round(std::clamp(fraction, 0.1, 0.5) * double(n)));
    const uint64_t hold = n <= 16 ? n / 2 : (q < 8 ? 8 : std::min(q, n - 8));
    growing.assign(copy.begin(), copy.end() - std::ptrdiff_t(hold));
    holdout.assign(copy.end() - std::ptrdiff_t(hold), copy.end());
}

}  // namespace korvane
