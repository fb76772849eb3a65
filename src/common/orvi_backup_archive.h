// The backup archive: makes "<seconds>_backup.tar" from the data folder,
// checks an archive whole and stages its copy inside the data folder, and
// commits or recovers that stage so a power cut leaves the whole old or the
// whole new folder. No state of its own; runs on the calling thread (the
// backup and restore jobs, and start-up for the recovery).
#pragma once

#include <string>

// The live data folder, a mount point: it cannot itself be renamed, so the
// stage, the commit marker and the old contents live inside it.
#define ORVI_BACKUP_DATA_DIR "/data/domivault"
// The stage inside the data folder; neither made nor read by the backup.
#define ORVI_BACKUP_STAGE_NAME ".restore"
#define ORVI_BACKUP_STAGE_DIR ORVI_BACKUP_DATA_DIR "/" ORVI_BACKUP_STAGE_NAME
// The archive's fixed names: the outer archive's two members and the inner
// archive's folder (every inner member lies under it).
#define ORVI_BACKUP_INNER_MEMBER "home/root/backup/backup.tar"
#define ORVI_BACKUP_MD5_MEMBER "home/root/backup/backup.tar.md5"
#define ORVI_BACKUP_INNER_ROOT "home/root/backup/domivault"
#define ORVI_BACKUP_NAME_SUFFIX "_backup.tar"

// Makes "<out_dir>/<seconds>_backup.tar" from `data_dir`: its top-level
// regular files plus "init", "data" and "configs" ("*.core" files left out),
// as the inner tar of "home/root/backup/domivault/...", encrypted in the
// `openssl enc -des3 -salt -pbkdf2` format with `pass`, its md5sum line, and
// the outer tar of the two members above. Written under a temporary name,
// re-read and its digest checked, then renamed. Streams: the archive is
// never held in memory. 0, or -1 (reason logged, nothing left behind).
int backup_archive_make(const char *data_dir, const char *out_dir, const char *pass, long seconds,
                        std::string *archive_path);

// Checks an archive whole and unpacks its copy of the data folder into
// `stage_dir` (ORVI_BACKUP_STAGE_DIR on the board: a folder named
// ORVI_BACKUP_STAGE_NAME directly in the data folder that the commit
// replaces; any other path is refused): the outer member names exactly
// the two above, the inner archive's digest against the md5 line (never
// through a shell), the decryption, and every inner member's path (relative,
// no "..", no links or devices, only under ORVI_BACKUP_INNER_ROOT; members
// outside the archived part of the folder are logged and left out). An older
// stage is removed first; a stage with a commit pending is refused. Nothing
// of the live state is touched. 0, or -1 (the stage removed).
int backup_archive_stage(const char *archive_path, const char *pass, const char *stage_dir);

// Replaces the live folder's archived contents (top-level regular files,
// "init", "data", "configs") with the staged copy so that a power cut at any
// point leaves the whole old or the whole new state: the staged copy is
// synced, a commit marker written and synced, the old contents moved aside,
// the new moved in, the marker removed last, then the stage deleted. The
// caller has stopped the folder's writers first. 0 or -1.
int backup_archive_commit(const char *data_dir, const char *stage_dir);

// At start-up, before anything reads the data folder: rolls an interrupted
// commit forward (marker present) or removes a half-made or finished stage
// (no marker). 0 (also when there was nothing to do) or -1.
int backup_archive_recover(const char *data_dir);
// True when a commit's marker is there: start-up's recovery will roll it
// forward, so whatever already runs on the old files must stop first.
bool backup_archive_commit_pending(const char *data_dir);

// An archive name the jobs may take: "^[0-9]+_backup\.tar$" and no more.
bool backup_archive_name_ok(const char *name);
// The archive in `dir` whose name passes backup_archive_name_ok with the
// largest leading number (compared as a number, not as text): its full path.
// 0, or -1 when there is none.
int backup_archive_newest(const char *dir, std::string *path);

// Test seam: stops every later commit after its step `step` (1 = the marker
// written), as a power cut there would; the commit returns -1. 0 disables.
void backup_archive_stop_commit_after(int step);
