// The status and control handlers, each driven the way the host meets it:
// one sealed request through the request task on the test's thread, its
// answer opened with the key it was sealed with. The event loop runs with
// a recorder, so a test sees which host events a handler posted; the bus
// and local MQTT publishes are read back from their queues; the subsystems
// not built yet answer through recording implementations (pending_calls.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "identity_test_support.h"
#include "intake_test_support.h"
#include "local_mqtt.h"
#include "orvi_base64.h"
#include "orvi_bincmd.h"
#include "orvi_codec.h"
#include "orvi_event_loop.h"
#include "orvi_handlers.h"
#include "orvi_host_event.h"
#include "orvi_miniapp.h"
#include "orvi_scene_rsp.h"
#include "orvi_status_handlers.h"
#include "orvi_testing.h"
#include "orvi_timer.h"
#include "posted_events.h"
#include "recording_seams.h"
#include "sample_model.h"
#include "tovra_service.h"
#include "uds_client.h"

using namespace intake_test;
using identity_test::LogCapture;

namespace {

// Default sender for send(): most tests register a device under this 12-character MAC with the
// type they need, and its answers open with kDevKey.
const char kDev[] = "a1b2c3d4e5f6";
// A second device key, so the test with two senders can show that each answer is sealed with the
// key of the device that sent the request.
const char kDevKey2[] = "dev10123456789ab";

// ---- Host events posted ------------------------------------------------------

struct Ev {
    orvi_event_loop_t event;
    std::string mac;  // the record in the context
    std::string text;
};
// Predicate that splits the recorder's events: take_events() takes everything else, while the
// mini-app's posts stay for miniapp_posts() to peek at.
bool is_miniapp_post(orvi_event_loop_t event) {
    return event == ORVI_EVENT_MINIAPP_RES;
}
bool is_not_miniapp_post(orvi_event_loop_t event) {
    return !is_miniapp_post(event);
}

// Every event but the mini-app's retried answers (event 4106) posted so far.
std::vector<Ev> take_events() {
    std::vector<Ev> out;
    for (const posted_event_t &e : posted_events_take(is_not_miniapp_post))
        out.push_back({e.event, e.mac, e.text});
    return out;
}

// The records the mini-app's retried answers were posted for.
std::vector<orvi_subdev_ptr> miniapp_posts() {
    std::vector<orvi_subdev_ptr> out;
    for (const posted_event_t &e : posted_events_peek(is_miniapp_post))
        out.push_back(e.dev);
    return out;
}

// Clears the mini-app's posts by taking them and throwing the result away.
void miniapp_posts_clear() {
    posted_events_take(is_miniapp_post);
}

// Formats each event as "<id> <mac>", e.g. "4100 a1b2c3d4e5f6", so a test can check the order and
// target of several events in one comparison.
std::vector<std::string> event_names(const std::vector<Ev> &evs) {
    std::vector<std::string> out;
    for (const Ev &e : evs)
        out.push_back(std::to_string(e.event) + " " + e.mac);
    return out;
}

// Encodes a sample status frame (power, luminance, third field zero) and turns it into base64, the
// form a device sends in "binStatus"; tests compare stored binParam text against this same string.
std::string b64_status(uint8_t pow, uint8_t lum) {
    uint8_t f[SAMPLE_STATUS_LEN];
    sample_status_t s{pow, lum, 0};
    sample_status_encode(&s, f);
    std::string out;
    Base64Encode(f, out, sizeof f);
    return out;
}

// The scene answers' subscription as a recording: "subscribe <client>
// <topic>", confirmed at once unless a test set another result.
int record_subscription(const char *clientid, const char *topic, void (*)(const char *, const char *)) {
    pending_record("subscribe", {clientid, topic});
    return pending_result();
}

class StatusTest : public IntakeFixture {
  protected:
    // Runs the base fixture first, because the test root it builds is where install() writes. Each
    // module's state is then reset, and the publish queue and event recorder must start before any
    // request runs.
    void SetUp() override {
        IntakeFixture::SetUp();
        orvi_timer_service_stop();
        orvi_status_handlers_reset_for_test();
        orvi_scene_rsp_reset_for_test();
        // Every scene answer subscription made during the test goes through record_subscription,
        // so tests can count "subscribe" calls and make them fail.
        orvi_scene_rsp_subscriber_for_test(record_subscription);
        orvi_miniapp_reset_for_test();
        ASSERT_EQ(0, event_publish_queue_init());
        ASSERT_EQ(0, posted_events_start());
        // Only these three plug-ins are copied. 90003 and 90004 are the failing decoders used in
        // the decode test, while mids such as 77777 have no library at all.
        for (const char *mid : {"90001", "90003", "90004"})
            install(mid);
        request_task_init(&task);
        // Outgoing packets are recorded here, not sent: the data, the destination socket and the
        // target device's MAC ("" when there is none). Returning 0 reports the write as done.
        // answer() reads the last entry.
        request_wiring::writers_set(
            [this](const std::string &data, const dev_socket_t &to, const orvi_subdev_ptr &d) {
                written.push_back({data, to, d ? d->mac : ""});
                return 0;
            });
    }
    // Waits for any worker started by mqtt_upload_all_devices_status_thread to finish, so it
    // cannot post into the next test. The modules are then reset, the subscriber seam is removed,
    // and the publish queue is set up again to drop leftover bus messages.
    void TearDown() override {
        while (mqtt_upload_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        posted_events_stop();
        orvi_miniapp_reset_for_test();
        orvi_timer_service_stop();
        orvi_status_handlers_reset_for_test();
        orvi_scene_rsp_reset_for_test();
        orvi_scene_rsp_subscriber_for_test(nullptr);
        event_publish_queue_init();
        IntakeFixture::TearDown();
    }

    // Copies a built plug-in library from ORVI_BINARY_DIR/lib to the same name under the test
    // root's library directory, where the product code loads it.
    void install(const std::string &mid) {
        std::ifstream in(std::string(ORVI_BINARY_DIR) + "/lib/lib" + mid + ".so", std::ios::binary);
        std::ofstream out(root.path("/data/domivault/data/lib/lib" + mid + ".so"), std::ios::binary);
        out << in.rdbuf();
    }

    // A registered device with a model, online state and status document.
    orvi_subdev_ptr device(const std::string &mac, dev_type_t type, const std::string &mid = "90001",
                           uint8_t online = 1, const std::string &data = "", const char *key = kDevKey) {
        // Registers the device with its key, then sets mid and online under the record's lock. A
        // status document is stored only when one is given, so the default leaves the device with
        // no status, which the list query treats as "no status yet".
        orvi_subdev_ptr d = add_dev(mac, type, key);
        orvi_subdev_locked(d, [&](orvi_subdev_list_t &r) {
            orvi_field_set(r.mid, mid);
            r.online = online;
        });
        if (!data.empty()) {
            EXPECT_EQ(0, product_subdev_set_data(d, data));
        }
        return d;
    }
    // Gives the device the status template its codec builds commands on.
    static void with_template(const orvi_subdev_ptr &d) {
        const std::string t = orvi_codec_status_input(b64_status(0, 5).c_str());
        orvi_subdev_locked(
            d, [&](orvi_subdev_list_t &r) { r.binParam.assign(t.c_str(), t.c_str() + t.size() + 1); });
    }
    // Binary commands queued for `mac` as the board's services see them.
    static int bin_requests(const std::string &mac) {
        const std::string topic = std::string("/binRequest/") + kHomeMac + "/" + mac;
        int n = 0;
        for (int list = 0; list < 2; ++list)
            for (const local_pub_msg_t &m : local_mqtt_pending(list))
                n += m.topic == topic;
        return n;
    }
    // The app's own record: MINIPRO type, no mid, online, and sealed with the home key, which is
    // why every app request and answer here uses kHomeKey.
    orvi_subdev_ptr miniapp() { return device(ORVI_MINIAPP_MAC, DEV_TYPE_MINIPRO, "", 1, "", kHomeKey); }

    // `inner` sealed by `cid` with `key` (family 0) over UDP, through the task.
    int send(const std::string &inner, const std::string &cid = kDev, const char *key = kDevKey,
             aes_key_t family = AES_KEY_TYPE_RANDOM) {
        // An unregistered sender must be sealed with ORVI_DEFAULT_KEY and AES_KEY_TYPE_DEFAULT, as
        // the dat test does. The task's result is returned; tests read -1 as "no packet was
        // answered".
        request_type_t r = received(seal(inner, key, family, cid), sock(SOCKET_CONNECT_TYPE_UDP, 5));
        return request_task_process(&task, &r);
    }
    // A cloud request for `target` (family 0, home key).
    int send_cloud(const std::string &inner, const std::string &target) {
        // The context's text names the request's target (kHomeMac for the host itself, or a device
        // MAC); the seal uses the home key from a fixed cloud sender over MQTT, so cloud answers
        // open with kHomeKey.
        request_ctx_t ctx;
        ctx.has_text = true;
        ctx.text = target;
        request_type_t r = received(seal(inner, kHomeKey, AES_KEY_TYPE_RANDOM, "CLOUD0000000000C", kHomeMac,
                                         7, SOCKET_CONNECT_TYPE_MQTT),
                                    sock(SOCKET_CONNECT_TYPE_MQTT), ctx);
        return request_task_process(&task, &r);
    }
    // A host-initiated send of `name` for `dev` over `conn`.
    int send_named(const char *name, const orvi_subdev_ptr &dev, connect_type_t conn) {
        request_type_t r;
        // DATA_TYPE_ONLY_SEND carries no packet to parse: the task runs the named send for ctx.dev
        // over the chosen connection. Tests use it to run what a posted host event would trigger.
        r.data_type = DATA_TYPE_ONLY_SEND;
        r.data = name;
        r.sockinfo.type = conn;
        r.ctx.dev = dev;
        return request_task_process(&task, &r);
    }

    // The last answer, opened with `key` ("" when there is none).
    std::string answer(const char *key = kDevKey) {
        // With nothing written the result is "". Reading clears every recorded write, so a second
        // call without a new send also returns "".
        if (written.empty()) return "";
        const std::string env = written.back().data;
        written.clear();
        std::string pack = member_str(env, "pack");
        if (pack.empty()) return env;  // sent plain
        // "(cannot open)" marks an answer sealed with a key other than the one expected, which
        // fails the test's comparison.
        if (orvi_aes_decrypt(key, pack) != 0) return "(cannot open)";
        // Opened text ends in newlines (the updownFlag test shows one after the JSON); they are
        // trimmed so answers compare as bare JSON.
        while (!pack.empty() && pack.back() == '\n')
            pack.pop_back();
        return pack;
    }

    std::string data_of(const orvi_subdev_ptr &d) { return orvi_subdev_snapshot(d).data; }

    // Everything queued on the local MQTT transport (both lists).
    std::vector<local_pub_msg_t> mqtt_queued() {
        // Reads the control list, then the status list, then clears both. Each call therefore
        // returns only what was queued since the last one, and tests call it once first to drain.
        std::vector<local_pub_msg_t> out = local_mqtt_pending(LOCAL_PUB_LIST_CONTROL);
        for (auto &m : local_mqtt_pending(LOCAL_PUB_LIST_STATUS))
            out.push_back(m);
        local_mqtt_pending_clear();
        return out;
    }
    // Everything queued for the event bus.
    std::vector<std::string> bus_queued() {
        std::vector<std::string> out;
        std::string m;
        // Drains the event bus until event_publish_next stops returning 0; the messages are
        // removed as they are read.
        while (event_publish_next(m) == 0)
            out.push_back(m);
        return out;
    }
    // The event bus's queue once it holds `n` messages: a scene request
    // waits for its answer subscription, which is made on a thread of its
    // own. Fewer when `n` never came within 10 s.
    std::vector<std::string> bus_queued(size_t n) {
        std::vector<std::string> out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (std::string &m : bus_queued())
                out.push_back(std::move(m));
            if (out.size() >= n || std::chrono::steady_clock::now() >= until) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The page the mini-app's retried answer channel was given last.
    std::string miniapp_page() {
        // Runs the retried answer send for the most recently posted record into a fresh request
        // buffer and returns its text. It returns "" when nothing was posted or the send does not
        // return 0.
        const std::vector<orvi_subdev_ptr> posts = miniapp_posts();
        if (posts.empty()) return "";
        request_data_t w;
        if (orvi_send_miniAppRsp(&w, posts.back()) != 0) return "";
        return w.rsp_data;
    }

    // One request task shared by every send in a test, set up in SetUp.
    request_task_t task;
    // Every packet handed to the writer seam since answer() last cleared it.
    std::vector<Written> written;
};

// ---- Status query --------------------------------------------------------------------

TEST_F(StatusTest, QueryOfTheHostAnswersKnownColumnsAndLogsTheRest) {
    // The sender must be registered for its sealed request to be opened; the query itself names
    // the host through kHostMac.
    device(kDev, DEV_TYPE_UDP);
    LogCapture log;
    ASSERT_EQ(
        0, send(std::string(R"({"t":"status","mac":")") + kHostMac + R"(","cols":["mid","bogus","time"]})"));
    const std::string text = log.text();
    const std::string a = answer();
    // The host is answered under kHomeMac. The unknown "bogus" column is dropped from both "cols"
    // and "dat" but is logged, and the members come in this fixed order.
    EXPECT_EQ((std::vector<std::string>{"mac", "cols", "dat", "t", "r"}), members(a));
    EXPECT_EQ(kHomeMac, member_str(a, "mac"));
    EXPECT_TRUE(std::regex_search(
        a, std::regex(R"("cols":\["mid","time"\],"dat":\["[^"]*","\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\])")))
        << a;
    EXPECT_EQ("200", member_str(a, "r"));
    EXPECT_NE(std::string::npos, text.find("'bogus' is illegal!"));
}

TEST_F(StatusTest, QueryOfADeviceAnswersItsRecordUnderTheSendersMac) {
    orvi_subdev_ptr d = device("0a0b0c0d0e0f", DEV_TYPE_UDP, "90001");
    orvi_subdev_locked(d, [](orvi_subdev_list_t &r) {
        orvi_field_set(r.ver, "1.2.3");
        orvi_field_set(r.hid, "hid-9");
        r.RSSI = -51;
    });
    device(kDev, DEV_TYPE_CAN);
    // "sub" names another device, yet the answer's "mac" is the sender's (kDev), not the one
    // queried.
    ASSERT_EQ(0, send(R"({"t":"status","sub":"0a0b0c0d0e0f","cols":["ver","hid","mid","rssi","active"]})"));
    const std::string a = answer();
    EXPECT_EQ(kDev, member_str(a, "mac"));
    // Text columns are strings and rssi is the number -51. "active" follows but is not checked, so
    // the pattern ends at the comma.
    EXPECT_NE(std::string::npos,
              a.find(R"("cols":["ver","hid","mid","rssi","active"],"dat":["1.2.3","hid-9","90001",-51,)"))
        << a;
    // A CAN device keeps no signal strength: the column is left out.
    ASSERT_EQ(0, send(std::string(R"({"t":"status","mac":")") + kDev + R"(","cols":["rssi","mid"]})"));
    EXPECT_NE(std::string::npos, answer().find(R"("cols":["mid"],"dat":["90001"])"));
}

TEST_F(StatusTest, ListQuerySkipsDevicesWithoutStatusAndAnswers500WhenNoneHasOne) {
    device(kDev, DEV_TYPE_UDP);
    device("0a0000000001", DEV_TYPE_UDP, "90001", 1, R"({"t":"dat","opt":["Pow","Lum"],"p":[1,40]})");
    device("0a0000000002", DEV_TYPE_UDP, "90001", 1, R"({"cols":["Pow","Lum"],"dat":[0,70]})");
    device("0a0000000003", DEV_TYPE_UDP);  // no status yet
    LogCapture log;
    // Only devices 1 and 2 can answer. Device 3 has no status, ffffffffffff is not registered, the
    // 19-character MAC is too long, and "junk" is not an object. Each of these is skipped and
    // logged.
    ASSERT_EQ(
        0,
        send(
            R"({"t":"status","list":[{"mac":"0a0000000001"},{"mac":"0a0000000002","cols":["Lum","Gone","Pow"]},)"
            R"({"mac":"0a0000000003"},{"mac":"ffffffffffff"},{"mac":"0a00000000030000000"},"junk"]})"));
    const std::string text = log.text();
    const std::string a = answer();
    // Device 1's stored opt/p comes back as cols/dat. Device 2's columns follow the request's
    // order (Lum before Pow) with the unknown "Gone" left out, so its values are 70 and 0.
    EXPECT_EQ(std::string(R"({"mac":")") + kHomeMac +
                  R"(","list":[{"mac":"0a0000000001","cols":["Pow","Lum"],"dat":[1,40]},)"
                  R"({"mac":"0a0000000002","cols":["Lum","Pow"],"dat":[70,0]}],"t":"dat","r":200})",
              a);
    for (const char *line :
         {"'0a0000000003' json data is NULL, Unable to query status!", "'ffffffffffff' is not Unbind!",
          "a mac of 17 or more characters is no device", "jlist_temp is not object type!"})
        EXPECT_NE(std::string::npos, text.find(line)) << line;

    // When every listed device is skipped, the list is empty and "r" is 500 instead of 200.
    ASSERT_EQ(0, send(R"({"t":"status","list":[{"mac":"0a0000000003"}]})"));
    EXPECT_EQ(std::string(R"({"mac":")") + kHomeMac + R"(","list":[],"t":"dat","r":500})", answer());
    // Neither a target nor a list: no answer.
    EXPECT_EQ(-1, send(R"({"t":"status","cols":["mid"]})"));
}

TEST_F(StatusTest, KeypairTakesEitherPairAndTheInnerJsonStatus) {
    // walked is what orvi_cjson_array_to_keypair returns, the number of names it stepped through,
    // and pairs is the object it filled.
    struct Case {
        const char *status;
        int walked;
        const char *pairs;
    } cases[] = {
        {R"({"opt":["a","b"],"p":[1,"x"]})", 2, R"({"a":1,"b":"x"})"},
        {R"({"cols":["a","a",3],"dat":[1,2,3]})", 3, R"({"a":1})"},
        {R"({"t":"jsonStatus","jsonStatus":{"cols":["c"],"dat":[true]}})", 1, R"({"c":true})"},
        {R"({"opt":["a","b"],"p":[1]})", 2, R"({"a":1})"},
        {R"({"opt":"a","p":[1]})", -1, "{}"},
    };
    for (const Case &c : cases) {
        cJSON *s = cJSON_Parse(c.status);
        cJSON *o = cJSON_CreateObject();
        EXPECT_EQ(c.walked, orvi_cjson_array_to_keypair(s, o)) << c.status;
        char *p = cJSON_PrintUnformatted(o);
        EXPECT_STREQ(c.pairs, p) << c.status;
        cJSON_free(p);
        cJSON_Delete(o);
        cJSON_Delete(s);
    }
    EXPECT_EQ(-1, orvi_cjson_array_to_keypair(nullptr, nullptr));
}

// ---- Status reports ------------------------------------------------------------------

TEST_F(StatusTest, BinaryStatusIsDecodedStoredAndFannedOut) {
    orvi_subdev_ptr d = device(kDev, DEV_TYPE_UDP, "90001");
    // A binStatus report from kDev about itself, using the 90001 plug-in installed in SetUp.
    ASSERT_EQ(0, send(std::string(R"({"t":"binStatus","mac":")") + kDev + R"(","binStatus":")" +
                      b64_status(1, 80) + "\"}"));
    // The acknowledgement carries the home MAC and r 200.
    EXPECT_EQ(std::string(R"({"t":"ret","r":200,"mac":")") + kHomeMac + "\"}", answer());
    // The frame with power 1 and luminance 80 is decoded by the plug-in into a cols/dat document.
    EXPECT_EQ(R"({"cols":["Pow","Lum"],"dat":[1,80]})", data_of(d));
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(d);
    // The report also refreshes the device's heartbeat ticks and stores the raw frame as its
    // binary template.
    EXPECT_NE(0u, f.hb_ticks);
    EXPECT_EQ("{\"base64Param\":\"" + b64_status(1, 80) + "\",\"originLength\":8}",
              std::string(f.binParam.data()));
    // Exactly one host event (4100) is posted for the device. The device had no pending default
    // scene, so no scene was sent, unlike the case in
    // BinaryStatusOfADeviceWaitingForItsDefaultSceneSendsIt.
    EXPECT_EQ((std::vector<std::string>{"4100 " + std::string(kDev)}), event_names(take_events()));
    EXPECT_FALSE(pending_has("orvi_udpdev_set_scene"));

    // The event's send runs the fan-out: a UDP device's status on the bus.
    pending_calls_clear();
    send_named("jsonStatus", d, SOCKET_CONNECT_TYPE_MULTICAST);
    // The published document is the stored one with r, t, mid and mac added, on
    // "/jsonStatus/<home>/<device>".
    EXPECT_TRUE(pending_has(std::string("publish /jsonStatus/") + kHomeMac + "/" + kDev +
                            R"( {"cols":["Pow","Lum"],"dat":[1,80],"r":200,"t":"dat","mid":"90001","mac":")" +
                            kDev))
        << ::testing::PrintToString(pending_calls());
    EXPECT_TRUE(written.empty());  // the fan-out sends no packet itself
}

TEST_F(StatusTest, BinaryStatusThatCannotBeDecodedKeepsTheLastStatusAndIsStillAcknowledged) {
    struct Case {
        const char *mid;
        const char *log;
    } cases[] = {
        {"90003", "hex_to_json is fail!"},  // the plug-in fails
        {"90004", "hex_to_json is fail!"},  // its status fills the whole status buffer
        {"77777", "hex_to_json is fail!"},  // no plug-in
    };
    for (const Case &c : cases) {
        // The registry is reset and the device is created again each round, so each mid's plug-in
        // (or its absence) is looked up anew.
        product_registry_reset_for_test();
        const std::string good = R"({"cols":["Pow"],"dat":[0]})";
        orvi_subdev_ptr d = device(kDev, DEV_TYPE_UDP, c.mid, 1, good);
        LogCapture log;
        ASSERT_EQ(0, send(std::string(R"({"t":"binStatus","mac":")") + kDev + R"(","binStatus":")" +
                          b64_status(1, 10) + "\"}"));
        EXPECT_NE(std::string::npos, log.text().find(c.log)) << c.mid;
        // Even when decoding fails, the report is acknowledged with r 200. The earlier good status
        // stays and no event is posted.
        EXPECT_EQ(std::string(R"({"t":"ret","r":200,"mac":")") + kHomeMac + "\"}", answer()) << c.mid;
        EXPECT_EQ(good, data_of(d)) << c.mid;
        EXPECT_TRUE(take_events().empty()) << c.mid;
    }
    // A report naming another device is not taken, nor answered.
    EXPECT_EQ(-1, send(R"({"t":"binStatus","mac":"000000000000","binStatus":"pQFQAA=="})"));
    // A report without any "mac" is refused the same way.
    EXPECT_EQ(-1, send(R"({"t":"binStatus","binStatus":"pQFQAA=="})"));
}

TEST_F(StatusTest, BinaryStatusOfADeviceWaitingForItsDefaultSceneSendsIt) {
    orvi_subdev_ptr d = device(kDev, DEV_TYPE_UDP, "90001");
    // scene = 1 marks the device as waiting for its default scene, which its next status report
    // triggers.
    orvi_subdev_locked(d, [](orvi_subdev_list_t &r) { r.scene = 1; });
    ASSERT_EQ(0, send(std::string(R"({"t":"binStatus","mac":")") + kDev + R"(","binStatus":")" +
                      b64_status(0, 5) + "\"}"));
    // Its default scene goes out as a binary command (its report frequency
    // may follow).
    EXPECT_LE(1, bin_requests(kDev));
}

TEST_F(StatusTest, DatReportBecomesTheStatusDocumentAndIsFannedOut) {
    orvi_subdev_ptr d = device(kDev, DEV_TYPE_UDP);
    // A "dat" report gets no answer. It is stored with "t" moved to the end, and published to the
    // bus at once.
    EXPECT_EQ(-1, send(R"({"t":"dat","opt":["Pow"],"p":[1]})"));  // no answer
    EXPECT_EQ(R"({"opt":["Pow"],"p":[1],"t":"dat"})", data_of(d));
    EXPECT_TRUE(pending_has(std::string("publish /jsonStatus/") + kHomeMac + "/" + kDev));
    // "cols"/"dat" when the pair is incomplete.
    send(R"({"t":"dat","opt":["Pow"],"cols":["Lum"],"dat":[9]})");
    EXPECT_EQ(R"({"opt":["Lum"],"p":[9],"t":"dat"})", data_of(d));
    // Too big for the status buffer: refused, the last status stays.
    send(R"({"t":"dat","opt":["Big"],"p":[")" + std::string(5200, 'x') + "\"]}");
    EXPECT_EQ(R"({"opt":["Lum"],"p":[9],"t":"dat"})", data_of(d));
    // An unregistered sender has no device type.
    LogCapture log;
    // The sender is not registered, so the report is sealed with the default key and logged as
    // having device type 0.
    send(R"({"t":"dat","opt":["Pow"],"p":[1]})", "0f0f0f0f0f0f", ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT);
    EXPECT_NE(std::string::npos, log.text().find("illegal deveice type :0"));
}

TEST_F(StatusTest, JsonStatusIsStoredAsItCameAndUploadedForPowerGateways) {
    orvi_subdev_ptr gw = device(kDev, DEV_TYPE_PWRGATEWAY);
    orvi_subdev_ptr udp = device("0a0000000001", DEV_TYPE_UDP, "90001", 1, "", kDevKey2);
    const std::string inner = R"({"t":"jsonStatus","jsonStatus":{"cols":["PVPwtGen"],"dat":[12]}})";
    ASSERT_EQ(0, send(inner));
    // A jsonStatus acknowledgement carries no "mac" member, unlike the binStatus one.
    EXPECT_EQ(R"({"t":"ret","r":200})", answer());
    EXPECT_EQ(inner, data_of(gw));
    // A power gateway posts two events, 4107 and then 4100.
    EXPECT_EQ((std::vector<std::string>{"4107 " + std::string(kDev), "4100 " + std::string(kDev)}),
              event_names(take_events()));
    // A UDP device sending the same document gets its answer sealed with its own key (kDevKey2),
    // and no events are posted for it.
    ASSERT_EQ(0, send(inner, "0a0000000001", kDevKey2));
    EXPECT_EQ(R"({"t":"ret","r":200})", answer(kDevKey2));
    EXPECT_EQ(inner, data_of(udp));
    EXPECT_TRUE(take_events().empty());
    // A document too big for the status buffer is not taken, and not
    // acknowledged as taken.
    const std::string big =
        R"({"t":"jsonStatus","jsonStatus":{"cols":["x"],"dat":[")" + std::string(5200, 'y') + "\"]}}";
    ASSERT_EQ(0, send(big));
    // A jsonStatus too big for the status buffer is answered with r 500 rather than left
    // unanswered.
    EXPECT_EQ(R"({"t":"ret","r":500})", answer());
    EXPECT_EQ(inner, data_of(gw));
    EXPECT_TRUE(take_events().empty());
}

// ---- Fan-out ---------------------------------------------------------------------------

TEST_F(StatusTest, GangsOfAMultiGangSwitchFollowTheGangThatReported) {
    const std::string base = "0c0d0e0f1011";
    // Gangs share one base MAC with a two-digit suffix (00, 01, 02). No gang 03 is registered, and
    // gang 02 starts with a status of its own.
    orvi_subdev_ptr g0 = device(base + "00", DEV_TYPE_TOVRA, "90010");
    orvi_subdev_ptr g1 = device(base + "01", DEV_TYPE_TOVRA, "90010");
    orvi_subdev_ptr g2 = device(base + "02", DEV_TYPE_TOVRA, "90010", 1, R"({"opt":["Sw3"],"p":[0]})");
    const std::string doc = R"({"opt":["Sw1","Sw2","Sw3","Sw4","hid"],"p":[1,0,1,0,"hv2"]})";
    ASSERT_EQ(0, product_subdev_set_data(g1, doc));
    LogCapture log;
    // Syncing from gang 01 updates three gangs and logs the missing gang 03, the one its Sw4
    // column would name.
    EXPECT_EQ(3, tovra_switch_status_sync(g1));
    EXPECT_NE(std::string::npos, log.text().find("have no this device,mac is " + base + "03"));
    // Every gang, including gang 01 itself, ends up with the reporter's document and its hid
    // "hv2".
    for (const auto &g : {g0, g1, g2}) {
        EXPECT_EQ(doc, data_of(g)) << g->mac;
        EXPECT_EQ("hv2", std::string(orvi_subdev_snapshot(g).hid)) << g->mac;
    }
    // The device information goes to the cloud again for each changed hid.
    EXPECT_EQ(3, pending_count(std::string("publish devInfoHttp/") + kHomeMac + "/" + base));

    // Through the fan-out of a gang's own report.
    pending_calls_clear();
    const std::string doc2 = R"({"opt":["Sw1","Sw3"],"p":[0,0]})";
    ASSERT_EQ(0, product_subdev_set_data(g0, doc2));
    // The report names Sw1 and Sw3. Gang 02 (Sw3) takes it while gang 01 (Sw2) keeps its document,
    // which shows that each SwN column maps to gang N-1.
    EXPECT_EQ(0, orvi_jsonStatus_handle(g0));
    EXPECT_EQ(doc2, data_of(g2));
    EXPECT_EQ(doc, data_of(g1));  // not named by the report
    // A gang with a different base, no siblings and no status returns -1.
    EXPECT_EQ(-1, tovra_switch_status_sync(device("0c0d0e0f101203", DEV_TYPE_TOVRA)));
}

TEST_F(StatusTest, FirmwareIdentifierFollowsTheStatus) {
    struct Case {
        const char *doc;
        int rc;
        const char *hid;
    } cases[] = {
        {R"({"t":"jsonStatus","jsonStatus":{"cols":["hid"],"dat":["j1"]}})", 0, "j1"},
        {R"({"cols":["Pow","hid"],"dat":[1,"c1"]})", 0, "c1"},
        {R"({"opt":["hid"],"p":["old"]})", 0, "old"},
        {R"({"opt":["Pow"],"p":[1]})", 0, "old"},
        {R"({"opt":["hid"]})", -1, "old"},
        {R"({"opt":[],"p":[]})", -1, "old"},
        {R"({"x":1})", -1, "old"},
        {"not json", -1, "old"},
        {R"({"opt":["hid"],"p":["0123456789012345678901234567890123456789"]})", -1, "old"},
    };
    for (const Case &c : cases) {
        orvi_subdev_ptr d = device(kDev, DEV_TYPE_CENTCTRL);
        // The document is written straight into the record, not through product_subdev_set_data,
        // so update_hid_from_dat reads it as it stands.
        orvi_subdev_locked(d, [&](orvi_subdev_list_t &r) {
            orvi_field_set(r.hid, "old");
            r.data = c.doc;
        });
        pending_calls_clear();
        EXPECT_EQ(c.rc, update_hid_from_dat(d)) << c.doc;
        EXPECT_EQ(c.hid, std::string(orvi_subdev_snapshot(d).hid)) << c.doc;
        // devInfoHttp is published exactly when the hid changed from "old".
        EXPECT_EQ(std::string(c.hid) != "old", pending_has("publish devInfoHttp/")) << c.doc;
    }
}

// A device that only bound itself is not the home's: a new firmware
// identifier in its status is kept, but not announced to the cloud, which
// would keep it (and hand it back) as a device of the home.
TEST_F(StatusTest, OnlyTheHomesDevicesAreAnnouncedWhenTheirFirmwareChanges) {
    orvi_subdev_ptr d = device(kDev, DEV_TYPE_CENTCTRL);
    orvi_subdev_locked(d, [](orvi_subdev_list_t &r) {
        orvi_field_set(r.hid, "old");
        // self_bound marks the record as a device that bound itself.
        r.self_bound = 1;
        r.data = R"({"opt":["hid"],"p":["new"]})";
    });
    pending_calls_clear();
    // The new hid is stored even though it is not announced.
    EXPECT_EQ(0, update_hid_from_dat(d));
    EXPECT_STREQ("new", orvi_subdev_snapshot(d).hid);
    EXPECT_FALSE(pending_has("publish devInfoHttp/"));
    // Once the home took it in, its next change is announced.
    orvi_subdev_locked(d, [](orvi_subdev_list_t &r) {
        // With self_bound cleared, the next change ("newer") is announced.
        r.self_bound = 0;
        r.data = R"({"opt":["hid"],"p":["newer"]})";
    });
    EXPECT_EQ(0, update_hid_from_dat(d));
    EXPECT_TRUE(pending_has("publish devInfoHttp/"));
}

TEST_F(StatusTest, CloudUploadSendsTheColumnsOfTheStatusOrOfItsGang) {
    struct Case {
        const char *mac;
        dev_type_t type;
        const char *doc;
        const char *sent;  // null: nothing sent
    } cases[] = {
        {"0a0000000001", DEV_TYPE_UDP, R"({"opt":["Pow"],"p":[1],"cols":["Lum"],"dat":[3]})",
         R"({"cols":["Lum"],"dat":[3],"t":"dat","mac":"0a0000000001"})"},
        {"0a0000000002", DEV_TYPE_UDP, R"({"opt":["Pow"],"p":[1]})",
         R"({"cols":["Pow"],"dat":[1],"t":"dat","mac":"0a0000000002"})"},
        {"0a0000000003", DEV_TYPE_CENTCTRL, R"({"t":"jsonStatus","jsonStatus":{"cols":["A"],"dat":[2]}})",
         R"({"cols":["A"],"dat":[2],"t":"dat","mac":"0a0000000003"})"},
        {"0a000000000401", DEV_TYPE_TOVRA, R"({"opt":["Sw1","Sw2"],"p":[1,0]})",
         R"({"cols":["Sw2"],"dat":[0],"t":"dat","mac":"0a000000000401"})"},
        {"0a000000000402", DEV_TYPE_TOVRA, R"({"opt":["Sw1","Sw2"],"p":[1,0]})", nullptr},  // no Sw3
        {"0a0000000005", DEV_TYPE_UDP, R"({"x":1})", nullptr},
        {"0a0000000006", DEV_TYPE_UDP, "", nullptr},
    };
    for (const Case &c : cases) {
        orvi_subdev_ptr d = device(c.mac, c.type, "90001", 1, c.doc);
        written.clear();
        send_named("jsonStatus_mqtt", d, SOCKET_CONNECT_TYPE_MQTT);
        if (!c.sent) {
            EXPECT_TRUE(written.empty()) << c.mac;
            continue;
        }
        ASSERT_EQ(1u, written.size()) << c.mac;
        // Cloud uploads go to "jsonStatus/<home>/<device>" with tcid "0".
        EXPECT_EQ(std::string("jsonStatus/") + kHomeMac + "/" + c.mac, written[0].to.topic) << c.mac;
        EXPECT_EQ("0", member_str(written[0].data, "tcid"));
        // CENTCTRL uploads are sealed with kRandomKey; the other types use the device key.
        EXPECT_EQ(c.sent, answer(c.type == DEV_TYPE_CENTCTRL ? kRandomKey : kDevKey)) << c.mac;
    }
}

TEST_F(StatusTest, UploadOfEveryStatusAsksForOnlineDevicesOnlyAndRunsOnce) {
    device("0a0000000001", DEV_TYPE_UDP, "90001", 1);
    // Offline devices get no upload.
    device("0a0000000002", DEV_TYPE_UDP, "90001", 0);  // offline
    device("0a0000000003", DEV_TYPE_CAN, "70101", 1);
    // The app's own record, though online, is not uploaded either.
    device(ORVI_MINIAPP_MAC, DEV_TYPE_MINIPRO, "", 1);
    // 300 is passed straight through to the worker. While that worker runs, a second start is
    // refused with -1.
    ASSERT_EQ(0, mqtt_upload_all_devices_status_thread(300));
    EXPECT_EQ(-1, mqtt_upload_all_devices_status_thread());  // one worker at a time
    while (mqtt_upload_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Only the online UDP and CAN devices post event 4107, in registration order.
    EXPECT_EQ((std::vector<std::string>{"4107 0a0000000001", "4107 0a0000000003"}),
              event_names(take_events()));
    // After the worker ends, a new start succeeds. TearDown waits for that one.
    EXPECT_EQ(0, mqtt_upload_all_devices_status_thread());  // free again
}

// ---- Scene tag extras ---------------------------------------------------------------

TEST_F(StatusTest, SceneTagAnswersListTheOfflineDevices) {
    device("0a0000000001", DEV_TYPE_UDP, "90001", 0);
    device("0a0000000002", DEV_TYPE_CAN, "70101", 0);
    device("0a0000000003", DEV_TYPE_WIFI, "x", 0);
    device("0a0000000004", DEV_TYPE_TOVRA, "x", 1);  // online
    device("0a0000000005", DEV_TYPE_NONE, "x", 0);
    device(ORVI_MINIAPP_MAC, DEV_TYPE_MINIPRO, "", 0);
    // SceneTag is listed among the other columns; the answer is built only when a SceneTag column
    // is present.
    cJSON *e = orvi_sceneTag_extras_res(R"({"t":"res","opt":["Pow","SceneTag"],"p":[1,3]})");
    ASSERT_NE(nullptr, e);
    char *p = cJSON_PrintUnformatted(e);
    // The offline list holds the UDP, CAN and WiFi devices, and a CAN device is named
    // "<mac>@<home>". The online TOVRA gang, the DEV_TYPE_NONE record and the offline app record
    // are left out.
    EXPECT_EQ(std::string(R"({"dev":1,"offline":["0a0000000001","0a0000000002@)") + kHomeMac +
                  R"(","0a0000000003"]})",
              p);
    cJSON_free(p);
    cJSON_Delete(e);
    // Each of these gives no extras: no SceneTag column, empty arrays, a non-array "opt", no pair,
    // a JSON array, text that is not JSON, and (below) a null pointer.
    for (const char *none : {R"({"opt":["Pow"],"p":[1]})", R"({"opt":[],"p":[]})",
                             R"({"opt":"SceneTag","p":[]})", R"({"t":"res"})", "[1]", "x"})
        EXPECT_EQ(nullptr, orvi_sceneTag_extras_res(none)) << none;
    EXPECT_EQ(nullptr, orvi_sceneTag_extras_res(nullptr));
}

// ---- Commands ----------------------------------------------------------------------------

TEST_F(StatusTest, CommandsGoToTheirTargetAndAnswerWhatBecameOfThem) {
    struct Case {
        const char *what;
        const char *inner;
        uint8_t online;
        // has_template decides whether the codec can build the binary command at all.
        bool has_template;  // the device reported a status the codec can build on
        bool reaches;       // a binary command for the device is queued
        const char *answer;
    } cases[] = {
        {"cmd, online", R"({"t":"cmd","opt":["Pow"],"p":[1]})", 1, true, true,
         R"({"t":"res","r":200,"mac":"a1b2c3d4e5f6","opt":["Pow"],"p":[1]})"},
        {"cmd naming mac", R"({"t":"cmd","mac":"a1b2c3d4e5f6","mid":"90001","opt":["Pow"],"p":[0]})", 1, true,
         true, R"({"t":"res","r":200,"mac":"a1b2c3d4e5f6","opt":["Pow"],"p":[0]})"},
        {"cmd naming sub", R"({"t":"cmd","sub":"a1b2c3d4e5f6","opt":["Pow"],"p":[1]})", 1, true, true,
         R"({"t":"res","r":200,"sub":"a1b2c3d4e5f6","opt":["Pow"],"p":[1]})"},
        {"cmd, offline", R"({"t":"cmd","opt":["Pow"],"p":[1]})", 0, true, true,
         R"({"t":"res","r":405,"mac":"a1b2c3d4e5f6","opt":["Pow"],"p":[1]})"},
        {"cmd, not routed", R"({"t":"cmd","opt":["Pow"],"p":[1]})", 1, false, false,
         R"({"t":"res","r":500,"mac":"a1b2c3d4e5f6","opt":["Pow"],"p":[1]})"},
        {"cmd without p", R"({"t":"cmd","opt":["Pow"]})", 1, true, false, ""},
        {"cmd, mac too long", R"({"t":"cmd","mac":"a1b2c3d4e5f6a1b2c","opt":["Pow"],"p":[1]})", 1, true,
         false, ""},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh registry and a fresh device, and cleans the device's
        // binary command queue afterwards, so queued commands do not carry over between cases.
        product_registry_reset_for_test();
        orvi_subdev_ptr d = device(kDev, DEV_TYPE_UDP, "90001", c.online);
        if (c.has_template) with_template(d);
        // Cleared so bin_requests counts only this case's command.
        local_mqtt_pending_clear();
        send(c.inner);
        EXPECT_EQ(c.reaches ? 1 : 0, bin_requests(kDev)) << c.what;
        EXPECT_EQ(c.answer, answer()) << c.what;
        subdev_udp_bincmd_clean(d);
    }
}

TEST_F(StatusTest, JsonCommandsOfTheAppNameTheirDevice) {
    miniapp();
    // The target is offline, yet the first case still answers 200, unlike a "cmd" to an offline
    // device, which answers 405.
    orvi_subdev_ptr d = device(kDev, DEV_TYPE_UDP, "90001", 0);
    struct Case {
        const char *inner;
        bool has_template;
        const char *answer;
    } cases[] = {
        {R"({"t":"jsonCmd","mac":"a1b2c3d4e5f6","opt":["Pow","Lum"],"p":[1,80]})", true,
         R"({"t":"res","r":200,"mac":"a1b2c3d4e5f6"})"},
        // Nothing to build a binary command on: not passed on, not done.
        {R"({"t":"jsonCmd","mac":"a1b2c3d4e5f6","opt":["Pow"],"p":[1]})", false,
         R"({"t":"res","r":500,"mac":"a1b2c3d4e5f6"})"},
        {R"({"t":"jsonCmd","mac":"0f0f0f0f0f0f","opt":["Pow"],"p":[1]})", true, ""},  // not bound
        {R"({"t":"jsonCmd","opt":["Pow"],"p":[1]})", true, ""},                       // no mac
    };
    for (const Case &c : cases) {
        // The template is cleared each round so that only cases marked with has_template have one.
        orvi_subdev_locked(d, [](orvi_subdev_list_t &r) { r.binParam.clear(); });
        if (c.has_template) with_template(d);
        send(c.inner, ORVI_MINIAPP_MAC, kHomeKey);
        EXPECT_EQ(c.answer, answer(kHomeKey)) << c.inner;
        subdev_udp_bincmd_clean(d);
    }
    // The app's own record is no device to command: "cmd" from it is refused
    // by device control and not reported done.
    send(R"({"t":"cmd","opt":["Pow"],"p":[1]})", ORVI_MINIAPP_MAC, kHomeKey);
    // The refusal still echoes opt/p, under the app record's MAC.
    EXPECT_EQ(R"({"t":"res","r":500,"mac":"miniApp","opt":["Pow"],"p":[1]})", answer(kHomeKey));
}

TEST_F(StatusTest, CloudCommandToTheHostGoesToTheHostsInterpreter) {
    struct Case {
        const char *opt_p;  // the command's "opt" and "p" members
        int code;
        bool reaches_lights;
    } cases[] = {
        {R"("opt":["RoomID","DevType","Pow"],"p":["5001",4,1])", 200, true},
        // No device type: refused, never widened into a whole-home command.
        {R"("opt":["RoomID"],"p":["1"])", 500, false},
        // A room the host does not know.
        {R"("opt":["RoomID","DevType","Pow"],"p":["77",4,1])", 500, false},
    };
    // The host knows this one room, appended as a single entry.
    const dev_roomlist_t kitchen{5001, 7, "Kitchen"};
    ASSERT_EQ(1, product_roomlist_append(&kitchen, 1, true));
    for (const Case &c : cases) {
        pending_calls_clear();
        ASSERT_EQ(
            0, send_cloud(std::string(R"({"t":"cmd","sub":")") + kHomeMac + "\"," + c.opt_p + "}", kHomeMac));
        // Every case is answered, with r 200 or 500, echoing sub and opt/p.
        EXPECT_EQ(std::string(R"({"t":"res","r":)") + std::to_string(c.code) + R"(,"sub":")" + kHomeMac +
                      "\"," + c.opt_p + "}",
                  answer(kHomeKey));
        EXPECT_EQ(c.reaches_lights, pending_has("tovra_device_all_ctrl 7 1 4")) << c.opt_p;
    }
    // A room command the lighting service cannot carry is not answered as done.
    {
        // The recording seams installed by this block last only until its end; inside it, removing
        // the lighting service makes the room command fail.
        recording_seams_back back;
        tovra_service_install(nullptr);
        ASSERT_EQ(0,
                  send_cloud(std::string(R"({"t":"cmd","sub":")") + kHomeMac + "\"," + cases[0].opt_p + "}",
                             kHomeMac));
        EXPECT_EQ(std::string(R"({"t":"res","r":500,"sub":")") + kHomeMac + "\"," + cases[0].opt_p + "}",
                  answer(kHomeKey));
    }

