// The schedule thread, the app service, the scheduled restart and the host
// run-time record. Their shared state is a handful of atomics; the store
// has its own lock.
#include "orvi_timer_service.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <sstream>

#include "event_publish.h"
#include "local_mqtt.h"
#include "orvi_backup.h"
#include "orvi_host_event.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_run_info.h"
#include "orvi_system.h"
#include "orvi_timer_store.h"

namespace {

// How often the system is asked whether its clock is synchronised, while
// the clock is not calibrated.
constexpr unsigned kSyncAskMs = 60000;
constexpr unsigned kRestartCheckMs = 30000;
constexpr unsigned kRestartOffMs = 5000;
constexpr unsigned kRunMinuteMs = 60000;
// The restart waits for the broker to take the next restart time in steps
// of this, and reboots without it after kRestartSaveMaxMs.
constexpr unsigned kRestartSaveStepMs = 30000;
constexpr uint64_t kRestartSaveMaxMs = 10 * 60 * 1000;
constexpr int kRestartIntervalMaxDays = 3650;

std::atomic<bool> g_trusted{false};
std::atomic<bool> g_untrusted_said{false};
std::atomic<uint64_t> g_sync_asked_ms{0};  // monotonic; 0 never asked
std::atomic<uint64_t> g_home_subscribed_ms{0};
std::atomic<int> g_run_minutes{0};
std::atomic<bool> g_schedule_started{false};
std::atomic<bool> g_app_started{false};

void trust(const char *why) {
    if (g_trusted.exchange(true)) return;
    ORVI_LOGI("the clock is calibrated (%s): every timer's next run is recomputed", why);
    timer_execute_time_refresh_all_impl(&timer_app_list);
}

bool system_clock_synchronised() {
    std::string out;
    orvi_run_opts o;
    o.out = &out;
    o.out_limit = 4096;
    o.timeout_ms = 10000;
    return orvi_port_run_argv({"timedatectl", "status"}, o) == 0 && timer_clock_sync_reported(out);
}

struct tm frame_tm(time_t epoch) {
    const time_t f = epoch + TIMER_FRAME_OFFSET;
    struct tm t {};
    localtime_r(&f, &t);
    return t;
}

bool start_detached(void *(*fn)(void *), const char *name) {
    pthread_t tid;
    return orvi_pthread_create_detach(&tid, nullptr, fn, nullptr, name) == 0;
}

int64_t wall_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void *timer_app_server_thread(void *) {
    // The store starts empty with the process; handlers that ran before
    // this thread keep what they added.
    for (;;) {
        // The log's stamp is a second cached by the one-second timer; the
        // check lands just after a mark, so bring the stamp up to it first
        // or a schedule's run would be logged in the minute before.
        orvi_time_refresh();
        timer_app_pass(time(nullptr));
        const int64_t now = wall_ms();
        int64_t mark = now + timer_check_delay_ms(now);
        // In slices, reading the wall clock after each: a clock stepped
        // while the thread sleeps (the first calibration) is followed within
        // a slice, so the next check still lands just after its mark.
        for (unsigned slice; (slice = timer_check_slice_ms(wall_ms(), &mark)) > 0;)
            orvi_port_sleep_ms(slice);
    }
    return nullptr;
}

// The next restart time lives only in the broker's retained "/appInsInfo",
// which the host reads back after the restart: the restart waits until the
// broker took it (nothing left to publish and no publication failed since
// `failed`), announcing it again after a failure, for kRestartSaveMaxMs at most.
bool restart_time_saved(uint64_t failed) {
    const uint64_t until = orvi_port_monotonic_ms() + kRestartSaveMaxMs;
    for (;;) {
        if (local_mqtt_flush(kRestartSaveStepMs) == 0) {
            const uint64_t now_failed = local_mqtt_stats().failed;
            if (now_failed == failed) return true;
            failed = now_failed;
            ORVI_LOGW("the broker did not take the next restart time: announced again");
            publish_cbackup_restart_event();
        } else {
            ORVI_LOGW("the restart waits for the broker to take the next restart time");
        }
        if (orvi_port_monotonic_ms() >= until) return false;
    }
}

void *restart_timer_app_server_thread(void *) {
    int said = -1;
    for (;;) {
        const int sw = product_get_restart_sw();
        if (sw != said) {
            ORVI_LOGI("restart switch : %d", sw);
            said = sw;
        }
        if (sw == 0) {
            orvi_port_sleep_ms(kRestartOffMs);
            continue;
        }
        const uint64_t failed = local_mqtt_stats().failed;
        if (get_host_run_minutes() <= 0 || !timer_clock_calibrated() ||
            is_host_restart_time(product_get_restart_time_info("month") - 1,
                                 product_get_restart_time_info("day"), product_get_restart_time_info("hour"),
                                 product_get_restart_time_info("minutes")) != 0) {
            orvi_port_sleep_ms(kRestartCheckMs);
            continue;
        }
        while (get_backup_status() == 2) {
            ORVI_LOGI("host is backing up: the restart waits");
            orvi_port_sleep_ms(kRestartCheckMs);
        }
        if (!restart_time_saved(failed))
            ORVI_LOGW("the broker never took the next restart time: the host reboots without it");
        ORVI_LOGI("scheduled restart: the host reboots");
        orvi_reboot();
        orvi_port_sleep_ms(kRestartCheckMs);
    }
    return nullptr;
}

// The host's real start time (now less the minutes counted before the
// clock could be trusted) and the weekly backup slot derived from it.
void record_host_run_time_pthread(void) {
    int minutes = 0;
    while (!timer_clock_calibrated()) {
        orvi_port_sleep_ms(kRunMinuteMs);
        g_run_minutes.store(++minutes);
    }
    if (minutes < 1) minutes = 1;
    g_run_minutes.store(minutes);
    const time_t now = time(nullptr);
    const time_t start = now - static_cast<time_t>(minutes) * 60;
    const struct tm st = frame_tm(start);
    ORVI_LOGI("host real start time is week%d- hour%d-minutes%d", st.tm_wday, st.tm_hour, st.tm_min);
    set_host_run_time(start, 1);
    const int week = (st.tm_wday + 1) % 7, hour = st.tm_hour % 6, min = st.tm_min;
    modify_timer_time(week, hour, min);
    refresh_cloud_backup_time(now + TIMER_FRAME_OFFSET, 0, 1, 0, 0);
    ORVI_LOGI("host real upload time is week: %d,hour: %d,min:%d", week, hour, min);
}

void *app_service(void *) {
    if (!start_detached(restart_timer_app_server_thread, "restart_timer_app_server_thread"))
        ORVI_LOGW("the scheduled restart is not running");
    record_host_run_time_pthread();
    update_homeHost_mqtt_status();
    return nullptr;
}

// Starts a thread of the service once in the process's life. 0 or -1.
int start_once(std::atomic<bool> &started, void *(*fn)(void *), const char *name) {
    if (started.exchange(true)) {
        ORVI_LOGW("%s runs already", name);
        return -1;
    }
    if (!start_detached(fn, name)) {
        started.store(false);
        return -1;
    }
    return 0;
}

int server_timer_app_impl(void) {
    return start_once(g_schedule_started, timer_app_server_thread, "timer_app_server_thread");
}

int app_info_server_impl(void) {
    if (start_once(g_app_started, app_service, "app_service") != 0) return -1;
    ORVI_LOGI("app_info_server thread is success!");
    return 0;
}

int orvi_timer_app_empty_impl(const char *mac) {
    if (!mac) return -1;
    if (timer_dev_timer_delete(&timer_app_list, mac) == 0) timer_app_list_publish_impl(&timer_app_list);
    ORVI_LOGI("%s devices times clear successfully", mac);
    return 0;
}

}  // namespace

