// The local MQTT transport: its outbound lists (routing, bounds, one message
// per topic in flight, the pause between equal lengths), topic matching, the
// configuration reader, the event package and the keys a received one is
// tried with, the queueing entry points, and the clients against a private
// broker (subscriber reuse, second-kind maps, order through the pool,
// retained deletion, broker restarts).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "identity_test_support.h"
#include "local_mqtt.h"
#include "local_mqtt_pack.h"
#include "orvi_aes.h"
#include "orvi_field.h"
#include "orvi_flash.h"
#include "orvi_log.h"
#include "orvi_product.h"
#include "orvi_testing.h"
#include "old_broker.h"
#include "private_broker.h"
#include "product_subdev.h"
#include "scratch_root.h"

namespace {

// Fills only the topic, payload and retain flag; retain defaults to 0, so most messages in these
// tests are not retained.
local_pub_msg_t msg(const std::string &topic, const std::string &payload, int retain = 0) {
    local_pub_msg_t m;
    m.topic = topic;
    m.payload = payload;
    m.isretain = retain;
    return m;
}

// ---- Outbound lists.

TEST(LocalMqttList, TopicsContainingJsonStatusGoToTheStatusList) {
    // Each case pairs a topic with the list `list_of` must choose: "jsonStatus" counts wherever it
    // appears in the topic, not only as a prefix ("/fakeStatus/x/jsonStatus"), and the match is
    // case-sensitive ("/JsonStatus/a" goes to control).
    const struct {
        const char *topic;
        int list;
    } cases[] = {
        {"/jsonStatus/0123456789abcdef/a1b2c3d4e5f6", LOCAL_PUB_LIST_STATUS},
        {"/fakeStatus/x/jsonStatus", LOCAL_PUB_LIST_STATUS},
        {"jsonStatus", LOCAL_PUB_LIST_STATUS},
        {"/notice/1", LOCAL_PUB_LIST_CONTROL},
        {"/notice", LOCAL_PUB_LIST_CONTROL},
        {"/jsonRequest/h/d", LOCAL_PUB_LIST_CONTROL},
        {"/JsonStatus/a", LOCAL_PUB_LIST_CONTROL},
        {"devInfoHttp/h/d", LOCAL_PUB_LIST_CONTROL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.list, local_pub_list::list_of(c.topic)) << c.topic;
}

TEST(LocalMqttList, FullListDropsItsOwnOldestMessage) {
    // Judging by the checks below, the arguments are the control capacity (2), the status capacity
    // (3) and the pause in milliseconds between equal-length messages on one publisher (50).
    local_pub_list l(2, 3, 50);
    EXPECT_FALSE(l.push(msg("ctl/a", "c1")).dropped);
    EXPECT_FALSE(l.push(msg("ctl/b", "c2")).dropped);
    for (const char *p : {"s1", "s2", "s3"})
        EXPECT_FALSE(l.push(msg("/jsonStatus/x", p)).dropped);

    // A status message pushes out the stalest status, never a control one.
    local_pub_drop_t d = l.push(msg("/jsonStatus/y", "s4"));
    ASSERT_TRUE(d.dropped);
    EXPECT_EQ(LOCAL_PUB_LIST_STATUS, d.list);
    EXPECT_EQ("s1", d.msg.payload);
    EXPECT_EQ(2u, l.size(LOCAL_PUB_LIST_CONTROL));

    // Control is dropped only when the control list itself is full.
    d = l.push(msg("ctl/c", "c3", 1));
    ASSERT_TRUE(d.dropped);
    EXPECT_EQ(LOCAL_PUB_LIST_CONTROL, d.list);
    EXPECT_EQ("c1", d.msg.payload);

    // Each snapshot lists its messages oldest first, so the expected vectors read in queue order.
    std::vector<std::string> ctl, st;
    for (const auto &m : l.snapshot(LOCAL_PUB_LIST_CONTROL))
        ctl.push_back(m.payload);
    for (const auto &m : l.snapshot(LOCAL_PUB_LIST_STATUS))
        st.push_back(m.payload);
    EXPECT_EQ((std::vector<std::string>{"c2", "c3"}), ctl);
    EXPECT_EQ((std::vector<std::string>{"s2", "s3", "s4"}), st);
}

TEST(LocalMqttList, ControlFirstAndOneMessagePerTopicInFlight) {
    // Capacities of 10 leave room for everything; this test is only about the order in which take
    // hands messages out.
    local_pub_list l(10, 10, 50);
    l.push(msg("/jsonStatus/s", "s1"));
    l.push(msg("a", "a1"));
    l.push(msg("a", "a22"));
    l.push(msg("b", "b1"));
    local_pub_worker_t w[4];
    local_pub_msg_t out;
    // retry starts at a nonzero value so the test can see take overwrite it; 0 means no waiting
    // will help, and only done() can.
    uint64_t retry = 7;
    ASSERT_TRUE(l.take(w[0], 1000, out, &retry));
    // The control list is served first: a1 comes out although s1 was queued before it.
    EXPECT_EQ("a1", out.payload);
    ASSERT_TRUE(l.take(w[1], 1000, out, &retry));
    EXPECT_EQ("b1", out.payload) << "a's next message waits while a1 is in flight";
    ASSERT_TRUE(l.take(w[2], 1000, out, &retry));
    EXPECT_EQ("s1", out.payload);
    // Nothing is left to take: a22 waits behind a1 in flight, and b1 and s1 are already out.
    EXPECT_FALSE(l.take(w[3], 1000, out, &retry));
    EXPECT_EQ(0u, retry) << "only done() can free a topic";
    // in_flight counts the topics taken and not yet released by done: a, b and the status topic.
    EXPECT_EQ(3u, l.in_flight());
    l.done("a");
    ASSERT_TRUE(l.take(w[3], 1000, out, &retry));
    EXPECT_EQ("a22", out.payload);
}

// Ten publishers taking and finishing in random interleavings: every topic's
// messages are finished in the order they were queued, and a retained
// value never lands after the deletion queued behind it.
TEST(LocalMqttList, RandomPoolKeepsEachTopicsOrder) {
    // A fixed seed makes every run replay the same interleaving, so a failure can be reproduced.
    std::mt19937 rng(20240501);
    // Capacities well above the 600 pushes mean nothing is dropped; a drop would make `queued` and
    // `finished` differ for a reason other than order.
    local_pub_list l(5000, 5000, 50);
    std::map<std::string, std::vector<std::string>> queued, finished;
    const char *topics[] = {"/jsonStatus/h/d1", "/jsonStatus/h/d2", "devInfoHttp/h/d1", "room/set", "ret/x"};
    int n = 0;
    for (int i = 0; i < 600; ++i) {
        std::string t = topics[rng() % 5];
        // Deletions (empty retained) mixed in on the retained topic.
        std::string p = t == "ret/x" && rng() % 3 == 0 ? "" : std::to_string(n++);
        l.push(msg(t, p, t == "ret/x"));
        queued[t].push_back(p);
    }
    // One slot per simulated publisher: it is busy while it holds a taken message and becomes free
    // once that message is finished.
    struct busy_t {
        bool busy = false;
        local_pub_msg_t m;
    };
    busy_t pool[10];
    local_pub_worker_t w[10];
    uint64_t now = 0;
    // Indexes 0 and 1 cover both lists; the loop runs until nothing is queued and nothing is in
    // flight, finishing or taking at one random slot per step.
    while (l.size(0) + l.size(1) + l.in_flight() > 0) {
        // The clock moves on by 0 to 19 ms per step, so the 50 ms equal-length pause has sometimes
        // expired and sometimes not.
        now += rng() % 20;
        int k = static_cast<int>(rng() % 10);
        if (pool[k].busy) {
            finished[pool[k].m.topic].push_back(pool[k].m.payload);
            l.done(pool[k].m.topic);
            pool[k].busy = false;
        } else {
            uint64_t retry = 0;
            // A failed take leaves the slot idle; retry is ignored because later steps move the
            // clock forward anyway.
            pool[k].busy = l.take(w[k], now, pool[k].m, &retry);
        }
    }
    // Comparing per-topic vectors checks that each topic finished in queue order, including each
    // empty retained payload staying between the values around it.
    EXPECT_EQ(queued, finished);
}

// Two messages of equal length on one publisher are 50 ms apart at least;
// another publisher, or a message of another length, goes meanwhile.
TEST(LocalMqttList, EqualLengthWaitsFiftyMillisecondsOnOnePublisher) {
    // w1 and w2 stand for two publishers; the equal-length pause is tracked separately for each.
    local_pub_list l(10, 10, 50);
    local_pub_worker_t w1, w2;
    local_pub_msg_t out;
    uint64_t retry = 0;
    l.push(msg("a", "12345"));
    l.push(msg("b", "abcde"));
    l.push(msg("c", "xyz"));
    // At 1000, w1 takes "12345", which has length 5.
    ASSERT_TRUE(l.take(w1, 1000, out, &retry));
    l.done("a");
    // At 1020, only 20 ms later, "abcde" also has length 5, so w1 passes over it to "xyz", which
    // has length 3.
    ASSERT_TRUE(l.take(w1, 1020, out, &retry));
    EXPECT_EQ("xyz", out.payload) << "the equal-length message is skipped for now";
    l.done("c");
    // Topic c was released by done, so "zzz" can be taken as far as its topic goes, but its length
    // of 3 matches what w1 sent at 1020.
    l.push(msg("c", "zzz"));
    // w2 has sent nothing yet, so no pause applies and it takes the oldest message waiting,
    // "abcde".
    ASSERT_TRUE(l.take(w2, 1030, out, &retry));
    EXPECT_EQ("abcde", out.payload) << "another publisher need not wait";
    EXPECT_FALSE(l.take(w1, 1030, out, &retry)) << "\"zzz\" has the length w1 sent 10 ms ago";
    // retry is the time w1 last sent a length-3 message plus the pause: 1020 + 50 = 1070.
    EXPECT_EQ(1070u, retry);
    ASSERT_TRUE(l.take(w1, 1070, out, &retry));
    EXPECT_EQ("zzz", out.payload);
}

// '+' matches exactly one level, including an empty first level as in "/x"; "scene/set/#" needs
// the separator, so it matches "scene/set/" but not "scene/set"; a filter without wildcards
// matches only the identical topic.
TEST(LocalMqttList, TopicMatching) {
    const struct {
        const char *filter;
        const char *topic;
        bool match;
    } cases[] = {
        {"scene/set/#", "scene/set/abc", true},
        {"scene/set/#", "scene/set/a/b", true},
        {"scene/set/#", "scene/set/", true},
        {"scene/set/#", "scene/set", false},
        {"scene/set/#", "scene/sets/a", false},
        {"scene/set", "scene/set", true},
        {"scene/set", "scene/set/abc", false},
        {"scene/set", "scene/sets", false},
        {"#", "anything/at/all", true},
        {"a/+/c", "a/b/c", true},
        {"a/+/c", "a/b/d", false},
        {"a/+/c", "a/b/c/d", false},
        {"a/+/#", "a/b/c", true},
        {"+/x", "/x", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.match, local_topic_match(c.filter, c.topic)) << c.filter << " ~ " << c.topic;
}

// ---- Configuration reader.

TEST(LocalMqttConfig, ReadsStringsAndNumbersAndRefusesTheRest) {
    ScratchRoot root;
    // 8 bytes hold "user1" and its terminator, but "12345678" would need 9, so that value is
    // refused as too long.
    char buf[8];
    int num = 0;
    EXPECT_EQ(-1, get_data_from_config("mqttUser", buf, sizeof buf, TYPE_STRING)) << "no file";

    root.write(ORVI_PARAMS_FILE, R"({"mqttUser":"user1","port":1883,"long":"12345678","n":"7"})");
    ASSERT_EQ(0, get_data_from_config("mqttUser", buf, sizeof buf, TYPE_STRING));
    EXPECT_STREQ("user1", buf);
    ASSERT_EQ(0, get_data_from_config("port", &num, sizeof num, TYPE_NUMBER));
    EXPECT_EQ(1883, num);

    // Presetting the buffer lets the check after the loop show that no refused read wrote into it.
    std::strcpy(buf, "keep");
    const struct {
        const char *key;
        int kind;
    } refused[] = {
        {"missing", TYPE_STRING}, {"long", TYPE_STRING}, {"port", TYPE_STRING}, {"n", TYPE_NUMBER}};
    // A missing key, a string too long for buf, a number asked for as a string, and a numeric
    // string ("7") asked for as a number: the stored type must match the kind requested.
    for (const auto &c : refused) {
        // The destination and size follow the kind requested, so each refusal is checked against a
        // buffer of the right type.
        void *dest = c.kind == TYPE_STRING ? static_cast<void *>(buf) : static_cast<void *>(&num);
        size_t size = c.kind == TYPE_STRING ? sizeof buf : sizeof num;
        EXPECT_EQ(-1, get_data_from_config(c.key, dest, size, c.kind)) << c.key;
    }
    EXPECT_STREQ("keep", buf) << "a refused value leaves the buffer alone";
    EXPECT_EQ(1883, num);

    root.write(ORVI_PARAMS_FILE, "not json");
    EXPECT_EQ(-1, get_data_from_config("mqttUser", buf, sizeof buf, TYPE_STRING));
    // Only the first 2,048 bytes are read: a longer file is cut and unreadable.
    root.write(ORVI_PARAMS_FILE, R"({"pad":")" + std::string(2100, 'p') + R"(","mqttUser":"u"})");
    EXPECT_EQ(-1, get_data_from_config("mqttUser", buf, sizeof buf, TYPE_STRING));
}

// ---- Event package.

class LocalMqttPack : public ::testing::Test {
  protected:
    // The whole device info is saved under its mutex, and known keys are installed so each test
    // can tell which key sealed a package; TearDown restores the saved copy under the same mutex.
    void SetUp() override {
        orvi::MutexLock lk(orvi_dev_info_mutex());
        saved_ = orvi_dev_info;
        orvi_field_set(orvi_dev_info.default_key, kDefault);
        orvi_field_set(orvi_dev_info.random_key, kRandom);
        orvi_field_set(orvi_dev_info.home_key, kHome);
        orvi_field_set(orvi_dev_info.home_mac_str, kHomeMac);
    }
    void TearDown() override {
        orvi::MutexLock lk(orvi_dev_info_mutex());
        orvi_dev_info = saved_;
    }
    // Decrypts the package's "pack" member with `key`; the "(undecryptable)" marker shows up in a
    // failed EXPECT_EQ instead of an empty string. The package is assumed to have a "pack" member.
    static std::string open(const cJSON *pack, const char *key) {
        std::string text = cJSON_GetObjectItem(pack, "pack")->valuestring;
        if (orvi_aes_decrypt(key, text) != 0) return "(undecryptable)";
        return text;
    }
    // The four values differ in their first character, so a failure message shows at a glance
    // which key was used; the home MAC also serves as a "cid" in the cases.
    static constexpr const char *kDefault = "D123456789abcdef";
    static constexpr const char *kRandom = "R123456789abcdef";
    static constexpr const char *kHome = "H123456789abcdef";
    static constexpr const char *kHomeMac = "0123456789abcdef";
    orvi_dev_info_t saved_;
};

TEST_F(LocalMqttPack, KeyFollowsIAndTheSender) {
    const std::string body = R"({"mac":"m","plaintext":{"cols":["a"],"dat":[1]}})";
    // From the cases: "i" 0 from the home MAC seals with the home key; "i" 0 from any other cid,
    // even an empty one, seals with the random key; "i" 1 seals with the default key; "i" 2 leaves
    // the text unsealed.
    const struct {
        const char *cid;
        int i;
        const char *key;  // null: the text as given
    } cases[] = {
        {kHomeMac, 0, kHome},    {"a1b2c3d4e5f6", 0, kRandom}, {"", 0, kRandom},
        {kHomeMac, 1, kDefault}, {"a1b2c3d4e5f6", 2, nullptr},
    };
    for (const auto &c : cases) {
        cJSON *p = event_msg_package_aseemble(c.cid, c.i, "t1", 0, body.c_str());
        ASSERT_NE(nullptr, p) << c.cid << " i " << c.i;
        char *printed = cJSON_PrintUnformatted(p);
        const std::string text = printed;
        cJSON_free(printed);
        std::string order;
        // cJSON keeps members in insertion order, so walking `child` checks both the order of the
        // members and that they are all present.
        for (const cJSON *m = p->child; m; m = m->next)
            order += std::string(m->string) + ",";
        EXPECT_EQ("cid,tcid,uid,t,i,pack,", order);
        EXPECT_NE(std::string::npos, text.find("\"t\":\"pack\",\"i\":" + std::to_string(c.i)));
        // A sealed body decrypts to the text followed by a newline, while an unsealed "pack" holds
        // exactly the text given.
        if (c.key)
            EXPECT_EQ(body + "\n", open(p, c.key)) << c.cid << " i " << c.i;
        else
            EXPECT_EQ(body, cJSON_GetObjectItem(p, "pack")->valuestring);
        cJSON_Delete(p);
    }
    // An "i" above 2, or a negative one, builds no package.
    EXPECT_EQ(nullptr, event_msg_package_aseemble("x", 3, "", 0, body.c_str()));
    EXPECT_EQ(nullptr, event_msg_package_aseemble("x", -1, "", 0, body.c_str()));
}

// Before provisioning the home MAC is empty: an empty "cid" is not the home.
TEST_F(LocalMqttPack, EmptyCidOfAHostWithoutHomeUsesTheRandomKey) {
    {
        // Both fields are cleared so that an empty cid would equal the empty home MAC if it were
        // compared naively.
        orvi::MutexLock lk(orvi_dev_info_mutex());
        orvi_field_set(orvi_dev_info.home_mac_str, "");
        orvi_field_set(orvi_dev_info.home_key, "");
    }
    cJSON *p = event_msg_package_aseemble("", 0, "", 0, "{}");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("{}\n", open(p, kRandom));
    cJSON_Delete(p);
}

// A package that cannot be sealed is not built, and the key that could not
// seal it stays out of the log.
TEST_F(LocalMqttPack, PackageThatCannotBeSealedIsNotBuilt) {
    {
        orvi::MutexLock lk(orvi_dev_info_mutex());
        // A 12-character key, shorter than the 16-character keys above; the package is expected
        // not to be built with it.
        orvi_field_set(orvi_dev_info.random_key, "short-key-77");
    }
    // stdout is captured around the three failing calls so the test can check that neither bad key
    // appears in anything printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, event_msg_package_aseemble("a1b2c3d4e5f6", 0, "", 0, "{}"));
    EXPECT_EQ(nullptr, event_msg_package_sealed("a1b2c3d4e5f6", 0, "", 0, "short-key-88", "{}"));
    // With a null key, the sealed builder also returns nothing.
    EXPECT_EQ(nullptr, event_msg_package_sealed("a1b2c3d4e5f6", 0, "", 0, nullptr, "{}"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, log.find("short-key-77")) << log;
    EXPECT_EQ(std::string::npos, log.find("short-key-88")) << log;
}

// The label says the host and "i" 0, the key is the one given: the
// provisional scene statuses, sealed with the home key.
TEST_F(LocalMqttPack, SealedPackageKeepsItsLabelAndTakesTheKeyGiven) {
    // The labels ("cid", tcid "0", "i" 0) go into the package as given, while the key is the home
    // key passed in rather than the one "i" 0 would select.
    cJSON *p = event_msg_package_sealed("a1b2c3d4e5f6", 0, "0", 0, kHome, "{}");
    ASSERT_NE(nullptr, p);
    char *printed = cJSON_PrintUnformatted(p);
    const std::string text = printed;
    cJSON_free(printed);
    EXPECT_EQ(0u, text.find(R"({"cid":"a1b2c3d4e5f6","tcid":"0","uid":0,"t":"pack","i":0,"pack":")")) << text;
    EXPECT_EQ("{}\n", open(p, kHome));
    cJSON_Delete(p);
}

TEST_F(LocalMqttPack, OpensAReceivedPackage) {
    const char *body = R"({"mac":"m","sub":"","mid":"","plaintext":{"cols":["x"],"dat":[2]}})";
    cJSON *p = event_msg_package_aseemble("a1b2c3d4e5f6", 0, "", 0, body);
    char *text = cJSON_PrintUnformatted(p);
    cJSON_Delete(p);

    // The third argument picks the result: 0 returns the whole decrypted body, and 1 returns only
    // its "plaintext" member.
    cJSON *whole = local_mqtt_get_pack_str(text, kRandom, 0);
    ASSERT_NE(nullptr, whole);
    EXPECT_STREQ("m", cJSON_GetObjectItem(whole, "mac")->valuestring);
    cJSON_Delete(whole);
    cJSON *plain = local_mqtt_get_pack_str(text, kRandom, 1);
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(2, cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "dat"), 0)->valueint);
    cJSON_Delete(plain);

    // A null key, a wrong key, text that is not JSON, and a package without a "pack" member each
    // give null.
    EXPECT_EQ(nullptr, local_mqtt_get_pack_str(text, nullptr, 0));
    EXPECT_EQ(nullptr, local_mqtt_get_pack_str(text, kHome, 0)) << "wrong key";
    EXPECT_EQ(nullptr, local_mqtt_get_pack_str("not json", kRandom, 0));
    EXPECT_EQ(nullptr, local_mqtt_get_pack_str(R"({"t":"pack"})", kRandom, 0));
    cJSON_free(text);

    // This body has no "plaintext", so it would still open whole, but mode 1 fails.
    p = event_msg_package_aseemble("a1b2c3d4e5f6", 0, "", 0, R"({"mac":"m"})");
    text = cJSON_PrintUnformatted(p);
    cJSON_Delete(p);
    EXPECT_EQ(nullptr, local_mqtt_get_pack_str(text, kRandom, 1)) << "no plaintext member";
    cJSON_free(text);
}

// The keys a received package is tried with, for the event worker and the
// cloud relay alike: the one its "i" and "cid" name first, then what the
// board's other sealers put under the same labels.
TEST_F(LocalMqttPack, ReceivedPackageKeysFollowTopicSenderAndI) {
    // A host MAC different from the home MAC, and a registered subdevice with its own key, let the
    // expected lists show where each key comes from.
    const char *const kHost = "020000aabb015221";
    const char *const kLight = "02b100000011", *const kLightKey = "L123456789abcdef";
    {
        orvi::MutexLock lk(orvi_dev_info_mutex());
        orvi_field_set(orvi_dev_info.host_mac_str, kHost);
    }
    // The registry is reset before and after, so the light registered here does not leak into
    // other tests.
    product_registry_reset_for_test();
    orvi_subdev_list_t d;
    orvi_field_set(d.mac, kLight);
    orvi_field_set(d.key, kLightKey);
    d.dev_type = DEV_TYPE_TOVRA;
    ASSERT_NE(nullptr, product_add_subdev_to_host(&d));
    // The two topics share the home MAC and the light; only their prefix differs.
    const std::string status = std::string("/jsonStatus/") + kHomeMac + "/" + kLight;
    const std::string fake = std::string("/fakeStatus/") + kHomeMac + "/" + kLight;
    const struct {
        std::string topic;
        const char *cid;
        int i;
        std::string first;
        std::vector<std::string> keys;
    } cases[] = {
        // "i" 2: the lighting statuses' home key, then the sender's own key.
        {status, kLight, 2, kDefault, {kDefault, kHome, kLightKey}},
        {status, "02b1000000ff", 2, kDefault, {kDefault, kHome}},
        {"/hb/x/y", kLight, 2, kDefault, {kDefault, kHome, kLightKey}},
        // "i" 0 from the host MAC: the provisional statuses' home key.
        {fake, kHost, 0, kRandom, {kRandom, kHome}},
        {status, kHost, 0, kRandom, {kRandom, kHome}},
        // Every other label: its own key alone.
        {status, kLight, 0, kLightKey, {kLightKey}},
        {status, kHomeMac, 0, kHome, {kHome}},
        {status, kLight, 1, kDefault, {kDefault}},
        {fake, kHost, 1, kDefault, {kDefault}},
        {status, "", 0, kRandom, {kRandom}},
        // A request follows its target alone.
        {std::string("/jsonRequest/") + kHomeMac + "/" + kLight, kHost, 0, kRandom, {kRandom}},
        {std::string("/jsonRequest/") + kHomeMac + "/" + kLight, kLight, 2, kDefault, {kDefault}},
        // No repeats, nothing that cannot be a key.
        {status, kLight, 2, kHome, {kHome, kLightKey}},
        {fake, kHost, 0, "", {kHome}},
        {fake, kHost, 0, "short", {kHome}},
    };
    // Each result starts with `first` when it can be a key, then adds the extra keys the label
    // allows, skipping repeats: with first kHome, "i" 2 on the status topic gives kHome, kLightKey
    // because kHome is already present.
    for (const auto &c : cases)
        EXPECT_EQ(c.keys, local_mqtt_pack_keys(c.topic.c_str(), c.cid, c.i, c.first))
            << c.topic << " " << c.cid << " i " << c.i << " first " << c.first;

    // A host without a home key yet has no home key to offer.
    {
        // With the home key cleared, it drops out of every extra-key list: the fake topic keeps
        // only kRandom, and "i" 2 keeps kDefault and the light's key.
        orvi::MutexLock lk(orvi_dev_info_mutex());
        orvi_field_set(orvi_dev_info.home_key, "");
    }
    EXPECT_EQ(std::vector<std::string>{kRandom}, local_mqtt_pack_keys(fake.c_str(), kHost, 0, kRandom));
    EXPECT_EQ((std::vector<std::string>{kDefault, kLightKey}),
              local_mqtt_pack_keys(status.c_str(), kLight, 2, kDefault));
    product_registry_reset_for_test();
}

TEST_F(LocalMqttPack, ReceivedPackageOpensWithTheFirstKeyThatYieldsJson) {
    // `sealed` is JSON encrypted with the home key; `not_json` decrypts fine with that key but
    // does not parse, so having the right key is not enough to open it.
    std::string sealed = R"({"t":"dat","mac":"m"})";
    ASSERT_EQ(0, orvi_aes_encrypt(kHome, sealed));
    std::string not_json = "not json";
    ASSERT_EQ(0, orvi_aes_encrypt(kHome, not_json));
    const struct {
        std::string pack;
        std::vector<std::string> keys;
        bool opens;
    } cases[] = {
        {sealed, {kHome}, true},
        {sealed, {kDefault, kRandom, kHome}, true},
        {sealed, {kDefault, kRandom}, false},
        {sealed, {}, false},
        {not_json, {kDefault, kHome}, false},
        {"junk", {kHome}, false},
        {"", {kHome}, false},
    };
    // Keys are tried in order and the first that yields JSON wins; doc can be null, and
    // cJSON_Delete accepts null.
    for (const auto &c : cases) {
        cJSON *doc = local_mqtt_pack_open(c.pack, c.keys);
        EXPECT_EQ(c.opens, doc != nullptr) << c.pack << " with " << c.keys.size() << " keys";
        if (doc) {
            EXPECT_STREQ("m", cJSON_GetObjectItem(doc, "mac")->valuestring);
        }
        cJSON_Delete(doc);
    }
}

// ---- Queueing entry points (the service is not running: messages stay).

class LocalMqttQueue : public ::testing::Test {
  protected:
    // The pending lists are process-wide and no service drains them here, so each test starts and
    // ends with them empty.
    void SetUp() override { local_mqtt_pending_clear(); }
    void TearDown() override { local_mqtt_pending_clear(); }
};

TEST_F(LocalMqttQueue, PublishQueuesACopyOnTheTopicsList) {
    std::string text = R"({"a":1})";
    ASSERT_EQ(0, mqtt_event_publish("/jsonStatus/h/d", text.c_str(), text.size(), 0));
    ASSERT_EQ(0, mqtt_event_publish("/notice/1", text.c_str(), text.size(), 1));
    // The queued payload still reads {"a":1} after the caller's buffer changes, so publish stored
    // its own copy.
    text[2] = 'X';  // the caller's buffer is its own again
    auto st = local_mqtt_pending(LOCAL_PUB_LIST_STATUS);
    auto ctl = local_mqtt_pending(LOCAL_PUB_LIST_CONTROL);
    ASSERT_EQ(1u, st.size());
    ASSERT_EQ(1u, ctl.size());
    EXPECT_EQ("/jsonStatus/h/d", st[0].topic);
    EXPECT_EQ(R"({"a":1})", st[0].payload);
    EXPECT_EQ(0, st[0].isretain);
    EXPECT_EQ("/notice/1", ctl[0].topic);
    EXPECT_EQ(1, ctl[0].isretain);
}

TEST_F(LocalMqttQueue, RefusesWhatCannotBePublished) {
    // A topic of exactly LOCAL_MQTT_TOPIC_MAX characters is accepted, while one more character is
    // refused rather than truncated.
    const std::string longest(LOCAL_MQTT_TOPIC_MAX, 't');
    EXPECT_EQ(-1, mqtt_event_publish("", "x", 1, 0));
    EXPECT_EQ(-1, mqtt_event_publish(nullptr, "x", 1, 0));
    EXPECT_EQ(-1, mqtt_event_publish("a", nullptr, 1, 0));
    EXPECT_EQ(-1, mqtt_event_publish((longest + "t").c_str(), "x", 1, 0)) << "never cut into another topic";
    EXPECT_EQ(-1, delete_mqtt_retain(""));
    EXPECT_TRUE(local_mqtt_pending(LOCAL_PUB_LIST_CONTROL).empty());
    EXPECT_EQ(0, mqtt_event_publish(longest.c_str(), "x", 1, 0));
    // A length beyond the text stops at its end.
    EXPECT_EQ(0, mqtt_event_publish("a", "abc", 100, 0));
    auto ctl = local_mqtt_pending(LOCAL_PUB_LIST_CONTROL);
    ASSERT_EQ(2u, ctl.size());
    EXPECT_EQ("abc", ctl[1].payload);
}

TEST_F(LocalMqttQueue, DeleteRetainQueuesAnEmptyRetainedPayloadBehindTheTopicsValue) {
    // The retained value (7 bytes) and then its deletion both land on the control list, the
    // deletion second, so it is published after the value.
    ASSERT_EQ(0, mqtt_event_publish("devInfoHttp/h/d", "{\"v\":1}", 7, 1));
    ASSERT_EQ(0, delete_mqtt_retain("devInfoHttp/h/d"));
    auto ctl = local_mqtt_pending(LOCAL_PUB_LIST_CONTROL);
    ASSERT_EQ(2u, ctl.size());
    EXPECT_EQ("devInfoHttp/h/d", ctl[1].topic);
    EXPECT_EQ("", ctl[1].payload);
    EXPECT_EQ(1, ctl[1].isretain);
}

TEST_F(LocalMqttQueue, FullListSaysWhatItDrops) {
    identity_test::LogCapture cap;
    // LOCAL_PUB_STATUS_MAX + 5 pushes onto a full-sized list evict the five oldest ("0" to "4"),
    // leaving "5" at the head; length 8 reaches past the short strings, which stop at their
    // terminator.
    for (int i = 0; i < LOCAL_PUB_STATUS_MAX + 5; ++i)
        mqtt_event_publish("/jsonStatus/h/d", std::to_string(i).c_str(), 8, 0);
    mqtt_event_publish("/host", "c", 1, 0);
    std::string log = cap.text();
    EXPECT_EQ(static_cast<size_t>(LOCAL_PUB_STATUS_MAX), local_mqtt_pending(LOCAL_PUB_LIST_STATUS).size());
    EXPECT_EQ("5", local_mqtt_pending(LOCAL_PUB_LIST_STATUS)[0].payload);
    // The text expects a capacity of 2000, which LOCAL_PUB_STATUS_MAX must equal.
    EXPECT_NE(std::string::npos, log.find("status list full (2000): dropped the oldest status message"))
        << log;
    // Filling the status list leaves the control list alone: its one message is kept.
    EXPECT_EQ(1u, local_mqtt_pending(LOCAL_PUB_LIST_CONTROL).size());
}

// ---- Clients against a private broker.

struct Received {
    // Collects messages delivered on the client's callback thread; every add notifies, so wait
    // re-checks its predicate against everything received so far.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> got;

    void add(const char *topic, const char *payload) {
        std::lock_guard<std::mutex> lk(m);
        got.emplace_back(topic, payload);
        cv.notify_all();
    }
    // Waits until `pred` holds over what arrived (10 s at most).
    template <class Pred>
    bool wait(Pred pred, int ms = 10000) {
        std::unique_lock<std::mutex> lk(m);
        // wait_for with a predicate survives spurious wakeups and returns false if the predicate
        // still fails when the time runs out.
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(got); });
    }
    bool has(const std::string &topic, const std::string &payload) {
        return wait([&](const auto &g) {
            return std::find(g.begin(), g.end(), std::make_pair(topic, payload)) != g.end();
        });
    }
    std::vector<std::pair<std::string, std::string>> copy() {
        std::lock_guard<std::mutex> lk(m);
        return got;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m);
        got.clear();
    }
};

