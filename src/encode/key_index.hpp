// A flat map from a 64-bit category key to a dense index, numbered in
// order of first insertion. Used to group rows by key and to look keys up
// in a fitted table: one probe sequence per row instead of a node-based
// map, and no iteration order that a result could depend on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

class KeyIndex {
public:
    static constexpr uint32_t NONE = 0xFFFFFFFFu;

    // Room for about `expected` keys without growing.
    explicit KeyIndex(std::size_t expected = 16);

    // The key's index, inserting it with the next index when new.
    uint32_t insert(int64_t key);
    // The key's index, or NONE.
    uint32_t find(int64_t key) const;
    std::size_t size() const { return n_; }

private:
    struct Slot {
        int64_t key;
        uint32_t index;  // NONE for a free slot
    };
    std::size_t slot_of(int64_t key) const;
    void grow();

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t n_ = 0;
};

// Rows grouped by key: group[r] is the group number of row r (numbered by
// first occurrence), or KeyIndex::NONE for a row whose key is `skip`.
struct KeyGroups {
    std::vector<uint32_t> group;
    std::size_t n_groups = 0;
    std::vector<int64_t> group_keys;  // the key of each group
};
KeyGroups group_rows_by_key(std::span<const int64_t> keys, int64_t skip);

}  // namespace korvane