const orvi_timer_app_ops_t orvi_timer_app_ops = {
    server_timer_app_impl,
    app_info_server_impl,
    timer_node_create_impl,
    timer_node_Add_impl,
    timer_node_Modify_impl,
    timer_app_delete_impl,
    orvi_timer_max_quantity_get_impl,
    timer_app_list_get_Timedat_impl,
    timer_execute_time_refresh_all_impl,
    timer_app_list_publish_impl,
    timer_app_list_reload_impl,
    orvi_timer_app_empty_impl,
};

// ---- Clock ------------------------------------------------------------------------------------

void timer_clock_calibrated_now(void) {
    trust("by the cloud's time");
}

bool timer_clock_calibrated(void) {
    if (g_trusted.load()) return true;
    if (product_get_time_calibration() == 2) {
        trust("by the cloud's time");
        return true;
    }
    // One caller at a time asks the system, at most once a minute.
    const uint64_t now = orvi_port_monotonic_ms();
    uint64_t asked = g_sync_asked_ms.load();
    if (asked != 0 && now - asked < kSyncAskMs) return false;
    if (!g_sync_asked_ms.compare_exchange_strong(asked, now ? now : 1)) return g_trusted.load();
    if (!system_clock_synchronised()) {
        if (!g_untrusted_said.exchange(true))
            ORVI_LOGW(
                "the clock is not calibrated and the system does not report it synchronised: no timer runs");
        return false;
    }
    // A home without the cloud runs its schedules on the system's clock.
    if (product_get_time_calibration() == 0) product_set_time_calibration(2);
    trust("the system reports its clock synchronised");
    return true;
}

