/*
 * Plays the home's scene service. scene_service_start starts one detached thread per request kind,
 * and each thread waits in event_subscribe on that kind's filter. on_frame unpacks each broker
 * frame into Base64-decoded messages. handle re-reads the control file, picks the kind's mode and
 * builds the answer with answer_of. publish_answer then wraps the answer in an event package and
 * publishes it over MQTT on the kind's answer topic. The three threads share the scene and tovra
 * counters, the last applied sceneid and the held late answers, all guarded by g_m.
 */
#include "scene_service.h"

#include <cJSON.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "event_msg.h"
#include "local_mqtt.h"
#include "orvi_base64.h"
#include "orvi_port.h"
#include "uds_client.h"

namespace {

// Set by scene_service_start before any subscriber thread starts; every logging path calls it
// without a null check.
void (*g_say)(const char *fmt, ...) = nullptr;

// Another home's MAC, for the answers scripted "foreign".
const char kForeignHome[] = "FOREIGNHOME00001";

struct json_free {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json = std::unique_ptr<cJSON, json_free>;

std::string printed(const cJSON *j) {
    char *t = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

// A kind's index in kKinds is also its index in kCallbacks and the thread argument in subscriber,
// so these must keep the same order.
struct kind_t {
    const char *name;    // "create", "delete", "check"
    const char *filter;  // the requests' bus topics
    const char *answer;  // the answers' topic on the broker
};
const kind_t kKinds[] = {
    {"create", "scene/create/#", "scene/create/resp"},
    {"delete", "scene/delete/#", "scene/delete/resp"},
    {"check", "scene/checkExe", "scene/checkExe/resp"},
};

// Absent kinds default to "ok" in handle; names that match no kind are stored but never looked up.
struct control {
    std::map<std::string, std::string> mode;  // kind -> MODE
    long sceneid = -1;                        // -1: not set
    long canexe = 1;
};

control read_control() {
    control c;
    std::string text;
    // A missing or unreadable file yields the defaults: every kind "ok", no sceneid and canexe 1.
    if (!orvi_port_read(SIMSVC_SCENE_CONTROL, text, 4096)) return c;
    std::istringstream words(text);
    std::string w;
    while (words >> w) {
        const size_t eq = w.find('=');
        if (eq == std::string::npos) {
            g_say("scene service: %s: \"%s\" is not NAME=VALUE, ignored", SIMSVC_SCENE_CONTROL, w.c_str());
            continue;
        }
        const std::string name = w.substr(0, eq), value = w.substr(eq + 1);
        if (name == "sceneid" || name == "canexe") {
            char *end = nullptr;
            const long v = strtol(value.c_str(), &end, 10);
            // strtol must consume the whole value, so "12x" or an empty value is refused and the
            // earlier value stays.
            if (value.empty() || *end != '\0') {
                g_say("scene service: %s needs a number, not \"%s\"", name.c_str(), value.c_str());
                continue;
            }
            (name == "sceneid" ? c.sceneid : c.canexe) = v;
        } else {
            // A later word with the same name overrides an earlier one.
            c.mode[name] = value;
        }
    }
    return c;
}

std::mutex g_m;
long g_next_scene = 1001;  // under g_m
long g_next_tovra = 1;     // under g_m
// Because the file is re-read for every request, this makes a given sceneid reset the counter only
// once and not on each create.
long g_control_scene = -1;  // the last "sceneid" applied, under g_m
// A held ("late") answer per kind: the home it goes to and its plaintext.
std::map<std::string, std::pair<std::string, std::string>> g_held;  // under g_m

// Any step that fails (unparsable plaintext, payload, package) ends in empty text and a log line
// instead of a publish; the package has an empty cid and the home as tcid.
void publish_answer(const kind_t &k, const std::string &home, const std::string &plaintext) {
    cJSON *plain = cJSON_Parse(plaintext.c_str());
    cJSON *payload = plain ? event_msg_payload_aseemble(home.c_str(), "", "", plain) : nullptr;
    const std::string body = printed(payload);
    cJSON_Delete(payload);
    json pkg(body.empty() ? nullptr : event_msg_package_aseemble("", 1, home.c_str(), 0, body.c_str()));
    const std::string text = printed(pkg.get());
    if (text.empty() || mqtt_event_publish(k.answer, text.c_str(), text.size(), 0) != 0) {
        g_say("scene service: the %s answer could not be published", k.name);
        return;
    }
    g_say("scene service: answer %s %s", k.answer, body.c_str());
}

// The answer's plaintext to one request; empty when the request lacks what
// it needs.
std::string answer_of(const kind_t &k, const cJSON *req, const std::string &mode, const control &c) {
    // Without "reqId" the result is "", and handle sends no answer.
    const cJSON *reqid = cJSON_GetObjectItemCaseSensitive(req, "reqId");
    if (!reqid) return "";
    json a(cJSON_CreateObject());
    cJSON_AddItemToObject(a.get(), "reqId", cJSON_Duplicate(reqid, 1));
    const std::string kind = k.name;
    if (kind == "check") {
        const cJSON *sceneid = cJSON_GetObjectItemCaseSensitive(req, "sceneId");
        // A check is answered even in "fail" mode, with canExe 0 and sceneId null when the request
        // has none.
        cJSON_AddItemToObject(a.get(), "sceneId", sceneid ? cJSON_Duplicate(sceneid, 1) : cJSON_CreateNull());
        cJSON_AddNumberToObject(a.get(), "canExe", mode == "fail" ? 0 : c.canexe);
        return printed(a.get());
    }
    const bool ok = mode != "fail";
    cJSON_AddNumberToObject(a.get(), "r", ok ? 200 : 500);
    if (kind == "create") {
        // A failed create answers r 500 without ids, so neither counter advances.
        if (!ok) return printed(a.get());
        std::lock_guard<std::mutex> lk(g_m);
        // Example: sceneid=5000 in the file makes the first create answer 5000 and the next 5001;
        // changing the file to 6000 restarts at 6000.
        if (c.sceneid >= 0 && c.sceneid != g_control_scene) g_next_scene = g_control_scene = c.sceneid;
        cJSON_AddNumberToObject(a.get(), "sceneId", static_cast<double>(g_next_scene++));
        cJSON_AddNumberToObject(a.get(), "tovraId", static_cast<double>(g_next_tovra++));
    } else {
        const cJSON *sceneid = cJSON_GetObjectItemCaseSensitive(req, "sceneId");
        // A delete needs "sceneId" even in "fail" mode; without it nothing is answered.
        if (!sceneid) return "";
        cJSON_AddItemToObject(a.get(), "sceneId", cJSON_Duplicate(sceneid, 1));
    }
    return printed(a.get());
}

// One request of kind `k`: the bus payload {"mac","sub","mid","plaintext"}.
void handle(const kind_t &k, const std::string &topic, const std::string &payload_text) {
    json payload(cJSON_Parse(payload_text.c_str()));
    const cJSON *mac = cJSON_GetObjectItemCaseSensitive(payload.get(), "mac");
    const cJSON *req = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
    g_say("scene service: request %s %s", topic.c_str(), payload_text.c_str());
    // An unparsable payload leaves both lookups null and lands here.
    if (!cJSON_IsString(mac) || !cJSON_IsObject(req)) {
        g_say("scene service: %s without \"mac\" or \"plaintext\", ignored", topic.c_str());
        return;
    }
    const control c = read_control();
    const auto m = c.mode.find(k.name);
    const std::string mode = m == c.mode.end() ? "ok" : m->second;
    if (mode == "silent") {
        g_say("scene service: silent, no answer to this %s", k.name);
        return;
    }
    const std::string plain = answer_of(k, req, mode, c);
    if (plain.empty()) {
        g_say("scene service: the %s request lacks \"reqId\" or \"sceneId\", no answer", k.name);
        return;
    }
    // "foreign" replaces the request's mac with kForeignHome as the answer's home.
    const std::string home = mode == "foreign" ? kForeignHome : mac->valuestring;
    if (mode != "late") {
        publish_answer(k, home, plain);
        return;
    }
    // The new answer takes the held one's place; the first late request publishes nothing. A held
    // answer is released only by a later request in "late" mode, possibly to a different home, and
    // it is published outside the lock.
    std::pair<std::string, std::string> older;
    {
        std::lock_guard<std::mutex> lk(g_m);
        older = g_held[k.name];
        g_held[k.name] = {home, plain};
    }
    g_say("scene service: late, this %s is answered before the next one", k.name);
    if (!older.second.empty()) publish_answer(k, older.first, older.second);
}

// One frame from the broker: {"r","data":{"data":[{"topic","payload": Base64}],...}}.
void on_frame(const kind_t &k, const char *frame) {
    // A frame missing either "data" level makes the loop below run zero times.
    json root(cJSON_Parse(frame));
    const cJSON *outer = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(outer, "data");
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, list) {
        const cJSON *topic = cJSON_GetObjectItemCaseSensitive(m, "topic");
        const cJSON *payload = cJSON_GetObjectItemCaseSensitive(m, "payload");
        if (!cJSON_IsString(topic) || !cJSON_IsString(payload)) continue;
        std::vector<uint8_t> raw;
        // A result of zero or less skips just this message; the rest of the list is still handled.
        if (Base64Decode(payload->valuestring, raw, std::string(payload->valuestring).size()) <= 0) {
            g_say("scene service: %s: the payload is not Base64", topic->valuestring);
            continue;
        }
        handle(k, topic->valuestring, std::string(raw.begin(), raw.end()));
    }
}

void on_create(const char *frame) {
    on_frame(kKinds[0], frame);
}
void on_delete(const char *frame) {
    on_frame(kKinds[1], frame);
}
void on_check(const char *frame) {
    on_frame(kKinds[2], frame);
}
const event_subscribe_cb_t kCallbacks[] = {on_create, on_delete, on_check};

// The kKinds index arrives packed into the pointer argument.
void *subscriber(void *arg) {
    const size_t i = reinterpret_cast<uintptr_t>(arg);
    const int rc = event_subscribe("status", kKinds[i].filter, kCallbacks[i], nullptr);
    // Once event_subscribe returns, the thread exits and that kind goes unanswered, with no retry.
    g_say("scene service: the bus subscription to %s ended (%d)", kKinds[i].filter, rc);
    return nullptr;
}

}  // namespace

void scene_service_start(void (*say)(const char *fmt, ...)) {
    g_say = say;
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) {
        pthread_t t;
        // A failed thread skips only that kind; the others still start, detached, so nothing joins
        // them.
        if (pthread_create(&t, nullptr, subscriber, reinterpret_cast<void *>(i)) != 0) {
            g_say("scene service: cannot start the %s subscription", kKinds[i].name);
            continue;
        }
        pthread_detach(t);
    }
    g_say("scene service: subscribing scene/create/#, scene/delete/#, scene/checkExe on the event bus");
}
