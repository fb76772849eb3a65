// Schedules on the virtual board with its wall clock set: the app's schedule
// packets (orvictl timer), schedules that switch a simulated Wi-Fi device
// (simdev) and a light (its device control on simmodule's line) in their
// minute, missed minutes, a restart, a full device, the clock's calibration
// by the cloud, and the scheduled restart. The daemon's clocks run kSpeed
// times faster; the board's clock is stepped where a test needs another day.
// When a schedule ran is read from the daemon's own log line, stamped with
// the board's time in the host's UTC+8 frame.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "lan_scenario.h"
#include "orvi_base64.h"

namespace {

using namespace lan_scenario;
using std::chrono::seconds;

constexpr int kSpeed = 10;
const std::string kBoardBin = "/opt/vboard/bin/";
const std::string kSimcloud = ORVI_BINARY_DIR "/bin/simcloud";
const char kHomeMac[] = "a0b1c2d3e4f5a6c9";
const char kHomeKey[] = "homeKey123456789";
const char kQnetKey[] = "5a5a0001";
const char kDev[] = "02aabb000001";
const char kLight[] = "02b100000011";

// What a command frame of the sample model ([0x5A, mask, pow, lum, freq])
// sets: its mask and the value of the one field it names.
struct Frame {
    int mask, value;
    bool operator==(const Frame &o) const { return mask == o.mask && value == o.value; }
};
const Frame kPow1{1, 1}, kPow0{1, 0}, kLum20{2, 20};

// Epoch seconds of a time of the host's UTC+8 frame, "YYYY-MM-DD HH:MM:SS".
time_t frame_at(const char *text) {
    struct tm t {};
    sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return timegm(&t) - 28800;
}

// A schedule's run as the daemon logged it.
struct ScheduleRun {
    std::string mac;
    int id;
    std::string minute;  // "YYYY-MM-DD HH:MM" in the frame
};

class TimerScenario : public LanBoardTest {
  protected:
    // A home, the board's clock at `clock` (frame time), kSpeed; with the
    // cloud's dispatch server for the tests that start simcloud.
    void up(const char *clock) {
        ASSERT_TRUE(board_.provision(kHomeMac, kHomeKey, kQnetKey));
        ASSERT_NO_FATAL_FAILURE(set_dispatch(board_));
        ASSERT_TRUE(board_.set_clock(frame_at(clock)));
        board_.set_speed(kSpeed);
        ASSERT_TRUE(board_.start());
    }
    void step(const char *clock) { ASSERT_TRUE(board_.set_clock(frame_at(clock))) << clock; }

    std::string dev_log() const { return board_.dir() + "/simdev.log"; }
    // The Wi-Fi device, bound with the default key as a new device binds.
    void device(bool heartbeat = false) {
        in_background({kSimdev, "--mac", kDev, "--ip", "192.0.2.101", "--hb", heartbeat ? "3" : "0", "--log",
                       dev_log()});
        ASSERT_TRUE(wait_for_file(dev_log(), std::regex(std::string(kDev) + " udp \\{\"t\":\"UBindok\""),
                                  seconds(30)))
            << slurp(dev_log()) << board_.logs();
    }
    // Command frames the device received after line `from` of its log.
    std::vector<Frame> frames_received(size_t from = 0) const {
        std::vector<Frame> out;
        std::istringstream in(slurp(dev_log()));
        std::string line;
        const std::regex cmd("\"t\":\"binCmd\",\"bin\":\"([^\"]+)\"");
        for (size_t n = 0; std::getline(in, line); ++n) {
            std::smatch m;
            std::vector<uint8_t> f;
            if (n < from || line.find(" udp ") == std::string::npos || !std::regex_search(line, m, cmd) ||
                orvi_hex_base64_decode(m[1].str().c_str(), m[1].length(), f) != 5 || f.size() != 5)
                continue;
            out.push_back({f[1], f[1] == 1 ? f[2] : f[3]});
        }
        return out;
    }
    bool received(size_t from, std::initializer_list<Frame> want) const {
        return eventually(
            [&] {
                const std::vector<Frame> got = frames_received(from);
                for (const Frame &w : want)
                    if (std::find(got.begin(), got.end(), w) == got.end()) return false;
                return true;
            },
            seconds(20));
    }
    size_t dev_log_lines() const {
        std::istringstream in(slurp(dev_log()));
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            ++n;
        return n;
    }

