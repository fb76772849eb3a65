// The scene service's answers to the mini-app. Lock order
// (orvi_lock_order.h): orvi_scene_rsp_mu is a handler lock; under it the
// module queues on the event bus and drives its timer, nothing else. The
// reply id and the mini-app's record are read (orvi_status_app_mu) with it
// released; the pending answer is an atomic slot and needs no lock.
#include "orvi_scene_rsp.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>

#include "local_mqtt.h"
#include "local_mqtt_pack.h"
#include "orvi_json.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_miniapp.h"
#include "orvi_product.h"
#include "orvi_request.h"
#include "orvi_status_handlers.h"
#include "orvi_system.h"
#include "orvi_timer.h"
#include "uds_client.h"

// Handler lock of this module: it guards the subscription states, their held requests and the
// answer wait. Under it the code only queues on the event bus and starts, changes or stops the
// answer timer.
orvi::Mutex orvi_scene_rsp_mu;

namespace {

using orvi_json::json_ptr;
using orvi_json::num_of;
using orvi_json::print;
using orvi_json::str_of;
using steady = std::chrono::steady_clock;

// Same shape as mqtt_local_event_subscribe, so tests can put their own subscriber in its place
// through g_subscribe.
typedef int (*subscribe_fn)(const char *clientid, const char *topic, local_mqtt_cb_t cb);

// SUB_STARTING stops a second thread from being started while one is subscribing; SUB_IDLE after a
// failure lets the next request try again.
enum sub_state_t { SUB_IDLE, SUB_STARTING, SUB_CONFIRMED };

// A request kept until its subscription is confirmed: reqid is used to fail the wait and in logs,
// text is the event message published as is.
struct held_request {
    std::string reqid;
    std::string text;
};

// Topic and callback are fixed per kind; only the state and the held queue change, and only under
// orvi_scene_rsp_mu.
struct subscription {
    subscription(const char *t, local_mqtt_cb_t c) : topic(t), cb(c) {}
    const char *const topic;
    const local_mqtt_cb_t cb;
    sub_state_t state GUARDED_BY(orvi_scene_rsp_mu) = SUB_IDLE;
    // Requests that wait for this subscription, oldest first.
    std::deque<held_request> held GUARDED_BY(orvi_scene_rsp_mu);
};

// Indexed by scene_rsp_kind_t, so the order must stay create (0), delete (1), check (2).
subscription g_subs[] = {
    {ORVI_SCENE_CREATE_RSP_TOPIC, scene_create_resp},
    {ORVI_SCENE_DELETE_RSP_TOPIC, scene_delete_resp},
    {ORVI_SCENE_CHECK_RSP_TOPIC, scene_check_handle},
};
// Number of kinds (3); scene_request_send refuses any kind outside 0 to kKinds - 1.
constexpr int kKinds = sizeof g_subs / sizeof g_subs[0];

// The create or delete the app is waiting on.
struct answer_wait {
    // Only one create or delete is watched at a time: arming a new one overwrites these fields, so
    // an earlier request no longer has a deadline or a match of its own.
    std::string reqid GUARDED_BY(orvi_scene_rsp_mu);
    int oper GUARDED_BY(orvi_scene_rsp_mu) = -1;
    bool open GUARDED_BY(orvi_scene_rsp_mu) = false;
    // When the wait was last armed; deadline_expired uses it to tell a stale tick from a due one.
    steady::time_point armed GUARDED_BY(orvi_scene_rsp_mu);
    // -1 until the timer is first created; after that it is reused through orvi_timer_change.
    orvi_timer_t timer GUARDED_BY(orvi_scene_rsp_mu) = -1;
};
answer_wait g_wait;

// Owns at most one answer that the app's channel has not taken; exchange hands ownership between
// store_answer and accept_scene_finish_response without a lock.
std::atomic<cJSON *> g_pending{nullptr};
// Atomic so tests can swap it while subscription threads read it.
std::atomic<subscribe_fn> g_subscribe{mqtt_local_event_subscribe};
std::atomic<long> g_deadline_ms{ORVI_SCENE_ANSWER_DEADLINE_MS};

const char *kind_name(int kind) {
    return kind == SCENE_RSP_CREATE ? "create" : kind == SCENE_RSP_DELETE ? "delete" : "check";
}

// Every answer to the app has this one shape, whether it reports success, a failure outcome or a
// missed deadline.
json_ptr scene_answer(int sceneid, int oper, int res, int tovraId, const std::string &requestId) {
    json_ptr a = orvi_json::new_object();
    cJSON_AddStringToObject(a.get(), "t", "sceneSingleSetRes");
    cJSON_AddNumberToObject(a.get(), "oper", oper);
    cJSON_AddNumberToObject(a.get(), "sceneid", sceneid);
    cJSON_AddNumberToObject(a.get(), "res", res);
    cJSON_AddNumberToObject(a.get(), "tovraId", tovraId);
    cJSON_AddStringToObject(a.get(), "requestId", requestId.c_str());
    return a;
}

// What the app is told when a create or delete got no outcome: a create
// failed; a failed delete keeps "res" 200 with scene id -1, as the app
// reads it.
json_ptr failed_answer(int oper, const std::string &reqid) {
    // Example: a create that timed out gives sceneid -1, res 500, tovraId -1; a delete gives
    // sceneid -1, res 200, tovraId -1.
    return oper == SCENE_RSP_CREATE ? scene_answer(-1, oper, 500, -1, reqid) : scene_answer(-1, oper, 200, -1, reqid);
}

// Puts `answer` in the slot and asks the app's channel to take it. An
// answer of the kind and request the app waits on ends the wait.
void store_answer(json_ptr answer) {
    // Read before the answer is released into the slot, while this function still owns it.
    const cJSON *oper = num_of(answer.get(), "oper");
    const char *reqid = str_of(answer.get(), "requestId");
    {
        orvi::MutexLock lk(orvi_scene_rsp_mu);
        // The wait ends only when both the oper and the requestId match the one armed; any other
        // answer is still stored and sent, but the deadline keeps running.
        if (g_wait.open && oper && reqid && oper->valueint == g_wait.oper && g_wait.reqid == reqid) {
            g_wait.open = false;
            if (g_wait.timer >= 0) orvi_timer_stop(g_wait.timer);
        }
    }
    ORVI_LOGI("sceneSingleSetRes is %s", print(answer.get()).c_str());
    // The slot keeps only the newest answer: an older one not yet taken is freed here when
    // `replaced` goes out of scope.
    json_ptr replaced(g_pending.exchange(answer.release()));
    if (replaced) ORVI_LOGW("a scene answer the app's channel had not taken was replaced");
    const orvi_subdev_ptr app = orvi_scene_miniapp_record();
    if (!app) {
        ORVI_LOGW("no mini-app to take the scene answer");
        return;
    }
    // The packet goes out on the channel type of the mini-app's current socket, taken from a
    // snapshot of its record.
    if (orvi_send_packet("sceneSingleSetRes", orvi_subdev_snapshot(app).dev_socket.type, app) != 0)
        ORVI_LOGW("sceneSingleSetRes send failed");
}

// Answers the waiting create or delete `reqid` as failed, unless it has its
// answer already.
void fail_waiting(int kind, const std::string &reqid, const char *why) {
    {
        orvi::MutexLock lk(orvi_scene_rsp_mu);
        // Does nothing when the wait was already closed by an outcome, by the deadline or by a
        // newer request, so one request is never answered twice.
        if (!g_wait.open || g_wait.oper != kind || g_wait.reqid != reqid) return;
        g_wait.open = false;
        if (g_wait.timer >= 0) orvi_timer_stop(g_wait.timer);
    }
    ORVI_LOGW("scene %s [%s] failed: %s", kind_name(kind), reqid.c_str(), why);
    store_answer(failed_answer(kind, reqid));
}

// Runs on the timer tick. The wait is closed under the lock and the failure is sent after it is
// released, because store_answer takes the lock again.
void deadline_expired(void *) {
    std::string reqid;
    int oper = -1;
    {
        orvi::MutexLock lk(orvi_scene_rsp_mu);
        if (!g_wait.open) return;
        // A request armed while this tick ran is not due yet: its restarted
        // countdown fires later.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - g_wait.armed);
        // A tick may fire a little early against a restarted countdown: one tick of slack is
        // allowed. Example: with a deadline of 20000 ms and a request armed 5000 ms ago, waited
        // plus a tick is far below 20000, so the call returns and the later tick decides.
        if (waited.count() + ORVI_TIMER_TICK_MS < g_deadline_ms.load()) return;
        g_wait.open = false;
        reqid = g_wait.reqid;
        oper = g_wait.oper;
    }
    ORVI_LOGW("the scene service did not answer [%s] within %ld ms, the app is told it failed", reqid.c_str(),
              g_deadline_ms.load());
    store_answer(failed_answer(oper, reqid));
}

// Called under the lock by scene_request_send before the request is published, so an outcome that
// comes back at once already finds the wait open.
void arm_wait_locked(int kind, const std::string &reqid) REQUIRES(orvi_scene_rsp_mu) {
    g_wait.reqid = reqid;
    g_wait.oper = kind;
    g_wait.open = true;
    g_wait.armed = steady::now();
    const long ms = g_deadline_ms.load();
    // Restarts the existing countdown; only when there is no timer or the change fails is a new
    // timer created.
    if (g_wait.timer >= 0 && orvi_timer_change(g_wait.timer, ms) == 0) return;
    g_wait.timer = orvi_timer_create(ORVI_SCENE_ANSWER_TIMER, deadline_expired, ms, nullptr, 0);
    // Without a timer the wait stays open until an outcome arrives; no deadline failure is sent.
    if (g_wait.timer < 0) ORVI_LOGW("%s create fail! the app waits for the scene service alone", ORVI_SCENE_ANSWER_TIMER);
}

// Queues one request on the event bus; false (logged) when it cannot be.
bool bus_send(int kind, const held_request &r) {
    if (event_publish(r.text.c_str(), r.text.size()) == 0) return true;
    ORVI_LOGW("scene %s request [%s] not published on the event bus", kind_name(kind), r.reqid.c_str());
    return false;
}

// The kind travels in the thread argument as a pointer-sized integer. The subscribe call runs
// without the lock, since it may block.
void *subscription_thread(void *arg) {
    const int kind = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    subscription &s = g_subs[kind];
    const int rc = g_subscribe.load()(ORVI_SCENE_RSP_CLIENT, s.topic, s.cb);
    std::deque<held_request> unsent;
    {
        orvi::MutexLock lk(orvi_scene_rsp_mu);
        // Held requests are published under the lock, in the same step that sets SUB_CONFIRMED, so
        // a request arriving meanwhile (which checks the state under this lock) cannot overtake
        // them.
        if (rc == 0) {
            s.state = SUB_CONFIRMED;
            // Sent in the order the app asked, before any later request.
            for (const held_request &r : s.held)
                if (!bus_send(kind, r)) unsent.push_back(r);
        } else {
            s.state = SUB_IDLE;
            // On failure the state goes back to idle and every held request counts as not sent.
            unsent = s.held;
        }
        s.held.clear();
    }
    if (rc == 0) {
        ORVI_LOGI("'%s' is subscribed, the scene service's answers can come", s.topic);
    } else {
        ORVI_LOGW("'%s' subscription failed, %zu scene request(s) not sent; the next request tries again", s.topic,
                  unsent.size());
    }
    // Checks have no wait to fail, so their unsent requests are only logged by count; a create or
    // delete is answered as failed (fail_waiting skips those no longer waited on).
    for (const held_request &r : unsent)
        if (kind != SCENE_RSP_CHECK) fail_waiting(kind, r.reqid, "its request could not be sent");
    return nullptr;
}

// Starts the subscription of `kind` unless it is made or being made.
int start_subscription(int kind) {
    subscription &s = g_subs[kind];
    {
        orvi::MutexLock lk(orvi_scene_rsp_mu);
        // Returns 0 both when the subscription is confirmed and when a thread is already working
        // on it.
        if (s.state != SUB_IDLE) return 0;
        s.state = SUB_STARTING;
    }
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, subscription_thread,
                                   reinterpret_cast<void *>(static_cast<intptr_t>(kind)), s.topic) == 0)
        return 0;
    // The thread did not start, so nothing else will send the held requests: they are taken out
    // under the lock and, for a create or delete, answered as failed.
    std::deque<held_request> unsent;
    {
        orvi::MutexLock lk(orvi_scene_rsp_mu);
        s.state = SUB_IDLE;
        unsent.swap(s.held);
    }
    ORVI_LOGW("'%s' subscription thread create fail!", s.topic);
    for (const held_request &r : unsent)
        if (kind != SCENE_RSP_CHECK) fail_waiting(kind, r.reqid, "its answer subscription could not start");
    return -1;
}

