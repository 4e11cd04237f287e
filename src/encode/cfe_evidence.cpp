/*
 * Turns per-tuple evidence values into derived columns, keeping only running sums and maxima
 * instead of every tuple's values. The constructor lays out the aggregates from the list of
 * arities, add() feeds one tuple into them and hands back that tuple's own columns, and finish()
 * scales and emits the aggregates. The batch function drives the same three steps, so both routes
 * give identical columns. The column count repeats the layout rules arithmetically and must change
 * together with them.
 */
#include "encode/cfe_evidence.hpp"

#include <limits>

namespace korvane {

namespace {

// An aggregate of k tuples divides by k^0.723: between a mean and a sum,
// since the tuples' evidence overlaps.
double aggregate_scale(std::size_t k) { return std::pow(double(std::max<std::size_t>(k, 1)), 0.723); }

// Arity groups of the single-output columns.
int arity_group(std::size_t arity) { return arity <= 1 ? 0 : arity == 2 ? 1 : 2; }

}  // namespace

std::vector<CfeEvidence> cfe_evidence_per_output(std::span<const double> prior, uint64_t n_out,
                                                 std::size_t arity, const CfeSettings& s) {
    std::vector<CfeEvidence> ev(n_out);
    for (uint64_t d = 0; d < n_out; ++d)
        ev[d] = CfeEvidence{prior[d], cfe_base(prior[d], s.logit), cfe_arity_clamp(arity), s.smooth, s.logit};
    return ev;
}

CfeColumnAssembly::CfeColumnAssembly(std::span<const std::size_t> arities, uint64_t n_rows, uint64_t n_out,
                                     std::span<const double> prior, const CfeSettings& s)
    : n_rows_(n_rows), n_out_(n_out), settings_(s) {
    // Without tuples no set is created, so prior is not read and add() and finish() return
    // nothing.
    if (arities.empty()) return;
    const double inf = std::numeric_limits<double>::infinity();
    auto add_set = [&](std::size_t k, double base, bool with_max) {
        Aggregate& a = sets_.emplace_back();
        a.base = base;
        a.scale = aggregate_scale(k);
        a.sum.assign(n_rows, 0.0);
        // Starting at -inf lets negative evidence become the maximum; an empty max vector marks an
        // aggregate that keeps none.
        if (with_max) a.max.assign(n_rows, -inf);
    };
    if (n_out > 1) {
        for (uint64_t d = 0; d < n_out; ++d) add_set(arities.size(), cfe_base(prior[d], true), s.aggmax);
        return;
    }
    const double base = cfe_base(prior[0], s.logit);
    add_set(arities.size(), base, false);
    std::size_t in_group[3] = {0, 0, 0};
    for (std::size_t a : arities) ++in_group[arity_group(a)];
    for (int g = 0; g < 3; ++g) {
        // The index is taken before add_set appends. Arities {1, 1, 3} give {1, -1, 2}, with set 0
        // holding the overall aggregate.
        set_of_group_[g] = in_group[g] ? int(sets_.size()) : -1;
        if (in_group[g]) add_set(in_group[g], base, s.aggmax);
    }
}

DerivedColumns CfeColumnAssembly::add(CfeTupleColumns&& t) {
    DerivedColumns out;
    if (sets_.empty()) return out;
    // Running sums and maxima in tuple order: the same additions, in the
    // same order, as summing every tuple's value of a row at once.
    auto feed = [&](Aggregate& a, uint64_t d) {
        for (uint64_t r = 0; r < n_rows_; ++r) a.sum[r] += t.main[r * n_out_ + d];
        // std::max keeps its first argument when the comparison is false, so a NaN value leaves
        // the maximum unchanged.
        if (!a.max.empty())
            for (uint64_t r = 0; r < n_rows_; ++r) a.max[r] = std::max(a.max[r], t.main[r * n_out_ + d]);
    };
    if (n_out_ > 1) {
        for (uint64_t d = 0; d < n_out_; ++d) feed(sets_[d], d);
        return out;
    }
    feed(sets_[0], 0);
    // The tuple's arity group must have been present in the constructor's arities, otherwise the
    // index is -1. Both feeds read t.main, so they must precede the move below.
    feed(sets_[std::size_t(set_of_group_[arity_group(t.arity)])], 0);
    out.push_back(std::move(t.main));
    if (settings_.dual) out.push_back(std::move(t.dual));
    if (settings_.counter) out.push_back(std::move(t.counter));
    return out;
}

DerivedColumns CfeColumnAssembly::finish() {
    DerivedColumns out;
    for (Aggregate& a : sets_) {
        // With base 0.5 and two tuples adding 0.2 and 0.3, this gives 0.5 + 0.5 / 2^0.723, about
        // 0.803.
        for (double& v : a.sum) v = a.base + v / a.scale;
        out.push_back(std::move(a.sum));
        if (a.max.empty()) continue;
        for (double& v : a.max) v = std::isfinite(v) ? v : 0.0;
        out.push_back(std::move(a.max));
    }
    // The vectors have been moved out, so dropping the sets makes later calls return nothing.
    sets_.clear();
    return out;
}

DerivedColumns assemble_cfe_columns(std::vector<CfeTupleColumns>&& tuples, uint64_t n_rows,
                                    uint64_t n_out, std::span<const double> prior,
                                    const CfeSettings& s) {
    std::vector<std::size_t> arities;
    for (const CfeTupleColumns& t : tuples) arities.push_back(t.arity);
    CfeColumnAssembly assembly(arities, n_rows, n_out, prior, s);
    DerivedColumns out;
    for (CfeTupleColumns& t : tuples)
        for (auto& column : assembly.add(std::move(t))) out.push_back(std::move(column));
    for (auto& column : assembly.finish()) out.push_back(std::move(column));
    return out;
}

uint64_t cfe_column_count(std::span<const std::size_t> arities, uint64_t n_out, const CfeSettings& s) {
    if (arities.empty()) return 0;
    const uint64_t per_aggregate = s.aggmax ? 2 : 1;
    if (n_out > 1) return n_out * per_aggregate;
    bool group_seen[3] = {false, false, false};
    for (std::size_t a : arities) group_seen[arity_group(a)] = true;
    // Arities {1, 1, 2} with dual and aggmax but no counter give 3 * 2 + 1 = 7, then two groups
    // add 2 each: 11.
    uint64_t n = arities.size() * (1 + uint64_t(s.dual) + uint64_t(s.counter)) + 1;
    for (bool seen : group_seen) n += seen ? per_aggregate : 0;
    return n;
}

}  // namespace korvane