    // A scene tag command of the cloud is answered with the offline devices.
    device(kDev, DEV_TYPE_UDP, "90001", 1);
    device("0a0000000002", DEV_TYPE_CAN, "70101", 0);
    // The cloud targets kDev, which is online, so only the offline CAN device is listed.
    ASSERT_EQ(0, send_cloud(R"({"t":"cmd","opt":["SceneTag"],"p":[2]})", kDev));
    // Exactly one packet goes out, on the cloud's "response/<home>/<device>" topic.
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(std::string("response/") + kHomeMac + "/" + kDev, written[0].to.topic);
    cJSON *env = cJSON_Parse(written[0].data.c_str());
    // The offline list travels in the envelope's "extras" member, outside the sealed answer. If it
    // is missing, the comparison below runs against "".
    char *extras = cJSON_PrintUnformatted(cJSON_GetObjectItem(env, "extras"));
    EXPECT_EQ(std::string(R"({"dev":1,"offline":["0a0000000002@)") + kHomeMac + "\"]}", extras ? extras : "");
    cJSON_free(extras);
    cJSON_Delete(env);
}

// ---- Configuration buffer ------------------------------------------------------------------

TEST_F(StatusTest, ConfigurationBufferIsWrittenWholeAndReadBack) {
    miniapp();
    auto cfg = [&](const std::string &inner) {
        send(inner, ORVI_MINIAPP_MAC, kHomeKey);
        return answer(kHomeKey);
    };
    // Before any write, a read answers with empty data.
    EXPECT_EQ(R"({"t":"configStatusAck","data":""})", cfg(R"({"t":"configStatus","oper":"r"})"));
    // A write is acknowledged without echoing data, and the file holds exactly the text sent.
    EXPECT_EQ(R"({"t":"configStatusAck"})", cfg(R"({"t":"configStatus","oper":"w","data":"{\"a\":1}"})"));
    EXPECT_EQ(R"({"a":1})", root.read("/data/domivault/data/config_buffer"));
    EXPECT_EQ(R"({"t":"configStatusAck","data":"{\"a\":1}"})", cfg(R"({"t":"configStatus","oper":"r"})"));
    // Refused: too big, bad oper, no data; the stored buffer stays.
    EXPECT_EQ("", cfg(R"({"t":"configStatus","oper":"w","data":")" +
                      std::string(ORVI_CONFIG_TEXT_MAX + 1, 'z') + "\"}"));
    EXPECT_EQ("", cfg(R"({"t":"configStatus","oper":"x"})"));
    EXPECT_EQ("", cfg(R"({"t":"configStatus","oper":1})"));
    EXPECT_EQ("", cfg(R"({"t":"configStatus","oper":"w"})"));
    // None of the refused writes touched the stored buffer.
    EXPECT_EQ(R"({"a":1})", root.read("/data/domivault/data/config_buffer"));
}

// ---- Schedules ------------------------------------------------------------------------------

TEST_F(StatusTest, SchedulesAnswerWhatTheStoreReportsOnTheTimerTopic) {
    device(kDev, DEV_TYPE_UDP, "90001");
    const std::string full =
        std::string(R"({"t":"AddTiming","mac":")") + kDev +
        R"(","timeid":3,"mday":2,"hour":7,"min":30,"action":{"opt":["Pow"],"p":[1]},"enable":1})";
    struct Case {
        const char *what;
        std::string inner;
        // store_rc is the result the recorded timer store returns; r is the code the answer must
        // carry for it.
        int store_rc;
        int r;
    } cases[] = {
        {"add", full, 0, 200},
        {"add, store failure", full, -1, 500},
        {"add, id exists", full, -2, 501},
        {"add, device full", full, -3, 503},
        {"add, no action",
         std::string(R"({"t":"AddTiming","mac":")") + kDev +
             R"(","timeid":3,"mday":2,"hour":7,"min":30,"enable":1})",
         0, 500},
        {"add, hour 24",
         std::string(R"({"t":"AddTiming","mac":")") + kDev +
             R"(","timeid":3,"mday":2,"hour":24,"min":0,"action":{},"enable":1})",
         0, 500},
        {"add, unknown device",
         R"({"t":"AddTiming","mac":"0f0f0f0f0f0f","timeid":3,"mday":2,"hour":7,"min":30,"action":{},"enable":1})",
         0, 500},
        {"update",
         std::string(R"({"t":"UpdateTiming","mac":")") + kDev +
             R"(","timeid":3,"mday":0,"hour":1,"min":2,"action":{"opt":["Pow"],"p":[0]},"enable":0})",
         0, 200},
        {"update, missing",
         std::string(R"({"t":"UpdateTiming","mac":")") + kDev +
             R"(","timeid":3,"mday":0,"hour":1,"min":2,"action":{},"enable":0})",
         -1, 500},
        {"delete", std::string(R"({"t":"DeleteTiming","mac":")") + kDev + R"(","timeid":3})", 0, 200},
        {"delete, no timeid", std::string(R"({"t":"DeleteTiming","mac":")") + kDev + R"("})", 0, 500},
    };
    for (const Case &c : cases) {
        // Drains any earlier MQTT messages so that exactly this case's answer is counted.
        mqtt_queued();
        pending_calls_clear();
        // Restored to 0 right after the send, so the result meant for the store cannot reach later
        // recorded calls.
        pending_set_result(c.store_rc);
        EXPECT_EQ(-1, send(c.inner)) << c.what;  // answered on the bus, not on the LAN
        pending_set_result(0);
        EXPECT_TRUE(written.empty()) << c.what;
        std::vector<local_pub_msg_t> q = mqtt_queued();
        ASSERT_EQ(1u, q.size()) << c.what;
        // Schedule answers go only to "TimerRsp/<home>/<device>" on local MQTT, with the home MAC
        // inside.
        EXPECT_EQ(std::string("TimerRsp/") + kHomeMac + "/" + kDev, q[0].topic) << c.what;
        // Unsealed ("i" 2): the package carries the payload text itself.
        EXPECT_EQ("2", member_str(q[0].payload, "i"));
        const std::string payload = member_str(q[0].payload, "pack");
        EXPECT_EQ(kHomeMac, member_str(payload, "mac"));
        cJSON *pl = cJSON_Parse(payload.c_str());
        const cJSON *plain = cJSON_GetObjectItem(pl, "plaintext");
        ASSERT_NE(nullptr, plain) << c.what << ": " << q[0].payload;
        EXPECT_EQ(c.r, cJSON_GetObjectItem(plain, "r")->valueint) << c.what;
        // Each schedule answer, whatever its code, carries t "tres" in its plaintext.
        EXPECT_STREQ("tres", cJSON_GetObjectItem(plain, "t")->valuestring);
        cJSON_Delete(pl);
        if (std::string(c.what) == "add") {
            // The store call records the device, timeid 3, two further fields and the action JSON
            // as sent.
            EXPECT_TRUE(
                pending_has(std::string("timer_node_Add ") + kDev + R"( 3 0 5 {"opt":["Pow"],"p":[1]})"));
        }
        std::vector<Ev> evs = take_events();
        // Only a success posts events: a broadcast carrying the request's own "t", then timer info
        // with t "Timedat".
        if (c.r == 200) {
            ASSERT_EQ(2u, evs.size()) << c.what;
            EXPECT_EQ(ORVI_EVENT_TIMER_BROADCAST, evs[0].event);
            EXPECT_EQ(member_str(c.inner, "t"), member_str(evs[0].text, "t"));
            EXPECT_EQ(ORVI_EVENT_TIMER_INFO, evs[1].event);
            EXPECT_EQ("Timedat", member_str(evs[1].text, "t"));
        } else {
            EXPECT_TRUE(evs.empty()) << c.what;
        }
    }
}

