/*
 * Fake implementations of the daemon's seams (Wi-Fi, BLE provisioning packets, lighting, run
 * information, schedules, firmware download) that let tests see which calls the code under test
 * made. Each fake records its name and arguments through pending_record. Answers come from state a
 * test sets, from pending_result(), or are fixed values. recording_seams_install hands every table
 * to its module, and recording_seams_uninstall passes null to the same installers. Null slots in a
 * table are operations these fakes do not provide.
 */
#include "recording_seams.h"

#include <atomic>
#include <mutex>
#include <string>

#include "orvi_ble_service.h"
#include "orvi_event_post.h"
#include "orvi_event_topics.h"
#include "orvi_handlers.h"
#include "orvi_ota.h"
#include "orvi_run_info.h"
#include "orvi_timer_app.h"
#include "tovra_service.h"

namespace {

// Converts numbers to text so they sit in the same recorded argument list as the strings
// pending_arg gives.
std::string num(long v) {
    return std::to_string(v);
}

// ---- Wi-Fi --------------------------------------------------------------------
std::atomic<int> g_wifi_state{WIFI_DISCONNECTED};

// Entries are positional and must follow the member order of orvi_wifi_ops_t; the lambdas capture
// nothing, so they convert to plain function pointers.
const orvi_wifi_ops_t kWifi = {
    [] {
        pending_record("orvi_wifi_on", {});
        return 0;
    },
    [] {
        pending_record("orvi_wifi_off", {});
        return 0;
    },
    [](const char *ssid, const char *password) {
        pending_record("wifi_connect", {pending_arg(ssid), pending_arg(password)});
        return 0;
    },
    [] {
        pending_record("wifi_get_connection_state", {});
        // This recorded getter and the unrecorded read below answer the same state, so a test sees
        // one value either way.
        return static_cast<WifiConnectionState>(g_wifi_state.load());
    },
    [] {
        pending_record("orvi_wifi_connect_confirm", {});
        return 0;
    },
    // A read: answers the state set for the test, unrecorded.
    [] { return static_cast<WifiConnectionState>(g_wifi_state.load()); },
};

// ---- BLE provisioning packets: recorded and refused (no answer) -------------------
template <const char *Name>
int ble_packet(cJSON *json, request_data_t *, const orvi_subdev_ptr &dev) {
    pending_record(Name, {pending_arg(json), pending_arg(dev)});
    return -1;
}
// A string used as a template argument must be an object with linkage, so these constexpr arrays
// are used rather than literals.
constexpr char kBind[] = "request_handle_bind";
constexpr char kSubBDev[] = "request_handle_subBDev";
constexpr char kQnetDev[] = "request_handle_QnetDev";
constexpr char kBleCheck[] = "request_handle_bleCheck";
constexpr char kHomeBind[] = "request_handle_homeBind";

const orvi_ble_service_ops_t kBle = {
    nullptr,
    ble_packet<kBind>,
    ble_packet<kSubBDev>,
    ble_packet<kQnetDev>,
    ble_packet<kBleCheck>,
    ble_packet<kHomeBind>,
    [](request_data_t *, const orvi_subdev_ptr &dev) {
        pending_record("orvi_send_bleinfo", {pending_arg(dev)});
        return -1;
    },
};

// ---- Lighting -------------------------------------------------------------------
const tovra_service_ops_t kTovra = {
    nullptr,
    [] { pending_record("tovra_all_refresh_list", {}); },
    [](int room, int pow, int type, int lum, int ct, int cur) {
        pending_record("tovra_device_all_ctrl",
                       {num(room), num(pow), num(type), num(lum), num(ct), num(cur)});
        return 0;
    },
    [](uint32_t id) { pending_record("tovra_trivox_scene_status_set", {num(id)}); },
    [](uint32_t id) { pending_record("tovra_trivox_scene_send", {num(id)}); },
    [] {
        pending_record("tovra_get_tovra_mac", {});
        // Answers an empty string for the lighting MAC.
        return std::string();
    },
    [](const char *mac) { pending_record("new_online_device_list", {pending_arg(mac)}); },
    [](const char *mac, const char *mid, int room) {
        pending_record("tovra_room_set_handle", {pending_arg(mac), pending_arg(mid), num(room)});
        return 0;
    },
    [](const char *mac) {
        pending_record("tovra_device_applet_delete_handle", {pending_arg(mac)});
        return 0;
    },
};

// ---- Run information: the refreshes are recorded, the getters are the
// host's own answers ------------------------------------------------------------
std::atomic<int> g_run_info_changed{0};

// Only the first two slots are filled; the remaining seven are null.
const orvi_run_info_ops_t kRunInfo = {
    [] { pending_record("set_host_run_info", {}); },
    [] {
        pending_record("compare_host_run_info", {});
        // Answers the flag set by runinfo_pending_set_changed, which is 0 until a test sets it.
        return g_run_info_changed.load();
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---- Schedules: the capacity is 5, the list document an empty list, published as
// it is ---------------------------------------------------------------------------
const orvi_timer_app_ops_t kTimerApp = {
    nullptr,
    nullptr,
    [](int32_t id, int pday, int hour, int min, int enable, const char *cmd) -> timer_node_ptr {
        pending_record("timer_node_create",
                       {num(id), num(pday), num(hour), num(min), num(enable), pending_arg(cmd)});
        // The call is recorded before the check, so a refused create still appears. A null command
        // or a pday outside 0..127 returns null: pday 127 gives a node, and 128 gives none.
        if (!cmd || pday < 0 || pday >= 128) return nullptr;
        timer_node_ptr n(new timer_node_t);
        n->timer_id = id;
        n->date_config.pday = pday;
        n->date_config.hour = hour;
        n->date_config.min = min;
        n->enable = enable;
        n->cmd = cmd;
        return n;
    },
    [](timer_app_list_t *, timer_node_ptr node, const char *mac, int multi, int max) {
        // A null node is recorded as "(null)" in place of its id and command, so it is never
        // dereferenced.
        pending_record("timer_node_Add", {pending_arg(mac), node ? num(node->timer_id) : "(null)", num(multi),
                                          num(max), node ? node->cmd : "(null)"});
        // Add, modify and delete all answer with pending_result(), so one setting governs all
        // three outcomes.
        return pending_result();
    },
    [](timer_app_list_t *, const char *mac, int32_t id, int pday, int hour, int min, int enable,
       const char *cmd, int multi) {
        pending_record("timer_node_Modify", {pending_arg(mac), num(id), num(pday), num(hour), num(min),
                                             num(enable), pending_arg(cmd), num(multi)});
        return pending_result();
    },
    [](timer_app_list_t *, const char *mac, int32_t id, int multi) {
        pending_record("timer_app_delete", {pending_arg(mac), num(id), num(multi)});
        return pending_result();
    },
    [](const char *mid) {
        pending_record("orvi_timer_max_quantity_get", {pending_arg(mid)});
        // Every MAC id is allowed 5 schedules.
        return 5;
    },
    [](timer_app_list_t *) {
        pending_record("timer_app_list_get_Timedat", {});
        return std::string(R"({"t":"Timedat","list":[]})");
    },
    nullptr,
    [](timer_app_list_t *) {
        pending_record("timer_app_list_publish", {});
        // Publishes the same empty list text the getter returns as the timer-info event, and
        // answers what orvi_event_post_text returns.
        return orvi_event_post_text(ORVI_EVENT_TIMER_INFO, R"({"t":"Timedat","list":[]})");
    },
    nullptr,
    nullptr,
};

// ---- Firmware download ----------------------------------------------------------
const orvi_ota_ops_t kOta = {
    nullptr,
    [](const char *url) {
        pending_record("orvi_ota_thread", {pending_arg(url)});
        return pending_result();
    },
};

}  // namespace

// The tables are static constants, so the pointers handed over stay valid for the whole run.
void recording_seams_install(void) {
    orvi_wifi_install(&kWifi);
    orvi_ble_service_install(&kBle);
    tovra_service_install(&kTovra);
    orvi_run_info_install(&kRunInfo);
    orvi_timer_app_install(&kTimerApp);
    orvi_ota_install(&kOta);
}

void recording_seams_uninstall(void) {
    orvi_wifi_install(nullptr);
    orvi_ble_service_install(nullptr);
    tovra_service_install(nullptr);
    orvi_run_info_install(nullptr);
    orvi_timer_app_install(nullptr);
    orvi_ota_install(nullptr);
}

// From now on both Wi-Fi state getters answer `state`.
void wifi_pending_set_connection_state(WifiConnectionState state) {
    g_wifi_state.store(state);
}

void runinfo_pending_set_changed(int changed) {
    g_run_info_changed.store(changed);
}

// Forwards straight to the three setters; nothing is recorded and no state in this file changes.
void uds_later_pending_set(int scene_lock, int bind_result, const cJSON *tokens) {
    uds_scene_lock_set(scene_lock);
    uds_bind_result_set(bind_result);
    uds_gateway_tokens_set(tokens);
}
