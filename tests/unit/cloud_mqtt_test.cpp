// The cloud MQTT link: its publish queues, the dispatch exchange (reply
// parsing, field bounds, a live exchange against a scripted server), the
// receive side (requests, time, relays), the status re-keying, and the
// client against a private broker (session rules, subscriptions that survive
// a broker that lost them, link state on loss, oversized payloads).
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cJSON.h"
#include "cloud_mqtt_parts.h"
#include "local_mqtt.h"
#include "loopback.h"
#include "orvi_aes.h"
#include "orvi_field.h"
#include "orvi_log.h"
#include "orvi_product.h"
#include "orvi_testing.h"
#include "orvi_transport.h"
#include "old_broker.h"
#include "private_broker.h"
#include "product_subdev.h"
#include "scratch_root.h"

namespace {

// The identity and keys below are fixed inputs for every test; seal, open_with and package use
// them only as opaque key text for the library's own encryption.
constexpr const char *kHomeMac = "HOMEVB00000000A1";
constexpr const char *kHostMac = "020000aabb015221";
constexpr const char *kHomeKey = "homevbkey0000001";
constexpr const char *kRandomKey = "R123456789abcdef";
constexpr const char *kDefaultKey = "Ov3hK8qT1zR6wN2d";

// Polls the predicate every 20 ms until the deadline, ten seconds by default, then checks it once
// more, so a condition that turns true just as time runs out still counts as met.
bool eventually(const std::function<bool()> &pred, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Encrypts in place with the given key; a failed encryption is recorded as a test failure, but the
// text is still returned so the caller's comparison runs and fails too.
std::string seal(const char *key, std::string text) {
    EXPECT_EQ(0, orvi_aes_encrypt(key, text));
    return text;
}

// Decrypts with the given key. A failed decryption gives a marker string that no expected value
// equals, so the test shows a mismatch instead of crashing. Trailing newlines and zero bytes are
// then dropped, so the result can be compared with plain JSON text.
std::string open_with(const char *key, std::string text) {
    if (orvi_aes_decrypt(key, text) != 0) return "(undecryptable)";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

// Reads one top-level member of a JSON text: a string member gives its text, a numeric one its
// integer value in decimal (so "i":0 gives "0"), and a missing member or unparseable text gives
// "(none)". The parsed tree is freed before returning.
std::string member(const std::string &json, const char *name) {
    cJSON *j = cJSON_Parse(json.c_str());
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(j, name);
    std::string out = cJSON_IsString(m) ? m->valuestring : (m ? std::to_string(m->valueint) : "(none)");
    cJSON_Delete(j);
    return out;
}

// ---- Publish queues.

mqtt_pub_msg_t pub(const std::string &topic, const std::string &payload) {
    // Only topic and payload are set; QoS and retain keep the struct's defaults, because the queue
    // tests look only at order and replacement.
    mqtt_pub_msg_t m;
    m.topic = topic;
    m.payload = payload;
    return m;
}

// A status is a jsonStatus topic with a device segment after the home, whatever home that is, so
// the last case counts too. The host's own home-level status, a truncated topic and a response are
// control traffic.
TEST(CloudPubQueues, SubdeviceStatusesAreTheStatusQueueTheHostsOwnIsControl) {
    const struct {
        const char *topic;
        bool status;
    } cases[] = {
        {"jsonStatus/HOMEVB00000000A1/a1b2c3d4e5f6", true},
        {"jsonStatus/HOMEVB00000000A1/020000aabb015221", true},
        {"jsonStatus/HOMEVB00000000A1", false},
        {"jsonStatus/HOMEVB", false},
        {"response/HOMEVB00000000A1", false},
        {"jsonStatus/OTHERHOME0000000/a1", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.status, cloud_pub_queues::is_status(c.topic, kHomeMac)) << c.topic;
}

// The control queue drains first, in push order (r1, then own). The second status for topic a
// drops a1 and queues a2 behind b1, so statuses leave in order of each topic's latest arrival: b1,
// then a2.
TEST(CloudPubQueues, LatestStatusPerTopicWaitsAndControlGoesFirst) {
    cloud_pub_queues q;
    q.push(pub("jsonStatus/HOMEVB00000000A1/aaaaaaaaaaaa", "a1"), kHomeMac);
    q.push(pub("jsonStatus/HOMEVB00000000A1/bbbbbbbbbbbb", "b1"), kHomeMac);
    q.push(pub("jsonStatus/HOMEVB00000000A1/aaaaaaaaaaaa", "a2"), kHomeMac);
    q.push(pub("response/HOMEVB00000000A1", "r1"), kHomeMac);
    q.push(pub("jsonStatus/HOMEVB00000000A1", "own"), kHomeMac);
    std::vector<std::string> order;
    // take returns false once both queues are empty, which ends the loop.
    for (mqtt_pub_msg_t m; q.take(m);) order.push_back(m.payload);
    EXPECT_EQ((std::vector<std::string>{"r1", "own", "b1", "a2"}), order);
}

// Fills the status queue with CLOUD_STATUS_QUEUE_MAX distinct topics, then pushes one more new
// topic. The newest waiting entry gives way to it, so with a limit of N the queue holds s0 to
// s(N-2) followed by "new".
TEST(CloudPubQueues, FullStatusQueueDropsItsNewestForANewTopic) {
    cloud_pub_queues q;
    for (int k = 0; k < CLOUD_STATUS_QUEUE_MAX; ++k)
        q.push(pub("jsonStatus/HOMEVB00000000A1/" + std::to_string(k), "s" + std::to_string(k)), kHomeMac);
    q.push(pub("jsonStatus/HOMEVB00000000A1/new", "new"), kHomeMac);
    // The size stays at the limit, the oldest entry is untouched, and the entry just before the
    // tail is s(N-2), which proves s(N-1) was the one dropped.
    ASSERT_EQ(static_cast<size_t>(CLOUD_STATUS_QUEUE_MAX), q.size(CLOUD_PUB_STATUS));
    auto st = q.pending(CLOUD_PUB_STATUS);
    EXPECT_EQ("s0", st.front().payload);
    EXPECT_EQ("new", st.back().payload);
    EXPECT_EQ("s" + std::to_string(CLOUD_STATUS_QUEUE_MAX - 2), st[st.size() - 2].payload);
    // A newer status of a waiting topic replaces it even when the queue is full.
    q.push(pub("jsonStatus/HOMEVB00000000A1/0", "s0b"), kHomeMac);
    EXPECT_EQ(static_cast<size_t>(CLOUD_STATUS_QUEUE_MAX), q.size(CLOUD_PUB_STATUS));
    // Replacing topic 0 removes s0 from the front and appends s0b at the back, so s1 is now the
    // oldest waiting status.
    EXPECT_EQ("s1", q.pending(CLOUD_PUB_STATUS).front().payload);
}

// QoS is clamped into 0..2 (5 becomes 2, -1 becomes 0) and retain is 0 or 1 (2 becomes 0). The
// payload ends at the given length or at the first zero byte, whichever comes first. A zero
// length, a null payload, or a null, empty or over-long topic is refused with -1.
TEST(CloudPubQueues, RecordClampsQosRetainAndRefusesWhatCannotGo) {
    const std::string long_topic(CLOUD_TOPIC_MAX + 1, 't');
    const struct {
        const char *topic;
        int qos, retain;
        const char *payload;
        size_t length;
        int rc, want_qos, want_retain;
        const char *want_payload;
    } cases[] = {
        {"response/x", 5, 2, "abc", 3, 0, 2, 0, "abc"},
        {"response/x", -1, 1, "abc", 3, 0, 0, 1, "abc"},
        {"response/x", 1, 0, "ab\0cd", 5, 0, 1, 0, "ab"},
        {"response/x", 1, 0, "abcdef", 3, 0, 1, 0, "abc"},
        {"response/x", 1, 0, "abc", 0, -1, 0, 0, ""},
        {"response/x", 1, 0, nullptr, 3, -1, 0, 0, ""},
        {nullptr, 1, 0, "abc", 3, -1, 0, 0, ""},
        {"", 1, 0, "abc", 3, -1, 0, 0, ""},
        {long_topic.c_str(), 1, 0, "abc", 3, -1, 0, 0, ""},
    };
    for (const auto &c : cases) {
        mqtt_pub_msg_t m;
        // A refused record is not checked further; only the return code matters for those rows.
        ASSERT_EQ(c.rc, cloud_pub_msg_make(c.topic, c.qos, c.retain, c.payload, c.length, &m))
            << (c.topic ? c.topic : "(null)") << " " << c.length;
        if (c.rc != 0) continue;
        EXPECT_EQ(c.want_qos, m.qos);
        EXPECT_EQ(c.want_retain, m.retain_flag);
        EXPECT_EQ(c.want_payload, m.payload);
    }
}

// Messages are taken, more are queued, and some of the taken ones are handed back. In the first
// row r1 and r2 return ahead of r3, and a1 and b1 ahead of c1, in the order they were first taken,
// even though they are handed back as b1, r2, a1, r1.
TEST(CloudPubQueues, UndeliveredMessagesGoBackAheadOfLaterOnesUnlessANewerStatusWaits) {
    const std::string a = "jsonStatus/HOMEVB00000000A1/aaaaaaaaaaaa", b = "jsonStatus/HOMEVB00000000A1/bbbbbbbbbbbb",
                      c = "jsonStatus/HOMEVB00000000A1/cccccccccccc", r = "response/HOMEVB00000000A1";
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> before;  // queued, then all taken
        std::vector<std::pair<std::string, std::string>> after;   // queued while they were out
        std::vector<std::string> back;                            // payloads handed back, in any order
        std::vector<std::string> order;                           // what is sent next
    } cases[] = {
        {"back at the front, in their order", {{a, "a1"}, {b, "b1"}, {r, "r1"}, {r, "r2"}}, {{c, "c1"}, {r, "r3"}},
         {"b1", "r2", "a1", "r1"}, {"r1", "r2", "r3", "a1", "b1", "c1"}},
        {"a newer status of the topic waits: the older is dropped", {{a, "a1"}, {b, "b1"}}, {{a, "a2"}},
         {"a1", "b1"}, {"b1", "a2"}},
        {"two of one topic come back: only the newer stays", {{a, "a1"}, {b, "b1"}, {a, "a2"}}, {},
         {"a2", "b1", "a1"}, {"b1", "a2"}},
        {"nothing comes back", {{a, "a1"}}, {{b, "b1"}}, {}, {"b1"}},
    };
    // Each row uses a fresh queue, so nothing carries over between rows.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        cloud_pub_queues q;
        for (const auto &m : k.before) q.push(pub(m.first, m.second), kHomeMac);
        std::vector<mqtt_pub_msg_t> out;
        for (mqtt_pub_msg_t m; q.take(m);) out.push_back(m);
        for (const auto &m : k.after) q.push(pub(m.first, m.second), kHomeMac);
        std::vector<mqtt_pub_msg_t> back;
        // Payloads are matched against the messages actually taken. In the third row a2 had
        // already replaced a1 at push time, so a1 was never taken, matches nothing, and is not
        // handed back.
        for (const std::string &p : k.back)
            for (const mqtt_pub_msg_t &m : out)
                if (m.payload == p) back.push_back(m);
        // A returned status whose topic already has a newer one waiting is dropped, as a1 is in
        // the second row when a2 waits.
        q.requeue(back, kHomeMac);
        std::vector<std::string> order;
        for (mqtt_pub_msg_t m; q.take(m);) order.push_back(m.payload);
        EXPECT_EQ(k.order, order);
    }
}

// Passes take a set of topics still unacknowledged. A status whose topic is in that set stays
// queued, while control messages go out even when their own topic is busy.
TEST(CloudPubQueues, AStatusWaitsWhileOneOfItsTopicIsUnacknowledged) {
    const std::string a = "jsonStatus/HOMEVB00000000A1/aaaaaaaaaaaa", b = "jsonStatus/HOMEVB00000000A1/bbbbbbbbbbbb";
    cloud_pub_queues q;
    q.push(pub(a, "a2"), kHomeMac);
    q.push(pub(b, "b1"), kHomeMac);
    q.push(pub("response/HOMEVB00000000A1", "r1"), kHomeMac);
    const std::set<std::string> busy = {a, "response/HOMEVB00000000A1"};
    std::vector<std::string> order;
    // With a and the response topic busy, r1 and b1 leave and a2 stays behind.
    for (mqtt_pub_msg_t m; q.take(m, busy);) order.push_back(m.payload);
    // Control messages never wait; a's status waits for its topic.
    EXPECT_EQ((std::vector<std::string>{"r1", "b1"}), order);
    // The newer status for a replaces the waiting a2 instead of adding a second entry, so one
    // status remains and an empty busy set releases a3.
    q.push(pub(a, "a3"), kHomeMac);
    EXPECT_EQ(1u, q.size(CLOUD_PUB_STATUS)) << "the later status of a replaces the waiting one";
    mqtt_pub_msg_t m;
    ASSERT_TRUE(q.take(m, {}));
    EXPECT_EQ("a3", m.payload);
}

// A status taken earlier is handed back while the queue is already full. It goes to the front as
// the oldest entry, and the newest waiting entry s(N-1) is dropped, so the size never goes past
// the limit and the tail becomes s(N-2).
TEST(CloudPubQueues, AFullStatusQueueStaysBoundedWhenSendsComeBack) {
    cloud_pub_queues q;
    q.push(pub("jsonStatus/HOMEVB00000000A1/back", "back"), kHomeMac);
    mqtt_pub_msg_t out;
    ASSERT_TRUE(q.take(out));
    for (int k = 0; k < CLOUD_STATUS_QUEUE_MAX; ++k)
        q.push(pub("jsonStatus/HOMEVB00000000A1/" + std::to_string(k), "s" + std::to_string(k)), kHomeMac);
    q.requeue({out}, kHomeMac);
    ASSERT_EQ(static_cast<size_t>(CLOUD_STATUS_QUEUE_MAX), q.size(CLOUD_PUB_STATUS));
    const auto st = q.pending(CLOUD_PUB_STATUS);
    EXPECT_EQ("back", st.front().payload);
    EXPECT_EQ("s" + std::to_string(CLOUD_STATUS_QUEUE_MAX - 2), st.back().payload);
}

// The publisher looks at its window, then waits for a completion: one that
// came in between must end the wait, not leave the window idle for the
// wait's whole bound. A wait with nothing new runs to its bound.
TEST(CloudPubQueues, APokeBetweenTheLookAndTheWaitEndsTheWait) {
    cloud_pub_queues q;
    // The counter is read before the poke, as the publisher reads it before looking at its window.
    // wait_poke then returns at once because the count has already moved past the value it was
    // given.
    const uint64_t seen = q.pokes();
    q.poke();  // the completion, before the publisher waits
    const auto t0 = std::chrono::steady_clock::now();
    q.wait_poke(seen, 60000);
    // The 30 s check sits far below the 60 s bound, so only a missed poke can fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the poke was missed";

    // Second half: the poke comes from another thread and may land before or after the wait
    // starts. Either way the wait must end, and the counter moves by exactly one.
    const uint64_t now_seen = q.pokes();
    std::thread poker([&] { q.poke(); });
    q.wait_poke(now_seen, 60000);
    poker.join();
    EXPECT_EQ(now_seen + 1, q.pokes());
}

// ---- Reconnection pacing.

TEST(CloudBackoff, WaitsStayInTheirWindowsAndNeverPassTheCap) {
    const struct {
        unsigned failures, lo, hi;
    } cases[] = {{0, 500, 9000}, {1, 8000, 9000}, {2, 12000, 13500}, {3, 18000, 20250}, {4, 26667, 30000},
                 {40, 26667, 30000}};
    // A fixed seed makes the 2000 draws for each row repeatable from run to run.
    cloud_backoff b(12345);
    for (const auto &c : cases) {
        // The lowest and highest of 2000 draws stand for the window the draws really cover.
        unsigned lo = ~0u, hi = 0;
        for (int k = 0; k < 2000; ++k) {
            const unsigned ms = b.next_ms(c.failures);
            lo = std::min(lo, ms);
            hi = std::max(hi, ms);
        }
        EXPECT_GE(lo, c.lo) << c.failures;
        EXPECT_LE(hi, c.hi) << c.failures;
        EXPECT_LE(hi, CLOUD_BACKOFF_CAP_MS);
        // Drawn over the window, not pinned to one end of it.
        EXPECT_GT(hi - lo, (c.hi - c.lo) / 2) << c.failures;
        // From two failures on, every draw must be above 9000, the top of the one-failure window;
        // for zero and one failure the floor is just above zero.
        EXPECT_GT(lo, c.failures > 1 ? cases[1].hi : 0u) << "grows with each failure";
    }
}

// The seed depends on the host identifier, and two seeds for the same identifier also differ, so
// the seed cannot come from the identifier alone.
TEST(CloudBackoff, HostsOfOneFleetDrawTheirOwnWaits) {
    // Two hosts started in the same second, and the same host started twice.
    const uint64_t s1 = cloud_backoff_seed("020000aabb015221"), s2 = cloud_backoff_seed("020000aabb015222"),
                   s1again = cloud_backoff_seed("020000aabb015221");
    EXPECT_NE(s1, s2);
    EXPECT_NE(s1, s1again);
    cloud_backoff a(s1), b(s2);
    int same = 0;
    // Counts equal draws among 20 pairs; up to two coincidences are allowed as chance.
    for (int k = 0; k < 20; ++k) same += a.next_ms(0) == b.next_ms(0);
    EXPECT_LT(same, 3);
}

// A fleet of homes that lose their broker together: the attempts the broker
// sees once it is back, per second, and when each home is back (within 9 s
// after a short outage, a second left to connect). A connection attempt
// while the broker is down is refused at once.
TEST(CloudBackoff, AFleetComesBackSpreadAndSoon) {
    constexpr int kHomes = 50;
    for (unsigned down_ms : {0u, 2000u, 5000u, 15000u, 60000u}) {
        for (uint64_t fleet = 1; fleet <= 20; ++fleet) {
            // One bucket per second of return time. Return times are asserted to stay within the
            // cap, so an index of at most cap/1000 always fits in the vector.
            std::vector<int> per_second(CLOUD_BACKOFF_CAP_MS / 1000 + 1, 0);
            unsigned latest_back = 0;
            for (int h = 0; h < kHomes; ++h) {
                // A distinct seed per home and per fleet, so the 20 fleets give 20 different sets
                // of draws.
                cloud_backoff b(fleet * 1000003u + static_cast<uint64_t>(h) * 7919u);
                // t is when each attempt happens. Every attempt before down_ms is refused at once
                // and adds the next wait with one more failure, so t - down_ms is how long after
                // the broker's return the home gets back. For example, with no outage the first
                // draw of 500 to 9000 ms is already the answer.
                unsigned t = b.next_ms(0), failures = 0;
                while (t < down_ms) t += b.next_ms(++failures);
                latest_back = std::max(latest_back, t - down_ms);
                per_second[(t - down_ms) / 1000]++;
            }
            const int peak = *std::max_element(per_second.begin(), per_second.end());
            // No second may see more than a third of the 50 homes, which is 16 attempts.
            EXPECT_LE(peak, kHomes / 3) << "down " << down_ms << " ms, fleet " << fleet;
            // After outages of up to 5 s, every home must be back within 9 s of the broker's
            // return.
            if (down_ms <= 5000) {
                EXPECT_LE(latest_back, 9000u) << "down " << down_ms << " ms, fleet " << fleet;
            }
            EXPECT_LE(latest_back, CLOUD_BACKOFF_CAP_MS) << "down " << down_ms << " ms, fleet " << fleet;
        }
    }
}

// ---- Dispatch.

std::string dis_reply(const std::string &inner) {
    return "{\"pack\":\"" + seal(kDefaultKey, inner) + "\"}";
}

TEST(CloudDispatch, RequestLineIsOneJsonLine) {
    // The request is one JSON line ending in a newline, with the two flags written as plain
    // integers.
    EXPECT_EQ("{\"t\":\"dis\",\"mac\":\"HOMEVB00000000A1\",\"needMqtt\":1,\"nlu\":1}\n",
              cloud_dis_request(kHomeMac, 1, 1));
}

TEST(CloudDispatch, ReplyIsOpenedOrRefusedWhole) {
    const std::string good =
        R"({"mqttInfo":{"host":"192.0.2.1","port":1884,"username":"cloud","password":"pw"},"nluInfo":{"nluHost":"nlu.example","nluPort":9000}})";
    cloud_dis_info_t d;
    // A complete reply fills all six fields, including the optional nluInfo block.
    ASSERT_EQ(0, cloud_dis_reply_parse(dis_reply(good), kDefaultKey, &d));
    EXPECT_EQ("192.0.2.1", d.broker_host);
    EXPECT_EQ(1884, d.broker_port);
    EXPECT_EQ("cloud", d.username);
    EXPECT_EQ("pw", d.password);
    EXPECT_EQ("nlu.example", d.nlu_host);
    EXPECT_EQ(9000, d.nlu_port);

    // Each entry fails for one reason: empty text, not JSON, a non-string pack, a pack that does
    // not decode, the wrong key, inner text that is not JSON, a port of 0 or 65536, a fractional
    // or quoted port, an empty host, a missing username, or no mqttInfo at all.
    const std::string bad[] = {
        "",
        "garbage",
        R"({"pack":12})",
        R"({"pack":"not base64 at all"})",
        "{\"pack\":\"" + seal("otherkey00000000", good) + "\"}",
        dis_reply("not json"),
        dis_reply(R"({"mqttInfo":{"host":"h","port":0,"username":"u","password":"p"}})"),
        dis_reply(R"({"mqttInfo":{"host":"h","port":65536,"username":"u","password":"p"}})"),
        dis_reply(R"({"mqttInfo":{"host":"h","port":1.5,"username":"u","password":"p"}})"),
        dis_reply(R"({"mqttInfo":{"host":"h","port":"1883","username":"u","password":"p"}})"),
        dis_reply(R"({"mqttInfo":{"host":"","port":1883,"username":"u","password":"p"}})"),
        dis_reply(R"({"mqttInfo":{"host":"h","port":1883,"password":"p"}})"),
        dis_reply(R"({"nluInfo":{}})"),
    };
    // The same output struct is reused after a success, so each refusal is checked on its own
    // return code.
    for (const auto &r : bad)
        EXPECT_EQ(-1, cloud_dis_reply_parse(r, kDefaultKey, &d)) << r;
}

TEST(CloudDispatch, BrokerFieldsFitOrAreRefused) {
    cloud_dis_info_t d;
    // 30-character credentials and the largest port, together with the widest dotted address, make
    // the longest strings that must still be accepted.
    d.broker_port = 65535;
    d.username = std::string(30, 'u');
    d.password = std::string(30, 'p');
    MQTT_Info_t info{};
    ASSERT_EQ(0, cloud_mqtt_info_fill("255.255.255.255", d, &info));
    EXPECT_STREQ("tcp://255.255.255.255:65535", info.host);
    EXPECT_STREQ("65535", info.port);
    EXPECT_EQ(d.username, info.username);

    // A snapshot of the last good fill. memcmp then proves that a refused fill writes nothing into
    // the struct, not even a partial field.
    MQTT_Info_t kept = info;
    for (auto spoil : std::vector<std::function<void(cloud_dis_info_t &)>>{
             [](cloud_dis_info_t &x) { x.username.push_back('u'); },
             [](cloud_dis_info_t &x) { x.password.push_back('p'); },
             [](cloud_dis_info_t &x) { x.broker_port = 0; },
             [](cloud_dis_info_t &x) { x.broker_port = 70000; },
         }) {
        cloud_dis_info_t bad = d;
        spoil(bad);
        EXPECT_EQ(-1, cloud_mqtt_info_fill("255.255.255.255", bad, &info));
        EXPECT_EQ(0, memcmp(&kept, &info, sizeof info)) << "a refused fill leaves the fields alone";
    }
}

// A one-connection dispatch server on the loopback: reads the request line,
// then plays `answer` on the accepted socket.
class DisServer {
  public:
    // Listens on a free loopback port. The thread accepts one connection, keeps the first recv of
    // up to 512 bytes as the request, runs answer on that socket and closes it.
    explicit DisServer(std::function<void(int fd)> answer) {
        int port = 0;
        fd_ = loopback_listener(&port, 4);
        port_ = static_cast<uint16_t>(port);
        t_ = std::thread([this, answer] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[512];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            // request_ is set before answer runs, so by the time the client has read the reply or
            // seen the close, the request is in place.
            if (n > 0) request_.assign(buf, static_cast<size_t>(n));
            answer(c);
            close(c);
        });
    }
    // Shutting down the listener makes a blocked accept return when no client ever came, so the
    // join cannot hang.
    ~DisServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (t_.joinable()) t_.join();
    }
    uint16_t port() const { return port_; }
    std::string request_;

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread t_;
};

