#include "split/split_gain.hpp"

namespace korvane {

double contrast_penalised_gain(const BinnedData& data, uint64_t feature, uint64_t n_points,
                               double gain, double GL, double HL, double GR, double HR,
                               double lambda, double l1) {
    return contrast_penalised_gain(data.split_contrast_penalty, data.split_pessimism,
                                   data.n_features, data.n_raw_features, feature, n_points, gain,
                                   GL, HL, GR, HR, lambda, l1);
}

SplitScoreSettings split_score_settings(const BinnedData& data, double lambda_reg, double l1_reg,
                                        double gamma, double gain_penalty, double random_strength,
                                        uint64_t seed) {
    SplitScoreSettings st;
    st.lambda_reg = lambda_reg;
    st.l1_reg = l1_reg;
    st.gamma = gamma;
    st.gain_penalty = gain_penalty;
    st.random_strength = random_strength;
    st.split_pessimism = data.split_pessimism;
    st.cat_audit_strength = data.cat_audit_strength;
    st.split_contrast_penalty = data.split_contrast_penalty;
    st.n_features = data.n_features;
    st.n_raw_features = data.n_raw_features;
    st.seed = seed;
    return st;
}

}  // namespace korvane
