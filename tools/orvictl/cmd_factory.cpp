// "orvictl factory": the production line's tester, for both factory tests.
//   mqtt  the timed test over the board's broker: "Factory/request", then a
//         sealed "start" on "Factory/event"; prints each "Factory/data"
//         document opened, up to the one that holds all four items.
//   node  the test node: (with --enter) "factory" "enter" on "/host", then
//         the test connection on TCP port 9010, a sealed "start", and each
//         report printed as it comes; once all five items are in it sends
//         "stop" (with --silent it says nothing more and waits for the host
//         to end the test).
// Runs inside the board (it reads the broker credentials and keys from the
// daemon's files). Exit status 0 when every item passed.
#include <arpa/inet.h>
#include <cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_keys.h"
#include "orvi_factory_test_parts.h"
#include "orvi_log.h"
#include "orvictl.h"

namespace {

int run_factory(const std::vector<std::string> &args);

const orvictl_command kFactory = {
    "factory",
    "factory mqtt [--wait S]\n"
    "factory node [--enter] [--exit] [--host ADDR] [--silent] [--starts N] [--wait S]\n"
    "  mqtt: the timed test; prints each result document, the last with all items\n"
    "  node: the pass-or-fail test on TCP 9010; --enter first puts the host into factory mode,\n"
    "        --exit only asks it to leave; --silent never sends \"stop\"; --starts sends \"start\" N times\n"
    "  --wait: how long to wait for the host, in seconds of this tool's clock (default 240)",
    "play the production tester: the timed factory test or the test node (inside the board)",
    run_factory};
ORVICTL_COMMAND(kFactory);

board_keys g_keys;

struct doc_wait {
    std::mutex m;
    std::condition_variable cv;
    std::string last;  // the last document's plain text
    bool complete = false;
};
doc_wait g_doc;

void on_data(const char *topic, const char *payload) {
    board_package p = board_open_package(g_keys, payload ? payload : "");
    const std::string text = p.opened ? p.plain : std::string(payload ? payload : "");
    printf("%s %s\n", topic, text.c_str());
    fflush(stdout);
    if (std::string(topic) != FACTORY_TOPIC_DATA) return;
    bool all = true;
    for (const char *item : {FACTORY_ITEM_NET, FACTORY_ITEM_CAN, FACTORY_ITEM_485, FACTORY_ITEM_BLE})
        all = all && text.find(std::string("\"") + item + "\"") != std::string::npos;
    std::lock_guard<std::mutex> lk(g_doc.m);
    g_doc.last = text;
    g_doc.complete = all;
    g_doc.cv.notify_all();
}

bool load_keys() {
    orvi_log_level_set(ORVI_LOG_NONE);
    g_keys = board_keys_load();
    board_keys_install(g_keys);
    return board_credentials_ready(g_keys) && g_keys.random_key.size() == 16;
}

// {"mac": the host, "plaintext": plain} as a package the host opens with
// its random key.
int emit(const std::string &topic, const std::string &plain) {
    const std::string body = "{\"mac\":\"" + g_keys.host_id + "\",\"sub\":\"\",\"mid\":\"\",\"plaintext\":" + plain + "}";
    return board_emit("orvictl factory", topic, body, g_keys.host_id, 0, "", 0);
}

// Every item of the last document answered (no -1).
int mqtt_verdict(const std::string &doc) {
    cJSON *j = cJSON_Parse(doc.c_str());
    const cJSON *plain = j ? cJSON_GetObjectItemCaseSensitive(j, "plaintext") : nullptr;
    const cJSON *data = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain ? plain : j, "data"), 0);
    bool ok = data != nullptr;
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, data) ok = ok && cJSON_IsNumber(m) && m->valuedouble >= 0;
    cJSON_Delete(j);
    return ok ? ORVICTL_OK : ORVICTL_FAIL;
}

int run_mqtt(long wait_s) {
    board_publisher_setup();
    orvictl_transport_closer closer;
    local_mqtt_service();
    const std::string client = "orvictl_factory_" + std::to_string(getpid());
    for (const char *t : {FACTORY_TOPIC_DATA, FACTORY_TOPIC_REQUEST_RESP})
        if (mqtt_local_event_subscribe(client.c_str(), t, on_data) != 0)
            return orvictl_fail(kFactory, std::string("cannot subscribe ") + t);
    if (mqtt_event_publish(FACTORY_TOPIC_REQUEST, "{\"t\":\"request\"}", 15, 0) != 0 ||
        emit(FACTORY_TOPIC_EVENT, "{\"t\":\"start\"}") != 0)
        return orvictl_fail(kFactory, "the test could not be started");
    printf("started: %s {\"t\":\"start\"}\n", FACTORY_TOPIC_EVENT);
    fflush(stdout);
    std::unique_lock<std::mutex> lk(g_doc.m);
    if (!g_doc.cv.wait_for(lk, std::chrono::seconds(wait_s), [] { return g_doc.complete; }))
        return orvictl_fail(kFactory, "no complete result document; the last: " + g_doc.last);
    printf("result %s\n", g_doc.last.c_str());
    return mqtt_verdict(g_doc.last);
}

