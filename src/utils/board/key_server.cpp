// The configuration key. The reader thread turns the input device's events
// into the key's level; the monitor thread, every 10 ms on absolute
// deadlines, advances the debounce machine and runs the key's handler,
// which counts presses into gestures and acts when a gesture ends (2 s
// without a press) or when the key has been held for 10 s.
#include "key_server.h"

#include <cJSON.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "event_publish.h"
#include "leds_server.h"
#include "local_mqtt.h"
#include "orvi_field.h"
#include "orvi_flash.h"
#include "orvi_json.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_port_panel.h"
#include "orvi_product.h"
#include "orvi_seam.h"
#include "orvi_system.h"
#include "tovra_scene.h"

// The one key object: server_key initialises it and passes its address to the reader and the
// monitor thread, so both work on this same instance.
key_class_t key;

namespace {

using orvi_json::json_ptr;

constexpr const char *kKeyDevice = "/dev/input/event0";
constexpr const char *kOperLog = "/data/domivault/data/system_oper.log";
// Only its existence matters: gesture_end acts on 18 or more presses only while this file, mapped
// through orvi_path, is present.
constexpr const char *kTestConfig = "/data/domivault/data/test.config";
// The scene the lighting network's devices reset on (the 18-press reset).
constexpr uint32_t kResetBroadcastScene = 253;
// What a factory reset removes besides the stored configuration: the
// host's databases, the lighting tables (where the lighting service keeps
// them, and the older folder), the devices' statuses and the app's
// configuration buffer.
const char *const kResetRemoves[] = {
    "/data/domivault/*.db",
    "/data/domivault/data/database/tovra_*.db",
    "/data/domivault/data/tovra_*.db*",
    "/data/domivault/deviceStatus",
    "/data/domivault/sqlite*.*",
    "/data/domivault/data/config_buffer",
};

// Set by a two-press gesture; while set, the next gesture of any count confirms the backup, and
// the idle count is not cleared at tick 201.
std::atomic<bool> g_ready_backup{false};
// Set only by enter_ready_restore_state; while set, a two-press gesture is ignored and the press
// count is kept past the end of a gesture.
std::atomic<bool> g_ready_restore{false};
// While set, configuration_key_handler returns at once, so presses, holds and gestures all go
// unseen; a restore failure on /host clears it.
std::atomic<bool> g_control_lock{false};
// The reader still runs: a key whose reader ended is never waited on.
std::atomic<bool> g_reader_alive{false};

// Null selects the port's monotonic clock and sleep; each call loads the pointer afresh, so
// key_server_set_clock applies from the next call on.
std::atomic<uint64_t (*)(void)> g_now{nullptr};
std::atomic<void (*)(unsigned)> g_sleep{nullptr};

uint64_t key_now_ms() {
    uint64_t (*fn)(void) = g_now.load();
    return (fn ? fn : orvi_port_monotonic_ms)();
}
void key_sleep(unsigned ms) {
    void (*fn)(unsigned) = g_sleep.load();
    (fn ? fn : orvi_port_sleep_ms)(ms);
}

// Returns 0, not 1, so factory_test_running reports no test until real peers are installed.
int running_not_built(void) {
    return 0;
}
void enter_not_built(void) {
    ORVI_NOT_BUILT("test_node_init");
}
void exit_not_built(void) {
    ORVI_NOT_BUILT("topicOfExitFactory");
}
const key_factory_peers_t kFactoryNotBuilt = {running_not_built, enter_not_built, exit_not_built};
orvi_seam<key_factory_peers_t> g_factory(&kFactoryNotBuilt);

// What the handler keeps between ticks (the monitor thread's own).
struct handler_state_t {
    uint64_t test_since_ms = 0;  // when the running factory test was first seen, 0 none
    bool test_abandoned_said = false;
    bool lit = false;             // the LEDs were switched for the current press of a test
    bool held_since_start_said = false;
};
handler_state_t g_handler;

// A factory test runs, and has not run for longer than any test takes.
bool factory_test_running() {
    // Any answer but 1 means no test: the start time and the one-off warning are rearmed for the
    // next test.
    if (g_factory.get(&key_factory_peers_t::test_running)() != 1) {
        g_handler.test_since_ms = 0;
        g_handler.test_abandoned_said = false;
        return false;
    }
    const uint64_t now = key_now_ms();
    // 0 marks no test, so a clock reading of 0 is stored as 1.
    if (g_handler.test_since_ms == 0) g_handler.test_since_ms = now ? now : 1;
    // Unsigned milliseconds: with the test first seen at 1000, it counts as running up to 601000
    // (600000 ms later) and as abandoned from 601001 on.
    if (now - g_handler.test_since_ms <= KEY_FACTORY_TEST_MAX_MS) return true;
    if (!g_handler.test_abandoned_said) {
        ORVI_LOGW("a factory test has run for more than %u s: the key acts for the owner again",
                  KEY_FACTORY_TEST_MAX_MS / 1000);
        g_handler.test_abandoned_said = true;
    }
    return false;
}

int key_event_publish(const char *topic, const char *cls, const char *value) {
    return event_type_1_publish(topic, cls, value, 0, nullptr);
}

// led_events_get gives the state's index in its system-LED queue, negative when absent, so this is
// true when either state is queued.
bool queued_on_sys(int a, int b) {
    return led_events_get(LED_SYS, a) >= 0 || led_events_get(LED_SYS, b) >= 0;
}

// Asks for a reboot every 10 s and never returns; called from the handler, it stops the monitor
// thread's ticks for good.
[[noreturn]] void reboot_now(void) {
    for (;;) {
        orvi_reboot();
        key_sleep(10000);
    }
}

// Held for 10 s: reset, then reboot once the owner lets go.
void hold_reset(key_class_t *k) {
    // The data is wiped while the key is still held; only the reboot waits for the release.
    factory_reset();
    orvi_record_log(kOperLog, "reset", 5);
    ORVI_LOGI("waiting for the key's release before rebooting");
    // Polls each second; a reader that has ended can no longer report the release, so its end also
    // stops the wait.
    while (k->eleLevel.load() != KEY_LEVEL_LOW && g_reader_alive.load())
        key_sleep(1000);
    ORVI_LOGI("======reset done,will reboot after 5s =======");
    key_sleep(7000);
    // The LED service answers /host reset=done by queuing power-off on every LED, just before the
    // reboot.
    even_reset_done();
    reboot_now();
}

// 18 presses or more on a board of the production line.
void reset_broadcast() {
    ORVI_LOGI("--------enter reset broadcast -------------");
    tovra_trivox_scene_send_apply(kResetBroadcastScene);
    key_sleep(3000);
    factory_reset();
    orvi_record_log(kOperLog, "reset Broadcast", 15);
    key_sleep(1000);
    reboot_now();
}

// Runs once per gesture. A pending backup prompt comes first: a gesture of any count confirms it.
// Otherwise the count picks the action: 2 prompts a backup, 1, 3 or 4 withdraw both prompts, 7
// pairs, 18 or more reset the network only when the test config exists.
void gesture_end(key_class_t *k) {
    const int n = k->touch_continue_count;
    BOARD_LOG(BOARD_LOG_CLASS_16, "%s: a gesture of %d presses\n", k->keyname, n);
    if (g_ready_backup.load()) {
        ORVI_LOGI("enter_backup_state....");
        enter_backup_state();
        exit_ready_backup_state();
        k->touch_continue_count = 0;
    } else if (n == 2) {
        // Returning here leaves the count alone; the machine clears it one tick later unless a
        // confirmation flag is set.
        if (g_ready_restore.load()) return;
        if (queued_on_sys(HOST_BACKUPING, HOST_RESTORING)) return;
        enter_ready_backup_state();
        k->touch_continue_count = 0;
    } else if (n >= 1 && n <= 4) {
        exit_ready_backup_state();
        exit_ready_restore_state();
    } else if (n >= 5 && n <= 17) {
        k->touch_continue_count = 0;
        ORVI_LOGI("--------enter matching -------------");
        enter_pair_net_state();
    } else if (n >= 18 && orvi_port_exists(orvi_path(kTestConfig))) {
        k->touch_continue_count = 0;
        reset_broadcast();
    }
}

// The reader's loop, until the device ends or fails. Whole events of the
// build's own `struct input_event` are handled; a piece of one waits for
// the rest.
void key_read_events(key_class_t *k, int fd) {
    // Partial events are kept: with 24-byte events, a 60-byte read handles two and moves the
    // remaining 12 bytes to the front for the next read to complete.
    struct input_event buf[16];
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, reinterpret_cast<char *>(buf) + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        // 0 is end of file, a negative value other than EINTR a failure; both end the reader.
        if (n <= 0) {
            BOARD_LOG(BOARD_LOG_CLASS_32, "Failed to read %s: %s\n", k->keyvalue_path,
                      n == 0 ? "end of file" : strerror(errno));
            break;
        }
        have += static_cast<size_t>(n);
        const size_t whole = have / sizeof buf[0];
        for (size_t i = 0; i < whole; ++i)
            key_input_event(k, buf[i]);
        have -= whole * sizeof buf[0];
        memmove(buf, reinterpret_cast<char *>(buf) + whole * sizeof buf[0], have);
    }
}

