// One table of categorical fold evidence: tuple key -> {row count, target
// sums}, keys ascending. A table has an entry per distinct tuple key, which
// on wide tuples is close to one per training row, so it is held flat
// (keys, counts and sums side by side) rather than as a node per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace korvane {

// An entry as built by hand or read from a file.
struct CfeEntry {
    double count = 0.0;
    std::vector<double> sums;
};

// An entry as a table holds it.
struct CfeEntryView {
    double count = 0.0;
    std::span<const double> sums;
};

class CfeTable {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    CfeTable() = default;
    // Entries in any order; a key given twice keeps its later entry.
    CfeTable(std::initializer_list<std::pair<int64_t, CfeEntry>> entries);
    explicit CfeTable(std::vector<std::pair<int64_t, CfeEntry>> entries);

    // Room for n entries of `width` sums each.
    void reserve(std::size_t n, std::size_t width);
    // Appends an entry whose key exceeds every key held (std::logic_error
    // otherwise, which would break the lookups' binary search).
    void append(int64_t key, double count, std::span<const double> sums);

    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    void clear() { *this = CfeTable(); }

    int64_t key_at(std::size_t i) const { return keys_[i]; }
    std::span<const int64_t> keys() const { return keys_; }
    double count_at(std::size_t i) const { return counts_[i]; }
    std::span<const double> sums_at(std::size_t i) const {
        if (starts_.empty()) return {sums_.data() + i * width_, width_};
        return {sums_.data() + starts_[i], starts_[i + 1] - starts_[i]};
    }
    // The position of `key`, or npos.
    std::size_t find(int64_t key) const;
    // The entry of `key`; std::out_of_range when absent.
    CfeEntryView at(int64_t key) const;

    class Iterator {
    public:
        Iterator(const CfeTable* t, std::size_t i) : t_(t), i_(i) {}
        std::pair<int64_t, CfeEntryView> operator*() const {
            return {t_->key_at(i_), CfeEntryView{t_->count_at(i_), t_->sums_at(i_)}};
        }
        Iterator& operator++() { return ++i_, *this; }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

    private:
        const CfeTable* t_;
        std::size_t i_;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

private:
    std::vector<int64_t> keys_;
    std::vector<double> counts_;
    std::vector<double> sums_;
    std::size_t width_ = 0;            // sums per entry while all entries agree
    std::vector<std::size_t> starts_;  // per entry and one past the last, once they differ
};

}  // namespace korvane
