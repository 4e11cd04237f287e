// Large zero-filled buffers whose fresh pages are first touched from every
// thread of the pool. Each first touch of a page costs a kernel fault that
// zeroes it (microseconds apiece inside a virtual machine); a plain
// vector(n) takes them all one after another on the calling thread.
#pragma once

#include <algorithm>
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

// The parallel first touch of assign_zero_filled as tasks of a caller's
// own region, so that the page faults can share a region with other work:
// the constructor reserves the buffer, run(i) for i < count() zeroes a
// slice of it (any order, any threads), and finish() then gives the vector
// its n zeros (serially, on resident pages). count() is 0 where
// assign_zero_filled would not touch in parallel.
template <class T>
class ZeroFillTasks {
public:
    static_assert(std::is_trivial_v<T>, "zeroed bytes must be a value of T");

    ZeroFillTasks(std::vector<T>& v, std::size_t n) : v_(v), n_(n) {
        const std::size_t bytes = n * sizeof(T);
        if (!v.empty() || bytes < PARALLEL_TOUCH_MIN_BYTES || current_threads() <= 1) return;
        v.reserve(n);
        raw_ = reinterpret_cast<unsigned char*>(v.data());
        bytes_ = bytes;
    }
    std::size_t count() const { return (bytes_ + TOUCH_CHUNK_BYTES - 1) / TOUCH_CHUNK_BYTES; }
    void run(std::size_t i) const {
        const std::size_t lo = i * TOUCH_CHUNK_BYTES;
        std::memset(raw_ + lo, 0, std::min(bytes_, lo + TOUCH_CHUNK_BYTES) - lo);
    }
    void finish() {
        if (raw_)
            v_.resize(n_);
        else
            v_.assign(n_, T{});
    }

private:
    std::vector<T>& v_;
    std::size_t n_;
    unsigned char* raw_ = nullptr;
    std::size_t bytes_ = 0;
};

// Makes `v` hold n value-initialised (zero) elements, as v.assign(n, T{}).
// On an empty vector, a large n and a pool of several threads, the new
// buffer's pages are zeroed in parallel before the vector fills it, so the
// fill meets resident pages.
template <class T>
void assign_zero_filled(std::vector<T>& v, std::size_t n) {
    ZeroFillTasks<T> fill(v, n);
    parallel_for(0, fill.count(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) fill.run(i);
    });
    fill.finish();
}

}  // namespace korvane::platform
