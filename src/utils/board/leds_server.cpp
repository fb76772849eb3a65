// The status LEDs. Each LED owns seven priority queues of host states; the
// LED thread shows, on each LED, the head of its most urgent non-empty
// queue. A state's pattern is that LED's part of the state's display (the
// system LED blinking for pairing, the core LED showing a backup): states
// queued on several LEDs each set their own LED, so a state more urgent on
// one LED never wipes what another LED shows.
//
// Locks: an LED's queue lock, then the pattern lock. A pattern that ends (a
// counted blink) hands its callback back to the sweep, which runs it once
// the pattern lock is released: callbacks add states and set new patterns.
#include "leds_server.h"

#include <cJSON.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "event_publish.h"
#include "key_server.h"
#include "local_mqtt.h"
#include "orvi_event_topics.h"
#include "orvi_factory_test.h"
#include "orvi_field.h"
#include "orvi_json.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_port_panel.h"
#include "orvi_product.h"
#include "orvi_system.h"

namespace {

// The LEDs' patterns: taken for each sweep of the LED thread and by every
// pattern change, under an LED's queue lock (taken under anything but the
// leaves); only the brightness writes and logging happen under it, never a
// pattern's callback.
orvi::Mutex leds_pattern_mu ORVI_LEAF_LOCK;

using orvi_json::json_ptr;

const char *const kBrightness[LED_NUM] = {
    "/sys/class/leds/led_sys/brightness", "/sys/class/leds/led_core/brightness",
    "/sys/class/leds/led_CAN/brightness", "/sys/class/leds/led_485/brightness",
    "/sys/class/leds/led_net/brightness",
};

const signed char kPriority[LED_HOST_STATES] = {
    0, 0, 0, 0, 0,           // power-off, start, starting, started, resetting
    1,                       // pairing
    2, 2, 2, 2,              // restore / backup confirmation, restoring, backing up
    3,                       // unpaired
    2, 2, 2, 2,              // restore / backup success and failure
    3, 3, 3, 3,              // abnormal system, network, CAN, RS-485
    6,                       // normal
    1, 1,                    // factory entry, factory mode
    2, 2,                    // restore / backup exit
    4, 4,                    // CAN / RS-485 unpaired
    5, 5, 5, 5, 5,           // CAN, RS-485, network normal; CAN, RS-485 idle
};

// Steady on and off are written over their first ticks, not just once: a
// write the driver missed is made good within the phase.
const int kSteadyWriteTicks = 5;

struct led_events_t {
    orvi::Mutex lock ACQUIRED_BEFORE(leds_pattern_mu);
    led_even_queue_t queue[LED_PRIORITY_LEVELS] GUARDED_BY(lock);
    int shown_level GUARDED_BY(lock) = -1;  // the level shown so far, -1 none
};

led_events_t g_events[LED_NUM];
led_class_t g_led[LED_NUM] GUARDED_BY(leds_pattern_mu);
// Counts each LED's pattern changes: a sweep tells the patterns its
// callbacks set.
unsigned g_pattern_gen[LED_NUM] GUARDED_BY(leds_pattern_mu);
bool g_files_open GUARDED_BY(leds_pattern_mu) = false;
// Held by the factory test: no state's pattern is applied while it is set.
std::atomic<bool> g_control_lock{false};

bool led_ok(int led) {
    return led >= 0 && led < LED_NUM;
}
bool state_ok(int state) {
    return state >= 0 && state < LED_HOST_STATES;
}

// ---- Patterns (under the pattern lock) -----------------------------------------------

void write_led(led_class_t &l, led_state_t s) REQUIRES(leds_pattern_mu) {
    l.state = s;
    if (l.fp >= 0) led_port_write(l.fp, s == LED_ON);
}

void pattern_changed(const led_class_t &l) REQUIRES(leds_pattern_mu) {
    ++g_pattern_gen[&l - g_led];
}

void set_steady(led_class_t &l, led_ctrl_t ctrl) REQUIRES(leds_pattern_mu) {
    pattern_changed(l);
    l.control = ctrl;
    l.period = l.on_period = l.off_period = 0;
    l.keeping = 0;
    l.blink_times = 0;
    l.cb = nullptr;
}

void set_blink(led_class_t &l, int on, int off, int times, led_cb_t cb) REQUIRES(leds_pattern_mu) {
    pattern_changed(l);
    l.control = times == -1 ? LED_BLINK_LOOP : LED_BLINK_TIMES;
    l.on_period = on;
    l.off_period = off;
    l.period = on;
    l.keeping = 0;
    l.blink_times = times == -1 ? 0 : times;
    l.cb = times == -1 ? nullptr : cb;
    write_led(l, LED_ON);
}

// One tick of one LED. A counted blink that ends leaves its callback in *due.
void advance(led_class_t &l, led_cb_t *due) REQUIRES(leds_pattern_mu) {
    switch (l.control) {
        case LED_CLOSE:
            if (l.keeping < kSteadyWriteTicks) write_led(l, LED_OFF);
            l.cb = nullptr;
            break;
        case LED_OPEN:
            if (l.keeping < kSteadyWriteTicks) write_led(l, LED_ON);
            break;
        case LED_BLINK_LOOP:
        case LED_BLINK_TIMES:
            // A phase lasts its period: on for `on_period` ticks, off for `off_period`.
            if (l.keeping < l.period) break;
            l.keeping = 0;
            if (l.state == LED_ON) {
                l.period = l.off_period;
                write_led(l, LED_OFF);
                break;
            }
            if (l.control == LED_BLINK_TIMES && --l.blink_times <= 0) {
                *due = l.cb;
                set_steady(l, LED_CLOSE);
                l.keeping = kSteadyWriteTicks;  // already off
                break;
            }
            l.period = l.on_period;
            write_led(l, LED_ON);
            break;
        default:
            break;
    }
    ++l.keeping;
}

// ---- What each state shows on each LED -----------------------------------------------

void for_every_led(int (*fn)(int, int), int state) {
    for (int led = 0; led < LED_NUM; ++led)
        fn(led, state);
}
void resolve_everywhere(int state) {
    for_every_led(led_events_queue_resolve, state);
}
void add_everywhere(int state) {
    for_every_led(led_events_queue_add, state);
}

void started_shown() {
    resolve_everywhere(HOST_STARTED);
}
// The owner did not confirm in time: the confirmation, its display with it,
// is withdrawn and the exit shown. (Left queued, the confirmation would come
// back once the exit is done, and ask again for ever.)
void backup_confirm_timeout() {
    exit_ready_backup_state();
    resolve_everywhere(HOST_BACKUP_COMFIRM);
    add_everywhere(HOST_BACKUP_EXIT);
}
void restore_confirm_withdrawn() {
    resolve_everywhere(HOST_RESTORE_COMFIRM);
    add_everywhere(HOST_RESTORE_EXIT);
}
void restore_confirm_timeout() {
    exit_ready_restore_state();
    led_set_blink(LED_CORE, 15, 15, 3, restore_confirm_withdrawn);
}
void backup_success_shown() {
    resolve_everywhere(HOST_BACKUP_SUCCESS);
    evn_match_status_backup_leave();
}
void backup_fail_shown() {
    resolve_everywhere(HOST_BACKUP_FAIL);
    evn_match_status_backup_leave();
}
void restore_fail_shown() {
    resolve_everywhere(HOST_RESTORE_FAIL);
    evn_match_status_backup_leave();
}
void backup_exit_shown() {
    resolve_everywhere(HOST_BACKUP_EXIT);
}
void restore_exit_shown() {
    resolve_everywhere(HOST_RESTORE_EXIT);
}
void factory_entered() {
    resolve_everywhere(HOST_FACTORY_ENTER);
    add_everywhere(HOST_FACTORY_MODE);
}

// The backup and restore displays: on the core LED only, every other LED dark.
void apply_backup_restore(int led, led_class_t &l, led_host_state_t s) REQUIRES(leds_pattern_mu) {
    if (led != LED_CORE) {
        set_steady(l, LED_CLOSE);
        return;
    }
    switch (s) {
        case HOST_BACKUP_COMFIRM:
            set_blink(l, 100, 100, 5, backup_confirm_timeout);
            break;
        case HOST_RESTORE_COMFIRM:
            set_blink(l, 10, 10, 15, restore_confirm_timeout);
            break;
        case HOST_BACKUPING:
            set_steady(l, LED_OPEN);
            break;
        case HOST_RESTORING:
            set_blink(l, 100, 100, -1, nullptr);
            break;
        case HOST_BACKUP_SUCCESS:
            set_blink(l, 100, 100, 3, backup_success_shown);
            break;
        case HOST_RESTORE_SUCCESS:
            set_blink(l, 300, 0, 1, nullptr);
            break;
        case HOST_BACKUP_FAIL:
            set_blink(l, 10, 10, 150, backup_fail_shown);
            break;
        case HOST_RESTORE_FAIL:
            set_blink(l, 10, 10, 150, restore_fail_shown);
            break;
        case HOST_BACKUP_EXIT:
            set_blink(l, 10, 10, 15, backup_exit_shown);
            break;
        case HOST_RESTORE_EXIT:
            set_blink(l, 10, 10, 15, restore_exit_shown);
            break;
        default:
            break;
    }
}

void apply_pattern(int led, led_host_state_t s) REQUIRES(leds_pattern_mu) {
    led_class_t &l = g_led[led];
    if (s == HOST_FACTORY_MODE) {
        g_control_lock.store(false);
        return;
    }
    if (g_control_lock.load()) return;
    switch (s) {
        case HOST_POWEROFF:
        case HOST_SYS_START:
            set_steady(l, LED_CLOSE);
            break;
        case HOST_STARTING:
        case HOST_RESETING:
            set_blink(l, 10, 10, -1, nullptr);
            break;
        case HOST_STARTED:
            if (led == LED_SYS) set_blink(l, 300, 0, 1, started_shown);
            break;
        case HOST_PAIRING:
            if (led == LED_SYS) set_blink(l, 100, 100, -1, nullptr);
            if (led == LED_CORE) set_steady(l, LED_CLOSE);
            break;
        case HOST_UNPAIR:
            if (led == LED_SYS) set_blink(l, 100, 500, -1, nullptr);
            if (led == LED_CORE) set_steady(l, LED_CLOSE);
            break;
        case HOST_NORMAL:
            set_steady(l, led == LED_SYS ? LED_OPEN : LED_CLOSE);
            break;
        case HOST_ABNORMAL_SYSTEM:
        case HOST_CAN_NORMAL:
        case HOST_485_NORMAL:
        case HOST_NET_NORMAL:
            set_steady(l, LED_OPEN);
            break;
        case HOST_ABNORMAL_NET:
        case HOST_CAN_IDLE:
        case HOST_485_IDLE:
            set_steady(l, LED_CLOSE);
            break;
        case HOST_ABNORMAL_CAN:
        case HOST_ABNORMAL_485:
            set_blink(l, 10, 10, -1, nullptr);
            break;
        case HOST_CAN_UNPAIR:
        case HOST_485_UNPAIR:
            set_blink(l, 100, 100, -1, nullptr);
            break;
        case HOST_FACTORY_ENTER:
            if (led == LED_SYS || led == LED_CORE) set_blink(l, 50, 50, 5, factory_entered);
            break;
        default:
            apply_backup_restore(led, l, s);
            break;
    }
}

// ---- The queues ------------------------------------------------------------------------

led_even_queue_t &queue_of(led_events_t &e, int state) REQUIRES(e.lock) {
    return e.queue[kPriority[state]];
}

void remove_from(led_events_t &e, int state) REQUIRES(e.lock) {
    led_even_queue_rm(&queue_of(e, state), state);
}

// The states a new one takes the place of, besides itself.
void remove_displaced(led_events_t &e, int state) REQUIRES(e.lock) {
    static const int kPairing[] = {HOST_PAIRING, HOST_UNPAIR};
    static const int kRestore[] = {HOST_RESTORING, HOST_RESTORE_SUCCESS, HOST_RESTORE_FAIL, HOST_RESTORE_COMFIRM,
                                   HOST_RESTORE_EXIT};
    static const int kBackup[] = {HOST_BACKUPING, HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL, HOST_BACKUP_COMFIRM,
                                  HOST_BACKUP_EXIT};
    auto remove_all = [&](const int *group, size_t n) REQUIRES(e.lock) {
        for (size_t i = 0; i < n; ++i)
            remove_from(e, group[i]);
    };
    switch (state) {
        case HOST_PAIRING:
        case HOST_UNPAIR:
            remove_all(kPairing, 2);
            break;
        case HOST_RESTORING:
        case HOST_RESTORE_SUCCESS:
        case HOST_RESTORE_FAIL:
            remove_all(kRestore, 5);
            break;
        case HOST_BACKUPING:
        case HOST_BACKUP_SUCCESS:
        case HOST_BACKUP_FAIL:
            remove_all(kBackup, 5);
            break;
        default:
            break;
    }
}

// Resolved states leave every queue, not only the one shown: one resolved
// behind a more urgent display (a backup's failure behind pairing) would
// otherwise still count as shown for whoever asks the queue.
void remove_done(led_events_t &e) REQUIRES(e.lock) {
    for (led_even_queue_t &q : e.queue)
        for (int i = q.event_counts - 1; i >= 0; --i)
            if (q.item[i].status == HANDLE_DONE) led_even_queue_rm(&q, q.item[i].type);
}

// Step 1 of a sweep for one LED: the head of its most urgent queue is shown.
void show_most_urgent(int led) {
    led_events_t &e = g_events[led];
    orvi::MutexLock lk(e.lock);
    remove_done(e);
    for (;;) {
        int top = -1;
        for (int p = 0; p < LED_PRIORITY_LEVELS && top < 0; ++p)
            if (e.queue[p].event_counts > 0) top = p;
        if (top < 0) {
            e.shown_level = -1;
            return;
        }
        if (e.shown_level >= 0 && top < e.shown_level) {
            led_even_queue_t &was = e.queue[e.shown_level];
            if (was.event_counts > 0 && was.item[0].status == HANDLE_NOW) was.item[0].status = HANDLE_BLOCK;
        }
        e.shown_level = top;
        status_event_item_t &head = e.queue[top].item[0];
        if (head.status == HANDLE_DONE) {
            led_even_queue_rm(&e.queue[top], head.type);
            continue;  // the next one takes over in this same tick
        }
        if (head.status == HANDLE_WAIT || head.status == HANDLE_BLOCK) {
            head.status = HANDLE_NOW;
            orvi::MutexLock pl(leds_pattern_mu);
            apply_pattern(led, head.type);
        }
        return;
    }
}

// ---- The LED thread -------------------------------------------------------------------

void leds_sweep() {
    for (int led = 0; led < LED_NUM; ++led)
        show_most_urgent(led);
    led_cb_t due[LED_NUM] = {};
    unsigned gen[LED_NUM];
    bool any = false;
    {
        orvi::MutexLock pl(leds_pattern_mu);
        for (int led = 0; led < LED_NUM; ++led) {
            advance(g_led[led], &due[led]);
            any = any || due[led];
            gen[led] = g_pattern_gen[led];
        }
    }
    if (!any) return;
    for (led_cb_t cb : due)
        if (cb) cb();
    // What the callbacks asked for starts in this tick, where the ended
    // pattern left off: the states they queued are shown now, and a pattern
    // they set counts this tick as its first.
    for (int led = 0; led < LED_NUM; ++led)
        show_most_urgent(led);
    orvi::MutexLock pl(leds_pattern_mu);
    for (int led = 0; led < LED_NUM; ++led)
        if (g_pattern_gen[led] != gen[led]) ++g_led[led].keeping;
}

void *leds_handler(void *) {
    orvi_port_ticker t;
    orvi_port_ticker_start(t, LED_TICK_MS);
    for (;;) {
        orvi_port_ticker_wait(t);
        leds_sweep();
    }
    return nullptr;
}

void leds_open_files() {
    orvi::MutexLock pl(leds_pattern_mu);
    for (int led = 0; led < LED_NUM; ++led) {
        led_class_t &l = g_led[led];
        if (g_files_open && l.fp >= 0) ::close(l.fp);
        l = led_class_t{};
        orvi_field_set(l.path, kBrightness[led]);
        l.fp = led_port_open(kBrightness[led]);
        if (l.fp < 0) ORVI_LOGW("leds driver file [%s] open failed", kBrightness[led]);
        set_steady(l, LED_CLOSE);
    }
    g_files_open = true;
}

void leds_queues_init() {
    for (led_events_t &e : g_events) {
        orvi::MutexLock lk(e.lock);
        for (led_even_queue_t &q : e.queue)
            led_even_queue_init(&q);
        e.shown_level = -1;
    }
}

// ---- Events of "/host" and "/key" -------------------------------------------------------

// "cannet" / "485net": one of four states, the other three withdrawn.
void bus_state(int led, const std::string &value, const int states[4]) {
    const int pick = value == "fault" ? 0 : value == "unpair" ? 1 : value == "normal" ? 2 : 3;
    for (int i = 0; i < 4; ++i)
        if (i != pick) led_events_queue_rm(led, states[i]);
    led_events_queue_add(led, states[pick]);
}

void host_event(const std::string &cls, const std::string &value) {
    static const int kCan[4] = {HOST_ABNORMAL_CAN, HOST_CAN_UNPAIR, HOST_CAN_NORMAL, HOST_CAN_IDLE};
    static const int k485[4] = {HOST_ABNORMAL_485, HOST_485_UNPAIR, HOST_485_NORMAL, HOST_485_IDLE};
    if (cls == "host") {
        (value == "fault" ? led_events_queue_add : led_events_queue_resolve)(LED_SYS, HOST_ABNORMAL_SYSTEM);
    } else if (cls == "net") {
        (value == "unconnect" ? led_events_queue_add : led_events_queue_resolve)(LED_NET, HOST_ABNORMAL_NET);
    } else if (cls == "matching") {
        if (value == "matched" || value == "success") led_events_queue_resolve(LED_SYS, HOST_PAIRING);
        if (value == "unmatch") led_events_queue_add(LED_SYS, HOST_UNPAIR);
    } else if (cls == "cannet") {
        bus_state(LED_CAN, value, kCan);
    } else if (cls == "485net") {
        bus_state(LED_485, value, k485);
    } else if (cls == "backup" || cls == "restore") {
        const bool backup = cls == "backup";
        if (value == "success") add_everywhere(backup ? HOST_BACKUP_SUCCESS : HOST_RESTORE_SUCCESS);
        if (value == "fail") add_everywhere(backup ? HOST_BACKUP_FAIL : HOST_RESTORE_FAIL);
        if (value == "interrupt") backup ? host_backup_fail_interrupt_api() : host_restore_fail_interrupt_api();
        if (!backup && (value == "success" || value == "fail" || value == "interrupt")) g_control_lock.store(false);
    } else if (cls == "reset" && value == "done") {
        add_everywhere(HOST_POWEROFF);
    }
}

void key_event(const std::string &cls, const std::string &value) {
    if (cls != "key") return;
    if (value == "reset") {
        host_led_reset_api();
    } else if (value == "matching") {
        if (status_factory_mode() == 0) led_events_queue_add(LED_SYS, HOST_PAIRING);
    } else if (value == "backup") {
        resolve_everywhere(HOST_BACKUP_COMFIRM);
        add_everywhere(HOST_BACKUPING);
    } else if (value == "sdRestore" || value == "webRestore") {
        resolve_everywhere(HOST_RESTORE_COMFIRM);
        add_everywhere(HOST_RESTORING);
    } else if (value == "readyRestore") {
        add_everywhere(HOST_RESTORE_COMFIRM);
    } else if (value == "readyBackup") {
        add_everywhere(HOST_BACKUP_COMFIRM);
    }
}

void leds_env_receiver(const char *topic, const char *payload) {
    leds_event_handle(topic, payload);
}

// The broker may not take the client at once: the subscriptions are made
// again until both hold.
void *leds_sub_thread(void *) {
    bool host = false, key = false;
    for (;;) {
        if (!host) host = mqtt_local_event_subscribe("leds_server", "/host", leds_env_receiver) == 0;
        if (!key) key = mqtt_local_event_subscribe("leds_server", "/key", leds_env_receiver) == 0;
        if (host && key) return nullptr;
        orvi_port_sleep_ms(1000);
    }
}

}  // namespace

