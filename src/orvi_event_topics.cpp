// The local event topics: subscription, inbound queue and worker, package
// decoding, key choice, prefix routing, the pairing window and the host
// state the handlers keep. The handlers themselves: orvi_event_handlers.cpp.
#include "orvi_event_topics.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "event_publish.h"
#include "local_mqtt.h"
#include "local_mqtt_pack.h"
#include "orvi_event_handlers.h"
#include "orvi_event_post.h"
#include "orvi_field.h"
#include "orvi_json.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_seam.h"
#include "orvi_system.h"
#include "orvi_lock_order.h"
#include "orvi_thread_annotations.h"
#include "orvi_timer.h"
#include "orvi_utils.h"
#include "product_subdev.h"

using orvi_json::json_ptr;

namespace {

// Client name of the control connection: subscribe() uses it for every topic that envt_topic_class
// puts in the control class.
constexpr const char *kClientName = "master_control";
// The status topics come over a connection of their own: a flood of them
// piles up at the broker and in that socket, behind nothing else, while a
// key press on the control connection still arrives at once.
constexpr const char *kStatusClientName = "master_control_status";
// Length of the pairing window, 1800000 ms or 30 minutes; matching_timeout_timer_create arms the
// timer with it.
constexpr long kMatchingWindowMs = 1800000;
// How long start-up waits for the broker to confirm the subscription before
// it goes on (the subscription thread keeps trying).
constexpr unsigned kSubscribeWaitMs = 10000;
// How often the subscription thread looks whether the home MAC changed.
constexpr unsigned kHomeMacPollMs = 1000;

// Topics subscribed at start whatever the home MAC is. master_control_topics copies them in this
// order and adds the home topics after them. Each one goes to the connection of its class: for
// example "/jsonStatus/#" and "/online" go to the status connection, and "/key" goes to the
// control connection.
const char *const kFixedTopics[] = {
    "devInfoHttp/#",  "roomInfoHttp/#",   "store4massage/event/#",
    "/jsonStatus/#",  "/online",          "/key",
    "mqtt/connect",   "/parameter",       "/jsonRequest/#",
    "/notice/#",      "room/set/#",       "Timer/set/#",
    "scene/set/#",    "/host",            "/tovra/pair",
    "opGateway/info", "opGateway/tokens", "opDevices/update/#",
    "/binStatus/#",   "/jsonResponse/#",  "scene/broadcast",
    "/trivox2/scenebroadcast", "soUpdate", "delDevInfoHttp/#",
    "checkDevHttp",   "syncPersistentHttp", "switchBindPush",
    "/notice",        "/jsonResponse/#",  "scene/bind/resp",
    "scene/unbind/resp", "/appInsInfo",   "restore/cloud/touch",
    "host/info/request",
};

// Prefix test over the prefix's own length. An empty prefix matches any text, and a text shorter
// than the prefix fails at its terminator. Both pointers must be non-null.
bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// ---- Inbound queue --------------------------------------------------------------

// The topics of device traffic: what a sibling reports as often as its
// devices change, and what anyone on the broker can repeat at will.
const char *const kStatusPrefixes[] = {"/jsonStatus", "/fakeStatus", "/binStatus",
                                       "/online",     "/hb",         "/jsonResponse"};

// Owned copies of topic and payload, so the subscriber's buffers are not needed after
// local_env_receiver returns. bytes() gives the same measure the receiver charged (the two strlen
// values added), so a pop takes back exactly what the push added.
struct inbound_msg_t {
    std::string topic;
    std::string payload;
    size_t bytes() const { return topic.size() + payload.size(); }
};

// One class's limits on queued message count and bytes, with the name used in drop lines.
struct inbound_bounds_t {
    size_t messages;
    size_t bytes;
    const char *name;
};
// Indexed by class value, so the rows must follow the order of envt_class_t: control first, then
// status.
const inbound_bounds_t kInboundBounds[ENVT_CLASS_COUNT] = {
    {ENVT_INBOUND_CONTROL_MAX_MSGS, ENVT_INBOUND_CONTROL_MAX_BYTES, "control"},
    {ENVT_INBOUND_STATUS_MAX_MSGS, ENVT_INBOUND_STATUS_MAX_BYTES, "status"},
};

// What the drop log of one class owes: at most one line every
// ENVT_INBOUND_DROP_LOG_MS, the first drop after a quiet spell at once, and
// every drop counted on a line sooner or later.
struct drop_log_t {
    uint64_t unlogged = 0;  // dropped since the last line
    uint64_t last_line_ms = 0;
    // False until the first line is written, which makes the first drop due at once, whatever the
    // clock says.
    bool ever = false;
    // Due after a quiet spell: if ENVT_INBOUND_DROP_LOG_MS were 5000 and the last line came at
    // t=1000, a drop at t=5999 waits and a drop at t=6000 is written.
    bool due(uint64_t now) const { return !ever || now - last_line_ms >= ENVT_INBOUND_DROP_LOG_MS; }
};

// One lock guards both class queues, the statistics and the drop logs. The condition variable
// wakes the worker when a message is pushed.
struct inbound_t {
    // Nothing here takes another lock while holding this one; log lines are written only after it
    // is released.
    orvi::Mutex mu ORVI_LEAF_LOCK;
    orvi::CondVar cv;
    // One FIFO per class; envt_inbound_handle_one empties the control queue before it takes any
    // status message.
    std::deque<inbound_msg_t> list[ENVT_CLASS_COUNT] GUARDED_BY(mu);
    envt_inbound_stats_t stats GUARDED_BY(mu);
    drop_log_t drops[ENVT_CLASS_COUNT] GUARDED_BY(mu);
    // Makes orvi_uds_init start the worker only once; it is reset if the thread cannot be created.
    bool started GUARDED_BY(mu) = false;
};

// Allocated once and never freed, so the detached worker can use it up to process exit without
// meeting a destroyed object.
inbound_t &inbound() {
    static inbound_t *q = new inbound_t;  // lives for the process; the worker never ends
    return *q;
}

// A drop line, filled under the queue's lock and written after it: the
// subscriber's thread must not hold the worker out while the log is written.
struct drop_line_t {
    // Set only by drop_line_take; drop_line_write does nothing when it is false.
    bool owed = false;
    bool dropping = false;  // said at a drop; else once the class has caught up
    int cls = 0;
    std::string topic;  // the message dropped last
    size_t bytes = 0;
    uint64_t count = 0;  // dropped since the previous line
    uint64_t dropped = 0, queued = 0;  // in all
    size_t waiting = 0, waiting_bytes = 0;
};

// Takes what class `cls` owes the log, when it owes a line now.
void drop_line_take(inbound_t &q, int cls, uint64_t now, drop_line_t &line) REQUIRES(q.mu) {
    drop_log_t &d = q.drops[cls];
    if (d.unlogged == 0 || !d.due(now)) return;
    const envt_inbound_class_stats_t &st = q.stats.cls[cls];
    line.owed = true;
    line.cls = cls;
    line.count = d.unlogged;
    line.dropped = st.dropped;
    line.queued = st.queued;
    line.waiting = st.messages;
    line.waiting_bytes = st.bytes;
    d.unlogged = 0;
    d.last_line_ms = now;
    d.ever = true;
}

// Two forms: "caught up", from the worker once the class's queue is empty, and "queue full", from
// the receiver with the last topic and size.
void drop_line_write(const drop_line_t &l) {
    if (!l.owed) return;
    const inbound_bounds_t &b = kInboundBounds[l.cls];
    // Widened to unsigned long long so the values match %llu whatever type uint64_t is.
    const unsigned long long count = l.count, dropped = l.dropped, queued = l.queued;
    if (!l.dropping) {
        ORVI_LOGW("local events: %s queue caught up (%zu waiting): %llu more dropped; in all %llu dropped, %llu "
                  "taken in",
                  b.name, l.waiting, count, dropped, queued);
        return;
    }
    ORVI_LOGW("local events: %s queue full (%zu messages, %zu bytes; bounds %zu, %zu): %llu dropped, the last "
              "'%s' (%zu bytes); in all %llu dropped, %llu taken in",
              b.name, l.waiting, l.waiting_bytes, b.messages, b.bytes, count, l.topic.c_str(), l.bytes, dropped,
              queued);
}

// Goes from one message to the next without a pause: a pause per message
// gives the processor away, and on a busy board getting it back takes
// longer than the message.
void *envt_rx_data_handler(void *) {
    // The 100 ms wait makes an idle round block on the condition variable; after a timeout the
    // loop simply asks again.
    for (;;)
        envt_inbound_handle_one(100);
    return nullptr;
}

// ---- Subscription ------------------------------------------------------------------

struct subscription_t {
    orvi::Mutex mu ORVI_LEAF_LOCK;
    orvi::CondVar cv;
    // Set once the first subscribe of the fixed topics has been attempted, whatever its result;
    // orvi_local_mqtt_sub waits on it.
    bool fixed_done GUARDED_BY(mu) = false;
};

subscription_t &subscription() {
    static subscription_t *s = new subscription_t;
    return *s;
}

// Subscribes each topic on the connection of its class. True once every
// one is confirmed.
bool subscribe(const std::vector<std::string> &topics) {
    // Client names indexed by class, in the same order as kInboundBounds.
    const char *const names[ENVT_CLASS_COUNT] = {kClientName, kStatusClientName};
    std::vector<const char *> raw[ENVT_CLASS_COUNT];
    // The raw pointers borrow from `topics`, which must outlive the calls below.
    for (const std::string &t : topics)
        raw[envt_topic_class(t.c_str())].push_back(t.c_str());
    bool all = true;
    for (int c = 0; c < ENVT_CLASS_COUNT; ++c) {
        if (raw[c].empty()) continue;
        const int n = static_cast<int>(raw[c].size());
        // Confirmed only when the broker call reports all n topics. The call comes before `&&
        // all`, so a class is still subscribed after an earlier class has failed.
        all = local_sub_topic_3(names[c], raw[c].data(), n, local_env_receiver) == n && all;
    }
    return all;
}

// The topics holding the home MAC, formed once it is known, and again each
// time it changes: a host provisioned after start, or moved to another home,
// hears its own timers, heartbeats and provisional statuses.
std::vector<std::string> home_topics(const std::string &home) {
    // With home H this gives "TimerInfo/H", "/hb/H/#" and "/fakeStatus/H/#". The last two go to
    // the status connection and the first to the control connection.
    return {"TimerInfo/" + home, "/hb/" + home + "/#", "/fakeStatus/" + home + "/#"};
}

// Atomic because it is set from any thread and read on the subscription thread; null means no one
// listens.
std::atomic<void (*)(const char *)> g_home_listener{nullptr};

// Passes the MAC through event_topic_level_ok, labelled "home MAC", before it goes into topic
// strings.
bool home_mac_usable(const std::string &home) {
    return event_topic_level_ok(home, "home MAC");
}

// Subscribes the fixed topics, releases the start-up waiter, then polls the home MAC each second.
// subscribed_home moves only when every home topic is confirmed, so a failed attempt is tried
// again on the next poll, and the listener hears only confirmed homes.
void *master_control_sub_service(void *) {
    // An empty home yields only the fixed topics.
    const std::vector<std::string> fixed = master_control_topics("");
    subscribe(fixed);
    {
        subscription_t &s = subscription();
        orvi::MutexLock lk(s.mu);
        s.fixed_done = true;
        s.cv.signal_all();
    }
    std::string subscribed_home;
    for (;;) {
        const std::string home = product_get_mac_str();
        // Skips an empty MAC, the home already subscribed, and any MAC that fails the topic-level
        // check.
        if (!home.empty() && home != subscribed_home && home_mac_usable(home)) {
            ORVI_LOGI("home MAC '%s': subscribing its topics", home.c_str());
            if (subscribe(home_topics(home))) {
                subscribed_home = home;
                void (*listener)(const char *) = g_home_listener.load();
                if (listener) listener(home.c_str());
            }
        }
        orvi_port_sleep_ms(kHomeMacPollMs);
    }
    return nullptr;
}

// ---- Host state -------------------------------------------------------------------

struct host_state_t {
    orvi::Mutex mu ORVI_LEAF_LOCK;
    // The stored tree is owned here. The getter and setter deal only in deep copies, so callers
    // never share it.
    json_ptr tokens GUARDED_BY(mu);
};
host_state_t &host_state() {
    static host_state_t *s = new host_state_t;
    return *s;
}
// Plain values read and written without a lock: each get or set is one atomic operation, with no
// ordering against other state.
std::atomic<int> g_scene_lock{0};
std::atomic<int> g_bind_result{0};

// ---- Pairing window -----------------------------------------------------------------

}  // namespace