bool timer_clock_sync_reported(const std::string &status) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != "System clock synchronized" && name != "NTP synchronized") continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(" \r") + 1);
        return value == "yes";
    }
    return false;
}

void timer_home_topics_subscribed(const char *) {
    const uint64_t now = orvi_port_monotonic_ms();
    g_home_subscribed_ms.store(now ? now : 1);
}

// ---- Schedule thread --------------------------------------------------------------------------

int timer_app_pass(time_t now) {
    const uint64_t subscribed = g_home_subscribed_ms.load();
    if (subscribed != 0 && orvi_port_monotonic_ms() - subscribed >= TIMER_RELOAD_GRACE_MS)
        timer_app_list_reload_done(&timer_app_list);
    timer_app_list_held_retry(&timer_app_list);
    if (!timer_clock_calibrated()) return 0;
    return timer_app_check(&timer_app_list, now);
}

unsigned timer_check_delay_ms(int64_t wall_ms) {
    const int64_t period = TIMER_CHECK_PERIOD_MS;
    const int64_t into = ((wall_ms % period) + period) % period;
    return static_cast<unsigned>(period - into + TIMER_CHECK_LAG_MS);
}

unsigned timer_check_slice_ms(int64_t now_ms, int64_t *mark_ms) {
    if (now_ms >= *mark_ms) return 0;
    // Further off than a whole period: the clock was stepped back.
    if (*mark_ms - now_ms > TIMER_CHECK_PERIOD_MS + TIMER_CHECK_LAG_MS) *mark_ms = now_ms + timer_check_delay_ms(now_ms);
    return static_cast<unsigned>(std::min<int64_t>(*mark_ms - now_ms, TIMER_CHECK_SLICE_MS));
}

// ---- Scheduled restart ------------------------------------------------------------------------

int is_host_restart_time(int month, int day, int hour, int minute) {
    return is_host_restart_time_at(time(nullptr), month, day, hour, minute);
}

int is_host_restart_time_at(time_t now, int month, int day, int hour, int minute) {
    const struct tm t = frame_tm(now);
    if (t.tm_mon != month || t.tm_mday != day || t.tm_hour != hour || t.tm_min != minute) return -1;
    ORVI_LOGI("host ready to restart and refresh next restart time .......");
    int interval = product_get_restart_interval();
    if (interval < 1 || interval > kRestartIntervalMaxDays) {
        // A restart every 0 days would restart the host again as soon as it
        // is up; one beyond ten years is no schedule at all.
        const int taken = interval < 1 ? 1 : kRestartIntervalMaxDays;
        ORVI_LOGW("restart interval %d: the next restart is in %d day(s)", interval, taken);
        interval = taken;
    }
    const struct tm next = frame_tm(now + static_cast<time_t>(interval) * 86400);
    product_set_restart_time("month", next.tm_mon + 1);
    product_set_restart_time("day", next.tm_mday);
    product_set_restart_time("hour", next.tm_hour);
    product_set_restart_time("minutes", next.tm_min);
    publish_cbackup_restart_event();
    return 0;
}

int get_host_run_minutes(void) {
    return g_run_minutes.load();
}
