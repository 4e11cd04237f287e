// Gradient-based one-side sampling: a tree of a single-tree round grows on
// the rows with the largest gradients plus a random share of the rest,
// whose gradients and hessians are scaled up to stand for the rows left out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.hpp"
#include "numeric/descending_order.hpp"
#include "platform/rng.hpp"

namespace korvane {

struct GossSettings {
    bool classic = false;    // rank by |g| instead of g^2 / (lambda + h)
    double lambda = 1.0;     // the model's lambda_reg, not the round's
    double top_rate = 0.0;
    double other_rate = 0.0;
    double anneal = 0.0;     // extra top share at round 0, fading to none
};

GossSettings goss_settings(const KorvaneModel& model);

// Whether a round with `count` trees samples by GOSS.
bool goss_applies(const KorvaneModel& model, uint64_t count);

// The top share a of round r (clamped to [0.01, 0.99]).
double goss_top_share(const GossSettings& s, uint64_t round, uint64_t n_rounds);

// The ranking's buffers, kept from round to round by the loop.
struct GossScratch {
    platform::UninitialisedVector<double> rank;
    DescendingOrderScratch order;
};

// The rows of the tree: the top rows in ranking order, then the drawn rest
// rows in shuffle order. The drawn rest rows have their gradient and
// hessian multiplied by (1 - a) / b in place.
std::vector<uint32_t> goss_select(const GossSettings& s, uint64_t round, uint64_t n_rounds,
                                  platform::Rng& rng, std::span<double> grad, std::span<double> hess,
                                  GossScratch& scratch);

}  // namespace korvane