    // `orvictl timer ARGS` inside the board.
    Board::Result timer(std::vector<std::string> args) {
        args.insert(args.begin(), {kBoardBin + "orvictl", "timer"});
        return board_.exec(args);
    }
    void set(const char *mac, int id, const char *days, const char *at, const char *action) {
        Board::Result r = timer({"set", "--mac", mac, "--id", std::to_string(id), "--days", days, "--at", at,
                                 "--set", action, "--wait", "20000"});
        ASSERT_EQ(0, r.status) << mac << " " << id << ": " << r.out << board_.logs();
        ASSERT_NE(std::string::npos, r.out.find("\"r\":200")) << r.out;
    }
    // The ids of the schedule list the host keeps retained, "mac/id/enable".
    std::vector<std::string> retained_list() {
        Board::Result r = timer({"list"});
        std::vector<std::string> out;
        cJSON *j = cJSON_Parse(r.out.c_str());
        const cJSON *e;
        cJSON_ArrayForEach(e, cJSON_GetObjectItem(j, "list")) {
            out.push_back(std::string(cJSON_GetObjectItem(e, "mac")->valuestring) + "/" +
                          std::to_string(cJSON_GetObjectItem(e, "timeid")->valueint) + "/" +
                          std::to_string(cJSON_GetObjectItem(e, "enable")->valueint));
        }
        cJSON_Delete(j);
        return out;
    }

    std::vector<ScheduleRun> runs() const {
        std::vector<ScheduleRun> out;
        const std::string log = board_.logs();
        // "[2026- 3- 2  7:30:12][I][timer_node_operate][823]: 02aabb000001 tid [1] runs"
        const std::regex re(R"(\[(\d{4})-\s*(\d+)-\s*(\d+)\s+(\d+):\s*(\d+):\s*\d+\])"
                            R"(\[I\]\[timer_node_operate\]\[\d+\]: (\S+) tid \[(-?\d+)\] runs)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
            const std::smatch &m = *it;
            char minute[32];
            snprintf(minute, sizeof minute, "%s-%02d-%02d %02d:%02d", m[1].str().c_str(), std::stoi(m[2]),
                     std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]));
            out.push_back({m[6], std::stoi(m[7]), minute});
        }
        return out;
    }
    // The minutes in which schedule `id` of `mac` ran.
    std::vector<std::string> ran(const std::string &mac, int id) const {
        std::vector<std::string> out;
        for (const ScheduleRun &r : runs())
            if (r.mac == mac && r.id == id) out.push_back(r.minute);
        return out;
    }
    bool runs_once(const std::string &mac, int id) {
        return eventually([&] { return !ran(mac, id).empty(); }, seconds(90));
    }

    // simmodule on the board's lighting line with light 17 (on), pushed into
    // the home by the app.
    void light() {
        board_.write("/vboard/lights.devices", "17 02b100000011 70314 room=1 status=60800000000000\n");
        ASSERT_EQ(0, board_
                         .exec({"sh", "-c", "setsid \"$@\" > /vboard/simmodule.out 2>&1 < /dev/null &", "sh",
                                kBoardBin + "simmodule", "--devices", "/vboard/lights.devices", "--log",
                                "/vboard/simmodule.frames"})
                         .status);
        ASSERT_TRUE(board_.wait_for_log("[TOVRA]13 lighting topics subscribed", seconds(60)))
            << board_.logs();
        const std::string rooms = board_.dir() + "/rooms.json", devs = board_.dir() + "/devs.json";
        std::ofstream(rooms) << R"([{"id":5001,"sId":1,"name":"Living"}])";
        std::ofstream(devs) << R"([{"mac":"02b100000011","macId":17,"name":"l1","roomId":5001,"mid":"70314",)"
                               R"("hid":"t","key":"tovradevkey00001","ver":"1","vender":"1"}])";
        Board::Result r = app({"--push-roomlist", rooms, "--push-devlist", devs, "--json", "--wait", "20000",
                               "--i", "0", "--key", kHomeKey});
        ASSERT_EQ(0, r.status) << r.out;
        ASSERT_TRUE(eventually(
            [&] {
                Board::Result q = board_.exec(
                    {"sqlite3", "/data/domivault/data/tovra_info.db", "SELECT count(*) FROM fa_table;"});
                return q.out.rfind("1", 0) == 0;
            },
            seconds(60)))
            << board_.logs();
    }
    // The host's device controls of light 17 (module frames), counted.
    size_t light_controls() const {
        const std::string prefix = hex_of("AT+IHG") + "0c010011";
        std::istringstream in(board_.read("/vboard/simmodule.frames"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string t, dir, len, hex;
            if (w >> t >> dir >> len >> hex && dir == "in" && hex.compare(0, prefix.size(), prefix) == 0) ++n;
        }
        return n;
    }

    void watch(const std::string &topic, const std::string &out) {
        ASSERT_EQ(0, board_
                         .exec({"sh", "-c", "setsid \"$@\" > " + out + " 2>&1 < /dev/null &", "sh",
                                kBoardBin + "orvictl", "watch", topic, "--json", "--timeout", "600"})
                         .status);
        ASSERT_TRUE(eventually([&] { return board_.read(out).find("subscribed to") != std::string::npos; },
                               seconds(30)))
            << board_.read(out);
    }
};