TEST_F(StatusTest, ScheduleAnswerTopicIsNeverBuiltFromUnsafeText) {
    // A sender identifier holding a topic separator cannot name the topic.
    device("a1/b2#c3", DEV_TYPE_UDP, "90001");
    LogCapture log;
    send(R"({"t":"DeleteTiming","mac":"a1/b2#c3","timeid":1})", "a1/b2#c3");
    EXPECT_NE(std::string::npos, log.text().find("timer answer not published"));
    // Nothing is queued, and the refusal is only logged.
    EXPECT_TRUE(mqtt_queued().empty());
}

// ---- Firmware upgrade -------------------------------------------------------------------------

TEST_F(StatusTest, UpgradeOrderStartsTheDownloadForThisHostOnly) {
    const std::string ok =
        std::string(R"({"t":"upgrade","mac":")") + kHomeMac + R"(","url":"http://x/fw/1234"})";
    ASSERT_EQ(0, send_cloud(ok, kHomeMac));
    // The upgrade order is answered by echoing it unchanged.
    EXPECT_EQ(ok, answer(kHomeKey));
    // The download starts with the order's URL.
    EXPECT_TRUE(pending_has("orvi_ota_thread http://x/fw/1234"));
    pending_calls_clear();
    const std::string short_url =
        std::string(R"({"t":"upgrade","mac":")") + kHomeMac + R"(","url":"http://"})";
    ASSERT_EQ(0, send_cloud(short_url, kHomeMac));
    EXPECT_EQ(short_url, answer(kHomeKey));
    // An order for another host, or one without a URL, gets no answer.
    EXPECT_EQ(-1,
              send_cloud(R"({"t":"upgrade","mac":"OTHERHOST0000000","url":"http://x/fw/1234"})", kHomeMac));
    EXPECT_EQ(-1, send_cloud(std::string(R"({"t":"upgrade","mac":")") + kHomeMac + "\"}", kHomeMac));
    // pending_calls was cleared after the first order, so this covers the short URL, the other
    // host and the missing URL together.
    EXPECT_FALSE(pending_has("orvi_ota_thread"));
}

// ---- Sub-subdevices ------------------------------------------------------------------------------

TEST_F(StatusTest, GatewayReportsOfSubSubdevicesAreDecodedAndPublished) {
    orvi_subdev_ptr gw = device(kDev, DEV_TYPE_GATEWAY, "90001");
    const std::string st =
        std::string(R"({"t":"binSubStatus","mac":")") + kDev +
        R"(","binSubStatus":{"t":"binStatus","mac":"0e0e0e0e0e0e","mid":"90001","binStatus":")" +
        b64_status(1, 20) + "\"}}";
    // A gateway's sub-status report is not answered; the sub-subdevice record is created under the
    // gateway on first report.
    EXPECT_EQ(-1, send(st));  // no answer
    orvi_subdev_ptr sub = product_get_subsubdev_form_host(kDev, "0e0e0e0e0e0e");
    ASSERT_NE(nullptr, sub);
    EXPECT_EQ(R"({"cols":["Pow","Lum"],"dat":[1,20]})", data_of(sub));
    // The decoded status is published on "lock/status".
    EXPECT_TRUE(pending_has(R"(publish lock/status {"cols":["Pow","Lum"],"dat":[1,20]})"))
        << ::testing::PrintToString(pending_calls());

    // An event frame of SAMPLE_EVENT_LEN bytes starting with SAMPLE_EVENT_MAGIC, then 1.
    uint8_t ev[SAMPLE_EVENT_LEN] = {SAMPLE_EVENT_MAGIC, 1};
    std::string evb64;
    Base64Encode(ev, evb64, sizeof ev);
    send(std::string(R"({"t":"binSubEvent","mac":")") + kDev +
         R"(","binSubEvent":{"t":"binEvent","mac":"0e0e0e0e0e0e","mid":"90001","binEvent":")" + evb64 +
         "\"}}");
    EXPECT_TRUE(pending_has("publish device/event/0e0e0e0e0e0e"));
    // The event is kept in the sub-subdevice's event list, which now holds exactly this one.
    EXPECT_EQ(1u, orvi_subdev_snapshot(sub).event_list.size());

    // Refused: a sub-subdevice MAC of 17 characters, an unknown gateway,
    // an event of a sub-subdevice never seen, an inner packet of the wrong type.
    LogCapture log;
    // Each refused packet below leaves one log line, checked after the last.
    send(
        std::string(R"({"t":"binSubStatus","mac":")") + kDev +
        R"(","binSubStatus":{"t":"binStatus","mac":"0e0e0e0e0e0e0e0e0","mid":"90001","binStatus":"pQEUAA=="}})");
    send(
        R"({"t":"binSubStatus","mac":"0f0f0f0f0f0f","binSubStatus":{"t":"binStatus","mac":"0e","mid":"90001","binStatus":"pQEUAA=="}})");
    send(std::string(R"({"t":"binSubEvent","mac":")") + kDev +
         R"(","binSubEvent":{"t":"binEvent","mac":"0d0d0d0d0d0d","mid":"90001","binEvent":"5QE="}})");
    send(std::string(R"({"t":"binSubStatus","mac":")") + kDev +
         R"(","binSubStatus":{"t":"binEvent","mac":"0e0e0e0e0e0e","mid":"90001","binStatus":"pQEUAA=="}})");
    const std::string text = log.text();
    for (const char *line : {"json_mac valuestring length bigger than 15!",
                             "type isn't binSubStatus package or haven't 0f0f0f0f0f0f sub device!",
                             "the sub-subdevice dose not exist!", "type isn't binStatus package!"})
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    // The 17-character sub-subdevice MAC got no record.
    EXPECT_EQ(nullptr, product_get_subsubdev_form_host(kDev, "0e0e0e0e0e0e0e0e0"));
}

// ---- The mini-app's requests ------------------------------------------------------------------------

TEST_F(StatusTest, Rs485ConfigurationIsStoredAnnouncedAndAcknowledgedThroughTheRetriedChannel) {
    orvi_subdev_ptr app = miniapp();
    // The configuration gets no LAN answer; it is acknowledged only through the mini-app's retried
    // channel.
    EXPECT_EQ(-1, send(R"({"t":"485Configure","configure":{"baud":9600}})", ORVI_MINIAPP_MAC, kHomeKey));
    // The "configure" object is written to the file as compact JSON.
    EXPECT_EQ(R"({"baud":9600})", root.read("/data/domivault/data/485Com.config"));
    // The new configuration is announced on "/host".
    EXPECT_TRUE(pending_has(R"(publish /host {"cols":["485Config"],"dat":["upgrade"]})"));
    ASSERT_EQ(1u, miniapp_posts().size());
    EXPECT_EQ(app, miniapp_posts()[0]);
    EXPECT_EQ(R"({"t":"485ConfigureAck","r":200})", miniapp_page());
    // Without "configure", nothing is stored and no new post is made.
    EXPECT_EQ(-1, send(R"({"t":"485Configure"})", ORVI_MINIAPP_MAC, kHomeKey));
    EXPECT_EQ(1u, miniapp_posts().size());
}

TEST_F(StatusTest, ScenePushGoesOnTheEventBusAndIsAcknowledgedAtOnce) {
    orvi_subdev_ptr app = miniapp();
    ASSERT_EQ(0, send(R"({"t":"sceneSinglepush","oper":0,"type":1,"requestId":"r-1","scene":{"name":"eve"}})",
                      ORVI_MINIAPP_MAC, kHomeKey));
    // The push is acknowledged at once, before the bus message (which waits for its subscription)
    // goes out.
    EXPECT_EQ(R"({"t":"sceneSinglepushRes","res":200})", answer(kHomeKey));
    std::vector<std::string> bus = bus_queued(1);
    ASSERT_EQ(1u, bus.size());
    // oper 0 with type 1 goes to "scene/create/scene". requestId becomes reqId, and the scene
    // object becomes data.
    EXPECT_EQ(
        std::string(R"({"type":0,"topic":"scene/create/scene","payload":{"mac":")") + kHomeMac +
            R"(","sub":"","mid":")" + product_get_mid_str() +
            R"(","plaintext":{"reqId":"r-1","data":{"name":"eve"}}},"source":"host","cmd":"data","retain":false})",
        bus[0]);
    // The request id and the app record are kept, so the scene answer can be routed back to the
    // app.
    EXPECT_EQ("r-1", orvi_scene_reply_id());
    EXPECT_EQ(app, orvi_scene_miniapp_record());

    ASSERT_EQ(0, send(R"({"t":"sceneSinglepush","oper":1,"type":0,"requestId":"r-2","scene":{},"sceneid":7})",
                      ORVI_MINIAPP_MAC, kHomeKey));
    bus = bus_queued(1);
    ASSERT_EQ(1u, bus.size());
    // oper 1 with type 0 goes to "scene/delete/interactive", carrying sceneid as sceneId, while
    // the scene object is not sent.
    EXPECT_NE(std::string::npos, bus[0].find(R"("topic":"scene/delete/interactive")"));
    EXPECT_NE(std::string::npos, bus[0].find(R"("plaintext":{"reqId":"r-2","sceneId":7})"));
    ASSERT_EQ(0, send(R"({"t":"sceneSinglepush","oper":0,"type":0,"requestId":"r-3","scene":{}})",
                      ORVI_MINIAPP_MAC, kHomeKey));
    // oper 0 with type 0 also goes out as one message.
    EXPECT_EQ(1u, bus_queued(1).size());
    // Each answer subscription starts once, on its first request, on the
    // one client the switch bind relay uses too.
    EXPECT_EQ(1, pending_count("subscribe demo_1 scene/create/resp"));
    EXPECT_EQ(1, pending_count("subscribe demo_1 scene/delete/resp"));

    // Refused: a request id longer than 30, another oper or type, another sender.
    for (
        const char *bad :
        {R"({"t":"sceneSinglepush","oper":0,"type":1,"requestId":"0123456789012345678901234567890","scene":{}})",
         R"({"t":"sceneSinglepush","oper":2,"type":1,"requestId":"r","scene":{}})",
         R"({"t":"sceneSinglepush","oper":0,"type":2,"requestId":"r","scene":{}})",
         R"({"t":"sceneSinglepush","oper":0,"type":1,"scene":{}})"}) {
        EXPECT_EQ(-1, send(bad, ORVI_MINIAPP_MAC, kHomeKey)) << bad;
    }
    // The refused pushes do not replace the remembered request id.
    EXPECT_EQ("r-3", orvi_scene_reply_id());
    device(kDev, DEV_TYPE_UDP);
    // A push from a device other than the app is refused and puts nothing on the bus.
    EXPECT_EQ(-1, send(R"({"t":"sceneSinglepush","oper":0,"type":1,"requestId":"r-9","scene":{}})"));
    EXPECT_TRUE(bus_queued().empty());
}

// A scene answer subscription that could not be made is tried again by the
// next request that needs it. A request whose answer could not come back
// is not sent: the app is told at once that it failed.
TEST_F(StatusTest, SceneAnswerSubscriptionThatDidNotStartIsTriedAgain) {
    pending_set_result(-1);
    orvi_subdev_ptr app = miniapp();
    auto push = [this](const char *id) {
        return send(std::string(R"({"t":"sceneSinglepush","oper":0,"type":0,"requestId":")") + id +
                        R"(","scene":{}})",
                    ORVI_MINIAPP_MAC, kHomeKey);
    };
    // The push is still accepted (0) even though its subscription fails.
    ASSERT_EQ(0, push("r-1"));
    // The failure is posted as the scene answer for the app's channel.
    std::vector<request_type_t> sends;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sends.empty() && std::chrono::steady_clock::now() < until) {
        // The failure reaches the app asynchronously, so the test polls for up to 10 s for the
        // queued send.
        sends = drain_requests();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ("sceneSingleSetRes", sends[0].data);
    ASSERT_EQ(0, send_named("sceneSingleSetRes", app, SOCKET_CONNECT_TYPE_UDP));
    // The failure answer carries res 500, -1 for sceneid and tovraId, and the request's own id.
    EXPECT_EQ(R"({"t":"sceneSingleSetRes","oper":0,"sceneid":-1,"res":500,"tovraId":-1,"requestId":"r-1"})",
              answer(kHomeKey));
    // The request whose answer could not come back was never put on the bus.
    EXPECT_TRUE(bus_queued().empty());

    pending_set_result(0);
    // With subscriptions working again, the next push subscribes and goes out once subscribed.
    ASSERT_EQ(0, push("r-2"));
    ASSERT_EQ(1u, bus_queued(1).size());
    ASSERT_EQ(0, push("r-3"));
    // Already subscribed, r-3 needs no wait.
    EXPECT_EQ(1u, bus_queued().size());  // subscribed: sent at once
    // Two subscribe calls in all: the failed one and the retry.
    EXPECT_EQ(2, pending_count("subscribe demo_1 scene/create/resp"));
}

