// The plug-in configuration store. The document is replaced whole on a
// load; readers copy what they need out under the lock.
#include "orvi_so_config.h"

#include <cstring>
#include <memory>

#include "orvi_json.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_port.h"

// The lock guarding g_doc. It is not in the anonymous namespace, so other files can name it and
// hold it around their own access.
orvi::Mutex orvi_so_config_mu;

namespace {

using orvi_json::json_ptr;

// Null when no document is held: before any load, or after a load whose file did not parse.
// set_text creates a fresh object in that case, and every reader treats null as "absent".
json_ptr g_doc GUARDED_BY(orvi_so_config_mu);

// Writes the document; the caller holds the lock so two savers never
// interleave an older text over a newer one.
int save_locked(void) REQUIRES(orvi_so_config_mu) {
    // With no document there is nothing to write, so the file on disk is left as it is.
    if (!g_doc) {
        ORVI_LOGW("%s is not exist!", ORVI_SO_CONFIG_PATH);
        return -1;
    }
    // cJSON_Print allocates the text. The unique_ptr frees it with cJSON_free on every return path
    // below.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(g_doc.get()), &cJSON_free);
    if (!text) ORVI_NO_MEM(0);
    // A failed write returns -1, but the in-memory document keeps whatever change the caller made.
    if (!orvi_port_write_atomic(orvi_path(ORVI_SO_CONFIG_PATH), text.get())) {
        ORVI_LOGW("%s is not exist!", ORVI_SO_CONFIG_PATH);
        return -1;
    }
    ORVI_LOGW("@@@so config file refreshing successfully");
    return 0;
}

// Returns null for a missing document or a null mid. cJSON's lookups return null for a null
// object, so callers can chain a key lookup without checking first.
const cJSON *model_locked(const char *mid) REQUIRES(orvi_so_config_mu) {
    if (!g_doc || !mid) return nullptr;
    return cJSON_GetObjectItemCaseSensitive(g_doc.get(), mid);
}

// Copies the string while the lock is held, so dst stays valid after a later load or set replaces
// the node. On failure dst is left unchanged.
int get_text(const char *mid, const char *key, std::string &dst) {
    orvi::MutexLock lk(orvi_so_config_mu);
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(model_locked(mid), key);
    if (!cJSON_IsString(item)) return -1;
    dst = item->valuestring;
    return 0;
}

int set_text(const char *mid, const char *key, const char *value) {
    // An empty or null model id and a null value are refused before anything is locked or changed.
    if (!mid || !*mid || !value) return -1;
    int rc;
    {
        orvi::MutexLock lk(orvi_so_config_mu);
        // A file that did not parse holds nothing usable: the first recorded
        // version starts a new document rather than being lost for ever.
        if (!g_doc) g_doc = orvi_json::new_object();
        cJSON *model = cJSON_GetObjectItemCaseSensitive(g_doc.get(), mid);
        // A member that exists but is not an object, such as "m1": "x", is deleted and replaced by
        // an empty object so the key can be stored under it.
        if (!cJSON_IsObject(model)) {
            cJSON_DeleteItemFromObjectCaseSensitive(g_doc.get(), mid);
            model = cJSON_AddObjectToObject(g_doc.get(), mid);
            if (!model) ORVI_NO_MEM(0);
        }
        cJSON *text = cJSON_CreateString(value);
        if (!text) ORVI_NO_MEM(strlen(value));
        // Replacing an existing key rather than adding a second one keeps each key unique within
        // the model's object.
        if (cJSON_GetObjectItemCaseSensitive(model, key))
            cJSON_ReplaceItemInObjectCaseSensitive(model, key, text);
        else
            cJSON_AddItemToObject(model, key, text);
        rc = save_locked();
    }
    // The flush runs after the lock is released, so a slow sync never blocks readers. It runs even
    // when the save failed.
    orvi_port_run_argv({"sync"});
    return rc;
}

// One version part: 1 to 9 decimal digits. Advances `p`.
bool version_part(const char *&p, long &out) {
    // Capping the part at 9 digits keeps out below 1e9, so it fits a long. For "1234567890", nine
    // digits are read, the tenth is still a digit, and the part is rejected.
    int n = 0;
    out = 0;
    while (*p >= '0' && *p <= '9' && n < 9) {
        out = out * 10 + (*p++ - '0');
        ++n;
    }
    return n > 0 && !(*p >= '0' && *p <= '9');
}

// Traced through: "V1.02.3" gives {1, 2, 3}. "1.2" fails on the missing third dot, and "1.2.3-rc"
// fails because text is left over.
bool version_parse(const char *ver, long parts[3]) {
    if (!ver) return false;
    const char *p = ver;
    if (*p == 'V' || *p == 'v') ++p;
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && *p++ != '.') return false;
        if (!version_part(p, parts[i])) return false;
    }
    return *p == '\0';
}

}  // namespace

