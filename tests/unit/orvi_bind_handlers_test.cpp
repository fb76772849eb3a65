// The binding, pairing and heartbeat handlers. Peers' packets go through the
// real request task (envelope, target lookup, dispatch, answer) where the
// channel matters; the list and relay handlers are called directly. The
// event loop runs with a recorder in place of the host handler, the timers
// are driven by the manual tick, and the publishers' messages are recorded
// opened ("publish <topic> <plaintext>").
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "intake_test_support.h"
#include "local_mqtt.h"
#include "local_mqtt_pack.h"
#include "orvi_bincmd.h"
#include "orvi_bind_handlers.h"
#include "orvi_event_loop.h"
#include "orvi_host_event.h"
#include "orvi_mid_config.h"
#include "orvi_miniapp.h"
#include "orvi_testing.h"
#include "orvi_timer.h"
#include "orvi_subdev_ctrl.h"
#include "orvi_backup.h"
#include "posted_events.h"

using namespace intake_test;

namespace {

// ---- What the handlers post to the event loop ---------------------------------------

struct Posted {
    // Event code the handler posted; the tests compare it with the ORVI_EVENT_* constants, for
    // example ORVI_EVENT_CONNECT_UPLOAD after a UDP device binds.
    orvi_event_loop_t event;
    // Payload of the event. Its meaning depends on the event: the released device's MAC for
    // ORVI_EVENT_DEVINFO_DELETE, the stored room array for ORVI_EVENT_ROOMLIST, and the whole
    // upRoomInfo request for ORVI_EVENT_ROOMINFO_HTTP.
    std::string text;
    // Target of the event; the sync events (ORVI_EVENT_SYNCDEV, ORVI_EVENT_SYNCDONE) are expected
    // to carry ORVI_MINIAPP_MAC here.
    std::string mac;
};
// Predicate handed to posted_events_take and posted_events_peek, splitting the mini-app page
// events from everything else the handlers post.
bool is_page(orvi_event_loop_t event) {
    return event == ORVI_EVENT_MINIAPP_RES;
}
// The complement of is_page, so posted() sees every event except the pages.
bool is_not_page(orvi_event_loop_t event) {
    return !is_page(event);
}

// Everything but the mini-app pages (event 4106) posted so far.
std::vector<Posted> posted() {
    std::vector<Posted> out;
    // posted_events_take removes what it returns, so each call yields only the events posted since
    // the previous call. Tests call posted() and discard the result to drain earlier events before
    // the step they check.
    for (const posted_event_t &e : posted_events_take(is_not_page))
        out.push_back({e.event, e.text, e.mac});
    return out;
}

// The targets of the mini-app pages posted so far.
std::vector<std::string> miniapp_pages() {
    std::vector<std::string> out;
    // peek leaves the pages queued, so the count grows across calls. The persistent-sync test
    // relies on this and expects 1, then 2, then still 2 pages.
    for (const posted_event_t &e : posted_events_peek(is_page))
        out.push_back(e.mac);
    return out;
}

void miniapp_pages_clear() {
    // Takes the pages and drops them, so a later miniapp_pages() counts only pages posted after
    // this point.
    posted_events_take(is_page);
}

// Projects the recorded events onto their codes, so a whole sequence can be compared with one
// vector literal.
std::vector<orvi_event_loop_t> events(const std::vector<Posted> &v) {
    std::vector<orvi_event_loop_t> out;
    for (const Posted &p : v)
        out.push_back(p.event);
    return out;
}

// ---- Packets ---------------------------------------------------------------------------

using bindutil_json = std::unique_ptr<cJSON, void (*)(cJSON *)>;
// The unique_ptr owns the parsed tree and frees it with cJSON_Delete, so helpers can return early
// without leaking.
bindutil_json parse(const std::string &text) {
    return bindutil_json(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// The inner text of an answer envelope, opened with `key` ("" when it does not open).
std::string open_answer(const std::string &env, const std::string &key, int *family = nullptr) {
    // An answer envelope is a JSON object holding "i" (the key family the answer was sealed with)
    // and "pack" (the sealed inner text).
    auto j = parse(env);
    const cJSON *i = cJSON_GetObjectItem(j.get(), "i");
    const cJSON *p = cJSON_GetObjectItem(j.get(), "pack");
    if (!cJSON_IsString(p)) return "";
    // The family is reported even when decryption fails. It is -1 when "i" is missing or not a
    // number, which no real family value matches.
    if (family) *family = cJSON_IsNumber(i) ? i->valueint : -1;
    std::string text = p->valuestring;
    // orvi_aes_decrypt works on `text` in place; any nonzero result makes the helper return "", so
    // a wrong key reads as "no answer".
    if (orvi_aes_decrypt(key.c_str(), text) != 0) return "";
    // Trailing newlines are dropped so the opened text can be compared exactly with a JSON literal
    // such as {"t":"hbok"}.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Returns -1 when the member is missing or not an array, which keeps that case apart from an empty
// array (0).
int array_size(const std::string &text, const char *name) {
    auto j = parse(text);
    const cJSON *a = cJSON_GetObjectItem(j.get(), name);
    return cJSON_IsArray(a) ? cJSON_GetArraySize(a) : -1;
}

// Prints the member back as compact JSON, for example "[3,5,7]". The null check covers a print
// that produced nothing, which then yields "".
std::string member_json(const std::string &text, const char *name) {
    auto j = parse(text);
    char *p = cJSON_PrintUnformatted(cJSON_GetObjectItem(j.get(), name));
    std::string s = p ? p : "";
    cJSON_free(p);
    return s;
}

// Maps each mid to a type_value and is written to mid_config.json before orvi_mid_config_init
// reads it. The tests bind with 90001 for UDP devices, 80001, 60001 for central controllers and
// 10001 for CAN. 99999 is listed with type 0 and 55555 is absent; UBindRefusals expects both to be
// refused.
const char kMidConfig[] = R"({"90001":{"type_value":3},"80001":{"type_value":4},"60001":{"type_value":6},
    "10001":{"type_value":1},"70001":{"type_value":12},"99999":{"type_value":0}})";
// A second 16-character device key, different from kDevKey, so a test can tell a rebinding with
// the same key from one with a new key. UBindRefusals shows that 15 and 17 characters are refused.
const char kKey2[] = "dev10123456789ab";

// Fixture that wires the real request task to a recorder. Answers land in written_, while events,
// publishes and bus messages land in the recorders of IntakeFixture and posted_events.
class BindTest : public IntakeFixture {
  protected:
    void SetUp() override {
        IntakeFixture::SetUp();
        // With the timer service stopped, only orvi_timer_tick_once advances timers. This lets the
        // tick-counting tests (SyncDevTimerRunsOnTheTick, SelfCheckRunsThroughBothPhases) expect
        // expiries on exact tick counts.
        orvi_timer_service_stop();
        orvi_bind_reset_for_test();
        orvi_bind_check_worker_for_test(false);
        orvi_miniapp_reset_for_test();
        bincmd_retry_reset();
        // The mid table has to be on the scratch root before orvi_mid_config_init runs, because
        // the init reads it from there. The ASSERT stops the test if loading fails.
        root.write("/data/domivault/data/mid_config.json", kMidConfig);
        ASSERT_EQ(0, orvi_mid_config_init());
        {
            // The device info is written under its own mutex because the handlers under test read
            // it concurrently through the same lock.
            orvi::MutexLock lk(orvi_dev_info_mutex());
            orvi_field_set(orvi_dev_info.homeHostMid_str, ORVI_HOME_HOST_MID_STR);
            orvi_field_set(orvi_dev_info.protocol_ver, ORVI_PROTOCOL_VER);
            orvi_field_set(orvi_dev_info.hid, ORVI_FIRMWARE_ID);
        }
        // The linking lists must exist before tests add CAN and 485 devices to them and before the
        // sync handlers page through them.
        ASSERT_EQ(0, product_linkinglist_init());
        product_host_settings_reset_for_test();
        // The binding itself is under test here: the host is in pairing, so
        // peers that hold only the default key are answered.
        product_bind_window_reset_for_test(0);
        product_set_match_status(3);
        // Event recording starts only after all resets, so events from setup do not show up in the
        // first posted() call. TearDown stops it first.
        ASSERT_EQ(0, posted_events_start());
        request_task_init(&task_);
        // Replaces the real socket writers. Every envelope the request task writes is appended to
        // written_ and reported as written (0), whatever the socket or record.
        request_wiring::writers_set(
            [this](const std::string &data, const dev_socket_t &, const orvi_subdev_ptr &) {
                written_.push_back(data);
                return 0;
            });
    }
    void TearDown() override {
        // The recorder and timers stop before the shared state is reset, so no late event or
        // expiry reaches the next test. Match status 0 and window 0 are then left for whoever runs
        // next.
        posted_events_stop();
        orvi_timer_service_stop();
        orvi_bind_reset_for_test();
        orvi_miniapp_reset_for_test();
        bincmd_retry_reset();
        product_host_settings_reset_for_test();
        product_set_match_status(0);
        product_bind_window_reset_for_test(0);
        IntakeFixture::TearDown();
    }

    // A peer's packet through the request task; the answer envelope or "".
    std::string send(const std::string &inner, const std::string &cid, aes_key_t family, const char *key,
                     connect_type_t conn = SOCKET_CONNECT_TYPE_UDP, int fd = -1) {
        // Clearing first means an empty written_ after processing shows that this packet got no
        // answer, not that an earlier one did.
        written_.clear();
        // seal() builds the outer envelope with the given key family and cid; sock() gives it a
        // connection of type `conn` with descriptor `fd` and port 5001.
        request_type_t r = received(seal(inner, key, family, cid, kHomeMac, 7, conn), sock(conn, fd, 5001));
        // request_task_process runs the whole path (envelope, target lookup, dispatch, answer)
        // before it returns, so written_ can be read right after.
        request_task_process(&task_, &r);
        return written_.empty() ? "" : written_.back();
    }
    // The mini-app binds; returns its record.
    orvi_subdev_ptr bind_app(int devCnt = 0) {
        // devCnt is the number of devices the app says it will push.
        // MiniAppBindGetsTheHomeKeyAndTheIdLists shows it becoming the sync total, so bind_app(12)
        // sets up a 12-device sync.
        std::string ubind = R"({"t":"UBind","mac":"miniApp","devCnt":)" + std::to_string(devCnt) + "}";
        EXPECT_NE("", send(ubind, ORVI_MINIAPP_MAC, AES_KEY_TYPE_DEFAULT, ORVI_DEFAULT_KEY));
        // Looked up rather than built from the answer, so callers get the registry's own record
        // and can see later changes to it.
        return product_get_subdev_form_host(ORVI_MINIAPP_MAC);
    }
    // Puts a device straight into the registry without a binding: no answer, no key check, no
    // events. Its key is always kDevKey and its mid defaults to 90001.
    orvi_subdev_ptr add(const std::string &mac, dev_type_t type, int macId = 0, const char *mid = "90001") {
        orvi_subdev_list_t d;
        orvi_field_set(d.mac, mac);
        orvi_field_set(d.key, kDevKey);
        orvi_field_set(d.mid, mid);
        d.dev_type = type;
        d.macId = macId;
        return product_add_subdev_to_host(&d);
    }
    // Calls a handler directly with `inner` from `dev`; the answer's text or "".
    std::string call(request_handle_fn fn, const std::string &inner, const orvi_subdev_ptr &dev,
                     int *rc = nullptr, aes_key_t *key = nullptr) {
        // Bypasses the request task: the handler gets the parsed inner object, a request carrying
        // the raw text, and the requester record `dev`, which may be an empty record.
        auto j = parse(inner);
        request_data_t req;
        req.req_data = inner;
        const int r = fn(j.get(), &req, dev);
        if (rc) *rc = r;
        if (key) *key = req.rsp_key;
        // Only the first rsp_size characters count as the answer, and rsp_size 0 means the handler
        // chose not to answer.
        return req.rsp_size ? req.rsp_data.substr(0, req.rsp_size) : "";
    }
    std::vector<std::string> queued_commands(const std::string &mac) {
        std::vector<std::string> out;
        // The retry list is shared with the bincmd workers, so it is read under its mutex.
        // Commands flagged FLAG_RES_IGNORE are left out, and each remaining command is reported by
        // its "t" member (for example "reset").
        orvi::MutexLock lk(binCmd_Retry_List.mu);
        if (bincmd_retry_node_t *n = bincmd_retry_node_get(&binCmd_Retry_List, mac.c_str()))
            for (const bincmd_cmd_node_t &c : n->cmd_list.cmds)
                if (c.flag_res != FLAG_RES_IGNORE) out.push_back(member_str(c.cmd, "t"));
        return out;
    }
    std::vector<std::string> published(const std::string &topic) {
        std::vector<std::string> out;
        // The trailing space makes the topic match whole, so "can/check" never picks up a longer
        // topic that merely starts with the same characters.
        const std::string prefix = "publish " + topic + " ";
        for (const std::string &c : pending_calls())
            if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c.substr(prefix.size()));
        return out;
    }
    // The binary commands queued for `mac` on the board's broker, opened with
    // the device's key.
    std::vector<std::string> room_commands(const std::string &mac) {
        // An unknown MAC gives an empty list rather than failing, because the device's key is
        // needed to open its messages.
        std::vector<std::string> out;
        orvi_subdev_ptr d = product_get_subdev_form_host(mac.c_str());
        if (!d) return out;
        const std::string key(orvi_field_view(orvi_subdev_snapshot(d).key));
        const std::string topic = std::string("/binRequest/") + kHomeMac + "/" + mac;
        // Both pending lists (0 and 1) are scanned, so a command counts whichever queue it was
        // placed on.
        for (int list = 0; list < 2; ++list)
            for (const local_pub_msg_t &m : local_mqtt_pending(list)) {
                if (m.topic != topic) continue;
                // Payloads are opened with the device's own key. "?" marks a message that did not
                // open or print, so it still shows up in the comparison.
                cJSON *p = local_mqtt_get_pack_str(m.payload.c_str(), key.c_str(), 0);
                char *t = p ? cJSON_PrintUnformatted(p) : nullptr;
                out.push_back(t ? t : "?");
                cJSON_free(t);
                cJSON_Delete(p);
            }
        return out;
    }
    void set_counters(uint32_t cur, uint32_t total) {
        // The total is set first and the current index advanced to `cur` after it;
        // set_counters(10, 20) puts a sync of 20 at index 10.
        product_minipro_sync_start(total);
        product_minipro_sync_advance(cur);
    }
    std::pair<uint32_t, uint32_t> counters() {
        uint32_t cur = 0, total = 0;
        product_minipro_sync_get(&cur, &total);
        return {cur, total};
    }
    // Counts the rooms the host holds now; the room tests use it to check the 200-room cut.
    int rooms_held() { return static_cast<int>(product_roomlist_get().size()); }
    std::string room_name(int i) { return product_roomlist_get().at(static_cast<size_t>(i)).name; }

    // Request task state, set up by request_task_init in SetUp and used by every send().
    request_task_t task_;
    // Every envelope the request task wrote for the current send(); send() clears it and returns
    // its last element.
    std::vector<std::string> written_;
};

std::string ubind_of(const std::string &mac, const std::string &mid, const std::string &key,
                     const std::string &extra = "") {
    // `extra` is spliced in just before the closing brace, so it has to start with a comma, as in
    // R"(,"QnetID":12)".
    return R"({"t":"UBind","mac":")" + mac + R"(","mid":")" + mid + R"(","ver":"1.0.0","devkey":")" + key +
           R"(","hid":"fw1")" + extra + "}";
}

