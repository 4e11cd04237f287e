#include "encode/cfe_evidence.hpp"

#include <limits>

namespace korvane {

namespace {

// An aggregate of k tuples divides by k^0.723: between a mean and a sum,
// since the tuples' evidence overlaps.
double aggregate_scale(std::size_t k) { return std::pow(double(std::max<std::size_t>(k, 1)), 0.723); }

// Arity groups of the single-output columns.
int arity_group(std::size_t arity) { return arity <= 1 ? 0 : arity == 2 ? 1 : 2; }

// The aggregate b + sum / scale and the maximum (0 when not finite) of
// output d over the chosen tuples.
void aggregate_columns(const std::vector<CfeTupleColumns>& tuples, const std::vector<std::size_t>& chosen,
                       uint64_t n_rows, uint64_t n_out, uint64_t d, double base, bool aggmax,
                       DerivedColumns& out) {
    const double scale = aggregate_scale(chosen.size());
    std::vector<double> agg(n_rows), mx;
    for (uint64_t r = 0; r < n_rows; ++r) {
        double sum = 0.0;
        for (std::size_t t : chosen) sum += tuples[t].main[r * n_out + d];
        agg[r] = base + sum / scale;
    }
    out.push_back(std::move(agg));
    if (!aggmax) return;
    mx.resize(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t t : chosen) best = std::max(best, tuples[t].main[r * n_out + d]);
        mx[r] = std::isfinite(best) ? best : 0.0;
    }
    out.push_back(std::move(mx));
}

}  // namespace

std::vector<CfeEvidence> cfe_evidence_per_output(std::span<const double> prior, uint64_t n_out,
                                                 std::size_t arity, const CfeSettings& s) {
    std::vector<CfeEvidence> ev(n_out);
    for (uint64_t d = 0; d < n_out; ++d)
        ev[d] = CfeEvidence{prior[d], cfe_base(prior[d], s.logit), cfe_arity_clamp(arity), s.smooth, s.logit};
    return ev;
}

DerivedColumns assemble_cfe_columns(std::vector<CfeTupleColumns>&& tuples, uint64_t n_rows,
                                    uint64_t n_out, std::span<const double> prior,
                                    const CfeSettings& s) {
    DerivedColumns out;
    if (tuples.empty()) return out;
    std::vector<std::size_t> all(tuples.size());
    for (std::size_t t = 0; t < all.size(); ++t) all[t] = t;
    if (n_out > 1) {
        for (uint64_t d = 0; d < n_out; ++d)
            aggregate_columns(tuples, all, n_rows, n_out, d, cfe_base(prior[d], true), s.aggmax, out);
        return out;
    }
    // The aggregates first, while the per-tuple values are still at hand;
    // the per-tuple columns then move in front of them.
    DerivedColumns tail;
    const double base = cfe_base(prior[0], s.logit);
    aggregate_columns(tuples, all, n_rows, 1, 0, base, false, tail);
    for (int group = 0; group < 3; ++group) {
        std::vector<std::size_t> members;
        for (std::size_t t = 0; t < tuples.size(); ++t)
            if (arity_group(tuples[t].arity) == group) members.push_back(t);
        if (!members.empty()) aggregate_columns(tuples, members, n_rows, 1, 0, base, s.aggmax, tail);
    }
    for (CfeTupleColumns& t : tuples) {
        out.push_back(std::move(t.main));
        if (s.dual) out.push_back(std::move(t.dual));
        if (s.counter) out.push_back(std::move(t.counter));
    }
    for (auto& column : tail) out.push_back(std::move(column));
    return out;
}

uint64_t cfe_column_count(std::span<const std::size_t> arities, uint64_t n_out, const CfeSettings& s) {
    if (arities.empty()) return 0;
    const uint64_t per_aggregate = s.aggmax ? 2 : 1;
    if (n_out > 1) return n_out * per_aggregate;
    bool group_seen[3] = {false, false, false};
    for (std::size_t a : arities) group_seen[arity_group(a)] = true;
    uint64_t n = arities.size() * (1 + uint64_t(s.dual) + uint64_t(s.counter)) + 1;
    for (bool seen : group_seen) n += seen ? per_aggregate : 0;
    return n;
}

}  // namespace korvane
