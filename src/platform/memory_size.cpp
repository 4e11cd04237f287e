#include "platform/memory_size.hpp"

#include <unistd.h>

#include <limits>

namespace korvane::platform {

uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<uint64_t>::max();
    const uint64_t p = uint64_t(pages), s = uint64_t(page_size);
    return p > std::numeric_limits<uint64_t>::max() / s ? std::numeric_limits<uint64_t>::max() : p * s;
}

}  // namespace korvane::platform