// The reply may come in pieces, as nothing, past the size limit, or with an embedded zero byte;
// each case checks exactly what the client keeps.
TEST(CloudDispatch, ReplyIsReadUntilCompleteAndBounded) {
    const std::string reply = dis_reply(R"({"mqttInfo":{"host":"192.0.2.1","port":1884,"username":"u","password":"p"}})");
    const struct {
        const char *name;
        std::function<void(int)> answer;
        std::string want;
    } cases[] = {
        {"whole", [&](int c) { send(c, reply.data(), reply.size(), 0); }, reply},
        {"split across two sends",
         [&](int c) {
             // The first 10 bytes, a pause, then the rest: the client must keep reading until the
             // connection closes instead of stopping at the first segment.
             send(c, reply.data(), 10, 0);
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
             send(c, reply.data() + 10, reply.size() - 10, 0);
         },
         reply},
        {"closed without a word", [](int) {}, ""},
        {"longer than the limit",
         [](int c) {
             // MSG_NOSIGNAL keeps the server thread from being killed by SIGPIPE if the client
             // closes after reading its limit. The client keeps the first CLOUD_DIS_REPLY_MAX
             // characters: 9 for the prefix plus MAX-9 letters.
             std::string big = "{\"pack\":\"" + std::string(3000, 'A');
             send(c, big.data(), big.size(), MSG_NOSIGNAL);
         },
         "{\"pack\":\"" + std::string(CLOUD_DIS_REPLY_MAX - 9, 'A')},
        {"a zero byte ends it", [](int c) { send(c, "{\"pack\0\":1}", 11, 0); }, "{\"pack"},
    };
    for (const auto &c : cases) {
        DisServer srv(c.answer);
        // The "stale" starting value proves the output is overwritten even when the reply is
        // empty.
        std::string got = "stale";
        ASSERT_EQ(0, Connet_disServes("127.0.0.1", srv.port(), kHomeMac, 1, 1, got)) << c.name;
        EXPECT_EQ(c.want, got) << c.name;
        // Every case, including the silent and the oversized ones, must have received exactly one
        // request line.
        EXPECT_EQ(cloud_dis_request(kHomeMac, 1, 1), srv.request_) << c.name;
    }
}