// The "plaintext" of an outcome addressed to this home; null (logged) for
// anything else.
json_ptr open_outcome(const char *text) {
    ORVI_LOGI("@@@recv data: %s", text ? text : "");
    if (!text) {
        ORVI_LOGW("evt_data is NULL");
        return nullptr;
    }
    // The envelope must be JSON with a "pack" text and an "i" number before it is decoded with the
    // product's default key.
    json_ptr evt(cJSON_Parse(text));
    if (!evt) {
        ORVI_LOGW("evt_json is NULL");
        return nullptr;
    }
    if (!str_of(evt.get(), "pack") || !num_of(evt.get(), "i")) {
        ORVI_LOGW("pack_json or i_json is null");
        return nullptr;
    }
    json_ptr payload(local_mqtt_get_pack_str(text, product_get_default_key().c_str(), 0));
    if (!payload) {
        ORVI_LOGW("payload_json_s is NULL");
        return nullptr;
    }
    const char *mac = str_of(payload.get(), "mac");
    if (!mac || !cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext"))) {
        ORVI_LOGW("plaintext_json or mac_json is NULL");
        return nullptr;
    }
    // An empty host MAC matches no outcome, so every outcome is dropped until the host has its
    // identity.
    const std::string home = product_get_mac_str();
    if (home.empty() || home != mac) {
        ORVI_LOGW("target device isn't host!!");
        return nullptr;
    }
    // "plaintext" is detached so it outlives `payload`, which is freed on return.
    return json_ptr(cJSON_DetachItemFromObjectCaseSensitive(payload.get(), "plaintext"));
}

