// Chunk partials added into a histogram in chunk order as their tasks
// finish, lane by lane (a lane: one column group of one node).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvane {

// A chunk's partial is built in its thread's own buffer and added as soon
// as the chunks before it in its lane are: at once by its own task, while
// the partial is still in cache, when its chunk is the lane's next; else
// it is parked in the chunk's storage and added by the task that adds the
// lane's previous chunk. Each lane's adds so come one at a time, in chunk
// order, whatever the threads and the order the tasks finish in.
class ChunkLanes {
public:
    ChunkLanes(size_t lanes, size_t max_chunks)
        : next_(lanes, 0), parked_(lanes * max_chunks, 0), max_chunks_(max_chunks) {}

    // Chunk `c` (of the lane's `n`) of lane `lane` is done, built in
    // `own`. stored(c) is chunk c's storage, park(own, to) copies into it
    // what add reads (a wide column's used slots, not its whole stride),
    // add(p, c) adds the partial p as chunk c, last() follows the lane's
    // final add.
    template <class T, class Stored, class Park, class Add, class Last>
    void finish(size_t lane, size_t c, size_t n, const T* own, Stored&& stored, Park&& park, Add&& add,
                Last&& last) {
        const T* from = own;
        {
            std::unique_lock<std::mutex> held(lock_);
            if (next_[lane] != c) {
                held.unlock();
                T* to = stored(c);
                park(own, to);
                held.lock();
                parked_[lane * max_chunks_ + c] = 1;
                // Unless the previous chunk was added meanwhile, its task
                // adds this one.
                if (next_[lane] != c) return;
                from = to;
            }
        }
        for (;;) {
            add(from, c);
            std::unique_lock<std::mutex> held(lock_);
            next_[lane] = ++c;
            if (c < n && parked_[lane * max_chunks_ + c]) {
                from = stored(c);
                continue;
            }
            held.unlock();
            if (c == n) last();
            return;
        }
    }

private:
    std::mutex lock_;
    std::vector<size_t> next_;     // per lane: its next chunk to add
    std::vector<uint8_t> parked_;  // per lane and chunk: waiting in storage
    size_t max_chunks_;
};

}  // namespace korvane