// The port belongs to a server that has already been destroyed, so connection attempts there are
// refused. An address that does not parse also fails with -1.
TEST(CloudDispatch, RefusedConnectionFailsAfterThreeAttempts) {
    uint16_t port;
    {
        DisServer gone([](int) {});
        port = gone.port();
    }
    std::string got;
    EXPECT_EQ(-1, Connet_disServes("127.0.0.1", port, kHomeMac, 1, 1, got));
    EXPECT_EQ(-1, Connet_disServes("not an address", 1, kHomeMac, 1, 1, got));
}

// ---- Receive side and status relay: identity, registry, sink and local
// lists under the test's control.

class CloudRx : public ::testing::Test {
  protected:
    // Under the device-info mutex, the real identity is saved and the fixed keys and MACs are
    // installed, with no time offset. The registry and the local queue start empty. Requests that
    // reach the transport are captured in requests_ instead of being processed.
    void SetUp() override {
        {
            orvi::MutexLock lk(orvi_dev_info_mutex());
            saved_ = orvi_dev_info;
            orvi_field_set(orvi_dev_info.default_key, kDefaultKey);
            orvi_field_set(orvi_dev_info.random_key, kRandomKey);
            orvi_field_set(orvi_dev_info.home_key, kHomeKey);
            orvi_field_set(orvi_dev_info.home_mac_str, kHomeMac);
            orvi_field_set(orvi_dev_info.host_mac_str, kHostMac);
            orvi_dev_info.time_calibration = 0;
        }
        product_registry_reset_for_test();
        local_mqtt_pending_clear();
        orvi_request_sink_t sink;
        // The sink runs on whatever thread submits the request, so the vector is guarded by mu_.
        // Returning 0 reports the request as accepted.
        sink.send = [this](const request_type_t &r) {
            std::lock_guard<std::mutex> lk(mu_);
            requests_.push_back(r);
            return 0;
        };
        orvi_transport_set_sink(std::move(sink));
    }
    // The sink is removed first, so nothing lands in requests_ while the rest is reset. The saved
    // identity is restored last, under the same mutex.
    void TearDown() override {
        orvi_transport_set_sink(orvi_request_sink_t{});
        local_mqtt_pending_clear();
        product_registry_reset_for_test();
        orvi::MutexLock lk(orvi_dev_info_mutex());
        orvi_dev_info = saved_;
    }
    // Registers a subdevice under the host with a fixed mid. The returned pointer is ignored by
    // callers that only need the registry entry to exist.
    static orvi_subdev_ptr add(const char *mac, dev_type_t type, const char *key) {
        orvi_subdev_list_t d;
        orvi_field_set(d.mac, mac);
        orvi_field_set(d.mid, "90001");
        orvi_field_set(d.key, key);
        d.dev_type = type;
        return product_add_subdev_to_host(&d);
    }
    // Only the control list of local publications is examined, which is where relays and request
    // copies go.
    static std::vector<local_pub_msg_t> local() { return local_mqtt_pending(LOCAL_PUB_LIST_CONTROL); }