// An outcome's "r", or null (logged).
const cJSON *result_of(const json_ptr &plain) {
    const cJSON *r = num_of(plain.get(), "r");
    if (!r) ORVI_LOGW("r_plain_json is null!!");
    return r;
}

// True when an outcome names the request the app made last.
bool is_reply(const std::string &reply, const char *reqid) {
    // An empty reply id never matches, even against an outcome with an empty "reqId".
    return !reply.empty() && reply == reqid;
}

}  // namespace

int start_subscribe_scene_create_resp_service(void) {
    return start_subscription(SCENE_RSP_CREATE);
}

int start_subscribe_scene_delete_resp_service(void) {
    return start_subscription(SCENE_RSP_DELETE);
}

int start_subscribe_scene_check_rsp(void) {
    return start_subscription(SCENE_RSP_CHECK);
}

// Refuses an unknown kind or empty text before anything is armed or held.
int scene_request_send(scene_rsp_kind_t kind, const std::string &reqid, const std::string &text) {
    const int k = static_cast<int>(kind);
    if (k < 0 || k >= kKinds || text.empty()) {
        ORVI_LOGW("scene request of kind %d with %zu bytes refused", k, text.size());
        return -1;
    }
    subscription &s = g_subs[k];
    const held_request r{reqid, text};
    bool sent = true;
    {
        orvi::MutexLock lk(orvi_scene_rsp_mu);
        // Check requests get no deadline; only a create or delete is armed.
        if (kind != SCENE_RSP_CHECK) arm_wait_locked(k, reqid);
        if (s.state == SUB_CONFIRMED) {
            sent = bus_send(k, r);
        } else {
            // At most ORVI_SCENE_WAITING_MAX requests wait per kind: the ninth pushes out the
            // oldest, which is dropped without a failure answer.
            if (s.held.size() >= ORVI_SCENE_WAITING_MAX) {
                ORVI_LOGW("scene %s request [%s] dropped: %d wait for '%s' already", kind_name(k),
                          s.held.front().reqid.c_str(), ORVI_SCENE_WAITING_MAX, s.topic);
                s.held.pop_front();
            }
            s.held.push_back(r);
        }
    }
    // A publish refused on a confirmed subscription fails the wait just armed, so the app gets its
    // answer now instead of at the deadline.
    if (!sent) {
        if (kind != SCENE_RSP_CHECK) fail_waiting(k, reqid, "its request could not be sent");
        return -1;
    }
    // For a confirmed subscription this returns 0 at once; otherwise it starts the thread that
    // will send what is held.
    return start_subscription(k);
}

