// The handlers of the local event topics. Each takes the topic and the
// decrypted payload P, runs on the event worker and returns 0, or -1 with a
// log line saying what was wrong with the event.
#include "orvi_event_handlers.h"

#include <pthread.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "event_publish.h"
#include "orvi_bincmd.h"
#include "orvi_bind_handlers.h"
#include "orvi_event_post.h"
#include "orvi_field.h"
#include "orvi_flash.h"
#include "orvi_host_event.h"
#include "orvi_json.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_subdev_ctrl.h"
#include "orvi_system.h"
#include "orvi_timer.h"
#include "orvi_timer_app.h"
#include "orvi_transport.h"

using orvi_json::json_ptr;
using orvi_json::print;

namespace {

// A default scene id is room << 16 | n and travels as a signed 32-bit
// number: larger rooms cannot carry default scenes.
constexpr uint32_t kSceneRoomMax = 0x7FFF;
// How long the self-delete thread waits after clearing the host's information and logging the
// deletion, before it publishes "reset done" and reboots.
constexpr unsigned kSelfDeleteRebootDelayMs = 7000;
// The operation log where the self-delete thread records "BeDelete" before the reboot.
constexpr const char *kOperLog = "/data/domivault/data/system_oper.log";

// Compares only the first strlen(prefix) characters, so "room/set/abc" matches "room/set". Topic
// dispatch below relies on this prefix match rather than on equality. An empty prefix matches
// every text.
bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

const cJSON *member(const cJSON *obj, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(obj, name);
}

// Gives an empty string both for a missing member and for a non-string member. Callers therefore
// treat an empty result as "absent".
std::string str_member(const cJSON *obj, const char *name) {
    const cJSON *v = member(obj, name);
    return cJSON_IsString(v) ? std::string(v->valuestring) : std::string();
}

// A number that is a whole value in [lo, hi].
bool int_member(const cJSON *obj, const char *name, double lo, double hi, long long *out) {
    // Accepts only JSON numbers that are whole values within [lo, hi]. For example, 3.0 gives 3,
    // while 3.5 or the string "3" give false. On false `*out` is not written, so a caller can
    // preset a default: evnt_handler_cb_jsonResp presets 200 this way.
    const cJSON *v = member(obj, name);
    if (!cJSON_IsNumber(v) || v->valuedouble < lo || v->valuedouble > hi ||
        std::floor(v->valuedouble) != v->valuedouble)
        return false;
    *out = static_cast<long long>(v->valuedouble);
    return true;
}

// The decrypted body of most handlers sits under "plaintext". A missing member is logged here, so
// callers only return -1.
const cJSON *plaintext_of(const cJSON *p) {
    const cJSON *plain = member(p, "plaintext");
    if (!plain) ORVI_LOGW("plaintext_json or sub_json is null");
    return plain;
}

// The level `n` (0 first) of a topic, empty when it has none.
std::string topic_level(const char *topic, int n) {
    // Walks past n slashes and returns the text up to the next slash. For "a/b/c", n = 1 gives "b"
    // and n = 3 gives "". For "a/", n = 1 also gives "".
    const char *s = topic;
    for (int i = 0; i < n; ++i) {
        s = std::strchr(s, '/');
        if (!s) return "";
        ++s;
    }
    const char *e = std::strchr(s, '/');
    return e ? std::string(s, e) : std::string(s);
}

// A topic formed with the home MAC must name the current one: after the
// home changed, the old subscription still delivers the old home's events.
bool names_current_home(const char *topic, int level) {
    // An empty topic level never matches, even when the home MAC string is itself empty.
    const std::string named = topic_level(topic, level);
    const std::string home = product_get_mac_str();
    if (named.empty() || named != home) {
        ORVI_LOGW("topic %s does not name the home MAC '%s', ignored", topic, home.c_str());
        return false;
    }
    return true;
}

// The record stored under exactly `mac` (a 12-character query does not
// stand for one of a switch's gangs here).
orvi_subdev_ptr exact_record(const std::string &mac) {
    // Rejects anything longer than 16 characters, as every MAC check in this file does. The
    // registry lookup may hand back another record for the query, so the stored MAC is compared
    // with the query and a mismatch counts as not found.
    if (mac.empty() || mac.size() > 16) return nullptr;
    orvi_subdev_ptr dev = product_get_subdev_form_host(mac.c_str());
    if (dev && std::string(orvi_field_view(dev->mac)) != mac) return nullptr;
    return dev;
}

// Reads the type under the record's lock, because other threads may change it.
dev_type_t type_of(const orvi_subdev_ptr &dev) {
    return orvi_subdev_locked(dev, [](orvi_subdev_list_t &d) { return d.dev_type; });
}

// ---- Positional device information ------------------------------------------------

template <size_t N>
bool put_text(char (&field)[N], const cJSON *v, const char *what) {
    // A missing element (null) leaves the field as it was and counts as success. N includes the
    // terminator, so a char[13] field takes at most 12 characters; a longer text refuses the whole
    // record.
    if (!v) return true;
    if (!cJSON_IsString(v)) {
        ORVI_LOGW("infolist: %s is not a text", what);
        return false;
    }
    if (std::strlen(v->valuestring) >= N) {
        ORVI_LOGW("infolist: %s longer than %zu characters, record refused", what, N - 1);
        return false;
    }
    orvi_field_set(field, v->valuestring);
    return true;
}

// Unlike int_member, this does not require a whole value: 3.7 is cast to 3. A missing element
// succeeds and leaves `*out` untouched.
bool put_number(const cJSON *v, double lo, double hi, long long *out, const char *what) {
    if (!v) return true;
    if (!cJSON_IsNumber(v) || v->valuedouble < lo || v->valuedouble > hi) {
        ORVI_LOGW("infolist: %s is not a number in [%.0f, %.0f], record refused", what, lo, hi);
        return false;
    }
    *out = static_cast<long long>(v->valuedouble);
    return true;
}

// Fills `rec` from an "infolist" array: 0 mac, 1 mid, 2 macId, 3 dev_type,
// 4 roomId, 5 hid, 6 ver, 7 vender, 8 key, 9 name, 10 extension (any JSON
// value, kept printed), 11 noteName, 12 f_register. Without `has_type` the
// list carries no dev_type and the later elements move up by one.
bool fill_from_infolist(const cJSON *list, bool has_type, orvi_subdev_list_t *rec) {
    // Refuses the record on the first bad element. Fields set before the failure stay in `rec`, so
    // callers must discard `rec` when this returns false.
    if (!cJSON_IsArray(list)) {
        ORVI_LOGW("infolist is not an array");
        return false;
    }
    // Maps a logical index to an array position. Without a type, logical 3 has no element, and
    // logical 4 (roomId) is read from position 3, logical 12 from position 11, and so on.
    auto at = [&](int index) -> const cJSON * {
        if (!has_type && index == 3) return nullptr;
        return cJSON_GetArrayItem(list, has_type || index < 3 ? index : index - 1);
    };
    // The MAC is the only required element. It must be a non-empty string, since the record is
    // keyed by it.
    if (!cJSON_IsString(at(0)) || !at(0)->valuestring[0]) {
        ORVI_LOGW("infolist: no mac");
        return false;
    }
    long long n = 0;
    // Each later step runs only while `ok` holds, so the first refusal stops the rest.
    bool ok = put_text(rec->mac, at(0), "mac") && put_text(rec->mid, at(1), "mid");
    // macId may be -1, presumably a "none" value. Only values above 0 are reserved later, in
    // op_devices_update.
    if (ok && at(2) && (ok = put_number(at(2), -1, INT32_MAX, &n, "macId"))) rec->macId = static_cast<int32_t>(n);
    // dev_type must lie in [0, DEV_TYPE_MAX - 1]; a value outside that range refuses the record.
    if (ok && at(3) && (ok = put_number(at(3), 0, DEV_TYPE_MAX - 1, &n, "dev_type")))
        rec->dev_type = static_cast<dev_type_t>(n);
    // roomId must fit in an unsigned 32-bit number.
    if (ok && at(4) && (ok = put_number(at(4), 0, UINT32_MAX, &n, "roomId"))) rec->roomId = static_cast<uint32_t>(n);
    ok = ok && put_text(rec->hid, at(5), "hid") && put_text(rec->ver, at(6), "ver") &&
         put_text(rec->vender, at(7), "vender") && put_text(rec->key, at(8), "key") &&
         put_text(rec->name, at(9), "name") && put_text(rec->noteName, at(11), "noteName");
    // A string extension is kept as-is, and any other JSON value is stored printed. An empty text
    // leaves devExt unchanged.
    if (ok && at(10)) {
        const std::string ext = cJSON_IsString(at(10)) ? std::string(at(10)->valuestring) : print(at(10));
        if (!ext.empty()) rec->devExt = std::make_shared<const std::string>(ext);
    }
    // f_register must lie between SERVER_UNREGISTER and SERVER_RELEASE as numbers.
    if (ok && at(12) && (ok = put_number(at(12), SERVER_UNREGISTER, SERVER_RELEASE, &n, "f_register")))
        rec->f_register = static_cast<register_flag_t>(n);
    return ok;
}

// Gives a UDP or central-control device back to the pool of unbound devices.
int release_device(const orvi_subdev_ptr &dev) {
    // The type is read before the record changes. The name is cleared and the register flag set to
    // released in one locked step. For UDP devices the macId is freed before the device-info
    // publish, and the reset command is sent after it. The function always returns 0.
    const dev_type_t type = type_of(dev);
    orvi_subdev_locked(dev, [](orvi_subdev_list_t &d) {
        d.name[0] = '\0';
        d.f_register = SERVER_RELEASE;
    });
    if (type == DEV_TYPE_UDP) release_macId(dev);
    event_sub_devinfo_publish(dev, 0);
    if (type == DEV_TYPE_UDP) subdev_udp_reset_command_send(dev);
    return 0;
}

// Removes a device from the registry (and from the lighting service).
int delete_device(const orvi_subdev_ptr &dev, const std::string &mac, bool post_removed) {
    // The type is read before deletion, because the record is gone afterwards. The lighting
    // service and the removal event are only told after the registry confirms the delete.
    const dev_type_t type = type_of(dev);
    if (product_delete_subdev_form_host(mac.c_str()) != 0) {
        ORVI_LOGW("delete failure\n");
        return -1;
    }
    ORVI_LOGI("delete success\n");
    if (type == DEV_TYPE_TOVRA) evt_peer::tovra_device_delete(mac.c_str());
    if (post_removed) orvi_event_post_text(ORVI_EVENT_DEVINFO_DELETE, mac);
    return 0;
}

// ---- Slow work, off the worker ---------------------------------------------------------

void *firmware_check_thread(void *) {
    // Publishes "fail" both when the check returns an error and when it succeeds with an empty
    // result.
    std::string result;
    const bool ok = evt_peer::firmware_check(&result) == 0 && !result.empty();
    event_type_1_publish("/checkRes", "updateHid", ok ? result.c_str() : "fail", -1, nullptr);
    return nullptr;
}

// Steps in order: clear the host's information, log the deletion, wait kSelfDeleteRebootDelayMs,
// publish "reset done", then reboot.
void *self_delete_thread(void *) {
    orvi_info_clear();
    orvi_record_log(kOperLog, "BeDelete", 8);
    orvi_port_sleep_ms(kSelfDeleteRebootDelayMs);
    event_host_publish("reset", "done", -1);
    orvi_reboot();
    return nullptr;
}

// The thread gets no argument. Returns false, with a log line, only when thread creation fails.
bool run_detached(void *(*fn)(void *), const char *name) {
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, fn, nullptr, name) != 0) {
        ORVI_LOGW("%s thread failed", name);
        return false;
    }
    return true;
}

