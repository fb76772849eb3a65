// "orvictl timer": sets, changes, deletes and lists a device's schedules as
// the app does, with its schedule packets ("AddTiming", "UpdateTiming",
// "DeleteTiming"), carried to the host on the board's broker the way the
// board's services carry them ("Timer/set/<home>/<device>"). It prints the
// host's answer ("tres" on "TimerRsp/<home>/<device>") and, for `list`, the
// schedule list the host keeps retained on "TimerInfo/<home>". Runs inside
// the board (it reads the broker credentials and keys from the daemon's files).
#include <cJSON.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "board_keys.h"
#include "orvi_log.h"
#include "orvictl.h"
#include "split_list.h"

namespace {

int run_timer(const std::vector<std::string> &args);

const orvictl_command kTimer = {
    "timer",
    "timer VERB [--mac DEVICE] [--id N] [--days DAYS] [--at HH:MM|+MIN] [--set NAME=VALUE,...]\n"
    "        [--enable 0|1] [--wait MS]\n"
    "  VERB: set (a new schedule: --mac --id --days --at --set), update (the same, changing\n"
    "        schedule --id), delete (--mac --id), list (the schedule list the host keeps on its broker)\n"
    "  DAYS: once, daily, a weekday mask 0..127 (Sunday 1, Monday 2 .. Saturday 64), or days\n"
    "        such as mon,wed,fri\n"
    "  --at: the time of day in the host's frame (UTC+8); +MIN is MIN minutes from now",
    "set, change, delete and list a device's schedules as the app does (inside the board)",
    run_timer};
ORVICTL_COMMAND(kTimer);

constexpr long kFrameOffset = 28800;

struct answer_wait {
    std::mutex m;
    std::condition_variable cv;
    std::string topic;
    std::string got;  // the answer's plain text, or the list's
};
answer_wait g_wait;
board_keys g_keys;


// The weekday mask of DAYS, -1 when it is none.
long days_mask(const std::string &days) {
    long v = 0;
    if (days == "once") return 0;
    if (days == "daily") return 127;
    if (orvictl_parse_long(days, 0, 127, v)) return v;
    static const char *const names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    long mask = 0;
    for (const std::string &d : split_list(days)) {
        long bit = -1;
        for (int i = 0; i < 7; ++i)
            if (d == names[i]) bit = 1L << i;
        if (bit < 0) return -1;
        mask |= bit;
    }
    return mask > 0 ? mask : -1;
}

// Hour and minute of --at; "+MIN" counts from now in the host's frame.
bool time_of_day(const std::string &at, long &hour, long &min) {
    long plus = 0;
    if (!at.empty() && at[0] == '+' && orvictl_parse_long(at.substr(1), 0, 7 * 24 * 60, plus)) {
        const time_t t = time(nullptr) + kFrameOffset + plus * 60;
        struct tm tmv {};
        localtime_r(&t, &tmv);
        hour = tmv.tm_hour;
        min = tmv.tm_min;
        return true;
    }
    const size_t colon = at.find(':');
    return colon != std::string::npos && orvictl_parse_long(at.substr(0, colon), 0, 23, hour) &&
           orvictl_parse_long(at.substr(colon + 1), 0, 59, min);
}

// {"opt":[names],"p":[values]} from NAME=VALUE pairs (a VALUE that reads as
// JSON goes as such, else as a text); null on a pair without "=".
cJSON *action_of(const std::string &pairs) {
    cJSON *j = cJSON_CreateObject();
    cJSON *opt = cJSON_AddArrayToObject(j, "opt");
    cJSON *p = cJSON_AddArrayToObject(j, "p");
    for (const std::string &kv : split_list(pairs)) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
            cJSON_Delete(j);
            return nullptr;
        }
        const std::string value = kv.substr(eq + 1);
        cJSON *v = cJSON_Parse(value.c_str());
        cJSON_AddItemToArray(opt, cJSON_CreateString(kv.substr(0, eq).c_str()));
        cJSON_AddItemToArray(p, v ? v : cJSON_CreateString(value.c_str()));
    }
    if (cJSON_GetArraySize(opt) == 0) {
        cJSON_Delete(j);
        return nullptr;
    }
    return j;
}

// An answer ("i" 2: the package carries the payload as it is) to the
// schedule waited for, or the retained list (opened with the host's key).
void on_message(const char *topic, const char *payload) {
    const std::string text = payload ? payload : "";
    std::string plain;
    cJSON *root = cJSON_Parse(text.c_str());
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(root, "i");
    const cJSON *pack = cJSON_GetObjectItemCaseSensitive(root, "pack");
    if (cJSON_IsNumber(i) && i->valueint == 2 && cJSON_IsString(pack)) {
        plain = pack->valuestring;
    } else {
        board_package p = board_open_package(g_keys, text);
        if (p.opened) plain = p.plain;
    }
    cJSON_Delete(root);
    cJSON *body = cJSON_Parse(plain.c_str());
    const cJSON *inner = cJSON_GetObjectItemCaseSensitive(body, "plaintext");
    const std::string shown = inner ? orvictl_print(inner) : "";
    cJSON_Delete(body);
    if (shown.empty()) return;
    std::lock_guard<std::mutex> lk(g_wait.m);
    if (g_wait.topic != topic || !g_wait.got.empty()) return;
    g_wait.got = shown;
    g_wait.cv.notify_all();
}

// Subscribes `topic` on the board's broker (after the broker credentials
// were read); false with a message when it cannot.
bool listen_on(const std::string &topic) {
    {
        std::lock_guard<std::mutex> lk(g_wait.m);
        g_wait.topic = topic;
    }
    local_mqtt_service();
    const std::string client = "orvictl_timer_" + std::to_string(getpid());
    if (mqtt_local_event_subscribe(client.c_str(), topic.c_str(), on_message) != 0) {
        orvictl_fail(kTimer, "cannot subscribe " + topic);
        return false;
    }
    return true;
}

