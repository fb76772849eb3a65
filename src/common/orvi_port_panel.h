// Platform access for the board's front panel: the fixed period the LED and
// key threads keep on the monotonic clock, and the removal of the home's
// files by pattern that a factory reset makes. Thread-safe; a ticker belongs
// to the one thread that waits on it.
#pragma once

#include <cstdint>
#include <string>

// Removes every path that matches the shell pattern `pattern` (a board
// path passed through orvi_path; "*" and "?" match within one name), each
// with everything below it, without a shell; links are removed, never
// followed. The number removed, or -1 when one could not be removed (the
// others are).
int orvi_port_remove_matching(const std::string &pattern);

// A fixed period on absolute deadlines of the monotonic clock: a thread
// that wakes late runs its missed steps at once, so its count of steps
// keeps to the clock however loaded the machine; after a stall of more
// than a second (a suspended board) the count starts afresh instead.
struct orvi_port_ticker {
    unsigned period_ms = 0;
    int64_t next_ns = 0;
};
void orvi_port_ticker_start(orvi_port_ticker &t, unsigned period_ms);
// Waits for the next deadline.
void orvi_port_ticker_wait(orvi_port_ticker &t);
