// The local event topics: the subscription list, package decoding and key
// choice, prefix routing, the handlers' effects on the registry, the host
// state and the request queue, the pairing window, and the host reading back
// what it published itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_publish_capture.h"
#include "identity_test_support.h"
#include "orvi_aes.h"
#include "orvi_event_topics.h"
#include "orvi_field.h"
#include "orvi_log.h"
#include "orvi_product.h"
#include "orvi_system.h"
#include "orvi_testing.h"
#include "orvi_timer.h"
#include "orvi_transport.h"
#include "pending_calls.h"
#include "product_subdev.h"

namespace {

using namespace publish_test;

// Device MAC and key for the sibling device the tests register with add(); kDevKey is add()'s
// default key and one of the four keys published() tries.
constexpr char kDevMac[] = "02aabb000001";
constexpr char kDevKey[] = "devkey0123456789";

// One mutex guards both records, because the request sink and the peer callbacks can run on
// threads other than the test's own, such as the firmware check that answers later.
std::mutex g_mu;
std::vector<request_type_t> g_requests;  // guarded by g_mu
std::vector<std::string> g_peer_calls;   // guarded by g_mu
// While false, the firmware_check peer waits in 10 ms steps for at most 1000 steps (about 10 s).
// It starts true so that tests which do not hold the check are not slowed.
std::atomic<bool> g_check_may_finish{true};

// Each peer call is stored as text with its arguments, so a test can compare the exact sequence of
// calls, e.g. "cloud_disconnect" then "set_host_net 0".
void peer(const std::string &call) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_peer_calls.push_back(call);
}

// Returns a copy taken under the lock, so the test can inspect it while another thread goes on
// appending.
std::vector<std::string> peer_calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_peer_calls;
}

std::vector<request_type_t> requests() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_requests;
}