void *key_read_thread(void *arg) {
    key_class_t *k = static_cast<key_class_t *>(arg);
    // On failure g_reader_alive is never set, so hold_reset does not wait for a release.
    const int fd = key_port_open(k->keyvalue_path);
    if (fd < 0) {
        BOARD_LOG(BOARD_LOG_CLASS_32, "!!!!!!!!!! Failed to open key event file !!!!!!!!\n");
        return nullptr;
    }
    g_reader_alive.store(true);
    key_read_events(k, fd);
    g_reader_alive.store(false);
    ::close(fd);
    return nullptr;
}

void *key_monitor_thread(void *arg) {
    key_class_t *k = static_cast<key_class_t *>(arg);
    orvi_port_ticker t;
    orvi_port_ticker_start(t, KEY_TICK_MS);
    for (;;) {
        orvi_port_ticker_wait(t);
        // The machine runs first so the handler sees the state it just entered; KEY_RELEASE lasts
        // one tick, so each release reaches the handler once.
        key_state_machine(k);
        k->key_handle_func(k);
    }
    return nullptr;
}

void key_sub_receiver(const char *topic, const char *payload) {
    key_server_event_handle(topic, payload);
}

void *key_sub_event_thread(void *) {
    // Retries every second until the subscription returns 0, then the thread ends.
    while (mqtt_local_event_subscribe("key_server", "/host", key_sub_receiver) != 0)
        orvi_port_sleep_ms(1000);
    return nullptr;
}

}  // namespace