// Callbacks receive only a topic and a payload, with no user data, so each subscription's
// collector has to be a global.
Received g_first, g_second_wild, g_second_exact, g_probe;
void first_cb(const char *t, const char *p) {
    g_first.add(t, p);
}
void second_wild_cb(const char *t, const char *p) {
    g_second_wild.add(t, p);
}
void second_exact_cb(const char *t, const char *p) {
    g_second_exact.add(t, p);
}
void probe_cb(const char *t, const char *p) {
    g_probe.add(t, p);
}

class LocalMqttBroker : public ::testing::Test {
  protected:
    // One broker and one running service serve the whole suite; if mosquitto is missing or will
    // not start, setup stops early and each test's SetUp skips or fails. The params file is
    // written before local_mqtt_service is called.
    static void SetUpTestSuite() {
        broker_ = new PrivateBroker;
        root_ = new ScratchRoot;
        root_->write(ORVI_PARAMS_FILE,
                     R"({"mqttUser":"unit","mqttPsw":"secret","randomkey":"R123456789abcdef"})");
        if (!broker_->available() || !broker_->start()) return;
        orvi_log_level_set(ORVI_LOG_WARN);
        local_mqtt_set_server_uri(broker_->uri().c_str());
        local_mqtt_set_pub_prefix("UnitPub");
        local_mqtt_pending_clear();
        local_mqtt_service();
    }
    // The service shuts down first, then the URI and prefix are reset, and the broker is deleted
    // last, after its clients have stopped.
    static void TearDownTestSuite() {
        local_mqtt_shutdown();
        local_mqtt_set_server_uri(nullptr);
        local_mqtt_set_pub_prefix(nullptr);
        orvi_log_level_set(ORVI_LOG_INFO);
        delete broker_;
        delete root_;
    }
    void SetUp() override {
        if (!broker_->available()) GTEST_SKIP() << "no mosquitto on this machine";
        // Checking running() also catches a broker that died during an earlier test, and the
        // failure prints the broker's log.
        ASSERT_TRUE(broker_->running()) << broker_->log();
    }
    static int publish(const std::string &topic, const std::string &payload, int retain = 0) {
        return mqtt_event_publish(topic.c_str(), payload.c_str(), payload.size(), retain);
    }
    static PrivateBroker *broker_;
    static ScratchRoot *root_;
};
PrivateBroker *LocalMqttBroker::broker_ = nullptr;
ScratchRoot *LocalMqttBroker::root_ = nullptr;