// Callbacks are given by position in aggregate initialisation, so their order has to follow the
// member order of orvi_event_topics_peers_t. Each one records its call and returns 0, so every
// peer call succeeds.
const orvi_event_topics_peers_t kPeers = {
    [](int on) {
        peer("ble_advertise " + std::to_string(on));
        return 0;
    },
    [](int kind) {
        peer("backup_start " + std::to_string(kind));
        return 0;
    },
    [](int kind, int touch) {
        peer("sd_restore_start " + std::to_string(kind) + " " + std::to_string(touch));
        return 0;
    },
    [] {
        peer("cloud_disconnect");
        return 0;
    },
    [](std::string *result) {
        // Blocks until g_check_may_finish is set or the step limit runs out, then writes a fixed
        // image name into *result. The settings test looks for that name on "/checkRes".
        peer("firmware_check");
        // Holds the check open as a slow HTTPS server would.
        for (int i = 0; i < 1000 && !g_check_may_finish.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        *result = "OH7050200+HC01V1.0.4.img";
        return 0;
    },
    [](const cJSON *) {
        peer("scene_touch_status");
        return 0;
    },
    [](const cJSON *) {
        peer("scene_bind_rsp");
        return 0;
    },
    [](const cJSON *) {
        peer("scene_unbind_rsp");
        return 0;
    },
    [] {
        peer("roomlist_reload");
        return 0;
    },
    [](const char *mac, uint32_t room) {
        peer(std::string("tovra_room_set ") + mac + " " + std::to_string(room));
        return 0;
    },
    [](const char *mac) {
        peer(std::string("tovra_device_delete ") + mac);
        return 0;
    },
    [](const char *mac) {
        peer(std::string("timers_clear ") + mac);
        return 0;
    },
    [] {
        peer("host_info_publish");
        return 0;
    },
    [](int c) {
        peer("set_host_net " + std::to_string(c));
        return 0;
    },
};

// A package as a sibling sends it: `body` sealed with `key`.
std::string package(const std::string &cid, const std::string &tcid, int i, const std::string &key,
                    const std::string &body) {
    // The body is encrypted in place on a copy. A failed encryption is reported through EXPECT_EQ
    // but the package is still built, so the caller's own check fails rather than the helper
    // aborting.
    std::string cipher = body;
    EXPECT_EQ(0, orvi_aes_encrypt(key.c_str(), cipher));
    cJSON *p = cJSON_CreateObject();
    cJSON_AddStringToObject(p, "cid", cid.c_str());
    cJSON_AddStringToObject(p, "tcid", tcid.c_str());
    cJSON_AddNumberToObject(p, "uid", 0);
    cJSON_AddStringToObject(p, "t", "pack");
    cJSON_AddNumberToObject(p, "i", i);
    cJSON_AddStringToObject(p, "pack", cipher.c_str());
    // cJSON_PrintUnformatted allocates the text, so it is copied into a std::string before
    // cJSON_free, and the object tree is deleted afterwards.
    char *t = cJSON_PrintUnformatted(p);
    std::string out = t;
    cJSON_free(t);
    cJSON_Delete(p);
    return out;
}

// The bus payload {"mac","sub","mid","plaintext"} around `plaintext` (JSON text).
std::string payload(const std::string &plaintext, const std::string &sub = "") {
    // The plaintext is spliced in unquoted, so it has to be valid JSON on its own. "mid" is always
    // "70101" and "sub" defaults to empty.
    return std::string("{\"mac\":\"") + kHostMac + "\",\"sub\":\"" + sub + "\",\"mid\":\"70101\",\"plaintext\":" +
           plaintext + "}";
}

// A host-level event from the host itself ("i" 0, host random key).
std::string host_event(const std::string &plaintext) {
    // Host MAC as cid, empty tcid and selector 0 sealed with kRandomKey, the same combination the
    // key-choice test expects to resolve to kRandomKey.
    return package(kHostMac, "", 0, kRandomKey, payload(plaintext));
}

// Both arguments are JSON array text whose entries pair up by index, e.g. cols ["BindResult"] with
// dat [4] sets the bind result to 4.
std::string pairs(const std::string &cols, const std::string &dat) {
    return "{\"cols\":" + cols + ",\"dat\":" + dat + "}";
}

template <class Pred>
bool wait_until(Pred pred) {
    // Polls every 10 ms for up to 10 s and returns false on timeout, so a missing result fails the
    // EXPECT instead of hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Scans every captured publish on exactly this topic and tries each of the four keys in turn. It
// returns true as soon as one opened text contains plain_has, so callers need not know which key
// the publisher chose.
bool published(const std::string &topic, const std::string &plain_has) {
    for (const sent_t &s : PublishCapture::sent()) {
        if (s.topic != topic) continue;
        for (const char *key : {kRandomKey, kHomeKey, kDefaultKey, kDevKey})
            if (open_pack(s, key).find(plain_has) != std::string::npos) return true;
    }
    return false;
}

// Each test starts from an empty registry, no timer service, the recording peers and a sink that
// stores every queued request, with match status, standby, scene lock, bind result and gateway
// tokens at zero or null.
class EventTopicsTest : public ::testing::Test {
  protected:
    // The registry is reset and the timer service stopped before anything else, so nothing from an
    // earlier test can fire into the fresh state.
    void SetUp() override {
        product_registry_reset_for_test();
        orvi_timer_service_stop();
        orvi_event_topics_set_peers(&kPeers);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_requests.clear();
            g_peer_calls.clear();
        }
        // The sink stores a copy of every request the transport sends, under g_mu, and reports
        // success with 0.
        orvi_request_sink_t sink;
        sink.send = [](const request_type_t &r) {
            std::lock_guard<std::mutex> lk(g_mu);
            g_requests.push_back(r);
            return 0;
        };
        orvi_transport_set_sink(std::move(sink));
        product_set_match_status(0);
        orvi_set_standby_flag(0);
        uds_scene_lock_set(0);
        uds_bind_result_set(0);
        uds_gateway_tokens_set(nullptr);
        pending_calls_clear();
    }
    // Deletes the pairing-window timer before the timer service stops. It then unhooks the sink
    // and the peers, so later code no longer calls into this test's callbacks.
    void TearDown() override {
        matching_timeout_timer_delete();
        orvi_timer_service_stop();
        orvi_transport_set_sink({});
        orvi_event_topics_set_peers(nullptr);
        product_set_match_status(0);
        orvi_set_standby_flag(0);
        uds_gateway_tokens_set(nullptr);
        product_registry_reset_for_test();
    }
    // Registers a server-registered device with mid "90001", the given type and room, and kDevKey
    // unless another key is passed. It returns the registry's handle.
    orvi_subdev_ptr add(const char *mac, dev_type_t type, const char *key = kDevKey, uint32_t room = 0) {
        orvi_subdev_list_t d;
        orvi_field_set(d.mac, mac);
        orvi_field_set(d.key, key);
        orvi_field_set(d.mid, "90001");
        d.dev_type = type;
        d.roomId = room;
        d.f_register = SERVER_REGISTERED;
        return product_add_subdev_to_host(&d);
    }
    // Lives for the whole test; published() and the retained-message tests read what
    // PublishCapture::sent() returns.
    PublishCapture capture_;
};

// ---- Subscription ------------------------------------------------------------------------

TEST_F(EventTopicsTest, SubscriptionListKeepsItsOrderAndFollowsTheHomeMac) {
    // Without a home MAC the list holds 34 fixed topics. With one, three home-bound topics are
    // appended at indices 34 to 36.
    const std::vector<std::string> fixed = master_control_topics("");
    ASSERT_EQ(34u, fixed.size());
    EXPECT_EQ("devInfoHttp/#", fixed.front());
    EXPECT_EQ("store4massage/event/#", fixed[2]);
    EXPECT_EQ("/jsonResponse/#", fixed[19]);
    EXPECT_EQ("/jsonResponse/#", fixed[28]);  // listed twice, as the siblings expect
    EXPECT_EQ("host/info/request", fixed.back());
    const std::vector<std::string> all = master_control_topics(kHomeMac);
    ASSERT_EQ(37u, all.size());
    EXPECT_EQ(std::string("TimerInfo/") + kHomeMac, all[34]);
    EXPECT_EQ(std::string("/hb/") + kHomeMac + "/#", all[35]);
    EXPECT_EQ(std::string("/fakeStatus/") + kHomeMac + "/#", all[36]);
}

// ---- Routing --------------------------------------------------------------------------------

TEST_F(EventTopicsTest, RoutesByPrefixInTableOrder) {
    // event_handle_map_rows returns the table and writes its row count into n. The test pins all
    // 36 rows in order.
    size_t n = 0;
    const event_handle_map_t *rows = event_handle_map_rows(&n);
    const char *const order[] = {
        "/online", "/key", "/parameter", "mqtt/connect", "/jsonStatus", "/fakeStatus", "Timer/set",
        "/jsonRequest", "/host", "/tovra/pair", "/check", "opGateway/info", "opGateway/tokens",
        "opDevices/update", "/binStatus", "/jsonResponse", "/trivox2/scenebroadcast", "store4massage/event/",
        "TimerInfo", "devInfoHttp", "roomInfoHttp", "delDevInfoHttp", "checkDevHttp", "syncPersistentHttp",
        "switchBindPush", "room/set", "scene/set/", "soUpdate", "/hb", "scene/broadcast", "/notice",
        "scene/bind/resp", "scene/unbind/resp", "/appInsInfo", "restore/cloud/touch", "host/info/request"};
    ASSERT_EQ(sizeof order / sizeof order[0], n);
    for (size_t i = 0; i < n; ++i)
        EXPECT_STREQ(order[i], rows[i].topic) << i;

    // A topic that merely begins with a row's prefix goes to that row.
    const std::string setting = host_event(pairs("[\"BindResult\"]", "[4]"));
    EXPECT_EQ(0, envt_subscribe_data_handle("/hostile", setting.c_str()));
    EXPECT_EQ(4, uds_bind_result_get());
    // Without the trailing "/" no row takes it.
    EXPECT_EQ(-1, envt_subscribe_data_handle("scene/set", host_event("{}").c_str()));
    EXPECT_EQ(-1, event_dispatch_handle(nullptr, nullptr));
}

// ---- Decoding --------------------------------------------------------------------------------

TEST_F(EventTopicsTest, KeyFollowsSelectorSenderAndTarget) {
    // The device is registered so that its MAC resolves to kDevKey as a sender or target. In the
    // cases below, the selector "i" 1 or 2 picks kDefaultKey. A "/jsonRequest" with "i" 1 takes
    // the target device's key, or kDefaultKey if the target is unknown. An unknown sender gets
    // kRandomKey on "/key" but kHomeKey on "/jsonStatus".
    add(kDevMac, DEV_TYPE_CAN);
    struct Case {
        const char *topic, *cid, *tcid;
        int i;
        std::string key;
    } cases[] = {
        {"/key", kHostMac, "", 0, kRandomKey},
        {"/key", kHomeMac, "", 0, kHomeKey},
        {"/key", kDevMac, "", 0, kDevKey},
        {"/key", "0a0b0c0d0e0f", "", 0, kRandomKey},
        {"/jsonStatus/x/y", "0a0b0c0d0e0f", "", 0, kHomeKey},
        {"/key", kHomeMac, "", 1, kDefaultKey},
        {"/key", kDevMac, "", 2, kDefaultKey},
        {"/jsonRequest/h/d", kHostMac, kDevMac, 1, kDevKey},
        {"/jsonRequest/h/d", kHostMac, "0a0b0c0d0e0f", 1, kDefaultKey},
        {"/jsonRequest/h/d", kHomeMac, "0a0b0c0d0e0f", 0, kRandomKey},
    };
    // The last argument is passed as nullptr in every case.
    for (const Case &c : cases)
        EXPECT_EQ(c.key, envt_package_key(c.topic, c.cid, c.tcid, c.i, nullptr)) << c.topic << " " << c.cid;
    // Without a home key an unknown status sender falls back to the host's key.
    {
        // The home key is cleared under the device-info mutex, which guards orvi_dev_info.
        orvi::MutexLock lk(orvi_dev_info_mutex());
        orvi_dev_info.home_key[0] = '\0';
    }
    EXPECT_EQ(kRandomKey, envt_package_key("/jsonStatus/x/y", "0a0b0c0d0e0f", "", 0, nullptr));
}

TEST_F(EventTopicsTest, MalformedPackagesAreDroppedWithoutEffect) {
    const std::string good_body = payload(pairs("[\"BindResult\"]", "[9]"));
    std::string cipher = good_body;
    ASSERT_EQ(0, orvi_aes_encrypt(kRandomKey, cipher));
    // Each entry fails at a different stage: empty text, text that is not JSON, no "pack", an "i"
    // given as text, and a pack the key does not open.
    const char *const bad[] = {
        "",
        "not json",
        "{\"cid\":\"a0b1c2d3e4f5\",\"tcid\":\"\",\"i\":0}",  // no "pack"
        "{\"cid\":\"a0b1c2d3e4f5\",\"tcid\":\"\",\"i\":\"0\",\"pack\":\"x\"}",  // "i" a text
        "{\"cid\":\"a0b1c2d3e4f5\",\"tcid\":\"\",\"i\":0,\"pack\":\"bm90IGNpcGhlcg==\"}",  // undecryptable
    };
    for (const char *p : bad)
        EXPECT_EQ(-1, envt_subscribe_data_handle("/key", p)) << p;
    // Sealed with another key than the one its labels select.
    EXPECT_EQ(-1, envt_subscribe_data_handle("/key", package(kHostMac, "", 0, kDevKey, good_body).c_str()));
    // A bind result still at 0 shows that none of the refused packages applied its setting.
    EXPECT_EQ(0, uds_bind_result_get());
    // Two packages back to back are two events, handled in order.
    const std::string two = host_event(pairs("[\"BindResult\"]", "[5]")) + "\n" +
                            host_event(pairs("[\"BindResult\"]", "[7]"));
    EXPECT_EQ(2, envt_payload_handle("/key", two.c_str()));
    EXPECT_EQ(7, uds_bind_result_get());
}

// ---- Host settings ("cols"/"dat") -------------------------------------------------------------

TEST_F(EventTopicsTest, HostSettingsApplyPairByPairAndRefuseUnevenLists) {
    // Three names against two values are refused with -1, and BindResult stays 0, so the lengths
    // are checked before any pair is applied.
    EXPECT_EQ(-1, envt_subscribe_data_handle("/parameter",
                                             host_event(pairs("[\"BindResult\",\"a\",\"b\"]", "[3,4]")).c_str()));
    EXPECT_EQ(0, uds_bind_result_get());

    // The scene lock is taken only once standby reached 2; standby only rises.
    const std::string settings =
        host_event(pairs("[\"scenelock\",\"standby\",\"standby\",\"scenelock\",\"opToken\",\"standby\"]",
                         "[1,1,3,1,{\"a\":\"t\"},2]"));
    EXPECT_EQ(0, envt_subscribe_data_handle("/parameter", settings.c_str()));
    EXPECT_EQ(3, orvi_get_standby_flag());
    EXPECT_EQ(1, uds_scene_lock_get());
    // The test deletes the returned tokens, so the getter hands back an object the caller owns.
    cJSON *tokens = uds_gateway_tokens_get();
    ASSERT_NE(nullptr, tokens);
    EXPECT_STREQ("t", cJSON_GetObjectItem(tokens, "a")->valuestring);
    cJSON_Delete(tokens);

    // "reset" drops the cloud link; "connect" reaches the run information.
    EXPECT_EQ(0, envt_subscribe_data_handle(
                     "/key", host_event(pairs("[\"key\",\"connect\"]", "[\"reset\",0]")).c_str()));
    // Pairs apply in list order, so the disconnect is recorded before set_host_net with the
    // connect value 0.
    EXPECT_EQ((std::vector<std::string>{"cloud_disconnect", "set_host_net 0"}), peer_calls());

    // The firmware check is an HTTPS round trip: it answers from a thread of
    // its own, after the worker has moved on.
    g_check_may_finish = false;
    // The handler returns 0 while the peer is still blocked. Nothing with "updateHid" is on
    // "/checkRes" yet; once the peer is released, the image name appears.
    EXPECT_EQ(0, envt_subscribe_data_handle("/host", host_event(pairs("[\"type\"]", "[\"updateHid\"]")).c_str()));
    EXPECT_FALSE(published("/checkRes", "updateHid"));
    g_check_may_finish = true;
    EXPECT_TRUE(wait_until([] { return published("/checkRes", "OH7050200+HC01V1.0.4.img"); }));
}

// ---- Pairing window ----------------------------------------------------------------------------

TEST_F(EventTopicsTest, PairingWindowReturnsEachStateToWhereItCameFrom) {
    // Each row gives the match status before the window, while the window is open, while a backup
    // suspends it, and after it ends.
    struct Case {
        uint8_t before, matching, suspended, expired;
    } cases[] = {
        // unmatched: 0 -> 3, a backup makes it 4, the window's end 0
        {0, 3, 4, 0},
        // matched: 1 -> 2, a backup makes it 5, the window's end 1
        {1, 2, 5, 1},
    };
    const std::string open = host_event(pairs("[\"key\"]", "[\"matching\"]"));
    for (const Case &c : cases) {
        product_set_match_status(c.before);
        // A "key" event with value "matching" opens the pairing window from the starting status.
        ASSERT_EQ(0, envt_subscribe_data_handle("/key", open.c_str()));
        EXPECT_EQ(c.matching, product_get_match_status());
        // Expiry straight from matching.
        matching_timeout_handler();
        EXPECT_EQ(c.expired, product_get_match_status());
        // Expiry of a window a backup suspended.
        product_set_match_status(c.before);
        ASSERT_EQ(0, envt_subscribe_data_handle("/key", open.c_str()));
        // Entering a backup moves an open window to its suspended state: 3 becomes 4, 2 becomes 5.
        evn_match_status_backup_enter();
        EXPECT_EQ(c.suspended, product_get_match_status());
        matching_timeout_handler();
        EXPECT_EQ(c.expired, product_get_match_status()) << "suspended state " << int(c.suspended);
        // A backup that ends gives the suspended window back.
        product_set_match_status(c.suspended);
        // Leaving a backup from 4 gives 0 and from 5 gives 1, the status from before the window.
        evn_match_status_backup_leave();
        EXPECT_EQ(c.expired, product_get_match_status());
    }
    // These checks cover the publishes from both rows: the window's end on "/host" as "unmatch" or
    // "matched", and its opening on "/key".
    EXPECT_TRUE(published("/host", "\"unmatch\""));
    EXPECT_TRUE(published("/host", "\"matched\""));
    EXPECT_TRUE(published("/key", "\"matching\""));

    // A pair success closes the window as matched.
    product_set_match_status(0);
    // "opt" and "p" pair by index, so "pair" takes "success". This closes a window opened from 0
    // with status 1 and a "success" notice on "/host".
    ASSERT_EQ(0, envt_subscribe_data_handle("/key", open.c_str()));
    ASSERT_EQ(0, envt_subscribe_data_handle(
                     "/tovra/pair",
                     host_event("{\"opt\":[\"x\",\"pair\"],\"p\":[1,\"success\"]}").c_str()));
    EXPECT_EQ(1, product_get_match_status());
    EXPECT_TRUE(published("/host", "\"success\""));
}

// ---- Devices, rooms and the request queue --------------------------------------------------------

TEST_F(EventTopicsTest, EventsReachTheRequestQueueNamedByMacOnTheirChannel) {
    // One UDP and one CAN device. A row whose conn is SOCKET_CONNECT_TYPE_HTTP expects nothing
    // queued. In every other row exactly one request is queued on that channel for the named MAC,
    // e.g. "Timer/set" goes to the UDS channel under the payload's "sub".
    add(kDevMac, DEV_TYPE_UDP);
    add("02aabb000002", DEV_TYPE_CAN);
    const std::string status = "{\"t\":\"dat\",\"mac\":\"02aabb000002\",\"mid\":\"\",\"cols\":[\"Pow\"],\"dat\":[1]}";
    const std::string udp_status = "{\"t\":\"dat\",\"mac\":\"02aabb000001\",\"mid\":\"\"}";
    struct Case {
        const char *topic;
        std::string body;
        connect_type_t conn;  // SOCKET_CONNECT_TYPE_HTTP: nothing queued
        const char *mac;
        std::string data_has;
    } cases[] = {
        {"/jsonStatus/h/02aabb000002", status, SOCKET_CONNECT_TYPE_NONE, "02aabb000002", "\"Pow\""},
        {"Timer/set/x", payload("{\"t\":\"AddTiming\"}", kDevMac), SOCKET_CONNECT_TYPE_UDS, kDevMac, "AddTiming"},
        {"switchBindPush", payload("{\"t\":\"switchBindPush\"}"), SOCKET_CONNECT_TYPE_UDS, "", "switchBindPush"},
        {"/jsonRequest/h/02aabb000001", payload("{\"t\":\"cmd\"}", kDevMac), SOCKET_CONNECT_TYPE_NONE, kDevMac,
         "\"cmd\""},
        {"/jsonRequest/h/02aabb000002", payload("{\"t\":\"cmd\"}", "02aabb000002"), SOCKET_CONNECT_TYPE_HTTP, "",
         ""},
        {"/binStatus/h/02aabb000001", payload("{\"t\":\"binStatus\"}", kDevMac), SOCKET_CONNECT_TYPE_NONE, kDevMac,
         "binStatus"},
        {"/binStatus/h/02aabb000002", payload("{\"t\":\"binStatus\"}", "02aabb000002"), SOCKET_CONNECT_TYPE_HTTP,
         "", ""},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_requests.clear();
        }
        // Every case is sent as a host event, and the queue is checked on its own after each case.
        envt_subscribe_data_handle(c.topic, package(kHostMac, "", 0, kRandomKey, c.body).c_str());
        const std::vector<request_type_t> got = requests();
        if (c.conn == SOCKET_CONNECT_TYPE_HTTP) {
            EXPECT_TRUE(got.empty()) << c.topic;
            continue;
        }
        ASSERT_EQ(1u, got.size()) << c.topic;
        EXPECT_EQ(c.conn, got[0].sockinfo.type) << c.topic;
        // Each queued request carries fd -1, needs parsing, names its device by MAC text in
        // ctx.text and leaves ctx.dev null.
        EXPECT_EQ(-1, got[0].sockinfo.fd);
        EXPECT_EQ(DATA_TYPE_NEED_PARSE, got[0].data_type);
        EXPECT_EQ(c.mac, got[0].ctx.text) << c.topic;
        EXPECT_EQ(nullptr, got[0].ctx.dev) << c.topic;
        EXPECT_NE(std::string::npos, got[0].data.find(c.data_has)) << c.topic << " " << got[0].data;
    }
    // A UDP device's status takes its own road.
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_requests.clear();
    }
    // The payload is passed already parsed, so this call goes straight to the handler. It returns
    // 0 but queues nothing for a UDP device's status.
    cJSON *p = cJSON_Parse(udp_status.c_str());
    EXPECT_EQ(0, event_dispatch_handle("/jsonStatus/h/02aabb000001", p));
    cJSON_Delete(p);
    EXPECT_TRUE(requests().empty());
}

