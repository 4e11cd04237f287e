// The max-heap of splittable leaves of the leaf-wise grower, held in a
// vector. Its push and pop follow one fixed discipline so that leaves of
// equal priority always come out in the same order, which makes node ids
// reproducible: push sifts up while strictly greater than the parent; pop
// moves the last entry into the root's place by sinking the hole to the
// bottom (into the larger child, the right one on ties) and sifting the
// entry up from there.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace korvane {

// T has a double member `priority` (never NaN).
template <class T>
class LeafHeap {
public:
    void reserve(std::size_t n) { items_.reserve(n); }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

    void push(T item) {
        items_.push_back(std::move(item));
        sift_up(items_.size() - 1);
    }

    // Removes and returns the entry of highest priority; the heap must not
    // be empty.
    T pop() {
        T item = std::move(items_.back());
        items_.pop_back();
        if (!items_.empty()) {
            std::swap(item, items_[0]);
            sink_to_bottom_then_sift_up();
        }
        return item;
    }

private:
    // Moves the entry at `pos` up while its priority is strictly greater
    // than its parent's.
    void sift_up(std::size_t pos) {
        T moving = std::move(items_[pos]);
        while (pos > 0) {
            const std::size_t parent = (pos - 1) / 2;
            if (!(moving.priority > items_[parent].priority)) break;
            items_[pos] = std::move(items_[parent]);
            pos = parent;
        }
        items_[pos] = std::move(moving);
    }

    void sink_to_bottom_then_sift_up() {
        const std::size_t end = items_.size();
        T moving = std::move(items_[0]);
        std::size_t pos = 0;
        std::size_t child = 1;
        while (end >= 2 && child <= end - 2) {
            if (items_[child].priority <= items_[child + 1].priority) ++child;
            items_[pos] = std::move(items_[child]);
            pos = child;
            child = 2 * pos + 1;
        }
        if (child == end - 1) {
            items_[pos] = std::move(items_[child]);
            pos = child;
        }
        items_[pos] = std::move(moving);
        sift_up(pos);
    }

    std::vector<T> items_;
};

}  // namespace korvane