    // Records the system commands the code under test runs; the time test reads them.
    ScratchRoot root_;
    orvi_dev_info_t saved_;
    std::mutex mu_;
    std::vector<request_type_t> requests_;
};

// Target segment rules: a device segment becomes the request's target; a bare home topic has no
// target but is also copied to the local bus; the home's own MAC as segment is both a target and
// copied. A 17-character segment and an extra level are refused.
TEST_F(CloudRx, RequestsReachTheQueueAndAHomeLevelOneAlsoTheSiblings) {
    const std::string home(kHomeMac);
    const std::string body = R"({"t":"pack","i":1,"cid":"app","tcid":"x","pack":"abc"})";
    const struct {
        std::string topic;
        bool queued;
        const char *target;  // null: none
        bool local_copy;
    } cases[] = {
        {"request/" + home + "/a1b2c3d4e5f6", true, "a1b2c3d4e5f6", false},
        {"request/" + home, true, nullptr, true},
        {"request/" + home + "/" + home, true, kHomeMac, true},
        {"request/" + home + "/a1b2c3d4e5f6a1b2c", false, nullptr, false},
        {"request/" + home + "/a1/b2", false, nullptr, false},
    };
    for (const auto &c : cases) {
        // Both capture lists are cleared for each row, so counts refer to that topic alone.
        requests_.clear();
        local_mqtt_pending_clear();
        cloud_rx_handle(c.topic, body);
        ASSERT_EQ(c.queued ? 1u : 0u, requests_.size()) << c.topic;
        if (c.queued) {
            const request_type_t &r = requests_[0];
            EXPECT_EQ(body, r.data);
            EXPECT_EQ(SOCKET_CONNECT_TYPE_MQTT, r.sockinfo.type);
            // A cloud request has no socket of its own, so its descriptor is -1.
            EXPECT_EQ(-1, r.sockinfo.fd);
            EXPECT_EQ(DATA_TYPE_NEED_PARSE, r.data_type);
            EXPECT_EQ(c.target != nullptr, r.ctx.has_text) << c.topic;
            if (c.target) {
                EXPECT_EQ(c.target, r.ctx.text);
            }
        }
        auto l = local();
        ASSERT_EQ(c.local_copy ? 1u : 0u, l.size()) << c.topic;
        if (c.local_copy) {
            // The local copy goes to the home's jsonRequest topic with cid rewritten to the home
            // MAC while pack is kept as is.
            EXPECT_EQ("/jsonRequest/" + home, l[0].topic);
            EXPECT_EQ(home, member(l[0].payload, "cid"));
            EXPECT_EQ("abc", member(l[0].payload, "pack"));
        }
    }
    // Not JSON, or no "pack": nothing queued.
    requests_.clear();
    cloud_rx_handle("request/" + home + "/a1b2c3d4e5f6", "{not json");
    cloud_rx_handle("request/" + home + "/a1b2c3d4e5f6", R"({"t":"pack","cid":"x"})");
    EXPECT_TRUE(requests_.empty());
}

