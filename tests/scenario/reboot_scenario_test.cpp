// A home through a power cut on the virtual board: the board's sync service
// (simsvc) keeps the device records the host announces as the retained
// records the host reads back at start.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "lan_scenario.h"

namespace {

using namespace lan_scenario;
using std::chrono::seconds;

const std::string kBoardBin = "/opt/vboard/bin/";
const char kHomeMac[] = "a0b1c2d3e4f5a6d1";
const char kHomeKey[] = "homeKey123456789";
const char kQnetKey[] = "5a5a0001";

const char kHeater[] = "a1b2c3d4e5f6";
const char kHeaterKey[] = "linedevkey000001";

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, JsonFree>;

// The JSON lines of an output (orvictl --json), parsed.
std::vector<json_ptr> json_lines(const std::string &text) {
    std::vector<json_ptr> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (cJSON *j = cJSON_Parse(line.c_str())) out.emplace_back(j);
    return out;
}

class RebootScenario : public LanBoardTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(board_.provision(kHomeMac, kHomeKey, kQnetKey));
        board_.set_state("simsvc.json", std::string(R"({"devices":[{"mac":")") + kHeater +
                                            R"(","mid":"70101","bus":"can","key":")" + kHeaterKey +
                                            R"(","cols":["Pow"],"dat":[0]}]})");
        ASSERT_TRUE(board_.start());
    }
};

// The retained messages the board's broker holds now under `filter`, topic
// -> opened text: what a subscriber gets before a message published after
// it subscribed.
std::map<std::string, std::string> retained(const Board &b, const std::string &filter,
                                            const std::string &tag) {
    std::map<std::string, std::string> out;
    const std::string file = "/tmp/retained-" + tag + ".out";
    const std::string marker = "zz_marker/" + tag;
    if (b.exec({"sh", "-c", "setsid \"$@\" > " + file + " 2>&1 < /dev/null &", "sh", kBoardBin + "orvictl",
                "watch", "#", "--json", "--timeout", "60"})
                .status != 0 ||
        !eventually([&] { return b.read(file).find("subscribed to") != std::string::npos; }, seconds(30)) ||
        b.exec({kBoardBin + "simsvc", "emit", "event", marker, "{}"}).status != 0 ||
        !eventually([&] { return b.read(file).find("\"topic\":\"" + marker + "\"") != std::string::npos; },
                    seconds(30))) {
        ADD_FAILURE() << "no snapshot of the retained messages: " << b.read(file);
        return out;
    }
    const std::regex wanted(filter);
    bool before_marker = true;
    for (const json_ptr &line : json_lines(b.read(file))) {
        const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(line.get(), "topic"));
        const std::string topic = t ? t : "";
        const cJSON *p = cJSON_GetObjectItem(line.get(), "plain");
        before_marker = before_marker && topic != marker;
        if (before_marker && cJSON_IsTrue(cJSON_GetObjectItem(line.get(), "retain")) &&
            std::regex_match(topic, wanted))
            out[topic] = cJSON_IsString(p) ? p->valuestring : "";
    }
    return out;
}

// The sync service keeps each device record the host announces as the
// retained record the host reads back: the same payload, its plaintext
// {"t":"devinfo","infolist":[...]} of 13 places without "newly"; when the
// host deletes a device, its record and its announcement are gone.
TEST_F(RebootScenario, SyncServiceKeepsEachRecordUntilTheHostDeletesTheDevice) {
    const std::string devs = board_.dir() + "/devs.json";
    std::ofstream(devs)
        << R"([{"mac":"02aabb000009","name":"lamp","roomId":5001,"mid":"90001","hid":"simdev",)"
        << R"("key":"simdevkey0000009","ver":"1.0.0","vender":"1"},{"mac":")" << kHeater
        << R"(","name":"heater","roomId":5001,"mid":"70101","hid":"line","key":")" << kHeaterKey
        << R"(","ver":"1.0.0","vender":"1"}])";
    ASSERT_EQ(0, app({"--wait", "10000", "--i", "0", "--key", kHomeKey, "--push-devlist", devs}).status);
    const std::string stored = std::string("devInfoHttp/") + kHomeMac + "/";
    const std::string announced = std::string("devinfo/") + kHomeMac + "/";
    for (const char *mac : {"02aabb000009", kHeater})
        ASSERT_TRUE(wait_for_file(board_.host_path("/vboard/simsvc.log"),
                                  std::regex("kept " + esc(stored + mac)), seconds(30)))
            << board_.read("/vboard/simsvc.log");

    std::map<std::string, std::string> held = retained(board_, "devInfoHttp/.*", "1");
    ASSERT_EQ(2u, held.size()) << board_.read("/vboard/simsvc.log");
    for (const char *mac : {"02aabb000009", kHeater}) {
        const json_ptr record(cJSON_Parse(held[stored + mac].c_str()));
        const cJSON *j = record.get();
        ASSERT_TRUE(j) << mac << ": " << held[stored + mac];
        EXPECT_STREQ(kHomeMac, cJSON_GetStringValue(cJSON_GetObjectItem(j, "mac"))) << mac;
        EXPECT_STREQ(mac, cJSON_GetStringValue(cJSON_GetObjectItem(j, "sub")));
        const cJSON *plain = cJSON_GetObjectItem(j, "plaintext");
        EXPECT_STREQ("devinfo", cJSON_GetStringValue(cJSON_GetObjectItem(plain, "t"))) << mac;
        EXPECT_FALSE(cJSON_HasObjectItem(plain, "newly")) << mac;
        const cJSON *list = cJSON_GetObjectItem(plain, "infolist");
        ASSERT_EQ(13, cJSON_GetArraySize(list)) << mac;
        EXPECT_STREQ(mac, cJSON_GetStringValue(cJSON_GetArrayItem(list, 0)));
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetArrayItem(list, 12))) << mac;
    }

    // The home's service removes the Wi-Fi device; the host deletes it.
    ASSERT_EQ(0, board_
                     .exec({kBoardBin + "simsvc", "emit", "event", "/notice",
                            R"({"type":0,"action":2,"detail":{"mac":"02aabb000009"}})"})
                     .status);
    ASSERT_TRUE(wait_for_file(board_.host_path("/vboard/simsvc.log"),
                              std::regex(esc(stored) + "02aabb000009: record cleared, the device deleted"),
                              seconds(30)))
        << board_.read("/vboard/simsvc.log") << board_.logs();
    held = retained(board_, "devInfoHttp/.*|devinfo/.*", "2");
    EXPECT_EQ(0u, held.count(stored + "02aabb000009"));
    EXPECT_EQ(0u, held.count(announced + "02aabb000009"));
    EXPECT_EQ(1u, held.count(stored + kHeater));
    EXPECT_EQ(1u, held.count(announced + kHeater));
}

}  // namespace
