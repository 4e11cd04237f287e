// A small categorical matrix for the fold-evidence tests: three columns of
// 3, 5 and 4 levels with a few NaN, and targets that follow column 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/parallel.hpp"

namespace korvane::test {

struct CfeData {
    uint64_t n_rows = 0, n_cols = 3;
    std::vector<double> x, y;
};

inline CfeData cfe_data(uint64_t n_rows) {
    CfeData d;
    d.n_rows = n_rows;
    d.x.resize(n_rows * 3);
    d.y.resize(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
        d.x[r * 3] = double(r % 3);
        d.x[r * 3 + 1] = r % 17 == 4 ? std::nan("") : double((r * 7) % 5);
        d.x[r * 3 + 2] = double((r / 3) % 4);
        d.y[r] = (r % 3 == 0 || r % 5 == 1) ? 1.0 : 0.0;
    }
    return d;
}

// fn() run on a pool of `threads` threads.
template <class Fn>
auto on_threads(std::size_t threads, Fn&& fn) {
    platform::PoolScope pool(threads);
    return fn();
}

}  // namespace korvane::test