// ---- The queue ---------------------------------------------------------------------------

void led_even_queue_init(led_even_queue_t *q) {
    q->event_counts = 0;
    for (status_event_item_t &it : q->item)
        it = {HOST_EMPTY, HABDLE_IDLE};
}

int led_even_queue_find(const led_even_queue_t *q, int type) {
    for (int i = 0; i < q->event_counts; ++i)
        if (q->item[i].type == type) return i;
    return -1;
}

int led_even_queue_rm(led_even_queue_t *q, int type) {
    const int at = led_even_queue_find(q, type);
    if (at < 0) return -1;
    for (int i = at; i + 1 < q->event_counts; ++i)
        q->item[i] = q->item[i + 1];
    --q->event_counts;
    q->item[q->event_counts] = {HOST_EMPTY, HABDLE_IDLE};
    return 0;
}

int led_even_queue_add(led_even_queue_t *q, int type) {
    int at = led_even_queue_find(q, type);
    if (at < 0) {
        if (q->event_counts >= LED_QUEUE_DEPTH) return -1;
        at = q->event_counts++;
    }
    if (q->item[0].status == HANDLE_NOW && at != 0) q->item[0].status = HANDLE_BLOCK;
    for (int i = at; i > 0; --i)
        q->item[i] = q->item[i - 1];
    q->item[0] = {static_cast<led_host_state_t>(type), HANDLE_WAIT};
    return 0;
}

