// The schedule store: every subdevice's schedules (one list per device, or
// one per switch of a multi-switch device), the next-run computation in the
// UTC+8 frame, the due check that runs what is due through the device
// control path, the schedule list document and its read-back, and the
// change notices. One lock (the store's) guards it all; it is a leaf: the
// store copies out under it and runs commands, posts events and reads the
// registry and the model configuration unlocked. Any thread may call; the
// schedule thread runs the due check.
#pragma once

#include <cJSON.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "orvi_lock_order.h"
#include "orvi_timer_app.h"

// Seconds between the epoch's UTC and the schedules' frame.
#define TIMER_FRAME_OFFSET 28800
// A schedule's next run further ahead than this means the clock went back.
#define TIMER_NEXT_HORIZON_MIN (7 * 24 * 60 + 1)
#define TIMER_SWITCH_NAME_MAX 64

// The schedules of one switch of a multi-switch device.
typedef struct timer_multi_node_s {
    std::string switch_name;  // the first "Sw..." option of a command, closing quote mark included
    int32_t node_count = 0;
    int32_t timers_max = 0;
    std::vector<timer_node_ptr> node;
} timer_multi_node_t;

// All schedules of one subdevice.
typedef struct dev_timer_s {
    std::string mac;
    int32_t timer_count = 0;  // in all switches
    int32_t timers_max = 0;   // capacity of a single-switch device
    std::vector<timer_node_ptr> node;
    int isMultiSwitchNode = 0;
    std::vector<timer_multi_node_t> multi_node;
} dev_timer_t;

// An entry of the retained list whose device is not registered (yet).
typedef struct timer_held_s {
    std::string mac;
    int32_t timer_id = 0;
    orvi_date_t date_config;
    int32_t enable = 0;
    std::string cmd;
} timer_held_t;

struct timer_app_list_s {
    orvi::Mutex oper_lock ORVI_LEAF_LOCK;
    // Devices in order of first use, each keeping its schedules in order.
    std::vector<dev_timer_t> dev_timer_list GUARDED_BY(oper_lock);
    // Read-back state: whether the retained list has been read (or there
    // was none to read), a publication held back until then, the entries
    // waiting for their device, and what was deleted before the read, which
    // the read must not bring back.
    bool reloaded GUARDED_BY(oper_lock) = false;
    bool publish_held GUARDED_BY(oper_lock) = false;
    std::vector<timer_held_t> held GUARDED_BY(oper_lock);
    std::vector<std::pair<std::string, int32_t>> deleted_early GUARDED_BY(oper_lock);
    // The wall clock the store reads (epoch seconds): time() unless a test
    // or a benchmark sets its own.
    time_t (*clock)(void) = nullptr;
};

// Empties the store (its read-back state included).
int timer_app_list_init(timer_app_list_t *list);
void timer_app_list_lock(timer_app_list_t *list) ACQUIRE(list->oper_lock);
void timer_app_list_unlock(timer_app_list_t *list) RELEASE(list->oper_lock);

// ---- Time ----------------------------------------------------------------------------

// Now in the frame: the store's wall clock + 28,800.
time_t timer_frame_now(const timer_app_list_t *list);
// The first run of `date` at or after the minute of `frame_now` (with
// `after_today`: on a later day), in frame seconds, broken down in *out
// when given; -1 for a mask of 128 or more. Repeating: the first day from
// today (unless its minute has passed, or `after_today`) whose weekday is in
// the mask, 7 days on when only today's is; once: today, or tomorrow when
// its minute has passed.
time_t timer_next_run(time_t frame_now, const orvi_date_t &date, bool after_today, struct tm *out);

// ---- Lookups (the caller holds the lock) ------------------------------------------------

// The switch name of a command: from the first "Sw" of its "opt" array,
// printed, up to the next comma or the closing bracket (at most 63
// characters). Its length, 0 (logged) when there is none.
int timer_node_switch_name_get(const char *cmd, std::string *name);
dev_timer_t *timer_dev_timer_get(timer_app_list_t *list, const char *mac) REQUIRES(list->oper_lock);
timer_node_t *timer_dev_timer_node_get(dev_timer_t *dev, int32_t timer_id);
timer_multi_node_t *timer_dev_timer_multiNode_get(dev_timer_t *dev, const std::string &switch_name);
timer_node_t *timer_dev_timer_multiNode_node_get(timer_multi_node_t *group, int32_t timer_id);