std::string wait_for(long wait_ms) {
    std::unique_lock<std::mutex> lk(g_wait.m);
    g_wait.cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [] { return !g_wait.got.empty(); });
    return g_wait.got;
}

int run_timer(const std::vector<std::string> &args) {
    if (args.empty()) return orvictl_usage_error(kTimer, "give a VERB");
    const std::string verb = args[0];
    if (verb == "--help" || verb == "-h") {
        orvictl_print_usage(kTimer, stdout);
        return ORVICTL_OK;
    }
    orvictl_options opts(kTimer, {"mac", "id", "days", "at", "set", "enable", "wait"});
    if (!opts.parse(std::vector<std::string>(args.begin() + 1, args.end()))) return ORVICTL_USAGE;
    long wait_ms = verb == "list" ? 3000 : 10000, id = 0, enable = 1, hour = 0, min = 0;
    if (opts.has("wait") && !orvictl_parse_long(opts.get("wait"), 0, 600000, wait_ms))
        return orvictl_usage_error(kTimer, "--wait is a number of milliseconds");
    const std::string mac = opts.get("mac");
    cJSON *packet = nullptr;
    if (verb == "set" || verb == "update" || verb == "delete") {
        if (mac.empty() || mac.size() > 16)
            return orvictl_usage_error(kTimer, "--mac names the device (up to 16 characters)");
        if (!orvictl_parse_long(opts.get("id"), INT32_MIN, INT32_MAX, id))
            return orvictl_usage_error(kTimer, "--id is the schedule's id, a whole number");
        packet = cJSON_CreateObject();
        cJSON_AddStringToObject(packet, "t",
                                verb == "set"      ? "AddTiming"
                                : verb == "update" ? "UpdateTiming"
                                                   : "DeleteTiming");
        cJSON_AddStringToObject(packet, "mac", mac.c_str());
        cJSON_AddNumberToObject(packet, "timeid", static_cast<double>(id));
    } else if (verb != "list") {
        return orvictl_usage_error(kTimer, "unknown VERB '" + verb + "'");
    }
    if (verb == "set" || verb == "update") {
        const long mask = days_mask(opts.get("days"));
        cJSON *action = action_of(opts.get("set"));
        std::string why;
        if (mask < 0)
            why = "--days is once, daily, a mask 0..127 or days such as mon,wed";
        else if (!time_of_day(opts.get("at"), hour, min))
            why = "--at is HH:MM or +MIN";
        else if (opts.has("enable") && !orvictl_parse_long(opts.get("enable"), 0, 1, enable))
            why = "--enable is 0 or 1";
        else if (!action)
            why = "--set takes NAME=VALUE,...";
        if (!why.empty()) {
            cJSON_Delete(action);
            cJSON_Delete(packet);
            return orvictl_usage_error(kTimer, why);
        }
        cJSON_AddNumberToObject(packet, "mday", static_cast<double>(mask));
        cJSON_AddNumberToObject(packet, "hour", static_cast<double>(hour));
        cJSON_AddNumberToObject(packet, "min", static_cast<double>(min));
        cJSON_AddItemToObject(packet, "action", action);
        cJSON_AddNumberToObject(packet, "enable", static_cast<double>(enable));
    }

    orvi_log_level_set(ORVI_LOG_NONE);
    g_keys = board_keys_load();
    board_keys_install(g_keys);
    if (!board_credentials_ready(g_keys) || g_keys.random_key.size() != 16 || g_keys.home_mac.empty()) {
        cJSON_Delete(packet);
        return orvictl_fail(kTimer,
                            "no broker credentials, host keys or home on this board yet (is the daemon up?)");
    }
    board_publisher_setup();
    orvictl_transport_closer closer;

    if (!packet) {
        if (!listen_on("TimerInfo/" + g_keys.home_mac)) return ORVICTL_FAIL;
        const std::string list = wait_for(wait_ms);
        if (list.empty()) return orvictl_fail(kTimer, "the host keeps no schedule list on its broker");
        printf("%s\n", list.c_str());
        return ORVICTL_OK;
    }
    // Subscribed before sending: the answer can come at once.
    if (wait_ms > 0 && !listen_on("TimerRsp/" + g_keys.home_mac + "/" + mac)) {
        cJSON_Delete(packet);
        return ORVICTL_FAIL;
    }
    cJSON *payload = event_msg_payload_aseemble(g_keys.host_id.c_str(), mac.c_str(), "", packet);
    const std::string body = orvictl_print(payload);
    cJSON_Delete(payload);
    const std::string topic = "Timer/set/" + g_keys.home_mac + "/" + mac;
    if (body.empty() || board_emit("orvictl timer", topic, body, g_keys.host_id, 0, mac, 0) != 0)
        return ORVICTL_FAIL;
    printf("sent %s %s\n", topic.c_str(), body.c_str());
    fflush(stdout);
    if (wait_ms == 0) return ORVICTL_OK;
    const std::string answer = wait_for(wait_ms);
    if (answer.empty()) return orvictl_fail(kTimer, "no answer on TimerRsp/" + g_keys.home_mac + "/" + mac);
    printf("answer %s\n", answer.c_str());
    cJSON *a = cJSON_Parse(answer.c_str());
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(a, "r");
    const bool ok = cJSON_IsNumber(r) && r->valueint == 200;
    cJSON_Delete(a);
    return ok ? ORVICTL_OK : ORVICTL_FAIL;
}

}  // namespace
