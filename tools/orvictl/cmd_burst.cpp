// "orvictl burst": a burst of packages on one topic of the board's local
// broker, as a misbehaving sibling (or anyone holding the broker's
// credentials) could send them, for checking that the host's inbound events
// stay bounded and its control events keep flowing. Each message is either
// an "/online" list of unknown MACs sealed with the built-in default key
// (opened and handled by the host) or a package no key opens.
#include <MQTTAsync.h>
#include <cJSON.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "board_keys.h"
#include "orvi_log.h"
#include "orvictl.h"

namespace {
int run_burst(const std::vector<std::string> &args);

// Registered by ORVICTL_COMMAND below; the help text names the defaults (1000 messages, 20480
// bytes) that run_burst falls back to when --count or --size is absent.
const orvictl_command kBurst = {
    "burst",
    "burst TOPIC [--size BYTES] [--count N] [--seconds S] [--rate N] [--kind online|junk] [--broker URI] "
    "[--user U --password P]",
    "publish N packages of at least BYTES bytes each (defaults 1000, 20480) on TOPIC of the board's local broker, "
    "QoS 0, N a second or as fast as the broker takes them, for at most S seconds: \"/online\" lists of unknown "
    "MACs sealed with the default key (online, the default) or packages no key opens (junk); prints what was "
    "sent, with the monotonic clock of the first and the last publish",
    run_burst};
ORVICTL_COMMAND(kBurst);

// Messages handed to the client library and not yet written: the burst
// waits for room rather than pile up in this process.
constexpr int kWindow = 64;

// State shared by the publishing thread and the client library's callbacks, touched only under m;
// cv wakes the connect wait, the window wait and the final drain.
struct burst_state {
    std::mutex m;
    std::condition_variable cv;
    bool connected = false;
    bool failed = false;
    // Messages passed to MQTTAsync_sendMessage whose success or failure callback has not run yet;
    // raised before each send so a callback cannot run ahead of the count.
    int in_flight = 0;
    // Messages the library reported as not written, plus a send refused outright.
    long lost = 0;
};
burst_state g_b;

// Ends the connect wait in run_burst with success.
void on_connected(void *, MQTTAsync_successData *) {
    std::lock_guard<std::mutex> lk(g_b.m);
    g_b.connected = true;
    g_b.cv.notify_all();
}

void on_connect_failed(void *, MQTTAsync_failureData *) {
    std::lock_guard<std::mutex> lk(g_b.m);
    g_b.failed = true;
    g_b.cv.notify_all();
}

// A message was handed off; frees one slot of the window and wakes both the window wait and the
// drain wait.
void on_written(void *, MQTTAsync_successData *) {
    std::lock_guard<std::mutex> lk(g_b.m);
    --g_b.in_flight;
    g_b.cv.notify_all();
}

// Frees the slot as on_written does, so the drain can still reach zero, and counts the message as
// lost.
void on_write_failed(void *, MQTTAsync_failureData *) {
    std::lock_guard<std::mutex> lk(g_b.m);
    --g_b.in_flight;
    ++g_b.lost;
    g_b.cv.notify_all();
}

// Seconds on the monotonic clock as one double, e.g. tv_sec 12 and tv_nsec 500000000 give 12.5;
// used for the first and last publish times printed at the end.
double monotonic_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Only 1 to 9 decimal digits pass, so strtol cannot overflow a long; then 0 < v <= max. "", "0",
// "-5" and "1e3" all fail.
bool parse_count(const std::string &s, long max, long &v) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::strtol(s.c_str(), nullptr, 10);
    return v > 0 && v <= max;
}