TEST_F(TimerScenario, DailyWeeklyAndOneTimeSchedulesRunInTheirMinuteOnADeviceAndALight) {
    ASSERT_NO_FATAL_FAILURE(up("2026-03-01 22:00:00"));  // a Sunday evening
    ASSERT_NO_FATAL_FAILURE(device());
    ASSERT_NO_FATAL_FAILURE(light());
    ASSERT_NO_FATAL_FAILURE(set(kDev, 1, "daily", "07:30", "Pow=1"));
    ASSERT_NO_FATAL_FAILURE(set(kDev, 2, "mon", "07:30", "Lum=20"));
    ASSERT_NO_FATAL_FAILURE(set(kDev, 3, "tue", "07:30", "Lum=90"));
    ASSERT_NO_FATAL_FAILURE(set(kDev, 4, "once", "07:31", "Pow=0"));
    ASSERT_NO_FATAL_FAILURE(set(kLight, 1, "mon", "07:30", "Pow=0"));
    ASSERT_NO_FATAL_FAILURE(watch("TimerBroadcast/#", "/tmp/notices.out"));
    const size_t from = dev_log_lines();
    ASSERT_TRUE(runs().empty()) << board_.logs();

    ASSERT_NO_FATAL_FAILURE(step("2026-03-02 07:29:40"));  // Monday
    ASSERT_TRUE(runs_once(kDev, 4)) << board_.logs();
    EXPECT_EQ(std::vector<std::string>{"2026-03-02 07:30"}, ran(kDev, 1));
    EXPECT_EQ(std::vector<std::string>{"2026-03-02 07:30"}, ran(kDev, 2));
    EXPECT_TRUE(ran(kDev, 3).empty());
    EXPECT_EQ(std::vector<std::string>{"2026-03-02 07:31"}, ran(kDev, 4));
    EXPECT_EQ(std::vector<std::string>{"2026-03-02 07:30"}, ran(kLight, 1));
    // What reached the device and the light.
    EXPECT_TRUE(received(from, {kPow1, kLum20, kPow0})) << slurp(dev_log());
    EXPECT_TRUE(eventually([&] { return light_controls() > 0; }, seconds(20)))
        << board_.read("/vboard/simmodule.frames");
    // The one-time schedule is disabled, announced and kept so.
    EXPECT_TRUE(eventually(
        [&] {
            const std::string n = board_.read("/tmp/notices.out");
            return n.find(R"(\"t\":\"UpdateTiming\",\"mac\":\"02aabb000001\",\"timeid\":4)") !=
                       std::string::npos &&
                   n.find(R"(\"enable\":0)") != std::string::npos;
        },
        seconds(20)))
        << board_.read("/tmp/notices.out");
    EXPECT_TRUE(eventually(
        [&] {
            const std::vector<std::string> l = retained_list();
            return std::find(l.begin(), l.end(), "02aabb000001/4/0") != l.end();
        },
        seconds(20)));
}

