// The backup and restore jobs, the slots and the "/host" backup commands.
// Archives are made, checked, staged and committed by the storage layer's
// archive module; nothing from an archive reaches a shell, and the only
// commands run here are the units' stops and starts, as argument vectors.
#include "orvi_backup.h"

#include <cJSON.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "event_publish.h"
#include "orvi_backup_archive.h"
#include "orvi_field.h"
#include "orvi_flash.h"
#include "orvi_host_event.h"
#include "orvi_json.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_port_panel.h"
#include "orvi_product.h"
#include "orvi_request.h"
#include "orvi_sd_service.h"
#include "orvi_system.h"
#include "orvi_timer_service.h"
#include "orvi_timer_store.h"
#include "orvi_utils.h"

using orvi_json::json_ptr;
#include "local_mqtt.h"
#include "local_mqtt_pack.h"
#include "tovra_sql.h"

// Guards g_restore, the stored restore request that the download reads.
orvi::Mutex orvi_backup_restore_mu;  // the restore request

namespace {

// Eight hours in seconds. Callers add it to time() and utc8_tm reads the sum with gmtime_r, so the
// fields come out as UTC+8 wall time.
constexpr time_t kUtc8 = 28800;
// How long a restore waits for each writer to finish what it is doing.
constexpr unsigned kHoldWaitMs = 30000;

// BACKUP_BUSY from a backup's start until its thread has emptied the staging folder.
std::atomic<int> backing_status{BACKUP_IDLE};
// Records which job holds the data folder, so a backup and a restore never overlap.
std::atomic<int> host_bk_status{BK_IDLE};
std::atomic<bool> g_uploading{false};
std::atomic<bool> g_get_downloading{false};
// Set by "needBackup" "need" and consumed once by the daily slot.
std::atomic<int> flag_backup_cmd{0};
// Becomes 1 after a "webBackup" report other than "success", which makes the daily slot start a
// backup again.
std::atomic<int> last_web_backup_status{0};
std::atomic<int> g_slot_week{0}, g_slot_hour{0}, g_slot_min{0};
// Replaceable pause and reboot hooks; null means the real sleep and reboot.
std::atomic<void (*)(unsigned)> g_pause{nullptr};
std::atomic<void (*)(void)> g_reboot{nullptr};

// hostMac holds at most 16 characters and download_env at most 9, each plus a terminator. Longer
// texts are refused by their setters.
struct restore_request {
    long id = 0;
    char hostMac[17] = {0};
    char download_env[10] = {0};
    int touch = 0;
};
restore_request g_restore GUARDED_BY(orvi_backup_restore_mu);

void pause_ms(unsigned ms) {
    // Falls back to the port's real sleep when no pause hook is set.
    void (*p)(unsigned) = g_pause.load();
    if (p)
        p(ms);
    else
        orvi_port_sleep_ms(ms);
}

void publish_host(const char *cls, const char *value) {
    // Sends a host pair with count 0. A failure is only logged.
    if (event_host_publish(cls, value, 0) != 0) ORVI_LOGW("\"%s\" \"%s\" could not be published", cls, value);
}

int unit(const char *verb, const char *name) {
    // Runs as an argument vector, with no shell. A nonzero status is logged and returned.
    const int rc = orvi_port_run_argv({"systemctl", verb, name});
    if (rc != 0) ORVI_LOGW("systemctl %s %s: status %d", verb, name, rc);
    return rc;
}

long long mtime_ns(const std::string &path) {
    struct stat st {};
    // Returns -1 for a missing file. A store written later therefore still counts as a change.
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The broker keeps the retained registry and schedules in memory and writes
// its store only now and then: ask it to write it now, so the archive holds
// the home as it is. Bounded: a broker that does not answer leaves the last
// store it wrote.
void broker_store_flush(void) {
    const std::string db = orvi_path("/data/domivault/data/mosquitto.db");
    // Asks the broker to write by signal, then polls the store's modification time every 50 ms for
    // up to 5 s. It returns at the first change, so a fast broker costs about one poll.
    const long long before = mtime_ns(db);
    if (orvi_port_run_argv({"systemctl", "kill", "--signal=SIGUSR1", "mosquitto"}) != 0) {
        ORVI_LOGW("the broker was not asked to write its store");
        return;
    }
    const uint64_t end = orvi_port_monotonic_ms() + 5000;
    while (orvi_port_monotonic_ms() < end) {
        if (mtime_ns(db) != before) return;
        orvi_port_sleep_ms(50);
    }
    ORVI_LOGW("the broker's store did not change within 5 s: the last one it wrote is archived");
}

// ---- The backup job -------------------------------------------------------------

// Makes the archive: 0 with its path, or -1.
int host_file_compress(long seconds, std::string *path) {
    // Old core files are removed and the staging folder is emptied and recreated, so the newest
    // archive found there afterwards is this one.
    orvi_port_remove_matching(orvi_path("/data/domivault/*.core"));
    orvi_port_empty_dir(orvi_path(ORVI_BACKUP_STAGING_DIR));
    create_directories(ORVI_BACKUP_STAGING_DIR);
    // Schedules set since start stay in memory until the retained list is
    // read back: a backup in that window would archive a store without them.
    // The read-back ends a grace after the home's topics are subscribed,
    // which itself can take a while after start.
    timer_app_list_settle(&timer_app_list, 3 * TIMER_RELOAD_GRACE_MS);
    broker_store_flush();
    // The archive is sealed with the default key, the same key host_restore_oper stages with.
    const std::string pass = product_get_default_key();
    if (backup_archive_make(ORVI_BACKUP_DATA_DIR, ORVI_BACKUP_STAGING_DIR, pass.c_str(), seconds, path) != 0) {
        ORVI_LOGW("%ld_backup.tar created error", seconds);
        return -1;
    }
    return 0;
}

bool backup_upload_step(void) {
    // exchange() lets only one upload step run at a time; a second caller returns false at once.
    if (g_uploading.exchange(true)) {
        ORVI_LOGW("It's uploading!!!");
        return false;
    }
    bool ok = false;
    const int sw = product_get_cloud_backup_sw();
    // Uploads only when the host is active and the cloud backup switch is 1. Otherwise the result
    // is false with nothing made.
    if (product_get_active_status() != 1) {
        ORVI_LOGI("host is not active, nothing is uploaded");
    } else if (sw != 1) {
        ORVI_LOGI("host cloudBckupSw is %d", sw);
    } else {
        std::string made, newest;
        if (host_file_compress(static_cast<long>(time(nullptr)), &made) != 0) {
            ORVI_LOGW("compress failed!");
        } else if (backup_archive_newest(ORVI_BACKUP_STAGING_DIR, &newest) != 0) {
            ORVI_LOGW("no archive in %s", ORVI_BACKUP_STAGING_DIR);
        } else {
            // Success needs all three steps to succeed: the archive made, the newest one found in
            // staging, and the upload returning 0.
            ok = ims_upload(newest) == 0;
        }
        ORVI_LOGI("%s", ok ? "webBackup success" : "webBackup failed");
    }
    // Cleared on every path past the guard, so a failed step never blocks the next upload.
    g_uploading = false;
    return ok;
}

void *host_backup_oper_thread(void *) {
    const bool ok = backup_upload_step();
    // host_bk_status is freed before the result is published, so a restore may start from here.
    // backing_status stays BUSY until the staging folder is emptied, so a second backup cannot
    // start and have its folder emptied under it.
    host_bk_status = BK_IDLE;
    publish_host("backup", ok ? "success" : "fail");
    orvi_port_empty_dir(orvi_path(ORVI_BACKUP_STAGING_DIR));
    backing_status = BACKUP_FREE;
    return nullptr;
}

// ---- The restore job --------------------------------------------------------------

// The newest conforming archive name among the card's regular files.
bool card_newest(std::string &name) {
    // Picks the highest leading number among names that backup_archive_name_ok accepts, for
    // example "250" over "100" with the same suffix. lstat skips symlinks and anything that is not
    // a regular file.
    const std::string dir = orvi_path(ORVI_SD_MOUNT_DIR);
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return false;
    unsigned long long best = 0;
    bool found = false;
    while (struct dirent *e = ::readdir(d.get())) {
        if (!backup_archive_name_ok(e->d_name)) continue;
        struct stat st {};
        if (::lstat((dir + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // errno is reset so that an overflow in strtoull shows as ERANGE, and that name is
        // skipped.
        errno = 0;
        const unsigned long long n = std::strtoull(e->d_name, nullptr, 10);
        if (errno != 0) continue;
        if (!found || n > best) {
            best = n;
            name = e->d_name;
            found = true;
        }
    }
    return found;
}

// Fetches the archive the job applies: 0 with its path in the restore folder.
int restore_fetch(int type, std::string &path) {
    // Type 1 copies the newest card archive into the restore folder. Any other type downloads
    // using the stored id, MAC and env, copied under the lock so the download runs without holding
    // it.
    if (type == 1) {
        if (orvi_sd_check() != 0) {
            ORVI_LOGW("haven't sd card");
            return -1;
        }
        std::string name;
        if (!card_newest(name)) {
            ORVI_LOGW("haven't %s/%s files ", ORVI_SD_MOUNT_DIR, "*" ORVI_BACKUP_NAME_SUFFIX);
            return -1;
        }
        if (sd_read(name.c_str(), name.size(), ORVI_RESTORE_DIR) != 0) {
            ORVI_LOGW("%s could not be read from the card", name.c_str());
            return -1;
        }
    } else {
        long id = 0;
        std::string mac, env;
        {
            orvi::MutexLock lk(orvi_backup_restore_mu);
            id = g_restore.id;
            mac = orvi_field_view(g_restore.hostMac);
            env = orvi_field_view(g_restore.download_env);
        }
        if (ims_download(id, mac, env) != 0) return -1;
    }
    // Either way, the newest archive in the restore folder is the one applied.
    if (backup_archive_newest(ORVI_RESTORE_DIR, &path) != 0) {
        ORVI_LOGW("%s path havn not backup.tar file?????", ORVI_RESTORE_DIR);
        return -1;
    }
    return 0;
}

// Touch 0 only publishes the host failure. Touch 1 also reports 500 with the id. Touch 2 changes
// the MQTT status, pauses 3 s, sets download status 3 and reports status 3.
void report_failure(int touch, long id) {
    publish_host("restore", "fail");
    if (touch == 1) {
        cloud_backup_result(500, id);
    } else if (touch == 2) {
        update_host_mqtt_status(0, 0);
        pause_ms(3000);
        product_set_restore_download(3);
        update_host_mqtt_status(3, 0);
    }
}

void report_success(int touch, long id) {
    publish_host("restore", "success");
    // Touch 1 reports 200 with the id; touch 2 reports status 2.
    if (touch == 1)
        cloud_backup_result(200, id);
    else if (touch == 2)
        update_host_mqtt_status(2, 0);
}

void writers_let_go(int held) {
    // Releases in the reverse order of host_restore_oper's holds. `held` counts the holds that
    // succeeded; for example, 2 releases the lighting tables and then the request task.
    if (held >= 3) orvi_info_hold(0, 0);
    if (held >= 2) tovra_sql_hold(0, 0);
    if (held >= 1) orvi_request_task_hold(0, 0);
}

void *host_restore_oper_thread(void *arg) {
    // The thread owns the parameters from here, and unique_ptr frees them on every return.
    std::unique_ptr<restore_params_t> params(static_cast<restore_params_t *>(arg));
    const long id = get_restore_file_id();
    create_directories(ORVI_RESTORE_DIR);
    std::string path;
    int rc = restore_fetch(params->restore_type, path);
    if (rc == 0) {
        // The restoring flag is raised only after the fetch succeeds.
        product_set_resotre_status(true);
        rc = host_restore_oper(path, params->restore_touch, id);
    }
    // Freed before any report or reboot, on both paths.
    host_bk_status = BK_IDLE;
    if (rc != 0) {
        report_failure(params->restore_touch, id);
    } else {
        // On success the writers stay held and the broker and Redis stay stopped; only the reboot
        // brings them back. The restoring flag is not cleared on this path.
        void (*reboot)(void) = g_reboot.load();
        orvi_port_empty_dir(orvi_path(ORVI_RESTORE_DIR));
        ORVI_LOGI("restore success! rebooting into the restored state");
        if (reboot)
            reboot();
        else
            orvi_reboot();
        return nullptr;
    }
    orvi_port_empty_dir(orvi_path(ORVI_RESTORE_DIR));
    product_set_resotre_status(false);
    return nullptr;
}

// ---- The slots ----------------------------------------------------------------------

bool utc8_tm(time_t now, struct tm &t) {
    // Callers pass times already shifted by kUtc8, so the UTC breakdown yields UTC+8 fields.
    // Returns false only if gmtime_r fails.
    return gmtime_r(&now, &t) != nullptr;
}

void *weekly_slot_thread(void *) {
    for (;;) {
        // Checks once every 60 s pause against the weekly slot, matching to the minute.
        backup_weekly_slot_look(time(nullptr) + kUtc8);
        pause_ms(60000);
    }
    return nullptr;
}

void *daily_slot_thread(void *) {
    for (;;) {
        // Checks once a minute against the daily slot, on the other weekdays.
        backup_daily_slot_look(time(nullptr) + kUtc8);
        pause_ms(60000);
    }
    return nullptr;
}

void backup_host_receiver(const char *, const char *payload) {
    backup_host_cmd_handle(payload);
}

// Retries the subscription every second until it succeeds. The thread then ends, and the receiver
// handles each packet.
void *backup_host_sub_thread(void *) {
    while (mqtt_local_event_subscribe("backup_0", "/host", backup_host_receiver) != 0) orvi_port_sleep_ms(1000);
    return nullptr;
}

int start_thread(void *(*fn)(void *), void *arg, const char *name) {
    pthread_t tid;
    // The thread is created detached, so nothing joins it. A nonzero result means it never ran.
    return orvi_pthread_create_detach(&tid, nullptr, fn, arg, name);
}

}  // namespace

// ---- Applying -------------------------------------------------------------------------

int host_restore_oper(const std::string &path, int touch, long id) {
    const std::string pass = product_get_default_key();
    // Steps in order: the file exists, the archive stages and checks out, the three writers are
    // held, success is reported, a 3 s pause follows, Redis and the broker stop, and the commit
    // runs. A failure before the holds changes nothing.
    if (!orvi_port_exists(orvi_path(path))) {
        ORVI_LOGW("%s isn't exit", path.c_str());
        return -1;
    }
    if (backup_archive_stage(path.c_str(), pass.c_str(), ORVI_BACKUP_STAGE_DIR) != 0) {
        ORVI_LOGW("%s is not restored: the archive did not check out", path.c_str());
        return -1;
    }
    // The writers of the data folder stop before anything of it changes:
    // the request task between two requests, the lighting tables and the
    // configuration saves at their gates; then Redis and the broker, whose
    // stores are written as they stop and replaced by the commit after.
    int held = 0;
    // Each hold is tried only after the one before it succeeded, so `held` says exactly which ones
    // to release.
    if (orvi_request_task_hold(1, kHoldWaitMs) == 0) ++held;
    if (held == 1 && tovra_sql_hold(1, kHoldWaitMs) == 0) ++held;
    if (held == 2 && orvi_info_hold(1, kHoldWaitMs) == 0) ++held;
    if (held < 3) {
        ORVI_LOGW("the writers did not stop within %u ms: restore abandoned", kHoldWaitMs);
        writers_let_go(held);
        return -1;
    }
    // The archive checked out whole: the result goes out while the broker
    // still carries it, then the broker and Redis stop.
    report_success(touch, id);
    pause_ms(3000);
    unit("stop", "redis");
    unit("stop", "mosquitto");
    if (backup_archive_commit(ORVI_BACKUP_DATA_DIR, ORVI_BACKUP_STAGE_DIR) != 0) {
        ORVI_LOGW("restore commit failed: the old state stays");
        // The broker is started before Redis, the reverse of the stop order, and the writers are
        // released, so the host runs on its old state.
        unit("start", "mosquitto");
        unit("start", "redis");
        writers_let_go(held);
        return -1;
    }
    ORVI_LOGI("restore success!");
    return 0;
}

// ---- Jobs -------------------------------------------------------------------------------

int orvi_backup_nblocking(int kind) {
    // A caller that sees BUSY is refused. Otherwise `was` is kept so a refusal below puts the
    // earlier value back. `kind` only appears in the log.
    const int was = backing_status.exchange(BACKUP_BUSY);
    if (was == BACKUP_BUSY) {
        ORVI_LOGW("host is backuping,not handling");
        return -1;
    }
    // A copy of the data folder while a restore replaces it would be neither.
    int idle = BK_IDLE;
    if (!host_bk_status.compare_exchange_strong(idle, BK_BACKUP)) {
        ORVI_LOGW("restore busy, backup %d not handled", kind);
        backing_status = was;
        return -1;
    }
    // If the thread fails to start, both states are reset, since no thread will clear them.
    if (start_thread(host_backup_oper_thread, nullptr, "host_backup_oper_thread") != 0) {
        host_bk_status = BK_IDLE;
        backing_status = BACKUP_FREE;
        return -1;
    }
    return 0;
}

int orvi_sd_restore_nblocking(int kind, int touch) {
    // Only kinds 1 (card) and 2 are accepted. A restore past its fetch, or any job holding
    // host_bk_status, refuses a new one.
    if (kind != 1 && kind != 2) {
        ORVI_LOGW("restore kind %d refused", kind);
        return -1;
    }
    if (product_get_resotre_status()) {
        ORVI_LOGW("it's restoring now!!");
        return -1;
    }
    int idle = BK_IDLE;
    if (!host_bk_status.compare_exchange_strong(idle, BK_RESTORE)) {
        ORVI_LOGW("restore busy");
        return -1;
    }
    auto *params = new restore_params_t{touch, kind};
    const int rc = start_thread(host_restore_oper_thread, params, "host_restore_oper_thread");
    if (rc != 0) {
        // The thread never started, so the parameters are freed here.
        delete params;
        host_bk_status = BK_IDLE;
    }
    return rc;
}

namespace {
void *restore_download_thread(void *) {
    host_restore_file_download();
    g_get_downloading = false;
    return nullptr;
}
}  // namespace

int host_restore_download_thread(void) {
    // Only one download runs at a time. The flag is cleared by the thread when it finishes, or
    // here if it fails to start.
    if (g_get_downloading.exchange(true)) {
        ORVI_LOGW("restore file is downloading...");
        return -1;
    }
    if (start_thread(restore_download_thread, nullptr, "host_restore_download") != 0) {
        g_get_downloading = false;
        return -1;
    }
    return 0;
}

int get_backup_status(void) {
    return backing_status.load();
}

int get_host_bk_status(void) {
    return host_bk_status.load();
}

// ---- Slots and the next backup time -----------------------------------------------------

int modify_timer_time(int week, int hour, int min) {
    // Accepts weekday 0–6, hour 0–23 and minute 0–59. A refused slot leaves the old one in place.
    if (week < 0 || week > 6 || hour < 0 || hour > 23 || min < 0 || min > 59) {
        ORVI_LOGW("backup slot %d %d:%d refused", week, hour, min);
        return -1;
    }
    g_slot_week = week;
    g_slot_hour = hour;
    g_slot_min = min;
    return 0;
}

backup_data_time_t orvi_backup_slot_get(void) {
    return {g_slot_week.load(), g_slot_hour.load(), g_slot_min.load()};
}

backup_data_time_t backup_slot_for_start(time_t start) {
    struct tm t {};
    utc8_tm(start, t);
    // The next weekday, with the hour folded into 0–5. For example, a Saturday (6) start at 14:37
    // gives weekday 0, hour 2, minute 37.
    return {(t.tm_wday + 1) % 7, t.tm_hour % 6, t.tm_min};
}

std::string backup_time_text(time_t now, int cycle, int only_given, const backup_data_time_t &slot) {
    struct tm t {};
    if (!utc8_tm(now, t)) return "";
    // only_given formats the given time itself. Otherwise the text names the slot hour one day
    // later, or seven days for a cycle.
    if (!only_given) {
        // The calendar day plus 7 or 1, normalised across month and year ends.
        t.tm_mday += cycle ? 7 : 1;
        t.tm_hour = slot.hourdate;
        t.tm_min = slot.mindate;
        t.tm_sec = 30;
        const time_t next = timegm(&t);
        if (!utc8_tm(next, t)) return "";
    }
    char text[128];
    snprintf(text, sizeof text, "%d年%d月%d日%d时-%d时", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_hour + 1);
    return text;
}

int refresh_cloud_backup_time(time_t now, int isCycleRefresh, int refreshCloudTimeFlag, int onlyRefreshBackupTime,
                              int retain) {
    const std::string text = backup_time_text(now, isCycleRefresh, onlyRefreshBackupTime, orvi_backup_slot_get());
    // Fails with -1 if the text is empty or cannot be stored, and nothing is published then. With
    // `retain`, the app information is published again.
    if (text.empty() || product_set_cloud_backup_timer(text.c_str()) != 0) return -1;
    if (retain) publish_cbackup_restart_event();
    if (refreshCloudTimeFlag) ORVI_LOGI("cloud backup time: %s", text.c_str());
    update_host_mqtt_status(product_get_restore_download(), 0);
    return 0;
}

int backup_weekly_slot_look(time_t now) {
    struct tm t {};
    if (!utc8_tm(now, t)) return 0;
    const backup_data_time_t s = orvi_backup_slot_get();
    // Only an exact weekday, hour and minute match publishes the backup key, returning 1.
    if (t.tm_wday != s.weekday || t.tm_hour != s.hourdate || t.tm_min != s.mindate) return 0;
    ORVI_LOGI("current time is %d and hour is %d and minute is %d", t.tm_wday, t.tm_hour, t.tm_min);
    event_type_1_publish("/key", "key", "backup", 0, nullptr);
    return 1;
}

int backup_daily_slot_look(time_t now) {
    struct tm t {};
    if (!utc8_tm(now, t)) return 0;
    const backup_data_time_t s = orvi_backup_slot_get();
    // Matches the slot's hour and minute on every weekday except the slot's own.
    if (t.tm_hour != s.hourdate || t.tm_min != s.mindate || t.tm_wday == s.weekday) return 0;
    // A pending "needBackup" is consumed here and publishes the backup key (returns 1). Otherwise,
    // after a failed web backup, a backup job is started (returns 2 if it starts).
    if (flag_backup_cmd.exchange(0)) {
        event_type_1_publish("/key", "key", "backup", 0, nullptr);
        return 1;
    }
    if (last_web_backup_status.load() == 1) return orvi_backup_nblocking(2) == 0 ? 2 : 0;
    return 0;
}

int backup_flag_cmd_get(void) {
    return flag_backup_cmd.load();
}

int backup_last_web_failed_get(void) {
    return last_web_backup_status.load();
}

int backup_host_cmd_handle(const char *payload) {
    json_ptr pkt(payload ? cJSON_Parse(payload) : nullptr);
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(pkt.get(), "i");
    if (!cJSON_IsNumber(i)) {
        ORVI_LOGW("\"/host\" packet without a numeric \"i\" ignored");
        return -1;
    }
    // A nonzero "i" selects the default key and 0 the random key. An empty key skips unpacking, so
    // the packet is ignored.
    const std::string key = i->valueint != 0 ? product_get_default_key() : product_get_random_key();
    json_ptr plain(key.empty() ? nullptr : local_mqtt_get_pack_str(payload, key.c_str(), 1));
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(plain.get(), "cols");
    const cJSON *dat = cJSON_GetObjectItemCaseSensitive(plain.get(), "dat");
    if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
        ORVI_LOGW("\"/host\" packet without \"cols\" and \"dat\" ignored");
        return -1;
    }
    // Only the first name and value pair is read; both must be strings.
    const cJSON *c = cJSON_GetArrayItem(cols, 0), *v = cJSON_GetArrayItem(dat, 0);
    if (!cJSON_IsString(c) || !cJSON_IsString(v)) return -1;
    const std::string name = c->valuestring, value = v->valuestring;
    if (name == "needBackup") {
        if (value == "need") {
            flag_backup_cmd = 1;
            // Sets the pending flag and refreshes the displayed backup time from now in UTC+8,
            // retained.
            refresh_cloud_backup_time(time(nullptr) + kUtc8, 0, 0, 0, 1);
        } else if (value == "ok") {
            flag_backup_cmd = 0;
        }
        return 0;
    }
    if (name == "webBackup") {
        // Any value other than "success" marks a failure, so the daily slot starts a backup.
        last_web_backup_status = value == "success" ? 0 : 1;
        return 0;
    }
    // The service tool's restore from the card (nothing else starts one).
    if (name == "sdRestore" && value == "start") return orvi_sd_restore_nblocking(1, 0) == 0 ? 0 : -1;
    return -1;
}

// ---- Start-up ------------------------------------------------------------------------------

int http_so_and_host_pthread(void) {
    // The slot is derived from the start time in UTC+8 and then set and shown. The weekly check
    // thread starts last.
    const time_t now = time(nullptr) + kUtc8;
    const backup_data_time_t s = backup_slot_for_start(now);
    modify_timer_time(s.weekday, s.hourdate, s.mindate);
    ORVI_LOGI("host real upload time is week: %d,hour: %d,min:%d", s.weekday, s.hourdate, s.mindate);
    refresh_cloud_backup_time(now, 0, 1, 0, 0);
    return start_thread(weekly_slot_thread, nullptr, "http_so_and_host");
}

int backup_service_func(void) {
    create_directories(ORVI_BACKUP_STAGING_DIR);
    create_directories(ORVI_RESTORE_DIR);
    // Starts the "/host" command subscriber and the daily slot check. Returns -1 if either thread
    // fails to start.
    int rc = start_thread(backup_host_sub_thread, nullptr, "backup_0");
    if (start_thread(daily_slot_thread, nullptr, "time_send_backup_event") != 0) rc = -1;
    return rc;
}

void orvi_backup_set_pause(void (*pause)(unsigned ms)) {
    // A null hook restores the real sleep.
    g_pause = pause;
}

void orvi_backup_set_reboot(void (*reboot)(void)) {
    // A null hook restores orvi_reboot.
    g_reboot = reboot;
}

// ---- The restore request ----------------------------------------------------------------

void set_restore_file_id(long id) {
    orvi::MutexLock lk(orvi_backup_restore_mu);
    g_restore.id = id;
}

long get_restore_file_id(void) {
    orvi::MutexLock lk(orvi_backup_restore_mu);
    return g_restore.id;
}

int set_restore_file_mac(const char *mac) {
    bool stored = false;
    // A null MAC, or one longer than 16 characters, is refused and logged as -1.
    if (mac) {
        orvi::MutexLock lk(orvi_backup_restore_mu);
        stored = orvi_field_set(g_restore.hostMac, mac);
    }
    if (stored) return 0;
    ORVI_LOGW("restore hostMac '%.20s' refused: up to 16 characters", mac ? mac : "(null)");
    return -1;
}

std::string get_restore_file_mac(void) {
    orvi::MutexLock lk(orvi_backup_restore_mu);
    return std::string(orvi_field_view(g_restore.hostMac));
}

int set_restore_file_download_flag(const char *env) {
    bool stored = false;
    // A null env, or one longer than 9 characters, is refused and logged as -1.
    if (env) {
        orvi::MutexLock lk(orvi_backup_restore_mu);
        stored = orvi_field_set(g_restore.download_env, env);
    }
    if (stored) return 0;
    ORVI_LOGW("restore env '%.12s' refused: up to 9 characters", env ? env : "(null)");
    return -1;
}

std::string get_restore_file_download_flag(void) {
    orvi::MutexLock lk(orvi_backup_restore_mu);
    return std::string(orvi_field_view(g_restore.download_env));
}

void set_restore_touch_flag(int touch) {
    orvi::MutexLock lk(orvi_backup_restore_mu);
    g_restore.touch = touch;
}

int get_restore_touch_flag(void) {
    orvi::MutexLock lk(orvi_backup_restore_mu);
    return g_restore.touch;
}
