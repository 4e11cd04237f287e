/*
 * Open-addressing hash table with linear probing that numbers keys as they arrive. Keys are not
 * removed, so a free slot ends a search.
 */
#include "encode/key_index.hpp"

#include <algorithm>
#include <bit>

#include "platform/hash.hpp"

namespace korvane {

KeyIndex::KeyIndex(std::size_t expected) {
    // At most half full: linear probes stay short.
    std::size_t cap = std::bit_ceil(std::max<std::size_t>(expected * 2, 16));
    slots_.assign(cap, Slot{0, NONE});
    // The capacity is a power of two, so masking wraps a position around the table.
    mask_ = cap - 1;
}

// Keys of small integers cluster in the low bits; mix them first.
std::size_t KeyIndex::slot_of(int64_t key) const {
    return static_cast<std::size_t>(platform::splitmix64_finalize(static_cast<uint64_t>(key))) & mask_;
}

uint32_t KeyIndex::find(int64_t key) const {
    for (std::size_t s = slot_of(key);; s = (s + 1) & mask_) {
        const Slot& slot = slots_[s];
        if (slot.index == NONE) return NONE;
        if (slot.key == key) return slot.index;
    }
}

uint32_t KeyIndex::insert(int64_t key) {
    // Keeps at least half the slots free, so probes end. With 16 slots, the call after the eighth
    // key doubles the table, even if its key is already present.
    if ((n_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t s = slot_of(key);; s = (s + 1) & mask_) {
        Slot& slot = slots_[s];
        if (slot.index == NONE) {
            slot = Slot{key, static_cast<uint32_t>(n_++)};
            return slot.index;
        }
        if (slot.key == key) return slot.index;
    }
}

void KeyIndex::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{0, NONE});
    mask_ = slots_.size() - 1;
    for (const Slot& o : old) {
        if (o.index == NONE) continue;
        std::size_t s = slot_of(o.key);
        while (slots_[s].index != NONE) s = (s + 1) & mask_;
        // The slot keeps its index, so numbers already handed out survive growth.
        slots_[s] = o;
    }
}

}  // namespace korvane