// An "/online" list of unknown MACs, sealed as a sibling seals it with the
// default key ("i" 1), grown until the package holds at least `size` bytes.
std::string online_package(size_t size) {
    // The sender id, used both inside the body and to seal the package.
    const std::string cid = "f100d0000001";
    std::string macs;
    // Adds one MAC per pass: "f1" and n as ten hex digits, e.g. n 26 gives "f1000000001a".
    for (unsigned n = 0;; ++n) {
        char mac[16];
        snprintf(mac, sizeof mac, "f1%010x", n);
        macs += std::string(n ? "," : "") + "\"" + mac + "\"";
        // AES pads to 16 bytes and Base64 adds a third: sealed only once
        // the estimate comes near.
        if ((macs.size() + 120) * 4 / 3 + 100 + 64 < size) continue;
        const std::string body = "{\"mac\":\"" + cid + "\",\"sub\":\"\",\"mid\":\"\",\"plaintext\":{\"offlineSub\":[" +
                                 macs + "],\"onlineSub\":[]}}";
        // Sealed with key index 1; a null package or empty print yields an empty string, which
        // run_burst reports as not sealed.
        cJSON *p = event_msg_package_aseemble(cid.c_str(), 1, "", 0, body.c_str());
        char *text = p ? cJSON_PrintUnformatted(p) : nullptr;
        const std::string out = text ? text : "";
        cJSON_free(text);
        cJSON_Delete(p);
        // Returns the first sealed package that reaches size bytes.
        if (out.empty() || out.size() >= size) return out;
    }
}

// A package no key opens: "pack" is not a cipher text of any key.
std::string junk_package(size_t size) {
    // The package is this head, a "pack" value of filler 'A' characters, and the tail.
    const std::string head = "{\"cid\":\"f100d0000001\",\"tcid\":\"\",\"uid\":0,\"t\":\"pack\",\"i\":1,\"pack\":\"";
    const std::string tail = "\"}";
    // Fill makes the total exactly size; when size is below head and tail together, one filler is
    // used and the package comes out longer than size.
    const size_t fill = size > head.size() + tail.size() ? size - head.size() - tail.size() : 1;
    return head + std::string(fill, 'A') + tail;
}

