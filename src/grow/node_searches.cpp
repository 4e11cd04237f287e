/*
 * Gathers one node's inputs from the grower's settings, then lets two costlier searches challenge
 * the split already found. Both work on the same winner in place, so the second must beat whatever
 * the first left there. A search whose conditions fail is skipped and the winner stays.
 */
#include "grow/node_searches.hpp"

#include <cmath>
#include <utility>

#include "grow/cat_pair_split.hpp"

namespace korvane {

NodeSearchInputs node_search_inputs(const GrowParams& p, std::span<const uint32_t> rows, double G,
                                    double H, double mcw, std::span<const uint64_t> features,
                                    uint64_t depth) {
    // Holds views and pointers, not copies: rows, features and the arrays behind p must outlive
    // it. The histogram stays empty here.
    NodeSearchInputs in;
    in.data = p.data;
    in.grad = p.grad;
    in.hess = p.hess;
    in.rows = rows;
    in.grad_sum = G;
    in.hess_sum = H;
    in.lambda = p.lambda;
    in.l1_reg = p.l1_reg;
    in.gamma = p.gamma;
    in.min_child_weight = mcw;
    in.cat_smooth = p.cat_smooth;
    in.features = features;
    in.monotone = p.monotone_constraints;
    in.depth = depth;
    in.jit_catpair = p.jit_catpair;
    in.sparse_oblique = p.sparse_oblique;
    return in;
}

void pair_and_oblique_searches(const NodeSearchInputs& in, SplitCandidate& winner) {
    if (in.jit_catpair != nullptr && in.jit_catpair->enabled && !winner.is_oblique_split) {
        SplitCandidate c = best_split_cat_pair(*in.data, in.grad, in.hess, in.rows, in.grad_sum,
                                               in.hess_sum, in.lambda, in.l1_reg, in.gamma,
                                               in.min_child_weight, in.cat_smooth, winner.gain,
                                               in.features, in.depth, *in.jit_catpair);
        // A tie keeps the earlier split: at 5.0 against 5.0 nothing changes, while 6.0 wins and
        // becomes the gain the oblique search must exceed.
        if (c.gain > winner.gain) winner = std::move(c);
    }
    if (in.sparse_oblique && in.features.size() >= 2 && in.rows.size() >= OBLIQUE_MIN_NODE_ROWS) {
        SplitCandidate c = best_split_oblique(*in.data, in.grad, in.hess, in.rows, in.grad_sum,
                                              in.hess_sum, in.lambda, in.gamma, in.min_child_weight,
                                              in.features, in.monotone, in.histogram);
        // Without the finite test an infinite gain would beat every real one.
        if (std::isfinite(c.gain) && c.gain > winner.gain) winner = std::move(c);
    }
}

}  // namespace korvane