TEST_F(StatusTest, SceneCheckIsPublishedOnTheEventBus) {
    miniapp();
    // With no sceneId the check is refused (-1), but it still starts the answer subscription.
    EXPECT_EQ(-1, send(R"({"t":"CheckSceneExe","reqId":"q1"})", ORVI_MINIAPP_MAC, kHomeKey));
    // Started by the first packet, refused as it is.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The subscription starts on its own thread, so the test polls for it for up to 10 s.
    while (pending_count("subscribe demo_1 scene/checkExe/resp") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, pending_count("subscribe demo_1 scene/checkExe/resp"));
    send(R"({"t":"CheckSceneExe","reqId":"q2","sceneId":12})", ORVI_MINIAPP_MAC, kHomeKey);
    std::vector<std::string> bus = bus_queued(1);
    ASSERT_EQ(1u, bus.size());
    EXPECT_NE(std::string::npos, bus[0].find(R"("topic":"scene/checkExe")"));
    EXPECT_NE(std::string::npos, bus[0].find(R"("plaintext":{"reqId":"q2","sceneId":12})"));
    // The second check reuses the subscription rather than making a new one.
    EXPECT_EQ(1, pending_count("subscribe demo_1 scene/checkExe/resp"));
}

TEST_F(StatusTest, UpDownSettingsGoToEachDeviceAndARepeatIsIgnored) {
    miniapp();
    device(kDev, DEV_TYPE_TOVRA, "x", 1, "", kDevKey);
    // One entry for a bound device with its own reqId, one for an unbound device, one without
    // "sub", and one with "sub" set to "a/b".
    const std::string req =
        R"({"t":"updownFlag","requestId":"u1","config":[{"sub":"a1b2c3d4e5f6","reqId":"e1","flag":1},)"
        R"({"sub":"0f0f0f0f0f0f","flag":0},{"flag":2},{"sub":"a/b","flag":0}]})";
    EXPECT_EQ(-1, send(req, ORVI_MINIAPP_MAC, kHomeKey));  // answered through the retried channel
    // Each entry with a "sub" gets a result: the bound device 200 with its own reqId, the others
    // 404 with the request's id in its place. The entry without "sub" is left out.
    EXPECT_EQ(
        R"({"t":"updownFlagRes","r":[{"mac":"a1b2c3d4e5f6","r":200,"reqId":"e1"},{"mac":"0f0f0f0f0f0f","r":404,"reqId":"u1"},)"
        R"({"mac":"a/b","r":404,"reqId":"u1"}]})",
        miniapp_page());
    std::vector<local_pub_msg_t> q = mqtt_queued();
    ASSERT_EQ(1u, q.size());
    // Only the bound device gets a message, on "/jsonRequest/<home>/<device>", addressed to the
    // device and sent from kHostMac.
    EXPECT_EQ(std::string("/jsonRequest/") + kHomeMac + "/" + kDev, q[0].topic);
    EXPECT_EQ(kDev, member_str(q[0].payload, "tcid"));
    EXPECT_EQ(kHostMac, member_str(q[0].payload, "cid"));
    std::string body = member_str(q[0].payload, "pack");
    // The body is sealed with the device's key and is the config entry itself, followed by a
    // newline.
    ASSERT_EQ(0, orvi_aes_decrypt(kDevKey, body));
    EXPECT_EQ(R"({"sub":"a1b2c3d4e5f6","reqId":"e1","flag":1})"
              "\n",
              body);

    // The same request id again: ignored. A new one is served.
    miniapp_posts_clear();
    // The same requestId again produces no post and no message.
    EXPECT_EQ(-1, send(req, ORVI_MINIAPP_MAC, kHomeKey));
    EXPECT_TRUE(miniapp_posts().empty());
    EXPECT_TRUE(mqtt_queued().empty());
    send(R"({"t":"updownFlag","requestId":"u2","config":[{"sub":"a1b2c3d4e5f6"}]})", ORVI_MINIAPP_MAC,
         kHomeKey);
    EXPECT_EQ(1u, miniapp_posts().size());
    // Refused: no config, a request id over 50 characters.
    miniapp_posts_clear();
    // An empty config and a 51-character request id are refused without a post.
    send(R"({"t":"updownFlag","requestId":"u3","config":[]})", ORVI_MINIAPP_MAC, kHomeKey);
    send(R"({"t":"updownFlag","requestId":")" + std::string(51, 'r') +
             R"(","config":[{"sub":"a1b2c3d4e5f6"}]})",
         ORVI_MINIAPP_MAC, kHomeKey);
    EXPECT_TRUE(miniapp_posts().empty());
    // A request id refused for its config can come again with one.
    send(R"({"t":"updownFlag","requestId":"u3","config":[{"sub":"a1b2c3d4e5f6"}]})", ORVI_MINIAPP_MAC,
         kHomeKey);
    EXPECT_EQ(1u, miniapp_posts().size());
}

// ---- Small send functions ----------------------------------------------------------------------------

TEST_F(StatusTest, SmallSendsCountOrSendThePreparedText) {
    orvi_subdev_ptr app = miniapp();
    // Each mulcastTst send carries a counter that starts at 0 and rises by one per send.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, send_named("mulcastTst", nullptr, SOCKET_CONNECT_TYPE_MULTICAST));
        EXPECT_EQ(R"({"t":"mulcastTst","i":)" + std::to_string(i) + "}", answer());
    }
    // soLoadState sends the app record's stored document as it is, sealed with the home key.
    ASSERT_EQ(0, product_subdev_set_data(app, R"({"t":"soLoadState","res":200})"));
    ASSERT_EQ(0, send_named("soLoadState", app, SOCKET_CONNECT_TYPE_UDP));
    EXPECT_EQ(R"({"t":"soLoadState","res":200})", answer(kHomeKey));
    // For a record other than the app's, the send returns -1.
    EXPECT_EQ(-1,
              send_named("soLoadState", device(kDev, DEV_TYPE_UDP, "90001", 1, "{}"), SOCKET_CONNECT_TYPE_UDP));
}

}  // namespace