// The search resumes one character past each hit, so overlapping occurrences are counted too.
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(LocalMqttBroker, SecondSubscriptionOfANameReusesItsClient) {
    const char *first[] = {"mc/a"};
    const char *second[] = {"mc/b", "mc/c/#"};
    // Earlier tests may have left subscribers, so the count is compared relative to its starting
    // value.
    const int before = local_mqtt_subscriber_count();
    // Each call returns how many topics it subscribed: 1, then 2.
    ASSERT_EQ(1, local_sub_topic_3("master_control", first, 1, first_cb));
    ASSERT_EQ(2, local_sub_topic_3("master_control", second, 2, first_cb));
    EXPECT_EQ(before + 1, local_mqtt_subscriber_count());
    // The broker logs a single connection under this name, so the second call added its topics to
    // the existing client instead of connecting again.
    EXPECT_EQ(1u, count_of(broker_->log(), " as master_control "));

    ASSERT_EQ(0, publish("mc/a", "1"));
    ASSERT_EQ(0, publish("mc/b", "2"));
    ASSERT_EQ(0, publish("mc/c/d", "3"));
    EXPECT_TRUE(g_first.has("mc/a", "1"));
    EXPECT_TRUE(g_first.has("mc/b", "2"));
    EXPECT_TRUE(g_first.has("mc/c/d", "3"));
}

