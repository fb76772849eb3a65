// A gate that a service's writers pass on their way to its files and that a
// maintenance job (the restore) closes while it replaces those files: a
// writer arriving while the gate is closed waits; closing returns once no
// writer is inside. One per service, owned by it; any thread.
#pragma once

#include "orvi_thread_annotations.h"

struct orvi_hold_gate_t {
    orvi::Mutex mu;  // a leaf: nothing else is taken while it is held
    orvi::CondVar cv;
    bool held GUARDED_BY(mu) = false;
    int inside GUARDED_BY(mu) = 0;
};

// Waits while the gate is closed, then counts the writer in.
inline void orvi_hold_enter(orvi_hold_gate_t &g) {
    orvi::MutexLock lk(g.mu);
    while (g.held) g.cv.wait(g.mu);
    ++g.inside;
}

inline void orvi_hold_leave(orvi_hold_gate_t &g) {
    {
        orvi::MutexLock lk(g.mu);
        --g.inside;
    }
    g.cv.signal_all();
}

// Closes the gate and waits at most `ms` for the writers inside to leave.
// False (the gate opened again) when one is still inside then.
inline bool orvi_hold_close(orvi_hold_gate_t &g, unsigned ms) {
    orvi::MutexLock lk(g.mu);
    g.held = true;
    if (g.cv.wait_ms(g.mu, ms, [&g]() REQUIRES(g.mu) { return g.inside == 0; })) return true;
    g.held = false;
    g.cv.signal_all();
    return false;
}

inline void orvi_hold_open(orvi_hold_gate_t &g) {
    {
        orvi::MutexLock lk(g.mu);
        g.held = false;
    }
    g.cv.signal_all();
}

// What a service's hold function does with its gate: on 1 closes it (0, or
// -1 when a writer stayed inside past `wait_ms` and the gate opened again),
// on 0 opens it (0).
inline int orvi_hold_set(orvi_hold_gate_t &g, int on, unsigned wait_ms) {
    if (!on) {
        orvi_hold_open(g);
        return 0;
    }
    return orvi_hold_close(g, wait_ms) ? 0 : -1;
}

// A writer's pass through the gate for its scope.
struct orvi_hold_pass {
    explicit orvi_hold_pass(orvi_hold_gate_t &g) : g_(g) { orvi_hold_enter(g_); }
    ~orvi_hold_pass() { orvi_hold_leave(g_); }
    orvi_hold_pass(const orvi_hold_pass &) = delete;
    orvi_hold_pass &operator=(const orvi_hold_pass &) = delete;

  private:
    orvi_hold_gate_t &g_;
};
