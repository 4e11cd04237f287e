// A stack with inline room for N entries that spills to the heap only past
// them, so that tree walks allocate nothing for ordinary trees and still
// cope with very deep ones.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace korvane {

template <class T, std::size_t N>
class SmallStack {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    T& top() { return size_ <= N ? inline_[size_ - 1] : spill_[size_ - 1 - N]; }
    void push(const T& v) {
        if (size_ < N)
            inline_[size_] = v;
        else
            spill_.push_back(v);
        ++size_;
    }
    void pop() {
        --size_;
        if (size_ >= N) spill_.pop_back();
    }

private:
    std::array<T, N> inline_;
    std::vector<T> spill_;
    std::size_t size_ = 0;
};

}  // namespace korvane
