// Rows grouped by a 64-bit key through a stable radix sort: the groups come
// out as runs of equal keys in ascending key order, each run's rows
// ascending. A per-row walk over a hash map pays a cache miss per row once
// the keys outnumber the cache (a wide tuple has nearly a key per row); the
// sort streams, and it hands over the keys already ordered for a table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

struct KeyRuns {
    std::vector<uint32_t> rows;    // every row whose key is not skipped, by key then row
    std::vector<uint32_t> starts;  // run g holds rows[starts[g] .. starts[g + 1])
    std::vector<int64_t> keys;     // the key of each run, ascending

    std::size_t size() const { return keys.size(); }
    std::span<const uint32_t> run(std::size_t g) const {
        return std::span<const uint32_t>(rows).subspan(starts[g], starts[g + 1] - starts[g]);
    }
};

// The runs of `keys` (one per row, fewer than 2^32 rows), leaving out the
// rows whose key is `skip`.
KeyRuns sort_rows_by_key(std::span<const int64_t> keys, int64_t skip);

}  // namespace korvane
