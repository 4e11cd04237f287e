// The process-wide pool of worker threads behind the parallel helpers.
//
// Idle workers spin for a short time (so back-to-back regions of a tree on
// a quiet machine start at once), then keep watching for a region between
// yields of their processor (so a tree's serial stretches cost no wake-ups,
// while other runnable threads still get the processor), and then sleep on
// a futex, so an idle pool holds no cores.
// A worker that was woken but has not started by the time the caller ran
// out of chunks is called off instead of waited for: on a loaded machine a
// descheduled worker costs no more than the chunks it actually took.
// Only sleeping workers cost a wake-up call, and the caller makes at most
// three: each woken worker wakes two more before it takes chunks, and none
// is woken once every chunk is claimed.
#pragma once

#include <chrono>
#include <cstddef>

namespace korvane::platform::detail {

// How long an idle worker stays awake (spinning, then yielding its
// processor between checks) before it sleeps on its futex; a region opened
// within it costs no wake-up.
inline constexpr std::chrono::microseconds WORKER_AWAKE_TIME{2000};

// body(ctx, chunk) for every chunk in [0, n_chunks), each exactly once, on
// the calling thread and up to `threads` - 1 pool workers, chunks handed out
// in increasing order as participants become free. Returns once every chunk
// has run. `body` must not throw. When the pool is already running a region
// for another caller, the chunks run serially on the calling thread.
void pool_run(std::size_t threads, std::size_t n_chunks, void (*body)(void*, std::size_t),
              void* ctx);

// True on a pool worker, and on a caller while its region runs, unless a
// TeamScope is open on the thread: a region started there runs serially.
bool inside_region();

// While it lives, the regions the calling thread opens run on a team of
// workers of its own (reused from team to team, made on first need) instead
// of the shared pool, also inside a region: so each task of a region can
// parallelise inside it on its share of the cores, where its regions would
// otherwise run serially. Regions opened inside a team's region run
// serially.
class TeamScope {
public:
    TeamScope();
    ~TeamScope();
    TeamScope(const TeamScope&) = delete;
    TeamScope& operator=(const TeamScope&) = delete;

private:
    void* team_;
    void* saved_;
};

}  // namespace korvane::platform::detail