// Guards g_matching_timer; both timer functions hold it for their whole body.
orvi::Mutex orvi_event_topics_match_mu;

namespace {

// -1 means no timer exists; a value of 0 or more is a live timer handle.
orvi_timer_t g_matching_timer GUARDED_BY(orvi_event_topics_match_mu) = -1;

// Runs on the timer; it only posts ORVI_EVENT_MATCH_TIMEOUT with no data.
void matching_timeout_cb(void *) {
    orvi_event_post_ctx(ORVI_EVENT_MATCH_TIMEOUT, nullptr, 0);
}

// ---- Peers ----------------------------------------------------------------------------

const orvi_event_topics_peers_t kPeersNotBuilt = {
    [](int) {
        // Default peer table. Entries are positional and must follow the member order of
        // orvi_event_topics_peers_t. Each one reports through ORVI_NOT_BUILT and returns -1, so
        // every evt_peer call gives -1 until orvi_event_topics_set_peers installs a real table.
        ORVI_NOT_BUILT("ble_advertise");
        return -1;
    },
    [](int) {
        ORVI_NOT_BUILT("backup_start");
        return -1;
    },
    [](int, int) {
        ORVI_NOT_BUILT("sd_restore_start");
        return -1;
    },
    [] {
        ORVI_NOT_BUILT("cloud_mqtt_disconnect");
        return -1;
    },
    [](std::string *) {
        ORVI_NOT_BUILT("firmware_check");
        return -1;
    },
    [](const cJSON *) {
        ORVI_NOT_BUILT("scene_touch_status");
        return -1;
    },
    [](const cJSON *) {
        ORVI_NOT_BUILT("scene_bind_rsp");
        return -1;
    },
    [](const cJSON *) {
        ORVI_NOT_BUILT("scene_unbind_rsp");
        return -1;
    },
    [] {
        ORVI_NOT_BUILT("roomlist_reload");
        return -1;
    },
    [](const char *, uint32_t) {
        ORVI_NOT_BUILT("tovra_room_set");
        return -1;
    },
    [](const char *) {
        ORVI_NOT_BUILT("tovra_device_delete");
        return -1;
    },
    [](const char *) {
        ORVI_NOT_BUILT("timers_clear");
        return -1;
    },
    [] {
        ORVI_NOT_BUILT("hostInfo_response_publish");
        return -1;
    },
    [](int) {
        ORVI_NOT_BUILT("set_host_net");
        return -1;
    },
};

// Starts with the not-built table; install() replaces it.
orvi_seam<orvi_event_topics_peers_t> g_peers(&kPeersNotBuilt);

// ---- Decoding -----------------------------------------------------------------------

std::string record_key(const orvi_subdev_ptr &dev) {
    // Copies the key field out of a snapshot of the subdevice record.
    return std::string(orvi_field_view(orvi_subdev_snapshot(dev).key));
}

}  // namespace