// ---- UBind -----------------------------------------------------------------------------

TEST_F(BindTest, NewUdpDeviceBindsAndIsAnsweredWithItsOwnKey) {
    // The device's first UBind is sealed with the default key and carries its own devkey. The
    // answer must come back sealed with that devkey under the random-key family.
    const std::string env = send(ubind_of("02aabb000001", "90001", kKey2), "02aabb000001",
                                 AES_KEY_TYPE_DEFAULT, ORVI_DEFAULT_KEY);
    int family = -1;
    const std::string ans = open_answer(env, kKey2, &family);
    EXPECT_EQ(AES_KEY_TYPE_RANDOM, family);
    // The order of the members is part of the check: members() returns them in document order.
    EXPECT_EQ((std::vector<std::string>{"t", "mac", "mid", "ver", "hid", "roomId", "udpVer"}), members(ans));
    EXPECT_EQ("UBindok", member_str(ans, "t"));
    EXPECT_EQ(kHomeMac, member_str(ans, "mac"));
    EXPECT_EQ(ORVI_HOME_HOST_MID_STR, member_str(ans, "mid"));
    const orvi_subdev_ptr d = product_get_subdev_form_host("02aabb000001");
    ASSERT_TRUE(d);
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(d);
    EXPECT_EQ(DEV_TYPE_UDP, f.dev_type);
    EXPECT_STREQ(kKey2, f.key);
    EXPECT_STREQ("90001", f.mid);
    EXPECT_EQ(1, f.online);
    // A UDP device gets a real heartbeat deadline: neither 0 nor ULONG_MAX, the value
    // CentralControllerAnswer expects for a controller that never times out.
    EXPECT_NE(0u, f.hb_ticks);
    EXPECT_NE(ULONG_MAX, f.hb_ticks);
    // A UDP device that was not online asks for a connection upload.
    EXPECT_EQ((std::vector<orvi_event_loop_t>{ORVI_EVENT_CONNECT_UPLOAD}), events(posted()));
}

TEST_F(BindTest, MiniAppBindGetsTheHomeKeyAndTheIdLists) {
    // Registry set up for the id lists: a tovra with macId 5, a controller with 7, and UDP devices
    // with macIds 0 and 9. Only the UDP device with 9 is expected in bIdList; the one with 0
    // appears in neither list.
    add("t00000000001", DEV_TYPE_TOVRA, 5, "80001");
    add("c00000000001", DEV_TYPE_CENTCTRL, 7, "60001");
    add("u00000000001", DEV_TYPE_UDP, 0);
    add("u00000000002", DEV_TYPE_UDP, 9);
    ASSERT_EQ(0, product_set_QnetID(3));
    ASSERT_EQ(0, product_set_host_info_qnetkey("a1b2c3d4"));
    // Sealed with the default key and answered under the default family. Only the answer's "key"
    // member hands the app the home key, which is also stored as the app's record key.
    const std::string env = send(R"({"t":"UBind","mac":"miniApp","devCnt":25,"idSync":1})", ORVI_MINIAPP_MAC,
                                 AES_KEY_TYPE_DEFAULT, ORVI_DEFAULT_KEY);
    int family = -1;
    const std::string ans = open_answer(env, ORVI_DEFAULT_KEY, &family);
    EXPECT_EQ(AES_KEY_TYPE_DEFAULT, family);
    EXPECT_EQ((std::vector<std::string>{"t", "mac", "mid", "ver", "hid", "tovraMac", "key", "devCnt",
                                        "Qnetkey", "fIdList", "bIdList", "mappVer"}),
              members(ans));
    EXPECT_EQ(kHomeKey, member_str(ans, "key"));
    EXPECT_EQ("4", member_str(ans, "devCnt"));  // the registry less the app itself
    EXPECT_EQ("a1b2c3d4", member_str(ans, "Qnetkey"));
    EXPECT_EQ("[3,5,7]", member_json(ans, "fIdList"));
    EXPECT_EQ("[9]", member_json(ans, "bIdList"));
    const orvi_subdev_fields_t app = orvi_subdev_snapshot(product_get_subdev_form_host(ORVI_MINIAPP_MAC));
    EXPECT_EQ(DEV_TYPE_MINIPRO, app.dev_type);
    EXPECT_STREQ(kHomeKey, app.key);
    // devCnt 25 becomes a sync of total 25 starting at index 0. Only the mini-app's binding starts
    // one (OnlyTheMiniAppStartsADeviceListSync).
    EXPECT_EQ(std::make_pair(0u, 25u), counters());
    EXPECT_EQ(1, product_get_host_counts().minipro);
}

TEST_F(BindTest, MiniAppBindWithoutIdSyncHasNoIdLists) {
    const std::string ans = open_answer(
        send(R"({"t":"UBind","mac":"miniApp"})", ORVI_MINIAPP_MAC, AES_KEY_TYPE_DEFAULT, ORVI_DEFAULT_KEY),
        ORVI_DEFAULT_KEY);
    EXPECT_EQ((std::vector<std::string>{"t", "mac", "mid", "ver", "hid", "tovraMac", "key", "devCnt",
                                        "Qnetkey", "mappVer"}),
              members(ans));
    EXPECT_EQ("0", member_str(ans, "devCnt"));
}

TEST_F(BindTest, APeerBindingAgainIsReachedOnTheChannelItBindsOn) {
    orvi_subdev_ptr app = bind_app();
    // The app first binds over UDP; a UBind from a TCP connection with fd 9 must then move its
    // record to that connection.
    ASSERT_EQ(SOCKET_CONNECT_TYPE_UDP, orvi_subdev_snapshot(app).dev_socket.type);
    // The app opens a new session over TCP: still sealed with the default key.
    EXPECT_NE("", send(R"({"t":"UBind","mac":"miniApp"})", ORVI_MINIAPP_MAC, AES_KEY_TYPE_DEFAULT,
                       ORVI_DEFAULT_KEY, SOCKET_CONNECT_TYPE_TCP, 9));
    const dev_socket_t s = orvi_subdev_snapshot(app).dev_socket;
    EXPECT_EQ(SOCKET_CONNECT_TYPE_TCP, s.type);
    EXPECT_EQ(9, s.fd);
    // A packet that is not a binding does not move it. (A record without
    // any socket takes the first one it is sent from: this one has one.)
    orvi_subdev_ptr d = add("0b0000000001", DEV_TYPE_UDP);
    // Gives the record a UDP socket with fd 3 up front. The heartbeat from TCP fd 11 can then be
    // checked to leave the channel untouched, which it would not be for a record without any
    // socket.
    orvi_subdev_locked(d, [](orvi_subdev_list_t &r) {
        r.dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
        r.dev_socket.fd = 3;
    });
    send(R"({"t":"hb","cid":"0b0000000001"})", "0b0000000001", AES_KEY_TYPE_DEFAULT, ORVI_DEFAULT_KEY,
         SOCKET_CONNECT_TYPE_TCP, 11);
    EXPECT_EQ(SOCKET_CONNECT_TYPE_UDP, orvi_subdev_snapshot(d).dev_socket.type);
    EXPECT_EQ(3, orvi_subdev_snapshot(d).dev_socket.fd);
}