// ---- Per LED ------------------------------------------------------------------------------

int led_host_state_priority(int state) {
    return state_ok(state) ? kPriority[state] : -1;
}

int led_events_queue_add(int led, int state) {
    if (!led_ok(led) || !state_ok(state)) return -2;
    led_events_t &e = g_events[led];
    orvi::MutexLock lk(e.lock);
    if (state <= HOST_STARTED) {
        // Power-off and the start-up states stand alone in their queue.
        led_even_queue_init(&e.queue[0]);
        return led_even_queue_add(&e.queue[0], state);
    }
    remove_displaced(e, state);
    if (led_even_queue_add(&queue_of(e, state), state) != 0) {
        ORVI_LOGW("led %d: priority %d queue full, state %d refused", led, kPriority[state], state);
        return -1;
    }
    return 0;
}

int led_events_queue_rm(int led, int state) {
    if (!led_ok(led) || !state_ok(state)) return -2;
    led_events_t &e = g_events[led];
    orvi::MutexLock lk(e.lock);
    return led_even_queue_rm(&queue_of(e, state), state);
}

int led_events_queue_resolve(int led, int state) {
    if (!led_ok(led) || !state_ok(state)) return -2;
    led_events_t &e = g_events[led];
    orvi::MutexLock lk(e.lock);
    led_even_queue_t &q = queue_of(e, state);
    const int at = led_even_queue_find(&q, state);
    if (at < 0) return -1;
    q.item[at].status = HANDLE_DONE;
    return 0;
}

