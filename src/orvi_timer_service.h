// The schedule service's threads: the schedule thread (the read-back of the
// retained list, the clock's calibration, the due check on each 20-second
// mark of the wall clock), and the app service, which starts the
// scheduled-restart thread, waits for a calibrated clock to record the
// host's run time and then sends the home-host status. Start-up starts both
// and wires the two listeners below; each thread is detached and runs for
// the life of the process.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Period of the due check. The checks keep to the wall clock's 20-second
// marks (:00, :20, :40), TIMER_CHECK_LAG_MS after each, so a schedule runs
// at the start of its minute rather than anywhere in its first 20 seconds,
// and a clock step puts the next check back on the marks.
#define TIMER_CHECK_PERIOD_MS 20000
#define TIMER_CHECK_LAG_MS 20
// Longest sleep between two looks at the wall clock while waiting for a mark.
#define TIMER_CHECK_SLICE_MS 1000
// How long the retained list may take to come once the home's topics are
// subscribed; past it the host publishes its own list.
#define TIMER_RELOAD_GRACE_MS 10000

// The clock was calibrated for the first time (start-up registers it with
// the identity's calibration).
void timer_clock_calibrated_now(void);
// True once the clock can be trusted: calibrated in this process's life
// (the cloud's time), or reported synchronised by the system. Nothing runs
// on a clock that cannot. Asks the system at most once a minute; the first
// trust recomputes every schedule's next run.
bool timer_clock_calibrated(void);
// Whether a `timedatectl status` report says the clock is synchronised.
bool timer_clock_sync_reported(const std::string &status);
// The home's topics, the retained schedule list's among them, are
// subscribed (start-up registers it with the event topics).
void timer_home_topics_subscribed(const char *home);
// One pass of the schedule thread at wall-clock `now`: the read-back's
// deadline, the entries waiting for their device, then the due check on a
// trusted clock. The number of schedules run.
int timer_app_pass(time_t now);
// How long the schedule thread sleeps after a pass that ended at wall-clock
// `wall_ms` (milliseconds since the epoch): to the next 20-second mark.
unsigned timer_check_delay_ms(int64_t wall_ms);
// The next sleep while waiting for the check at `*mark_ms` (wall-clock
// milliseconds), the wall clock reading `now_ms`: 0 when the check is due
// (the clock reached or was stepped past the mark), else at most
// TIMER_CHECK_SLICE_MS. A clock stepped back moves the mark to the next
// one from now.
unsigned timer_check_slice_ms(int64_t now_ms, int64_t *mark_ms);

// 0 when now (UTC+8) is month (0-11), day, hour and minute: the next
// restart time (now + the restart interval in days, at least one) is then
// stored and announced. -1 otherwise.
int is_host_restart_time(int month, int day, int hour, int minute);
int is_host_restart_time_at(time_t now, int month, int day, int hour, int minute);
// Minutes counted before the clock was first calibrated (at least 1 once
// it is); 0 before the run-time record.
int get_host_run_minutes(void);