// ---- Type 1: host settings ------------------------------------------------------------------

void apply_setting(const char *name, const cJSON *value) {
    // `value` is read both as a number (cast toward zero) and as a text (empty when not a string);
    // each setting uses the form it needs. Names that are not handled below, and values of the
    // wrong kind, are ignored without a log.
    long long n = 0;
    const bool number = cJSON_IsNumber(value);
    if (number) n = static_cast<long long>(value->valuedouble);
    const std::string text = cJSON_IsString(value) ? value->valuestring : "";
    // The "key" texts start pairing, clear the active status and drop the cloud link, enter
    // backup, or start a restore. Any other text is ignored.
    if (std::strcmp(name, "key") == 0) {
        if (text == "matching") {
            evt_matching_open();
        } else if (text == "reset") {
            // For "reset", active status 0 is set first and host status 2 posted, then the cloud
            // connection is dropped.
            product_set_active_status(0);
            orvi_event_post_value(ORVI_EVENT_HOST_STATUS, 2);
            evt_peer::cloud_disconnect();
        } else if (text == "backup") {
            evn_match_status_backup_enter();
            evt_peer::backup_start(2);
        } else if (text == "webRestore") {
            evt_peer::sd_restore_start(2, 1);
            evn_match_status_backup_enter();
        }
    } else if (std::strcmp(name, "active") == 0 && number) {
        // Any number other than 1 counts as inactive. The status is uploaded even when the value
        // did not change.
        const int32_t active = n == 1 ? 1 : 0;
        if (active != product_get_active_status()) product_set_active_status(active);
        orvi_host_status_upload_mqtt();
    } else if (std::strcmp(name, "connect") == 0 && number) {
        // Only 1 and 0 act. A connect of 1 also posts a connection upload before the host-net flag
        // is set.
        if (n == 1) {
            orvi_event_post_ctx(ORVI_EVENT_CONNECT_UPLOAD, nullptr, 0);
            evt_peer::set_host_net(1);
        } else if (n == 0) {
            evt_peer::set_host_net(0);
        }
    } else if (std::strcmp(name, "scenelock") == 0 && number) {
        // Only honoured once the standby flag has reached 2 or more; otherwise the setting is
        // dropped without a log.
        if (orvi_get_standby_flag() >= 2) {
            uds_scene_lock_set(static_cast<int>(n));
            orvi_host_status_upload_mqtt();
        }
    } else if (std::strcmp(name, "standby") == 0 && number && n != 2) {
        // The flag only moves upward. From below 1, n = 1 sets it to 1. From a positive flag, only
        // a larger n is taken: flag 1 and n = 3 gives 3, while flag 3 and n = 1 leaves 3. The
        // INT_MAX bound keeps the cast exact.
        const int flag = orvi_get_standby_flag();
        if (flag < 1 && n == 1) {
            orvi_set_standby_flag(1);
        } else if (flag > 0 && flag < n && n <= INT_MAX) {
            orvi_set_standby_flag(static_cast<int>(n));
        }
    } else if (std::strcmp(name, "type") == 0 && text == "updateHid") {
        // An HTTPS round trip: never on the worker.
        run_detached(firmware_check_thread, "evt_firmware_check");
    } else if (std::strcmp(name, "BindResult") == 0 && number) {
        // BindResult is stored and then the host status is uploaded.
        uds_bind_result_set(static_cast<int>(n));
        orvi_host_status_upload_mqtt();
    } else if (std::strcmp(name, "opToken") == 0) {
        // The raw JSON value is handed over whatever its kind, then the host status is uploaded.
        uds_gateway_tokens_set(value);
        orvi_host_status_upload_mqtt();
    }
}

