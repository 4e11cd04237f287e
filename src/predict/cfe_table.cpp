/*
 * Builds and searches a flat table of sums per key, held in parallel arrays where position i
 * belongs to the same entry. Both constructors end in append, which keeps the keys strictly
 * ascending, and find relies on that order for its binary search.
 */
#include "predict/cfe_table.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace korvane {

CfeTable::CfeTable(std::initializer_list<std::pair<int64_t, CfeEntry>> entries)
    : CfeTable(std::vector<std::pair<int64_t, CfeEntry>>(entries)) {}

CfeTable::CfeTable(std::vector<std::pair<int64_t, CfeEntry>> entries) {
    // Stable, so among equal keys the later entry comes last and is kept.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The width of the smallest key's entry only sizes the reservation; append still accepts other
    // widths.
    const std::size_t width = entries.empty() ? 0 : entries.front().second.sums.size();
    reserve(entries.size(), width);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (i + 1 == entries.size() || entries[i + 1].first != entries[i].first)
            append(entries[i].first, entries[i].second.count, entries[i].second.sums);
}

void CfeTable::reserve(std::size_t n, std::size_t width) {
    keys_.reserve(n);
    counts_.reserve(n);
    sums_.reserve(n * width);
}

void CfeTable::append(int64_t key, double count, std::span<const double> sums) {
    if (!keys_.empty() && key <= keys_.back())
        throw std::logic_error("fold-evidence table keys must ascend");
    if (keys_.empty() && starts_.empty()) width_ = sums.size();
    if (starts_.empty() && sums.size() != width_) {
        // The first entry of another width: from now on each entry records
        // where its sums start.
        starts_.resize(keys_.size() + 1);
        // For two entries of width 2 followed by one of width 3, this gives 0, 2, 4 and the push
        // below adds 7, so starts_ holds one more element than keys_.
        for (std::size_t i = 0; i <= keys_.size(); ++i) starts_[i] = i * width_;
    }
    keys_.push_back(key);
    counts_.push_back(count);
    sums_.insert(sums_.end(), sums.begin(), sums.end());
    if (!starts_.empty()) starts_.push_back(sums_.size());
}

std::size_t CfeTable::find(int64_t key) const {
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    return it != keys_.end() && *it == key ? std::size_t(it - keys_.begin()) : npos;
}

// The returned sums point into sums_, so an append that reallocates it leaves the view dangling.
CfeEntryView CfeTable::at(int64_t key) const {
    const std::size_t i = find(key);
    if (i == npos) throw std::out_of_range("no fold-evidence entry for key " + std::to_string(key));
    return {counts_[i], sums_at(i)};
}

}  // namespace korvane