// ---- Operations -----------------------------------------------------------------------------

// The next run of one schedule after a change, from now. 0, or -1 when the
// schedule does not exist or its mask is illegal.
int timer_execute_time_set(timer_app_list_t *list, const char *mac, int isMultiSwitch,
                           const char *switch_name, int32_t timer_id);
// Enable or disable one schedule (enabling computes its next run). 0 or -1.
int timer_node_enable(timer_app_list_t *list, const char *mac, int32_t timer_id);
int timer_node_disable(timer_app_list_t *list, const char *mac, int32_t timer_id);
int timer_multiSwitch_node_enable(timer_app_list_t *list, const char *mac, const char *switch_name,
                                  int32_t timer_id);
int timer_multiSwitch_node_disable(timer_app_list_t *list, const char *mac, const char *switch_name,
                                   int32_t timer_id);
// Removes every schedule and switch of a device (counts to 0; the device
// stays) and its entries waiting in the read-back. 0, or -1 when there was
// nothing of that device.
int timer_dev_timer_delete(timer_app_list_t *list, const char *mac);

// The read-back is over without a retained list (there was none in time):
// a held publication goes out.
void timer_app_list_reload_done(timer_app_list_t *list);
// Adds the waiting entries whose device is registered now; publishes the
// list when any was added. The number added.
int timer_app_list_held_retry(timer_app_list_t *list);
// Entries waiting for their device.
size_t timer_app_list_held_count(timer_app_list_t *list);
// Puts the store's list on the broker now, for a copy of the broker's store
// that must hold the schedules as they are: waits up to `wait_ms` for the
// read-back (until then the list is held back in memory only), then
// publishes it on the caller's thread. 0, or -1 when the read-back did not
// end in time or the publication failed (the broker keeps its last list).
int timer_app_list_settle(timer_app_list_t *list, unsigned wait_ms);

// ---- The due check --------------------------------------------------------------------------

// One pass at wall-clock `now` (epoch seconds): every enabled schedule
// whose next run is this minute runs once; a repeating one moves on to its
// next day, a one-time one is disabled and announced. A schedule whose
// minute passed unseen (host down, clock set forward) moves to its next
// real run; one whose next run lies beyond a week (clock set back) is
// recomputed, and a minute that already ran never runs twice. When any ran,
// the list is published. The number of schedules run.
int timer_app_check(timer_app_list_t *list, time_t now);
// Sends a schedule's command to its device through the device control
// path. 0, or -1 when the command is not JSON or the device is not registered.
int timer_node_operate(const std::string &mac, int32_t timer_id, const std::string &cmd);

// ---- Notices (event 4114) -------------------------------------------------------------------

int timer_update_inform(const std::string &mac, const timer_node_t &node);
int timer_delete_inform(const std::string &mac, int32_t timer_id);

// ---- The store's own entries behind the service's seam (orvi_timer_app.h) ------------------

timer_node_ptr timer_node_create_impl(int32_t timer_id, int pday, int hour, int min, int enable,
                                      const char *cmd);
int timer_node_Add_impl(timer_app_list_t *list, timer_node_ptr node, const char *mac, int isMultiSwitch,
                        int timers_max);
int timer_node_Modify_impl(timer_app_list_t *list, const char *mac, int32_t timer_id, int pday, int hour,
                           int min, int enable, const char *cmd, int isMultiSwitch);
int timer_app_delete_impl(timer_app_list_t *list, const char *mac, int32_t timer_id, int isMultiSwitch);
int orvi_timer_max_quantity_get_impl(const char *mid);
std::string timer_app_list_get_Timedat_impl(timer_app_list_t *list);
void timer_execute_time_refresh_all_impl(timer_app_list_t *list);
int timer_app_list_publish_impl(timer_app_list_t *list);
int timer_app_list_reload_impl(timer_app_list_t *list, const cJSON *payload);