// The file is read before the lock is taken, so disk I/O does not block readers of the current
// document.
int orvi_so_config_load(void) {
    std::string text;
    const bool read = orvi_port_read(orvi_path(ORVI_SO_CONFIG_PATH), text);
    orvi::MutexLock lk(orvi_so_config_mu);
    if (!read) {
        ORVI_LOGW("read is fail form %s", ORVI_SO_CONFIG_PATH);
        // An unreadable file is replaced by an empty object and saved at once, yet the call still
        // reports -1.
        g_doc = orvi_json::new_object();
        save_locked();
        return -1;
    }
    json_ptr doc(cJSON_ParseWithLength(text.data(), text.size()));
    if (!cJSON_IsObject(doc.get())) {
        ORVI_LOGW("!!!!so config parse to json failed!!!!");
        // An unparsable file drops the document but leaves the file untouched until the next
        // successful save overwrites it.
        g_doc.reset();
        return -1;
    }
    g_doc = std::move(doc);
    return 0;
}

int orvi_so_config_save(void) {
    orvi::MutexLock lk(orvi_so_config_mu);
    return save_locked();
}

// Returns a deep copy, so the caller can use it after the lock is released and must delete it.
cJSON *get_jsonValue_from_soConfg(const char *mid, const char *key) {
    if (!mid || !key) return nullptr;
    orvi::MutexLock lk(orvi_so_config_mu);
    const cJSON *model = model_locked(mid);
    if (!model) {
        ORVI_LOGW("so_config.json have not %s so  info", mid);
        return nullptr;
    }
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(model, key);
    if (!item) {
        ORVI_LOGW(" configuration info have not %s key", key);
        return nullptr;
    }
    cJSON *copy = cJSON_Duplicate(item, 1);
    if (!copy) ORVI_NO_MEM(0);
    return copy;
}

int get_soVersion_by_mid(const char *mid, std::string &dst) {
    return get_text(mid, "ver", dst);
}

int get_soSpecialVer_by_mid(const char *mid, std::string &dst) {
    return get_text(mid, "specialVer", dst);
}

int update_so_version(const char *mid, const char *ver) {
    const int rc = set_text(mid, "ver", ver);
    if (rc == 0) ORVI_LOGI("update %s so version to %s successfully!", mid, ver);
    return rc;
}

int update_so_special_version(const char *mid, const char *ver) {
    const int rc = set_text(mid, "specialVer", ver);
    if (rc == 0) ORVI_LOGI("update %s so special version to %s successfully!", mid, ver);
    return rc;
}

// Parts are compared left to right as numbers, not as text. "V1.10.0" against "1.9.9" returns 1
// because 10 > 9 in the second part.
int so_version_compare(const char *ver1, const char *ver2) {
    long a[3], b[3];
    if (!version_parse(ver1, a)) {
        ORVI_LOGW("ver1 type illegal!");
        return -2;
    }
    if (!version_parse(ver2, b)) {
        ORVI_LOGW("ver2 type illegal!");
        return -2;
    }
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}