// ---- Start-up --------------------------------------------------------------------------

std::vector<std::string> master_control_topics(const std::string &home_mac) {
    // Fixed topics first, then the three home topics when a MAC is given.
    std::vector<std::string> out(std::begin(kFixedTopics), std::end(kFixedTopics));
    if (!home_mac.empty()) {
        for (std::string &t : home_topics(home_mac))
            out.push_back(std::move(t));
    }
    return out;
}

// Sets started under the lock before creating the thread, so concurrent calls create at most one
// worker. A failed creation clears it, so a later call can try again. Returns 0 when a worker is
// already running.
int orvi_uds_init(void) {
    inbound_t &q = inbound();
    {
        orvi::MutexLock lk(q.mu);
        if (q.started) return 0;
        q.started = true;
    }
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, envt_rx_data_handler, nullptr, "envt_rx_data_handler") != 0) {
        ORVI_LOGW("envt_rx_data_handler thread failed");
        orvi::MutexLock lk(q.mu);
        q.started = false;
        return -1;
    }
    return 0;
}

// Starts the subscription thread, then waits up to kSubscribeWaitMs for the fixed topics to be
// attempted. A timeout is only logged and still returns 0; -1 means the thread could not be
// created.
int orvi_local_mqtt_sub(void) {
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, master_control_sub_service, nullptr,
                                   "master_control_sub_service") != 0) {
        ORVI_LOGW("orvi_local_mqtt_sub thread failed");
        return -1;
    }
    subscription_t &s = subscription();
    const uint64_t deadline = orvi_port_monotonic_ms() + kSubscribeWaitMs;
    orvi::MutexLock lk(s.mu);
    while (!s.fixed_done) {
        const uint64_t now = orvi_port_monotonic_ms();
        if (now >= deadline) {
            ORVI_LOGW("master_control: not subscribed yet, start-up goes on");
            break;
        }
        // The remaining time is recomputed on each pass, so an early wake does not stretch the
        // total wait. It is at most 10000 ms and fits in unsigned.
        s.cv.wait_ms(s.mu, static_cast<unsigned>(deadline - now));
    }
    return 0;
}