TEST_F(BindTest, ReleasedDeviceBindingAgain) {
    struct Case {
        const char *name;
        dev_type_t type;
        const char *devkey;
        const char *extra;  // more members of the UBind
        bool reset_only;
    };
    // A released device binding again with the same key (and, for a controller, the same id) is
    // only sent a reset. A new key or a different QnetID resets its record to unregistered under
    // the new key.
    const Case cases[] = {
        {"udp_same_key", DEV_TYPE_UDP, kDevKey, "", true},
        {"udp_other_key", DEV_TYPE_UDP, kKey2, "", false},
        {"centctrl_same_key_same_id", DEV_TYPE_CENTCTRL, kDevKey, R"(,"QnetID":65543)",
         true},  // low 16 bits: 7
        {"centctrl_same_key_other_id", DEV_TYPE_CENTCTRL, kDevKey, R"(,"QnetID":8)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty registry and retry list, and posted() drains the events
        // of the previous case, so the per-case checks see only this binding's effects.
        product_registry_reset_for_test();
        bincmd_retry_reset();
        posted();
        const char *mid = c.type == DEV_TYPE_UDP ? "90001" : "60001";
        orvi_subdev_ptr d = add("0a0b0c0d0e0f", c.type, 7, mid);
        orvi_subdev_locked(d, [](orvi_subdev_list_t &r) { r.f_register = SERVER_RELEASE; });
        // The registered device binds with the default key (its own key may be gone).
        const std::string env = send(ubind_of("0a0b0c0d0e0f", mid, c.devkey, c.extra), "0a0b0c0d0e0f",
                                     AES_KEY_TYPE_DEFAULT, ORVI_DEFAULT_KEY);
        const orvi_subdev_fields_t f = orvi_subdev_snapshot(d);
        // The reset-only branch expects no answer, a queued "reset", the record still released,
        // and no events.
        if (c.reset_only) {
            EXPECT_EQ("", env);
            EXPECT_EQ((std::vector<std::string>{"reset"}), queued_commands("0a0b0c0d0e0f"));
            EXPECT_EQ(SERVER_RELEASE, f.f_register);
            EXPECT_TRUE(events(posted()).empty());
        } else {
            EXPECT_EQ("UBindok", member_str(open_answer(env, c.devkey), "t"));
            EXPECT_EQ(SERVER_UNREGISTER, f.f_register);
            EXPECT_STREQ(c.devkey, f.key);
            const std::vector<Posted> p = posted();
            ASSERT_FALSE(p.empty());
            // The binding that takes the record over announces the old device's deletion first,
            // with its MAC as the event text.
            EXPECT_EQ(ORVI_EVENT_DEVINFO_DELETE, p[0].event);
            EXPECT_EQ("0a0b0c0d0e0f", p[0].text);
            if (c.type == DEV_TYPE_CENTCTRL) {
                EXPECT_EQ(8, f.macId);  // the QnetID it claims
            } else {
                // A rebound UDP device gives up its macId (-1), while a controller takes the low
                // 16 bits of the QnetID it claims.
                EXPECT_EQ(-1, f.macId);
            }
        }
    }
}

// With the default key alone, the app learns the home key and a registered
// device's record is taken over only in the binding window; a new device
// binds at any time, and a peer that seals with its own key always binds.
TEST_F(BindTest, DefaultKeyBindsTheAppAndRegisteredDevicesOnlyInTheBindingWindow) {
    struct State {
        const char *name;
        uint8_t match_status;
        uint64_t pairing_ended_ago_ms;  // 0: not since start
        bool home_key;
        bool open;
    };
    // The window is open while pairing (status 3 or 2) and, with status 1, only if pairing ended
    // less than ORVI_BIND_WINDOW_AFTER_MS ago. Ending 60,000 ms ago is inside; the window plus
    // 60,000 ms is outside. Status 5 closes it, and a host without a home key stays open.
    const State states[] = {
        {"pairing_from_the_key", 3, 0, true, true},
        {"pairing_a_matched_host", 2, 0, true, true},
        {"pairing_ended_a_minute_ago", 1, 60'000, true, true},
        {"pairing_ended_long_ago", 1, ORVI_BIND_WINDOW_AFTER_MS + 60'000, true, false},
        {"never_paired_since_start", 1, 0, true, false},
        {"suspended_by_a_backup", 5, 0, true, false},
        {"no_home_yet", 0, 0, false, true},
    };
    struct Peer {
        const char *name;
        bool app, registered, own_key;
        bool answered_when_closed;
    };
    // The last flag gives the outcome when the window is closed. Peers sealing with their own key,
    // and a new device with the default key, are answered anyway; default-key bindings of the app
    // or of a registered device are not.
    const Peer peers[] = {
        {"app_default_key", true, false, false, false},
        {"app_again_default_key", true, true, false, false},
        {"app_own_key", true, true, true, true},
        {"app_unknown_to_the_host_with_the_home_key", true, false, true, true},
        {"registered_device_default_key", false, true, false, false},
        {"registered_device_own_key", false, true, true, true},
        {"new_device_default_key", false, false, false, true},
    };
    // Runs every state against every peer (7 by 7 = 49 combinations), rebuilding the registry and
    // home key each time so no combination inherits another's records.
    for (const State &st : states) {
        for (const Peer &p : peers) {
            SCOPED_TRACE(std::string(st.name) + " / " + p.name);
            product_registry_reset_for_test();
            {
                orvi::MutexLock lk(orvi_dev_info_mutex());
                // The home key is cleared only for the no-home state, and not when the peer seals
                // with its own key, because the app's own-key case seals with kHomeKey.
                orvi_field_set(orvi_dev_info.home_key, p.own_key || st.home_key ? kHomeKey : "");
            }
            const std::string mac = p.app ? ORVI_MINIAPP_MAC : "0a0b0c0d0e0f";
            orvi_subdev_ptr d;
            if (p.registered && p.app) {
                // The registered app is bound before the state under test is applied, because
                // bind_app needs the open window the fixture leaves.
                d = bind_app();  // in pairing, as the fixture leaves it
                ASSERT_TRUE(d);
            } else if (p.registered) {
                d = add(mac, DEV_TYPE_UDP, 7);
                // A UDP channel lets a refused TCP rebinding be detected: the check below expects
                // the type not to have become TCP.
                orvi_subdev_locked(d, [](orvi_subdev_list_t &r) { r.dev_socket.type = SOCKET_CONNECT_TYPE_UDP; });
            }
            product_set_match_status(st.match_status);
            product_bind_window_reset_for_test(st.pairing_ended_ago_ms);

            const std::string inner =
                p.app ? R"({"t":"UBind","mac":"miniApp"})" : ubind_of(mac, "90001", p.own_key ? kDevKey : kKey2);
            // Default key for default-key peers; otherwise the home key for the app and kDevKey
            // for a device, the key its record was added with.
            const char *seal_key = !p.own_key ? ORVI_DEFAULT_KEY : p.app ? kHomeKey : kDevKey;
            const std::string env = send(inner, mac, p.own_key ? AES_KEY_TYPE_RANDOM : AES_KEY_TYPE_DEFAULT,
                                         seal_key, SOCKET_CONNECT_TYPE_TCP, 9);
            const bool answered = !env.empty();
            // Answered exactly when the window is open or the peer would be answered even with it
            // closed.
            EXPECT_EQ(st.open || p.answered_when_closed, answered);
            if (p.registered && !answered) {
                // Refused: the record keeps its channel and key.
                const orvi_subdev_fields_t f = orvi_subdev_snapshot(d);
                EXPECT_NE(SOCKET_CONNECT_TYPE_TCP, f.dev_socket.type);
                EXPECT_STREQ(p.app ? kHomeKey : kDevKey, f.key);
            }
            if (p.app && !p.registered && !answered) {
                EXPECT_FALSE(product_get_subdev_form_host(ORVI_MINIAPP_MAC));
            }
            // Pairing and the window are restored, so the next combination's bind_app runs in
            // pairing again.
            product_set_match_status(3);
            product_bind_window_reset_for_test(0);
        }
    }
}

// A new device binds with the default key, from wherever it is; but one
// sender binds only so many new devices in a row, and the app, the board's
// services and devices the host knows are never held to that pace.
TEST_F(BindTest, OneSenderBindsOnlySoManyNewDevicesInARow) {
    auto bind_from = [this](const std::string &mac, const char *ip, connect_type_t conn = SOCKET_CONNECT_TYPE_UDP) {
        written_.clear();
        // Every binding comes from port 5001 at the given IPv4 address; a TCP connection gets fd 9
        // and UDP has none (-1).
        dev_socket_t from = sock(conn, conn == SOCKET_CONNECT_TYPE_TCP ? 9 : -1, 5001);
        inet_pton(AF_INET, ip, &from.ip_addr.sin_addr);
        request_type_t r = received(seal(ubind_of(mac, "90001", kKey2), ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, mac,
                                         kHomeMac, 7, conn),
                                    from);
        request_task_process(&task_, &r);
        return !written_.empty();
    };
    char mac[17];
    for (int i = 0; i < ORVI_NEW_BIND_BURST; ++i) {
        // Twelve-character MACs such as "0c0000000003"; the buffer of 17 leaves room for the
        // terminator.
        snprintf(mac, sizeof mac, "0c00000000%02d", i);
        EXPECT_TRUE(bind_from(mac, "192.0.2.50")) << i;
    }
    struct Case {
        const char *what;
        std::string mac;
        const char *ip;
        connect_type_t conn;
        bool answered;
    } cases[] = {
        {"one more new device from the same sender", "0c0000000099", "192.0.2.50", SOCKET_CONNECT_TYPE_UDP, false},
        {"nor over TCP", "0c0000000098", "192.0.2.50", SOCKET_CONNECT_TYPE_TCP, false},
        {"a device it bound before, binding again", "0c0000000000", "192.0.2.50", SOCKET_CONNECT_TYPE_UDP, true},
        {"a new device from another sender", "0d0000000001", "192.0.2.51", SOCKET_CONNECT_TYPE_UDP, true},
        {"a new device named by the board's own bus", "0d0000000002", "192.0.2.50", SOCKET_CONNECT_TYPE_UDS, true},
    };
    // After the burst, the same sender is refused over UDP and TCP. A device already bound,
    // another address, and the board's own bus (UDS) are still answered.
    for (const Case &c : cases) {
        EXPECT_EQ(c.answered, bind_from(c.mac, c.ip, c.conn)) << c.what;
        // A refused binding must also leave no record; an answered one must create or keep one.
        EXPECT_EQ(c.answered, static_cast<bool>(product_get_subdev_form_host(c.mac.c_str()))) << c.what;
    }
    // The app binds whatever its address.
    written_.clear();
    dev_socket_t from = sock(SOCKET_CONNECT_TYPE_UDP, -1, 5001);
    inet_pton(AF_INET, "192.0.2.50", &from.ip_addr.sin_addr);
    request_type_t r = received(
        seal(R"({"t":"UBind","mac":"miniApp"})", ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, ORVI_MINIAPP_MAC), from);
    request_task_process(&task_, &r);
    EXPECT_FALSE(written_.empty());
}

TEST_F(BindTest, UBindRefusals) {
    struct Case {
        const char *name;
        std::string inner;
    };
    // Each inner packet breaks one rule: an unknown mid, a mid whose type is 0, no mid, a
    // 16-character mid, a 16-character ver, a 40-character hid, or a devkey of 15 or 17 characters
    // instead of 16.
    const Case cases[] = {
        {"type_none", ubind_of("0a0000000001", "55555", kKey2)},
        {"type_zero_in_config", ubind_of("0a0000000001", "99999", kKey2)},
        {"no_mid", R"({"t":"UBind","devkey":")" + std::string(kKey2) + R"("})"},
        {"mid_16", ubind_of("0a0000000001", "9000190001900019", kKey2)},
        {"ver_16", R"({"t":"UBind","mid":"90001","devkey":")" + std::string(kKey2) + R"(","ver":")" +
                       std::string(16, 'v') + R"("})"},
        {"hid_40", R"({"t":"UBind","mid":"90001","devkey":")" + std::string(kKey2) + R"(","hid":")" +
                       std::string(40, 'h') + R"("})"},
        {"devkey_15", ubind_of("0a0000000001", "90001", "dev0012345678ab")},
        {"devkey_17", ubind_of("0a0000000001", "90001", "dev00123456789abc")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A refused UBind gets no answer and must not leave a partial record behind.
        EXPECT_EQ("", send(c.inner, "0a0000000001", AES_KEY_TYPE_DEFAULT, ORVI_DEFAULT_KEY));
        EXPECT_FALSE(product_get_subdev_form_host("0a0000000001"));
    }
    // Still serving.
    EXPECT_NE("", send(ubind_of("0a0000000001", "90001", kKey2), "0a0000000001", AES_KEY_TYPE_DEFAULT,
                       ORVI_DEFAULT_KEY));
}