// ---- Rooms -------------------------------------------------------------------------------------

int room_list_handle(const cJSON *plain) {
    // Invalid rooms are logged and skipped rather than failing the list. At most ORVI_ROOM_MAX
    // rooms are taken, and the append runs even when none survived.
    const cJSON *list = member(plain, "roomList");
    if (!cJSON_IsArray(list)) {
        ORVI_LOGW("roomList is not an array");
        return -1;
    }
    std::vector<dev_roomlist_t> rooms;
    const cJSON *e;
    cJSON_ArrayForEach(e, list) {
        // Entries past ORVI_ROOM_MAX are not inspected.
        if (rooms.size() >= ORVI_ROOM_MAX) break;
        long long id = 0, sid = 0;
        const std::string name = str_member(e, "name");
        // Both "id" and "sId" must be whole numbers, with sId in 0..255, and "name" must be a
        // string.
        if (!int_member(e, "id", 0, UINT32_MAX, &id) || !int_member(e, "sId", 0, 255, &sid) ||
            !cJSON_IsString(member(e, "name"))) {
            ORVI_LOGW("jid or jsId or jname is NULL \n");
            continue;
        }
        dev_roomlist_t r{};
        r.id = static_cast<uint32_t>(id);
        r.sId = static_cast<uint32_t>(sid);
        // A name that does not fit the fixed field skips the room instead of truncating it.
        if (!orvi_field_set(r.name, name)) {
            ORVI_LOGW("room %u: name longer than %zu characters, skipped", r.id, sizeof r.name - 1);
            continue;
        }
        rooms.push_back(r);
    }
    product_roomlist_append(rooms.data(), static_cast<int>(rooms.size()), true);
    return 0;
}

// Adds (operType 1) or deletes (2) the two default scenes of `room` on a UDP device.
void room_default_scenes(const orvi_subdev_ptr &dev, uint32_t room, int oper) {
    // Room 0 carries no default scenes, so nothing is added or deleted for it.
    if (room == 0) return;
    if (room > kSceneRoomMax) {
        ORVI_LOGW("room %u is beyond %u: it cannot carry default scenes", room, kSceneRoomMax);
        return;
    }
    // The scene id is room << 16 plus 1 (power on) or 2 (power off). Room 3 gives 0x30001 and
    // 0x30002. The kSceneRoomMax bound keeps 0x7FFF0002 within INT32_MAX.
    const int base = static_cast<int>(room) << 16;
    // A delete (operType 2) sends no command text.
    orvi_udpdev_set_scene(dev, 0, base + 1, oper, oper == 2 ? nullptr : "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}",
                          nullptr);
    orvi_udpdev_set_scene(dev, 0, base + 2, oper, oper == 2 ? nullptr : "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[0]}",
                          nullptr);
}

int room_change(const char *topic, const orvi_subdev_ptr &dev, uint32_t room) {
    // The MAC is copied first because the lighting-service call below needs it as text.
    const std::string mac(orvi_field_view(dev->mac));
    uint32_t old = 0;
    dev_type_t type = DEV_TYPE_NONE;
    // The old room and the type are read, and the new room written, in one locked step, so a
    // concurrent change cannot slip between read and write.
    orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) {
        old = d.roomId;
        type = d.dev_type;
        d.roomId = room;
    });
    // Default scenes move only on a real change: the old room's pair is deleted before the new
    // room's pair is added.
    if (old != room && type == DEV_TYPE_UDP) {
        room_default_scenes(dev, old, 2);
        room_default_scenes(dev, room, 1);
    }
    if (old != room && type == DEV_TYPE_TOVRA) evt_peer::tovra_room_set(mac.c_str(), room);
    // Only "room/set..." and "/notice" callers publish the device info, and they publish even when
    // the room did not change.
    if (starts_with(topic, "room/set") || starts_with(topic, "/notice")) event_sub_devinfo_publish(dev, 0);
    return 0;
}