// ---- Inbound path -----------------------------------------------------------------------

envt_class_t envt_topic_class(const char *topic) {
    // A null topic counts as control. Matching is by prefix: "/hb/H/x" is status, while "/host" is
    // control because it does not begin with "/hb".
    if (!topic) return ENVT_CLASS_CONTROL;
    for (const char *prefix : kStatusPrefixes)
        if (starts_with(topic, prefix)) return ENVT_CLASS_STATUS;
    return ENVT_CLASS_CONTROL;
}

// Runs on the subscriber's thread. It copies the message into its class queue, or counts a drop.
// It does no handling itself, so a slow handler cannot stall the broker connection.
void local_env_receiver(const char *topic, const char *payload) {
    if (!topic || !payload) return;
    const int cls = envt_topic_class(topic);
    const inbound_bounds_t &bound = kInboundBounds[cls];
    const size_t size = std::strlen(topic) + std::strlen(payload);
    drop_line_t line;
    {
        inbound_t &q = inbound();
        orvi::MutexLock lk(q.mu);
        envt_inbound_class_stats_t &st = q.stats.cls[cls];
        // Written as a subtraction so it cannot overflow. It relies on st.bytes never exceeding
        // bound.bytes, which every push keeps. Example: bound 1000 with 900 queued admits 100
        // bytes and drops 101.
        if (st.messages < bound.messages && size <= bound.bytes - st.bytes) {
            q.list[cls].push_back(inbound_msg_t{topic, payload});
            ++st.queued;
            ++st.messages;
            st.bytes += size;
            st.peak_messages = std::max(st.peak_messages, st.messages);
            st.peak_bytes = std::max(st.peak_bytes, st.bytes);
            // Wakes the worker thread waiting in envt_inbound_handle_one.
            q.cv.signal();
            return;
        }
        ++st.dropped;
        st.dropped_bytes += size;
        ++q.drops[cls].unlogged;
        // The line is taken under the lock, so its counters agree with each other, and written
        // below after the lock is released.
        drop_line_take(q, cls, orvi_port_monotonic_ms(), line);
    }
    if (!line.owed) return;
    // The topic comes from outside: what reaches the log is short and has
    // no control characters that could start a line of its own.
    for (const char *c = topic; *c && c - topic < 64; ++c)
        line.topic.push_back(static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f ? '?' : *c);
    // Marks the full-queue form and records the dropped message's size.
    line.dropping = true;
    line.bytes = size;
    drop_line_write(line);
}

