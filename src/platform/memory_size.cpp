#include "platform/memory_size.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace korvane::platform {

namespace {

// The process's mapped address space in bytes, 0 when unknown.
uint64_t mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long pages = 0;
    const int read = std::fscanf(f, "%llu", &pages);
    std::fclose(f);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (read != 1 || page_size <= 0) return 0;
    return pages > std::numeric_limits<uint64_t>::max() / uint64_t(page_size) ? 0 : pages * uint64_t(page_size);
}

}  // namespace

uint64_t memory_limit_bytes() {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0 && uint64_t(pages) <= limit / uint64_t(page_size))
        limit = uint64_t(pages) * uint64_t(page_size);
    // The address-space limit counts every mapping, the interpreter's and
    // the libraries' among them: only the rest is left for a fit.
    struct rlimit address_space;
    if (::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
        const uint64_t cap = address_space.rlim_cur, used = mapped_bytes();
        limit = std::min<uint64_t>(limit, cap > used ? cap - used : 0);
    }
    return limit;
}

}  // namespace korvane::platform