TEST_F(LocalMqttBroker, SecondKindMapsWildcardAndExactTopics) {
    ASSERT_EQ(0, mqtt_local_event_subscribe("scene_client", "scene/set/#", second_wild_cb));
    ASSERT_EQ(0, mqtt_local_event_subscribe("scene_client", "scene/set", second_exact_cb));
    // The same mapping twice must not deliver twice.
    ASSERT_EQ(0, mqtt_local_event_subscribe("scene_client", "scene/set", second_exact_cb));
    ASSERT_EQ(0, publish("scene/set/0a1b", "w"));
    ASSERT_EQ(0, publish("scene/set", "e"));
    // "scene/sets" matches neither filter; each expected message is waited for separately because
    // different topics may travel through different publishers.
    ASSERT_EQ(0, publish("scene/sets", "no"));
    ASSERT_EQ(0, publish("scene/set/end", "end"));
    ASSERT_TRUE(g_second_wild.has("scene/set/end", "end"));
    ASSERT_TRUE(g_second_exact.has("scene/set", "e"));
    ASSERT_TRUE(g_second_wild.has("scene/set/0a1b", "w"));
    // Draining the outbound lists first means no late message arrives after the copies below.
    local_mqtt_flush(5000);
    // Two topics: their messages may take different publishers, in any order.
    auto wild = g_second_wild.copy();
    std::sort(wild.begin(), wild.end());
    EXPECT_EQ(
        (std::vector<std::pair<std::string, std::string>>{{"scene/set/0a1b", "w"}, {"scene/set/end", "end"}}),
        wild);
    // The exact callback received only "e": mapping it twice did not deliver twice, and
    // wildcard-only topics never reached it.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"scene/set", "e"}}), g_second_exact.copy());
}