// Takes one message, waiting up to wait_ms (0 means no wait), and handles it outside the lock.
// Returns whether a message was handled. Control goes first: status is served only while the
// control queue is empty, so steady control traffic holds status back.
bool envt_inbound_handle_one(unsigned wait_ms) {
    inbound_msg_t m;
    bool got = false;
    drop_line_t lines[ENVT_CLASS_COUNT];
    {
        inbound_t &q = inbound();
        orvi::MutexLock lk(q.mu);
        auto waiting = [&q]() REQUIRES(q.mu) {
            return !q.list[ENVT_CLASS_CONTROL].empty() || !q.list[ENVT_CLASS_STATUS].empty();
        };
        if (waiting() || (wait_ms > 0 && q.cv.wait_ms(q.mu, wait_ms, waiting))) {
            const int cls = q.list[ENVT_CLASS_CONTROL].empty() ? ENVT_CLASS_STATUS : ENVT_CLASS_CONTROL;
            m = std::move(q.list[cls].front());
            q.list[cls].pop_front();
            envt_inbound_class_stats_t &st = q.stats.cls[cls];
            --st.messages;
            // m.bytes() equals the size charged at push, so the byte count returns exactly to its
            // earlier value.
            st.bytes -= m.bytes();
            ++st.handled;
            got = true;
        }
        // Drops the last line did not count are told once their class has
        // worked off its backlog.
        const uint64_t now = orvi_port_monotonic_ms();
        // Only an empty class tells its leftover drops, and only once it is due; these lines take
        // the "caught up" form.
        for (int c = 0; c < ENVT_CLASS_COUNT; ++c)
            if (q.list[c].empty()) drop_line_take(q, c, now, lines[c]);
    }
    for (const drop_line_t &l : lines)
        drop_line_write(l);
    if (!got) return false;
    // Handling runs without the queue lock, so the receiver keeps queueing meanwhile.
    envt_payload_handle(m.topic.c_str(), m.payload.c_str());
    ORVI_LOGI("json package analytic done!");
    return true;
}

// Returns a copy taken under the lock, so its counters are consistent with each other.
envt_inbound_stats_t envt_inbound_stats(void) {
    inbound_t &q = inbound();
    orvi::MutexLock lk(q.mu);
    return q.stats;
}

// Empties the queues, drop logs and statistics. It leaves started alone, so no second worker is
// started.
void envt_inbound_reset_for_test(void) {
    inbound_t &q = inbound();
    orvi::MutexLock lk(q.mu);
    for (int c = 0; c < ENVT_CLASS_COUNT; ++c) {
        q.list[c].clear();
        q.drops[c] = drop_log_t();
    }
    q.stats = envt_inbound_stats_t();
}