TEST_F(EventTopicsTest, OnlineListsAndHeartbeats) {
    // Both devices are UDP, and the second is set online first, so the lists have to take it
    // offline.
    auto udp = add(kDevMac, DEV_TYPE_UDP);
    auto other = add("02aabb000002", DEV_TYPE_UDP);
    orvi_subdev_locked(other, [](orvi_subdev_list_t &d) { d.online = 1; });
    ASSERT_EQ(0, envt_subscribe_data_handle(
                     "/online",
                     host_event("{\"offlineSub\":[\"02aabb000002\"],\"onlineSub\":[\"02aabb000001\"]}").c_str()));
    EXPECT_EQ(1, orvi_subdev_snapshot(udp).online);
    EXPECT_EQ(0, orvi_subdev_snapshot(other).online);
    // A message with an empty online list and no offline list is refused with -1.
    EXPECT_EQ(-1, envt_subscribe_data_handle("/online", host_event("{\"onlineSub\":[]}").c_str()));
    // MACs the host does not know change nothing: one line for the lot, not
    // one each (a flood of such lists must not cost a log call per MAC).
    std::string strangers;
    // 300 entries built from "f100000001" plus a number from 10 to 99, so only 90 MACs repeat.
    // Both lists carry them, and the log counts 600, each occurrence once.
    for (int i = 0; i < 300; ++i)
        strangers += std::string(i ? "," : "") + "\"f100000001" + std::to_string(10 + i % 90) + "\"";
    {
        identity_test::LogCapture log;
        ASSERT_EQ(0, envt_subscribe_data_handle(
                         "/online", host_event("{\"offlineSub\":[" + strangers + "],\"onlineSub\":[" + strangers +
                                               ",\"02aabb000001\"]}")
                                        .c_str()));
        const std::string text = log.text();
        // Only the first 2000 characters of the log are shown on failure, to keep a flood's output
        // short.
        EXPECT_EQ(std::string::npos, text.find("delete success")) << text.substr(0, 2000);
        EXPECT_NE(std::string::npos, text.find("online lists: 600 MACs the host does not know, ignored"));
    }
    // The known MAC at the end of the online list is still applied after 600 unknown ones.
    EXPECT_EQ(1, orvi_subdev_snapshot(udp).online);

    // A heartbeat on the current home's topic is stamped and answered with
    // the device's own key; one on another home's topic is not.
    const std::string hb = package(kDevMac, kHomeMac, 1, kDefaultKey,
                                   std::string("{\"mac\":\"") + kDevMac + "\",\"RSSI\":-40}");
    // The wrong home's topic returns -1 and leaves RSSI at 0.
    EXPECT_EQ(-1, envt_subscribe_data_handle("/hb/HOMEOLD000000001/02aabb000001", hb.c_str()));
    EXPECT_EQ(0, orvi_subdev_snapshot(udp).RSSI);
    EXPECT_EQ(0, envt_subscribe_data_handle((std::string("/hb/") + kHomeMac + "/02aabb000001").c_str(), hb.c_str()));
    EXPECT_EQ(-40, orvi_subdev_snapshot(udp).RSSI);
    EXPECT_TRUE(published(std::string("/hbok/") + kHomeMac + "/" + kDevMac, "hbok"));

    // A response topic must end with a MAC of 12 to 16 characters.
    EXPECT_EQ(-1, event_dispatch_handle("/jsonResponse/h/02aabb00000", nullptr));
}