bool send_command(int fd, const char *t) {
    std::string text = std::string("{\"t\":\"") + t + "\"}";
    if (orvi_aes_encrypt(ORVI_FACTORY_NODE_KEY, text) != 0) return false;
    const bool ok = send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    printf("sent %s\n", t);
    fflush(stdout);
    return ok;
}

int connect_node(const std::string &host, std::chrono::steady_clock::time_point deadline) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(ORVI_FACTORY_NODE_PORT);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

int run_node(bool enter, bool exit_only, const std::string &host, bool silent, long starts, long wait_s) {
    orvictl_transport_closer closer;
    if (enter || exit_only) {
        if (emit(FACTORY_TOPIC_HOST, std::string("{\"cols\":[\"factory\"],\"dat\":[\"") +
                                         (exit_only ? "exit" : "enter") + "\"]}") != 0)
            return orvictl_fail(kFactory, "the factory event could not be published");
        printf("sent /host factory %s\n", exit_only ? "exit" : "enter");
        fflush(stdout);
        if (exit_only) return ORVICTL_OK;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    const int fd = connect_node(host, deadline);
    if (fd < 0) return orvictl_fail(kFactory, "no test node on " + host + " port 9010");
    printf("connected to %s:%d\n", host.c_str(), ORVI_FACTORY_NODE_PORT);
    fflush(stdout);
    for (long i = 0; i < starts; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!send_command(fd, "start")) {
            close(fd);
            return orvictl_fail(kFactory, "the start command could not be sent");
        }
    }
    std::map<std::string, int> items;
    std::string pending;
    bool stopped = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[1024];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;  // the host ended the test
        pending.append(buf, static_cast<size_t>(n));
        std::vector<std::string> texts;
        factory_node_unseal(pending, texts);
        for (const std::string &t : texts) {
            cJSON *j = cJSON_Parse(t.c_str());
            const cJSON *opt = j ? cJSON_GetObjectItemCaseSensitive(j, "opt") : nullptr;
            const cJSON *pv = j ? cJSON_GetObjectItemCaseSensitive(j, "p") : nullptr;
            if (cJSON_IsString(opt) && cJSON_IsNumber(pv)) {
                items[opt->valuestring] = pv->valueint;
                printf("report %s %d\n", opt->valuestring, pv->valueint);
            } else {
                printf("report %s\n", t.c_str());
            }
            fflush(stdout);
            cJSON_Delete(j);
        }
        if (items.size() == 5 && !silent && !stopped) stopped = send_command(fd, "stop");
    }
    close(fd);
    int failed = 0;
    for (const char *item : {FACTORY_NODE_ITEM_NET, FACTORY_NODE_ITEM_CAN, FACTORY_NODE_ITEM_485,
                             FACTORY_NODE_ITEM_BLE, FACTORY_NODE_ITEM_TF}) {
        auto it = items.find(item);
        printf("%-4s %s\n", item, it == items.end() ? "no report" : it->second == 1 ? "pass" : "FAIL");
        failed += it == items.end() || it->second != 1;
    }
    return failed ? ORVICTL_FAIL : ORVICTL_OK;
}

int run_factory(const std::vector<std::string> &args) {
    if (args.empty()) return orvictl_usage_error(kFactory, "give mqtt or node");
    const std::string verb = args[0];
    if (verb == "--help" || verb == "-h") {
        orvictl_print_usage(kFactory, stdout);
        return ORVICTL_OK;
    }
    orvictl_options opts(kFactory, {"wait", "host", "starts"});
    // --enter, --exit and --silent take no value.
    std::vector<std::string> rest;
    bool enter = false, exit_only = false, silent = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--enter") enter = true;
        else if (args[i] == "--exit") exit_only = true;
        else if (args[i] == "--silent") silent = true;
        else rest.push_back(args[i]);
    }
    if (!opts.parse(rest)) return ORVICTL_USAGE;
    long wait_s = 240;
    if (opts.has("wait") && !orvictl_parse_long(opts.get("wait"), 1, 3600, wait_s))
        return orvictl_usage_error(kFactory, "--wait is a number of seconds, 1 to 3600");
    long starts = 1;
    if (opts.has("starts") && !orvictl_parse_long(opts.get("starts"), 1, 10, starts))
        return orvictl_usage_error(kFactory, "--starts is a number, 1 to 10");
    if (!load_keys()) return orvictl_fail(kFactory, "no broker credentials or host keys on this board yet");
    if (verb == "mqtt") return run_mqtt(wait_s);
    if (verb == "node") return run_node(enter, exit_only, opts.get("host", "127.0.0.1"), silent, starts, wait_s);
    return orvictl_usage_error(kFactory, "unknown VERB '" + verb + "'");
}

}  // namespace
