/*
 * Lets callers holding a BinnedData apply the contrast penalty without unpacking it: strengths and
 * feature counts are read from the data and passed to the inline overload.
 */
#include "split/split_gain.hpp"

namespace korvane {

double contrast_penalised_gain(const BinnedData& data, uint64_t feature, uint64_t n_points,
                               double gain, double GL, double HL, double GR, double HR,
                               double lambda, double l1) {
    return contrast_penalised_gain(data.split_contrast_penalty, data.split_pessimism,
                                   data.n_features, data.n_raw_features, feature, n_points, gain,
                                   GL, HL, GR, HR, lambda, l1);
}

}  // namespace korvane
