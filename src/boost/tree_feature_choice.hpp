// The feature mask (and optional root feature) of each tree of a round
// built one tree after another: the main-effect feature, the cyclic
// schedule, the adaptive anchor and mask of negatively correlated rounds,
// or the per-tree column sample.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/adaptive_features.hpp"
#include "boost/column_samplers.hpp"
#include "boost/cyclic_schedule.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"
#include "platform/rng.hpp"
#include "split/cyclic_partner.hpp"

namespace korvane {

struct FeatureChoiceSettings {
    bool cyclic = false;
    CyclicSettings cyclic_schedule;
    bool cyclic_partners = false;
    PartnerSettings partners;
    bool adaptive_root_anchor = false;
    bool adaptive_feature_mask = false;
    AdaptiveFeatureSettings adaptive;
    ColumnSampling columns;
    double pessimism = 0.0;  // split_pessimism, of every pressure
};

// Views into the model: the model must outlive the record.
FeatureChoiceSettings feature_choice_settings(const KorvaneModel& model);

// The round as the choice sees it.
struct RoundFeatureInputs {
    const BinnedData* data = nullptr;
    std::span<const double> grad, hess;  // the round's plain gradients and hessians
    double lambda = 1.0;                 // the round's lambda
    uint64_t round = 0;
    uint64_t count = 1;                  // the round's tree count
    bool negative_correlation = false;
    std::optional<uint64_t> main_effect; // the round's main-effect feature, for tree 0
    uint64_t view_turn = 0;              // the fit's view turns before the round
};

struct TreeFeatures {
    std::vector<uint8_t> mask;          // one entry per binned column
    std::optional<uint64_t> root;       // the grower's required root feature
    bool main_effect = false;           // the main-effect tree of the round
};

// The main-effect tree's mask: that one feature (< n) only.
TreeFeatures main_effect_features(uint64_t n, uint64_t feature);

class RoundFeatureChoice {
public:
    RoundFeatureChoice(const FeatureChoiceSettings& s, const RoundFeatureInputs& in);

    // The features of tree t (trees in order); none when the cyclic
    // schedule ends the round before it.
    std::optional<TreeFeatures> choose(uint64_t t, platform::Rng& rng);

    // The round's gradient vectors were rewritten in place: pressures are
    // recomputed on their next use.
    void gradients_changed() { pressures_.clear(); }

    // The fit's view turns after the trees chosen so far.
    uint64_t view_turn() const { return view_turn_; }

private:
    std::span<const double> pressures();

    FeatureChoiceSettings s_;
    RoundFeatureInputs in_;
    uint64_t n_;
    std::vector<double> pressures_;  // empty until needed
    uint64_t view_turn_;
    std::optional<CyclicRound> cyclic_;
    AdaptiveFeatures adaptive_;
};

}  // namespace korvane