TEST_F(BindTest, OnlyTheMiniAppStartsADeviceListSync) {
    // A sync of 9 at index 4. A device's UBind carrying devCnt must leave both numbers as they
    // are.
    set_counters(4, 9);
    send(ubind_of("0a0000000001", "90001", kKey2, R"(,"devCnt":1)"), "0a0000000001", AES_KEY_TYPE_DEFAULT,
         ORVI_DEFAULT_KEY);
    EXPECT_EQ(std::make_pair(4u, 9u), counters());
}

TEST_F(BindTest, CentralControllerAnswer) {
    {
        orvi::MutexLock lk(orvi_dev_info_mutex());
        // homeId and province are set so they appear in the controller's answer, which is expected
        // to carry homeId 4711 and province.
        orvi_dev_info.homeId = 4711;
    }
    ASSERT_EQ(0, product_set_province("Zhejiang"));
    // The app is bound first so the registry holds it; the answer's devCnt of 0 shows neither it
    // nor the controller counted.
    bind_app();
    const std::string ans = open_answer(send(ubind_of("0c0000000001", "60001", kKey2, R"(,"QnetID":12)"),
                                             "0c0000000001", AES_KEY_TYPE_DEFAULT, ORVI_DEFAULT_KEY),
                                        kKey2);
    // No Qnet key, no NLU server, no city: their members are left out.
    EXPECT_EQ((std::vector<std::string>{"t", "mac", "mid", "ver", "hid", "roomId", "key", "devCnt",
                                        "province", "homeId", "udpVer"}),
              members(ans));
    EXPECT_EQ(kHomeKey, member_str(ans, "key"));
    EXPECT_EQ("0", member_str(ans, "devCnt"));  // the app and the controller itself are not counted
    EXPECT_EQ("4711", member_str(ans, "homeId"));
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(product_get_subdev_form_host("0c0000000001"));
    EXPECT_EQ(ULONG_MAX, f.hb_ticks);  // never times out
    EXPECT_EQ(0, f.online);            // a controller reports its own state
    EXPECT_EQ(12, f.macId);
}

// ---- hb, Utm -------------------------------------------------------------------------