// The text must be exactly "YYYY-MM-DD hh:mm:ss". A month of 13, an hour of 24, trailing text, a
// 'T' separator, missing seconds, a letter in the year, a newline and null are all refused.
TEST_F(CloudRx, OnlyAWellFormedTimeReachesTheClock) {
    const struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"2026-12-10 10:20:30", true},   {"2026-02-29 23:59:59", true},  {"2026-13-10 10:20:30", false},
        {"2026-12-10 24:00:00", false},  {"2026-12-10 10:20:30x", false}, {"2026-12-10T10:20:30", false},
        {"2026-12-10 10:20", false},     {"", false},                     {"20a6-12-10 10:20:30", false},
        {"2026-12-10 10:20:3\n", false}, {nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.ok, cloud_time_text_ok(c.text)) << (c.text ? c.text : "(null)");

    // Commands recorded so far are cleared. A valid time with trailing text, a numeric time and a
    // non-JSON body must then run no command at all.
    root_.clear_commands();
    cloud_rx_handle("time", R"({"time":"2026-12-10 10:20:30x; reboot"})");
    cloud_rx_handle("time", R"({"time":12})");
    cloud_rx_handle("time", "not json");
    EXPECT_TRUE(root_.commands().empty());
    cloud_rx_handle("time", R"({"time":"2026-12-10 10:20:30"})");
    bool set = false;
    // find(...) == 0 means the command starts with that text; anything after it is allowed.
    for (const std::string &c : root_.commands())
        set = set || c.find("timedatectl set-time 2026-12-10 10:20:30") == 0;
    EXPECT_TRUE(set);
}

TEST_F(CloudRx, AirAndRoomMapMessagesAreRelayedSealedByTheHost) {
    // An air message is resealed with the random key and sent to /AirEvent with the host MAC as
    // cid.
    cloud_rx_handle(std::string("airManageDevice/") + kHomeMac, R"({"air":1})");
    const std::string map = R"({"rooms":[1,2]})";
    // A room map is opened with the home key and relayed to roomMap/<last segment>. A pack that
    // does not open, and an unrelated topic, produce nothing, so only two publications appear.
    cloud_rx_handle(std::string("thirdRoomMap/") + kHomeMac + "/partner",
                    "{\"pack\":\"" + seal(kHomeKey, map) + "\"}");
    cloud_rx_handle(std::string("thirdRoomMap/") + kHomeMac + "/partner", R"({"pack":"junk"})");
    cloud_rx_handle("somewhere/else", "{}");
    auto l = local();
    ASSERT_EQ(2u, l.size());
    EXPECT_EQ("/AirEvent", l[0].topic);
    EXPECT_EQ(kHostMac, member(l[0].payload, "cid"));
    EXPECT_EQ(R"({"air":1})", open_with(kRandomKey, member(l[0].payload, "pack")));
    EXPECT_EQ("roomMap/partner", l[1].topic);
    const std::string inner = open_with(kRandomKey, member(l[1].payload, "pack"));
    // The room-map relay wraps the plain map with the home MAC, an empty sub and the product mid,
    // and is sealed with the random key.
    EXPECT_EQ(std::string("{\"mac\":\"") + kHomeMac + "\",\"sub\":\"\",\"mid\":\"" + product_get_mid_str() +
                  "\",\"plaintext\":" + map + "}",
              inner);

    // Firmware messages pass to the local bus with topic and payload unchanged, after the two
    // earlier relays.
    cloud_rx_firmware("firmware/70502", "{\"v\":2}");
    l = local();
    ASSERT_EQ(3u, l.size());
    EXPECT_EQ("firmware/70502", l[2].topic);
    EXPECT_EQ("{\"v\":2}", l[2].payload);
}

// A device package with fields in this order: cid, tcid, uid, t, i, and pack sealed with the given
// key.
std::string package(const std::string &cid, int i, const char *key, const std::string &body) {
    return "{\"cid\":\"" + cid + "\",\"tcid\":\"t\",\"uid\":0,\"t\":\"pack\",\"i\":" + std::to_string(i) +
           ",\"pack\":\"" + seal(key, body) + "\"}";
}