// A payload may hold several JSON objects back to back. Each object the iterator extracts is
// handled on its own. When none is extracted, the whole payload is handled once. Returns the
// object count (0 for that fallback or for a null argument); handler results are not collected.
int envt_payload_handle(const char *topic, const char *payload) {
    if (!topic || !payload) return 0;
    const char *cursor = payload;
    std::string object;
    int n = 0;
    while (get_json_item_iter_str(&cursor, object) == 0) {
        ++n;
        envt_subscribe_data_handle(topic, object.c_str());
    }
    if (n == 0) envt_subscribe_data_handle(topic, payload);
    return n;
}

// Picks the decryption key and puts its label in `which` when given. On "/jsonRequest", tcid
// decides: the target subdevice's key, else the default key for nonzero i and the random key for
// i=0. Otherwise the order is: default key for nonzero i; random key when cid is the host MAC;
// home key when cid is the home MAC; the sender subdevice's key; home key for a topic containing
// "jsonStatus" when one is set; and finally the random key.
std::string envt_package_key(const char *topic, const char *cid, const char *tcid, int i, std::string *which) {
    auto named = [which](const char *name, std::string key) {
        if (which) *which = name;
        return key;
    };
    if (starts_with(topic, "/jsonRequest")) {
        if (orvi_subdev_ptr dev = product_get_subdev_form_host(tcid))
            return named("target's own key", record_key(dev));
        return i != 0 ? named("default key", product_get_default_key())
                      : named("host random key", product_get_random_key());
    }
    if (i != 0) return named("default key", product_get_default_key());
    // std::string equality against cid's characters.
    if (product_get_host_mac_str() == cid) return named("host random key", product_get_random_key());
    const std::string home = product_get_mac_str();
    if (!home.empty() && home == cid) return named("home key", product_get_home_key());
    if (orvi_subdev_ptr dev = product_get_subdev_form_host(cid)) return named("sender's own key", record_key(dev));
    // Looks for "jsonStatus" anywhere in the topic, not only as a prefix; an empty home key falls
    // through to the random key.
    if (std::strstr(topic, "jsonStatus")) {
        const std::string home_key = product_get_home_key();
        if (!home_key.empty()) return named("home key", home_key);
    }
    return named("host random key", product_get_random_key());
}

// Parses one package, requires cid, tcid, pack and i with the right types, picks the key, opens
// pack and dispatches the result by topic. Returns -1 at any failure, else the handler's result.
int envt_subscribe_data_handle(const char *topic, const char *package) {
    if (!topic) {
        ORVI_LOGW("topic  is null!");
        return -1;
    }
    if (!package || !package[0]) {
        ORVI_LOGW("evt_data  is null!");
        return -1;
    }
    json_ptr root(cJSON_Parse(package));
    if (!root) {
        ORVI_LOGW("message sub push json is null!");
        return -1;
    }
    const cJSON *cid = cJSON_GetObjectItemCaseSensitive(root.get(), "cid");
    const cJSON *tcid = cJSON_GetObjectItemCaseSensitive(root.get(), "tcid");
    const cJSON *pack = cJSON_GetObjectItemCaseSensitive(root.get(), "pack");
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(root.get(), "i");
    if (!cid || !tcid || !pack || !i) {
        ORVI_LOGW("cid_json or tcid_json or pack_json or i_json is null!");
        return -1;
    }
    // i must be a number; its valueint goes into both key choice and pack opening.
    if (!cJSON_IsNumber(i)) {
        ORVI_LOGW(" i type is error!");
        return -1;
    }
    if (!cJSON_IsString(cid) || !cJSON_IsString(tcid) || !cJSON_IsString(pack)) {
        ORVI_LOGW("cid, tcid or pack is not a string!");
        return -1;
    }
    std::string which;
    const std::string key = envt_package_key(topic, cid->valuestring, tcid->valuestring, i->valueint, &which);
    // Opens pack with the key set built from topic, cid, i and the chosen key; a null result means
    // it could not be opened.
    json_ptr payload(local_mqtt_pack_open(pack->valuestring,
                                          local_mqtt_pack_keys(topic, cid->valuestring, i->valueint, key)));
    if (!payload) {
        ORVI_LOGW(" aes decrypt error!");
        // cid is cut to 16 characters in the log; `which` tells which key was tried.
        ORVI_LOGW("payload_json is null! (topic %s, cid %.16s, i %d, %s)", topic, cid->valuestring,
                  i->valueint, which.c_str());
        return -1;
    }
    const int rc = event_dispatch_handle(topic, payload.get());
    if (rc == -1) ORVI_LOGW("topic :%s ,handle result is failed", topic);
    return rc;
}

// ---- Dispatch ----------------------------------------------------------------------------