TEST_F(EventTopicsTest, RoomListKeepsTwoHundredAndSkipsIncompleteRooms) {
    // The first room has no name and is skipped. The remaining 250 have ids 1001 to 1250, and only
    // the first 200 are kept, so 1001 to 1200 remain.
    std::string rooms = "[{\"id\":1,\"sId\":1},";  // no name: skipped
    for (int i = 1; i <= 250; ++i)
        rooms += "{\"id\":" + std::to_string(1000 + i) + ",\"sId\":" + std::to_string(i % 256) +
                 ",\"name\":\"r" + std::to_string(i) + "\"}" + (i < 250 ? "," : "]");
    ASSERT_EQ(0, envt_subscribe_data_handle(
                     "roomInfoHttp/x", host_event("{\"t\":\"roomList\",\"roomList\":" + rooms + "}").c_str()));
    const std::vector<dev_roomlist_t> held = product_roomlist_get();
    ASSERT_EQ(200u, held.size());
    EXPECT_EQ(1001u, held.front().id);
    EXPECT_EQ(1200u, held.back().id);
}

TEST_F(EventTopicsTest, RoomChangeChecksRoomsBeforeFormingSceneIds) {
    // Traced: 5 and 70000 are stored. 4294967296, which is 2^32 and does not fit uint32_t, and -1
    // are refused with the room left at 70000. An unknown MAC is refused. The TOVRA device takes 9
    // and triggers exactly one tovra_room_set peer call.
    auto udp = add(kDevMac, DEV_TYPE_UDP);
    auto tovra = add("02aabb000002", DEV_TYPE_TOVRA);
    struct Case {
        const char *mac;
        double room;
        int rc;
        uint32_t stored;
    } cases[] = {
        {kDevMac, 5, 0, 5},
        // Too large to carry default scenes: the room is kept, no scene id formed.
        {kDevMac, 70000, 0, 70000},
        {kDevMac, 4294967296.0, -1, 70000},
        {kDevMac, -1, -1, 70000},
        {"02aabb000009", 3, -1, 0},
        {"02aabb000002", 9, 0, 9},
    };
    for (const Case &c : cases) {
        cJSON *p = cJSON_CreateObject();
        cJSON_AddStringToObject(p, "subMac", c.mac);
        cJSON_AddNumberToObject(p, "roomid", c.room);
        EXPECT_EQ(c.rc, event_dispatch_handle("room/set", p)) << c.mac << " " << c.room;
        cJSON_Delete(p);
        // The unknown MAC has no registry entry, so its row checks only the return code.
        if (orvi_subdev_ptr d = product_get_subdev_form_host(c.mac)) {
            EXPECT_EQ(c.stored, orvi_subdev_snapshot(d).roomId) << c.room;
        }
    }
    const std::vector<std::string> calls = peer_calls();
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "tovra_room_set 02aabb000002 9"));
    // The room change republishes the UDP device's information under "devinfo/<home>/<mac>".
    EXPECT_TRUE(published(std::string("devinfo/") + kHomeMac + "/" + kDevMac, "\"infolist\""));
}