// Registers four devices of three types, each with its own key, then checks for each source topic
// and sealing which statuses reach the cloud. Accepted statuses are rewritten as cols, dat and mac
// (mid is dropped) and resealed with the home key.
TEST_F(CloudRx, StatusesAreReKeyedWithTheHomeKey) {
    add("a1b2c3d4e5f6", DEV_TYPE_CAN, "devkey0000000001");
    add("02aabb000001", DEV_TYPE_UDP, "devkey0000000002");
    add("02b100000011", DEV_TYPE_TOVRA, "devkey0000000003");
    add("02b10000001400", DEV_TYPE_TOVRA, "devkey0000000004");
    const std::string home(kHomeMac), host(kHostMac);
    const std::string body = R"({"opt":["Pow"],"mid":"90001","p":[1],"mac":"m"})";
    const std::string rekeyed = R"({"mac":"m","cols":["Pow"],"dat":[1]})";
    const struct {
        std::string topic, package;
        const char *cloud_topic;  // null: not relayed
    } cases[] = {
        {"/jsonStatus/" + home + "/a1b2c3d4e5f6", package("a1b2c3d4e5f6", 0, "devkey0000000001", body),
         "jsonStatus/HOMEVB00000000A1/a1b2c3d4e5f6"},
        {"/jsonStatus/" + home + "/a1b2c3d4e5f6", package("x", 1, kDefaultKey, body),
         "jsonStatus/HOMEVB00000000A1/a1b2c3d4e5f6"},
        {"/jsonStatus/" + home, package(home, 0, kHomeKey, body), "jsonStatus/HOMEVB00000000A1"},
        {"/fakeStatus/" + host + "/" + host, package(host, 0, kRandomKey, body),
         "jsonStatus/HOMEVB00000000A1/020000aabb015221"},
        // A light's status and a switch key's, as the lighting service
        // seals them: "i" 2, the home key.
        {"/jsonStatus/" + home + "/02b100000011", package("02b100000011", 2, kHomeKey, body),
         "jsonStatus/HOMEVB00000000A1/02b100000011"},
        {"/jsonStatus/" + home + "/02b10000001400", package("02b10000001400", 2, kHomeKey, body),
         "jsonStatus/HOMEVB00000000A1/02b10000001400"},
        // A provisional scene status: the host MAC, "i" 0, the home key.
        {"/fakeStatus/" + home + "/02b100000011", package(host, 0, kHomeKey, body),
         "jsonStatus/HOMEVB00000000A1/02b100000011"},
        {"/fakeStatus/" + host + "/02b100000011", package(host, 0, kHomeKey, body),
         "jsonStatus/HOMEVB00000000A1/02b100000011"},
        {"/jsonStatus/" + home, package("stranger", 0, kHomeKey, body), nullptr},
        {"/jsonStatus/" + home + "/02aabb000001", package(home, 0, kHomeKey, body), nullptr},
        {"/jsonStatus/" + home + "/ffffffffffff", package(home, 0, kHomeKey, body), nullptr},
        {"/jsonStatus/" + home + "/a1b2c3d4e5f6", package("a1b2c3d4e5f6", 0, "wrongkey00000000", body), nullptr},
        // No key of ours opens it, or its device is not registered: not
        // relayed, whatever the labels.
        {"/jsonStatus/" + home + "/02b100000011", package("02b100000011", 2, "wrongkey00000000", body), nullptr},
        {"/jsonStatus/" + home + "/02b10000001401", package("02b10000001401", 2, kHomeKey, body), nullptr},
        {"/fakeStatus/" + home + "/02b100000011", package(host, 0, "wrongkey00000000", body), nullptr},
        {"/fakeStatus/" + home + "/02b1000000ff", package(host, 0, kHomeKey, body), nullptr},
        {"/jsonStatus/" + home + "/02b100000011", package("02b100000011", 0, kHomeKey, body), nullptr},
        {"/jsonStatus/" + home + "/a1b2c3d4e5f6", R"({"cid":"a","pack":"x"})", nullptr},
        {"/jsonStatus/" + home + "/a1b2c3d4e5f6", "not json", nullptr},
        {"/jsonStatus/" + home + "/", package(home, 0, kHomeKey, body), nullptr},
    };
    // cloud_status_rekey returns 0 with the cloud topic and the new package, or -1 with nothing to
    // send.
    for (const auto &c : cases) {
        std::string topic, pkg;
        const int rc = cloud_status_rekey(c.topic.c_str(), c.package.c_str(), topic, pkg);
        ASSERT_EQ(c.cloud_topic ? 0 : -1, rc) << c.topic << " " << c.package;
        if (!c.cloud_topic) continue;
        EXPECT_EQ(c.cloud_topic, topic);
        // Every relayed package is labelled with the home MAC, "i" 0 and the original tcid,
        // whatever cid and "i" it arrived with.
        EXPECT_EQ(home, member(pkg, "cid"));
        EXPECT_EQ("0", member(pkg, "i"));
        EXPECT_EQ("t", member(pkg, "tcid"));
        EXPECT_EQ(rekeyed, open_with(kHomeKey, member(pkg, "pack"))) << c.topic;
        // "pack", "cid", "i" end the package, in that order.
        EXPECT_LT(pkg.find("\"pack\""), pkg.find("\"cid\""));
        EXPECT_LT(pkg.find("\"cid\""), pkg.find("\"i\""));
    }

    // A lighting status carries "cols" and "dat" beside "opt" and "p": the
    // cloud gets each name once.
    const std::string lighting = R"({"t":"dat","opt":["Pow"],"p":[1],"cols":["Pow"],"dat":[1],"mid":"70314",)"
                                 R"("mac":"02b100000011","r":200})";
    std::string topic, pkg;
    ASSERT_EQ(0, cloud_status_rekey(("/jsonStatus/" + home + "/02b100000011").c_str(),
                                    package("02b100000011", 2, kHomeKey, lighting).c_str(), topic, pkg));
    EXPECT_EQ(R"({"t":"dat","mac":"02b100000011","r":200,"cols":["Pow"],"dat":[1]})",
              open_with(kHomeKey, member(pkg, "pack")));
}

// ---- The client against a private broker.

// The cloud's side: a synchronous client on the private broker.
class CloudPeer {
  public:
    // A fixed client id with no persistence; only one peer at a time is expected on the broker.
    explicit CloudPeer(const std::string &uri) {
        MQTTClient_create(&c_, uri.c_str(), "unit-cloud-peer", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    }
    ~CloudPeer() {
        if (MQTTClient_isConnected(c_)) MQTTClient_disconnect(c_, 100);
        MQTTClient_destroy(&c_);
    }
    bool connect() {
        MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
        // A clean session, so no state from an earlier peer with the same id carries over.
        o.cleansession = 1;
        return MQTTClient_connect(c_, &o) == MQTTCLIENT_SUCCESS;
    }
    // Subscribes at QoS 1.
    bool subscribe(const char *topic) { return MQTTClient_subscribe(c_, topic, 1) == MQTTCLIENT_SUCCESS; }
    // Publishes at QoS 1 without retain, then blocks up to 5 s for the broker's acknowledgement,
    // so a true result means the broker has the message.
    bool publish(const std::string &topic, const std::string &payload) {
        MQTTClient_deliveryToken tok;
        if (MQTTClient_publish(c_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, 0, &tok) !=
            MQTTCLIENT_SUCCESS)
            return false;
        return MQTTClient_waitForCompletion(c_, tok, 5000) == MQTTCLIENT_SUCCESS;
    }
    // The next message within `ms`: topic and payload, or empty.
    std::pair<std::string, std::string> receive(unsigned long ms) {
        char *topic = nullptr;
        int len = 0;
        MQTTClient_message *m = nullptr;
        std::pair<std::string, std::string> out;
        if (MQTTClient_receive(c_, &topic, &len, &m, ms) == MQTTCLIENT_SUCCESS && topic && m) {
            out.first = topic;
            out.second.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
        }
        // Both the message and the topic are allocated by the client library and are freed here
        // whichever way receive ended.
        if (m) MQTTClient_freeMessage(&m);
        if (topic) MQTTClient_free(topic);
        return out;
    }

  private:
    MQTTClient c_ = nullptr;
};

class CloudLink : public ::testing::Test {
  protected:
    // Tests skip on machines without mosquitto. A broker that fails to start fails the test with
    // its log.
    void SetUp() override {
        if (!broker_.available()) GTEST_SKIP() << "no mosquitto on this machine";
        ASSERT_TRUE(broker_.start()) << broker_.log();
        link_ = make_link(kHostMac);
    }
    // The link is destroyed before the broker, so it stops while its hooks and fields are still
    // alive.
    void TearDown() override { link_.reset(); }
    // A link of the home whose host identifier is `host_mac`, on the private
    // broker or the one at `port`.
    std::unique_ptr<cloud_mqtt_link> make_link(const std::string &host_mac, int port = 0) {
        cloud_mqtt_hooks_t h;
        // The parameters hook plays the dispatch server: it counts each answer and fills the
        // broker address from the running broker's port, or from the one given.
        h.params = [this, port](MQTT_Info_t *info) {
            // The dispatch server answers only while the broker runs.
            if (!broker_ready_.load()) return -1;
            cloud_dis_info_t d;
            d.broker_port = port ? port : broker_.port();
            d.username = "cloud";
            d.password = "pw";
            params_asked_++;
            return cloud_mqtt_info_fill("127.0.0.1", d, info);
        };
        // The home MAC is read under mu_ on each call, so a test can change home_ while the link
        // runs.
        h.home_mac = [this] {
            std::lock_guard<std::mutex> lk(mu_);
            return home_;
        };
        h.host_mac = [host_mac] { return host_mac; };
        // Link-state reports (1 up, 0 down), received messages and firmware messages are recorded
        // in order under mu_, since the hooks run on the link's threads.
        h.state = [this](int up) {
            std::lock_guard<std::mutex> lk(mu_);
            states_.push_back(up);
        };
        h.message = [this](const std::string &t, const std::string &p) {
            std::lock_guard<std::mutex> lk(mu_);
            messages_.emplace_back(t, p);
        };
        h.firmware = [this](const std::string &t, const std::string &p) {
            std::lock_guard<std::mutex> lk(mu_);
            firmware_.emplace_back(t, p);
        };
        return std::make_unique<cloud_mqtt_link>(std::move(h));
    }

    template <typename T>
    size_t count(const std::vector<T> &v) {
        std::lock_guard<std::mutex> lk(mu_);
        return v.size();
    }
    // Waits up to ten seconds for a matching topic and payload in the given record list.
    bool got_message(const std::vector<std::pair<std::string, std::string>> &v, const std::string &topic,
                     const std::string &payload) {
        return eventually([&] {
            std::lock_guard<std::mutex> lk(mu_);
            for (const auto &m : v)
                if (m.first == topic && m.second == payload) return true;
            return false;
        });
    }
    // The most recent state report, or -1 if none came yet.
    int last_state() {
        std::lock_guard<std::mutex> lk(mu_);
        return states_.empty() ? -1 : states_.back();
    }
    // Counts occurrences in the broker's log, moving one character on after each hit, so
    // overlapping occurrences also count.
    size_t broker_log_count(const std::string &needle) {
        const std::string log = broker_.log();
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }

    PrivateBroker broker_;
    // Read by the parameters hook on the link's thread, hence atomic.
    std::atomic<bool> broker_ready_{true};
    std::atomic<int> params_asked_{0};
    std::mutex mu_;
    std::string home_ = kHomeMac;
    std::vector<int> states_;
    std::vector<std::pair<std::string, std::string>> messages_, firmware_;
    std::unique_ptr<cloud_mqtt_link> link_;
};

TEST_F(CloudLink, FirstConnectionIsCleanLaterOnesKeepTheSessionAndEverySubscriptionIsMadeAgain) {
    // The client id is the home MAC followed by the last six characters of the host MAC.
    const std::string id = std::string(kHomeMac) + "-015221";
    const char *fw[] = {"firmware/70502"};
    // A subscription asked before start must be kept and made on the first connection.
    ASSERT_EQ(0, link_->subscribe(fw, 1));  // asked before the link is up
    ASSERT_EQ(0, link_->start());
    ASSERT_TRUE(eventually([&] { return link_->up(); })) << broker_.log();
    EXPECT_EQ(1, last_state());
    // c1 in the broker's connect line marks the first session as clean.
    EXPECT_EQ(1u, broker_log_count("as " + id + " (p2, c1, k60, u'cloud')")) << broker_.log();

    CloudPeer peer(broker_.uri());
    ASSERT_TRUE(peer.connect());
    // The broker's log line of the link's firmware subscription, at QoS 1.
    ASSERT_TRUE(eventually([&] { return broker_log_count(id + " 1 firmware/70502") == 1; })) << broker_.log();
    ASSERT_TRUE(peer.publish("firmware/70502", "v1"));
    EXPECT_TRUE(got_message(firmware_, "firmware/70502", "v1"));

    // The broker dies and comes back without its sessions.
    broker_ready_.store(false);
    broker_.kill();
    ASSERT_TRUE(eventually([&] { return last_state() == 0; })) << "the loss lowers the link state";
    EXPECT_FALSE(link_->up());
    ASSERT_TRUE(broker_.start());
    broker_ready_.store(true);
    ASSERT_TRUE(eventually([&] { return link_->up(); }, 20000)) << broker_.log();
    EXPECT_EQ(1, last_state());
    // After the restart the link connects with c0, keeping its session, and still subscribes
    // again, because the restarted broker has no sessions left.
    EXPECT_EQ(1u, broker_log_count("as " + id + " (p2, c0, k60, u'cloud')")) << broker_.log();

    // Subscriptions asked while up and earlier ones are all served again.
    const char *more[] = {"firmware/90001"};
    // A subscription asked while the link is up is added alongside the earlier ones.
    ASSERT_EQ(0, link_->subscribe(more, 1));
    CloudPeer again(broker_.uri());
    ASSERT_TRUE(again.connect());
    ASSERT_TRUE(eventually([&] { return broker_log_count(id + " 1 firmware/90001") >= 1; })) << broker_.log();
    ASSERT_TRUE(again.publish("firmware/70502", "v2"));
    ASSERT_TRUE(again.publish("firmware/90001", "v3"));
    EXPECT_TRUE(got_message(firmware_, "firmware/70502", "v2"));
    EXPECT_TRUE(got_message(firmware_, "firmware/90001", "v3"));
}

// A reply sent right after the acknowledgement of a QoS 2 command must not
// wait for the broker's delayed ACK of that acknowledgement: every socket
// of the link to the broker sends without delay, on every connection.
TEST_F(CloudLink, EveryConnectionToTheBrokerSendsWithoutDelay) {
    ASSERT_EQ(0, link_->start());
    // Counts up reports. Each round expects one more, because disconnect rebuilds the link and its
    // new connection reports again.
    auto ups = [&] {
        std::lock_guard<std::mutex> lk(mu_);
        return std::count(states_.begin(), states_.end(), 1);
    };
    for (int round = 0; round < 2; ++round) {
        // The rebuild comes up again at once: its report, not a poll of up(), tells it happened.
        ASSERT_TRUE(eventually([&] { return ups() == round + 1 && link_->up(); }, 20000)) << broker_.log();
        // Every descriptor connected to the broker's port must report true, in both rounds, so the
        // rebuilt connection is checked as well as the first.
        const std::map<int, bool> socks = loopback_sockets_to(broker_.port());
        ASSERT_FALSE(socks.empty());
        for (const auto &s : socks)
            EXPECT_TRUE(s.second) << "round " << round << ", descriptor " << s.first;
        link_->disconnect();
    }
}

TEST_F(CloudLink, CloudMessagesArriveBoundedAndRepliesGoOut) {
    ASSERT_EQ(0, link_->start());
    ASSERT_TRUE(eventually([&] { return link_->up(); })) << broker_.log();
    CloudPeer peer(broker_.uri());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("response/#"));

    const std::string req = std::string("request/") + kHomeMac + "/a1b2c3d4e5f6";
    // One byte over the receive limit is dropped, while exactly the limit is delivered.
    ASSERT_TRUE(peer.publish(req, std::string(CLOUD_RX_PAYLOAD_MAX + 1, 'x')));
    ASSERT_TRUE(peer.publish(req, std::string(CLOUD_RX_PAYLOAD_MAX, 'y')));
    ASSERT_TRUE(peer.publish("time", "{\"time\":\"2026-12-10 10:20:30\"}"));
    EXPECT_TRUE(got_message(messages_, req, std::string(CLOUD_RX_PAYLOAD_MAX, 'y')));
    EXPECT_TRUE(got_message(messages_, "time", "{\"time\":\"2026-12-10 10:20:30\"}"));
    // Only the payload at the limit and the time message reach the message hook.
    EXPECT_EQ(2u, count(messages_)) << "the oversized payload is dropped";

    // A QoS 1 reply from the link must reach the peer subscribed to response/#.
    ASSERT_EQ(0, link_->publish((std::string("response/") + kHomeMac).c_str(), 1, 0, "answer", 6));
    auto got = peer.receive(10000);
    EXPECT_EQ(std::string("response/") + kHomeMac, got.first);
    EXPECT_EQ("answer", got.second);
}

TEST_F(CloudLink, LinkFollowsTheHomeMacAndADisconnectRebuildsIt) {
    ASSERT_EQ(0, link_->start());
    ASSERT_TRUE(eventually([&] { return link_->up(); })) << broker_.log();
    {
        std::lock_guard<std::mutex> lk(mu_);
        // A new home MAC makes the link reconnect under the new client id and subscribe to that
        // home's request topics at QoS 2.
        home_ = "HOMEVB00000000B2";
    }
    ASSERT_TRUE(eventually([&] { return broker_log_count("HOMEVB00000000B2-015221 2 request/HOMEVB00000000B2/#") == 1; }))
        << broker_.log();
    ASSERT_TRUE(eventually([&] { return link_->up(); }));
    // After a forced disconnect the link asks for parameters again and subscribes once more, so
    // that log line appears twice in all.
    const int asked = params_asked_.load();
    link_->disconnect();
    ASSERT_TRUE(eventually([&] { return params_asked_.load() > asked && link_->up(); })) << broker_.log();
    EXPECT_EQ(2u, broker_log_count("HOMEVB00000000B2-015221 2 request/HOMEVB00000000B2/#")) << broker_.log();
}


