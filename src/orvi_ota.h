// The firmware upgrade: the download the cloud's "upgrade" packet starts
// (resumed where it broke off, verified, handed to the installer), the
// upgrade from an SD card, the version service, and the start-up check of a
// package left by the previous run. Downloads and card upgrades run on
// threads of their own; any thread may call.
#pragma once

#include <string>

// The package folder, the files in it, the installer and its lock.
#define ORVI_OTA_DIR "/data/domivault/compress"
#define ORVI_OTA_HEAD_FILE ORVI_OTA_DIR "/header"
#define ORVI_OTA_ERROR_FILE ORVI_OTA_DIR "/download_error"
// What a partial download is: URL, expected size, digest, ETag, so a partial
// survives a restart and the next "upgrade" for the same URL resumes it.
#define ORVI_OTA_RESUME_FILE ORVI_OTA_DIR "/download_resume"
#define ORVI_OTA_INSTALLER "/data/domivault/orvi_hc_ota"
#define ORVI_OTA_LOCK "/run/ota.lock"
#define ORVI_OPER_LOG "/data/domivault/data/system_oper.log"
// The firmware package: the firmware part number and model code of
// ORVI_FIRMWARE_ID, then ".tar.gz"; its digest file adds ".md5".
#define ORVI_OTA_PART_NUMBER "OH7050200"
#define ORVI_OTA_MODEL_CODE "HC01"
#define ORVI_OTA_PACKAGE ORVI_OTA_PART_NUMBER "+" ORVI_OTA_MODEL_CODE ".tar.gz"
#define ORVI_OTA_PACKAGE_PATH ORVI_OTA_DIR "/" ORVI_OTA_PACKAGE
#define ORVI_OTA_MD5_PATH ORVI_OTA_PACKAGE_PATH ".md5"

// Starts the download of the firmware package at `url` on the thread
// "orvi_ota". Refused (two warnings, nothing changes) while a cloud or card
// upgrade runs. 0 when started, else -1.
int orvi_ota_thread(const char *url);
// The download itself (see orvi_ota_download.cpp); ends by starting the
// installer, by a reboot after five failures of one kind, or by giving up.
void orvi_ota(const std::string &url);
// Finishes an upgrade left by the previous run: 0 when a verified package is
// there for the installer, else -1. A partial download its record describes
// is kept for the next "upgrade"; a complete package whose digest fails is deleted.
int ota_package_verify(void);
// The newest firmware version (4 characters) from the version service, or
// "" when there is none.
std::string orvi_ota_version_check(void);
// Starts the card upgrade on a thread of its own: to `target` (a copy is
// kept) or, when null, to the newest version above the running one. 0 or -1.
int ota_from_sd_task_independent(const double *target);
// The card upgrade, on the caller's thread. 0 (nothing to do included) or -1.
int ota_from_sd_handle(const double *target);
// Unpacks the archive at `path` (a board path) into the package folder and
// starts the installer. 0 or -1.
int ota_from_assignment_file(const char *path);
// Checks the digest file `md5_path` (a board path, "md5sum -c" form): 0 when
// the file it names has that digest, else -1.
int md5_verify(const char *md5_path);
// Appends a failure record to the download error record and the operation log.
void download_error_record(const char *text, size_t size);
// Writes the package's digest file. 0 or -1.
int host_ota_md5File_make(void);

// Start-up hands over its subdevice configuration package upgrade, which
// the start-up check runs first (null: none).
void orvi_ota_set_config_upgrade(int (*fn)(void));

// 1 while a cloud download runs / 1 while a card upgrade runs.
int ota_is_upgrading(void);
int ota_flag_get(void);

typedef struct orvi_ota_ops_s {
    int (*package_verify)(void);
    int (*download)(const char *url);
} orvi_ota_ops_t;

// The firmware upgrade itself.
extern const orvi_ota_ops_t orvi_ota_ops;
// Installs a table; null, or a member the table leaves null, is the upgrade's own.
void orvi_ota_install(const orvi_ota_ops_t *ops);
