// The timed factory test driven tick by tick on a clock of the test's own,
// with its publications recorded, and the test node's sealed messages.
#include <gtest/gtest.h>

#include <cJSON.h>

#include <string>
#include <utility>
#include <vector>

#include "orvi_aes.h"
#include "orvi_factory_test_parts.h"
#include "orvi_json.h"

namespace {

const char kKey[] = "FactoryRandKey16";
const char kPrefix[] = "/jsonRequest/a1b2c3d4e5f6/";

struct recorder {
    time_t now = 1000;
    std::vector<std::pair<std::string, std::string>> sent;  // topic, document
    int sequencers = 0;
    int subscriptions = 0;
};
recorder *g_rec = nullptr;

const factory_mqtt_io_t kIo = {
    [] { return g_rec->now; },
    [](const cJSON *root, const char *topic) {
        g_rec->sent.emplace_back(topic, orvi_json::print(root));
        return 0;
    },
    [](const char *topic, const char *text, size_t length, int) {
        g_rec->sent.emplace_back(topic, std::string(text, length));
        return 0;
    },
    [](const char *const *, int count) {
        ++g_rec->subscriptions;
        return count;
    },
    [] {
        ++g_rec->sequencers;
        return 0;
    },
};

// A "Factory/event" message as the tester seals it.
std::string event(const char *t, const char *key = kKey) {
    std::string payload = std::string(R"({"mac":"tester","plaintext":{"t":")") + t + R"("}})";
    EXPECT_EQ(0, orvi_aes_encrypt(key, payload));
    return R"({"cid":"tester","i":0,"pack":")" + payload + R"("})";
}

class FactoryMqttTest : public testing::Test {
  protected:
    void SetUp() override {
        g_rec = &rec_;
        factory_mqtt_reset_for_test();
        factory_mqtt_set_io(&kIo);
        factory_key_set_for_test(kKey, kPrefix);
    }
    void TearDown() override {
        factory_mqtt_reset_for_test();
        factory_mqtt_set_io(nullptr);
        g_rec = nullptr;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            factory_sequencer_tick();
            ++rec_.now;
        }
    }
    // The last document published on "Factory/data"; null when none was.
    orvi_json::json_ptr last_data() const {
        for (auto it = rec_.sent.rbegin(); it != rec_.sent.rend(); ++it)
            if (it->first == FACTORY_TOPIC_DATA) return orvi_json::json_ptr(cJSON_Parse(it->second.c_str()));
        return nullptr;
    }
    size_t data_count() const {
        size_t n = 0;
        for (const auto &s : rec_.sent)
            n += s.first == FACTORY_TOPIC_DATA;
        return n;
    }
    void result(const char *topic) { FactoryTest_MqttEvent_handler(topic, "{}"); }
    recorder rec_;
};

// The members of data[0], as "NAME=VALUE" in document order.
std::vector<std::string> items(const cJSON *doc) {
    std::vector<std::string> out;
    const cJSON *data = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc, "data"), 0);
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, data) out.push_back(std::string(m->string) + "=" + std::to_string(m->valueint));
    return out;
}

// A start, a CAN answer two seconds later, and the missing items filled
// with -1 once the wait after "off" ends; the on/off commands in order.
TEST_F(FactoryMqttTest, RunRecordsAnswersAndFillsTheMissingWithMinusOne) {
    const time_t start = rec_.now;
    FactoryTest_MqttEvent_handler(FACTORY_TOPIC_EVENT, event("start").c_str());
    EXPECT_TRUE(factory_keys_enabled());
    ticks(3);  // idle -> NET, NET recorded, "on" sent
    rec_.now = start + 2;
    result(FACTORY_TOPIC_CAN);
    EXPECT_EQ((std::vector<std::string>{"NET=1", "CAN=2"}), items(last_data().get()));
    result(FACTORY_TOPIC_CAN);  // a second answer replaces the first
    EXPECT_EQ((std::vector<std::string>{"NET=1", "CAN=2"}), items(last_data().get()));

    ticks(FACTORY_ON_TICKS + 1 + FACTORY_OFF_TICKS - 1);
    EXPECT_EQ(FACTORY_SEQ_WAIT_OFF, factory_sequencer_state());
    ticks(1);
    EXPECT_EQ(FACTORY_SEQ_IDLE, factory_sequencer_state());
    EXPECT_EQ((std::vector<std::string>{"NET=1", "CAN=2", "RS485-1=-1", "BLE=-1"}), items(last_data().get()));
    orvi_json::json_ptr doc = last_data();
    EXPECT_STREQ("data", orvi_json::str_of(doc.get(), "t"));

    std::vector<std::string> cmds;
    for (const auto &s : rec_.sent)
        if (s.first.rfind("Factory/cmd/", 0) == 0) cmds.push_back(s.first + " " + s.second);
    EXPECT_EQ((std::vector<std::string>{R"(Factory/cmd/can {"t":"on"})", R"(Factory/cmd/485 {"t":"on"})",
                                        R"(Factory/cmd/can {"t":"off"})", R"(Factory/cmd/485 {"t":"off"})"}),
              cmds);
    // The test is over: the keys rest, a late answer reaches no document.
    EXPECT_FALSE(factory_keys_enabled());
    const size_t before = data_count();
    result(FACTORY_TOPIC_485);
    EXPECT_EQ(before, data_count());
    EXPECT_EQ("", factory_data_text());
}