int led_events_get(int led, int state) {
    if (!led_ok(led) || !state_ok(state)) return -1;
    led_events_t &e = g_events[led];
    orvi::MutexLock lk(e.lock);
    return led_even_queue_find(&queue_of(e, state), state);
}

int led_events_shown(int led) {
    if (!led_ok(led)) return HOST_EMPTY;
    led_events_t &e = g_events[led];
    orvi::MutexLock lk(e.lock);
    for (const led_even_queue_t &q : e.queue)
        if (q.event_counts > 0) return q.item[0].type;
    return HOST_EMPTY;
}

// ---- Group operations ------------------------------------------------------------------

int host_led_starting_api(void) {
    add_everywhere(HOST_STARTING);
    led_events_queue_add(LED_CAN, HOST_CAN_IDLE);
    led_events_queue_add(LED_485, HOST_485_IDLE);
    led_events_queue_add(LED_NET, HOST_NET_NORMAL);
    return 0;
}

int host_led_started_api(void) {
    for (int led = 0; led < LED_NUM; ++led) {
        led_events_queue_resolve(led, HOST_STARTING);
        led_events_queue_add(led, HOST_NORMAL);
    }
    return 0;
}

int host_led_reset_api(void) {
    add_everywhere(HOST_RESETING);
    return 0;
}