// ---- Type 7 ------------------------------------------------------------------------------------

int devinfo_http(const char *topic, const cJSON *p, const cJSON *plain) {
    // A topic's first level names the device the record belongs under: either the home MAC or a
    // parent device.
    const std::string topic_mac = topic_level(topic, 1);
    orvi_subdev_list_t rec;
    // "devInfoHttp" infolists carry dev_type at position 3.
    if (!fill_from_infolist(member(plain, "infolist"), true, &rec)) return -1;
    // Only the presence of "pairMode" matters, not its value.
    if (member(plain, "pairMode")) rec.f_register = SERVER_REGISTERED;  // a mini-app registration
    const std::string home = product_get_mac_str();
    // The host announces a sub-subdevice under the home MAC too, naming its
    // parent in the payload "mac": read back, it goes under that parent.
    std::string parent_mac = topic_mac;
    // Under the home MAC, the payload "mac" chooses the parent. It must differ from both the home
    // MAC and the child's own MAC, and it must be registered; otherwise the record is stored at
    // the top level.
    if (topic_mac == home && !home.empty()) {
        const std::string named = str_member(p, "mac");
        parent_mac = named != home && named != rec.mac && exact_record(named) ? named : "";
    }
    // An empty parent here covers both the home-MAC case without a usable parent and a topic whose
    // first level is missing.
    if (parent_mac.empty()) {
        if (product_add_subdev_to_host(&rec)) {
            ORVI_LOGI("%s registered from %s", rec.mac, topic);
            return 0;
        }
        ORVI_LOGW("%s: the registry refused the record", rec.mac);
        return -1;
    }
    // The parent is looked up exactly, so a topic naming an unknown MAC is refused rather than
    // being filed under another record.
    orvi_subdev_ptr parent = exact_record(parent_mac);
    if (!parent) {
        ORVI_LOGW("This device does not belong to the devices under this home host.\n");
        return -1;
    }
    // The registry names the parent by the MAC of the record handed in.
    orvi_subdev_list_t parent_copy;
    // Only the field part of the record is copied from a locked snapshot. That is all the registry
    // call needs to find the parent.
    static_cast<orvi_subdev_fields_t &>(parent_copy) = orvi_subdev_snapshot(parent);
    if (!product_add_subsubdev_to_host(&parent_copy, &rec)) return -1;
    ORVI_LOGI("%s registered under %s from %s", rec.mac, parent_mac.c_str(), topic);
    return 0;
}

// A plaintext object is logged and ignored with success. Other payloads delete the device whose
// MAC is the topic's level 2.
int devinfo_delete(const char *topic, const cJSON *plain) {
    if (cJSON_IsObject(plain)) {
        ORVI_LOGI("host send delete data,ignore\n");
        return 0;
    }
    const std::string mac = topic_level(topic, 2);
    orvi_subdev_ptr dev = exact_record(mac);
    if (!dev) {
        ORVI_LOGW("%s: not registered", mac.c_str());
        return -1;
    }
    // UDP devices are released back to the unbound pool. Other types are deleted without posting a
    // removal event.
    if (type_of(dev) == DEV_TYPE_UDP) return release_device(dev);
    return delete_device(dev, mac, false);
}

// Gateway-info lists carry no dev_type. That record is only echoed back as a sync acknowledgement
// and never stored.
int op_devices_update(const cJSON *plain, bool gateway_info) {
    orvi_subdev_list_t rec;
    if (!fill_from_infolist(member(plain, "infolist"), !gateway_info, &rec)) return -1;
    if (gateway_info) {
        orvi_subdev_ptr tmp = std::make_shared<orvi_subdev_list_t>(rec);
        return event_syncAckHttp_devListPush_publish(tmp, 1);
    }
    // Reserves the device's macId so it is not handed to another device.
    if (rec.macId > 0) macId_set(rec.macId);
    product_subdev_type_adapter(&rec);
    rec.f_register = SERVER_REGISTERED;
    // Gateways and their devices are marked online when stored. They are the only records that
    // also get the extra op-devices publish.
    const bool gw = rec.dev_type == DEV_TYPE_OPGATEWAY || rec.dev_type == DEV_TYPE_OPDEV;
    if (gw) rec.online = 1;
    // The registry may refuse the record. Only the stored record it returns is published.
    orvi_subdev_ptr stored = product_add_subdev_to_host(&rec);
    if (!stored) {
        ORVI_LOGW("%s: the registry refused the record", rec.mac);
        return -1;
    }
    event_sub_devinfo_publish(stored, 1);
    if (gw) event_opDevices_info_publish(nullptr, stored, rec.dev_type, 1);
    return 0;
}

// ---- "/notice" removal -----------------------------------------------------------------------

int notice_removal(int action, const cJSON *detail) {
    // The MAC is taken from the notice's "detail" object, which the caller has already checked is
    // present.
    const std::string mac = str_member(detail, "mac");
    if (mac.empty() || mac.size() > 16) {
        ORVI_LOGW("notice: detail carries no usable \"mac\"");
        return -1;
    }
    // A notice naming this host itself, by host MAC or home MAC, starts the detached
    // factory-reset-and-reboot thread. Success means only that the thread started.
    if (mac == product_get_host_mac_str() || mac == product_get_mac_str()) {
        ORVI_LOGW("this host was removed from its home: factory reset and reboot");
        return run_detached(self_delete_thread, "evt_self_delete") ? 0 : -1;
    }
    // Timers for the MAC are cleared before the registry check, so they go even when the device is
    // not registered.
    evt_peer::timers_clear(mac.c_str());
    orvi_subdev_ptr dev = exact_record(mac);
    if (!dev) {
        ORVI_LOGW("%s: not registered", mac.c_str());
        return -1;
    }
    const dev_type_t type = type_of(dev);
    // Action 1 releases UDP and central-control devices. Any other case, action 2 or other types,
    // deletes the record and posts the removal event.
    if (action == 1 && (type == DEV_TYPE_UDP || type == DEV_TYPE_CENTCTRL)) return release_device(dev);
    return delete_device(dev, mac, true);
}