// Many messages on one topic, of equal and of varying lengths, through all
// ten publishers: they arrive in the order they were queued.
TEST_F(LocalMqttBroker, OneTopicArrivesInOrderThroughThePool) {
    const char *topics[] = {"order/#"};
    ASSERT_EQ(1, local_sub_topic_3("order_sub", topics, 1, probe_cb));
    // Cleared after subscribing, so only this test's messages are counted.
    g_probe.clear();
    const int n = 300;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(0, publish(i % 2 ? "order/a" : "order/b",
                             std::to_string(i) + std::string(i % 7 < 3 ? 0 : 5, ' ')));
    ASSERT_TRUE(g_probe.wait([&](const auto &g) { return g.size() >= static_cast<size_t>(n); }));
    // Order is promised only within a topic, so each topic is tracked separately.
    int last_a = -1, last_b = -1;
    for (const auto &m : g_probe.copy()) {
        int v = std::stoi(m.second);
        int &last = m.first == "order/a" ? last_a : last_b;
        EXPECT_GT(v, last) << m.first;
        last = v;
    }
}

// A retained value, its deletion and a newer value, queued back to back on
// many topics: the broker keeps what was queued last.
TEST_F(LocalMqttBroker, RetainedDeletionIsNeverOvertaken) {
    // On every topic, "old" is followed by its deletion; odd topics then get a new value. So even
    // topics should keep no retained value, and odd ones should keep "newN".
    for (int t = 0; t < 20; ++t) {
        std::string topic = "ret/" + std::to_string(t);
        publish(topic, "old", 1);
        delete_mqtt_retain(topic.c_str());
        if (t % 2) publish(topic, "new" + std::to_string(t), 1);
    }
    // "retz/end" does not match "ret/#", so it gets its own filter; the test waits for its arrival
    // as the sign that the retained values have been delivered.
    publish("retz/end", "end", 1);
    ASSERT_EQ(0, local_mqtt_flush(20000));
    g_probe.clear();
    const char *topics[] = {"ret/#", "retz/end"};
    // Subscribing only after a successful flush means the probe sees only what the broker
    // retained.
    ASSERT_EQ(2, local_sub_topic_3("retained_probe", topics, 2, probe_cb));
    ASSERT_TRUE(g_probe.has("retz/end", "end"));
    auto got = g_probe.copy();
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::string, std::string>> want;
    for (int t = 1; t < 20; t += 2)
        want.emplace_back("ret/" + std::to_string(t), "new" + std::to_string(t));
    want.emplace_back("retz/end", "end");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
}

