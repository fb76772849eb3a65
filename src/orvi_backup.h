// Backup and restore of the host's whole state: the backup job (archive,
// upload to the maintenance service), the restore job (from the card or the
// service: download, stage, hold the writers, commit, reboot), the weekly and
// daily backup slots, the "/host" backup commands (subscriber "backup_0")
// and the restore request the cloud restore handlers fill. Jobs and slots run
// on detached threads of their own; the state words are atomics and the
// restore request sits under its lock, so any thread may call.
#pragma once

#include <ctime>
#include <string>

// The staging folder of a backup and the folder an archive is restored from.
#define ORVI_BACKUP_STAGING_DIR "/home/root/backup"
#define ORVI_RESTORE_DIR "/home/root/restore"
// Where the GET download path lands its archive before it takes a conforming name.
#define ORVI_RESTORE_GET_FILE ORVI_RESTORE_DIR "/backup.tar"

typedef enum {
    BACKUP_IDLE = 0,
    BACKUP_FREE = 1,  // a job finished
    BACKUP_BUSY = 2,
} backup_state_t;

typedef enum {
    BK_IDLE = 0,
    BK_BACKUP = 1,
    BK_RESTORE = 2,
} back_status_t;

// The weekly slot: weekday 0 (Sunday) .. 6, hour, minute (UTC+8).
typedef struct backup_data_time_s {
    int weekday;
    int hourdate;
    int mindate;
} backup_data_time_t;

typedef struct restore_params_s {
    int restore_touch;  // 1 the cloud restore command, 2 the app
    int restore_type;   // 1 the card, 2 the service
} restore_params_t;

// Start-up entries: the weekly slot thread and the backup service (the
// daily slot and the "/host" subscriber). 0 or -1.
int http_so_and_host_pthread(void);
int backup_service_func(void);

// Starts a backup job ("host_backup_oper_thread"); refused (-1, nothing
// published) while one runs.
int orvi_backup_nblocking(int kind);
// Starts a restore job ("host_restore_oper_thread") from the card (kind 1)
// or the service (kind 2); refused (-1) while one runs or the host restores.
int orvi_sd_restore_nblocking(int kind, int touch);
// Fetches the archive by GET into ORVI_RESTORE_DIR under a conforming name
// on a thread of its own; refused while one runs. 0 or -1.
int host_restore_download_thread(void);

// The restore request: the archive's id at the service (0 when none), the
// host that made it (up to 16 characters), the service environment to fetch
// it from (up to 9 characters), and how it was requested (1 by the cloud
// restore command, 2 by the app). A text that is null or too long is
// refused (-1) and leaves the record unchanged.
void set_restore_file_id(long id);
long get_restore_file_id(void);
int set_restore_file_mac(const char *mac);
std::string get_restore_file_mac(void);
int set_restore_file_download_flag(const char *env);
std::string get_restore_file_download_flag(void);
void set_restore_touch_flag(int touch);
int get_restore_touch_flag(void);

// The weekly slot (weekday 0-6, hour, minute). 0, or -1 out of range.
int modify_timer_time(int week, int hour, int min);
backup_data_time_t orvi_backup_slot_get(void);
// The slot a process started at `start` (UTC+8 epoch seconds) takes: the
// next weekday, the hour modulo 6, the same minute.
backup_data_time_t backup_slot_for_start(time_t start);
// Computes, stores and announces the next backup time from `now` (UTC+8
// epoch seconds). 0 or -1.
int refresh_cloud_backup_time(time_t now, int isCycleRefresh, int refreshCloudTimeFlag,
                              int onlyRefreshBackupTime, int retain);
// The next backup time's text ("%d年%d月%d日%d时-%d时") for `now` (UTC+8
// epoch seconds): `now` itself when `only_given`, else its calendar day plus
// 7 (cycle) or 1, at the slot's hour and minute, as a real calendar date.
std::string backup_time_text(time_t now, int cycle, int only_given, const backup_data_time_t &slot);
// backing_status: 0 idle, 1 a job finished, 2 busy.
int get_backup_status(void);
// host_bk_status: 0, 1 backing up, 2 restoring.
int get_host_bk_status(void);

// One "/host" message for the backup subscriber. 0 when it was a backup
// command, -1 when refused (logged).
int backup_host_cmd_handle(const char *payload);
// The daily slot's look at `now` (UTC+8 epoch seconds): 1 when it published
// the backup key event, 2 when it started a job, else 0.
int backup_daily_slot_look(time_t now);
// The weekly slot's look: 1 when it published the backup key event, else 0.
int backup_weekly_slot_look(time_t now);
// The cloud's standing requests as the "/host" commands left them.
int backup_flag_cmd_get(void);
int backup_last_web_failed_get(void);

// ---- The maintenance service (orvi_backup_cloud.cpp) -------------------------------
// The service's base URL for an environment ("kf", "test", anything else).
std::string ims_base_url(const std::string &env);
// The "vc" signature: lower-case hex MD5 of key, action, t, r and body.
std::string ims_sign(const std::string &action, const std::string &t, const std::string &r,
                     const std::string &body);
// Uploads the archive at `path` (a board path), 3 attempts. 0 or -1.
int ims_upload(const std::string &path);
// Downloads archive `id` made by `mac` from `env`'s service into
// ORVI_RESTORE_DIR under a fresh conforming name. 0 (status 200, whole) or -1.
int ims_download(long id, const std::string &mac, const std::string &env);
// The GET download path into ORVI_RESTORE_GET_FILE, then renamed to a
// conforming name; up to 5 attempts. 0 or -1.
int host_restore_file_download(void);

// ---- Applying (orvi_backup.cpp) ------------------------------------------------------
// Stages the archive at `path` (a board path), checked whole, then holds the
// writers, reports the success `touch` asks for (the broker is still up),
// stops Redis and the broker and commits. 0 with the writers still held (the
// caller reboots), or -1 with everything let go again and the live state
// whole (as it was when staging failed; a failed commit rolls back).
int host_restore_oper(const std::string &path, int touch, long id);

// Tests only: how the jobs wait (null: a real sleep), and what they call to
// reboot (null: orvi_reboot).
void orvi_backup_set_pause(void (*pause)(unsigned ms));
void orvi_backup_set_reboot(void (*reboot)(void));
