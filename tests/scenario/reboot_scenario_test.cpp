// A home through a power cut on the virtual board: the board's sync service
// (simsvc) keeps the device records the host announces as the retained
// records the host reads back at start, the broker keeps its retained store
// when its power goes, and after the board's own reboot every device is
// listed again and can be switched: the Wi-Fi devices (simdev) as soon as
// they have been heard from, the CAN device through its service, the lights
// through the lighting module (simmodule).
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
const char kStore[] = "/data/domivault/data/mosquitto.db";

// Two Wi-Fi devices of the sample model (simdev --count 2 counts MACs and
// keys up), the CAN heater of the line services, two lights of the module.
const std::vector<std::string> kWifi = {"02aabb000001", "02aabb000002"};
const char kHeater[] = "a1b2c3d4e5f6";
const char kHeaterKey[] = "linedevkey000001";
const char kLights[] =
    "17 02b100000011 70314 room=1 status=60800000000000\n"
    "18 02b100000012 70314 room=1 status=60000000000000\n";
const char kAppDevices[] =
    R"([{"mac":"02aabb000001","name":"lamp","roomId":5001,"mid":"90001","hid":"simdev","key":"simdevkey0000001","ver":"1.0.0","vender":"1"},)"
    R"({"mac":"02aabb000002","name":"desk","roomId":5002,"mid":"90001","hid":"simdev","key":"simdevkey0000002","ver":"1.0.0","vender":"1"},)"
    R"({"mac":"a1b2c3d4e5f6","name":"heater","roomId":5001,"mid":"70101","hid":"line","key":"linedevkey000001","ver":"1.0.0","vender":"1"},)"
    R"({"mac":"02b100000011","macId":17,"name":"l1","roomId":5001,"mid":"70314","hid":"t","key":"tovradevkey00001","ver":"1","vender":"1"},)"
    R"({"mac":"02b100000012","macId":18,"name":"l2","roomId":5002,"mid":"70314","hid":"t","key":"tovradevkey00001","ver":"1","vender":"1"}])";
const char kAppRooms[] = R"([{"id":5001,"sId":1,"name":"Living"},{"id":5002,"sId":2,"name":"Hall"}])";

std::vector<std::string> all_devices() {
    std::vector<std::string> v = kWifi;
    v.insert(v.end(), {kHeater, "02b100000011", "02b100000012"});
    return v;
}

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
        board_.write("/vboard/lights.devices", kLights);
        ASSERT_TRUE(board_.start());
    }

    // The daemon's log since the board's last in-place reboot.
    std::string this_boot() const {
        const std::string log = board_.logs();
        const size_t at = log.rfind("vboard: reboot\n");
        return at == std::string::npos ? log : log.substr(at);
    }

    // The lighting module on the board's UART, with the lights; its frames
    // go to `frames`. Returns once the host's lighting service has it.
    void module_up(const std::string &frames) {
        ASSERT_TRUE(eventually(
            [&] { return this_boot().find("[TOVRA]13 lighting topics subscribed") != std::string::npos; },
            seconds(60)))
            << board_.logs();
        ASSERT_EQ(0,
                  board_
                      .exec({"sh", "-c", "setsid \"$@\" > /vboard/simmodule.out 2>&1 < /dev/null &", "sh",
                             kBoardBin + "simmodule", "--devices", "/vboard/lights.devices", "--log", frames})
                      .status);
        frames_ = frames;
        ASSERT_TRUE(eventually([&] { return !module_frames("out", hex_of("AT+RSPC")).empty(); }, seconds(30)))
            << board_.read("/vboard/simmodule.out") << board_.logs();
    }
    // The hex of the module's frames in direction `dir` that begin with `prefix_hex`.
    std::vector<std::string> module_frames(const std::string &dir, const std::string &prefix_hex) const {
        std::vector<std::string> v;
        std::istringstream in(board_.read(frames_));
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string t, d, len, hex;
            if (w >> t >> d >> len >> hex && d == dir && hex.compare(0, prefix_hex.size(), prefix_hex) == 0)
                v.push_back(hex);
        }
        return v;
    }

    // The app binds with the home key; the "devCnt" of the answer, -1 when
    // the host did not answer.
    int dev_count() {
        Board::Result r = app({"--i", "0", "--key", kHomeKey, "--json", "--expect", "UBindok", "--wait",
                               "3000", R"({"t":"UBind","mac":"miniApp","devCnt":0})"});
        int n = -1;
        for (const json_ptr &line : json_lines(r.out)) {
            const cJSON *c = cJSON_GetObjectItem(line.get(), "devCnt");
            if (cJSON_IsNumber(c)) n = c->valueint;
        }
        return n;
    }

    // The devices a status query of every device lists.
    std::vector<std::string> listed() {
        std::string macs;
        for (const std::string &m : all_devices())
            macs += (macs.empty() ? "" : ",") + m;
        Board::Result r = app({"--i", "0", "--key", kHomeKey, "--json", "--wait", "2000", "--status", macs});
        std::vector<std::string> out;
        for (const json_ptr &line : json_lines(r.out)) {
            const cJSON *e;
            cJSON_ArrayForEach(e, cJSON_GetObjectItem(line.get(), "list")) {
                const cJSON *m = cJSON_GetObjectItem(e, "mac");
                if (cJSON_IsString(m)) out.push_back(m->valuestring);
            }
        }
        return out;
    }

    bool is_listed(const std::string &mac) {
        const std::vector<std::string> seen = listed();
        return std::find(seen.begin(), seen.end(), mac) != seen.end();
    }

    // The app switches `mac`; the host's answer.
    std::string switch_device(const std::string &mac, const std::string &set) {
        return app({"--i", "0", "--key", kHomeKey, "--json", "--wait", "3000", "--expect", "res", "--jsoncmd",
                    mac, "--set", set})
            .out;
    }

    // Lines of simdev's log for `mac` at or after `since` (ms since the
    // epoch) whose packet holds `text`.
    size_t simdev_lines(const std::string &mac, const std::string &text, uint64_t since) const {
        size_t n = 0;
        std::istringstream in(slurp(simdev_log()));
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            uint64_t at = 0;
            std::string m, channel;
            if (!(w >> at >> m >> channel) || m != mac || at < since) continue;
            std::string rest;
            std::getline(w, rest);
            if (rest.find(text) != std::string::npos) ++n;
        }
        return n;
    }

    std::string frames_;
};

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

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

