#include "encode/key_runs.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "encode/key_index.hpp"

namespace korvane {

namespace {

// The sort passes cover the top 22 bits in eleven-bit digits, whose
// histograms (8 KB each) stay in L1.
constexpr unsigned DIGIT_BITS = 11;
constexpr unsigned PREFIX_DIGITS = 2;
constexpr unsigned PREFIX_SHIFT = 64 - PREFIX_DIGITS * DIGIT_BITS;
constexpr std::size_t RADIX = std::size_t{1} << DIGIT_BITS;
constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;

// Up to this many distinct keys a hash index stays in the fast caches and
// groups the rows faster than the sort's six passes.
constexpr std::size_t FEW_KEYS = std::size_t{1} << 14;

inline std::size_t prefix_digit(uint64_t k, unsigned d) {
    return (k >> (PREFIX_SHIFT + d * DIGIT_BITS)) & (RADIX - 1);
}

// Orders a stretch of keys sharing their top bits (rows ascending among
// equal keys, as they arrive): an insertion sort for the few entries a
// stretch of spread keys holds, a stable merge sort for longer ones through
// `pairs`, the caller's buffer reused from stretch to stretch.
void order_stretch(uint64_t* k, uint32_t* rows, std::size_t m, std::vector<std::pair<uint64_t, uint32_t>>& pairs) {
    if (m <= 32) {
        for (std::size_t i = 1; i < m; ++i) {
            const uint64_t key = k[i];
            const uint32_t row = rows[i];
            std::size_t j = i;
            for (; j > 0 && k[j - 1] > key; --j) {
                k[j] = k[j - 1];
                rows[j] = rows[j - 1];
            }
            k[j] = key;
            rows[j] = row;
        }
        return;
    }
    // A stretch already in order (one frequent key) stays as it is: a
    // stable sort would not move it.
    if (std::is_sorted(k, k + m)) return;
    pairs.resize(m);
    for (std::size_t i = 0; i < m; ++i) pairs[i] = {k[i], rows[i]};
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < m; ++i) {
        k[i] = pairs[i].first;
        rows[i] = pairs[i].second;
    }
}

// Few keys: each row's group from a small hash index, then the rows placed
// by a counting sort on the rank of their group's key. False (and `out`
// untouched) once the keys outnumber FEW_KEYS.
bool group_few_keys(std::span<const int64_t> keys, int64_t skip, KeyRuns& out) {
    KeyIndex index(std::min(keys.size(), FEW_KEYS));  // small inputs start small
    std::vector<int64_t> group_keys;
    std::vector<uint32_t> group(keys.size()), count;
    for (std::size_t r = 0; r < keys.size(); ++r) {
        if (keys[r] == skip) {
            group[r] = KeyIndex::NONE;
            continue;
        }
        const uint32_t g = index.insert(keys[r]);
        if (g == group_keys.size()) {
            if (group_keys.size() == FEW_KEYS) return false;
            group_keys.push_back(keys[r]);
            count.push_back(0);
        }
        group[r] = g;
        ++count[g];
    }
    const std::size_t G = group_keys.size();
    std::vector<uint32_t> by_key(G), rank(G);
    std::iota(by_key.begin(), by_key.end(), uint32_t{0});
    std::sort(by_key.begin(), by_key.end(), [&](uint32_t a, uint32_t b) { return group_keys[a] < group_keys[b]; });
    out.keys.resize(G);
    out.starts.resize(G + 1);
    uint32_t at = 0;
    for (std::size_t i = 0; i < G; ++i) {
        rank[by_key[i]] = static_cast<uint32_t>(i);
        out.keys[i] = group_keys[by_key[i]];
        out.starts[i] = at;
        at += count[by_key[i]];
    }
    out.starts[G] = at;
    out.rows.resize(at);
    std::vector<uint32_t> next(out.starts.begin(), out.starts.end() - 1);
    for (std::size_t r = 0; r < keys.size(); ++r)
        if (group[r] != KeyIndex::NONE) out.rows[next[rank[group[r]]]++] = static_cast<uint32_t>(r);
    return true;
}

}  // namespace

KeyRuns sort_rows_by_key(std::span<const int64_t> keys, int64_t skip) {
    KeyRuns out;
    if (group_few_keys(keys, skip, out)) return out;
    // Unsigned sort keys in the order of the signed ones.
    std::vector<uint64_t> k;
    k.reserve(keys.size());
    out.rows.reserve(keys.size());
    std::vector<std::array<uint32_t, RADIX>> counts(PREFIX_DIGITS);
    for (auto& c : counts) c.fill(0);
    for (std::size_t r = 0; r < keys.size(); ++r) {
        if (keys[r] == skip) continue;
        const uint64_t u = static_cast<uint64_t>(keys[r]) ^ SIGN_BIT;
        k.push_back(u);
        out.rows.push_back(static_cast<uint32_t>(r));
        for (unsigned d = 0; d < PREFIX_DIGITS; ++d) ++counts[d][prefix_digit(u, d)];
    }
    const std::size_t n = k.size();
    // Many keys are hashes, spread evenly: two stable passes order them by
    // their top bits, which leaves stretches of a key or two, ordered by a
    // stable sort each (rows stay ascending among equal keys).
    if (n > 0) {
        std::vector<uint64_t> k_spare(n);
        std::vector<uint32_t> r_spare(n);
        for (unsigned d = 0; d < PREFIX_DIGITS; ++d) {
            std::array<uint32_t, RADIX>& c = counts[d];
            if (c[prefix_digit(k[0], d)] == n) continue;  // a digit every key shares orders nothing
            uint32_t sum = 0;
            for (uint32_t& v : c) {
                const uint32_t here = v;
                v = sum;
                sum += here;
            }
            for (std::size_t i = 0; i < n; ++i) {
                const uint32_t to = c[prefix_digit(k[i], d)]++;
                k_spare[to] = k[i];
                r_spare[to] = out.rows[i];
            }
            k.swap(k_spare);
            out.rows.swap(r_spare);
        }
    }
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    for (std::size_t lo = 0; lo < n;) {
        std::size_t hi = lo + 1;
        while (hi < n && (k[hi] >> PREFIX_SHIFT) == (k[lo] >> PREFIX_SHIFT)) ++hi;
        if (hi - lo > 1) order_stretch(k.data() + lo, out.rows.data() + lo, hi - lo, pairs);
        lo = hi;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || k[i] != k[i - 1]) {
            out.starts.push_back(static_cast<uint32_t>(i));
            out.keys.push_back(static_cast<int64_t>(k[i] ^ SIGN_BIT));
        }
    out.starts.push_back(static_cast<uint32_t>(n));
    return out;
}

}  // namespace korvane
