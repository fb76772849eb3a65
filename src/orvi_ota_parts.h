// The firmware upgrade's pieces that read text from outside: response
// heads, Content-Range, the size in a URL, card file names, archive member
// names, digest lines. Pure functions shared by the download, the card
// upgrade and their tests; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a response head says, read as HTTP defines it: names without regard
// to case, blanks after the colon optional, values trimmed; a later line of
// the same name wins.
struct ota_head_t {
    long status = 0;           // of the status line, 0 when none
    bool ranges_none = false;  // "Accept-Ranges: none"
    std::string filename;      // the "filename" parameter of the line that carries one
    std::string md5;           // "Md5", as sent (trimmed)
    std::string etag;          // a strong "ETag" (a weak one cannot validate a range)
    std::string content_range; // "Content-Range"
    int64_t content_length = -1;
};
ota_head_t ota_head_parse(const std::string &head, std::vector<std::string> *lines = nullptr);

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*": -1). False for anything else.
bool ota_content_range_parse(const std::string &value, uint64_t &first, uint64_t &last, int64_t &total);

// The expected size: the URL's last path segment when it is a decimal
// number, else 0.
uint64_t ota_url_size(const std::string &url);

// 32 hexadecimal digits.
bool ota_is_md5(const std::string &text);

// A card file name of the upgrade-file form ("U_", the model code, "BV",
// the version, ".tar.gz", nothing else): its version. False otherwise.
bool ota_sd_file_version(const std::string &name, double &version);
// The running version: the decimal number that starts the text between
// the firmware identifier's last "V" and ".img". False when there is none.
bool ota_running_version(const std::string &firmware_id, double &version);

// An archive member that lands inside the folder it is unpacked into: no
// absolute name, no ".." step, nothing empty.
bool ota_archive_member_ok(const std::string &member);
// The member name without a leading "./".
std::string ota_member_name(const std::string &member);

// A digest line of "md5sum" ("DIGEST  PATH" or "DIGEST *PATH"): its parts.
bool ota_md5_line_parse(const std::string &line, std::string &digest, std::string &path);

// ---- Shared by the upgrade's own files (not pure) ----------------------------------

// Who runs an upgrade: a cloud download and a card upgrade exclude each other.
enum { OTA_OWNER_NONE = 0, OTA_OWNER_CLOUD = 1, OTA_OWNER_CARD = 2 };
// True when `who` now owns the upgrade (nobody did).
bool ota_claim(int who);
// Gives it back (only when `who` owns it).
void ota_release(int who);
int ota_owner(void);

// The package folder exists / is emptied of its files. 0 or -1.
int ota_dir_prepare(void);
int ota_dir_empty(void);
void ota_file_remove(const char *board_path);
// The package, its digest file and its download record.
void ota_package_remove(void);
// The package's digest file holding `digest`. 0 or -1.
int ota_md5_file_write(const std::string &digest);
// Starts the installer under its lock, logging "<what> <command>". 0 or -1.
int ota_installer_run(const char *what);

// The record beside a partial download.
struct ota_resume_t {
    std::string url;
    uint64_t size = 0;
    std::string md5;
    std::string etag;
};
bool ota_resume_read(ota_resume_t &out);
bool ota_resume_write(const ota_resume_t &r);

// MD5 of a file's whole content (a board path), computed here and streamed,
// as 32 lower-case hexadecimal digits. 0, or -1 when it cannot be read.
int ota_file_md5(const char *path, std::string &out);

// The version service's URL for a dispatch host name.
std::string ota_version_url(const std::string &dispatch_host);