// The broker crashes and comes back: both kinds of subscriber are subscribed
// again and receive, the publishers deliver what waited meanwhile, in order,
// and no client is left fighting another over its id.
TEST_F(LocalMqttBroker, EverySubscriberReceivesAgainAfterABrokerCrash) {
    const char *topics[] = {"crash/#"};
    ASSERT_EQ(1, local_sub_topic_3("crash_sub", topics, 1, first_cb));
    ASSERT_EQ(0, mqtt_local_event_subscribe("crash_client", "crash/#", second_wild_cb));
    ASSERT_EQ(0, publish("crash/x", "before"));
    ASSERT_TRUE(g_first.has("crash/x", "before"));
    ASSERT_TRUE(g_second_wild.has("crash/x", "before"));

    // The 50 messages published while the broker is down stay in the outbound lists until the
    // broker comes back.
    broker_->kill();
    for (int i = 0; i < 50; ++i)
        publish("crash/queued", std::to_string(i));
    ASSERT_TRUE(broker_->start());
    // Published again and again until the subscribers are back (they
    // reconnect on their own schedule).
    auto after = [](const auto &g) {
        return std::find(g.begin(), g.end(),
                         std::make_pair(std::string("crash/after"), std::string("after"))) != g.end();
    };
    bool back = false;
    // At most 120 rounds of two 125 ms waits, about 30 s in all.
    for (int i = 0; i < 120 && !back; ++i) {
        publish("crash/after", "after");
        back = g_first.wait(after, 125) && g_second_wild.wait(after, 125);
    }
    ASSERT_TRUE(back) << broker_->log();
    int last = -1;
    // Only "crash/queued" messages are checked, and only that their numbers rise; the test does
    // not require all 50 of them to arrive.
    for (const auto &m : g_first.copy()) {
        if (m.first != "crash/queued") continue;
        EXPECT_GT(std::stoi(m.second), last);
        last = std::stoi(m.second);
    }
    // One connection per id since the restart: nobody is knocked off.
    std::string log = broker_->log();
    // mosquitto logs this line when a client connects with an id already in use.
    EXPECT_EQ(std::string::npos, log.find("already connected, closing old connection")) << log;
}