int notice_room(const cJSON *detail) {
    // The room change sits one level deeper, in detail.detail.
    const cJSON *inner = member(detail, "detail");
    const std::string mac = str_member(inner, "mac");
    long long room = 0;
    if (mac.empty() || !int_member(inner, "roomId", 0, UINT32_MAX, &room)) {
        ORVI_LOGW("notice: room change without \"mac\" or a valid \"roomId\"");
        return -1;
    }
    orvi_subdev_ptr dev = exact_record(mac);
    if (!dev) {
        ORVI_LOGW("%s: not registered", mac.c_str());
        return -1;
    }
    // A payload roomId equal to the stored room ends the handling with success and no publish.
    if (orvi_subdev_snapshot(dev).roomId == room) return 0;
    // The payload's room id is translated through the room list. A negative result means the room
    // is not listed. The translated value is what gets stored and sent to the device.
    const int sid = roomId_to_sId(static_cast<uint32_t>(room));
    if (sid < 0) {
        ORVI_LOGW("room %lld is not in the room list", room);
        return -1;
    }
    room_change("/notice", dev, static_cast<uint32_t>(sid));
    // UDP devices are also told their new room directly.
    if (type_of(dev) == DEV_TYPE_UDP) orvi_udpdev_set_roomId(dev, static_cast<unsigned>(sid));
    return 0;
}

}  // namespace

// ---- Request injection ---------------------------------------------------------------------

int evt_request_inject(const cJSON *body, connect_type_t conn, const char *mac) {
    // The body is printed and queued as text for the request parser. An empty print result fails
    // at once.
    const std::string text = print(body);
    if (text.empty()) return -1;
    ORVI_LOGI("%s", text.c_str());
    request_type_t req;
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = text;
    // fd -1 marks a request that came from no socket; the connection type alone says which channel
    // it arrived on.
    req.sockinfo.fd = -1;
    req.sockinfo.type = conn;
    // The MAC is attached as context only when it is non-empty, at most 16 characters, and known
    // to the registry.
    if (mac && mac[0] && std::strlen(mac) <= 16 && product_get_subdev_form_host(mac)) {
        req.ctx.has_text = true;
        req.ctx.text = mac;
    }
    if (orvi_transport_deliver(req) != 0) {
        ORVI_LOGW("orvi_request_queue_send is fail!\n");
        return -1;
    }
    return 0;
}

namespace {
// Only exact "/online" or "mqtt/ctrl" count as MQTT, and any "Timer/set..." topic counts as the
// local socket. Everything else is injected with no connection type.
connect_type_t inject_channel(const char *topic) {
    if (std::strcmp(topic, "/online") == 0 || std::strcmp(topic, "mqtt/ctrl") == 0) return SOCKET_CONNECT_TYPE_MQTT;
    if (starts_with(topic, "Timer/set")) return SOCKET_CONNECT_TYPE_UDS;
    return SOCKET_CONNECT_TYPE_NONE;
}

// A "sub" member takes precedence over "mac" when naming the device.
std::string sub_or_mac(const cJSON *p) {
    const std::string sub = str_member(p, "sub");
    return sub.empty() ? str_member(p, "mac") : sub;
}

// Used by the status and request handlers. The payload itself, not its plaintext, is injected.
int dev_status_handle(const char *topic, const cJSON *p) {
    return evt_request_inject(p, inject_channel(topic), sub_or_mac(p).c_str());
}
}  // namespace

// ---- Pairing -------------------------------------------------------------------------------------

void evt_matching_open(void) {
    // Status 0, 3 or 4 becomes 3, and any other status becomes 2. For example, 1 gives 2 and 4
    // gives 3. BLE advertising then starts, and the timeout timer is created.
    const uint8_t s = product_get_match_status();
    product_set_match_status(s != 0 && s != 3 && s != 4 ? 2 : 3);
    evt_peer::ble_advertise(1);
    matching_timeout_timer_create();
}

// Only an open pairing (status 2 or 3) can succeed; any other status ignores the call. The timeout
// timer is deleted after the success is published.
void evt_matching_success(void) {
    const uint8_t s = product_get_match_status();
    if (s != 2 && s != 3) return;
    product_set_match_status(1);
    event_host_publish("matching", "success", -1);
    matching_timeout_timer_delete();
}

// ---- Handlers --------------------------------------------------------------------------------------

int evnt_handler_cb_envType1(const char *, cJSON *p) {
    // "cols" and "dat" are parallel arrays of setting names and values; for example,
    // ["active","key"] with [1,"matching"]. Unequal lengths refuse the whole event.
    const cJSON *plain = plaintext_of(p);
    if (!plain) return -1;
    const cJSON *cols = member(plain, "cols");
    const cJSON *dat = member(plain, "dat");
    if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
        ORVI_LOGW("cols_json or dat_json is NULL!");
        return -1;
    }
    if (cJSON_GetArraySize(cols) != cJSON_GetArraySize(dat)) {
        ORVI_LOGW("cols_num and dat_num are not equal!");
        return -1;
    }
    // Entries whose name is not a string are skipped. The rest are applied in array order.
    for (int i = 0; i < cJSON_GetArraySize(cols); ++i) {
        const cJSON *name = cJSON_GetArrayItem(cols, i);
        if (cJSON_IsString(name)) apply_setting(name->valuestring, cJSON_GetArrayItem(dat, i));
    }
    return 0;
}

// Dispatch is by topic prefix, and the first match wins. An unknown topic returns -1.
int evnt_handler_cb_envType0(const char *topic, cJSON *p) {
    const cJSON *plain = plaintext_of(p);
    if (!plain) return -1;
    if (starts_with(topic, "roomInfoHttp")) return room_list_handle(plain);
    if (starts_with(topic, "checkDevHttp")) return orvi_dev_checking_handle(plain, nullptr);
    if (starts_with(topic, "syncPersistentHttp")) return orvi_syncPersistent_handle(plain, nullptr);
    if (starts_with(topic, "restore/cloud/touch")) return orvi_cloudbackup_handle(plain, nullptr);
    if (starts_with(topic, "host/info/request")) return evt_peer::host_info_publish();
    return -1;
}

