/*
 * Decides per tree whether rows are held out to audit splits, and how many. A fixed fraction with
 * a non-zero mode wins; otherwise a score built from the bin counts and the sampled rows picks the
 * fraction.
 */
#include "boost/split_audit.hpp"

#include <algorithm>
#include <cmath>

namespace korvane {

AuditSettings audit_settings(const KorvaneModel& m) {
    return AuditSettings{m.split_audit_fraction, m.complement_debias_mode, m.honest};
}

double automatic_audit_fraction(const BinnedData& data, std::span<const uint8_t> mask,
                                uint64_t n_sampled) {
    if (n_sampled < 256) return 0.0;
    uint64_t n_binned = data.n_features;
    uint64_t c = 0, s = 0, e_max = 0;
    for (uint64_t f = 0; f < n_binned && f < mask.size() && f < data.bin_edges.size(); ++f) {
        uint64_t edges = data.bin_edges[f].size();
        if (!mask[f] || edges == 0) continue;
        ++c;
        // One column adds at most 1024 to the sum, so a very finely binned one cannot dominate it.
        s += std::min<uint64_t>(edges, 1024);
        e_max = std::max(e_max, edges + 1);
    }
    uint64_t d = n_binned > c ? n_binned - c : 0;
    if (c == 0 || s < 64 || (n_binned <= 7 && c < 2)) return 0.0;
    double u = std::log(1.0 + double(s)) / std::max(std::log(1.0 + double(n_sampled)), 1e-12);
    u = std::clamp(u, 0.0, 1.2);
    double v = std::min(std::sqrt(double(e_max) / double(n_sampled)), 1.0);
    // Ten usable columns of 255 edges on 1000 rows give u = 1.135 and v = 0.506, a score near 0.85
    // and so 0.3; on a million rows the score is about 0.42 and the result 0.
    double score = 0.52 * u + 0.28 * v + (d > 3 ? 0.18 : 0.0) + (c > 1 ? 0.12 : 0.0);
    score = std::clamp(score, 0.0, 1.0);
    if (score >= 0.68) return 0.3;
    if (score >= 0.56) return 0.22;
    return 0.0;
}

Audit tree_audit(const AuditSettings& s, bool depthwise, bool extra_trees, const BinnedData& data,
                 std::span<const uint8_t> mask, uint64_t n_sampled) {
    Audit a;
    if (s.split_audit_fraction > 0.0 && s.complement_debias_mode != 0) {
        a.fraction = s.split_audit_fraction;
        a.mode = s.complement_debias_mode;
    } else {
        if (depthwise && !s.honest && !extra_trees)
            a.fraction = automatic_audit_fraction(data, mask, n_sampled);
        a.mode = s.honest ? s.complement_debias_mode : (a.fraction > 0.0 ? 2 : 0);
    }
    // Fixed settings pass the same gate, so fraction and mode can be set while active stays false.
    a.active = depthwise && a.fraction > 0.0 && !s.honest && a.mode != 0 && !extra_trees &&
               n_sampled > 31;
    return a;
}

}  // namespace korvane