// Rows: type 1 action 0 reloads the room list, type 0 action 1 releases the UDP device, type 0
// action 2 deletes the TOVRA device, and action 2 without "detail" is refused.
TEST_F(EventTopicsTest, NoticeRemovesReleasesAndReloads) {
    auto udp = add(kDevMac, DEV_TYPE_UDP);
    add("02aabb000002", DEV_TYPE_TOVRA);
    struct Case {
        std::string p;
        int rc;
    } cases[] = {
        {"{\"type\":1,\"action\":0,\"detail\":{}}", 0},
        {std::string("{\"type\":0,\"action\":1,\"detail\":{\"mac\":\"") + kDevMac + "\"}}", 0},
        {"{\"type\":0,\"action\":2,\"detail\":{\"mac\":\"02aabb000002\"}}", 0},
        {"{\"type\":0,\"action\":2}", -1},
    };
    for (const Case &c : cases) {
        cJSON *p = cJSON_Parse(c.p.c_str());
        EXPECT_EQ(c.rc, event_dispatch_handle("/notice", p)) << c.p;
        cJSON_Delete(p);
    }
    // A release keeps the device in the registry but marks it SERVER_RELEASE with macId -1.
    EXPECT_EQ(SERVER_RELEASE, orvi_subdev_snapshot(udp).f_register);
    EXPECT_EQ(-1, orvi_subdev_snapshot(udp).macId);
    EXPECT_EQ(nullptr, product_get_subdev_form_host("02aabb000002"));
    const std::vector<std::string> calls = peer_calls();
    // Peer calls come in row order: a release clears the device's timers, and a deletion clears
    // timers before deleting on the TOVRA side.
    EXPECT_EQ((std::vector<std::string>{"roomlist_reload", std::string("timers_clear ") + kDevMac,
                                        "timers_clear 02aabb000002", "tovra_device_delete 02aabb000002"}),
              calls);
}