// Both lists must be present as arrays, even if empty.
int evnt_handler_cb_envType4(const char *, cJSON *p) {
    const cJSON *plain = plaintext_of(p);
    if (!plain) return -1;
    const cJSON *offline = member(plain, "offlineSub");
    const cJSON *online = member(plain, "onlineSub");
    if (!cJSON_IsArray(offline) || !cJSON_IsArray(online)) {
        ORVI_LOGW("offlineSub or onlineSub is NULL");
        return -1;
    }
    // The registry's type is taken first. A MAC only on a bus line gets its type from the linking
    // list. Otherwise the result is 0.
    auto type_of_mac = [](const char *mac, const orvi_subdev_ptr &dev) {
        if (dev) return static_cast<int>(type_of(dev));
        orvi_subdev_info_t info{};
        return product_linkinglist_dev_get(mac, 0, 1, &info) ? static_cast<int>(info.dev_type) : 0;
    };
    // A MAC neither registered nor on a line has nothing to go on or off
    // line: lists of strangers (a sibling gone wrong, a flood of them) cost
    // one line and no upload, not a line per MAC.
    size_t known = 0, strangers = 0;
    const cJSON *m;
    cJSON_ArrayForEach(m, offline) {
        // Non-string entries and MACs longer than 16 characters are skipped without being counted.
        if (!cJSON_IsString(m) || std::strlen(m->valuestring) > 16) continue;
        orvi_subdev_ptr dev = product_get_subdev_form_host(m->valuestring);
        const int type = type_of_mac(m->valuestring, dev);
        if (!dev && type == DEV_TYPE_NONE) {
            ++strangers;
            continue;
        }
        ++known;
        orvi_subdev_locked(dev, [](orvi_subdev_list_t &d) { d.online = 0; });
        // The line record is marked offline with the type found above.
        if (product_linkinglist_linedev_offline(m->valuestring, type) == 0)
            ORVI_LOGI("delete success\n");
        else
            ORVI_LOGW("delete failure\n");
    }
    // The online list is handled the same way as the offline one, after it, so a MAC in both lists
    // ends up online.
    cJSON_ArrayForEach(m, online) {
        if (!cJSON_IsString(m) || std::strlen(m->valuestring) > 16) continue;
        orvi_subdev_ptr dev = product_get_subdev_form_host(m->valuestring);
        const int type = type_of_mac(m->valuestring, dev);
        if (!dev && type == DEV_TYPE_NONE) {
            ++strangers;
            continue;
        }
        ++known;
        orvi_subdev_locked(dev, [](orvi_subdev_list_t &d) { d.online = 1; });
        product_linkinglist_linedev_online(m->valuestring, type);
    }
    if (strangers) ORVI_LOGI("online lists: %zu MACs the host does not know, ignored", strangers);
    // One delayed connection upload covers the whole event, and it is only scheduled when some MAC
    // was known.
    if (known) orvi_connect_upload_delay();
    return 0;
}

// "opt" and "p" are parallel arrays. Only an "opt" of "pair" with "p" "success" acts, and every
// other pair is ignored.
int evnt_handler_cb_envType5(const char *, cJSON *p) {
    const cJSON *plain = plaintext_of(p);
    if (!plain) return -1;
    const cJSON *opt = member(plain, "opt");
    const cJSON *val = member(plain, "p");
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(val) || cJSON_GetArraySize(opt) != cJSON_GetArraySize(val)) {
        ORVI_LOGW("opt_json or p_json is NULL, or their sizes differ!");
        return -1;
    }
    for (int i = 0; i < cJSON_GetArraySize(opt); ++i) {
        const cJSON *name = cJSON_GetArrayItem(opt, i);
        const cJSON *v = cJSON_GetArrayItem(val, i);
        if (cJSON_IsString(name) && std::strcmp(name->valuestring, "pair") == 0 && cJSON_IsString(v) &&
            std::strcmp(v->valuestring, "success") == 0)
            evt_matching_success();
    }
    return 0;
}

// Both gateway topics share the infolist parser: "opGateway/info" lists omit dev_type, while
// "opDevices/update" lists carry it.
int evnt_handler_cb_envType7(const char *topic, cJSON *p) {
    const cJSON *plain = plaintext_of(p);
    if (!plain) return -1;
    if (starts_with(topic, "opGateway/info")) return op_devices_update(plain, true);
    if (starts_with(topic, "opDevices/update")) return op_devices_update(plain, false);
    if (starts_with(topic, "devInfoHttp")) return devinfo_http(topic, p, plain);
    if (starts_with(topic, "delDevInfoHttp")) return devinfo_delete(topic, plain);
    return -1;
}

// Only "/fakeStatus" topics are checked against the home MAC, at level 2.
int evnt_handler_cb_jsonStatus(const char *topic, cJSON *p) {
    if (starts_with(topic, "/fakeStatus") && !names_current_home(topic, 2)) return -1;
    const std::string mac = str_member(p, "mac");
    const std::string mid = str_member(p, "mid");
    if (mac.empty() || mac.size() > 16) {
        ORVI_LOGW("status without a usable \"mac\"");
        return -1;
    }
    // A missing "mid" is looked up as an empty text.
    int type = product_get_subdev_type_by_config(mid.c_str());
    // A model the configuration does not know keeps the type it was registered with.
    if (type == DEV_TYPE_NONE) {
        if (orvi_subdev_ptr dev = exact_record(mac)) type = type_of(dev);
    }
    bool added = false;
    // CAN devices, and 485 or MJ-gateway devices, are added to their bus line list only if absent.
    // The MJ gateway goes into the 485 list.
    if (type == DEV_TYPE_CAN && !product_linkinglist_dev_get(mac.c_str(), DEV_TYPE_CAN, 0, nullptr)) {
        added = product_linkinglist_candev_add(mac.c_str(), mid.c_str()) == 0;
    } else if ((type == DEV_TYPE_485 || type == DEV_TYPE_MJGATEWAY) &&
               !product_linkinglist_dev_get(mac.c_str(), DEV_TYPE_485, 0, nullptr)) {
        added = product_linkinglist_485dev_add(mac.c_str(), mid.c_str()) == 0;
    }
    // After a new line entry, the device info is published when no sync type is set or when it
    // matches this type, and an online sync is scheduled 5000 ms later.
    if (added) {
        const dev_type_t sync = product_get_sync_persistent_type();
        orvi_subdev_info_t info{};
        if ((sync == DEV_TYPE_NONE || static_cast<int>(sync) == type) &&
            product_linkinglist_dev_get(mac.c_str(), 0, 1, &info))
            event_syncAckHttp_subdev_info_publish(&info, 1);
        sub_dev_online_sync_delay(5000, type);
    }
    // UDP statuses stop here with success and are not injected as requests.
    if (type == DEV_TYPE_UDP) return 0;
    return dev_status_handle(topic, p);
}