// Answers go out as soon as they are queued on an idle link: each within a
// fraction of the publisher's longest idle wait (500 ms).
TEST_F(CloudLink, AnAnswerQueuedOnAnIdleLinkLeavesAtOnce) {
    ASSERT_EQ(0, link_->start());
    ASSERT_TRUE(eventually([&] { return link_->up(); })) << broker_.log();
    CloudPeer peer(broker_.uri());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("response/#"));
    const std::string topic = std::string("response/") + kHomeMac;
    // One latency per answer, measured from publish to receipt at the peer.
    std::vector<long> ms;
    for (int k = 0; k < 9; ++k) {
        // The link idles between answers, as it does between an owner's taps.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = std::chrono::steady_clock::now();
        const std::string body = "answer" + std::to_string(k);
        // Each answer is published only after the link has idled, so the test measures how soon an
        // idle publisher notices new work.
        ASSERT_EQ(0, link_->publish(topic.c_str(), 1, 0, body.c_str(), body.size()));
        ASSERT_EQ(body, peer.receive(10000).second);
        ms.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
    }
    // Sorting gives the median at index 4 of the nine values.
    std::sort(ms.begin(), ms.end());
    // The median: a stalled moment of a loaded machine does not decide it.
    EXPECT_LT(ms[ms.size() / 2], 250) << "slowest " << ms.back() << " ms";
}

// The retained statuses on the broker, as a subscriber arriving now sees them.
std::map<std::string, std::string> retained(CloudPeer &peer, size_t want) {
    // Up to 200 receives of 100 ms each, stopping once want distinct topics are seen. A later
    // message for a topic overwrites the earlier one.
    std::map<std::string, std::string> got;
    for (int k = 0; k < 200 && got.size() < want; ++k) {
        auto m = peer.receive(100);
        if (!m.first.empty()) got[m.first] = m.second;
    }
    return got;
}

// Statuses taken off the queue and sent, but not yet acknowledged when the
// broker goes away, are sent again on the next connection.
TEST_F(CloudLink, StatusesInFlightWhenTheLinkDropsAreSentAfterItReturns) {
    ASSERT_EQ(0, link_->start());
    ASSERT_TRUE(eventually([&] { return link_->up(); })) << broker_.log();
    // With the broker paused, the three QoS 2 retained publishes leave the queue but stay
    // unacknowledged.
    broker_.pause();
    const std::string base = std::string("jsonStatus/") + kHomeMac + "/";
    for (const char *dev : {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"}) {
        const std::string t = base + dev, p = std::string("on-") + dev;
        ASSERT_EQ(0, link_->publish(t.c_str(), 2, 1, p.c_str(), p.size()));
    }
    // All three left the queue: the broker holds them unacknowledged.
    ASSERT_TRUE(eventually([&] { return link_->queues().size(CLOUD_PUB_STATUS) == 0; }, 20000));
    broker_.kill();
    ASSERT_TRUE(eventually([&] { return last_state() == 0; }));
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(eventually([&] { return link_->up(); }, 20000)) << broker_.log();
    // At least three PUBLISH lines after the restart show the unacknowledged statuses were sent
    // again.
    ASSERT_TRUE(eventually([&] { return broker_log_count("Received PUBLISH from") >= 3; }, 10000)) << broker_.log();
    CloudPeer peer(broker_.uri());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe((base + "#").c_str()));
    // A new subscriber sees the three retained statuses, which proves each arrived with its
    // payload.
    const auto got = retained(peer, 3);
    EXPECT_EQ((std::map<std::string, std::string>{{base + "aaaaaaaaaaaa", "on-aaaaaaaaaaaa"},
                                                  {base + "bbbbbbbbbbbb", "on-bbbbbbbbbbbb"},
                                                  {base + "cccccccccccc", "on-cccccccccccc"}}),
              got);
}

// Statuses queued while the broker is away go out once it is back: one per
// topic, the latest, in the order of their latest arrival.
TEST_F(CloudLink, StatusesQueuedDuringAnOutageArriveInOrderLatestPerTopic) {
    ASSERT_EQ(0, link_->start());
    ASSERT_TRUE(eventually([&] { return link_->up(); })) << broker_.log();
    // The broker is down before anything is queued, so every status waits in the queue.
    broker_.kill();
    ASSERT_TRUE(eventually([&] { return last_state() == 0; }));
    const std::string base = std::string("jsonStatus/") + kHomeMac + "/";
    // Replacement leaves a2 (3rd), c1 (4th) and b2 (5th), so the broker must receive a, c, b in
    // that order.
    const std::pair<const char *, const char *> sent[] = {
        {"aaaaaaaaaaaa", "a1"}, {"bbbbbbbbbbbb", "b1"}, {"aaaaaaaaaaaa", "a2"}, {"cccccccccccc", "c1"},
        {"bbbbbbbbbbbb", "b2"}};
    for (const auto &s : sent) {
        const std::string t = base + s.first;
        ASSERT_EQ(0, link_->publish(t.c_str(), 2, 1, s.second, strlen(s.second)));
    }
    // Only log lines written after the restart are parsed for the order.
    const size_t before = broker_.log().size();
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(eventually([&] { return broker_log_count("Received PUBLISH from") >= 3; }, 20000)) << broker_.log();
    // The order the broker received them in, from its own log.
    const std::string log = broker_.log().substr(before);
    std::vector<std::string> order;
    for (size_t at = log.find("Received PUBLISH from"); at != std::string::npos;
         at = log.find("Received PUBLISH from", at + 1)) {
        const size_t q = log.find(base, at);
        // The 12 characters after the status base are the device segment.
        order.push_back(log.substr(q + base.size(), 12));
    }
    EXPECT_EQ((std::vector<std::string>{"aaaaaaaaaaaa", "cccccccccccc", "bbbbbbbbbbbb"}), order) << log;
    CloudPeer peer(broker_.uri());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe((base + "#").c_str()));
    EXPECT_EQ((std::map<std::string, std::string>{
                  {base + "aaaaaaaaaaaa", "a2"}, {base + "bbbbbbbbbbbb", "b2"}, {base + "cccccccccccc", "c1"}}),
              retained(peer, 3));
}


// Hosts that lose the broker at the same moment do not come back together.
TEST_F(CloudLink, HostsThatLoseTheBrokerTogetherReconnectAtDifferentTimes) {
    std::vector<std::unique_ptr<cloud_mqtt_link>> hosts;
    // Four links with different host identifiers, and so different backoff seeds, on one broker.
    for (const char *id : {"020000aabb015301", "020000aabb015302", "020000aabb015303", "020000aabb015304"})
        hosts.push_back(make_link(id));
    for (auto &h : hosts) ASSERT_EQ(0, h->start());
    ASSERT_TRUE(eventually([&] { return std::all_of(hosts.begin(), hosts.end(), [](auto &h) { return h->up(); }); }))
        << broker_.log();
    broker_.kill();
    ASSERT_TRUE(eventually([&] { return std::none_of(hosts.begin(), hosts.end(), [](auto &h) { return h->up(); }); }));
    ASSERT_TRUE(broker_.start());
    // Times are measured from the broker's restart.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<long> back(hosts.size(), -1);
    ASSERT_TRUE(eventually(
        [&] {
            const long now = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
            for (size_t k = 0; k < hosts.size(); ++k)
                if (back[k] < 0 && hosts[k]->up()) back[k] = now;
            return std::none_of(back.begin(), back.end(), [](long b) { return b < 0; });
        },
        20000))
        << broker_.log();
    std::sort(back.begin(), back.end());
    // Four draws over seconds: all within a fifth of a second of each other
    // is a synchronised fleet, not chance.
    EXPECT_GT(back.back() - back.front(), 200) << back.front() << " .. " << back.back() << " ms";
}


// The link speaks MQTT 3.1.1 (level 4) and nothing older: a broker that
// refuses it is a failed connection, and the dispatch server is asked for
// another broker.
TEST_F(CloudLink, ABrokerThatRefusesMqtt311IsAFailureNotAnOlderProtocol) {
    OldBroker old;
    // The link is pointed at a broker that refuses its protocol level, while the parameters hook
    // keeps answering.
    auto link = make_link(kHostMac, old.port());
    ASSERT_EQ(0, link->start());
    // A second parameters request shows the refusal was treated as a failure that leads back to
    // dispatch.
    ASSERT_TRUE(eventually([&] { return params_asked_.load() >= 2; }, 20000)) << "the refusal asks the dispatch again";
    EXPECT_FALSE(link->up());
    const std::vector<int> levels = old.levels();
    ASSERT_FALSE(levels.empty());
    // Every CONNECT the old broker saw asked for level 4; no attempt fell back to an older level.
    for (int level : levels) EXPECT_EQ(4, level);
}

}  // namespace
