#include "multiclass/class_labels.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "boost/base_scores.hpp"

namespace korvane {

uint64_t class_of_label(double label) { return saturating_label(label); }

uint64_t class_count(std::span<const double> labels) {
    uint64_t largest = 0;
    for (double v : labels) largest = std::max(largest, class_of_label(v));
    return largest == std::numeric_limits<uint64_t>::max() ? largest : largest + 1;
}

uint64_t checked_matrix_entries(uint64_t rows, uint64_t k) {
    const uint64_t limit = std::vector<double>().max_size();
    if (k != 0 && rows > limit / k) throw std::bad_alloc();
    if (k > limit) throw std::bad_alloc();
    return rows * k;
}

void check_multiclass_room(std::span<const double> labels, uint64_t n_rows, uint64_t eval_n) {
    const uint64_t k = class_count(labels.first(std::min<uint64_t>(n_rows, labels.size())));
    checked_matrix_entries(n_rows, k);
    checked_matrix_entries(eval_n, k);
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

}  // namespace korvane
