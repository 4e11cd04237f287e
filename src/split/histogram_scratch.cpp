/*
 * Gives each thread its scratch and a lane buffer that TrimScratch leaves alone.
 */
#include "split/histogram_scratch.hpp"

namespace korvane::detail {

thread_local ThreadScratch scratch;

GradHess* lane_buffer(size_t n) {
    static thread_local std::vector<GradHess> buf;
    return grown(buf, n);
}

}  // namespace korvane::detail
