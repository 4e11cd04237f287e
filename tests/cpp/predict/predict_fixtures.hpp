// Small in-memory trees, data and binning for the prediction tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "data/bin_rows.hpp"
#include "data/bin_rule.hpp"
#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"
#include "tree/node_arrays.hpp"

namespace korvane::test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Builds a DecisionTree node by node, keeping every per-node column sized.
struct TreeMaker {
    DecisionTree t;

    TreeMaker() { leaf(0.0); }

    uint32_t leaf(double value) {
        const auto id = static_cast<uint32_t>(push_leaf_node(t));
        t.values[id] = value;
        return id;
    }

    // Numeric split of node n: left when bin <= bin.
    std::pair<uint32_t, uint32_t> split(uint32_t n, uint32_t feature, uint16_t bin, bool mgl = true,
                                        double value = 0.0) {
        uint32_t l = leaf(0.0), r = leaf(0.0);
        t.split_features[n] = feature;
        t.split_bins[n] = bin;
        t.left_children[n] = l;
        t.right_children[n] = r;
        t.missing_goes_left[n] = mgl;
        t.values[n] = value;
        return {l, r};
    }

    // Categorical (or interval) split: bins in `left_bins` go left.
    std::pair<uint32_t, uint32_t> cat_split(uint32_t n, uint32_t feature,
                                            const std::vector<uint32_t>& left_bins, bool mgl = true,
                                            double value = 0.0) {
        auto lr = split(n, feature, 0, mgl, value);
        t.is_cat_split[n] = true;
        for (uint32_t b : left_bins) {
            if (t.cat_left_masks[n].size() <= b / 64) t.cat_left_masks[n].resize(b / 64 + 1, 0);
            t.cat_left_masks[n][b / 64] |= uint64_t(1) << (b % 64);
        }
        return lr;
    }
};

// Random numeric and categorical data with NaNs and its training edges.
struct Dataset {
    uint64_t n_rows = 0, n_features = 0;
    std::vector<double> x;  // row-major
    BinnedData binned;      // edges and flags only (bins built by bin_row_major)
};

inline Dataset make_dataset(uint64_t n_rows, uint64_t n_numeric, uint64_t n_cat, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    Dataset d;
    d.n_rows = n_rows;
    d.n_features = n_numeric + n_cat;
    d.x.resize(n_rows * d.n_features);
    for (uint64_t f = 0; f < d.n_features; ++f) {
        bool cat = f >= n_numeric;
        std::vector<double> edges;
        if (cat) {
            for (int c = 0; c < 6; ++c) edges.push_back(double(c * 2));  // categories 0,2,...,10
        } else {
            for (int e = 0; e < 15; ++e) edges.push_back(-2.8 + 0.4 * e);
        }
        d.binned.bin_edges.push_back(edges);
        d.binned.is_categorical.push_back(cat);
        for (uint64_t r = 0; r < n_rows; ++r) {
            double v;
            if (rng() % 11 == 0)
                v = NaN;
            else if (cat)
                v = edges[rng() % edges.size()];
            else
                v = u(rng);
            d.x[r * d.n_features + f] = v;
        }
    }
    d.binned.n_features = d.n_features;
    d.binned.n_raw_features = d.n_features;
    return d;
}

// The rows binned as prediction bins them.
inline std::vector<uint16_t> bin_row_major(const Dataset& d) {
    return bin_rows_row_major(d.x, d.n_rows, d.n_features, d.binned.bin_edges,
                              d.binned.is_categorical);
}
inline std::vector<uint16_t> bin_feature_major(const Dataset& d) {
    return bin_rows_feature_major(d.x, d.n_rows, d.n_features, d.binned.bin_edges,
                                  d.binned.is_categorical);
}

// A random full tree of the given depth over the dataset's features:
// numeric splits, categorical splits and interval splits on numeric features.
inline DecisionTree random_tree(const Dataset& d, int depth, uint32_t seed, bool allow_cat = true) {
    std::mt19937_64 rng(seed);
    TreeMaker m;
    std::vector<std::pair<uint32_t, int>> open{{0, 0}};
    while (!open.empty()) {
        auto [n, lvl] = open.back();
        open.pop_back();
        if (lvl == depth) {
            m.t.values[n] = double(int64_t(rng() % 2001) - 1000) / 100.0;
            continue;
        }
        uint32_t f = uint32_t(rng() % d.n_features);
        const auto& e = d.binned.bin_edges[f];
        bool mgl = rng() % 2;
        double own = double(int64_t(rng() % 201) - 100) / 10.0;
        std::pair<uint32_t, uint32_t> lr;
        if (d.binned.is_categorical[f] && allow_cat) {
            std::vector<uint32_t> left;
            for (uint32_t b = 0; b < e.size(); ++b)
                if (rng() % 2) left.push_back(b);
            lr = m.cat_split(n, f, left, mgl, own);
        } else if (allow_cat && rng() % 4 == 0) {
            uint32_t lo = uint32_t(rng() % e.size()), hi = lo + uint32_t(rng() % 4);
            std::vector<uint32_t> left;
            for (uint32_t b = lo; b <= hi && b < e.size(); ++b) left.push_back(b);
            lr = m.cat_split(n, f, left, mgl, own);  // an interval split
        } else {
            // May pass the edges. Never the last edge itself: a bin walk sends
            // every row left there while raw values above it go right, and
            // growers never make that split (it leaves no row on the right).
            uint16_t bin = uint16_t(rng() % (e.size() + 1));
            if (bin + 1u == e.size()) bin = uint16_t(e.size());
            lr = m.split(n, f, bin, mgl, own);
        }
        m.t.node_count[lr.first] = uint32_t(rng() % 50);
        m.t.node_count[lr.second] = uint32_t(rng() % 50);
        m.t.node_h_sum[lr.first] = double(rng() % 100) / 7.0;
        m.t.node_h_sum[lr.second] = double(rng() % 100) / 7.0;
        m.t.node_h_sum[n] = double(rng() % 100) / 3.0;
        open.push_back({lr.first, lvl + 1});
        open.push_back({lr.second, lvl + 1});
    }
    return std::move(m.t);
}

}  // namespace korvane::test