int run_burst(const std::vector<std::string> &args) {
    std::vector<std::string> rest;
    std::string topic;
    // Splits args by hand so the one TOPIC may come anywhere: a "--" word without "=" takes the
    // following word as its value (except --help and -h); any other word is the topic.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].compare(0, 2, "--") == 0 || args[i] == "-h") {
            rest.push_back(args[i]);
            if (args[i].find('=') == std::string::npos && args[i] != "--help" && args[i] != "-h" &&
                i + 1 < args.size())
                rest.push_back(args[++i]);
        } else if (topic.empty()) {
            topic = args[i];
        } else {
            return orvictl_usage_error(kBurst, "one TOPIC only");
        }
    }
    orvictl_options opts(kBurst, {"size", "count", "seconds", "rate", "kind", "broker", "user", "password"});
    if (!opts.parse(rest)) return ORVICTL_USAGE;
    if (opts.help()) {
        orvictl_print_usage(kBurst, stdout);
        return ORVICTL_OK;
    }
    // A publish needs a concrete topic, so "+" and "#" are refused.
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos)
        return orvictl_usage_error(kBurst, "a TOPIC to publish on (no wildcard) is required");
    long size = 0, count = 0, seconds = 0, rate = 0;
    // parse_count checks 1 to 16 MiB; the extra test raises the floor to 64 bytes.
    if (!parse_count(opts.get("size", "20480"), 16 * 1024 * 1024, size) || size < 64)
        return orvictl_usage_error(kBurst, "--size must be from 64 to 16777216 bytes");
    if (!parse_count(opts.get("count", "1000"), 100000000, count))
        return orvictl_usage_error(kBurst, "--count must be from 1 to 100000000");
    // seconds and rate stay 0 when absent: no time limit and no pacing.
    if (opts.has("seconds") && !parse_count(opts.get("seconds"), 86400, seconds))
        return orvictl_usage_error(kBurst, "--seconds must be from 1 to 86400");
    if (opts.has("rate") && !parse_count(opts.get("rate"), 1000000, rate))
        return orvictl_usage_error(kBurst, "--rate must be from 1 to 1000000 messages a second");
    const std::string kind = opts.get("kind", "online");
    if (kind != "online" && kind != "junk") return orvictl_usage_error(kBurst, "--kind must be online or junk");

    orvi_log_level_set(ORVI_LOG_NONE);
    board_keys keys = board_keys_load();
    board_keys_install(keys);
    // Each setting comes from the command line first, then the daemon's keys, then the built-in
    // defaults.
    const std::string uri = opts.get("broker", LOCAL_MQTT_SERVER_URI);
    const std::string user = opts.get("user", keys.user.empty() ? LOCAL_MQTT_DEFAULT_USER : keys.user);
    const std::string psw = opts.get("password", keys.psw.empty() ? LOCAL_MQTT_DEFAULT_PSW : keys.psw);
    // Built once; every message sends the same bytes.
    const std::string payload =
        kind == "online" ? online_package(static_cast<size_t>(size)) : junk_package(static_cast<size_t>(size));
    if (payload.empty()) return orvictl_fail(kBurst, "the package could not be sealed");

    MQTTAsync h = nullptr;
    const std::string id = "orvictl_burst_" + std::to_string(getpid());
    if (MQTTAsync_create(&h, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS)
        return orvictl_fail(kBurst, "cannot create a client for " + uri);
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.keepAliveInterval = 30;
    o.cleansession = 1;
    o.username = user.c_str();
    o.password = psw.c_str();
    o.connectTimeout = 10;
    o.onSuccess = on_connected;
    o.onFailure = on_connect_failed;
    bool up = false;
    // The connect is asynchronous: wait up to 15 s for either callback; a timeout or failure
    // leaves up false and the client is destroyed.
    if (MQTTAsync_connect(h, &o) == MQTTASYNC_SUCCESS) {
        std::unique_lock<std::mutex> lk(g_b.m);
        g_b.cv.wait_for(lk, std::chrono::seconds(15), [] { return g_b.connected || g_b.failed; });
        up = g_b.connected;
    }
    if (!up) {
        MQTTAsync_destroy(&h);
        return orvictl_fail(kBurst, "cannot connect to " + uri + " as " + user);
    }

    const auto start = std::chrono::steady_clock::now();
    // Pacing interval, e.g. --rate 4 gives 250 ms; with no rate the gap is zero and no sleep
    // happens.
    const auto gap = std::chrono::nanoseconds(rate > 0 ? 1000000000L / rate : 0);
    auto next = start;
    double first = 0, last = 0;
    long sent = 0;
    while (sent < count) {
        // The --seconds limit is checked before each message, so a burst stops at the first check
        // past the deadline.
        if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
        {
            std::unique_lock<std::mutex> lk(g_b.m);
            // Blocks while kWindow messages are outstanding, until a callback frees a slot.
            g_b.cv.wait(lk, [] { return g_b.in_flight < kWindow; });
            ++g_b.in_flight;
        }
        MQTTAsync_message msg = MQTTAsync_message_initializer;
        msg.payload = const_cast<char *>(payload.data());
        msg.payloadlen = static_cast<int>(payload.size());
        msg.qos = 0;
        MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
        ro.onSuccess = on_written;
        ro.onFailure = on_write_failed;
        const double at = monotonic_s();
        // A refused send gives back its slot, counts as lost and ends the burst.
        if (MQTTAsync_sendMessage(h, topic.c_str(), &msg, &ro) != MQTTASYNC_SUCCESS) {
            std::lock_guard<std::mutex> lk(g_b.m);
            --g_b.in_flight;
            ++g_b.lost;
            break;
        }
        // first and last are times taken just before sends the library accepted.
        if (sent == 0) first = at;
        last = at;
        ++sent;
        if (rate > 0) {
            // next advances by a fixed gap from start rather than from now, so a slow send is
            // caught up by shorter sleeps; sleep_until with a past time returns at once.
            next += gap;
            std::this_thread::sleep_until(next);
        }
    }
    long lost = 0;
    {
        std::unique_lock<std::mutex> lk(g_b.m);
        // Waits up to 30 s for outstanding callbacks; lost is read whether or not the drain
        // finished.
        g_b.cv.wait_for(lk, std::chrono::seconds(30), [] { return g_b.in_flight == 0; });
        lost = g_b.lost;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.timeout = 1000;
    MQTTAsync_disconnect(h, &d);
    MQTTAsync_destroy(&h);
    printf("sent %ld messages of %zu bytes on %s in %.3f s (%ld not written)\n", sent - lost, payload.size(),
           topic.c_str(), took, lost);
    printf("first at %.6f, last at %.6f\n", first, last);
    // Success only when something was sent and nothing was lost.
    return lost == 0 && sent > 0 ? ORVICTL_OK : ORVICTL_FAIL;
}
}  // namespace
