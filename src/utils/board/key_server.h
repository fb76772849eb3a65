// The configuration key: the reader of its input device, the key monitor
// that debounces it every 10 ms, counts presses and acts on the owner's
// gestures (pairing, the backup confirmation, the factory reset), the key
// events it publishes, and the "key_server" subscriber of "/host". The
// reader thread writes the key's level; the monitor thread owns every other
// field of the key; the ready flags are atomic, since the LEDs' timeouts
// clear them too.
#pragma once

#include <linux/input.h>

#include <atomic>
#include <cstdint>

typedef enum {
    KEY_IDLE = 0,
    KEY_READY_PRESS = 1,
    KEY_PRESS = 2,
    KEY_READY_RELEASE = 3,
    KEY_RELEASE = 4,
} key_state_t;

typedef enum { KEY_LEVEL_LOW = 0, KEY_LEVEL_HIGH = 1 } key_eleLevel_t;

#define KEY_TICK_MS 10
// Pressed this many ticks before a press counts (50 ms).
#define KEY_DEBOUNCE_TICKS 5
// A gesture ends after this many idle ticks (2 s) ...
#define KEY_GESTURE_END_TICKS 200
// ... and its count is forgotten one tick later unless a confirmation waits.
#define KEY_COUNT_RESET_TICKS 201
// Held this long (10 s), the key resets the host.
#define KEY_HOLD_RESET_TICKS 1000
#define KEY_CODE 240
// A factory test that has run this long is taken as abandoned: the key
// acts for the owner again (a test takes a few minutes at most).
#define KEY_FACTORY_TEST_MAX_MS (10u * 60u * 1000u)

typedef struct key_class_s key_class_t;
typedef void (*key_handle_func_t)(key_class_t *key);

struct key_class_s {
    char keyname[128];
    key_state_t state;
    int touch_continue_count;  // presses of the current gesture
    int state_keep_times;      // ticks in the current state (in KEY_PRESS: held ticks)
    char keyvalue_path[128];
    int fp;  // not used for reading
    char check_cmd[128];
    key_handle_func_t key_handle_func;
    std::atomic<int> eleLevel;  // last level read, written by the reader
    // The key has been seen released since start (a release, or a press,
    // which comes from released). Until then a pressed key is one held since
    // before the daemon started (or stuck): it counts for nothing.
    std::atomic<bool> released_seen;
    int code;
};

// The one key.
extern key_class_t key;

// Start-up (orvi_init step 6): the reader, the monitor and the subscriber.
int server_key(void);

// The key as it starts: "configurationKey" on "/dev/input/event0", code
// 240, idle and released, no release seen yet.
void key_class_init(key_class_t *k);
// The reader's handling of one input event of the device.
void key_input_event(key_class_t *k, const struct input_event &ev);
// One tick of the debounce machine.
void key_state_machine(key_class_t *k);
// The gestures, once per tick after the machine (the key's handler).
void configuration_key_handler(key_class_t *k);

// Key events, published on the board's broker. 0 or -1.
int enter_pair_net_state(void);       // "/key" key=matching
int enter_backup_state(void);         // "/key" key=backup
int enter_ready_backup_state(void);   // "/key" key=readyBackup, waits for a confirming press
int enter_ready_restore_state(void);  // "/key" key=readyRestore, likewise
int enter_restore_state(void);        // "/key" key=sdRestore
int even_enter_reset(void);           // "/key" key=reset
int exit_backup_state(void);          // "/host" backup=interrupt
int exit_restore_state(void);         // "/host" restore=interrupt
int even_reset_done(void);            // "/host" reset=done
void exit_ready_backup_state(void);
void exit_ready_restore_state(void);
bool key_ready_backup(void);
bool key_ready_restore(void);
// The control lock: while set, the key does nothing.
void key_control_lock_set(bool locked);

// Announces the reset, shows it on the LEDs, waits 5 s and removes the
// home's data (device databases, lighting tables, device statuses, the
// app's configuration buffer), then clears the stored configuration and
// makes fresh credentials. 0, or -1 when something could not be removed.
int factory_reset(void);

// The subscriber's handling of one "/host" message. 0, or -1 when it is
// not an event with a class and a state.
int key_server_event_handle(const char *topic, const char *payload);

// The factory test as the key sees it, installed by start-up. Until then no
// test runs and entering or leaving factory mode says "not built".
typedef struct key_factory_peers_s {
    int (*test_running)(void);  // 1 while a factory test runs
    void (*enter)(void);        // "factory" "enter" on "/host": factory mode and the test node
    void (*exit)(void);         // "factory" "exit": the test node is asked to end
} key_factory_peers_t;
void key_server_set_factory_peers(const key_factory_peers_t *peers);

// How the key waits and tells time (null: the real ones). Tests only.
void key_server_set_clock(uint64_t (*now_ms)(void), void (*sleep_ms)(unsigned));

// Platform access: opens the key's input device for reading; -1.
int key_port_open(const char *board_path);
