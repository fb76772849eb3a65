/*
 * Keeps a fixed period on absolute deadlines of CLOCK_MONOTONIC and removes glob matches with
 * nftw, deepest first. A ticker must be started before it is waited on: start sets the first
 * deadline to now, and each wait adds one period to it before sleeping until it.
 */
#include "orvi_port_panel.h"

#include <errno.h>
#include <ftw.h>
#include <glob.h>
#include <stdio.h>
#include <time.h>

namespace {
int64_t monotonic_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A path already gone counts as removed, since it may vanish between the glob and the walk; any
// other failure returns -1, which stops that walk.
int remove_one(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}
}  // namespace

void orvi_port_ticker_start(orvi_port_ticker &t, unsigned period_ms) {
    t.period_ms = period_ms;
    t.next_ns = monotonic_ns();
}

void orvi_port_ticker_wait(orvi_port_ticker &t) {
    constexpr int64_t kStallNs = 1000000000LL;
    t.next_ns += static_cast<int64_t>(t.period_ms) * 1000000LL;
    const int64_t now = monotonic_ns();
    // With a 100 ms period and a deadline 1.5 s behind now, the deadline becomes now and the wait
    // returns at once instead of running about fifteen steps back to back.
    if (now - t.next_ns > kStallNs) t.next_ns = now;
    struct timespec at {
        static_cast<time_t>(t.next_ns / 1000000000LL), static_cast<long>(t.next_ns % 1000000000LL)
    };
    // clock_nanosleep returns the error number rather than setting errno; an interrupted sleep
    // resumes toward the same absolute deadline.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

int orvi_port_remove_matching(const std::string &pattern) {
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    if (rc == GLOB_NOMATCH) return 0;
    if (rc != 0) return -1;
    int removed = 0;
    bool failed = false;
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        // Deepest first, links never followed: a link is removed, not what it names.
        if (::nftw(g.gl_pathv[i], remove_one, 16, FTW_DEPTH | FTW_PHYS) == 0)
            ++removed;
        else
            failed = true;
    }
    ::globfree(&g);
    return failed ? -1 : removed;
}
