// The timer schedule service as the rest of the host calls it: its start-up
// entries (the schedule thread and the app service), the schedule store's
// operations the schedule packets and the event handlers use, and the list
// of every schedule as the host publishes it (retained on
// "TimerInfo/<home MAC>") and reads it back after a restart. Start-up
// installs the service (orvi_timer_service.h); a test may install a table of
// its own and put the service back with null. Any thread may call.
#pragma once

#include <cJSON.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

// The weekday mask of a schedule: a weekday's bit is 1 shifted left by its
// number (Sunday 0 to Saturday 6); 0 runs once. 128 or more is illegal.
typedef enum timer_valid_pday_e {
    SINGLE = 0,
    SUNDAY = 1,
    MONDAY = 2,
    TUESDAY = 4,
    WEDNESDAY = 8,
    THURSDAY = 16,
    FRIDAY = 32,
    SATURDAY = 64,
    EVERYDAY = 127,
} timer_valid_pday_t;
#define TIMER_PDAY_ILLEGAL 128

// A schedule's configured weekdays (mask, 0 once, 127 every day), hour and minute.
typedef struct orvi_date_s {
    int pday = 0;
    int32_t hour = 0;
    int32_t min = 0;
} orvi_date_t;

// One schedule; the store owns it once added. Times are wall-clock times of
// the UTC+8 frame (epoch seconds + 28,800, broken down as local time).
typedef struct timer_node_s {
    int32_t timer_id = 0;
    orvi_date_t date_config;
    struct tm date_actived {};      // its last run, kept for the record
    struct tm date_active_next {};  // its next run
    int32_t enable = 0;
    std::string cmd;  // the action: a JSON text with "opt" and "p"
    // The same two moments as minutes of the frame (frame seconds / 60),
    // -1 for none: what the due check compares, the whole date included.
    int64_t next_minute = -1;
    int64_t last_minute = -1;
} timer_node_t;
using timer_node_ptr = std::unique_ptr<timer_node_t>;

// The store of every subdevice's schedules (one global instance,
// orvi_timer_store.h); its contents belong to the schedule service.
typedef struct timer_app_list_s timer_app_list_t;
extern timer_app_list_t timer_app_list;

// Starts the schedule thread. 0 or -1.
int server_timer_app(void);
// Starts the app service (scheduled restart, run-time record, home-host
// status). The periodic host status is not its business: start-up starts
// it beside this call. 0 or -1.
int app_info_server(void);
// A new schedule holding a copy of `cmd`; null for a null command or a
// weekday mask of 128 or more.
timer_node_ptr timer_node_create(int32_t timer_id, int pday, int hour, int min, int enable, const char *cmd);
// 0 added; -1 bad arguments, a capacity of 0 or less, a multi-switch flag
// other than the device's or no switch name in a multi-switch command; -2
// the id exists; -3 the device (or switch) is full. The store takes the
// schedule either way.
int timer_node_Add(timer_app_list_t *list, timer_node_ptr node, const char *mac, int isMultiSwitch,
                   int timers_max);
// 0, or -1 when the schedule does not exist.
int timer_node_Modify(timer_app_list_t *list, const char *mac, int32_t timer_id, int pday, int hour, int min,
                      int enable, const char *cmd, int isMultiSwitch);
// Removes one schedule: 0 (also when there is none of that id), -1 when a
// multi-switch device holds the id in more than one switch (the request
// names no switch, so none is removed) or for bad arguments.
int timer_app_delete(timer_app_list_t *list, const char *mac, int32_t timer_id, int isMultiSwitch);
// The model's schedule capacity ("timers_max" of its configuration, 5
// without it), -1 (no schedules allowed) when the model is not configured.
int orvi_timer_max_quantity_get(const char *mid);
// The schedule list document {"t":"Timedat","list":[...]}; empty when the
// store has no device.
std::string timer_app_list_get_Timedat(timer_app_list_t *list);
// Recomputes every schedule's next execution (after the first clock calibration).
void timer_execute_time_refresh_all(timer_app_list_t *list);
// Publishes the schedule list after a change (event 4115). Until the
// retained list has been read back the publication waits, so the host never
// replaces the owner's schedules by the few it holds so far. 0, or -1 when
// nothing was posted.
int timer_app_list_publish(timer_app_list_t *list);
// Merges the retained schedule list (the decrypted payload of
// "TimerInfo/<home MAC>") into the store: schedules of registered devices
// are added unless the store has them, those of devices not registered yet
// wait for their device. Only the first list after start is read; later
// ones are the host's own publications. The number of schedules added, or
// -1 for a payload that is not a schedule list of this home.
int timer_app_list_reload(timer_app_list_t *list, const cJSON *payload);
// Removes every schedule of a device and publishes the new list. 0, or -1
// for a missing MAC.
int orvi_timer_app_empty(const char *mac);

typedef struct orvi_timer_app_ops_s {
    int (*server_timer_app)(void);
    int (*app_info_server)(void);
    timer_node_ptr (*node_create)(int32_t timer_id, int pday, int hour, int min, int enable, const char *cmd);
    int (*node_add)(timer_app_list_t *list, timer_node_ptr node, const char *mac, int isMultiSwitch,
                    int timers_max);
    int (*node_modify)(timer_app_list_t *list, const char *mac, int32_t timer_id, int pday, int hour, int min,
                       int enable, const char *cmd, int isMultiSwitch);
    int (*app_delete)(timer_app_list_t *list, const char *mac, int32_t timer_id, int isMultiSwitch);
    int (*max_quantity_get)(const char *mid);
    std::string (*get_Timedat)(timer_app_list_t *list);
    void (*refresh_all)(timer_app_list_t *list);
    int (*list_publish)(timer_app_list_t *list);
    int (*list_reload)(timer_app_list_t *list, const cJSON *payload);
    int (*app_empty)(const char *mac);
} orvi_timer_app_ops_t;

// The schedule service itself (orvi_timer_service.cpp).
extern const orvi_timer_app_ops_t orvi_timer_app_ops;
// Installs a table; null, or a member the table leaves null, is the
// schedule service's own.
void orvi_timer_app_install(const orvi_timer_app_ops_t *ops);