int host_led_factory_enter_api(void) {
    add_everywhere(HOST_FACTORY_ENTER);
    return 0;
}

int host_led_factory_exit_api(void) {
    for_every_led(led_events_queue_rm, HOST_FACTORY_ENTER);
    for_every_led(led_events_queue_rm, HOST_FACTORY_MODE);
    g_control_lock.store(false);
    // What the factory display covered is shown again, whatever the
    // factory key left lit.
    for (led_events_t &e : g_events) {
        orvi::MutexLock lk(e.lock);
        for (led_even_queue_t &q : e.queue)
            if (q.event_counts > 0 && q.item[0].status == HANDLE_NOW) q.item[0].status = HANDLE_BLOCK;
    }
    return 0;
}

int host_backup_fail_interrupt_api(void) {
    resolve_everywhere(HOST_BACKUP_FAIL);
    return 0;
}

int host_restore_fail_interrupt_api(void) {
    resolve_everywhere(HOST_RESTORE_FAIL);
    return 0;
}

// ---- Patterns ------------------------------------------------------------------------------

int led_set_blink(int led, int on, int off, int times, led_cb_t cb) {
    if (!led_ok(led) || on < 0 || off < 0 || times == 0 || times < -1) return -2;
    orvi::MutexLock pl(leds_pattern_mu);
    set_blink(g_led[led], on, off, times, cb);
    return 0;
}