cJSON *tcp_host_publish_scene_set_rsp(int sceneid, int oper, int res, int tovraId) {
    // The requestId is the mini-app's current reply id, read here with orvi_scene_rsp_mu not held.
    return scene_answer(sceneid, oper, res, tovraId, orvi_scene_reply_id()).release();
}

void scene_create_resp(const char *topic, const char *text) {
    json_ptr plain = open_outcome(text);
    if (!plain) return;
    const char *reqid = str_of(plain.get(), "reqId");
    if (!reqid) {
        ORVI_LOGW("reqId_json is null!!");
        return;
    }
    const cJSON *r = result_of(plain);
    if (!r) return;
    const cJSON *sceneid = num_of(plain.get(), "sceneId");
    const cJSON *tovra = num_of(plain.get(), "tovraId");
    int tovraId = -1;
    // A missing "tovraId" does not stop the answer; -1 is reported instead.
    if (tovra)
        tovraId = tovra->valueint;
    else
        ORVI_LOGW("tovrald_json is null!!");
    const std::string reply = orvi_scene_reply_id();
    // Success needs the outcome's "reqId" to equal the app's reply id and "r" to be 200; "sceneId"
    // may be missing, giving scene id -1.
    if (is_reply(reply, reqid) && r->valuedouble == 200) {
        int id = -1;
        if (sceneid)
            id = sceneid->valueint;
        else
            ORVI_LOGW("r=200,but sceneId_json is null");
        store_answer(scene_answer(id, SCENE_RSP_CREATE, 200, tovraId, reply));
        return;
    }
    ORVI_LOGW("scene/create/resp data is error , reqId:[%s]", reqid);
    // Any other outcome is answered as a failed create (500) under the app's reply id. Example:
    // reply id "A" and an outcome for "B" give requestId "A", which ends a wait armed for "A".
    store_answer(scene_answer(-1, SCENE_RSP_CREATE, 500, -1, reply));
}

