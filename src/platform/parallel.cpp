#include "platform/parallel.hpp"

#include <pthread.h>
#include <sched.h>

namespace korvane::platform {

namespace {
void mark_forked_child() {
    if (detail::pool_started.load(std::memory_order_relaxed)) detail::in_forked_child = true;
}

// Registered when the library is loaded, before any pool can exist.
[[maybe_unused]] const bool fork_handler_registered =
    pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;
}  // namespace

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return 1;
}

std::size_t default_threads() {
    // Read once: the default pool is created on first use and kept.
    static const std::size_t threads = available_processors();
    return threads;
}

}  // namespace korvane::platform
