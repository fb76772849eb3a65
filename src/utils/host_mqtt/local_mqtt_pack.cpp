/*
 * Builds and opens the encrypted event packages of the local broker. Both builders end in
 * package_of, which encrypts the payload text in place when given a key and wraps it in a
 * six-member JSON object. The assembler chooses that key from the selector "i" and the sender's
 * cid. On receipt, local_mqtt_pack_keys orders the candidate keys and local_mqtt_pack_open tries
 * each in turn until one yields JSON. The caller owns every returned cJSON.
 */
#include "local_mqtt_pack.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "orvi_aes.h"
#include "orvi_field.h"
#include "orvi_log.h"
#include "orvi_product.h"
#include "orvi_types.h"
#include "product_subdev.h"

namespace {

// `key` null: the payload travels as given ("i" 2).
cJSON *package_of(const char *cid, int i, const char *tcid, int uid, const char *key, const char *payload) {
    std::string body = payload ? payload : "";
    // Encryption rewrites body in place. A failure returns before any object is allocated, so
    // nothing is left to free.
    if (key && orvi_aes_encrypt(key, body) != 0) {
        ORVI_LOGW("aes encrypt fail,pack is %s\n", payload ? payload : "");
        return nullptr;
    }
    cJSON *pack = cJSON_CreateObject();
    if (!pack) return nullptr;
    cJSON_AddStringToObject(pack, "cid", cid ? cid : "");
    cJSON_AddStringToObject(pack, "tcid", tcid ? tcid : "");
    cJSON_AddNumberToObject(pack, "uid", uid);
    cJSON_AddStringToObject(pack, "t", "pack");
    cJSON_AddNumberToObject(pack, "i", i);
    // Holds the cipher text when a key was given, and the payload unchanged for "i" 2.
    cJSON_AddStringToObject(pack, "pack", body.c_str());
    return pack;
}

}  // namespace

cJSON *event_msg_package_aseemble(const char *cid, int i, const char *tcid, int uid, const char *payload) {
    if (i < 0 || i > 2) {
        ORVI_LOGW("i value input is error %d\n", i);
        return nullptr;
    }
    if (i == 2) return package_of(cid, i, tcid, uid, nullptr, payload);
    // Selector 1 takes the default key. Selector 0 takes the home key only when a non-empty cid
    // equals product_get_mac_str(), and the random key otherwise.
    std::string key;
    if (i == 1)
        key = product_get_default_key();
    else if (cid && cid[0] && product_get_mac_str() == cid)
        key = product_get_home_key();  // a host without a home yet has no home MAC to match
    else
        key = product_get_random_key();
    return package_of(cid, i, tcid, uid, key.c_str(), payload);
}

cJSON *event_msg_package_sealed(const char *cid, int i, const char *tcid, int uid, const char *key,
                                const char *payload) {
    if (!key) {
        ORVI_LOGW("no key to seal the package with\n");
        return nullptr;
    }
    return package_of(cid, i, tcid, uid, key, payload);
}

cJSON *local_mqtt_get_pack_str(const char *package, const char *key, int plain_only) {
    if (!key) {
        ORVI_LOGW("aes_key is NULL\n");
        return nullptr;
    }
    cJSON *outer = package ? cJSON_Parse(package) : nullptr;
    if (!outer) {
        ORVI_LOGW("input data is cjson type\n");
        return nullptr;
    }
    const cJSON *jpack = cJSON_GetObjectItemCaseSensitive(outer, "pack");
    if (!cJSON_IsString(jpack)) {
        ORVI_LOGW("pack_json is null\n");
        cJSON_Delete(outer);
        return nullptr;
    }
    // Copied out because valuestring belongs to outer, which is deleted on the next line.
    std::string text = jpack->valuestring;
    cJSON_Delete(outer);
    // Decryption rewrites text in place, and the result is parsed only when it returns 0.
    cJSON *payload = orvi_aes_decrypt(key, text) == 0 ? cJSON_Parse(text.c_str()) : nullptr;
    if (!payload) {
        ORVI_LOGW("payload_json is null\n");
        return nullptr;
    }
    if (plain_only != 1) return payload;
    cJSON *plain = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
    // A deep copy is needed because payload, which owns plain, is deleted right after. A missing
    // "plaintext" member gives null.
    cJSON *copy = plain ? cJSON_Duplicate(plain, 1) : nullptr;
    if (!copy) ORVI_LOGW("plain_json is null\n");
    cJSON_Delete(payload);
    return copy;
}

std::vector<std::string> local_mqtt_pack_keys(const char *topic, const char *cid, int i,
                                              const std::string &first) {
    std::vector<std::string> keys;
    auto add = [&keys](const std::string &key) {
        // Keys shorter than 16 characters and repeats are skipped. Insertion order is kept, so
        // first is always tried before any fallback.
        if (key.size() >= 16 && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    };
    add(first);
    // A missing topic or cid, or a topic starting with "/jsonRequest", stops with first alone.
    if (!topic || !cid || std::strncmp(topic, "/jsonRequest", std::strlen("/jsonRequest")) == 0) return keys;
    if (i == AES_KEY_TYPE_RANDOM && cid[0] && product_get_host_mac_str() == cid) add(product_get_home_key());
    if (i == AES_KEY_TYPE_NONE) {
        add(product_get_home_key());
        if (orvi_subdev_ptr dev = product_get_subdev_form_host(cid))
            add(std::string(orvi_field_view(orvi_subdev_snapshot(dev).key)));
    }
    return keys;
}

cJSON *local_mqtt_pack_open(const std::string &pack, const std::vector<std::string> &keys) {
    // Each try decrypts a fresh copy, since a failed attempt may have altered text. A key that
    // decrypts to something other than JSON is passed over. For example, with keys {first, home},
    // if first fails and home parses, k is 1 and the fallback is logged.
    for (size_t k = 0; k < keys.size(); ++k) {
        std::string text = pack;
        if (orvi_aes_decrypt(keys[k].c_str(), text) != 0) continue;
        if (cJSON *doc = cJSON_Parse(text.c_str())) {
            if (k > 0) ORVI_LOGI("package opened with its fallback key %zu", k);
            return doc;
        }
    }
    return nullptr;
}
