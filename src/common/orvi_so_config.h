// The plug-in configuration "so_config.json": which codec plug-in version
// (and special version) is installed for each model id. The parsed document
// lives for the process; the plug-in update service changes it, the run
// information and anyone else read it. Any thread; internally locked.
#pragma once

#include <cJSON.h>

#include <string>

#define ORVI_SO_CONFIG_PATH "/data/domivault/data/so_config.json"
// The version texts this store accepts: "V1.2.3", "1.2.3" and the like.
#define ORVI_SO_VERSION_MAX 42

// Reads the file: an unreadable file is replaced by an empty object (saved
// at once), an unparsable one leaves no document. 0, or -1 when no document
// came from the file.
int orvi_so_config_load(void);
// Writes the document whole, pretty-printed. 0 or -1.
int orvi_so_config_save(void);

// A copy of member `key` of model `mid` (the caller deletes it), or null.
cJSON *get_jsonValue_from_soConfg(const char *mid, const char *key);
// The model's "ver" / "specialVer" text. 0, or -1 when absent or not a string.
int get_soVersion_by_mid(const char *mid, std::string &dst);
int get_soSpecialVer_by_mid(const char *mid, std::string &dst);
// Sets the model's "ver" / "specialVer" (entry created as needed), saves
// the file and flushes it. 0 or -1 (the document keeps the change).
int update_so_version(const char *mid, const char *ver);
int update_so_special_version(const char *mid, const char *ver);

// "MAJOR.MINOR.PATCH", one leading "V" or "v" allowed, each part a decimal
// number: -1 when ver1 is older, 1 when newer, 0 when equal, -2 when either
// is not such a version.
int so_version_compare(const char *ver1, const char *ver2);
