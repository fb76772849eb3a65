// "orvictl backup" and "orvictl restore": a backup or a restore started the
// way the cloud, the app and the key start them, over the board's broker:
//   backup start        the key event "backup" on "/key" (the weekly slot's
//                       and the key's way)
//   backup need|ok      the cloud's "/host" "needBackup" command
//   backup web success|fail   the cloud's "/host" "webBackup" result
//   restore cloud       the cloud restore request on "restore/cloud/touch"
//                       ({"fileId","hostMac","env"}), which the binding
//                       handlers turn into the "webRestore" key event
//   restore card        the service tool's "/host" "sdRestore" "start": the
//                       newest archive on the card
// With --wait S it waits for the host's "backup" or "restore" result on
// "/host" and prints it ("backup success"); exit status 0 on "success".
// Runs inside the board (it reads the broker credentials and keys from the
// daemon's files).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "board_keys.h"
#include "orvi_log.h"
#include "orvictl.h"

namespace {

int run_backup(const std::vector<std::string> &args);
int run_restore(const std::vector<std::string> &args);

const orvictl_command kBackup = {
    "backup",
    "backup start [--wait S] | backup need | backup ok | backup web success|fail",
    "start a backup as the key and the weekly slot do, or send the cloud's \"/host\" backup commands; "
    "--wait S prints the host's \"backup\" result (inside the board)",
    run_backup};
ORVICTL_COMMAND(kBackup);

const orvictl_command kRestore = {
    "restore",
    "restore cloud --id N --mac HOST [--env ENV] [--wait S] | restore card [--wait S]",
    "start a restore as the cloud does (archive N of host HOST from the service of ENV: kf, test or "
    "production) or from the newest archive on the card; --wait S prints the host's \"restore\" result "
    "(inside the board)",
    run_restore};
ORVICTL_COMMAND(kRestore);

board_keys g_keys;

struct result_wait {
    std::mutex m;
    std::condition_variable cv;
    std::string cls;    // "backup" or "restore"
    std::string value;  // what the host said
};
result_wait g_result;

void on_host(const char *, const char *payload) {
    board_package p = board_open_package(g_keys, payload ? payload : "");
    if (!p.opened) return;
    cJSON *j = cJSON_Parse(p.plain.c_str());
    const cJSON *plain = cJSON_GetObjectItemCaseSensitive(j, "plaintext");
    const cJSON *c = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain ? plain : j, "cols"), 0);
    const cJSON *d = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain ? plain : j, "dat"), 0);
    if (cJSON_IsString(c) && cJSON_IsString(d)) {
        std::lock_guard<std::mutex> lk(g_result.m);
        if (g_result.value.empty() && g_result.cls == c->valuestring) {
            g_result.value = d->valuestring;
            g_result.cv.notify_all();
        }
    }
    cJSON_Delete(j);
}

bool load_keys() {
    orvi_log_level_set(ORVI_LOG_NONE);
    g_keys = board_keys_load();
    board_keys_install(g_keys);
    return board_credentials_ready(g_keys) && g_keys.random_key.size() == 16;
}

std::string pair_body(const std::string &col, const std::string &dat) {
    return "{\"mac\":\"" + g_keys.host_id + "\",\"sub\":\"\",\"mid\":\"\",\"plaintext\":{\"cols\":[\"" + col +
           "\"],\"dat\":[\"" + dat + "\"]}}";
}

// Sends `body` on `topic` (subscribed to "/host" first when waiting), then
// waits for the host's `cls` result.
int send_and_wait(const orvictl_command &cmd, const std::string &topic, const std::string &body,
                  const std::string &cls, long wait_s) {
    board_publisher_setup();
    orvictl_transport_closer closer;
    local_mqtt_service();
    if (wait_s > 0) {
        {
            std::lock_guard<std::mutex> lk(g_result.m);
            g_result.cls = cls;
        }
        const std::string client = "orvictl_" + cls + "_" + std::to_string(getpid());
        if (mqtt_local_event_subscribe(client.c_str(), "/host", on_host) != 0)
            return orvictl_fail(cmd, "cannot subscribe /host");
    }
    if (board_emit("orvictl", topic, body, g_keys.host_id, 0, "", 0) != 0)
        return orvictl_fail(cmd, "cannot publish on " + topic);
    printf("sent %s\n", topic.c_str());
    fflush(stdout);
    if (wait_s <= 0) return ORVICTL_OK;
    std::unique_lock<std::mutex> lk(g_result.m);
    if (!g_result.cv.wait_for(lk, std::chrono::seconds(wait_s), [] { return !g_result.value.empty(); }))
        return orvictl_fail(cmd, "no \"" + cls + "\" result within " + std::to_string(wait_s) + " s");
    printf("%s %s\n", cls.c_str(), g_result.value.c_str());
    fflush(stdout);
    return g_result.value == "success" ? ORVICTL_OK : ORVICTL_FAIL;
}