int led_open(int led) {
    if (!led_ok(led)) return -2;
    orvi::MutexLock pl(leds_pattern_mu);
    set_steady(g_led[led], LED_OPEN);
    return 0;
}

int led_close(int led) {
    if (!led_ok(led)) return -2;
    orvi::MutexLock pl(leds_pattern_mu);
    set_steady(g_led[led], LED_CLOSE);
    return 0;
}

int leds_factory_switch(int on) {
    g_control_lock.store(true);
    orvi::MutexLock pl(leds_pattern_mu);
    for (led_class_t &l : g_led)
        set_steady(l, on ? LED_OPEN : LED_CLOSE);
    return 0;
}

// ---- Subscriber -------------------------------------------------------------------------------

int leds_event_handle(const char *topic, const char *payload) {
    if (!topic || !payload) return -1;
    const std::string key = product_get_random_key();
    json_ptr plain(key.empty() ? nullptr : local_mqtt_get_pack_str(payload, key.c_str(), 1));
    const cJSON *cls = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain.get(), "cols"), 0);
    const cJSON *val = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain.get(), "dat"), 0);
    if (!cJSON_IsString(cls) || !val) {
        BOARD_LOG(BOARD_LOG_CLASS_8, "topic [%s]: no class and state in the event\n", topic);
        return -1;
    }
    const std::string value = cJSON_IsString(val) ? val->valuestring : "";
    if (strcmp(topic, "/host") == 0) {
        host_event(cls->valuestring, value);
    } else if (strcmp(topic, "/key") == 0) {
        key_event(cls->valuestring, value);
    } else {
        return -1;
    }
    return 0;
}