// ---- The host reads back what it published ------------------------------------------------------

TEST_F(EventTopicsTest, RetainedMessagesOfTheHostOpenAndRestore) {
    // Device information: published, the registry emptied, read back.
    auto dev = add(kDevMac, DEV_TYPE_UDP, kDevKey, 7);
    // The name is changed under the device's lock through orvi_subdev_locked.
    orvi_subdev_locked(dev, [](orvi_subdev_list_t &d) { orvi_field_set(d.name, "lamp"); });
    ASSERT_EQ(0, event_pub_http_devinfo_publish(dev, 0));
    // A sub-subdevice and its persistent events.
    orvi_subdev_list_t parent_copy;
    // Assigning through a reference to the base orvi_subdev_fields_t copies only the base part of
    // the snapshot into parent_copy.
    static_cast<orvi_subdev_fields_t &>(parent_copy) = orvi_subdev_snapshot(dev);
    orvi_subdev_list_t child;
    orvi_field_set(child.mac, "02aabb000001s1");
    orvi_field_set(child.mid, "70101");
    orvi_subdev_ptr sub = product_add_subsubdev_to_host(&parent_copy, &child);
    ASSERT_NE(nullptr, sub);
    // Two events are inserted for the sub-device in this order; the read-back expects them in the
    // same order.
    ASSERT_EQ(0, product_subsubdev_event_insert(dev, sub, "doorOpen", 0));
    ASSERT_EQ(0, product_subsubdev_event_insert(dev, sub, "lowBattery", 0));
    ASSERT_EQ(0, event_event_persistent_publish(dev, sub));
    ASSERT_EQ(0, event_roomInfoHttp_publish("[{\"id\":11,\"sId\":3,\"name\":\"hall\"}]"));
    // The retained messages in the order the subscription delivers them.
    std::vector<sent_t> sent;
    for (const std::string &topic :
         {std::string("devInfoHttp/") + kHomeMac + "/" + kDevMac, std::string("devInfoHttp/") + kHomeMac + "/02aabb000001s1",
          std::string("store4massage/event/02aabb000001s1"), std::string("roomInfoHttp/") + kHomeMac})
        for (const sent_t &s : PublishCapture::sent())
            if (s.topic == topic && s.retain) sent.push_back(s);
    // Exactly one retained message per listed topic, with devices first, then the sub-device, its
    // events and the rooms.
    ASSERT_EQ(4u, sent.size());

    // With the registry emptied, only the replayed messages can restore name, key, room and type.
    product_registry_reset_for_test();
    for (const sent_t &s : sent)
        EXPECT_EQ(0, envt_subscribe_data_handle(s.topic.c_str(), s.text.c_str())) << s.topic;
    orvi_subdev_ptr back = product_get_subdev_form_host(kDevMac);
    ASSERT_NE(nullptr, back);
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(back);
    EXPECT_STREQ("lamp", f.name);
    EXPECT_STREQ(kDevKey, f.key);
    EXPECT_EQ(7u, f.roomId);
    EXPECT_EQ(DEV_TYPE_UDP, f.dev_type);
    orvi_subdev_ptr sub_back = product_get_subsubdev_form_host(kDevMac, "02aabb000001s1");
    ASSERT_NE(nullptr, sub_back);
    EXPECT_EQ((std::deque<std::string>{"doorOpen", "lowBattery"}), orvi_subdev_snapshot(sub_back).event_list);
    const std::vector<dev_roomlist_t> rooms = product_roomlist_get();
    ASSERT_EQ(1u, rooms.size());
    EXPECT_STREQ("hall", rooms[0].name);

    // Provisional scene statuses (host MAC, home key) and lighting statuses
    // ("i" 2, home key) open too.
    const std::string scene_status = std::string("{\"cols\":[\"Pow\"],\"dat\":[1],\"mac\":\"") + kDevMac +
                                     "\",\"mid\":\"90002\",\"r\":200,\"t\":\"dat\",\"fakeStatus\":1}";
    EXPECT_EQ(0, envt_subscribe_data_handle((std::string("/fakeStatus/") + kHomeMac + "/" + kDevMac).c_str(),
                                            package(kHostMac, "0", 0, kHomeKey, scene_status).c_str()));
    // A status from a device the registry does not hold ("i" 2, home key) still queues one request
    // carrying its mid.
    const std::string light_status = "{\"t\":\"dat\",\"mac\":\"02aabb000003\",\"mid\":\"80101\"}";
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_requests.clear();
    }
    EXPECT_EQ(0, envt_subscribe_data_handle((std::string("/jsonStatus/") + kHomeMac + "/02aabb000003").c_str(),
                                            package("02aabb000003", "", 2, kHomeKey, light_status).c_str()));
    ASSERT_EQ(1u, requests().size());
    EXPECT_NE(std::string::npos, requests()[0].data.find("80101"));
}

// ---- Inbound queue ------------------------------------------------------------------------------

class EventInboundTest : public EventTopicsTest {
  protected:
    // The inbound queue is reset after the base SetUp and before the base TearDown, so counters
    // start at zero in each test.
    void SetUp() override {
        EventTopicsTest::SetUp();
        envt_inbound_reset_for_test();
    }
    void TearDown() override {
        envt_inbound_reset_for_test();
        EventTopicsTest::TearDown();
    }
    // Steps the queue as the worker does until it is empty.
    static void drain() {
        // handle_one returns true while it took a message, so the loop ends once the queue is
        // empty.
        while (envt_inbound_handle_one(0)) {
        }
    }
};

// The search resumes one character past each match, so overlapping matches are counted too.
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A package of `size` bytes that no key opens, as a stranger on the broker
// can send on any topic.
std::string stranger_package(size_t size) {
    // For sizes above head plus tail the package is exactly `size` bytes. Smaller sizes give an
    // empty pack of head plus tail bytes.
    const std::string head = "{\"cid\":\"f100d0000001\",\"tcid\":\"\",\"i\":1,\"pack\":\"";
    const std::string tail = "\"}";
    return head + std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0, 'A') + tail;
}