// ---- The key ------------------------------------------------------------------------------

void key_class_init(key_class_t *k) {
    orvi_field_set(k->keyname, "configurationKey");
    orvi_field_set(k->keyvalue_path, kKeyDevice);
    k->check_cmd[0] = '\0';
    k->state = KEY_IDLE;
    k->touch_continue_count = 0;
    k->state_keep_times = 0;
    k->fp = -1;
    k->key_handle_func = configuration_key_handler;
    k->eleLevel.store(KEY_LEVEL_LOW);
    k->released_seen.store(false);
    k->code = KEY_CODE;
    g_handler = handler_state_t{};
}

void key_input_event(key_class_t *k, const struct input_event &ev) {
    if (ev.type != EV_KEY) {
        BOARD_LOG(BOARD_LOG_CLASS_4, "input event type %d skipped\n", static_cast<int>(ev.type));
        return;
    }
    if (ev.code != k->code) return;
    // 1 pressed, 2 repeated while held, 0 released. A press is a change
    // from released, as a release is; a key held since before the device
    // was opened shows only its repeats (or nothing) until it is let go.
    k->eleLevel.store(ev.value != 0 ? KEY_LEVEL_HIGH : KEY_LEVEL_LOW);
    // Repeats (2) set the level but do not count as having seen the key released.
    if (ev.value == 0 || ev.value == 1) k->released_seen.store(true);
}

// A press counts once seen pressed on six ticks in a row, the idle tick that notices it and then
// five debounce ticks; a release needs two released ticks (KEY_READY_RELEASE, then KEY_RELEASE),
// and the tick after returns to idle.
void key_state_machine(key_class_t *k) {
    const bool pressed = k->eleLevel.load() != KEY_LEVEL_LOW;
    switch (k->state) {
        case KEY_IDLE:
            // Only a key seen released since start may begin a press; otherwise it stays idle.
            if (pressed && k->released_seen.load()) {
                k->state = KEY_READY_PRESS;
                k->state_keep_times = 0;
                return;
            }
            if (pressed && !g_handler.held_since_start_said) {
                BOARD_LOG(BOARD_LOG_CLASS_16, "%s is pressed and has not been released since start: ignored\n",
                          k->keyname);
                g_handler.held_since_start_said = true;
            }
            // Counts idle ticks: the handler ends the gesture at 200, and at 201 the count is
            // dropped unless a prompt is pending.
            ++k->state_keep_times;
            if (k->touch_continue_count > 0 && k->state_keep_times >= KEY_COUNT_RESET_TICKS &&
                !g_ready_backup.load() && !g_ready_restore.load())
                k->touch_continue_count = 0;
            return;
        case KEY_READY_PRESS:
            if (!pressed) {
                k->state = KEY_IDLE;
                k->state_keep_times = 0;
            } else if (++k->state_keep_times >= KEY_DEBOUNCE_TICKS) {
                k->state = KEY_PRESS;
                k->state_keep_times = 0;
            }
            return;
        case KEY_PRESS:
            // A bounce on the way up (back here from KEY_READY_RELEASE)
            // keeps the hold's count.
            if (pressed)
                ++k->state_keep_times;
            else
                k->state = KEY_READY_RELEASE;
            return;
        case KEY_READY_RELEASE:
            if (pressed) {
                k->state = KEY_PRESS;
                return;
            }
            k->state = KEY_RELEASE;
            k->state_keep_times = 0;
            // Counted at the release, once per press, and only for a press that passed debounce.
            ++k->touch_continue_count;
            return;
        case KEY_RELEASE:
            BOARD_LOG(BOARD_LOG_CLASS_16, "touch one times!\n");
            k->state = KEY_IDLE;
            k->state_keep_times = 0;
            return;
    }
}

