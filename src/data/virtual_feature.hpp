// Definitions of derived ("virtual") columns: small formulas over one to
// three raw input columns, evaluated on demand from a raw row.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace korvane {

namespace vf {
struct Identity { uint32_t i; };
struct Ratio { uint32_t i, j; double eps_floor; };
struct Diff { uint32_t i, j; };
struct Product { uint32_t i, j; };
struct HingePos { uint32_t i; double threshold; };
struct HingeNeg { uint32_t i; double threshold; };
struct GatedAbove { uint32_t gate_i, value_j; double threshold; };
struct GatedBelow { uint32_t gate_i, value_j; double threshold; };
struct CatMeanBy { uint32_t num_i, cat_j; std::vector<double> levels, values; double default_value; };
struct CatDevBy { uint32_t num_i, cat_j; std::vector<double> levels, means; double default_mean; };
struct CatStdBy { uint32_t num_i, cat_j; std::vector<double> levels, values; double default_value; };
struct Log1p { uint32_t i; double shift; };
struct SqrtAbs { uint32_t i; };
struct Square { uint32_t i; };
struct Walsh2 { uint32_t i; double threshold_i; uint32_t j; double threshold_j; };
struct Walsh3 { uint32_t i; double threshold_i; uint32_t j; double threshold_j; uint32_t k; double threshold_k; };
}  // namespace vf

// The variant index is the definition's tag (0 = Identity .. 15 = Walsh3).
using VirtualFeatureDef =
    std::variant<vf::Identity, vf::Ratio, vf::Diff, vf::Product, vf::HingePos, vf::HingeNeg,
                 vf::GatedAbove, vf::GatedBelow, vf::CatMeanBy, vf::CatDevBy, vf::CatStdBy,
                 vf::Log1p, vf::SqrtAbs, vf::Square, vf::Walsh2, vf::Walsh3>;

// Value of one derived column on one raw row (the row's length is its
// width). NaN when a value the definition reads is NaN. A column index at or
// past the width throws std::out_of_range.
double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row);

}  // namespace korvane