// The plaintext, not the whole payload, is injected over the local socket. "sub" or "mac" still
// comes from the outer payload.
int evnt_handler_cb_frames(const char *topic, cJSON *p) {
    const cJSON *plain = plaintext_of(p);
    if (!plain) return -1;
    return evt_request_inject(plain, SOCKET_CONNECT_TYPE_UDS, sub_or_mac(p).c_str());
}

// Only UDP and Wi-Fi devices get the request injected. Any other registered type returns success
// untouched.
int evnt_handler_cb_jsonReq(const char *topic, cJSON *p) {
    orvi_subdev_ptr dev = product_get_subdev_form_host(sub_or_mac(p).c_str());
    if (!dev) {
        ORVI_LOGW("dev is NULL\n");
        return -1;
    }
    const dev_type_t type = type_of(dev);
    if (type != DEV_TYPE_UDP && type != DEV_TYPE_WIFI) return 0;
    return dev_status_handle(topic, p);
}

// Only UDP devices get binary statuses injected. Other types return success.
int evnt_handler_cb_binStatus(const char *topic, cJSON *p) {
    orvi_subdev_ptr dev = product_get_subdev_form_host(sub_or_mac(p).c_str());
    if (!dev) {
        ORVI_LOGW("dev is NULL\n");
        return -1;
    }
    if (type_of(dev) != DEV_TYPE_UDP) return 0;
    return dev_status_handle(topic, p);
}

// The MAC is the topic's last level and must be 12 to 16 characters. Unknown and non-UDP devices
// return success without touching the retry list.
int evnt_handler_cb_jsonResp(const char *topic, cJSON *p) {
    const char *last = std::strrchr(topic, '/');
    const std::string mac = last ? last + 1 : "";
    if (mac.size() < 12 || mac.size() > 16) {
        ORVI_LOGW("mac extra fail , length isn't between 12 and 16 , %s\n", topic);
        return -1;
    }
    orvi_subdev_ptr dev = product_get_subdev_form_host(mac.c_str());
    if (!dev || type_of(dev) != DEV_TYPE_UDP) return 0;
    long long r = 200;
    // A missing or non-whole "r" keeps the preset 200, so the response counts as success. Any
    // other value marks the retried command as failed.
    int_member(p, "r", INT_MIN, INT_MAX, &r);
    return bincmd_res_handle(&binCmd_Retry_List, mac.c_str(), r == 200 ? 1 : 0);
}

// Scene-link broadcasts pass only their plaintext on.
int evnt_handler_cb_linkBroc(const char *, cJSON *p) {
    const cJSON *plain = plaintext_of(p);
    if (!plain) return -1;
    return evt_peer::scene_touch_status(plain);
}

// Scene broadcasts pass their whole payload on.
int evnt_handler_cb_sceneBroc(const char *, cJSON *p) {
    return evt_peer::scene_touch_status(p);
}

// "plaintext" here is an array of event names for the sub-subdevice "sub" under the parent "mac".
int evnt_handler_cb_envPersist(const char *, cJSON *p) {
    const cJSON *plain = member(p, "plaintext");
    const std::string parent_mac = str_member(p, "mac");
    const std::string sub = str_member(p, "sub");
    if (!cJSON_IsArray(plain) || sub.empty()) {
        ORVI_LOGW("plaintext_json or sub_json is null");
        return -1;
    }
    orvi_subdev_ptr parent = exact_record(parent_mac);
    // The child is only looked up under an exactly matching parent.
    orvi_subdev_ptr child = parent ? product_get_subsubdev_form_host(parent_mac.c_str(), sub.c_str()) : nullptr;
    if (!child) {
        ORVI_LOGW("%s under %s: no such sub-subdevice", sub.c_str(), parent_mac.c_str());
        return -1;
    }
    // A child that already has events keeps them, and the whole new list is ignored.
    if (!orvi_subdev_snapshot(child).event_list.empty()) {
        ORVI_LOGI("ignore [store4massage] duplicate subscriptions\n");
        return 0;
    }
    const cJSON *e;
    cJSON_ArrayForEach(e, plain) {
        // Non-string entries are skipped.
        if (cJSON_IsString(e)) product_subsubdev_event_insert(parent, child, e->valuestring, 0);
    }
    return 0;
}

// The topic must name the current home at level 1. Any negative reload result becomes -1.
int evnt_handler_cb_timeInfo(const char *topic, cJSON *p) {
    if (!names_current_home(topic, 1)) return -1;
    return timer_app_list_reload(&timer_app_list, p) < 0 ? -1 : 0;
}

// The raw "roomid" is stored as given, with no room-list translation, unlike the "/notice" path.
int env_device_room_set_handle(const char *topic, const cJSON *p) {
    const std::string mac = str_member(p, "subMac");
    long long room = 0;
    if (!int_member(p, "roomid", 0, UINT32_MAX, &room)) {
        ORVI_LOGW("room set: \"roomid\" is not a room id");
        return -1;
    }
    orvi_subdev_ptr dev = exact_record(mac);
    if (!dev) {
        ORVI_LOGW("%s: not registered", mac.c_str());
        return -1;
    }
    return room_change(topic, dev, static_cast<uint32_t>(room));
}

int evnt_handler_cb_roomSet(const char *topic, cJSON *p) {
    return env_device_room_set_handle(topic, p);
}