void configuration_key_handler(key_class_t *k) {
    // Checked before factory_test_running, so a locked key leaves the test timer untouched.
    if (g_control_lock.load()) return;
    const bool testing = factory_test_running();
    switch (k->state) {
        case KEY_PRESS:
            // During a factory test a press lights every LED; lit keeps leds_factory_switch to one
            // call per press.
            if (testing) {
                if (!g_handler.lit) leds_factory_switch(1);
                g_handler.lit = true;
                return;
            }
            // state_keep_times counts held ticks after debounce, so 1000 means 10 s; hold_reset
            // never returns.
            if (k->state_keep_times >= KEY_HOLD_RESET_TICKS) hold_reset(k);
            return;
        case KEY_RELEASE:
            if (testing) {
                leds_factory_switch(0);
                g_handler.lit = false;
                return;
            }
            // A release with no prompt pending, while a backup or restore failure is queued on the
            // system LED, interrupts both and drops the press count.
            if (!g_ready_backup.load() && !g_ready_restore.load() &&
                queued_on_sys(HOST_BACKUP_FAIL, HOST_RESTORE_FAIL)) {
                exit_backup_state();
                exit_restore_state();
                k->touch_continue_count = 0;
            }
            return;
        case KEY_IDLE:
            // Once, when the gesture has rested 2 s.
            if (!testing && k->touch_continue_count > 0 && k->state_keep_times == KEY_GESTURE_END_TICKS)
                gesture_end(k);
            return;
        default:
            return;
    }
}

// ---- Key events --------------------------------------------------------------------------

int enter_pair_net_state(void) {
    return key_event_publish("/key", "key", "matching");
}
int enter_backup_state(void) {
    return key_event_publish("/key", "key", "backup");
}
int enter_ready_backup_state(void) {
    g_ready_backup.store(true);
    return key_event_publish("/key", "key", "readyBackup");
}
int enter_ready_restore_state(void) {
    g_ready_restore.store(true);
    return key_event_publish("/key", "key", "readyRestore");
}
int enter_restore_state(void) {
    return key_event_publish("/key", "key", "sdRestore");
}
int even_enter_reset(void) {
    return key_event_publish("/key", "key", "reset");
}
int exit_backup_state(void) {
    return key_event_publish("/host", "backup", "interrupt");
}
int exit_restore_state(void) {
    return key_event_publish("/host", "restore", "interrupt");
}
int even_reset_done(void) {
    return key_event_publish("/host", "reset", "done");
}
// Also called by the LED service when the backup prompt times out.
void exit_ready_backup_state(void) {
    g_ready_backup.store(false);
}
void exit_ready_restore_state(void) {
    g_ready_restore.store(false);
}
bool key_ready_backup(void) {
    return g_ready_backup.load();
}
bool key_ready_restore(void) {
    return g_ready_restore.load();
}
void key_control_lock_set(bool locked) {
    g_control_lock.store(locked);
}

// ---- Factory reset ---------------------------------------------------------------------------