// The transport speaks MQTT 3.1.1 (level 4) to the board's broker and never
// falls back to an older protocol when the broker refuses it.
TEST(LocalMqttProtocol, ABrokerThatRefusesMqtt311IsNeverOfferedAnOlderProtocol) {
    // OldBroker records the protocol level of each connection attempt; a pool of 2 keeps the
    // number of clients small.
    OldBroker old;
    ScratchRoot root;
    root.write(ORVI_PARAMS_FILE, R"({"mqttUser":"unit","mqttPsw":"secret","randomkey":"R123456789abcdef"})");
    orvi_log_level_set(ORVI_LOG_WARN);
    local_mqtt_set_server_uri(("tcp://127.0.0.1:" + std::to_string(old.port())).c_str());
    local_mqtt_set_pub_prefix("UnitPub");
    local_mqtt_set_pool_size(2);
    local_mqtt_service();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for at least two attempts, or 20 s, so refused attempts have a chance to retry.
    while (old.levels().size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The service is stopped and the globals restored before any assertion, so a failure does not
    // leave the service running against OldBroker.
    local_mqtt_shutdown();
    local_mqtt_set_server_uri(nullptr);
    local_mqtt_set_pub_prefix(nullptr);
    local_mqtt_set_pool_size(LOCAL_PUB_POOL_SIZE);
    orvi_log_level_set(ORVI_LOG_INFO);
    const std::vector<int> levels = old.levels();
    ASSERT_GE(levels.size(), 2u);
    // Every recorded attempt must be level 4; any fallback would show up as a lower level.
    for (int level : levels) EXPECT_EQ(4, level);
}

}  // namespace
