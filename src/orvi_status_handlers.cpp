// Status reports and queries: the binary, JSON and full JSON status reports
// of the subdevices, the app's and the cloud's status queries, the status
// fan-out with the gang sync of multi-gang switches, the cloud status upload
// and the scene tag extras of cloud answers.
//
// A status document only ever replaces the last one whole and only when it
// fits the record's buffer; a report that cannot be decoded or stored
// leaves the last good status in place.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "event_publish.h"
#include "orvi_bincmd.h"
#include "orvi_codec.h"
#include "orvi_handlers.h"
#include "orvi_host_event.h"
#include "orvi_log.h"
#include "orvi_utils.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_status_handlers.h"
#include "orvi_status_util.h"
#include "orvi_subdev_ctrl.h"
#include "orvi_system.h"
#include "orvi_timer.h"

using namespace orvi_status;

namespace {

// Claimed by mqtt_upload_all_devices_status_thread with a compare-exchange, and cleared either by
// the worker when it finishes or by the starter when the thread cannot be created, so at most one
// upload worker runs at a time.
std::atomic<bool> g_upload_running{false};
// The running worker's pause, set by whoever started it.
std::atomic<unsigned> g_upload_pause_ms{ORVI_UPLOAD_PAUSE_MS};

// Relies on the enum order: every type from DEV_TYPE_CAN through DEV_TYPE_MJGATEWAY, both ends
// included, counts as known, and request_handle_dat refuses the rest.
bool type_in_range(dev_type_t t) {
    return t >= DEV_TYPE_CAN && t <= DEV_TYPE_MJGATEWAY;
}

// Stores `text` as the record's status document; false (logged, last status
// kept) when it does not fit the record's buffer.
bool store_status(const orvi_subdev_ptr &dev, std::string_view text) {
    // Any nonzero result of product_subdev_set_data is treated as a document that does not fit, so
    // the record keeps its previous status.
    if (product_subdev_set_data(dev, text) == 0) return true;
    ORVI_LOGW("'%s' status of %zu bytes does not fit the %d-byte status buffer, last status kept", dev->mac,
              text.size(), ORVI_SUBDEV_DATA_SIZE);
    return false;
}

// Decodes a Base64 binary status into the record's status document through
// its model's codec. True when a new document was stored.
bool binstatus_decode(const orvi_subdev_ptr &dev, const char *b64) {
    // The converted parameter is stored on the record as binParam before decoding, so it stays
    // there even when the decode below fails.
    const std::string param = orvi_codec_status_input(b64);
    const std::string mid = orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) {
        if (d.binParam.empty()) ORVI_LOGI("'%s' applied for memory of binParam for the first time", d.mac);
        // The +1 copies the terminator too, so binParam holds a C string.
        d.binParam.assign(param.c_str(), param.c_str() + param.size() + 1);
        // The model id is copied out under the record lock, so the decode runs without holding the
        // lock.
        return std::string(orvi_field_view(d.mid));
    });
    // Sized to the status buffer and zero-filled, so a result of 0 with nothing written reads as
    // an empty document.
    std::vector<char> out(ORVI_SUBDEV_DATA_SIZE, '\0');
    const int n = hex_to_json(mid.c_str(), param.c_str(), out.data(), out.size());
    // The codec only reports a result that fits `out` with its terminator; a
    // result 0 is a text that ends at its own terminator.
    const size_t len = n > 0 ? static_cast<size_t>(n) : strnlen(out.data(), out.size());
    // A negative result is a codec failure and a zero length is an empty document; both leave the
    // last stored status in place.
    if (n < 0 || len == 0) {
        ORVI_LOGW("hex_to_json is fail!");
        return false;
    }
    const std::string_view doc(out.data(), len);
    if (!store_status(dev, doc)) return false;
    ORVI_LOGI("[%d]dev_list->data -> %.*s", static_cast<int>(len), static_cast<int>(len), out.data());
    return true;
}