bool wait_option(const orvictl_command &cmd, const orvictl_options &opts, long &wait_s) {
    wait_s = 0;
    return !opts.has("wait") || orvictl_parse_long(opts.get("wait"), 0, 3600, wait_s);
}

int run_backup(const std::vector<std::string> &args) {
    if (args.empty()) return orvictl_usage_error(kBackup, "say start, need, ok or web");
    const std::string verb = args[0];
    if (verb == "-h" || verb == "--help") {
        orvictl_print_usage(kBackup, stdout);
        return ORVICTL_OK;
    }
    if (!load_keys()) return orvictl_fail(kBackup, "the daemon's broker credentials or keys are not there yet");
    if (verb == "web") {
        if (args.size() != 2 || (args[1] != "success" && args[1] != "fail"))
            return orvictl_usage_error(kBackup, "web takes success or fail");
        return send_and_wait(kBackup, "/host", pair_body("webBackup", args[1]), "backup", 0);
    }
    if (verb == "need" || verb == "ok") {
        if (args.size() != 1) return orvictl_usage_error(kBackup, verb + " takes nothing more");
        return send_and_wait(kBackup, "/host", pair_body("needBackup", verb), "backup", 0);
    }
    if (verb != "start") return orvictl_usage_error(kBackup, "unknown action '" + verb + "'");
    orvictl_options opts(kBackup, {"wait"});
    if (!opts.parse(std::vector<std::string>(args.begin() + 1, args.end()))) return ORVICTL_USAGE;
    long wait_s = 0;
    if (!wait_option(kBackup, opts, wait_s)) return orvictl_usage_error(kBackup, "--wait takes 0 to 3600 s");
    return send_and_wait(kBackup, "/key", pair_body("key", "backup"), "backup", wait_s);
}

int run_restore(const std::vector<std::string> &args) {
    if (args.empty()) return orvictl_usage_error(kRestore, "say cloud or card");
    const std::string verb = args[0];
    if (verb == "-h" || verb == "--help") {
        orvictl_print_usage(kRestore, stdout);
        return ORVICTL_OK;
    }
    if (!load_keys()) return orvictl_fail(kRestore, "the daemon's broker credentials or keys are not there yet");
    orvictl_options opts(kRestore, {"wait", "id", "mac", "env"});
    if (!opts.parse(std::vector<std::string>(args.begin() + 1, args.end()))) return ORVICTL_USAGE;
    long wait_s = 0;
    if (!wait_option(kRestore, opts, wait_s)) return orvictl_usage_error(kRestore, "--wait takes 0 to 3600 s");
    if (verb == "card") return send_and_wait(kRestore, "/host", pair_body("sdRestore", "start"), "restore", wait_s);
    if (verb != "cloud") return orvictl_usage_error(kRestore, "unknown action '" + verb + "'");
    long id = 0;
    if (!orvictl_parse_long(opts.get("id"), 1, 2147483647L, id))
        return orvictl_usage_error(kRestore, "--id takes the archive's id at the service");
    const std::string mac = opts.get("mac"), env = opts.get("env", "prod");
    if (mac.empty() || mac.size() > 16 || env.size() > 9 || mac.find('"') != std::string::npos ||
        env.find('"') != std::string::npos)
        return orvictl_usage_error(kRestore, "--mac takes a host of up to 16 characters, --env up to 9");
    const std::string body = "{\"mac\":\"" + g_keys.host_id + "\",\"sub\":\"\",\"mid\":\"\",\"plaintext\":{\"fileId\":" +
                             std::to_string(id) + ",\"hostMac\":\"" + mac + "\",\"env\":\"" + env + "\"}}";
    return send_and_wait(kRestore, "restore/cloud/touch", body, "restore", wait_s);
}

}  // namespace
