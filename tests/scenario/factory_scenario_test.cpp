// The production line's two factory tests on the virtual board, with
// orvictl playing the tester, simsvc the CAN and RS-485 services and
// simmodule the lighting module. The board's clocks run fast: the tests'
// waits are minutes long.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "board.h"
#include "lan_scenario.h"

namespace {

using lan_scenario::eventually;
using std::chrono::seconds;

const std::string kBin = "/opt/vboard/bin/";
constexpr int kSpeed = 5;

class FactoryScenario : public ::testing::Test {
  protected:
    void SetUp() override {
        b.set_speed(kSpeed);
        ASSERT_TRUE(b.start());
        // The timed test's key is loaded, its topics subscribed.
        ASSERT_TRUE(b.wait_for_log("TOPIC_TOVRA:", seconds(60))) << b.logs();
    }
    void start_module(bool autopair) {
        ASSERT_EQ(0, b.exec({"sh", "-c", "setsid \"$@\" > /vboard/simmodule.out 2>&1 < /dev/null &", "sh",
                             kBin + "simmodule", "--autopair", autopair ? "1" : "0", "--log",
                             "/vboard/simmodule.frames"})
                         .status);
        ASSERT_TRUE(eventually([&] { return b.read("/vboard/simmodule.out").find("AT+TYPE") != std::string::npos; },
                               seconds(30)))
            << b.read("/vboard/simmodule.out");
    }
    void module_control(const std::string &cmd) {
        ASSERT_EQ(0, b.exec({"timeout", "10", "sh", "-c", "printf '%s\\n' \"$1\" > /vboard/state/simmodule.ctl",
                             "sh", cmd})
                         .status)
            << cmd;
    }
    // NAME=VALUE of each item of the last "result" line of orvictl factory mqtt.
    static std::map<std::string, int> result_items(const std::string &out) {
        std::map<std::string, int> items;
        const size_t at = out.rfind("\"data\":[{");
        if (at == std::string::npos) return items;
        static const std::regex item("\"([A-Z0-9-]+)\":(-?[0-9]+)");
        const std::string rest = out.substr(at, out.find('}', at) - at);
        for (std::sregex_iterator it(rest.begin(), rest.end(), item), end; it != end; ++it)
            items[(*it)[1]] = std::stoi((*it)[2]);
        return items;
    }
    // The tester's verdict lines ("can  pass", "tf   FAIL", ...).
    static std::map<std::string, std::string> node_items(const std::string &out) {
        std::map<std::string, std::string> items;
        static const std::regex line("(?:^|\n)(net|can|485|blue|tf) +(pass|FAIL|no report)");
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            items[(*it)[1]] = (*it)[2];
        return items;
    }
    Board b;
};

// The answering services: the CAN and RS-485 testers answer "on" about two
// seconds after the start, the module's factory key is heard as "BLE", and
// every item has a time; a factory key with no test running does nothing.
TEST_F(FactoryScenario, TimedTestRecordsTheAnsweringServices) {
    ASSERT_NO_FATAL_FAILURE(start_module(false));
    module_control("scene 257 2");  // the module's factory key: no test runs
    ASSERT_TRUE(b.wait_for_log("factory key ignored", seconds(20))) << b.logs();

    const std::string run = "(" + kBin + "orvictl factory mqtt --wait 600 > /vboard/factory.out 2>&1; echo rc=$? >> " +
                            "/vboard/factory.out) < /dev/null > /dev/null 2>&1 &";
    ASSERT_EQ(0, b.sh(run).status);
    ASSERT_TRUE(b.wait_for_log("开始厂测", seconds(30))) << b.read("/vboard/factory.out") << b.logs();
    module_control("scene 257 2");
    ASSERT_TRUE(eventually([&] { return b.read("/vboard/factory.out").find("rc=") != std::string::npos; },
                           seconds(120)))
        << b.read("/vboard/factory.out");
    const std::string out = b.read("/vboard/factory.out");
    EXPECT_NE(std::string::npos, out.find("rc=0")) << out;
    const std::map<std::string, int> items = result_items(out);
    ASSERT_EQ(4u, items.size()) << out;
    // "NET" a tick after the start, "on" a tick later: the testers' answers
    // come a second or so after "NET".
    EXPECT_LE(0, items.at("NET")) << out;
    EXPECT_GE(3, items.at("NET")) << out;
    for (const char *bus : {"CAN", "RS485-1"}) {
        EXPECT_LE(items.at("NET"), items.at(bus)) << bus << out;
        EXPECT_GE(items.at("NET") + 3, items.at(bus)) << bus << out;
    }
    EXPECT_LE(0, items.at("BLE")) << out;
    EXPECT_TRUE(b.wait_for_log("the factory test is done", seconds(60)));
}

// Silent services: after the 60-tick wait the unanswered items are -1 and
// the tester is told the test failed.
TEST_F(FactoryScenario, TimedTestRecordsSilentServicesAsMinusOne) {
    b.write("/vboard/state/simsvc-factory", "can=silent 485=silent\n");
    Board::Result r = b.exec({kBin + "orvictl", "factory", "mqtt", "--wait", "600"});
    EXPECT_EQ(1, r.status) << r.out;
    const std::map<std::string, int> items = result_items(r.out);
    const std::map<std::string, int> want = {{"NET", items.count("NET") ? items.at("NET") : -2},
                                             {"CAN", -1},
                                             {"RS485-1", -1},
                                             {"BLE", -1}};
    EXPECT_EQ(want, items) << r.out;
    EXPECT_LE(0, want.at("NET")) << r.out;
}

// The test node with everything answering: each item passes, the host
// takes the test network's addresses on entry and asks for its address
// again once the tester stops. A tester that says "start" twice still gets
// one monitor.
TEST_F(FactoryScenario, TestNodePassesEveryItem) {
    ASSERT_NO_FATAL_FAILURE(start_module(true));
    ASSERT_EQ(0, b.sh("touch /dev/mmcblk0p1").status);
    Board::Result r = b.exec({kBin + "orvictl", "factory", "node", "--enter", "--starts", "2", "--wait", "600"});
    EXPECT_EQ(0, r.status) << r.out << b.logs();
    const std::map<std::string, std::string> all_pass = {
        {"net", "pass"}, {"can", "pass"}, {"485", "pass"}, {"blue", "pass"}, {"tf", "pass"}};
    EXPECT_EQ(all_pass, node_items(r.out)) << r.out;
    EXPECT_TRUE(b.wait_ran("ifconfig eth0 192.168.0.100"));
    EXPECT_TRUE(b.wait_ran("ifconfig eth1 172.21.43.200"));
    EXPECT_TRUE(b.wait_for_log("Stop test mode!!!", seconds(30))) << b.logs();
    EXPECT_TRUE(b.wait_ran("udhcpc -ieth1", seconds(30)));
    const std::string logs = b.logs();
    const size_t first = logs.find("Start test mode!!!");
    EXPECT_NE(std::string::npos, first) << logs;
    EXPECT_EQ(std::string::npos, logs.find("Start test mode!!!", first + 1)) << logs;
}

// Each item failing alone is reported failed, the others passed; one board
// runs the cases one after the other, entering factory mode for each.
TEST_F(FactoryScenario, TestNodeReportsEachFailingItem) {
    ASSERT_NO_FATAL_FAILURE(start_module(true));
    const struct {
        const char *item;
        const char *services;  // simsvc's script
        bool paired;
        bool card;
    } cases[] = {
        {"can", "can=silent", true, true},
        {"485", "485=silent", true, true},
        {"blue", "", false, true},
        {"tf", "", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item);
        b.write("/vboard/state/simsvc-factory", std::string(c.services) + "\n");
        module_control(std::string("set autopair ") + (c.paired ? "1" : "0"));
        ASSERT_EQ(0, b.sh(c.card ? "touch /dev/mmcblk0p1" : "rm -f /dev/mmcblk0p1").status);
        b.clear_commands();
        Board::Result r = b.exec({kBin + "orvictl", "factory", "node", "--enter", "--wait", "600"});
        EXPECT_EQ(1, r.status) << r.out;
        std::map<std::string, std::string> want = {
            {"net", "pass"}, {"can", "pass"}, {"485", "pass"}, {"blue", "pass"}, {"tf", "pass"}};
        want[c.item] = "FAIL";
        EXPECT_EQ(want, node_items(r.out)) << r.out;
        // Factory mode is over before the next entry.
        ASSERT_TRUE(b.wait_ran("udhcpc -ieth1", seconds(60))) << b.logs();
    }
}

// A tester that starts and then says nothing more: the host reports what
// it has, then ends the test on its own after its 60 passes.
TEST_F(FactoryScenario, TestNodeEndsWhenTheTesterStopsTalking) {
    ASSERT_NO_FATAL_FAILURE(start_module(true));
    ASSERT_EQ(0, b.sh("touch /dev/mmcblk0p1").status);
    Board::Result r = b.exec({kBin + "orvictl", "factory", "node", "--enter", "--silent", "--wait", "900"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(b.wait_for_log("Exit test mode timeout!!!", seconds(10))) << b.logs();
    EXPECT_TRUE(b.wait_ran("udhcpc -ieth1", seconds(30)));
    EXPECT_EQ(std::string::npos, b.logs().find("Stop test mode!!!")) << b.logs();
}

}  // namespace
