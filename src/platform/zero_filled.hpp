// Large zero-filled buffers whose fresh pages are first touched from every
// thread of the pool. Each first touch of a page costs a kernel fault that
// zeroes it (microseconds apiece inside a virtual machine); a plain
// vector(n) takes them all one after another on the calling thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/parallel.hpp"

namespace korvane::platform {

// Below this many bytes the faults take less than waking the pool.
inline constexpr std::size_t PARALLEL_TOUCH_MIN_BYTES = std::size_t{4} << 20;
// Bytes a task touches: 256 pages.
inline constexpr std::size_t TOUCH_CHUNK_BYTES = std::size_t{1} << 20;

// Makes `v` hold n value-initialised (zero) elements, as v.assign(n, T{}).
// On an empty vector, a large n and a pool of several threads, the new
// buffer's pages are zeroed in parallel before the vector fills it, so the
// fill meets resident pages.
template <class T>
void assign_zero_filled(std::vector<T>& v, std::size_t n) {
    static_assert(std::is_trivial_v<T>, "zeroed bytes must be a value of T");
    const std::size_t bytes = n * sizeof(T);
    if (!v.empty() || bytes < PARALLEL_TOUCH_MIN_BYTES || current_threads() <= 1) {
        v.assign(n, T{});
        return;
    }
    v.reserve(n);
    auto* raw = reinterpret_cast<unsigned char*>(v.data());
    parallel_for(0, bytes, TOUCH_CHUNK_BYTES, [&](std::size_t lo, std::size_t hi) { std::memset(raw + lo, 0, hi - lo); });
    v.resize(n);
}

}  // namespace korvane::platform
