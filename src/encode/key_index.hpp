// A flat map from a 64-bit category key to a dense index, numbered in
// order of first insertion. Used to group rows of few keys and to look keys
// up in a fitted table: one probe sequence per row instead of a node-based
// map, and no iteration order that a result could depend on.
#pragma once

#include <cstdint>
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

}  // namespace korvane