// "mac" must be the home MAC. An unknown or non-UDP "subMac" then returns success before "type"
// and "subSceneID" are checked.
int evnt_handler_cb_sceneSet(const char *, cJSON *p) {
    const std::string home = product_get_mac_str();
    if (home.empty() || str_member(p, "mac") != home) {
        ORVI_LOGW("scene set: \"mac\" is not the home MAC");
        return -1;
    }
    orvi_subdev_ptr dev = exact_record(str_member(p, "subMac"));
    if (!dev || type_of(dev) != DEV_TYPE_UDP) return 0;
    long long type = 0, scene = 0;
    if (!int_member(p, "type", 0, INT_MAX, &type) || !int_member(p, "subSceneID", 0, INT_MAX, &scene)) {
        ORVI_LOGW("scene set: \"type\" or \"subSceneID\" missing");
        return -1;
    }
    const cJSON *cmd = member(p, "cmd");
    // "cmd" and "reqId" are taken as text when strings and printed otherwise. A missing member
    // becomes null in the call.
    const std::string cmd_text = cJSON_IsString(cmd) ? std::string(cmd->valuestring) : (cmd ? print(cmd) : "");
    const cJSON *req = member(p, "reqId");
    const std::string req_text = cJSON_IsString(req) ? std::string(req->valuestring) : (req ? print(req) : "");
    const int rc = orvi_udpdev_set_scene(dev, 0, static_cast<int>(scene), static_cast<int>(type),
                                         cmd_text.empty() ? nullptr : cmd_text.c_str(),
                                         req_text.empty() ? nullptr : req_text.c_str());
    // When the scene call fails and a reqId came in, a {"reqId":...} text is stored as the
    // device's binCmd and a scene response is published. The scene call's own result is still
    // returned.
    if (rc != 0 && req) {
        json_ptr stored(cJSON_CreateObject());
        if (!stored) ORVI_NO_MEM(sizeof(cJSON));
        cJSON_AddItemToObject(stored.get(), "reqId", cJSON_Duplicate(req, 1));
        std::string text = print(stored.get());
        // A text of 1024 characters or more is not stored or published. Below that, the
        // zero-filled 1024-byte buffer always keeps a terminator.
        if (text.size() < 1024) {
            auto buf = std::make_shared<std::vector<char>>(1024, '\0');
            std::memcpy(buf->data(), text.data(), text.size());
            // A new buffer replaces the old one under the lock, so readers keep the buffer they
            // already hold.
            orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) { d.binCmd = buf; });
            event_scene_rsp_publish(dev, 1);
        }
    }
    return rc;
}

// Answers every plug-in update event with result 200.
int evnt_handler_cb_soUpdate(const char *, cJSON *) {
    return event_soUpdateRes_publish(200);
}

// The topic must name the home at level 2. The MAC comes from the payload, or else from topic
// level 3.
int evnt_handler_cb_hb(const char *topic, cJSON *p) {
    if (!names_current_home(topic, 2)) return -1;
    std::string mac = str_member(p, "mac");
    if (mac.empty()) mac = topic_level(topic, 3);
    orvi_subdev_ptr dev = exact_record(mac);
    if (!dev) {
        ORVI_LOGW("heartbeat of '%.16s', which is not registered", mac.c_str());
        return -1;
    }
    const dev_type_t type = type_of(dev);
    // Only UDP and central-control devices send heartbeats that count.
    if (type != DEV_TYPE_UDP && type != DEV_TYPE_CENTCTRL) {
        ORVI_LOGW("heartbeat of '%s', which is neither a UDP nor a central-control device", mac.c_str());
        return -1;
    }
    long long rssi = 0;
    // "RSSI" is taken from the top level first, then from inside "plaintext". When neither holds a
    // whole number, the stored RSSI is kept.
    const bool has_rssi = int_member(p, "RSSI", INT_MIN, INT_MAX, &rssi) ||
                          int_member(member(p, "plaintext"), "RSSI", INT_MIN, INT_MAX, &rssi);
    const unsigned long now = static_cast<unsigned long>(orvi_get_ticks());
    // The heartbeat time and RSSI are written in one locked step.
    orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) {
        d.hb_ticks = now;
        if (has_rssi) d.RSSI = static_cast<int>(rssi);
    });
    return event_hbok_publish(dev);
}

// Type 1 reloads the room list whatever the action. Other non-zero types are ignored. Type 0 maps
// action 1 or 2 to removal and action 0 to a room change; any other action is ignored.
int evnt_handler_cb_notive(const char *, cJSON *p) {
    long long type = 0, action = 0;
    const cJSON *detail = member(p, "detail");
    if (!int_member(p, "type", INT_MIN, INT_MAX, &type) || !int_member(p, "action", INT_MIN, INT_MAX, &action) ||
        !detail) {
        ORVI_LOGW("type or action or detail is NULL");
        return -1;
    }
    if (type == 1) return evt_peer::roomlist_reload();
    if (type != 0) return 0;
    if (action == 1 || action == 2) return notice_removal(static_cast<int>(action), detail);
    if (action == 0) return notice_room(detail);
    return 0;
}

int evnt_handler_cb_BindRsp(const char *topic, cJSON *p) {
    // "scene/unbind/resp..." topics go to the unbind answer, and every other topic is taken as a
    // bind answer.
    if (starts_with(topic, "scene/unbind/resp")) return evt_peer::scene_unbind_rsp(p);
    return evt_peer::scene_bind_rsp(p);
}

// Each setting applies only when present and within range. The restart time is all-or-nothing:
// month 0..12, day 0..31, hour 0..23, minute 0..59 and a non-negative interval must all be valid,
// or none is stored.
int evnt_handler_cb_appInfo(const char *, cJSON *p) {
    const cJSON *plain = plaintext_of(p);
    if (!plain) return -1;
    long long n = 0;
    const cJSON *backup = member(plain, "cloudBackup");
    if (backup && int_member(backup, "cloud_backup_sw", 0, 1, &n)) product_set_cloud_backup_sw(static_cast<int>(n));
    const cJSON *restart = member(plain, "restart");
    if (!restart) return 0;
    if (int_member(restart, "restart_timer_sw", 0, 1, &n)) product_set_restart_sw(static_cast<int>(n));
    const cJSON *info = member(restart, "restart_timer_info");
    long long month = 0, day = 0, hour = 0, minute = 0, interval = 0;
    if (int_member(info, "restart_month", 0, 12, &month) && int_member(info, "restart_day", 0, 31, &day) &&
        int_member(info, "restart_hour", 0, 23, &hour) && int_member(info, "restart_min", 0, 59, &minute) &&
        int_member(info, "restart_interval", 0, INT_MAX, &interval)) {
        product_set_restart_time("month", static_cast<int>(month));
        product_set_restart_time("day", static_cast<int>(day));
        product_set_restart_time("hour", static_cast<int>(hour));
        product_set_restart_time("minutes", static_cast<int>(minute));
        product_set_restart_interval(static_cast<int>(interval));
    }
    return 0;
}

// The restore plaintext goes to the same cloud-backup handler as "restore/cloud/touch".
int evnt_handler_cb_mAppResore(const char *, cJSON *p) {
    const cJSON *plain = plaintext_of(p);
    if (!plain) return -1;
    return orvi_cloudbackup_handle(plain, nullptr);
}

// The request's content is ignored; the host information is published in reply.
int evnt_handler_cb_mAppRequest(const char *, cJSON *) {
    return evt_peer::host_info_publish();
}