// Results by topic, the lighting prefix included.
TEST_F(FactoryMqttTest, EachResultTopicRecordsItsItem) {
    const struct {
        std::string topic;
        const char *item;
    } cases[] = {
        {FACTORY_TOPIC_CAN, "CAN=0"},
        {FACTORY_TOPIC_485, "RS485-1=0"},
        {std::string(kPrefix) + "can", "BLE=0"},
    };
    for (const auto &c : cases) {
        SetUp();
        FactoryTest_MqttEvent_handler(FACTORY_TOPIC_EVENT, event("start").c_str());
        FactoryTest_MqttEvent_handler(c.topic.c_str(), "{}");
        EXPECT_EQ(std::vector<std::string>{c.item}, items(last_data().get())) << c.topic;
    }
}

// An end in the 60-tick wait: idle, no -1 recorded, a late answer dropped
// (the document is gone), and the next start begins afresh on the same
// sequencer.
TEST_F(FactoryMqttTest, EndInTheWaitStopsWithoutRecordingAndLateAnswersAreDropped) {
    FactoryTest_MqttEvent_handler(FACTORY_TOPIC_EVENT, event("start").c_str());
    ticks(3 + FACTORY_ON_TICKS + 1 + 10);
    EXPECT_EQ(FACTORY_SEQ_WAIT_OFF, factory_sequencer_state());
    const size_t before = data_count();
    FactoryTest_MqttEvent_handler(FACTORY_TOPIC_EVENT, event("end").c_str());
    result(FACTORY_TOPIC_CAN);  // late: after the document went
    ticks(FACTORY_OFF_TICKS + 5);
    EXPECT_EQ(FACTORY_SEQ_IDLE, factory_sequencer_state());
    EXPECT_EQ(before, data_count());

    // "start" again and again: one sequencer, one subscription of the result topics.
    FactoryTest_MqttEvent_handler(FACTORY_TOPIC_EVENT, event("start").c_str());
    FactoryTest_MqttEvent_handler(FACTORY_TOPIC_EVENT, event("start").c_str());  // runs: ignored
    ticks(2);
    EXPECT_EQ((std::vector<std::string>{"NET=1"}), items(last_data().get()));
    EXPECT_EQ(1, rec_.sequencers);
    EXPECT_EQ(1, rec_.subscriptions);
}

// A start, its end and a new start before the sequencer's first tick: still
// one sequencer, which runs the new test.
TEST_F(FactoryMqttTest, QuickRestartKeepsOneSequencer) {
    for (const char *t : {"start", "end", "start", "end", "start"})
        FactoryTest_MqttEvent_handler(FACTORY_TOPIC_EVENT, event(t).c_str());
    EXPECT_EQ(1, rec_.sequencers);
    ticks(2);
    EXPECT_EQ((std::vector<std::string>{"NET=1"}), items(last_data().get()));
}

// Messages that do not open change nothing.
TEST_F(FactoryMqttTest, EventsThatDoNotOpenAreIgnored) {
    const std::string no_plain = [] {
        std::string payload = R"({"mac":"tester","t":"start"})";
        orvi_aes_encrypt(kKey, payload);
        return R"({"pack":")" + payload + R"("})";
    }();
    const std::string cases[] = {
        "",
        "not json",
        R"({"cid":"tester"})",
        event("start", "AnotherKey123456"),
        no_plain,
        event("end"),  // no test runs
        event("begin"),
    };
    for (const std::string &c : cases) {
        FactoryTest_MqttEvent_handler(FACTORY_TOPIC_EVENT, c.c_str());
        ticks(2);
        EXPECT_EQ(FACTORY_SEQ_IDLE, factory_sequencer_state()) << c;
        EXPECT_EQ("", factory_data_text()) << c;
    }
    EXPECT_EQ(0, rec_.sequencers);
    EXPECT_FALSE(factory_keys_enabled());
}