int factory_reset(void) {
    // A failed publish is only logged and does not change the result.
    if (even_enter_reset() == 0)
        ORVI_LOGI("the reset key event is published");
    else
        ORVI_LOGW("the reset key event could not be published");
    // The reset display is queued on every LED, then 5 s pass before any file is removed.
    host_led_reset_api();
    ORVI_LOGI("the Home Host is ready to factory reset!!!!!!!!!!!!!!");
    key_sleep(5000);
    int rc = 0;
    for (const char *pattern : kResetRemoves) {
        const int removed = orvi_port_remove_matching(orvi_path(pattern));
        // A negative count fails this pattern but the rest are still tried; zero matches stay
        // quiet.
        if (removed < 0) {
            ORVI_LOGW("%s: could not be removed (%s)", pattern, strerror(errno));
            rc = -1;
        } else if (removed > 0) {
            ORVI_LOGI("%s: %d removed", pattern, removed);
        }
    }
    if (orvi_info_clear() != 0) rc = -1;
    return rc;
}

// ---- Subscriber ---------------------------------------------------------------------------------

int key_server_event_handle(const char *topic, const char *payload) {
    const std::string rkey = product_get_random_key();
    // An empty random key or a null payload leaves plain null; cJSON lookups on null return null,
    // so the message is refused at cols.
    json_ptr plain(rkey.empty() || !payload ? nullptr : local_mqtt_get_pack_str(payload, rkey.c_str(), 1));
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(plain.get(), "cols");
    const cJSON *dat = cJSON_GetObjectItemCaseSensitive(plain.get(), "dat");
    if (!cols) {
        BOARD_LOG(BOARD_LOG_CLASS_8, "ec_cols is NULL\n");
        return -1;
    }
    if (!dat) {
        BOARD_LOG(BOARD_LOG_CLASS_8, "ec_dat is NULL\n");
        return -1;
    }
    // The first entry of cols is the class and the first of dat its state.
    const cJSON *cls = cJSON_GetArrayItem(cols, 0);
    const cJSON *state = cJSON_GetArrayItem(dat, 0);
    if (!cJSON_IsString(cls)) {
        BOARD_LOG(BOARD_LOG_CLASS_8, "class_array is NULL\n");
        return -1;
    }
    if (!state) {
        BOARD_LOG(BOARD_LOG_CLASS_8, "state_array is NULL\n");
        return -1;
    }
    const std::string c = cls->valuestring;
    // A non-string state becomes empty and matches no value, yet the result is 0; unknown classes
    // also return 0.
    const std::string v = cJSON_IsString(state) ? state->valuestring : "";
    if (c == "factory") {
        if (v == "enter") g_factory.get(&key_factory_peers_t::enter)();
        if (v == "exit") g_factory.get(&key_factory_peers_t::exit)();
    } else if (c == "backup") {
        if (v == "success") BOARD_LOG(BOARD_LOG_CLASS_16, "backup  success\n");
        if (v == "fail") BOARD_LOG(BOARD_LOG_CLASS_16, "backup  failure\n");
    } else if (c == "restore") {
        if (v == "success") BOARD_LOG(BOARD_LOG_CLASS_16, "restore  success\n");
        if (v == "fail") {
            BOARD_LOG(BOARD_LOG_CLASS_16, "restore  failure\n");
            // A restore failure also releases the key's control lock.
            key_control_lock_set(false);
        }
    }
    (void)topic;
    return 0;
}

void key_server_set_factory_peers(const key_factory_peers_t *peers) {
    g_factory.install(peers);
}

void key_server_set_clock(uint64_t (*now_ms)(void), void (*sleep_ms)(unsigned)) {
    g_now.store(now_ms);
    g_sleep.store(sleep_ms);
}

// ---- Start ------------------------------------------------------------------------------------

int server_key(void) {
    // The key is initialised before any thread sees it. All three threads are attempted; any
    // failure makes the result -1.
    key_class_init(&key);
    pthread_t tid;
    int rc = orvi_pthread_create_detach(&tid, nullptr, key_read_thread, &key, "key_init");
    rc |= orvi_pthread_create_detach(&tid, nullptr, key_monitor_thread, &key, "key_monitor");
    rc |= orvi_pthread_create_detach(&tid, nullptr, key_sub_event_thread, nullptr, "key_sub_event_thread");
    return rc == 0 ? 0 : -1;
}

// ---- Test entries (panel_testing.h) ----------------------------------------------------------

void key_reset_for_test(void) {
    g_ready_backup.store(false);
    g_ready_restore.store(false);
    g_control_lock.store(false);
    g_handler = handler_state_t{};
}

void key_read_events_for_test(key_class_t *k, int fd) {
    key_read_events(k, fd);
}

// ---- Platform access ----------------------------------------------------------------------------

int key_port_open(const char *board_path) {
    const std::string path = orvi_path(board_path);
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