TEST_F(TimerScenario, MinuteMissedByAForwardClockStepRunsAtItsNextRealTime) {
    ASSERT_NO_FATAL_FAILURE(up("2026-03-01 22:00:00"));
    ASSERT_NO_FATAL_FAILURE(device());
    ASSERT_NO_FATAL_FAILURE(set(kDev, 1, "daily", "07:30", "Pow=1"));
    ASSERT_NO_FATAL_FAILURE(set(kDev, 2, "once", "07:30", "Pow=0"));
    // The clock jumps from Sunday night past Monday's 07:30.
    ASSERT_NO_FATAL_FAILURE(step("2026-03-02 07:35:00"));
    for (const char *id : {"1", "2"})
        ASSERT_TRUE(board_.wait_for_log(
            std::string(kDev) + " tid [" + id + "] missed its run of 2026-03-02 07:30", seconds(30)))
            << board_.logs();
    EXPECT_TRUE(runs().empty());
    ASSERT_NO_FATAL_FAILURE(step("2026-03-03 07:29:40"));
    ASSERT_TRUE(eventually([&] { return !ran(kDev, 1).empty() && !ran(kDev, 2).empty(); }, seconds(60)))
        << board_.logs();
    EXPECT_EQ(std::vector<std::string>{"2026-03-03 07:30"}, ran(kDev, 1));
    EXPECT_EQ(std::vector<std::string>{"2026-03-03 07:30"}, ran(kDev, 2));
}

// The host is down across a schedule's minute: after the restart the
// schedules come back from the list it keeps retained on its broker (once
// their device is registered again), the missed one runs at its next real
// time, and the retained list is never replaced by a shorter one meanwhile.
TEST_F(TimerScenario, SchedulesSurviveARestartAndAMissedOneRunsAtItsNextTime) {
    ASSERT_NO_FATAL_FAILURE(up("2026-03-01 22:00:00"));
    ASSERT_NO_FATAL_FAILURE(device(true));
    ASSERT_NO_FATAL_FAILURE(set(kDev, 1, "daily", "07:30", "Pow=1"));
    ASSERT_NO_FATAL_FAILURE(set(kDev, 2, "mon", "08:00", "Lum=20"));
    const std::vector<std::string> both = {"02aabb000001/1/1", "02aabb000001/2/1"};
    ASSERT_TRUE(eventually([&] { return retained_list() == both; }, seconds(30)));

    ASSERT_TRUE(board_.stop());
    ASSERT_NO_FATAL_FAILURE(step("2026-03-02 07:35:00"));  // back after Monday's 07:30
    ASSERT_TRUE(board_.start());
    EXPECT_EQ(both, retained_list());
    // The device binds again (the stop ended the LAN's programs).
    ASSERT_NO_FATAL_FAILURE(device(true));
    ASSERT_TRUE(board_.wait_for_log(
        std::regex("(02aabb000001 is registered: its timer 2 is back|timer list read back: 2 added)"),
        seconds(60)))
        << board_.logs();
    EXPECT_EQ(both, retained_list());
    EXPECT_TRUE(runs().empty()) << board_.logs();

    const size_t from = dev_log_lines();
    ASSERT_NO_FATAL_FAILURE(step("2026-03-03 07:29:40"));
    ASSERT_TRUE(runs_once(kDev, 1)) << board_.logs();
    EXPECT_EQ(std::vector<std::string>{"2026-03-03 07:30"}, ran(kDev, 1));
    EXPECT_TRUE(received(from, {kPow1})) << slurp(dev_log());
}

TEST_F(TimerScenario, SixthScheduleOfAFiveScheduleModelIsRefused) {
    ASSERT_NO_FATAL_FAILURE(up("2026-03-01 22:00:00"));
    ASSERT_NO_FATAL_FAILURE(device());
    struct Case {
        int id;
        const char *r;
    } cases[] = {{1, "200"}, {2, "200"}, {3, "200"}, {4, "200"}, {5, "200"}, {6, "503"}, {3, "501"}};
    for (const Case &c : cases) {
        Board::Result r = timer({"set", "--mac", kDev, "--id", std::to_string(c.id), "--days", "daily",
                                 "--at", "09:0" + std::to_string(c.id), "--set", "Pow=1", "--wait", "20000"});
        EXPECT_NE(std::string::npos, r.out.find(std::string("\"r\":") + c.r)) << c.id << ": " << r.out;
        EXPECT_EQ(std::string(c.r) == "200" ? 0 : 1, r.status) << r.out;
    }
    EXPECT_EQ(5u, retained_list().size());
}