TEST_F(BindTest, Heartbeats) {
    struct Case {
        const char *name;
        const char *mid;
        register_flag_t reg;
        std::string inner;
        bool answered;
        std::vector<std::string> queued;
    };
    // Only a heartbeat from a bound device with a mid and its own cid is answered. It updates RSSI
    // and the heartbeat deadline and queues a statusCheck. A released device is sent a reset and
    // nothing else.
    const Case cases[] = {
        {"bound",
         "90001",
         SERVER_REGISTERED,
         R"({"t":"hb","cid":"0b0000000001","RSSI":-61})",
         true,
         {"statusCheck"}},
        {"empty_mid", "", SERVER_REGISTERED, R"({"t":"hb","cid":"0b0000000001"})", false, {}},
        {"cid_of_another", "90001", SERVER_REGISTERED, R"({"t":"hb","cid":"0b0000000002"})", false, {}},
        {"no_cid", "90001", SERVER_REGISTERED, R"({"t":"hb"})", false, {}},
        {"released", "90001", SERVER_RELEASE, R"({"t":"hb","cid":"0b0000000001"})", false, {"reset"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        product_registry_reset_for_test();
        bincmd_retry_reset();
        orvi_subdev_ptr d = add("0b0000000001", DEV_TYPE_UDP, 0, c.mid);
        orvi_subdev_locked(d, [&](orvi_subdev_list_t &r) {
            r.f_register = c.reg;
            // hb_ticks is preset to 1, so an accepted heartbeat shows as a changed value and a
            // refused one as an unchanged 1.
            r.hb_ticks = 1;
        });
        const std::string env = send(c.inner, "0b0000000001", AES_KEY_TYPE_DEFAULT, ORVI_DEFAULT_KEY);
        const orvi_subdev_fields_t f = orvi_subdev_snapshot(d);
        if (c.answered) {
            int family = -1;
            EXPECT_EQ(R"({"t":"hbok"})", open_answer(env, ORVI_DEFAULT_KEY, &family));
            EXPECT_EQ(AES_KEY_TYPE_DEFAULT, family);
            EXPECT_EQ(-61, f.RSSI);
            EXPECT_NE(1u, f.hb_ticks);
        } else {
            EXPECT_EQ("", env);
            EXPECT_EQ(1u, f.hb_ticks);
        }
        EXPECT_EQ(c.queued, queued_commands("0b0000000001"));
    }
}

TEST_F(BindTest, TimeAnswer) {
    orvi_subdev_ptr d = add("0b0000000001", DEV_TYPE_UDP);
    aes_key_t key = AES_KEY_TYPE_NONE;
    // Answered under the random-key family with just "t" and "time", the time formatted as
    // "YYYY-MM-DD hh:mm:ss".
    const std::string ans = call(request_handle_Utm, R"({"t":"Utm"})", d, nullptr, &key);
    EXPECT_EQ(AES_KEY_TYPE_RANDOM, key);
    EXPECT_EQ((std::vector<std::string>{"t", "time"}), members(ans));
    EXPECT_EQ("resUtm", member_str(ans, "t"));
    EXPECT_TRUE(
        std::regex_match(member_str(ans, "time"), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

// ---- connect ----------------------------------------------------------------------------

TEST_F(BindTest, ConnectSkipsUnknownAndOverlongMacsAndListsTheWiredDevices) {
    orvi_subdev_ptr can1 = add("0d0000000001", DEV_TYPE_CAN, 0, "10001");
    orvi_subdev_ptr can2 = add("0d0000000002", DEV_TYPE_CAN, 0, "10001");
    add("0d0000000003", DEV_TYPE_UDP);
    bind_app();
    // Only the first CAN device is online; the second stays offline, so the answer's lists can be
    // told apart from the request's.
    orvi_subdev_locked(can1, [](orvi_subdev_list_t &r) { r.online = 1; });
    ASSERT_GE(product_linkinglist_candev_add("0d0000000001", "10001"), 0);
    // A MAC that is on the CAN bus's list but has no record; the connect request names it, and it
    // is expected to be removed from the list all the same.
    ASSERT_GE(product_linkinglist_candev_add("0e0000000009", "10001"), 0);  // seen on the bus, not registered
    // Each list mixes a known device with an unknown MAC, a 17-character MAC, and a non-string (7
    // or null). All of these are skipped without failing the request.
    const std::string inner = R"({"t":"connect","offlineSub":["0d0000000001","0e0000000009","ffffffffffff",)"
                              R"("0123456789abcdefX",7],"onlineSub":["0d0000000002","eeeeeeeeeeee",null]})";
    aes_key_t key = AES_KEY_TYPE_NONE;
    int rc = -1;
    const std::string ans =
        call(request_handle_connect, inner, std::make_shared<orvi_subdev_list_t>(), &rc, &key);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(AES_KEY_TYPE_DEFAULT, key);
    EXPECT_EQ((std::vector<std::string>{"t", "online", "mac", "onlineSub", "offlineSub"}), members(ans));
    // onlineSub lists the known device the app called online, followed by the host's own MAC.
    EXPECT_EQ(R"(["0d0000000002",")" + std::string(kHostMac) + R"("])", member_json(ans, "onlineSub"));
    EXPECT_EQ(R"(["0d0000000001"])", member_json(ans, "offlineSub"));
    // Both MACs named offline leave the CAN linking list, registered or not.
    EXPECT_FALSE(product_linkinglist_dev_get("0d0000000001", 0, 1, nullptr));
    EXPECT_FALSE(product_linkinglist_dev_get("0e0000000009", 0, 1, nullptr));
    EXPECT_EQ(1u, published("/onlineSub").size());
    // A list that is missing is refused.
    EXPECT_EQ("", call(request_handle_connect, R"({"t":"connect","onlineSub":[]})", can1, &rc));
    EXPECT_EQ(-1, rc);
}

// ---- subDev, checksub ---------------------------------------------------------------

TEST_F(BindTest, SubDevPagesTheUnregisteredWiredDevicesBy32) {
    char mac[17];
    // 42 MACs go on the 485 linking list and two of them (05 and 30) are then registered, leaving
    // 40 unregistered, the "c" of every page.
    for (int i = 0; i < 42; ++i) {
        snprintf(mac, sizeof mac, "0f00000000%02d", i);
        ASSERT_GE(product_linkinglist_485dev_add(mac, "20001"), 0);
    }
    add("0f0000000005", DEV_TYPE_485);
    add("0f0000000030", DEV_TYPE_485);
    orvi_subdev_ptr app = bind_app();
    struct Case {
        int i;
        int items, next;
        std::string first;
    };
    for (const Case &c :
         {Case{0, 32, 32, "0f0000000000"}, Case{32, 8, 40, "0f0000000034"}, Case{40, 0, 40, ""}}) {
        SCOPED_TRACE(c.i);
        aes_key_t key = AES_KEY_TYPE_NONE;
        const std::string ans =
            call(request_handle_subDev,
                 R"({"t":"subDev","mac":"x","cid":"miniApp","i":)" + std::to_string(c.i) + "}", app, nullptr,
                 &key);
        EXPECT_EQ(AES_KEY_TYPE_RANDOM, key);
        EXPECT_EQ((std::vector<std::string>{"t", "i", "c", "r", "tcid", "mac", "list"}), members(ans));
        EXPECT_EQ(c.items, array_size(ans, "list"));
        EXPECT_EQ(std::to_string(c.next), member_str(ans, "i"));
        EXPECT_EQ("40", member_str(ans, "c"));
        if (!c.first.empty()) {
            auto list = parse(member_json(ans, "list"));
            EXPECT_STREQ(c.first.c_str(),
                         cJSON_GetObjectItem(cJSON_GetArrayItem(list.get(), 0), "mac")->valuestring);
        }
    }
    // An "i" that is missing or negative is refused with no answer.
    int rc = 0;
    EXPECT_EQ("", call(request_handle_subDev, R"({"t":"subDev","mac":"x","cid":"miniApp"})", app, &rc));
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("",
              call(request_handle_subDev, R"({"t":"subDev","mac":"x","cid":"miniApp","i":-1})", app, &rc));
    EXPECT_EQ(-1, rc);
}

TEST_F(BindTest, ChecksubAsksTheServices) {
    orvi_subdev_ptr d = add("0d0000000001", DEV_TYPE_CAN, 0, "10001");
    int rc = -1;
    // Without "sub" the handler is expected to publish two messages each on tovra/check and
    // can/check and none on 485/check, and to answer nothing.
    EXPECT_EQ("", call(request_handle_checksub, R"({"t":"checksub","mac":"x"})", d, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2u, published("tovra/check").size());
    EXPECT_EQ(2u, published("can/check").size());
    EXPECT_EQ(0u, published("485/check").size());
    // The publish recorder is cleared so the next count covers only the checksub with a named
    // device.
    pending_calls_clear();
    EXPECT_EQ("", call(request_handle_checksub, R"({"t":"checksub","sub":"0d0000000001"})", d, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2u, published("can/check").size());
    // Missing sub, a 17-character MAC, and an unknown MAC are each refused.
    for (const char *bad : {R"({"t":"checksub"})", R"({"t":"checksub","sub":"0123456789abcdefX"})",
                            R"({"t":"checksub","sub":"777777777777"})"}) {
        call(request_handle_checksub, bad, d, &rc);
        EXPECT_EQ(-1, rc) << bad;
    }
}

// ---- devListPush ---------------------------------------------------------------------

std::string dev_elem(const std::string &mac, const std::string &mid, unsigned room,
                     const std::string &extra = "") {
    // Every element uses kKey2, hid "h1", ver "1.0" and vender "1", and is named "dev <mac>".
    // `extra` must start with a comma.
    return R"({"mac":")" + mac + R"(","name":"dev )" + mac + R"(","roomId":)" + std::to_string(room) +
           R"(,"mid":")" + mid + R"(","hid":"h1","key":")" + std::string(kKey2) +
           R"(","ver":"1.0","vender":"1")" + extra + "}";
}

std::string page(int i, const std::vector<std::string> &elems, const std::string &extra = "") {
    std::string list;
    for (const std::string &e : elems)
        list += (list.empty() ? "" : ",") + e;
    // `extra` lands after the devList array inside the object, which is how operType, sum and
    // pairMod are added.
    return R"({"t":"devListPush","i":)" + std::to_string(i) + R"(,"devList":[)" + list + "]" + extra + "}";
}

// 1,100 bindings of new devices sealed with the default key, which anybody
// can read out of the product, from many senders: the home's devices stay,
// the app still pushes a new one, and a new device still binds.
TEST_F(BindTest, ADefaultKeyFloodOfNewDevicesLeavesTheHomeItsRegistry) {
    orvi_subdev_ptr app = bind_app(12);
    std::vector<std::string> home;
    char mac[17];
    for (int i = 0; i < 12; ++i) {
        snprintf(mac, sizeof mac, "0b00000000%02d", i);
        home.push_back(dev_elem(mac, "90001", 100 + i));
    }
    // A one-page sync of the 12 home devices ends at once with syncDone, sum 12.
    ASSERT_EQ(R"({"t":"syncDone","mac":")" + std::string(kHomeMac) + R"(","sum":12})",
              call(request_handle_devListPush, page(0, home), app));

    // Central controllers: their binding posts no connection upload, so the
    // host's event loop (20 events a second) is not what this test waits on.
    for (int i = 0; i < 1100; ++i) {
        snprintf(mac, sizeof mac, "0f%010d", i);
        char ip[16];
        snprintf(ip, sizeof ip, "192.0.2.%d", 101 + i % 64);
        dev_socket_t from = sock(SOCKET_CONNECT_TYPE_UDP, -1, 5001);
        inet_pton(AF_INET, ip, &from.ip_addr.sin_addr);
        request_type_t r = received(
            seal(ubind_of(mac, "60001", kKey2), ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, mac, kHomeMac, 7), from);
        request_task_process(&task_, &r);
    }
    // The 12 pushed devices and the app account for 13 of the bound, so at most
    // ORVI_SUBDEV_SELF_BOUND_MAX self-bound devices may remain.
    EXPECT_LT(product_get_host_subdev_count(), 14u + ORVI_SUBDEV_SELF_BOUND_MAX);

    // The home's devices are as the app pushed them.
    for (int i = 0; i < 12; ++i) {
        snprintf(mac, sizeof mac, "0b00000000%02d", i);
        const orvi_subdev_ptr d = product_get_subdev_form_host(mac);
        ASSERT_TRUE(d) << mac;
        EXPECT_EQ(SERVER_REGISTERED, orvi_subdev_snapshot(d).f_register) << mac;
        EXPECT_EQ(100u + i, orvi_subdev_snapshot(d).roomId) << mac;
    }
    // The app binds again and pushes a device of the home.
    app = bind_app(1);
    ASSERT_TRUE(app);
    EXPECT_EQ(R"({"t":"syncDone","mac":")" + std::string(kHomeMac) + R"(","sum":1})",
              call(request_handle_devListPush, page(0, {dev_elem("0b0000000099", "90001", 7)}), app));
    const orvi_subdev_ptr pushed = product_get_subdev_form_host("0b0000000099");
    ASSERT_TRUE(pushed);
    EXPECT_EQ(7u, orvi_subdev_snapshot(pushed).roomId);
    // A new device binds with the default key and is answered.
    EXPECT_NE("", send(ubind_of("02aabb000001", "90001", kKey2), "02aabb000001", AES_KEY_TYPE_DEFAULT,
                       ORVI_DEFAULT_KEY));
    EXPECT_TRUE(product_get_subdev_form_host("02aabb000001"));
}

TEST_F(BindTest, DevListPushOnlyFromTheMiniApp) {
    orvi_subdev_ptr d = add("0b0000000001", DEV_TYPE_UDP);
    int rc = 0;
    // A devListPush from a non-app record is refused with no answer, and its device is not stored.
    EXPECT_EQ("", call(request_handle_devListPush, page(0, {dev_elem("0b0000000002", "90001", 1)}), d, &rc));
    EXPECT_EQ(-1, rc);
    EXPECT_FALSE(product_get_subdev_form_host("0b0000000002"));
}

TEST_F(BindTest, DevListPageOutOfTurnStoresNothing) {
    orvi_subdev_ptr app = bind_app();
    // No sync announced: the counters say it is done.
    std::string ans = call(request_handle_devListPush, page(3, {dev_elem("0b0000000002", "90001", 1)}), app);
    EXPECT_EQ(R"({"t":"syncDone","mac":")" + std::string(kHomeMac) + R"(","sum":0})", ans);
    EXPECT_FALSE(product_get_subdev_form_host("0b0000000002"));
    // A sync of 10 under way at page 0.
    set_counters(0, 10);
    // Page 3 arrives while the sync of 10 is at 0. The answer repeats i 3 with num 1 and sum 10,
    // but the device is not stored.
    ans = call(request_handle_devListPush, page(3, {dev_elem("0b0000000002", "90001", 1)}), app);
    EXPECT_EQ(R"({"t":"devListPushRes","i":3,"num":1,"sum":10})", ans);
    EXPECT_FALSE(product_get_subdev_form_host("0b0000000002"));
}

TEST_F(BindTest, DevListSyncOverTwoPagesWithRoomUpdates) {
    orvi_subdev_ptr app = bind_app(12);
    posted();
    std::vector<std::string> first, second;
    char mac[17];
    for (int i = 0; i < 12; ++i) {
        snprintf(mac, sizeof mac, "0b00000000%02d", i);
        (i < 10 ? first : second).push_back(dev_elem(mac, "90001", 100 + i));
    }
    // operType 1 with sum 12 marks a multi-device change. Its room-id update is published once,
    // after the last page, not page by page.
    const std::string change = R"(,"operType":1,"sum":12)";
    aes_key_t key = AES_KEY_TYPE_NONE;
    std::string ans = call(request_handle_devListPush, page(0, first, change), app, nullptr, &key);
    EXPECT_EQ(AES_KEY_TYPE_RANDOM, key);
    // Page 0 holds 10 of 12, so the answer asks for more (devListPushRes with num 10) and nothing
    // is published yet.
    EXPECT_EQ(R"({"t":"devListPushRes","i":0,"num":10,"sum":12})", ans);
    EXPECT_TRUE(published("/updateRoomId").empty());
    // Page 10 brings the last 2 and completes the sync, so the answer becomes syncDone with the
    // total of 12.
    ans = call(request_handle_devListPush, page(10, second, change), app);
    EXPECT_EQ(R"({"t":"syncDone","mac":")" + std::string(kHomeMac) + R"(","sum":12})", ans);
    for (int i = 0; i < 12; ++i) {
        snprintf(mac, sizeof mac, "0b00000000%02d", i);
        const orvi_subdev_fields_t f = orvi_subdev_snapshot(product_get_subdev_form_host(mac));
        EXPECT_EQ(SERVER_REGISTERED, f.f_register) << mac;
        EXPECT_EQ(100u + i, f.roomId) << mac;
        EXPECT_EQ(1, f.online) << mac;
        EXPECT_EQ(DEV_TYPE_UDP, f.dev_type) << mac;
    }
    // One room-id update of all twelve, after the last page.
    const std::vector<std::string> upd = published("/updateRoomId");
    ASSERT_EQ(1u, upd.size());
    auto arr = parse(upd[0]);
    ASSERT_EQ(12, cJSON_GetArraySize(arr.get()));
    char *last = cJSON_PrintUnformatted(cJSON_GetArrayItem(arr.get(), 11));
    // Each update entry carries mac, roomId and name; the last is device 11, in room 100 + 11 =
    // 111.
    EXPECT_STREQ(R"({"mac":"0b0000000011","roomId":111,"name":"dev 0b0000000011"})", last);
    cJSON_free(last);
    // The devices of a multi-device change are announced through the event
    // loop; the sync-done series starts for the app.
    const std::vector<Posted> p = posted();
    int devinfo = 0, done = 0;
    for (const Posted &e : p) {
        devinfo += e.event == ORVI_EVENT_DEVINFO;
        if (e.event == ORVI_EVENT_SYNCDONE) {
            ++done;
            EXPECT_EQ(ORVI_MINIAPP_MAC, e.mac);
        }
    }
    // Twelve device announcements and one sync-done series for the app, whatever else was posted
    // in between.
    EXPECT_EQ(12, devinfo);
    EXPECT_EQ(1, done);
}

TEST_F(BindTest, DevListElementsThatCannotBeTakenAreSkipped) {
    orvi_subdev_ptr app = bind_app(20);
    const std::vector<std::string> elems = {
        dev_elem("0b0000000001", "90001", 1),
        R"({"mac":"0b0000000002","name":"no key","roomId":1,"mid":"90001","hid":"h","ver":"1","vender":"1"})",
        dev_elem("0123456789abcdefX", "90001", 1),  // MAC of 17 characters
        dev_elem("0b0000000003", "90001", 1, R"(,"devNoteName":")" + std::string(128, 'n') + "\""),
        dev_elem("0b0000000004", "90001_2", 1),  // virtual: announced only
        dev_elem("0b0000000005", "55555", 1),    // no type
        dev_elem("0b0000000006", "90001", 1, R"(,"devExt":"{\\\"a\\\":1}","macId":44)"),
        R"("not an object")",
        dev_elem("", "90001", 1),
    };
    const std::string ans = call(request_handle_devListPush, page(0, elems), app);
    // The page counts all 9 elements in num even though several are skipped, so the app's index
    // still advances by the whole page.
    EXPECT_EQ(R"({"t":"devListPushRes","i":0,"num":9,"sum":20})", ans);  // the whole page counts
    for (const char *mac : {"0b0000000002", "0b0000000003", "0b0000000004", "0b0000000005"})
        EXPECT_FALSE(product_get_subdev_form_host(mac)) << mac;
    EXPECT_TRUE(product_get_subdev_form_host("0b0000000001"));
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(product_get_subdev_form_host("0b0000000006"));
    ASSERT_TRUE(f.devExt);
    // devExt arrives as a JSON string holding an object; the record keeps the string's content,
    // {"a":1}.
    EXPECT_EQ(R"({"a":1})", *f.devExt);
    EXPECT_EQ(44, f.macId);
    // A virtual mid such as "90001_2" is not stored, but a devinfo message is published for it
    // under the home MAC.
    EXPECT_EQ(1u, published("devinfo/" + std::string(kHomeMac) + "/0b0000000004").size());
}

TEST_F(BindTest, DevListPairingSetsShortRoomsOnTheDevices) {
    const dev_roomlist_t kitchen{5001, 7, "Kitchen"};
    // Room 5001 gets short id 7 under the name Kitchen; the call reports one room appended.
    ASSERT_EQ(1, product_roomlist_append(&kitchen, 1, true));
    orvi_subdev_ptr known = add("0b0000000001", DEV_TYPE_UDP);
    // The known device sits in room 3. Moving it to 5001 (short id 7) is what triggers its room
    // commands.
    orvi_subdev_locked(known, [](orvi_subdev_list_t &r) { r.roomId = 3; });
    orvi_subdev_ptr app = bind_app(3);
    call(request_handle_devListPush,
         page(0,
              {dev_elem("0b0000000001", "90001", 5001), dev_elem("0b0000000002", "80001", 5001),
               dev_elem("0b0000000003", "90001", 4242)},
              R"(,"pairMod":1)"),
         app);
    EXPECT_EQ(7u, orvi_subdev_snapshot(product_get_subdev_form_host("0b0000000001")).roomId);
    EXPECT_EQ(7u, orvi_subdev_snapshot(product_get_subdev_form_host("0b0000000002")).roomId);
    // A room without a short id stays as the app gave it.
    EXPECT_EQ(4242u, orvi_subdev_snapshot(product_get_subdev_form_host("0b0000000003")).roomId);
    // The known UDP device changed rooms: told on the bus and by its command,
    // and once more as part of the pairing.
    EXPECT_EQ((std::vector<std::string>{R"({"t":"binCmd","roomId":7})", R"({"t":"binCmd","roomId":7})"}),
              room_commands("0b0000000001"));
    EXPECT_EQ((std::vector<std::string>{R"({"t":"binCmd","roomId":4242})"}), room_commands("0b0000000003"));
    // The new 80001 device is announced through new_online_device_list rather than sent a binCmd.
    EXPECT_EQ(1, pending_count("new_online_device_list 0b0000000002"));
    EXPECT_TRUE(room_commands("0b0000000002").empty());
}

// ---- Rooms --------------------------------------------------------------------------------

std::string rooms(int first_id, int n, const std::string &bad = "") {
    // Builds n rooms from first_id with sId = id % 250 + 1 (id 250 gives 1, id 251 gives 2) and
    // name "r<id>". When `bad` is given it replaces the second room.
    std::string s;
    for (int k = 0; k < n; ++k) {
        const int id = first_id + k;
        s += (s.empty() ? "" : ",") +
             (k == 1 && !bad.empty()
                  ? bad
                  : R"({"id":)" + std::to_string(id) + R"(,"sId":)" + std::to_string(id % 250 + 1) +
                        R"(,"name":"r)" + std::to_string(id) + "\"}");
    }
    return "[" + s + "]";
}

std::string room_push(int i, int sum, const std::string &list) {
    return R"({"t":"roomListPush","i":)" + std::to_string(i) + R"(,"sum":)" + std::to_string(sum) +
           R"(,"roomList":)" + list + "}";
}

TEST_F(BindTest, RoomListPushPagesAndTheCutAt200) {
    orvi_subdev_ptr app = bind_app();
    // First page of 100 out of 210; the answer's num 100 shows all were taken.
    std::string ans = call(request_handle_roomListPush, room_push(0, 210, rooms(1, 100)), app);
    EXPECT_EQ(R"({"t":"roomListPushRes","i":0,"num":100,"sum":210})", ans);
    // Out of turn: nothing stored, "num" takes the app back to where the host is.
    ans = call(request_handle_roomListPush, room_push(150, 210, rooms(151, 10)), app);
    // Page 150 arrives while the host holds 100: num is 100 - 150 = -50, telling the app to go
    // back 50. Nothing is stored.
    EXPECT_EQ(R"({"t":"roomListPushRes","i":150,"num":-50,"sum":210})", ans);
    EXPECT_EQ(100, rooms_held());
    ans = call(request_handle_roomListPush, room_push(100, 210, rooms(101, 110)), app);
    EXPECT_EQ(R"({"t":"syncRoomListDone","sum":210,"mac":")" + std::string(kHomeMac) + "\"}", ans);
    // The second page brings 110 more, but the list is cut at 200, so the last held room is r200
    // and the sync ends with the declared sum of 210.
    EXPECT_EQ(200, rooms_held());
    EXPECT_EQ("r200", room_name(199));
    const std::vector<Posted> p = posted();
    // A single ORVI_EVENT_ROOMLIST event is posted after the last page, with all 200 rooms.
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ(ORVI_EVENT_ROOMLIST, p[0].event);
    auto list = parse(p[0].text);
    EXPECT_EQ(200, cJSON_GetArraySize(list.get()));
}

TEST_F(BindTest, RoomListPushSkipsABadRoomWithoutEndingTheList) {
    orvi_subdev_ptr app = bind_app();
    for (const std::string &bad : {std::string(R"({"id":2,"name":"no sId"})"),
                                   R"({"id":2,"sId":2,"name":")" + std::string(128, 'x') + "\"}",
                                   std::string(R"({"id":2,"sId":2,"name":""})"), std::string("17")}) {
        SCOPED_TRACE(bad);
        const std::string ans = call(request_handle_roomListPush, room_push(0, 3, rooms(1, 3, bad)), app);
        EXPECT_EQ("syncRoomListDone", member_str(ans, "t"));
        // Only the bad room is dropped: rooms 1 and 3 remain, with r3 moved up to index 1.
        EXPECT_EQ(2, rooms_held());
        EXPECT_EQ("r3", room_name(1));
        posted();
    }
}

TEST_F(BindTest, RoomListPushRefusals) {
    orvi_subdev_ptr app = bind_app();
    orvi_subdev_ptr dev = add("0b0000000001", DEV_TYPE_UDP);
    struct Case {
        const char *name;
        std::string inner;
        bool from_app;
    };
    const Case cases[] = {
        {"not_the_app", room_push(0, 1, rooms(1, 1)), false},
        {"i_not_below_sum", room_push(3, 3, rooms(1, 1)), true},
        {"no_list", R"({"t":"roomListPush","i":0,"sum":1})", true},
        {"list_not_array", R"({"t":"roomListPush","i":0,"sum":1,"roomList":{}})", true},
        {"i_not_number", R"({"t":"roomListPush","i":"0","sum":1,"roomList":[]})", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        EXPECT_EQ("", call(request_handle_roomListPush, c.inner, c.from_app ? app : dev, &rc));
        EXPECT_EQ(-1, rc);
    }
    EXPECT_EQ(0, rooms_held());
}

std::string up_rooms(const std::string &list) {
    return R"({"t":"upRoomInfo","roomList":)" + list + "}";
}

TEST_F(BindTest, UpRoomInfoReplacesTheRoomsAndKeepsTheWholeHomeRoom) {
    // An empty record as requester: upRoomInfo is handled whatever the sender, unlike
    // roomListPush.
    orvi_subdev_ptr d = std::make_shared<orvi_subdev_list_t>();
    struct Case {
        const char *name;
        std::string list;
        int held;
        std::string last;
    };
    const Case cases[] = {
        {"default_added", rooms(1, 3), 4, ORVI_ROOM_DEFAULT_NAME},
        {"has_default", R"([{"id":0,"sId":0,"name":"Home"},{"id":5,"sId":5,"name":"r5"}])", 2, "r5"},
        {"full_no_default", rooms(1, 200), 200, "r200"},
        {"over_full", rooms(1, 230), 200, "r200"},
        {"bad_room_skipped", rooms(1, 3, R"({"id":9,"name":"x"})"), 3, ORVI_ROOM_DEFAULT_NAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = -1;
        const std::string inner = up_rooms(c.list);
        EXPECT_EQ("", call(request_handle_upRoomInfo, inner, d, &rc));
        EXPECT_EQ(0, rc);
        EXPECT_EQ(c.held, rooms_held());
        EXPECT_EQ(c.last, room_name(c.held - 1));
        const std::vector<Posted> p = posted();
        ASSERT_EQ(1u, p.size());
        EXPECT_EQ(ORVI_EVENT_ROOMINFO_HTTP, p[0].event);
        // The event passes on the request text exactly as it came in.
        EXPECT_EQ(inner, p[0].text);
    }
    int rc = 0;
    call(request_handle_upRoomInfo, up_rooms("[]"), d, &rc);
    EXPECT_EQ(-1, rc);
    call(request_handle_upRoomInfo, R"({"t":"upRoomInfo"})", d, &rc);
    EXPECT_EQ(-1, rc);
    // The two refusals (an empty list and no list) leave the 3 rooms of the last case in place.
    EXPECT_EQ(3, rooms_held());  // a refused update leaves the rooms alone
}

// ---- The host's side of the sync ----------------------------------------------------

TEST_F(BindTest, SyncDevAndSyncDoneSenders) {
    orvi_subdev_ptr app = bind_app(20);
    set_counters(10, 20);
    request_data_t req;
    // DATA_TYPE_ONLY_SEND builds the outgoing text in req without a network round trip, so
    // rsp_data can be read directly.
    req.data_type = DATA_TYPE_ONLY_SEND;
    ASSERT_EQ(0, orvi_send_syncDev(&req, app));
    EXPECT_EQ(R"({"t":"syncDev","cid":")" + std::string(kHomeMac) + R"(","i":10})", req.rsp_data);
    EXPECT_EQ(AES_KEY_TYPE_RANDOM, req.rsp_key);
    req = request_data_t{};
    // syncDone is refused while the sync is unfinished (10 of 20) and leaves rsp_size at 0; at 20
    // of 20 it sends the total.
    EXPECT_EQ(-1, orvi_send_syncDone(&req, app));
    EXPECT_EQ(0u, req.rsp_size);
    set_counters(20, 20);
    ASSERT_EQ(0, orvi_send_syncDone(&req, app));
    EXPECT_EQ(R"({"t":"syncDone","mac":")" + std::string(kHomeMac) + R"(","sum":20})", req.rsp_data);
    // upDevList sends a prepared text once.
    req = request_data_t{};
    // upDevList sends only text prepared by orvi_upDevList_set, and sending consumes it, so the
    // third call fails again.
    EXPECT_EQ(-1, orvi_send_upDevList(&req, app));
    orvi_upDevList_set(R"({"t":"upDevList","devList":[]})");
    ASSERT_EQ(0, orvi_send_upDevList(&req, app));
    EXPECT_EQ(R"({"t":"upDevList","devList":[]})", req.rsp_data);
    req = request_data_t{};
    EXPECT_EQ(-1, orvi_send_upDevList(&req, app));
}

TEST_F(BindTest, SyncDevRetryIsAbandonedAfterFiveRepeats) {
    orvi_subdev_ptr app = bind_app(20);  // starts the timer
    posted();
    // Each expiry asks again; progress starts the count afresh.
    int asked = 0;
    for (int k = 0; k < 3; ++k)
        asked += syncDev_timeout_step();
    set_counters(10, 20);
    for (int k = 0; k < 10; ++k)
        asked += syncDev_timeout_step();
    // At index 10 the count starts over: one request plus five repeats make 6, and the remaining 4
    // expiries ask nothing. With the 3 from before, that is 9 requests.
    EXPECT_EQ(3 + 6, asked);  // 1 + 5 repeats at index 10, then abandoned
    const std::vector<Posted> p = posted();
    ASSERT_EQ(9u, p.size());
    for (const Posted &e : p) {
        EXPECT_EQ(ORVI_EVENT_SYNCDEV, e.event);
        EXPECT_EQ(ORVI_MINIAPP_MAC, e.mac);
    }
    // A completed sync stops at once.
    ASSERT_EQ(0, syncDev_send_ack_check(app));
    set_counters(20, 20);
    EXPECT_EQ(0, syncDev_timeout_step());
}

TEST_F(BindTest, SyncDevTimerRunsOnTheTick) {
    bind_app(5);
    posted();
    for (int k = 0; k < 9; ++k)
        orvi_timer_tick_once();
    EXPECT_TRUE(posted().empty());
    // The tenth tick is the first expiry, so each expiry spans 10 ticks; 10 more ticks give
    // exactly one more request.
    orvi_timer_tick_once();
    EXPECT_EQ((std::vector<orvi_event_loop_t>{ORVI_EVENT_SYNCDEV}), events(posted()));
    for (int k = 0; k < 10; ++k)
        orvi_timer_tick_once();
    EXPECT_EQ((std::vector<orvi_event_loop_t>{ORVI_EVENT_SYNCDEV}), events(posted()));
}

// ---- Acknowledgements of the host's pushes ----------------------------------------------

TEST_F(BindTest, PersistentSyncPushesPagesUntilTheAppHasThemAll) {
    char mac[17];
    for (int i = 0; i < 12; ++i) {
        snprintf(mac, sizeof mac, "0b00000000%02d", i);
        add(mac, DEV_TYPE_UDP);
    }
    orvi_subdev_ptr app = bind_app();
    aes_key_t key = AES_KEY_TYPE_NONE;
    // oper 1 with type 3 starts pushing the 12 registered devices to the app page by page. The ack
    // names the total, and the first page is posted at once.
    std::string ans = call(request_handle_syncPersistent, R"({"t":"syncPersistent","oper":1,"type":3})", app,
                           nullptr, &key);
    EXPECT_EQ(R"({"t":"syncPersistentAck","mac":")" + std::string(kHomeMac) + R"(","sum":12})", ans);
    EXPECT_EQ(AES_KEY_TYPE_RANDOM, key);
    ASSERT_EQ(1u, miniapp_pages().size());
    int rc = -1;
    // Each acknowledgement of a page that leaves devices unsent posts the next page. The
    // acknowledgement of i 10 with num 2 reaches 12 and posts nothing.
    EXPECT_EQ("", call(request_handle_devListPushRes, R"({"t":"devListPushRes","i":0,"num":10,"sum":12})",
                       app, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2u, miniapp_pages().size());
    call(request_handle_devListPushRes, R"({"t":"devListPushRes","i":10,"num":2,"sum":12})", app, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2u, miniapp_pages().size());  // done: nothing more
    // Malformed acknowledgements.
    for (const char *bad :
         {R"({"t":"devListPushRes","i":0,"num":10})", R"({"t":"devListPushRes","i":"0","num":1,"sum":2})"}) {
        call(request_handle_devListPushRes, bad, app, &rc);
        EXPECT_EQ(-1, rc) << bad;
    }
    // oper 0 ends it without an answer; other values are refused.
    EXPECT_EQ("", call(request_handle_syncPersistent, R"({"t":"syncPersistent","oper":0})", app, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(DEV_TYPE_MAX, product_get_sync_persistent_type());
    for (const char *bad :
         {R"({"t":"syncPersistent","oper":2,"type":3})", R"({"t":"syncPersistent","oper":1})",
          R"({"t":"syncPersistent","oper":"1","type":3})", R"({"t":"syncPersistent","oper":1,"type":-4})"}) {
        EXPECT_EQ("", call(request_handle_syncPersistent, bad, app, &rc));
        EXPECT_EQ(-1, rc) << bad;
    }
}

TEST_F(BindTest, PersistentSyncOfALinkingList) {
    ASSERT_GE(product_linkinglist_candev_add("0d0000000001", "10001"), 0);
    ASSERT_GE(product_linkinglist_candev_add("0d0000000002", "10001"), 0);
    orvi_subdev_ptr app = bind_app();
    const std::string ans =
        call(request_handle_syncPersistent, R"({"t":"syncPersistent","oper":1,"type":1})", app);
    EXPECT_EQ("2", member_str(ans, "sum"));
    // Syncing the CAN linking list leaves its synced_index at UINT32_MAX and posts one page for
    // the app.
    EXPECT_EQ(UINT32_MAX, product_get_linking_list(DEV_TYPE_CAN)->synced_index.load());
    EXPECT_EQ(1u, miniapp_pages().size());
    // The bus form without a requester publishes the list instead.
    miniapp_pages_clear();
    auto j = parse(R"({"t":"syncPersistent","oper":1,"type":1})");
    // With no requester, nothing is paged. Instead the handler publishes on can/check and a
    // syncAckHttp topic carrying the device MAC.
    EXPECT_EQ(0, orvi_syncPersistent_handle(j.get(), nullptr));
    EXPECT_TRUE(miniapp_pages().empty());
    EXPECT_EQ(1u, published("can/check").size());
    EXPECT_EQ(1u, published("syncAckHttp/0d0000000001").size());
}

TEST_F(BindTest, PageAcknowledgementsAreChecked) {
    orvi_subdev_ptr app = bind_app();
    int rc = 0;
    // DevOnlineRes without num and CheckResRes with a string num are refused, and so is
    // DevOnlineDone without its members.
    call(request_handle_devOnlineRes, R"({"t":"DevOnlineRes","i":0})", app, &rc);
    EXPECT_EQ(-1, rc);
    call(request_handle_checkResRes, R"({"t":"CheckResRes","i":0,"num":"1"})", app, &rc);
    EXPECT_EQ(-1, rc);
    call(request_handle_devOnlineDone, R"({"t":"DevOnlineDone"})", app, &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("", call(request_handle_checkResDone, R"({"t":"CheckResDone","sum":0})", app, &rc));
    EXPECT_EQ(0, rc);
    // Sending a devOnline push first arms the acknowledgement, after which DevOnlineRes with a num
    // is accepted.
    EXPECT_EQ(0, checkRes_devOnlinePush_send(app, 0, true));
    EXPECT_EQ("", call(request_handle_devOnlineRes, R"({"t":"DevOnlineRes","i":0,"num":100})", app, &rc));
    EXPECT_EQ(0, rc);
}

// ---- getLoginInfo ------------------------------------------------------------------------

TEST_F(BindTest, LoginInfoOnlyForRegisteredDevices) {
    {
        orvi::MutexLock lk(orvi_dev_info_mutex());
        orvi_field_set(orvi_dev_info.mqttUser, "u1");
        orvi_field_set(orvi_dev_info.mqttPsw, "p1");
        orvi_field_set(orvi_dev_info.redisPsw, "r1");
    }
    orvi_subdev_ptr d = add("0b0000000001", DEV_TYPE_UDP, 0);
    add("0b0000000002", DEV_TYPE_UDP, 2);
    const std::string ask =
        R"({"t":"getLoginInfo","loginInfo":["mqttUser","mqttPsw","redisPsw","mqttPort","QnetID"]})";
    // An unregistered requester gets r 404 and an empty loginInfo, whatever it asks for.
    EXPECT_EQ(R"({"t":"loginInfoRes","r":404,"loginInfo":{}})", call(request_handle_getLoginInfo, ask, d));
    orvi_subdev_locked(d, [](orvi_subdev_list_t &r) { r.f_register = SERVER_REGISTERED; });
    // Once registered, every requested item is given: the credentials set above, mqttPort 1883,
    // and QnetID 3.
    EXPECT_EQ(R"({"t":"loginInfoRes","r":200,"loginInfo":{"mqttUser":"u1","mqttPsw":"p1","redisPsw":"r1",)"
              R"("mqttPort":1883,"QnetID":3}})",
              call(request_handle_getLoginInfo, ask, d));
    // A list naming "root" gets r 406, and only mqttPort, the item before it, is in the answer.
    EXPECT_EQ(R"({"t":"loginInfoRes","r":406,"loginInfo":{"mqttPort":1883}})",
              call(request_handle_getLoginInfo,
                   R"({"t":"getLoginInfo","loginInfo":["mqttPort","root","mqttUser"]})", d));
    int rc = 0;
    // loginInfo must be an array; a single string is refused.
    call(request_handle_getLoginInfo, R"({"t":"getLoginInfo","loginInfo":"mqttUser"})", d, &rc);
    EXPECT_EQ(-1, rc);
}

// ---- Switch bind relay --------------------------------------------------------------------

std::vector<local_pub_msg_t> queued_bus() {
    // Control messages first, then status, so a test can index the bus messages in that order.
    std::vector<local_pub_msg_t> out = local_mqtt_pending(LOCAL_PUB_LIST_CONTROL);
    for (local_pub_msg_t &m : local_mqtt_pending(LOCAL_PUB_LIST_STATUS))
        out.push_back(std::move(m));
    return out;
}

// A device's answer on "scene/bind/resp" as the lighting service sends it.
std::string bind_answer(const std::string &reqId, int r) {
    cJSON *plain = cJSON_CreateObject();
    cJSON_AddStringToObject(plain, "reqId", reqId.c_str());
    cJSON_AddNumberToObject(plain, "r", r);
    cJSON *payload = cJSON_CreateObject();
    cJSON_AddStringToObject(payload, "mac", kHostMac);
    cJSON_AddStringToObject(payload, "sub", "0b0000000001");
    cJSON_AddStringToObject(payload, "mid", "70718");
    cJSON_AddItemToObject(payload, "plaintext", plain);
    char *p = cJSON_PrintUnformatted(payload);
    // Sealed as a "/host" package under family 0 with the host MAC, the way the lighting service's
    // answers arrive on the response topics.
    cJSON *pkg = event_msg_package_aseemble(kHostMac, 0, "", 0, p);
    char *out = cJSON_PrintUnformatted(pkg);
    std::string s = out;
    cJSON_free(p);
    cJSON_free(out);
    cJSON_Delete(payload);
    cJSON_Delete(pkg);
    return s;
}

TEST_F(BindTest, SwitchBindWithoutWaitingAnswersAtOnce) {
    const std::string inner =
        R"({"t":"switchBindPush","type":"bind","requestId":"R1","isWaitReq":0,"config":[)"
        R"({"type":"bind","subMac":"0b0000000001","keyid":1,"reqId":"a"},)"
        R"({"type":"unbind","subMac":"0b0000000002","keyid":2}]})";
    int rc = -1;
    // With isWaitReq 0 the relay answers immediately: no answer to the requester, but a
    // switchBindRes publish.
    EXPECT_EQ("", call(request_handle_switchBindPush, inner, std::make_shared<orvi_subdev_list_t>(), &rc));
    EXPECT_EQ(0, rc);
    const std::vector<local_pub_msg_t> q = queued_bus();
    ASSERT_EQ(2u, q.size());
    EXPECT_EQ("scene/bind/0b0000000001", q[0].topic);
    // Each entry goes to scene/<type>/<subMac>, so the bind and unbind entries get separate
    // topics.
    EXPECT_EQ("scene/unbind/0b0000000002", q[1].topic);
    // The bus message is opened with kRandomKey and carries the entry's reqId.
    cJSON *opened = local_mqtt_get_pack_str(q[0].payload.c_str(), kRandomKey, 0);
    ASSERT_TRUE(opened);
    EXPECT_STREQ("a", cJSON_GetObjectItem(opened, "reqId")->valuestring);
    cJSON_Delete(opened);
    const std::vector<std::string> res = published("switchBindRes");
    ASSERT_EQ(1u, res.size());
    // Only the entry with a reqId is reported, as r 200; the unbind entry has none and is left
    // out.
    EXPECT_EQ(R"({"t":"switchBindRes","requestId":"R1","bindRes":[{"reqId":"a","r":200}]})", res[0]);
}

TEST_F(BindTest, SwitchBindTopicsFromTheAppAreChecked) {
    // Each entry puts a '/', '+' or '#' into the topic, has a 17-character MAC or an empty type,
    // or lacks subMac or type.
    for (const char *entry :
         {R"({"type":"bind","subMac":"0b/0000000001","reqId":"a"})",
          R"({"type":"bind","subMac":"+","reqId":"a"})", R"({"type":"bind","subMac":"#","reqId":"a"})",
          R"({"type":"bind/x","subMac":"0b0000000001","reqId":"a"})",
          R"({"type":"bind","subMac":"0123456789abcdefX","reqId":"a"})",
          R"({"type":"","subMac":"0b0000000001","reqId":"a"})", R"({"type":"bind","reqId":"a"})",
          R"({"subMac":"0b0000000001","reqId":"a"})"}) {
        SCOPED_TRACE(entry);
        const std::string inner = std::string(R"({"type":"bind","requestId":"R2","isWaitReq":0,"config":[)") +
                                  R"({"type":"bind","subMac":"0b0000000009","reqId":"ok"},)" + entry + "]}";
        int rc = 0;
        call(request_handle_switchBindPush, inner, std::make_shared<orvi_subdev_list_t>(), &rc);
        EXPECT_EQ(-1, rc);
        EXPECT_TRUE(queued_bus().empty());  // refused whole: not even the good entry
        EXPECT_TRUE(published("switchBindRes").empty());
    }
}

TEST_F(BindTest, SwitchBindWaitsForTheDevicesAnswers) {
    const std::string inner =
        R"({"type":"bind","requestId":"R3","isWaitReq":1,"config":[)"
        R"({"type":"bind","subMac":"0b0000000001","reqId":"a"},{"type":"unbind","subMac":"0b0000000001","reqId":"b"}]})";
    int rc = -1;
    // With isWaitReq 1 nothing is published until every entry's device has answered.
    call(request_handle_switchBindPush, inner, std::make_shared<orvi_subdev_list_t>(), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(published("switchBindRes").empty());
    // The same request again while waiting is a repeat.
    call(request_handle_switchBindPush, inner, std::make_shared<orvi_subdev_list_t>(), &rc);
    // The same request id while its answers are still awaited is refused as a repeat.
    EXPECT_EQ(-1, rc);
    // Malformed answers are dropped.
    EXPECT_EQ(-1, magic_bind_resp_handle(ORVI_BIND_RESP_TOPIC, "not json"));
    EXPECT_EQ(-1, magic_bind_resp_handle(ORVI_BIND_RESP_TOPIC, R"({"i":0})"));
    EXPECT_EQ(-1, magic_bind_resp_handle(ORVI_BIND_RESP_TOPIC, R"({"pack":"xx"})"));
    EXPECT_EQ(-1, magic_bind_resp_handle(ORVI_BIND_RESP_TOPIC, R"({"pack":"xx","i":0})"));
    // The first of two answers is accepted but publishes nothing yet.
    EXPECT_EQ(0, magic_bind_resp_handle(ORVI_BIND_RESP_TOPIC, bind_answer("a", 200).c_str()));
    EXPECT_TRUE(published("switchBindRes").empty());
    EXPECT_EQ(0, magic_bind_resp_handle(ORVI_UNBIND_RESP_TOPIC, bind_answer("b", 500).c_str()));
    const std::vector<std::string> res = published("switchBindRes");
    ASSERT_EQ(1u, res.size());
    // The second answer completes the request. One switchBindRes carries both results, in the
    // order of the request's entries.
    EXPECT_EQ(
        R"({"t":"switchBindRes","requestId":"R3","bindRes":[{"reqId":"a","r":200},{"reqId":"b","r":500}]})",
        res[0]);
    // A late answer finds nothing waiting.
    EXPECT_EQ(-1, magic_bind_resp_handle(ORVI_BIND_RESP_TOPIC, bind_answer("b", 200).c_str()));
    EXPECT_EQ(1u, published("switchBindRes").size());
}

// ---- Self-check -----------------------------------------------------------------------------

TEST_F(BindTest, SelfCheckTimerFollowsTheDeviceCount) {
    struct Case {
        uint32_t devs;
        long ms;
    };
    for (const Case &c :
         {Case{0, 10000}, Case{10, 10000}, Case{50, 15000}, Case{100, 30000}, Case{150, 30000}})
        EXPECT_EQ(c.ms, dev_checking_delay_ms(c.devs)) << c.devs;
}

TEST_F(BindTest, SelfCheckRunsThroughBothPhases) {
    char mac[17];
    for (int i = 0; i < 10; ++i) {
        snprintf(mac, sizeof mac, "0b00000000%02d", i);
        orvi_subdev_ptr d = add(mac, DEV_TYPE_UDP);
        // Three of the ten devices report power on; the other seven never report, which the final
        // report should list.
        if (i < 3) product_subdev_set_data(d, R"({"t":"dat","opt":["Pow"],"p":[1]})");
    }
    auto start = parse(R"({"t":"DevCheck","oper":1,"requestId":"chk-1"})");
    ASSERT_EQ(0, orvi_dev_checking_handle(start.get(), nullptr));
    // Starting sets the default scene to off and sends scene 2 through tovra_trivox_scene_send,
    // then acknowledges on checkDevAckHttp with the request id.
    EXPECT_EQ(DEFAULT_SCENE_OFF, scene_id_default_get());
    EXPECT_EQ(1, pending_count("tovra_trivox_scene_send 2"));
    ASSERT_EQ(1u, published("checkDevAckHttp").size());
    EXPECT_EQ("chk-1", member_str(published("checkDevAckHttp")[0], "requestId"));
    // A second start while it runs is ignored.
    ASSERT_EQ(0, orvi_dev_checking_handle(start.get(), nullptr));
    EXPECT_EQ(1, pending_count("tovra_trivox_scene_send 2"));
    // 10 devices: 10 s, half of the 20 s floor.
    for (int k = 0; k < 99; ++k)
        orvi_timer_tick_once();
    EXPECT_EQ(0, dev_checking_step());
    orvi_timer_tick_once();
    EXPECT_EQ(1, dev_checking_step());
    // The first phase ends by turning the default scene on and sending scene 1.
    EXPECT_EQ(DEFAULT_SCENE_ON, scene_id_default_get());
    EXPECT_EQ(1, pending_count("tovra_trivox_scene_send 1"));
    for (int k = 0; k < 100; ++k)
        orvi_timer_tick_once();
    posted();
    // After another 100 ticks the second phase ends, the scene returns to idle, and the final
    // report is published.
    EXPECT_EQ(1, dev_checking_step());
    EXPECT_EQ(SCENE_ID_DEFAULT_IDLE, scene_id_default_get());
    const std::vector<std::string> reports = published("checkDevAckHttp");
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(7, array_size(reports[1], "failDev"));  // the seven that did not report power on
    const std::vector<orvi_event_loop_t> ev = events(posted());
    // Ending the check also asks for a connection upload through the event loop.
    EXPECT_NE(ev.end(),
              std::find(ev.begin(), ev.end(), static_cast<orvi_event_loop_t>(ORVI_EVENT_CONNECT_UPLOAD)));
}

TEST_F(BindTest, SelfCheckEndsOnRequestAndRefusesAnOverlongId) {
    auto start = parse(R"({"t":"DevCheck","oper":1,"requestId":"x"})");
    ASSERT_EQ(0, orvi_dev_checking_handle(start.get(), nullptr));
    auto stop = parse(R"({"t":"DevCheck","oper":0})");
    ASSERT_EQ(0, orvi_dev_checking_handle(stop.get(), nullptr));
    // oper 0 stops the check at once and returns the scene to idle; the ticks after it find no
    // timer to fire.
    EXPECT_EQ(SCENE_ID_DEFAULT_IDLE, scene_id_default_get());
    for (int k = 0; k < 200; ++k)
        orvi_timer_tick_once();
    EXPECT_EQ(0, dev_checking_step());  // the timer was stopped
    auto longid = parse(R"({"t":"DevCheck","oper":1,"requestId":")" + std::string(64, 'q') + "\"}");
    // A 64-character request id is refused before anything starts, so the scene stays idle.
    EXPECT_EQ(-1, orvi_dev_checking_handle(longid.get(), nullptr));
    EXPECT_EQ(SCENE_ID_DEFAULT_IDLE, scene_id_default_get());
    auto wrong = parse(R"({"t":"Check","oper":1})");
    EXPECT_EQ(-1, orvi_dev_checking_handle(wrong.get(), nullptr));
}

TEST_F(BindTest, FailureListsOfBothPhases) {
    orvi_subdev_ptr on = add("0b0000000001", DEV_TYPE_UDP);
    orvi_subdev_ptr off = add("0b0000000002", DEV_TYPE_UDP);
    add("0b0000000003", DEV_TYPE_UDP);  // no status: unknown
    add("0c0000000001", DEV_TYPE_CENTCTRL, 0, "60001");
    product_subdev_set_data(on, R"({"cols":["Lum","SW1"],"dat":[5,1]})");
    product_subdev_set_data(off, R"({"t":"dat","opt":["Pow"],"p":[0]})");
    auto arr = parse("[]");
    // The controller is never listed. In the off phase, device 01 (no Pow among its columns) and
    // 03 (no status at all) fail.
    ASSERT_EQ(0, dev_checking_status(DEFAULT_SCENE_OFF, arr.get()));
    auto text = [&arr] {
        char *p = cJSON_PrintUnformatted(arr.get());
        std::string s = p;
        cJSON_free(p);
        return s;
    };
    EXPECT_EQ(R"(["0b0000000001","0b0000000003"])", text());
    // The array is shared, so the on phase appends to the first result: only 0b0000000002, which
    // reported power off, is added.
    ASSERT_EQ(0, dev_checking_status(DEFAULT_SCENE_ON, arr.get()));
    EXPECT_EQ(R"(["0b0000000001","0b0000000003","0b0000000002"])", text());
    // Phases other than off and on are refused.
    EXPECT_EQ(-1, dev_checking_status(3, arr.get()));
    // get_dev_pow_status looks inside a jsonStatus wrapper for Pow; a non-numeric value or text
    // that is not JSON gives -1.
    EXPECT_EQ(1, get_dev_pow_status(R"({"jsonStatus":{"cols":["Pow"],"dat":[1]}})"));
    EXPECT_EQ(-1, get_dev_pow_status(R"({"cols":["Pow"],"dat":["on"]})"));
    EXPECT_EQ(-1, get_dev_pow_status("not json"));
}

// ---- Cloud restore, short ids ----------------------------------------------------------------

TEST_F(BindTest, CloudRestoreTrigger) {
    auto ok = parse(R"({"fileId":88,"hostMac":"a0b1c2d3e4f5","env":"test"})");
    ASSERT_EQ(0, orvi_cloudbackup_handle(ok.get(), nullptr));
    // The restore request the restore job reads.
    auto request_is = [](long id, const char *mac, const char *env, int touch) {
        // These getters hold the restore request the restore job reads; a valid trigger sets the
        // touch flag to 1.
        EXPECT_EQ(id, get_restore_file_id());
        EXPECT_EQ(mac, get_restore_file_mac());
        EXPECT_EQ(env, get_restore_file_download_flag());
        EXPECT_EQ(touch, get_restore_touch_flag());
    };
    request_is(88, "a0b1c2d3e4f5", "test", 1);
    // An accepted trigger also publishes the key "webRestore" on "/key", once.
    EXPECT_EQ((std::vector<std::string>{R"({"cols":["key"],"dat":["webRestore"]})"}), published("/key"));
    for (const char *bad :
         {R"({"hostMac":"a","env":"test"})", R"({"fileId":"88","hostMac":"a","env":"test"})",
          R"({"fileId":88,"hostMac":5,"env":"test"})",
          R"({"fileId":88,"hostMac":"0123456789abcdefX","env":"test"})",
          R"({"fileId":88,"hostMac":"a","env":"production"})",
          R"({"fileId":9223372036854775808,"hostMac":"a","env":"test"})",
          R"({"fileId":-1,"hostMac":"a","env":"test"})", R"({"fileId":8.5,"hostMac":"a","env":"test"})"}) {
        auto j = parse(bad);
        EXPECT_EQ(-1, orvi_cloudbackup_handle(j.get(), nullptr)) << bad;
    }
    EXPECT_EQ(1u, published("/key").size());
    request_is(88, "a0b1c2d3e4f5", "test", 1);  // a refused request changes nothing
}

TEST_F(BindTest, ReleaseMacId) {
    orvi_subdev_ptr d = add("0b0000000001", DEV_TYPE_UDP, 9);
    // Releasing a macId sets it to -1; a null record is refused with -1.
    EXPECT_EQ(0, release_macId(d));
    EXPECT_EQ(-1, orvi_subdev_snapshot(d).macId);
    EXPECT_EQ(-1, release_macId(nullptr));
}

}  // namespace
