// The five status LEDs: each LED's queues of wanted host states by
// priority, the LED thread that shows the most urgent one through the
// LED's brightness file every 10 ms, the group operations other modules
// call, and the "leds_server" subscriber of "/host" and "/key". The LED
// thread alone advances the patterns and runs their end callbacks; any
// thread may add, remove or resolve states and call the group operations.
#pragma once

#include "orvi_lock_order.h"

typedef enum {
    LED_SYS = 0,
    LED_CORE = 1,
    LED_CAN = 2,
    LED_485 = 3,
    LED_NET = 4,
} led_index;
#define LED_NUM 5

typedef enum { LED_OFF = 0, LED_ON = 1 } led_state_t;

typedef enum {
    LED_CLOSE = 0,
    LED_OPEN = 1,
    LED_BLINK_SINGLE = 2,
    LED_BLINK_LOOP = 3,
    LED_BLINK_TIMES = 4,
} led_ctrl_t;

typedef enum {
    HOST_POWEROFF = 0,
    HOST_SYS_START = 1,
    HOST_STARTING = 2,
    HOST_STARTED = 3,
    HOST_RESETING = 4,
    HOST_PAIRING = 5,
    HOST_RESTORE_COMFIRM = 6,
    HOST_BACKUP_COMFIRM = 7,
    HOST_RESTORING = 8,
    HOST_BACKUPING = 9,
    HOST_UNPAIR = 10,
    HOST_RESTORE_SUCCESS = 11,
    HOST_BACKUP_SUCCESS = 12,
    HOST_RESTORE_FAIL = 13,
    HOST_BACKUP_FAIL = 14,
    HOST_ABNORMAL_SYSTEM = 15,
    HOST_ABNORMAL_NET = 16,
    HOST_ABNORMAL_CAN = 17,
    HOST_ABNORMAL_485 = 18,
    HOST_NORMAL = 19,
    HOST_FACTORY_ENTER = 20,
    HOST_FACTORY_MODE = 21,
    HOST_RESTORE_EXIT = 22,
    HOST_BACKUP_EXIT = 23,
    HOST_CAN_UNPAIR = 24,
    HOST_485_UNPAIR = 25,
    HOST_CAN_NORMAL = 26,
    HOST_485_NORMAL = 27,
    HOST_NET_NORMAL = 28,
    HOST_CAN_IDLE = 29,
    HOST_485_IDLE = 30,
    HOST_EMPTY = 32,  // a free slot
} led_host_state_t;
#define LED_HOST_STATES 31

typedef enum {
    HABDLE_IDLE = 0,
    HANDLE_WAIT = 1,
    HANDLE_NOW = 2,    // shown
    HANDLE_BLOCK = 3,  // pre-empted by a more urgent state
    HANDLE_DONE = 4,   // resolved: the LED thread removes it
} handle_t;

// Ticks of the LED thread; every period below counts them.
#define LED_TICK_MS 10
#define LED_PRIORITY_LEVELS 7
#define LED_QUEUE_DEPTH 31

// Called once when a counted blink ends, on the LED thread, with no LED
// lock held: it may add, remove and resolve states and set patterns.
typedef void (*led_cb_t)(void);

// One LED's pattern, guarded by the pattern lock.
typedef struct led_class_s {
    led_state_t state;   // what is lit now
    led_ctrl_t control;
    int period;          // length of the current on or off phase
    int on_period;
    int off_period;
    int keeping;         // ticks spent in the current phase
    int blink_times;     // blinks left of a counted blink
    led_cb_t cb;
    int fp;              // the open brightness file, -1 when it could not be opened
    char path[64];
} led_class_t;

typedef struct status_event_item_s {
    led_host_state_t type;
    handle_t status;
} status_event_item_t;

// One priority queue of one LED: its head (item 0) is what it wants shown.
typedef struct led_even_queue_s {
    int event_counts;
    status_event_item_t item[LED_QUEUE_DEPTH];
} led_even_queue_t;

// Start-up (orvi_init step 7): opens the brightness files, fills the
// queues with the starting states, then starts the LED thread and the
// subscriber. The starting states are in place when it returns, so the
// "started" state start-up shows next always finds them. 0 or -1.
int server_leds(void);

// The priority of a host state (0 most urgent), -1 for another value.
int led_host_state_priority(int state);

// One LED's queues. Each returns 0, -1 when refused (a full queue, a state
// not queued) and -2 for an LED or state out of range.
// Puts `state` at the head of its priority queue, waiting (see the .cpp
// for the states that replace or remove others).
int led_events_queue_add(int led, int state);
int led_events_queue_rm(int led, int state);
// Marks `state` done: the LED thread removes it once it reaches the head.
int led_events_queue_resolve(int led, int state);
// The position of `state` in its queue (0: the head), or -1.
int led_events_get(int led, int state);
// The state the LED shows (the head of its most urgent queue), HOST_EMPTY
// when every queue is empty.
int led_events_shown(int led);

// Group operations.
int host_led_starting_api(void);
int host_led_started_api(void);
int host_led_reset_api(void);
int host_led_factory_enter_api(void);
int host_led_factory_exit_api(void);
int host_backup_fail_interrupt_api(void);
int host_restore_fail_interrupt_api(void);

// Patterns. `times` -1 blinks for ever, a positive count blinks that often
// (`on` ticks on, `off` ticks off each) and then calls `cb`; 0 or below -1
// is refused (-2), as are periods below 0. The LED is switched on at once.
int led_set_blink(int led, int on, int off, int times, led_cb_t cb);
int led_open(int led);
int led_close(int led);
// The key during a factory test: every LED on (1) or off (0) at once,
// holding the LED control lock so that no state's pattern replaces it
// until the factory display or a restore result releases it.
int leds_factory_switch(int on);

// The subscriber's handling of one message of "/host" or "/key" (a package
// sealed with the host's random key). 0, or -1 when it is not one.
int leds_event_handle(const char *topic, const char *payload);

// ---- The queue itself, on one led_even_queue_t (no lock: the caller's).
// Empties the queue.
void led_even_queue_init(led_even_queue_t *q);
// Puts `type` at the head, waiting; one already queued moves there. The
// item it displaces from the head is pre-empted when it was shown. 0, or
// -1 when the queue is full (it is left as it was).
int led_even_queue_add(led_even_queue_t *q, int type);
// Removes `type`, moving the items behind it forward. 0, or -1 when absent.
int led_even_queue_rm(led_even_queue_t *q, int type);
// Position of `type`, or -1.
int led_even_queue_find(const led_even_queue_t *q, int type);

// ---- Platform access: the brightness files.
// Opens a brightness file for writing without ever waiting on it; -1.
int led_port_open(const char *board_path);
// Writes "1" or "0" at the start of the file (a stream takes it as it comes).
void led_port_write(int fd, int on);
