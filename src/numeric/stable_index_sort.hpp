// Stable in-place sort of a short list of indices by a caller's "goes
// before" test. Only ever asks before(later, earlier), so a comparison that
// NaN makes inconsistent (neither before nor after anything) can reorder
// nothing out of bounds: such an entry simply stays where the passes leave
// it. Lists of up to 20 entries sort by straight insertion, longer ones by a
// bottom-up merge sort; both keep equal entries in their input order, so
// they agree whenever the test is a strict weak order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace korvane {

inline constexpr std::size_t STABLE_INSERTION_SORT_MAX = 20;

template <class T, class Before>
void stable_index_sort(std::span<T> items, Before before) {
    const std::size_t n = items.size();
    if (n <= STABLE_INSERTION_SORT_MAX) {
        for (std::size_t i = 1; i < n; ++i) {
            T x = items[i];
            std::size_t j = i;
            // Moves left only past entries that x strictly goes before.
            while (j > 0 && before(x, items[j - 1])) {
                items[j] = items[j - 1];
                --j;
            }
            items[j] = x;
        }
        return;
    }
    std::vector<T> buf(n);
    std::span<T> src = items;
    std::span<T> dst(buf);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t a = lo, b = mid, o = lo;
            // The right run's entry moves first only when it strictly goes
            // before the left run's: ties keep the left (earlier) entry.
            while (a < mid && b < hi) dst[o++] = before(src[b], src[a]) ? src[b++] : src[a++];
            while (a < mid) dst[o++] = src[a++];
            while (b < hi) dst[o++] = src[b++];
        }
        std::swap(src, dst);
    }
    if (src.data() != items.data()) std::copy(src.begin(), src.end(), items.begin());
}

}  // namespace korvane