namespace {
// Scanned in order, and the first prefix that matches wins. A new row whose prefix begins with an
// existing row's prefix must go above that row, or it is never reached.
const event_handle_map_t kEventHandleMap[] = {
    {"/online", evnt_handler_cb_envType4},
    {"/key", evnt_handler_cb_envType1},
    {"/parameter", evnt_handler_cb_envType1},
    {"mqtt/connect", evnt_handler_cb_envType1},
    {"/jsonStatus", evnt_handler_cb_jsonStatus},
    {"/fakeStatus", evnt_handler_cb_jsonStatus},
    {"Timer/set", evnt_handler_cb_frames},
    {"/jsonRequest", evnt_handler_cb_jsonReq},
    {"/host", evnt_handler_cb_envType1},
    {"/tovra/pair", evnt_handler_cb_envType5},
    {"/check", evnt_handler_cb_envType1},
    {"opGateway/info", evnt_handler_cb_envType7},
    {"opGateway/tokens", evnt_handler_cb_envType1},
    {"opDevices/update", evnt_handler_cb_envType7},
    {"/binStatus", evnt_handler_cb_binStatus},
    {"/jsonResponse", evnt_handler_cb_jsonResp},
    {"/trivox2/scenebroadcast", evnt_handler_cb_linkBroc},
    {"store4massage/event/", evnt_handler_cb_envPersist},
    {"TimerInfo", evnt_handler_cb_timeInfo},
    {"devInfoHttp", evnt_handler_cb_envType7},
    {"roomInfoHttp", evnt_handler_cb_envType0},
    {"delDevInfoHttp", evnt_handler_cb_envType7},
    {"checkDevHttp", evnt_handler_cb_envType0},
    {"syncPersistentHttp", evnt_handler_cb_envType0},
    {"switchBindPush", evnt_handler_cb_frames},
    {"room/set", evnt_handler_cb_roomSet},
    {"scene/set/", evnt_handler_cb_sceneSet},
    {"soUpdate", evnt_handler_cb_soUpdate},
    {"/hb", evnt_handler_cb_hb},
    {"scene/broadcast", evnt_handler_cb_sceneBroc},
    {"/notice", evnt_handler_cb_notive},
    {"scene/bind/resp", evnt_handler_cb_BindRsp},
    {"scene/unbind/resp", evnt_handler_cb_BindRsp},
    {"/appInsInfo", evnt_handler_cb_appInfo},
    {"restore/cloud/touch", evnt_handler_cb_mAppResore},
    {"host/info/request", evnt_handler_cb_mAppRequest},
};
}  // namespace

// Gives the table and, when count is non-null, its row count.
const event_handle_map_t *event_handle_map_rows(size_t *count) {
    if (count) *count = sizeof kEventHandleMap / sizeof kEventHandleMap[0];
    return kEventHandleMap;
}

// Hands the payload to the first row whose prefix starts the topic, returning that handler's
// result. A null topic or no matching row gives -1.
int event_dispatch_handle(const char *topic, cJSON *payload) {
    if (!topic) {
        ORVI_LOGW("topic  is null!");
        return -1;
    }
    for (const event_handle_map_t &row : kEventHandleMap) {
        if (starts_with(topic, row.topic)) return row.handler(topic, payload);
    }
    ORVI_LOGW("topic can't paired");
    return -1;
}

// ---- Pairing window -----------------------------------------------------------------------

int matching_timeout_timer_create(void) {
    // An existing timer is restarted with orvi_timer_start, whose result is returned. Otherwise a
    // new timer is created for kMatchingWindowMs.
    orvi::MutexLock lk(orvi_event_topics_match_mu);
    if (g_matching_timer >= 0) return orvi_timer_start(g_matching_timer);
    g_matching_timer = orvi_timer_create("matching_timeout", matching_timeout_cb, kMatchingWindowMs, nullptr, 0);
    if (g_matching_timer < 0) {
        ORVI_LOGW("matching_timeout timer is fail!");
        return -1;
    }
    return 0;
}

int matching_timeout_timer_delete(void) {
    orvi::MutexLock lk(orvi_event_topics_match_mu);
    // Nothing to delete counts as success.
    if (g_matching_timer < 0) return 0;
    return orvi_timer_delete(&g_matching_timer);
}

// On a window timeout it puts the status back, stops advertising, publishes "fail" and then the
// settled state, and drops the timer.
void matching_timeout_handler(void) {
    // Each matching state goes back to where it came from: from unmatched (3,
    // and 4 when a backup suspended it) to 0, from matched (2, 5) to 1.
    const uint8_t was = product_get_match_status();
    // Worked cases: 3 or 4 gives 0; 2 or 5 gives 1; 0 stays 0 and 1 stays 1.
    const uint8_t now = (was == 0 || was == 3 || was == 4) ? 0 : 1;
    product_set_match_status(now);
    evt_peer::ble_advertise(0);
    event_host_publish("matching", "fail", -1);
    event_host_publish("matching", now ? "matched" : "unmatch", -1);
    matching_timeout_timer_delete();
}

