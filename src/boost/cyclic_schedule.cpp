/*
 * Chooses the feature each tree of a cyclic round is built around. Without adaptive order the
 * choice is plain arithmetic on the round and tree numbers. With it, next() first uses up the
 * candidate list by current pressure, then either returns to the turn order or scores revisits.
 * Visit counts and the last choice build up across calls, so an object serves one round and each
 * call to next() counts as a tree.
 */
#include "boost/cyclic_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "numeric/descending_order.hpp"

namespace korvane {

namespace {

// A revisit is scored down by each earlier visit, and a feature chosen by
// the tree just before by a further factor, so the trees of a round spread.
constexpr double kRevisitPenalty = 0.65;
constexpr double kRepeatPenalty = 1.35;

}  // namespace

std::vector<uint64_t> adaptive_cyclic_order(std::span<const double> pressures) {
    const std::vector<uint32_t> order = descending_order(pressures);
    return std::vector<uint64_t>(order.begin(), order.end());
}

double cyclic_round_p0(const CyclicSettings& s, std::span<const double> pressures) {
    // A result of 0 switches off the stopping test in next().
    if (!s.adaptive_order || !s.reuse || !(s.revisit_min_pressure_ratio > 0.0) || pressures.empty())
        return 0.0;
    double p0 = 0.0;
    for (double p : pressures) p0 = std::max(p0, p);
    return p0;
}

CyclicRound::CyclicRound(const CyclicSettings& s, uint64_t n, uint64_t round, uint64_t count, double p0)
    : s_(s), n_(n), round_(round), count_(count), p0_(p0), candidates_(n), revisits_(n, 0) {
    std::iota(candidates_.begin(), candidates_.end(), uint64_t{0});
}

std::optional<uint64_t> CyclicRound::in_turn(uint64_t t) const {
    if (n_ == 0) return std::nullopt;
    // With 3 trees per round and 5 features, round 0 takes 0, 1, 2 and round 1 continues with 3,
    // 4, 0.
    return (count_ * round_ + t) % n_;
}

void CyclicRound::visit(uint64_t f) {
    if (!s_.reuse) return;
    ++revisits_[f];
    last_ = f;
}

CyclicRound::Choice CyclicRound::next(uint64_t t, std::span<const double> pressures) {
    if (!s_.adaptive_order) return {in_turn(t), false};
    auto pressure = [&](uint64_t f) {
        // NaN wins no comparison, so a feature without a pressure entry is passed over while
        // another one compares.
        return f < pressures.size() ? pressures[f] : std::numeric_limits<double>::quiet_NaN();
    };
    if (!candidates_.empty()) {
        // The strongest remaining candidate; the first one when none compares.
        std::size_t pick = 0;
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            // The strict test gives ties to the earlier candidate, and erasing below keeps the
            // list in index order.
            if (pressure(candidates_[i]) > best) {
                best = pressure(candidates_[i]);
                pick = i;
            }
        }
        const uint64_t f = candidates_[pick];
        candidates_.erase(candidates_.begin() + std::ptrdiff_t(pick));
        visit(f);
        return {f, false};
    }
    if (!s_.reuse) return {in_turn(t), false};

    // A revisit: worth a tree only while some feature keeps a share of P0.
    if (p0_ > 0.0 && s_.revisit_min_pressure_ratio > 0.0) {
        double now = 0.0;
        for (double p : pressures) now = std::max(now, p);
        // With P0 = 8 and a ratio of 0.25, the round ends once the largest pressure falls below 2.
        if (now < p0_ * s_.revisit_min_pressure_ratio) return {std::nullopt, true};
    }
    std::optional<uint64_t> pick;
    double best = -std::numeric_limits<double>::infinity();
    for (uint64_t f = 0; f < std::min<uint64_t>(pressures.size(), n_); ++f) {
        const double m = (last_ && *last_ == f) ? kRepeatPenalty : 1.0;
        // After one visit each, a feature of pressure 10 that was just chosen scores 10 / (1.65 *
        // 1.35), about 4.49, and loses to one of pressure 8 at 8 / 1.65, about 4.85.
        const double score = pressures[f] / ((1.0 + kRevisitPenalty * double(revisits_[f])) * m);
        if (score > best) {
            best = score;
            pick = f;
        }
    }
    if (pick) visit(*pick);
    return {pick, false};
}

}  // namespace korvane