// The default scene step after a decoded binary status: only a UDP or
// central-controller device whose scene flag is set is sent its default
// scene (the control step clears the flag).
void default_scene_step(const orvi_subdev_ptr &dev) {
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    if ((f.dev_type == DEV_TYPE_UDP || f.dev_type == DEV_TYPE_CENTCTRL) && f.scene == 1)
        orvi_udpdev_set_scene(dev, 1, 1, 1, nullptr, nullptr);
}

// ---- Status query -----------------------------------------------------------

int status_single(const cJSON *json, const char *mac, request_data_t *req, const orvi_subdev_ptr &dev) {
    // The queried mac must fit the record's mac field together with its terminator, and a longer
    // one is refused before any lookup.
    if (strnlen(mac, sizeof(orvi_subdev_fields_t::mac)) >= sizeof(orvi_subdev_fields_t::mac)) {
        ORVI_LOGW("status query for a mac of 17 or more characters refused: '%.20s...'", mac);
        return -1;
    }
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(json, "cols");
    if (!cJSON_IsArray(cols)) {
        ORVI_LOGW("status packet have not 'cols' array!");
        return -1;
    }
    // The home mac or the host mac is answered from the product itself. Any other mac is answered
    // from its subdevice record, or from the sender's record when no record has that mac.
    const std::string home = product_get_mac_str();
    const bool is_host = home == mac || product_get_host_mac_str() == mac;
    orvi_subdev_ptr rec = is_host ? nullptr : product_get_subdev_form_host(mac);
    if (!is_host && !rec) rec = dev;
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(rec);
    const orvi_subdev_fields_t sender = orvi_subdev_snapshot(dev);

    json_ptr out = make_object();
    // Outside the host case the answer names the sender's mac, not the queried one. It falls back
    // to the queried mac only when the sender's record has an empty mac.
    std::string answer_mac = is_host ? home : mac_of(sender);
    if (answer_mac.empty()) answer_mac = mac;
    cJSON_AddStringToObject(out.get(), "mac", answer_mac.c_str());
    cJSON *ocols = cJSON_AddArrayToObject(out.get(), "cols");
    cJSON *odat = cJSON_AddArrayToObject(out.get(), "dat");
    const cJSON *c;
    // Each accepted name adds its name to cols and its value to dat at the same time, so both
    // arrays keep the same length and index. Names that are not strings, unknown names, and rssi
    // outside a UDP subdevice add nothing.
    cJSON_ArrayForEach(c, cols) {
        if (!cJSON_IsString(c)) continue;
        const std::string name = c->valuestring;
        cJSON *value = nullptr;
        if (name == "host") {
            value = cJSON_CreateString(product_get_dis_host().c_str());
        } else if (name == "ver") {
            value = cJSON_CreateString(is_host ? product_get_protocol_ver().c_str()
                                               : std::string(orvi_field_view(f.ver)).c_str());
        } else if (name == "hid") {
            const std::string hid = is_host ? product_get_hid() : std::string(orvi_field_view(f.hid));
            ORVI_LOGI("the %s hid is %s!", mac, hid.c_str());
            value = cJSON_CreateString(hid.c_str());
        } else if (name == "mid") {
            value = cJSON_CreateString(is_host ? product_get_mid_str().c_str()
                                               : std::string(orvi_field_view(f.mid)).c_str());
        } else if (name == "rssi") {
            if (is_host || f.dev_type != DEV_TYPE_UDP) {
                ORVI_LOGW("'%s' keeps no rssi, only UDP devices report one", mac);
                continue;
            }
            value = cJSON_CreateNumber(f.RSSI);
        } else if (name == "time") {
            value = cJSON_CreateString(orvi_local_time_text().c_str());
        } else if (name == "active") {
            value = cJSON_CreateNumber(product_get_active_status());
        } else {
            ORVI_LOGW("'%s' is illegal!", name.c_str());
            continue;
        }
        if (!value) ORVI_NO_MEM(sizeof(cJSON));
        cJSON_AddItemToArray(ocols, cJSON_CreateString(name.c_str()));
        cJSON_AddItemToArray(odat, value);
    }
    cJSON_AddStringToObject(out.get(), "t", "dat");
    // The answer is 200 even when every requested name was skipped and both arrays are empty.
    cJSON_AddNumberToObject(out.get(), "r", 200);
    orvi_request_set_response(req, out.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

// One entry of a list query, or null (logged) when the device has none.
cJSON *status_list_entry(const cJSON *item) {
    if (!cJSON_IsObject(item)) {
        ORVI_LOGW("jlist_temp is not object type!");
        return nullptr;
    }
    // An entry needs a mac. cols may be absent, in which case every reported name is returned, but
    // when present it must be an array.
    const char *mac = str_of(item, "mac");
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(item, "cols");
    if (!mac || (cols && !cJSON_IsArray(cols))) {
        ORVI_LOGW("jlist_mac or jlist_cols is NULL!");
        return nullptr;
    }
    if (strnlen(mac, sizeof(orvi_subdev_fields_t::mac)) >= sizeof(orvi_subdev_fields_t::mac)) {
        ORVI_LOGW("a mac of 17 or more characters is no device: '%.20s...' skipped", mac);
        return nullptr;
    }
    // Only a mac known to the host is answered; unlike status_single, the host's own mac gets no
    // special case here.
    const orvi_subdev_ptr rec = product_get_subdev_form_host(mac);
    if (!rec) {
        ORVI_LOGW("'%s' is not Unbind!", mac);
        return nullptr;
    }
    const std::string data = orvi_subdev_snapshot(rec).data;
    if (data.empty()) {
        ORVI_LOGW("'%s' json data is NULL, Unable to query status!", mac);
        return nullptr;
    }
    json_ptr doc(cJSON_Parse(data.c_str()));
    if (!doc) {
        ORVI_LOGW("jdata json is NULL!");
        return nullptr;
    }
    const cJSON *body = status_body(doc.get());
    json_ptr entry = make_object();
    cJSON_AddStringToObject(entry.get(), "mac", mac);
    // With cols, the requested names are looked up in a name-to-value object built from the
    // status. A name asked for twice is answered twice, and a name the device never reported is
    // dropped. Without cols, the device's own arrays are copied whole.
    if (cols) {
        json_ptr pairs = make_object();
        orvi_cjson_array_to_keypair(body, pairs.get());
        cJSON *ocols = cJSON_AddArrayToObject(entry.get(), "cols");
        cJSON *odat = cJSON_AddArrayToObject(entry.get(), "dat");
        const cJSON *c;
        cJSON_ArrayForEach(c, cols) {
            const cJSON *v =
                cJSON_IsString(c) ? cJSON_GetObjectItemCaseSensitive(pairs.get(), c->valuestring) : nullptr;
            if (!v) continue;  // a name the device does not report
            cJSON_AddItemToArray(ocols, cJSON_CreateString(c->valuestring));
            cJSON_AddItemToArray(odat, cJSON_Duplicate(v, 1));
        }
    } else {
        const cJSON *names = nullptr, *values = nullptr;
        if (!status_pairs(body, &names, &values)) {
            ORVI_LOGW("'%s' haven't cols and opt!", mac);
            return nullptr;
        }
        cJSON_AddItemToObject(entry.get(), "cols", cJSON_Duplicate(names, 1));
        cJSON_AddItemToObject(entry.get(), "dat", cJSON_Duplicate(values, 1));
    }
    // Ownership passes to the caller, which adds the entry to the answer's list.
    return entry.release();
}

int status_list(const cJSON *list, request_data_t *req) {
    json_ptr out = make_object();
    cJSON_AddStringToObject(out.get(), "mac", product_get_mac_str().c_str());
    cJSON *entries = cJSON_AddArrayToObject(out.get(), "list");
    const cJSON *item;
    cJSON_ArrayForEach(item, list) {
        if (cJSON *e = status_list_entry(item)) cJSON_AddItemToArray(entries, e);
    }
    cJSON_AddStringToObject(out.get(), "t", "dat");
    // For example, a list of two macs where neither has a stored status answers an empty list with
    // r 500; one answered entry is enough for 200.
    cJSON_AddNumberToObject(out.get(), "r", cJSON_GetArraySize(entries) > 0 ? 200 : 500);
    orvi_request_set_response(req, out.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

// ---- Upload of every status ---------------------------------------------------

void *upload_all_worker(void *) {
    const std::string home = product_get_mac_str();
    for (const orvi_subdev_ptr &dev : product_subdev_list_snapshot()) {
        if (!dev) continue;
        const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
        // Only online subdevices are uploaded; MINIPRO and NONE types and the host's own record
        // are left out.
        if (f.online != 1 || f.dev_type == DEV_TYPE_MINIPRO || f.dev_type == DEV_TYPE_NONE ||
            mac_of(f) == home)
            continue;
        // Each device gets its own event, and the pause after it spaces the uploads out; a pause
        // of 0 posts them back to back.
        orvi_event_post_dev(ORVI_EVENT_JSONSTATUS_MQTT, dev);
        const unsigned pause = g_upload_pause_ms.load();
        if (pause) orvi_port_sleep_ms(pause);
    }
    ORVI_LOGI("executing done!");
    // Cleared last, so a new upload can only be claimed once this walk has finished.
    g_upload_running.store(false);
    return nullptr;
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------

int orvi_cjson_array_to_keypair(const cJSON *status, cJSON *object) {
    // Needs both a status and an object to fill. Returns -1 otherwise, or when the status has no
    // name and value arrays.
    if (!status || !cJSON_IsObject(object)) return -1;
    const cJSON *names = nullptr, *values = nullptr;
    if (!status_pairs(status_body(status), &names, &values)) return -1;
    // Counts every name walked, skipped ones included, and doubles as the index into the values
    // array, so names and values stay paired by position. The return is this count, not the number
    // of keys added.
    int walked = 0;
    const cJSON *name;
    cJSON_ArrayForEach(name, names) {
        // When values is shorter than names, the missing value comes back null and that name is
        // skipped.
        const cJSON *value = cJSON_GetArrayItem(values, walked++);
        if (!cJSON_IsString(name) || !value) continue;
        // The first value of a name counts, as a reader of the arrays sees it.
        if (cJSON_HasObjectItem(object, name->valuestring)) continue;
        cJSON_AddItemToObject(object, name->valuestring, cJSON_Duplicate(value, 1));
    }
    return walked;
}

// Reads the hid a device reports in its stored status. When it differs from the record's, stores
// it on the record and publishes the device's information, unless the device only bound itself.
int update_hid_from_dat(const orvi_subdev_ptr &dev) {
    if (!dev) return -1;
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    const std::string mac = mac_of(f);
    if (f.data.empty()) {
        ORVI_LOGW("'%s' dev_list->data is NULL!", mac.c_str());
        return -1;
    }
    json_ptr doc(cJSON_Parse(f.data.c_str()));
    if (!doc) {
        ORVI_LOGW("json_raw_data is not a JSON!");
        return -1;
    }
    const cJSON *body = status_body(doc.get());
    if (body != doc.get()) ORVI_LOGI("it's jsonStatus package!");
    // opt/p is preferred, and cols/dat is only tried when opt is absent, so a status with opt but
    // no p fails the values check below.
    const cJSON *names = cJSON_GetObjectItemCaseSensitive(body, "opt");
    const cJSON *values = cJSON_GetObjectItemCaseSensitive(body, "p");
    if (!names) {
        names = cJSON_GetObjectItemCaseSensitive(body, "cols");
        values = cJSON_GetObjectItemCaseSensitive(body, "dat");
    }
    if (!cJSON_IsArray(names)) {
        ORVI_LOGW("opt_json and cols_json is NULL!");
        ORVI_LOGW("data is %s!", f.data.c_str());
        return -1;
    }
    if (!cJSON_IsArray(values)) {
        ORVI_LOGW("json_value is NULL");
        return -1;
    }
    if (cJSON_GetArraySize(names) <= 0) {
        ORVI_LOGW("size is less than 0");
        return -1;
    }
    int i = 0;
    const cJSON *name;
    // Only the first name equal to "hid" is acted on. A hid that is not a string, or that equals
    // the stored one, returns 0 with no change.
    cJSON_ArrayForEach(name, names) {
        const cJSON *value = cJSON_GetArrayItem(values, i++);
        if (!cJSON_IsString(name) || std::strcmp(name->valuestring, "hid") != 0) continue;
        if (!cJSON_IsString(value)) return 0;
        const char *hid = value->valuestring;
        if (orvi_field_view(f.hid) == hid) return 0;
        const bool stored =
            orvi_subdev_locked(dev, [hid](orvi_subdev_list_t &d) { return orvi_field_set(d.hid, hid); });
        if (!stored) {
            ORVI_LOGW("'%s' reports a hid of %zu characters, longer than the record holds, hid kept",
                      mac.c_str(), std::strlen(hid));
            return -1;
        }
        ORVI_LOGI("'%s' hid changes to %s", mac.c_str(), hid);
        // The cloud keeps the devices of the home: one that only bound itself
        // is not announced there (nor read back from there as the home's).
        if (f.self_bound) {
            ORVI_LOGI("'%s' is not the home's yet, its device information is not published", mac.c_str());
            return 0;
        }
        event_pub_http_devinfo_publish(dev, 0);
        return 0;
    }
    return 0;
}

// Copies the status of one gang record to each sibling named in its opt array and refreshes their
// hids; returns how many gangs were synced, the sender included.
int tovra_switch_status_sync(const orvi_subdev_ptr &dev) {
    if (!dev) return -1;
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    const std::string mac = mac_of(f);
    // A record without a status has an empty text, which does not parse, so it also returns -1
    // here.
    json_ptr doc(cJSON_Parse(f.data.c_str()));
    if (!doc) {
        ORVI_LOGW("dev_list -> data isn't json type");
        return -1;
    }
    // Only a top-level opt array is read here.
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(doc.get(), "opt");
    if (!cJSON_IsArray(opt)) {
        ORVI_LOGW("opt_josn is null");
        return -1;
    }
    if (cJSON_GetArraySize(opt) == 0) {
        ORVI_LOGW("opt size is 0");
        return -1;
    }
    // Siblings are named from the first 12 characters of the mac, so a shorter mac has no
    // siblings.
    if (mac.size() < 12) return -1;
    int synced = 0;
    const cJSON *o;
    cJSON_ArrayForEach(o, opt) {
        if (!cJSON_IsString(o)) continue;
        const char *n = o->valuestring;
        // Only the exact names Sw1 to Sw4 select a gang. For example, Sw1 names the 12-character
        // prefix followed by "00", and Sw4 names the prefix followed by "03".
        if (std::strncmp(n, "Sw", 2) != 0 || n[2] < '1' || n[2] > '4' || n[3] != '\0') continue;
        char sibling[32];
        snprintf(sibling, sizeof sibling, "%s0%d", mac.substr(0, 12).c_str(), n[2] - '1');
        const orvi_subdev_ptr rec = product_get_subdev_form_host(sibling);
        // The lookup result is also compared with the built mac, so only a record with exactly
        // that mac is synced.
        if (!rec || std::strcmp(rec->mac, sibling) != 0) {
            ORVI_LOGW("have no this device,mac is %s", sibling);
            continue;
        }
        // The sending record already holds this status and is not stored again.
        if (rec != dev) {
            if (orvi_subdev_snapshot(rec).data.empty())
                ORVI_LOGI("'%s' applied for memory of data for the first time", sibling);
            // A sibling whose buffer cannot hold the status keeps its own and is not counted.
            if (!store_status(rec, f.data)) continue;
        }
        update_hid_from_dat(rec);
        ++synced;
    }
    return synced;
}

// Fans a fresh status out by device type, in a fixed order. TOVRA publishes its calculation
// status, syncs its gangs when its mac has 14 characters, then refreshes its hid. PWRGATEWAY
// publishes calculation status, then plain status. UDP publishes plain status, and CENTCTRL only
// refreshes its hid.
int orvi_jsonStatus_handle(const orvi_subdev_ptr &dev) {
    if (!dev) return -1;
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    const dev_type_t t = f.dev_type;
    if (t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_TOVRA)
        even_dev_ctrl_publish(dev, UDS_TYPE_CALCULATIONSTATUS);
    if (t == DEV_TYPE_TOVRA && orvi_field_len(f.mac) == 14) tovra_switch_status_sync(dev);
    if (t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY) even_dev_ctrl_publish(dev, UDS_TYPE_STATUS);
    if (t == DEV_TYPE_TOVRA || t == DEV_TYPE_CENTCTRL) update_hid_from_dat(dev);
    return 0;
}

int mqtt_upload_all_devices_status_thread(unsigned pause_ms) {
    bool idle = false;
    // Only one caller wins the flip from false to true; any other call while a worker runs returns
    // -1 without starting one.
    if (!g_upload_running.compare_exchange_strong(idle, true)) {
        ORVI_LOGW("the tid is exiting!!!return");
        return -1;
    }
    // Stored after the flag is claimed and before the thread starts, so the worker reads the pause
    // of the call that started it.
    g_upload_pause_ms.store(pause_ms);
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, upload_all_worker, nullptr, "mqtt_upload_all_status") !=
        0) {
        // Released again when the thread cannot be created; otherwise no later upload could ever
        // start.
        g_upload_running.store(false);
        return -1;
    }
    return 0;
}

// Answers a cloud status whose opt array names SceneTag with an extras object listing the offline
// devices, and the caller owns the result. Any other answer, or an unparsable one, gives null.
cJSON *orvi_sceneTag_extras_res(const char *response) {
    json_ptr src(response ? cJSON_Parse(response) : nullptr);
    if (!cJSON_IsObject(src.get())) {
        ORVI_LOGW("src isn't cJSON_Object!");
        return nullptr;
    }
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(src.get(), "opt");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(src.get(), "p");
    if (!opt || !p) {
        ORVI_LOGW("json_opt or json_p is NULL!");
        return nullptr;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ORVI_LOGW("json_opt or json_p isn't ARRAY!");
        return nullptr;
    }
    if (cJSON_GetArraySize(opt) <= 0) {
        ORVI_LOGW("array error!");
        return nullptr;
    }
    bool scene_tag = false;
    const cJSON *o;
    cJSON_ArrayForEach(o, opt) {
        if (cJSON_IsString(o) && std::strcmp(o->valuestring, "SceneTag") == 0) scene_tag = true;
    }
    // Only the presence of the name counts; its value in p is not read.
    if (!scene_tag) return nullptr;
    const std::string home = product_get_mac_str();
    json_ptr extras = make_object();
    cJSON_AddNumberToObject(extras.get(), "dev", 1);
    cJSON *offline = cJSON_AddArrayToObject(extras.get(), "offline");
    for (const orvi_subdev_ptr &dev : product_subdev_list_snapshot()) {
        if (!dev) continue;
        const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
        const dev_type_t t = f.dev_type;
        // Online devices and the MINIPRO, NONE and HOST types are left out of the offline list.
        if (t == DEV_TYPE_MINIPRO || t == DEV_TYPE_NONE || t == DEV_TYPE_HOST || f.online == 1) continue;
        const std::string mac = mac_of(f);
        // Wi-Fi appliances are known to the cloud by their own MAC; every
        // other device by its MAC within this home.
        const bool own =
            t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_GATEWAY || t == DEV_TYPE_WIFI;
        // For example, a subdevice that is not one of the four Wi-Fi types is listed as its mac,
        // then "@", then the home mac.
        const std::string id = own ? mac : mac + "@" + home;
        cJSON_AddItemToArray(offline, cJSON_CreateString(id.c_str()));
    }
    return extras.release();
}

// ---- Handlers -------------------------------------------------------------------

ORVI_HANDLER(request_handle_status) {
    // A mac or sub key asks for one device; without either, the list key asks for many.
    const char *mac = str_of(json, "mac");
    if (!mac) mac = str_of(json, "sub");
    if (mac) return status_single(json, mac, req, dev);
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(json, "list");
    if (!list) {
        ORVI_LOGW("pack packet have not 't' key!");
        return -1;
    }
    if (!cJSON_IsArray(list)) {
        ORVI_LOGW("status packet 'list' isn't an array!");
        return -1;
    }
    return status_list(list, req);
}

// Takes a device's Base64 binary status, decodes it into the record's status document and answers
// the device.
ORVI_HANDLER(request_handle_binStatus) {
    const char *mac = str_of(json, "mac");
    if (!mac) {
        ORVI_LOGW("lack mac key!");
        return -1;
    }
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    // The packet's mac must equal the sending record's own mac; a report naming another device is
    // refused without an answer.
    if (orvi_field_view(f.mac) != mac) {
        ORVI_LOGW("status packet mac is err!");
        return -1;
    }
    // For UDP devices a binary status also counts as a heartbeat, so the record's tick is
    // refreshed before decoding.
    if (f.dev_type == DEV_TYPE_UDP) {
        const unsigned long now = static_cast<unsigned long>(orvi_get_ticks());
        orvi_subdev_locked(dev, [now](orvi_subdev_list_t &d) { d.hb_ticks = now; });
    }
    const char *b64 = str_of(json, "binStatus");
    // The status event and the default scene step only follow a newly stored document; a missing
    // or undecodable binStatus skips both.
    if (b64 && binstatus_decode(dev, b64)) {
        orvi_event_post_dev(ORVI_EVENT_JSONSTATUS, dev);
        default_scene_step(dev);
    }
    // The device only learns that its report arrived; it is answered so
    // whatever became of the report.
    json_ptr out = make_object();
    cJSON_AddStringToObject(out.get(), "t", "ret");
    cJSON_AddNumberToObject(out.get(), "r", 200);
    cJSON_AddStringToObject(out.get(), "mac", product_get_mac_str().c_str());
    orvi_request_set_response(req, out.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

// Stores a dat packet's arrays as the record's status and fans them out.
ORVI_HANDLER(request_handle_dat) {
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    if (!type_in_range(f.dev_type)) {
        ORVI_LOGW("illegal deveice type :%d ", static_cast<int>(f.dev_type));
        return -1;
    }
    if (orvi_field_len(f.mac) == 0) {
        ORVI_LOGW("dev_list->mac length is 0 ");
        return -1;
    }
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(json, "opt");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(json, "p");
    if (!opt || !p) {
        // When either opt or p is missing, the packet is read as cols/dat instead, even if the
        // other of opt or p was present.
        opt = cJSON_GetObjectItemCaseSensitive(json, "cols");
        p = cJSON_GetObjectItemCaseSensitive(json, "dat");
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ORVI_LOGW("'%s' dat packet carries neither opt/p nor cols/dat arrays", dev->mac);
        return -1;
    }
    // Whatever names the packet used, the stored document uses opt and p, with t set to dat.
    json_ptr doc = make_object();
    cJSON_AddItemToObject(doc.get(), "opt", cJSON_Duplicate(opt, 1));
    cJSON_AddItemToObject(doc.get(), "p", cJSON_Duplicate(p, 1));
    cJSON_AddStringToObject(doc.get(), "t", "dat");
    // A document that does not fit returns -1 and skips the fan-out, so the last status stays in
    // place and is not republished.
    if (!store_status(dev, print(doc.get()))) return -1;
    orvi_jsonStatus_handle(dev);
    return 0;
}

ORVI_HANDLER(request_handle_jsonStatus) {
    // The whole request text becomes the status. It is trimmed of spaces, tabs and line ends at
    // both ends, but not parsed here.
    std::string_view text = req->req_data;
    while (!text.empty() && std::strchr(" \t\r\n", text.back()))
        text.remove_suffix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.front()))
        text.remove_prefix(1);
    const bool stored = store_status(dev, text);
    const dev_type_t t = orvi_subdev_snapshot(dev).dev_type;
    // Only PWRGATEWAY and CENTCTRL records post the upload and status events; other types only
    // store the text.
    if (stored && (t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_CENTCTRL)) {
        orvi_event_post_dev(ORVI_EVENT_JSONSTATUS_MQTT, dev);
        orvi_event_post_dev(ORVI_EVENT_JSONSTATUS, dev);
    }
    json_ptr out = make_object();
    cJSON_AddStringToObject(out.get(), "t", "ret");
    // 200 when the text was stored, 500 when it did not fit the buffer.
    cJSON_AddNumberToObject(out.get(), "r", stored ? 200 : 500);
    orvi_request_set_response(req, out.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

// ---- Send functions ---------------------------------------------------------------

ORVI_SENDER(orvi_send_jsonStatus) {
    // The fan-out publishes on the bus itself; there is no packet to send.
    return orvi_jsonStatus_handle(dev);
}

// Builds the cloud upload of a record's status as cols, dat, t and mac.
ORVI_SENDER(orvi_send_jsonStatus_mqtt) {
    if (!dev) return -1;
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    const std::string mac = mac_of(f);
    if (f.data.empty()) {
        ORVI_LOGW("'%s' dev_list->data is NULL!", mac.c_str());
        return -1;
    }
    json_ptr doc(cJSON_Parse(f.data.c_str()));
    const cJSON *body = status_body(doc.get());
    // cols/dat is preferred, and opt/p is only tried when status_body returned the whole document.
    const cJSON *names = cJSON_GetObjectItemCaseSensitive(body, "cols");
    const cJSON *values = cJSON_GetObjectItemCaseSensitive(body, "dat");
    if (!(cJSON_IsArray(names) && cJSON_IsArray(values)) && body == doc.get()) {
        names = cJSON_GetObjectItemCaseSensitive(body, "opt");
        values = cJSON_GetObjectItemCaseSensitive(body, "p");
    }
    if (!cJSON_IsArray(names) || !cJSON_IsArray(values)) {
        ORVI_LOGW("'%s' haven't cols and opt!", mac.c_str());
        return -1;
    }
    json_ptr out = make_object();
    // A 14-character TOVRA mac is one gang of a multi-gang switch. Only the arrays that
    // multi_switch_status_filter builds for it are uploaded, and the answer takes ownership of
    // them.
    if (f.dev_type == DEV_TYPE_TOVRA && mac.size() == 14) {
        cJSON *gang_cols = nullptr, *gang_dat = nullptr;
        if (multi_switch_status_filter(dev, names, values, &gang_cols, &gang_dat) != 0) {
            ORVI_LOGW("multi_switch_status_filter filted failed!");
            return -1;
        }
        cJSON_AddItemToObject(out.get(), "cols", gang_cols);
        cJSON_AddItemToObject(out.get(), "dat", gang_dat);
    } else {
        cJSON_AddItemToObject(out.get(), "cols", cJSON_Duplicate(names, 1));
        cJSON_AddItemToObject(out.get(), "dat", cJSON_Duplicate(values, 1));
    }
    cJSON_AddStringToObject(out.get(), "t", "dat");
    cJSON_AddStringToObject(out.get(), "mac", mac.c_str());
    orvi_request_set_response(req, out.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

// True from the moment an upload is claimed until its worker finishes.
bool mqtt_upload_running(void) {
    return g_upload_running.load();
}
