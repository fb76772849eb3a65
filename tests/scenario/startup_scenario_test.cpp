// The daemon's start-up seen from outside the virtual board: its banner and
// log format, the identity it creates on first start and keeps afterwards,
// the watchdog heartbeat, the configuration file's repair and the board
// modules' log-level file.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <string>

#include "board.h"

namespace {

using namespace std::chrono_literals;

// A minimal reader of one string member of the formatted configuration file.
std::string config_value(const std::string &text, const std::string &key) {
    // Returns the string value of the first `"key": "value"` pair in the text, or "" when the key
    // is missing or its value is not a quoted string; for example, `"mqttUser":
    // "020000aabb011234"` with key mqttUser gives 020000aabb011234.
    std::smatch m;
    // `\s*` lets the pattern match both compact and indented output, with any whitespace after the
    // colon.
    std::regex re("\"" + key + "\":\\s*\"([^\"]*)\"");
    return std::regex_search(text, m, re) ? m[1].str() : "";
}

class StartupScenario : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a board that
    // failed to start.
    void SetUp() override { ASSERT_TRUE(board_.start()); }
    // Waits until the first-start credentials are saved and the broker restarted.
    void wait_identity() { ASSERT_TRUE(board_.wait_for_log("randomkey -> ", 20s)) << board_.logs(); }
    // Reads the file anew on each call, so a test sees what is on disk after a restart or repair.
    std::string config() const { return board_.read("/data/domivault/data/orvi_params.json"); }
    Board board_;
};

TEST_F(StartupScenario, BannerAndLogLinesHaveTheBoardFormat) {
    wait_identity();
    std::string log = board_.logs();
    EXPECT_NE(std::string::npos, log.find("   #######    ########    ##     ##   ########  \n"));
    EXPECT_NE(std::string::npos,
              log.find("----------------------OH7050200+HC01V1.0.3.img---------------------\n"));
    // Blank-padded stamp, level letter, function, line, then the message.
    std::regex line(R"(^\[\d{4}-[ \d]\d-[ \d]\d [ \d]\d:[ \d]\d:[ \d]\d\]\[[EWID]\]\[\w+\]\[\d+\]: .*)");
    std::regex stamp(R"(\[\d{4}-[ 1]\d-)");
    int checked = 0;
    // The log is split by hand, so a last line without a newline is still checked.
    size_t at = 0;
    while (at < log.size()) {
        size_t nl = log.find('\n', at);
        std::string l = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // When no newline is left, `at` jumps to the end and the loop stops after this line.
        at = nl == std::string::npos ? log.size() : nl + 1;
        // Only info lines that begin with a stamp starting "[2" are matched, so banner art and
        // other levels are skipped. A stamp such as "[2026- 3- 2  7:30:12]" fits the blank-padded
        // fields.
        if (l.rfind("[2", 0) != 0 || l.find("][I][") == std::string::npos) continue;
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++checked;
    }
    // Requiring more than 10 matches keeps the test from passing when the filter lets nothing
    // through.
    EXPECT_GT(checked, 10);
    // The key may appear only masked, as six asterisks.
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(\[I\]\[orvi_main\]\[\d+\]: randomkey -> \*{6})")));
}

// The periodic host status, which reports what the host itself knows,
// starts once: the app service leaves it to start-up.
TEST_F(StartupScenario, TheHostStatusStartsOnce) {
    wait_identity();
    const std::string log = board_.logs();
    EXPECT_NE(std::string::npos, log.find("update_host_jsonstatus_timer_pthread create success!!!")) << log;
    // Waiting for the app service to start gives it the chance to start the status thread a second
    // time before the log is read again.
    ASSERT_TRUE(board_.wait_for_log("app_info_server thread is success!", 20s)) << board_.logs();
    const std::string after = board_.logs();
    const std::string started = "update_host_jsonstatus_timer_pthread create success!!!";
    // The first and last positions are equal only if the line appears at most once. Together with
    // the check above, that means exactly once.
    EXPECT_EQ(after.find(started), after.rfind(started)) << after;
}