void scene_delete_resp(const char *topic, const char *text) {
    json_ptr plain = open_outcome(text);
    if (!plain) return;
    const char *reqid = str_of(plain.get(), "reqId");
    const cJSON *sceneid = num_of(plain.get(), "sceneId");
    if (!reqid || !sceneid) {
        ORVI_LOGW("reqId_json or sceneId_json is null!!");
        return;
    }
    const cJSON *r = result_of(plain);
    if (!r) return;
    const std::string reply = orvi_scene_reply_id();
    // A delete always reports res 200: a mismatched reqId or an "r" other than 200 only turns the
    // scene id into -1.
    int id = sceneid->valueint;
    if (!is_reply(reply, reqid) || r->valuedouble != 200) {
        ORVI_LOGW("scene/create/resp data is error , reqId:[%s] and sceneId:[%d]", reqid, id);
        id = -1;
    }
    store_answer(scene_answer(id, SCENE_RSP_DELETE, 200, -1, reply));
}

void scene_check_handle(const char *topic, const char *text) {
    json_ptr plain = open_outcome(text);
    if (!plain) return;
    const cJSON *reqid = cJSON_GetObjectItemCaseSensitive(plain.get(), "reqId");
    const cJSON *sceneid = cJSON_GetObjectItemCaseSensitive(plain.get(), "sceneId");
    const cJSON *canexe = cJSON_GetObjectItemCaseSensitive(plain.get(), "canExe");
    // Only presence is checked; the values are passed on whatever their JSON type.
    if (!reqid || !sceneid || !canexe) {
        ORVI_LOGW("reqId_json or sceneid or canExe is null!!");
        return;
    }
    host_publish_scene_check_rsp(reqid, sceneid, canexe);
}

