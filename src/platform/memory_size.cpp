#include "platform/memory_size.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace korvane::platform {

uint64_t memory_limit_bytes() {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0 && uint64_t(pages) <= limit / uint64_t(page_size))
        limit = uint64_t(pages) * uint64_t(page_size);
    struct rlimit address_space;
    if (::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY)
        limit = std::min<uint64_t>(limit, address_space.rlim_cur);
    return limit;
}

}  // namespace korvane::platform
