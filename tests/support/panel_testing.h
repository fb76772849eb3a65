// Test-only entries of the board's front panel (src/utils/board/
// leds_server.cpp, key_server.cpp): the LEDs and the key without their
// threads. Defined beside the code they reach into; unit tests only.
#pragma once

#include "key_server.h"
#include "leds_server.h"

// The LEDs as server_leds leaves them, without its threads: every queue
// empty, every LED dark with no pattern, the control lock released, the
// brightness files opened anew under the board's root.
void leds_reset_for_test(void);
// One 10 ms tick of the LED thread: the queues' heads shown, the patterns
// advanced, the callbacks of the patterns that ended run.
void leds_sweep_for_test(void);
// A copy of one LED's pattern; the pattern lock taken and released.
led_class_t leds_pattern_for_test(int led);
// True when the pattern lock is free (tried, then released).
bool leds_pattern_lock_free_for_test(void);
// The key's flags back to a fresh start (ready flags, control lock, the
// handler's memory of a factory test).
void key_reset_for_test(void);
// The reader's loop on `fd` until its end of file or an error.
void key_read_events_for_test(key_class_t *k, int fd);