int host_publish_scene_check_rsp(const cJSON *reqId, const cJSON *sceneId, const cJSON *canExe) {
    if (!reqId || !sceneId || !canExe) return -1;
    json_ptr out = orvi_json::new_object();
    cJSON_AddStringToObject(out.get(), "t", "CheckSceneExeRes");
    // The values are deep-copied, so the caller keeps ownership of what it passed.
    cJSON_AddItemToObject(out.get(), "reqId", cJSON_Duplicate(reqId, 1));
    cJSON_AddItemToObject(out.get(), "sceneId", cJSON_Duplicate(sceneId, 1));
    cJSON_AddItemToObject(out.get(), "canExe", cJSON_Duplicate(canExe, 1));
    const std::string text = print(out.get());
    ORVI_LOGI("CheckSceneExeRes is %s", text.c_str());
    const orvi_subdev_ptr app = product_get_subdev_form_host(ORVI_MINIAPP_MAC);
    // Check answers bypass the pending slot and go through the mini-app's retried answer channel.
    if (text.empty() || !app || miniApp_retry_response_send(app, text.c_str()) != 0) {
        ORVI_LOGW("CheckSceneExeRes send failed");
        return -1;
    }
    return 0;
}

int accept_scene_finish_response(char *buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    // The slot is emptied before the size check, so an answer too large for `buffer` is lost, not
    // kept for a later call.
    json_ptr answer(g_pending.exchange(nullptr));
    if (!answer) return 0;
    const std::string text = print(answer.get());
    // The terminator needs room too. Example: with size 512, a 511-byte text fits and 511 is
    // returned; a 512-byte text is dropped.
    if (text.empty() || text.size() >= size) {
        ORVI_LOGW("scene answer of %zu bytes does not fit %zu, dropped", text.size(), size);
        return -1;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

// ---- Test entries -------------------------------------------------------------------
// Declared in tests/support/orvi_testing.h; the daemon never calls them.

void orvi_scene_rsp_subscriber_for_test(int (*fn)(const char *, const char *, void (*)(const char *, const char *))) {
    // A null function restores the daemon's own subscriber.
    g_subscribe.store(fn ? fn : mqtt_local_event_subscribe);
}

void orvi_scene_rsp_deadline_for_test(long ms) {
    // Zero or a negative value restores ORVI_SCENE_ANSWER_DEADLINE_MS.
    g_deadline_ms.store(ms > 0 ? ms : ORVI_SCENE_ANSWER_DEADLINE_MS);
}

void orvi_scene_rsp_reset_for_test(void) {
    {
        orvi::MutexLock lk(orvi_scene_rsp_mu);
        for (subscription &s : g_subs) {
            s.state = SUB_IDLE;
            s.held.clear();
        }
        g_wait.reqid.clear();
        g_wait.oper = -1;
        g_wait.open = false;
        // Only the handle is forgotten: the next armed wait creates a fresh timer.
        g_wait.timer = -1;
    }
    // A pending answer is freed when `dropped` goes out of scope.
    json_ptr dropped(g_pending.exchange(nullptr));
    g_deadline_ms.store(ORVI_SCENE_ANSWER_DEADLINE_MS);
}