TEST_F(EventInboundTest, EachClassHoldsItsBoundsAndCountsAndLogsItsDrops) {
    struct Case {
        const char *what;
        const char *topic;
        size_t size;  // payload bytes
        size_t sent;
        envt_class_t cls;
    } cases[] = {
        {"small statuses past the message bound", "/jsonStatus/h/02aabb000001", 100,
         ENVT_INBOUND_STATUS_MAX_MSGS + 300, ENVT_CLASS_STATUS},
        {"20 KB online lists past the byte bound", "/online", 20 * 1024, 200, ENVT_CLASS_STATUS},
        {"20 KB settings past the byte bound", "/parameter", 20 * 1024, 400, ENVT_CLASS_CONTROL},
        {"small key events past the message bound", "/key", 60, ENVT_INBOUND_CONTROL_MAX_MSGS + 10,
         ENVT_CLASS_CONTROL},
        {"one status larger than its class", "/hb/h/02aabb000001", ENVT_INBOUND_STATUS_MAX_BYTES, 1,
         ENVT_CLASS_STATUS},
    };
    // These arrays are indexed by class, as is `1 - c.cls` for the other class, so they assume
    // control is 0 and status 1.
    const size_t max_msgs[] = {ENVT_INBOUND_CONTROL_MAX_MSGS, ENVT_INBOUND_STATUS_MAX_MSGS};
    const size_t max_bytes[] = {ENVT_INBOUND_CONTROL_MAX_BYTES, ENVT_INBOUND_STATUS_MAX_BYTES};
    const char *const name[] = {"control", "status"};
    for (const Case &c : cases) {
        envt_inbound_reset_for_test();
        const std::string body = stranger_package(c.size);
        identity_test::LogCapture log;
        for (size_t n = 0; n < c.sent; ++n)
            local_env_receiver(c.topic, body.c_str());
        const std::string text = log.text();
        const envt_inbound_stats_t st = envt_inbound_stats();
        const envt_inbound_class_stats_t &in = st.cls[c.cls];
        const envt_inbound_class_stats_t &other = st.cls[1 - c.cls];
        // Each message counts as its topic plus its payload. For the heartbeat case, per is 18
        // plus ENVT_INBOUND_STATUS_MAX_BYTES, over the byte bound, so fit is 0 and the single
        // message is dropped.
        const size_t per = std::strlen(c.topic) + body.size();
        // The smallest of the message bound, the bytes bound divided by per, and the number sent.
        // E.g. "/online" gives per = 7 + 20480 = 20487.
        const size_t fit = std::min({max_msgs[c.cls], max_bytes[c.cls] / per, c.sent});
        EXPECT_EQ(fit, in.messages) << c.what;
        EXPECT_EQ(fit * per, in.bytes) << c.what;
        EXPECT_EQ(fit, in.queued) << c.what;
        EXPECT_EQ(c.sent - fit, in.dropped) << c.what;
        EXPECT_EQ((c.sent - fit) * per, in.dropped_bytes) << c.what;
        EXPECT_EQ(0u, other.queued + other.dropped) << c.what << ": the other class took part";
        // The first drop is told at once, the rest of the burst is counted
        // for a later line.
        const std::string full = std::string("local events: ") + name[c.cls] + " queue full";
        EXPECT_EQ(1u, count_of(text, full)) << c.what << "\n" << text;
        EXPECT_NE(std::string::npos, text.find("1 dropped, the last '" + std::string(c.topic) + "' (" +
                                               std::to_string(per) + " bytes); in all 1 dropped, " +
                                               std::to_string(fit) + " taken in"))
            << c.what << "\n" << text;
        // Once drained, every queued message counts as handled and the class holds no bytes.
        drain();
        EXPECT_EQ(fit, envt_inbound_stats().cls[c.cls].handled) << c.what;
        EXPECT_EQ(0u, envt_inbound_stats().cls[c.cls].bytes) << c.what;
    }
    // The dropped message's topic comes from outside: it cannot start a log
    // line of its own.
    envt_inbound_reset_for_test();
    identity_test::LogCapture log;
    // The newline in the topic appears as '?' in the logged line.
    local_env_receiver("/hb/h/\n[E] forged", stranger_package(ENVT_INBOUND_STATUS_MAX_BYTES).c_str());
    EXPECT_NE(std::string::npos, log.text().find("the last '/hb/h/?[E] forged'"));
}

TEST_F(EventInboundTest, ControlEventsGoFirstAndEachClassKeepsItsArrivalOrder) {
    // Only the CAN device 02aabb000002 is registered, so its statuses reach the request queue.
    add("02aabb000002", DEV_TYPE_CAN);
    // "S3" a status that reaches the request queue as "S3", "C3" a schedule
    // request ("Timer/set") likewise; "." the worker takes one.
    auto arrive = [](const std::string &tok) {
        if (tok[0] == 'S') {
            const std::string body = "{\"t\":\"dat\",\"mac\":\"02aabb000002\",\"mid\":\"\",\"cols\":[\"" + tok +
                                     "\"],\"dat\":[1]}";
            local_env_receiver("/jsonStatus/h/02aabb000002", package(kHostMac, "", 0, kRandomKey, body).c_str());
        } else {
            const std::string body = payload("{\"t\":\"" + tok + "\"}", kDevMac);
            local_env_receiver("Timer/set/02aabb000001", package(kHostMac, "", 0, kRandomKey, body).c_str());
        }
    };
    struct Case {
        const char *script;
        const char *handled;
    } cases[] = {
        {"S1 C1 S2 C2 S3 . . . . .", "C1 C2 S1 S2 S3"},
        {"S1 S2 S3 . . .", "S1 S2 S3"},
        {"C1 C2 C3 . . .", "C1 C2 C3"},
        // A control event that comes while statuses wait is next.
        {"S1 S2 S3 . C1 . C2 S4 C3 . . . . .", "S1 C1 C2 C3 S2 S3 S4"},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_requests.clear();
        }
        std::istringstream script(c.script);
        for (std::string tok; script >> tok;) {
            if (tok == ".")
                EXPECT_TRUE(envt_inbound_handle_one(0)) << c.script;
            else
                arrive(tok);
        }
        std::string handled;
        // The handled order is rebuilt from the order of queued requests, each searched for its
        // quoted token.
        for (const request_type_t &r : requests()) {
            for (const char *tok : {"S1", "S2", "S3", "S4", "C1", "C2", "C3"})
                if (r.data.find(std::string("\"") + tok + "\"") != std::string::npos)
                    handled += (handled.empty() ? "" : " ") + std::string(tok);
        }
        EXPECT_EQ(c.handled, handled) << c.script;
        // Every script takes exactly as many steps as it sent events, so the queue is empty at the
        // end.
        EXPECT_FALSE(envt_inbound_handle_one(0)) << c.script;
    }
}