// Suspends pairing for a backup: 3 becomes 4 and 2 becomes 5, each with a "fail" publish. Any
// other status is left as it is.
void evn_match_status_backup_enter(void) {
    const uint8_t was = product_get_match_status();
    if (was == 3) product_set_match_status(4);
    if (was == 2) product_set_match_status(5);
    if (was == 2 || was == 3) event_host_publish("matching", "fail", -1);
}

// Ends the suspension: 4 becomes 0 and 5 becomes 1, followed by a "matching" key event on "/key".
// Any other status does nothing.
void evn_match_status_backup_leave(void) {
    const uint8_t was = product_get_match_status();
    if (was != 4 && was != 5) return;
    product_set_match_status(was == 4 ? 0 : 1);
    event_type_1_publish("/key", "key", "matching", -1, nullptr);
}

// Publishes the status as one word: 0 gives "unmatch" and every other value gives "matched".
int evn_host_match_status_sync(void) {
    return event_host_publish("matching", product_get_match_status() ? "matched" : "unmatch", -1);
}

// ---- Host state ------------------------------------------------------------------------------

int uds_scene_lock_get(void) {
    return g_scene_lock.load();
}
int uds_bind_result_get(void) {
    return g_bind_result.load();
}
// Returns a deep copy, or null when none is stored; the caller owns it.
cJSON *uds_gateway_tokens_get(void) {
    host_state_t &s = host_state();
    orvi::MutexLock lk(s.mu);
    return s.tokens ? cJSON_Duplicate(s.tokens.get(), 1) : nullptr;
}
void uds_scene_lock_set(int lock) {
    g_scene_lock.store(lock);
}
void uds_bind_result_set(int result) {
    g_bind_result.store(result);
}
// Stores a deep copy; null clears the stored tokens. When the copy fails, the failure is reported
// and the stored tokens are cleared as well.
void uds_gateway_tokens_set(const cJSON *tokens) {
    json_ptr copy(tokens ? cJSON_Duplicate(tokens, 1) : nullptr);
    if (tokens && !copy) ORVI_NO_MEM(sizeof(cJSON));
    host_state_t &s = host_state();
    orvi::MutexLock lk(s.mu);
    s.tokens = std::move(copy);
}

// ---- Peers -------------------------------------------------------------------------------------

void orvi_event_topics_set_peers(const orvi_event_topics_peers_t *peers) {
    // Swaps the table that every evt_peer call reads through g_peers.
    g_peers.install(peers);
}

// The listener runs on the subscription thread after a home's topics are confirmed, and again for
// each later home.
void orvi_event_topics_set_home_listener(void (*listener)(const char *home)) {
    g_home_listener.store(listener);
}

namespace evt_peer {
// Fetches the member from the table installed at that moment and calls it with the arguments. With
// the default table every call returns -1.
#define PEER_CALL(member, ...) g_peers.get(&orvi_event_topics_peers_t::member)(__VA_ARGS__)
int ble_advertise(int on) {
    return PEER_CALL(ble_advertise, on);
}
int backup_start(int kind) {
    return PEER_CALL(backup_start, kind);
}
int sd_restore_start(int kind, int touch) {
    return PEER_CALL(sd_restore_start, kind, touch);
}
int cloud_disconnect(void) {
    return PEER_CALL(cloud_disconnect);
}
int firmware_check(std::string *result) {
    return PEER_CALL(firmware_check, result);
}
int scene_touch_status(const cJSON *body) {
    return PEER_CALL(scene_touch_status, body);
}
int scene_bind_rsp(const cJSON *payload) {
    return PEER_CALL(scene_bind_rsp, payload);
}
int scene_unbind_rsp(const cJSON *payload) {
    return PEER_CALL(scene_unbind_rsp, payload);
}
int roomlist_reload(void) {
    return PEER_CALL(roomlist_reload);
}
int tovra_room_set(const char *mac, uint32_t room_id) {
    return PEER_CALL(tovra_room_set, mac, room_id);
}
int tovra_device_delete(const char *mac) {
    return PEER_CALL(tovra_device_delete, mac);
}
int timers_clear(const char *mac) {
    return PEER_CALL(timers_clear, mac);
}
int host_info_publish(void) {
    return PEER_CALL(host_info_publish);
}
int set_host_net(int connected) {
    return PEER_CALL(set_host_net, connected);
}
#undef PEER_CALL
}  // namespace evt_peer
