// Clipping of a round's gradients to [-c, c]; NaN stays NaN.
#pragma once

#include <span>

namespace korvane {

void clip_gradients(std::span<double> g, double c);

}  // namespace korvane