// No cloud and a system that does not report its clock synchronised: the
// schedule does not run. The cloud gives the time when the host subscribes
// it: the clock is calibrated, and the schedule runs at its next time.
TEST_F(TimerScenario, NothingRunsBeforeTheCloudsTimeCalibratesTheClock) {
    board_.set_state("clock_sync", "no");
    ASSERT_NO_FATAL_FAILURE(up("2026-03-01 22:00:00"));
    ASSERT_NO_FATAL_FAILURE(device());
    ASSERT_NO_FATAL_FAILURE(set(kDev, 1, "daily", "07:30", "Pow=1"));
    ASSERT_TRUE(board_.wait_for_log("the clock is not calibrated", seconds(30))) << board_.logs();
    ASSERT_NO_FATAL_FAILURE(step("2026-03-02 07:29:40"));
    // The heartbeat check logs every 46 s of the board: a line of 07:31 or
    // later shows the minute went by.
    ASSERT_TRUE(board_.wait_for_log(std::regex(R"(\[2026- 3- 2  7:3[1-9]:)"), seconds(60))) << board_.logs();
    EXPECT_TRUE(runs().empty()) << board_.logs();

    const std::string dir = board_.dir() + "/cloud";
    in_background({"sh", "-c", "exec \"$@\" > " + dir + ".out 2>&1", "sh", kSimcloud, "--dir", dir});
    ASSERT_TRUE(board_.wait_for_log("calibrate the system time by manual", seconds(120)))
        << slurp(dir + ".out") << board_.logs();
    ASSERT_TRUE(board_.wait_for_log("the clock is calibrated (by the cloud's time)", seconds(30)))
        << board_.logs();
    ASSERT_NO_FATAL_FAILURE(step("2026-03-03 07:29:40"));
    ASSERT_TRUE(runs_once(kDev, 1)) << board_.logs();
    EXPECT_EQ(std::vector<std::string>{"2026-03-03 07:30"}, ran(kDev, 1));
}

// The restart day comes: the host stores its next restart time (a week on)
// and reboots only once the broker holds it, even when the broker stalls
// right then; after the reboot the host reads that time back.
TEST_F(TimerScenario, ScheduledRestartRebootsTheBoardAfterStoringItsNextTime) {
    ASSERT_NO_FATAL_FAILURE(up("2026-03-01 22:00:00"));
    const std::string settings =
        R"({"mac":"a0b1c2d3e4f5a6c9","sub":"","mid":"70502","plaintext":{"t":"appInfo","restart":{"restart_timer_sw":1,)"
        R"("restart_timer_info":{"restart_month":3,"restart_day":2,"restart_hour":7,"restart_min":30,"restart_interval":7}}}})";
    // Retained, as the host keeps them: heard whenever the host subscribes.
    ASSERT_EQ(0, board_.exec({kBoardBin + "simsvc", "emit", "--retain", "event", "/appInsInfo", settings}).status);
    ASSERT_TRUE(board_.wait_for_log("restart switch : 1", seconds(30))) << board_.logs();
    ASSERT_TRUE(board_.wait_for_log("host real start time is", seconds(30))) << board_.logs();
    board_.clear_commands();
    // The broker stalls as the restart minute comes.
    ASSERT_EQ(0, board_.sh("kill -STOP $(pidof mosquitto)").status);
    ASSERT_NO_FATAL_FAILURE(step("2026-03-02 07:29:50"));
    ASSERT_TRUE(board_.wait_for_log("host ready to restart and refresh next restart time", seconds(30)))
        << board_.logs();
    // A restart that does not wait for the broker happens now, the broker
    // still stalled; one that does says so and waits.
    const std::regex waits("the restart waits for the broker|the broker did not take the next restart time");
    ASSERT_TRUE(eventually([&] { return board_.ran("reboot") || std::regex_search(board_.logs(), waits); },
                           seconds(60)))
        << board_.logs();
    board_.sh("kill -CONT $(pidof mosquitto)");
    ASSERT_TRUE(board_.wait_ran("reboot", seconds(120))) << board_.logs();
    // Up again (the daemon's log runs on across the reboot): the retained
    // settings hold the next restart, a week on.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = board_.logs();
            const size_t first = log.find("randomkey -> ");
            return first != std::string::npos && log.find("randomkey -> ", first + 1) != std::string::npos;
        },
        seconds(60)))
        << board_.logs();
    Board::Result r = board_.exec(
        {kBoardBin + "orvictl", "watch", "/appInsInfo", "--json", "--count", "1", "--timeout", "30"});
    EXPECT_NE(std::string::npos, r.out.find(R"(\"restart_day\":9)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(R"(\"restart_month\":3)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(R"(\"restart_timer_sw\":1)")) << r.out;
}

}  // namespace