TEST_F(StartupScenario, FirstStartCreatesAnIdentityTheBrokerAccepts) {
    wait_identity();
    std::string id = board_.read("/data/domivault/data/MACFile.config");
    EXPECT_TRUE(std::regex_match(id, std::regex("020000aabb01[0-9]{4}"))) << id;

    std::string cfg = config();
    EXPECT_TRUE(std::regex_match(config_value(cfg, "randomkey"), std::regex("[0-9A-Za-z]{16}"))) << cfg;
    EXPECT_EQ(id, config_value(cfg, "mqttUser"));
    std::string psw = config_value(cfg, "mqttPsw");
    // mqttPsw must be 32 uppercase hex digits, and redisPsw must be that same value.
    EXPECT_TRUE(std::regex_match(psw, std::regex("[0-9A-F]{32}"))) << cfg;
    EXPECT_EQ(psw, config_value(cfg, "redisPsw"));
    EXPECT_TRUE(board_.ran("systemctl restart mosquitto"));
    EXPECT_TRUE(board_.ran("systemctl restart redis"));

    // The real broker and Redis take the generated credentials, and only them.
    auto pub = [&](const std::string &user, const std::string &pass) {
        return board_
            .exec({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-u", user, "-P", pass, "-t", "probe",
                   "-m", "1"})
            .status;
    };
    EXPECT_EQ(0, pub(id, psw));
    // A wrong password must be refused, so a successful publish proves the broker checks
    // credentials.
    EXPECT_NE(0, pub(id, "wrong-password"));
    // `--no-auth-warning` keeps redis-cli's password warning out of the output, so the output is
    // exactly "PONG\n".
    Board::Result r = board_.exec({"redis-cli", "-h", "127.0.0.1", "--no-auth-warning", "-a", psw, "ping"});
    EXPECT_EQ("PONG\n", r.out);
}

TEST_F(StartupScenario, SecondStartKeepsTheIdentity) {
    wait_identity();
    std::string id = board_.read("/data/domivault/data/MACFile.config");
    std::string key = config_value(config(), "randomkey");
    std::string psw = config_value(config(), "mqttPsw");
    // Clearing the command record first means the check at the end sees only commands from the
    // second start.
    board_.clear_commands();
    ASSERT_TRUE(board_.restart());
    ASSERT_TRUE(board_.wait_for_log("randomkey -> ", 20s));
    EXPECT_EQ(id, board_.read("/data/domivault/data/MACFile.config"));
    EXPECT_EQ(key, config_value(config(), "randomkey"));
    EXPECT_EQ(psw, config_value(config(), "mqttPsw"));
    std::string log = board_.logs();
    EXPECT_NE(std::string::npos, log.find("randomkey is already exists! -> ******"));
    EXPECT_NE(std::string::npos, log.find("mqttPsw is already exists!"));
    // Neither secret ever reached the log, first boot or second.
    EXPECT_EQ(std::string::npos, log.find(key));
    EXPECT_EQ(std::string::npos, log.find(psw));
    EXPECT_FALSE(board_.ran("systemctl restart mosquitto"));
}

TEST_F(StartupScenario, DamagedConfigurationIsRestoredFromItsBackups) {
    wait_identity();
    std::string good = config();
    std::string key = config_value(good, "randomkey");
    ASSERT_EQ(16u, key.size());
    // Two kinds of damage are tried: truncated JSON and bytes that are not JSON. Each round stops
    // the board, overwrites the file and starts again.
    for (std::string damage : {std::string("{\"t\": \"par"), std::string("garbage\x01\x02 not json")}) {
        SCOPED_TRACE(damage);
        ASSERT_TRUE(board_.stop());
        board_.write("/data/domivault/data/orvi_params.json", damage);
        ASSERT_TRUE(board_.start());
        // The masked key line shows that start-up got past loading the configuration.
        ASSERT_TRUE(board_.wait_for_log("randomkey -> ******", 20s)) << board_.logs();
        EXPECT_EQ(key, config_value(config(), "randomkey"));
        EXPECT_NE(std::string::npos, board_.logs().find("file is error ,cover it by backup file!"));
    }
}

TEST_F(StartupScenario, HeartbeatFileIsRewrittenEveryTenSeconds) {
    const std::string hb = "/data/domivault/SoftWDT/orvi_hc_main.hb";
    ASSERT_TRUE(board_.wait_for_log("feed watchdog", 15s));
    EXPECT_EQ("1\n", board_.read(hb));
    // Removed, it comes back at the next feed.
    ASSERT_EQ(0, board_.exec({"rm", "-f", hb}).status);
    bool back = false;
    // Polls up to 130 × 100 ms = 13 s, just over the ten-second feed interval.
    for (int i = 0; i < 130 && !back; ++i) {
        std::this_thread::sleep_for(100ms);
        back = board_.read(hb) == "1\n";
    }
    EXPECT_TRUE(back);
}

TEST_F(StartupScenario, LogLevelFileSetsTheBoardMaskAndIsEmptied) {
    const std::string f = "/data/domivault/loglevel.config";
    ASSERT_TRUE(board_.wait_for_log("randomkey -> ", 20s));
    board_.write(f, "8");
    ASSERT_TRUE(board_.wait_for_log("log level: 8", 15s)) << board_.logs();
    // The daemon empties the file once it applies a level.
    EXPECT_EQ("", board_.read(f));
    board_.write(f, "-1");
    ASSERT_TRUE(board_.wait_for_log("level :-1", 15s));
    // "-1" is logged as read but never reported as an applied level, and the file is still
    // emptied.
    EXPECT_EQ(std::string::npos, board_.logs().find("log level: -1"));
    EXPECT_EQ("", board_.read(f));
}

}  // namespace