// The home after a power cut: the broker loses what it had not saved, the
// board reboots in place, and the host takes its devices back from the
// kept records; each Wi-Fi device is switched as soon as its heartbeat was
// heard, the heater through its service, the lights through the module.
TEST_F(RebootScenario, AfterAPowerCutEveryDeviceIsBackAndCanBeSwitched) {
    ASSERT_NO_FATAL_FAILURE(module_up("/vboard/simmodule.frames"));
    in_background({kSimdev, "--count", "2", "--hb", "2", "--log", simdev_log()});
    for (const std::string &mac : kWifi)
        ASSERT_TRUE(wait_for_file(simdev_log(), std::regex(mac + " udp \\{\"t\":\"UBindok\""), seconds(30)))
            << slurp(simdev_log());
    const std::string rooms = board_.dir() + "/rooms.json", devs = board_.dir() + "/devs.json";
    std::ofstream(rooms) << kAppRooms;
    std::ofstream(devs) << kAppDevices;
    Board::Result r = app({"--push-roomlist", rooms, "--push-devlist", devs, "--json", "--wait", "20000",
                           "--i", "0", "--key", kHomeKey});
    ASSERT_EQ(0, r.status) << r.out;
    const int before = dev_count();
    ASSERT_GE(before, 5) << board_.logs();

    // A power cut: whatever the broker had not saved by then is lost. The
    // cut waits (a while) for the store to hold every kept record.
    auto unsaved = [&] {
        const std::string store = slurp(board_.host_path(kStore));
        std::string missing;
        for (const std::string &mac : all_devices())
            if (store.find(std::string("devInfoHttp/") + kHomeMac + "/" + mac) == std::string::npos)
                missing += " " + mac;
        return missing;
    };
    EXPECT_TRUE(eventually([&] { return unsaved().empty(); }, seconds(30)))
        << "not in the broker's store:" << unsaved() << "\n"
        << board_.read("/vboard/simsvc.log");
    ASSERT_EQ(0, board_.sh("kill -9 $(cat /run/vboard/mosquitto.pid)").status);
    board_.exec({"reboot"});
    ASSERT_TRUE(board_.wait_for_log("vboard: reboot\n", seconds(30)));
    ASSERT_NO_FATAL_FAILURE(module_up("/vboard/simmodule-2.frames"));

    // Every device is listed again.
    ASSERT_TRUE(eventually([&] { return dev_count() == before; }, seconds(90)))
        << "devCnt " << dev_count() << ", was " << before << "\n"
        << this_boot();

    // Each Wi-Fi device is switched once it has been heard from: its
    // heartbeat has the host ask for its status, which the host needs to
    // build the device's commands; a status query then lists it.
    const uint64_t back = now_ms();
    for (const std::string &mac : kWifi) {
        ASSERT_TRUE(eventually([&] { return is_listed(mac); }, seconds(30)))
            << mac << "\n"
            << slurp(simdev_log()) << this_boot();
        const std::string answer = switch_device(mac, "Pow=1,Lum=40");
        EXPECT_NE(std::string::npos, answer.find("\"r\":200")) << mac << ": " << answer << this_boot();
        EXPECT_TRUE(eventually([&] { return simdev_lines(mac, "{\"t\":\"binCmd\"", back) > 0; }, seconds(10)))
            << mac << "\n"
            << slurp(simdev_log());
    }
    // The heater through its service, the lights through the module
    // (device control, operation 01, of addresses 17 and 18).
    EXPECT_NE(std::string::npos, switch_device(kHeater, "Pow=1").find("\"r\":200")) << this_boot();
    for (const auto &[mac, addr] :
         {std::make_pair("02b100000011", "0011"), std::make_pair("02b100000012", "0012")}) {
        switch_device(mac, "Pow=1");
        EXPECT_TRUE(eventually(
            [&] {
                for (const std::string &f : module_frames("in", hex_of("AT+IHG")))
                    if (f.size() >= 20 && f.compare(14, 6, std::string("01") + addr) == 0) return true;
                return false;
            },
            seconds(20)))
            << mac << "\n"
            << board_.read(frames_) << this_boot();
    }
    // Each has reported its new state: a status query lists them all.
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
            seen = listed();
            for (const std::string &m : all_devices())
                if (std::find(seen.begin(), seen.end(), m) == seen.end()) return false;
            return true;
        },
        seconds(30)))
        << ::testing::PrintToString(seen) << this_boot();
}

}  // namespace