TEST_F(EventInboundTest, KeyPressDuringAStatusFloodIsHandledBeforeTheBacklog) {
    // A burst of 20 KB packages on "/online", more than the status class
    // holds, then the key's pairing press.
    const std::string flood = stranger_package(20 * 1024);
    // 200 packages of 20 KB on "/online" exceed the status class, so some are dropped and a
    // backlog remains.
    for (int n = 0; n < 200; ++n)
        local_env_receiver("/online", flood.c_str());
    const size_t backlog = envt_inbound_stats().cls[ENVT_CLASS_STATUS].messages;
    ASSERT_GT(backlog, 0u);
    ASSERT_GT(envt_inbound_stats().cls[ENVT_CLASS_STATUS].dropped, 0u);
    local_env_receiver("/key", host_event(pairs("[\"key\"]", "[\"matching\"]")).c_str());
    // The key press goes to the control class, which holds nothing else, so it is not dropped.
    ASSERT_EQ(1u, envt_inbound_stats().cls[ENVT_CLASS_CONTROL].messages) << "the key press was dropped";

    // The worker's next step opens the pairing window; the flood still waits.
    ASSERT_TRUE(envt_inbound_handle_one(0));
    // The match status was 0 from SetUp, so opening the window gives 3, while the status backlog
    // is unchanged.
    EXPECT_EQ(3, product_get_match_status());
    EXPECT_EQ(backlog, envt_inbound_stats().cls[ENVT_CLASS_STATUS].messages);
}

TEST_F(EventInboundTest, RetainedRebootBurstOfAFullHomeIsNeverDropped) {
    // What a rebooted host receives when it subscribes: a device record for
    // each of 999 devices, as the host publishes them with every field at
    // its longest, the schedule list with five schedules each and 200 rooms,
    // while a sibling floods statuses.
    const std::string longest(127, 'n');
    const std::string ext = "{\"ext\":\"" + std::string(200, 'e') + "\"}";
    // 999 devices with "02aabb" plus six hex digits as MAC, long text fields, room 4000000000 and
    // macId 1000000 + i, each published as a retained record.
    for (int i = 0; i < 999; ++i) {
        char mac[16];
        snprintf(mac, sizeof mac, "02aabb%06x", i);
        orvi_subdev_list_t d;
        orvi_field_set(d.mac, mac);
        orvi_field_set(d.mid, std::string(15, '9').c_str());
        orvi_field_set(d.key, kDevKey);
        orvi_field_set(d.hid, std::string(39, 'h').c_str());
        orvi_field_set(d.ver, std::string(15, 'v').c_str());
        orvi_field_set(d.vender, std::string(15, 'w').c_str());
        orvi_field_set(d.name, longest.c_str());
        orvi_field_set(d.noteName, longest.c_str());
        d.devExt = std::make_shared<const std::string>(ext);
        d.dev_type = DEV_TYPE_UDP;
        d.roomId = 4000000000u;
        d.macId = 1000000 + i;
        d.f_register = SERVER_REGISTERED;
        orvi_subdev_ptr dev = product_add_subdev_to_host(&d);
        ASSERT_NE(nullptr, dev) << i;
        ASSERT_EQ(0, event_pub_http_devinfo_publish(dev, 0)) << i;
    }
    std::string timers = "{\"t\":\"Timedat\",\"list\":[";
    // Five schedules per device, ids 100000 to 100004, all in one "Timedat" list published as the
    // timer information.
    for (int i = 0; i < 999; ++i) {
        char mac[16];
        snprintf(mac, sizeof mac, "02aabb%06x", i);
        for (int t = 0; t < 5; ++t)
            timers += std::string(i || t ? "," : "") + "{\"mac\":\"" + mac + "\",\"timeid\":" + std::to_string(100000 + t) +
                      ",\"action\":{\"opt\":[\"Sw1\",\"Pow\"],\"p\":[1,100]},\"mday\":127,\"hour\":23,\"min\":59,"
                      "\"enable\":1}";
    }
    timers += "]}";
    ASSERT_EQ(0, even_dev_ctrl_publish_text(timers.c_str(), UDS_TYPE_TIMERINFO));
    std::string rooms = "[";
    // ORVI_ROOM_MAX rooms with ids counting down from 4000000000 and the longest name.
    for (int r = 0; r < ORVI_ROOM_MAX; ++r)
        rooms += std::string(r ? "," : "") + "{\"id\":" + std::to_string(4000000000u - r) + ",\"sId\":255,\"name\":\"" +
                 longest + "\"}";
    rooms += "]";
    ASSERT_EQ(0, event_roomInfoHttp_publish(rooms.c_str()));

    std::vector<sent_t> burst;
    size_t bytes = 0;
    // Every retained publish is collected with its byte size, topic plus text, as the queue counts
    // it. That gives 999 device records plus the timer list and the room list.
    for (const sent_t &m : PublishCapture::sent()) {
        if (!m.retain) continue;
        burst.push_back(m);
        bytes += m.topic.size() + m.text.size();
    }
    ASSERT_EQ(999u + 2u, burst.size());
    const std::string status = stranger_package(600);
    // Each retained message is followed by four 600-byte statuses, so the status class overflows
    // while the records arrive.
    for (size_t k = 0; k < burst.size(); ++k) {
        local_env_receiver(burst[k].topic.c_str(), burst[k].text.c_str());
        for (int n = 0; n < 4; ++n)
            local_env_receiver("/jsonStatus/h/02aabb000001", status.c_str());
    }
    const envt_inbound_stats_t st = envt_inbound_stats();
    EXPECT_EQ(0u, st.cls[ENVT_CLASS_CONTROL].dropped)
        << "a burst of " << burst.size() << " messages, " << bytes << " bytes";
    EXPECT_EQ(burst.size(), st.cls[ENVT_CLASS_CONTROL].messages);
    EXPECT_EQ(bytes, st.cls[ENVT_CLASS_CONTROL].bytes);
    // Twice over: a second host's worth of records would still fit.
    EXPECT_LE(2 * bytes, size_t{ENVT_INBOUND_CONTROL_MAX_BYTES});
    EXPECT_GT(st.cls[ENVT_CLASS_STATUS].dropped, 0u);

    // Read back, they fill the registry again.
    product_registry_reset_for_test();
    // Draining replays the records into an empty registry. Three sample devices and the full room
    // count are checked afterwards.
    drain();
    for (int i : {0, 500, 998}) {
        char mac[16];
        snprintf(mac, sizeof mac, "02aabb%06x", i);
        orvi_subdev_ptr back = product_get_subdev_form_host(mac);
        ASSERT_NE(nullptr, back) << mac;
        EXPECT_STREQ(longest.c_str(), orvi_subdev_snapshot(back).noteName);
    }
    EXPECT_EQ(ORVI_ROOM_MAX, static_cast<int>(product_roomlist_get().size()));
}

}  // namespace
