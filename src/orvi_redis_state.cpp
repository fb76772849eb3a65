#include "orvi_redis_state.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvi_event_post.h"
#include "orvi_false_status.h"
#include "orvi_field.h"
#include "orvi_json.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_redis_link.h"

using orvi_json::int_in;
using orvi_json::json_ptr;
using orvi_json::str_of;

namespace {

// The store's port; tests and benchmarks point the host at a store of their own.
std::atomic<int> g_port{ORVI_REDIS_PORT};

// What one room or scene operation works with: the script and its own
// connection, closed when the operation ends.
struct store_session {
    std::string script;
    orvi_redis_ptr c;
};

bool open_store(store_session &s) {
    if (!read_lua_file(ORVI_REDIS_SCRIPT, s.script)) {
        ORVI_LOGW("script is null\n");
        return false;
    }
    s.c = connect_local_redis_service(ORVI_REDIS_SERVER, g_port.load());
    if (!s.c) {
        ORVI_LOGW("redis_handle is null\n");
        return false;
    }
    return true;
}

// ---- Rooms ----

// The name cut to the field, never in the middle of a character: the app
// shows it, and half a character would make the whole list unreadable.
void set_room_name(char (&dst)[sizeof(dev_roomlist_t::name)], const char *name) {
    size_t n = strlen(name);
    if (n >= sizeof dst) {
        n = sizeof dst - 1;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
    }
    orvi_field_set(dst, std::string_view(name, n));
}

// ---- Scene touch ----

// Models whose keys are devices of their own: a scene item names the
// switch and, in its task, the key it sets.
const char *const kMultiKeySwitches[] = {"80401", "70721", "70726"};
// The model the provisional statuses leave out.
const char kNoFalseStatusModel[] = "70711";
// The model that reports as "OpenPercent" what scenes set as "CurPercent".
const char kOpenPercentModel[] = "80501";

bool is_multi_key_switch(const char *mid) {
    for (const char *m : kMultiKeySwitches)
        if (strcmp(mid, m) == 0) return true;
    return false;
}

bool scene_id_of(const cJSON *payload, long long *id) {
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(payload, "subSceneID");
    if (!n) n = cJSON_GetObjectItemCaseSensitive(payload, "linksceneid");
    return int_in(n, 0, 9007199254740992.0, id);
}

// The status one scene item gives its device, ready to insert; false when
// the item sets no lighting device that shows one (logged).
bool item_status(const cJSON *item, uint64_t stamp, tovra_false_status_t *node) {
    const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(item, "CmdPlaintext");
    if (!cJSON_IsObject(cmd)) {
        ORVI_LOGW("json_cmd is null\n");
        return false;
    }
    const char *key_mac = str_of(cJSON_GetObjectItemCaseSensitive(item, "task"), "subId");
    const char *sub = str_of(cmd, "sub");
    if (!sub) sub = key_mac;
    if (!sub) {
        ORVI_LOGW("json_sub is null\n");
        return false;
    }
    const orvi_subdev_ptr dev = product_get_subdev_form_host(sub);
    if (!dev) {
        ORVI_LOGI("device %s is not registered, no status\n", sub);
        return false;
    }
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    if (f.dev_type != DEV_TYPE_TOVRA || strcmp(f.mid, kNoFalseStatusModel) == 0) {
        ORVI_LOGI("device %s (type %d, model %s) shows no provisional status\n", sub,
                  static_cast<int>(f.dev_type), f.mid);
        return false;
    }
    const char *mac = sub;
    if (key_mac && is_multi_key_switch(f.mid)) {
        ORVI_LOGI("switch [%s] change to [%s]\n", sub, key_mac);
        mac = key_mac;
    }
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(cmd, "opt");
    if (!false_status_node(node, mac, stamp, opt, cJSON_GetObjectItemCaseSensitive(cmd, "p"), false))
        return false;
    if (strcmp(f.mid, kOpenPercentModel) == 0) {
        cJSON *name;
        cJSON_ArrayForEach(name, node->jopt.get()) {
            if (cJSON_IsString(name) && strcmp(name->valuestring, "CurPercent") == 0) {
                cJSON_SetValuestring(name, "OpenPercent");
                ORVI_LOGI("%s device [CurPercent] -> [OpenPercent]\n", mac);
            }
        }
    }
    return true;
}

// One step's rooms, taken into `rooms`.
void room_scan_result(const char *json, std::vector<dev_roomlist_t> &rooms) {
    ORVI_LOGI("roomlist json result: %s\n", json);
    host_room_update(json, rooms);
}

// The sub-scene `id` among one step's scenes; the step's document, which
// holds it, is kept in `*doc`.
const cJSON *scene_scan_result(long long id, const char *json, json_ptr *doc) {
    ORVI_LOGI("scene json result: %s\n", json);
    json_ptr step(cJSON_Parse(json));
    const cJSON *sub = sub_sceneid_judgment(id, step.get());
    if (sub) *doc = std::move(step);
    return sub;
}

// ---- Append-only file ----

const char kAofManifest[] = "/data/domivault/data/appendonlydir/host.aof.manifest";
// A check or a repair of a large file, or a store that takes its time to
// stop or start, gets this long before it counts as failed.
constexpr unsigned kToolMs = 120000;

// Runs a board tool, its command line and outcome logged: the exit status
// (-1 when it could not start, 128 and above when it was killed).
int run_logged(const std::vector<std::string> &argv, const std::string &input = "") {
    std::string line;
    for (const std::string &a : argv)
        line += (line.empty() ? "" : " ") + a;
    ORVI_LOGI("execute %s\n", line.c_str());
    std::string out;
    orvi_run_opts o;
    o.out = &out;
    o.out_limit = 64 * 1024;
    o.in = input;
    o.timeout_ms = kToolMs;
    const int st = orvi_port_run_argv(argv, o);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    const size_t nl = out.rfind('\n');
    ORVI_LOGI("execute  result %d%s%s\n", st, out.empty() ? "" : ": ",
              out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
    return st;
}

}  // namespace

// ---- Rooms ----

int host_room_update(const char *json, std::vector<dev_roomlist_t> &rooms) {
    json_ptr doc(json ? cJSON_Parse(json) : nullptr);
    if (!cJSON_IsObject(doc.get())) {
        ORVI_LOGW("room scan result is not a JSON object\n");
        return -1;
    }
    int taken = 0;
    const cJSON *room;
    cJSON_ArrayForEach(room, doc.get()) {
        const char *name = str_of(room, "room_name");
        long long id = 0, sid = 0;
        if (!name || !int_in(cJSON_GetObjectItemCaseSensitive(room, "room_id"), 0, UINT32_MAX, &id) ||
            !int_in(cJSON_GetObjectItemCaseSensitive(room, "fake_id"), 0, UINT32_MAX, &sid)) {
            ORVI_LOGW("json_name or json_id or json_sid is null\n");
            continue;
        }
        // The short id travels in one byte to the lights and back in the
        // room list everyone else reads; a larger one names no room.
        if (sid > 255) {
            ORVI_LOGW("room %lld: fake_id %lld is not a short id (0 to 255), skipped\n", id, sid);
            continue;
        }
        dev_roomlist_t r{};
        r.id = static_cast<uint32_t>(id);
        r.sId = static_cast<uint32_t>(sid);
        set_room_name(r.name, name);
        rooms.push_back(r);
        ++taken;
    }
    return taken;
}

int get_roomlist_from_reids(void) {
    store_session s;
    if (!open_store(s)) return -1;
    std::vector<dev_roomlist_t> rooms;
    const int rc = orvi_redis_scan(s.c.get(), s.script, "room*", [&](const char *json) {
        room_scan_result(json, rooms);
        return false;
    });
    if (rc != 0) {
        // Half a scan would tell everyone the other rooms are gone.
        ORVI_LOGW("room scan incomplete, the room list is kept\n");
        return -1;
    }
    // Emptied whole, then filled: no room of the old list outlives the rebuild.
    product_roomlist_append(rooms.data(), static_cast<int>(rooms.size()), true);
    const std::string text = product_roomlist_text();
    ORVI_LOGI("the roomlist is:%s\n\n", text.c_str());
    if (orvi_event_post_text(ORVI_EVENT_ROOMINFO_HTTP, text) != 0) {
        ORVI_LOGW("room list not posted as event %d\n", ORVI_EVENT_ROOMINFO_HTTP);
        return -1;
    }
    return 0;
}

// ---- Scene touch ----

const cJSON *sub_sceneid_judgment(long long id, const cJSON *doc) {
    const cJSON *scene;
    cJSON_ArrayForEach(scene, doc) {
        const cJSON *subs = cJSON_GetObjectItemCaseSensitive(scene, "sub_scenes");
        const cJSON *sub = cJSON_IsArray(subs) ? cJSON_GetArrayItem(subs, 0) : nullptr;
        long long fake = 0;
        if (sub && int_in(cJSON_GetObjectItemCaseSensitive(sub, "FakeId"), 0, 9007199254740992.0, &fake) &&
            fake == id)
            return sub;
    }
    return nullptr;
}

int scene_touch_status_push_handle(const cJSON *payload) {
    if (!payload) {
        ORVI_LOGW("payload or plaintxt is null\n");
        return -1;
    }
    long long id = 0;
    if (!scene_id_of(payload, &id)) {
        ORVI_LOGW("subSceneID or linksceneid is missing or not a scene id\n");
        return -1;
    }
    if (id == 1 || id == 2) {
        ORVI_LOGI("default scene need ignore\n");
        return 0;
    }
    const uint64_t stamp = gettimeMilliseconds();
    store_session s;
    if (!open_store(s)) return -1;
    json_ptr doc;
    const cJSON *sub = nullptr;
    const int rc = orvi_redis_scan(s.c.get(), s.script, "scene*", [&](const char *json) {
        sub = scene_scan_result(id, json, &doc);
        return sub != nullptr;
    });
    if (!sub) {
        ORVI_LOGW("%lld sceneId  not found%s\n", id, rc != 0 ? " (the scan ended early)" : "");
        return -1;
    }
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(sub, "SceneItems");
    if (!cJSON_IsArray(items)) {
        ORVI_LOGW("json_subitem is null\n");
        return -1;
    }
    ORVI_LOGI("start to push virtual tovra status\n");
    const cJSON *item;
    cJSON_ArrayForEach(item, items) {
        tovra_false_status_t node;
        if (item_status(item, stamp, &node)) false_status_list_insert(std::move(node));
    }
    return 0;
}

// ---- Append-only file ----

int redis_checking(void) {
    const std::string manifest = orvi_path(kAofManifest);
    if (!orvi_port_exists(manifest)) return 0;
    int st = run_logged({"redis-check-aof", manifest});
    if (st == 0) return 0;
    if (st < 0 || st >= 128) {
        ORVI_LOGW("%s could not be checked (status %d)\n", kAofManifest, st);
        return -1;
    }
    ORVI_LOGW("redis  aof  file is error!!!\n");
    // The store keeps the file open and appends to it: it is repaired only
    // once the store has stopped, and judged again then, as the first check
    // may have read a command the store was still writing.
    if (run_logged({"systemctl", "stop", "redis"}) != 0) {
        ORVI_LOGW("redis did not stop, its file is left as it is\n");
        return -1;
    }
    int rc = 0;
    if (run_logged({"redis-check-aof", manifest}) != 0) {
        // The tool asks before it cuts the file; the answer is on its input.
        if (run_logged({"redis-check-aof", "--fix", manifest}, "y\n") == 0) {
            ORVI_LOGI("fix successful\n");
        } else {
            ORVI_LOGW("fix failure\n");
            rc = -1;
        }
    }
    run_logged({"systemctl", "start", "redis"});
    return rc;
}

// ---- Test entries (declared in tests/support/orvi_testing.h) ----

void orvi_redis_port_for_test(int port) {
    g_port.store(port > 0 ? port : ORVI_REDIS_PORT);
}
