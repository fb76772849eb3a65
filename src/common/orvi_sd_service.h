// The SD card service: the one card instance (`host_bk_SD`), the card
// mounted when an operation needs it, verified copies to and from it, the
// card check and cleaning, and the slot monitor ("orvi_sd_monitor_thread")
// that reports each insertion and removal as the host event "sdCard" and
// starts the card upgrade when a card comes in. Every operation on the card
// holds the instance's lock for its whole run; the monitor runs on its own
// detached thread and takes the lock only to unmount a card that left.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>
#include <vector>

#include "orvi_port.h"

// The card's partition. The slot sits on the board's first MMC controller;
// the second carries the eMMC, whose first partition is the boot partition
// (the kernel image) at ORVI_BOOT_PARTITION_DIR. The factory test's card
// check looks for the same device.
#define ORVI_SD_CARD_DEVICE "/dev/mmcblk0p1"
#define ORVI_BOOT_PARTITION_DIR "/run/media/mmcblk1p1"
#define ORVI_SD_MOUNT_DIR "/home/root/sdcard"
#define ORVI_SD_BACKUP_DIR "/home/root/backup"
#define ORVI_SD_RESTORE_DIR "/home/root/restore"
// Longest card file name the service takes.
#define ORVI_SD_NAME_MAX 128

typedef enum {
    SD_INVALID = -1,
    SD_MOUNTED = 0,
    SD_UMOUNT = 1,
} sd_status_t;

typedef enum {
    SD_BUSY = -1,
    SD_IDLE = 0,
    SD_WRITE = 1,  // a backup going onto the card
    SD_READ = 2,   // a restore coming from the card
} sd_oper_t;

typedef struct sd_class_s {
    int fd;              // not used by the operations
    char hal_path[65];   // the card's partition, ORVI_SD_CARD_DEVICE
    char mnt_path[65];   // its mount point, ORVI_SD_MOUNT_DIR
    std::atomic<sd_status_t> status;  // as the last mount, unmount or check left the card
    std::atomic<sd_oper_t> oper;      // the copy in progress
    int (*init)(void);
    int (*write)(const char *file_name, size_t name_len, const char *src_dir);
    int (*read)(const char *file_name, size_t name_len, const char *dst_dir);
} sd_class_t;

// Start-up: sets the instance up and starts the slot monitor, whose thread
// mounts a card that is already in (so start-up never waits for a card).
// 0, or -1 when the monitor could not start.
int orvi_sd_service_init(void);
// Creates the mount point and the backup and restore folders, clears the
// operation and mounts the card. 0, or -1 when the card cannot be mounted.
int sd_init(void);
sd_class_t *orvi_sd_object(void);

// Copies `src_dir`/`file_name` onto the card, replacing a file of that name,
// and verifies the copy by its MD5 digest read back from the card; a copy
// that differs is deleted. The card is unmounted afterwards. 0 or -1.
int sd_write(const char *file_name, size_t name_len, const char *src_dir);
// Copies the card's `file_name` into `dst_dir`, replacing a file of that
// name there, verified the same way; the card stays mounted. 0 or -1.
int sd_read(const char *file_name, size_t name_len, const char *dst_dir);
// 0 when a card is in the slot and mounted (mounting it when needed), else -1.
int orvi_sd_check(void);
// Deletes everything on the card, never on a partition mounted as the boot
// partition. 0, or -1 when there is no card or not everything went.
int orvi_sd_clean(void);
// 0 when the card's device file exists, else -1.
int orvi_sd_hal_status_get(void);
// 0 when the mount table shows a file system at the card's mount point, 1
// when it shows none, -1 when the table cannot be read.
int sd_mount_status(const sd_class_t *sd);

// A card file name the service takes: 1 to ORVI_SD_NAME_MAX characters of
// letters, digits, '.', '_', '-' and '+', not starting with '.' or '-'. No
// path, no blank, nothing a shell or a tool would read as syntax.
bool orvi_sd_name_ok(std::string_view name);

// True when writing to or cleaning the card at `mount_point` could reach
// the boot partition (the kernel image): `device` is the boot partition's
// own device, or the device mounted at ORVI_BOOT_PARTITION_DIR (by name, or
// by number when `device_rdev` is a block device's, else 0), or what is
// mounted at `mount_point` is the boot partition's file system and tree.
// Paths as the mount table names them (board paths through orvi_path).
bool orvi_sd_is_boot_partition(const std::vector<orvi_mount_t> &table, std::string_view device,
                               unsigned long device_rdev, std::string_view mount_point);

// What the monitor calls when a card comes in: the card upgrade to the
// newest version on the card. Start-up wires it; until then an insertion
// only says that no upgrade is wired. Null unwires it.
typedef int (*orvi_sd_insert_listener_t)(void);
void orvi_sd_set_insert_listener(orvi_sd_insert_listener_t listener);

// What the slot monitor remembers between its looks.
typedef struct sd_monitor_s {
    bool first = true;     // no look taken yet
    bool present = false;  // the card was in at the last look
} sd_monitor_t;
// One look at the slot: when the card left (and at the first look when
// there is none) unmounts it and publishes "sdCard" "umounted"; when a card
// came in publishes "mounted" and starts the card upgrade. Returns 1 when it
// published, else 0. The monitor thread runs it every 2 s.
int orvi_sd_monitor_look(sd_monitor_t *m);

// Tests only: how the service waits between its looks and tries (null: a
// real sleep).
void orvi_sd_set_pause(void (*pause)(unsigned ms));