// ---- Start ---------------------------------------------------------------------------------

int server_leds(void) {
    leds_open_files();
    leds_queues_init();
    host_led_starting_api();
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, leds_handler, nullptr, "leds_init") != 0) return -1;
    return orvi_pthread_create_detach(&tid, nullptr, leds_sub_thread, nullptr, "leds_sub");
}

// ---- Test entries (panel_testing.h) --------------------------------------------------------

void leds_reset_for_test(void) {
    leds_open_files();
    leds_queues_init();
    g_control_lock.store(false);
}

void leds_sweep_for_test(void) {
    leds_sweep();
}

led_class_t leds_pattern_for_test(int led) {
    orvi::MutexLock pl(leds_pattern_mu);
    return g_led[led];
}

bool leds_pattern_lock_free_for_test(void) {
    if (!leds_pattern_mu.try_lock()) return false;
    leds_pattern_mu.unlock();
    return true;
}

// ---- Platform access ----------------------------------------------------------------------

int led_port_open(const char *board_path) {
    const std::string path = orvi_path(board_path);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

void led_port_write(int fd, int on) {
    const char c = on ? '1' : '0';
    if (::pwrite(fd, &c, 1, 0) == 1) return;
    if (errno == ESPIPE && ::write(fd, &c, 1) == 1) return;
    BOARD_LOG(BOARD_LOG_CLASS_8, "led write failed: %s\n", strerror(errno));
}
