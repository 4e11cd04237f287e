#include "boost/grad_clip.hpp"

#include <algorithm>
#include <cmath>

namespace korvane {

void clip_gradients(std::span<double> g, double c) {
    for (double& v : g)
        if (!std::isnan(v)) v = std::clamp(v, -c, c);
}

}  // namespace korvane
