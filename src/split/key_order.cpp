#include "split/key_order.hpp"

#include <algorithm>
#include <cmath>

#include "numeric/radix_sort.hpp"

namespace korvane {

namespace {

constexpr std::size_t INSERTION_SORT_MAX = 20;
// Below this many keys the merge sort is as quick as the radix passes,
// whose bucket counts cost the same for a short list as for a long one.
constexpr std::size_t RADIX_MIN_KEYS = 256;

// An unsigned integer that orders as the key does under <. -0.0 becomes
// +0.0 first: the two are equal keys, so neither may pass the other.
uint64_t ordered_bits(double key) { return double_order_key(key + 0.0); }

// The stable order of the keys by their bits; equal keys keep their input
// order. The buffers are the thread's own, so a node's sort allocates
// nothing once they have grown.
void radix_key_order(std::span<const double> keys, std::vector<uint32_t>& order) {
    const std::size_t n = keys.size();
    thread_local RadixScratch scratch;
    thread_local std::vector<uint64_t> bits;
    bits.resize(n);
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        bits[i] = ordered_bits(keys[i]);
        order[i] = static_cast<uint32_t>(i);
    }
    radix_sort_keyed(bits, order, scratch);
}

}  // namespace

void stable_key_order_reference(std::span<const double> keys, std::vector<uint32_t>& order) {
    const std::size_t n = keys.size();
    std::vector<std::pair<double, uint32_t>> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {keys[i], static_cast<uint32_t>(i)};
    if (n <= INSERTION_SORT_MAX) {
        for (std::size_t i = 1; i < n; ++i) {
            auto x = keyed[i];
            std::size_t j = i;
            while (j > 0 && x.first < keyed[j - 1].first) {
                keyed[j] = keyed[j - 1];
                --j;
            }
            keyed[j] = x;
        }
    } else {
        std::vector<std::pair<double, uint32_t>> buf(n);
        for (std::size_t width = 1; width < n; width *= 2) {
            for (std::size_t lo = 0; lo < n; lo += 2 * width) {
                std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
                std::size_t a = lo, b = mid, o = lo;
                while (a < mid && b < hi) buf[o++] = keyed[b].first < keyed[a].first ? keyed[b++] : keyed[a++];
                while (a < mid) buf[o++] = keyed[a++];
                while (b < hi) buf[o++] = keyed[b++];
            }
            keyed.swap(buf);
        }
    }
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].second;
}

void stable_key_order(std::span<const double> keys, std::vector<uint32_t>& order) {
    if (keys.size() < RADIX_MIN_KEYS || std::any_of(keys.begin(), keys.end(), [](double k) { return std::isnan(k); })) {
        stable_key_order_reference(keys, order);
        return;
    }
    radix_key_order(keys, order);
}

void best_scored_positions(std::span<const double> scores, std::size_t take, std::vector<std::size_t>& out) {
    out.clear();
    if (take == 0) return;
    // The best so far, best first; an entry joins only when strictly above
    // the last kept score, or while there is room, behind every equal one.
    std::vector<std::pair<double, std::size_t>> kept;
    kept.reserve(take + 1);
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const double v = scores[i];
        if (kept.size() == take && !(v > kept.back().first)) continue;
        if (!std::isfinite(v)) continue;
        auto at = kept.end();
        while (at != kept.begin() && v > (at - 1)->first) --at;
        kept.insert(at, {v, i});
        if (kept.size() > take) kept.pop_back();
    }
    for (const auto& e : kept) out.push_back(e.second);
}

void best_scored_positions_reference(std::span<const double> scores, std::size_t take,
                                     std::vector<std::size_t>& out) {
    std::vector<std::pair<double, std::size_t>> sorted;
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (std::isfinite(scores[i])) sorted.push_back({scores[i], i});
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    out.clear();
    for (std::size_t i = 0; i < std::min(take, sorted.size()); ++i) out.push_back(sorted[i].second);
}

}  // namespace korvane
