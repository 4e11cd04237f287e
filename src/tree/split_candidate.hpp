// One proposed node split, as every split search returns it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvane {

// The largest uint32_t, chosen because 0 is a valid feature index and so cannot mark an empty
// slot.
inline constexpr uint32_t NO_FEATURE = 0xFFFFFFFFu;

struct SplitCandidate {
    std::vector<uint64_t> cat_left_mask;
    std::vector<uint8_t> cat_pair_bucket_map_a;
    std::vector<uint8_t> cat_pair_bucket_map_b;
    // Compares below every finite gain, so any candidate with a finite gain beats an untouched
    // one.
    double gain = -std::numeric_limits<double>::infinity();
    uint64_t feature = 0;
    uint64_t bin = 0;
    std::array<uint32_t, 2> oblique_features{NO_FEATURE, NO_FEATURE};
    std::array<float, 2> oblique_weights{0.0f, 0.0f};
    uint64_t cat_pair_cell_mask = 0;
    // NaN cannot pass for a real total as 0.0 could; test it with std::isnan, since it equals
    // nothing, itself included.
    double left_grad_sum = std::numeric_limits<double>::quiet_NaN();
    double left_hess_sum = std::numeric_limits<double>::quiet_NaN();
    float oblique_threshold = 0.0f;
    uint32_t cat_pair_feat2 = NO_FEATURE;
    bool missing_goes_left = true;
    bool is_oblique_split = false;
    bool is_cat_split = false;
    bool is_cat_pair_split = false;
    uint8_t cat_pair_k_buckets = 0;
};

// The candidate that stands for "no split" of feature f.
inline SplitCandidate empty_split_candidate(uint64_t feature = 0) {
    // Everything but the feature keeps its default, so gain stays at minus infinity.
    SplitCandidate c;
    c.feature = feature;
    return c;
}

}  // namespace korvane