// "Factory/request" answers {"t":"factory"} in plain text.
TEST_F(FactoryMqttTest, RequestIsAnswered) {
    FactoryTest_MqttEvent_handler(FACTORY_TOPIC_REQUEST, "{}");
    ASSERT_EQ(1u, rec_.sent.size());
    EXPECT_EQ(FACTORY_TOPIC_REQUEST_RESP, rec_.sent[0].first);
    EXPECT_EQ(R"({"t":"factory"})", rec_.sent[0].second);
}

// ---- The test node's messages --------------------------------------------------------------

std::string seal(const std::string &text) {
    std::string c = text;
    EXPECT_EQ(0, orvi_aes_encrypt(ORVI_FACTORY_NODE_KEY, c));
    return c;
}

// Commands and reports cut out of what one read brings: whole, back to back,
// split across reads, after noise; an incomplete one waits for its rest.
TEST(FactoryNodeMessages, SealedTextsAreCutFromTheStream) {
    const std::string start = seal(R"({"t":"start"})");
    const std::string report = seal(R"({"t":"status","opt":"can","p":1})");  // 48 bytes: no padding
    const std::string stop = seal(R"({"t":"stop"})");
    const struct {
        const char *name;
        std::vector<std::string> reads;
        std::vector<std::string> texts;
        bool rest;  // something stays for the next read
    } cases[] = {
        {"one", {start}, {R"({"t":"start"})"}, false},
        {"three joined", {report + start + stop},
         {R"({"t":"status","opt":"can","p":1})", R"({"t":"start"})", R"({"t":"stop"})"}, false},
        {"split", {start.substr(0, 10), start.substr(10) + stop.substr(0, 5), stop.substr(5)},
         {R"({"t":"start"})", R"({"t":"stop"})"}, false},
        {"line ends between", {start + "\r\n" + stop + "\n"}, {R"({"t":"start"})", R"({"t":"stop"})"}, false},
        {"noise first", {"hello!" + start}, {R"({"t":"start"})"}, false},
        {"other key", {[] {
                           std::string c = R"({"t":"start"})";
                           orvi_aes_encrypt("NotTheNodeKey123", c);
                           return c;
                       }() + stop},
         {R"({"t":"stop"})"}, false},
        {"half", {report.substr(0, 40)}, {}, true},
    };
    for (const auto &c : cases) {
        std::string pending;
        std::vector<std::string> texts;
        for (const std::string &r : c.reads) {
            pending += r;
            factory_node_unseal(pending, texts);
        }
        EXPECT_EQ(c.texts, texts) << c.name;
        EXPECT_EQ(c.rest, !pending.empty()) << c.name << ": " << pending;
    }
}

TEST(FactoryNodeMessages, CommandsSetTheRunFlag) {
    const struct {
        const char *text;
        int rc;
        int flag;
    } cases[] = {
        {R"({"t":"start"})", 0, FACTORY_NODE_RUN},
        {R"({"t":"stop"})", 0, FACTORY_NODE_STOP},
        {R"({"t":"end"})", 0, FACTORY_NODE_END},
        {R"({"t":"pause"})", 0, FACTORY_NODE_NONE},
        {R"({"t":1})", -1, FACTORY_NODE_NONE},
        {"start", -1, FACTORY_NODE_NONE},
        {nullptr, -1, FACTORY_NODE_NONE},
    };
    for (const auto &c : cases) {
        flag_test_node.store(FACTORY_NODE_NONE);
        EXPECT_EQ(c.rc, rev_data_analysis(c.text)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.flag, flag_test_node.load()) << (c.text ? c.text : "null");
    }
    flag_test_node.store(FACTORY_NODE_NONE);
}

// A report opens with the node key to the item and its result.
TEST(FactoryNodeMessages, ReportIsSealedWithTheNodeKey) {
    std::string buffer;
    ASSERT_EQ(0, pub_data_fun("status", "tf", 0, buffer));
    std::vector<std::string> texts;
    factory_node_unseal(buffer, texts);
    EXPECT_EQ(std::vector<std::string>{R"({"t":"status","opt":"tf","p":0})"}, texts);
}

}  // namespace
