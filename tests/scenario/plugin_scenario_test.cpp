// Plug-in package updates on the virtual board, seen from outside: simcloud's
// package server (nginx in the board's LAN, TLS with the board's own
// authority) serves the packages the project builds; `orvictl so` publishes
// the list and announcement messages on the cloud broker or the board's;
// simulated devices log the command frames they receive, so a test tells
// version 2 of the sample plug-in (every command carries the whole state)
// from version 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "archive_testing.h"
#include "board.h"
#include "lan_scenario.h"
#include "orvi_base64.h"
#include "orvi_cloud_hosts.h"
#include "orvi_utils.h"
#include "sample_model.h"

namespace {

using namespace lan_scenario;
using namespace std::chrono_literals;

const std::string kSimcloud = ORVI_BINARY_DIR "/bin/simcloud";
const std::string kPackages = ORVI_BINARY_DIR "/lib/so_packages";
const std::string kBoardOrvictl = "/opt/vboard/bin/orvictl";
const std::string kHome = "HOMEVB00000000A1";
const std::string kHomeKey = "homevbkey0000001";
const std::string kDev = "02aabb000001";
const std::string kDevKey = "simdevkey0000001";
const std::string kCode = "OH7050200";

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

class PluginScenario : public LanBoardTest {
  protected:
    // A provisioned board pointed at simcloud, whose package server is up,
    // and the host subscribed on the cloud broker; the board's plug-in
    // configuration is `so_config` when one is given.
    void up(const std::string &so_config = "") {
        ASSERT_TRUE(board_.provision(kHome, kHomeKey));
        set_dispatch(board_);
        if (!so_config.empty()) board_.write("/data/domivault/data/so_config.json", so_config);
        ASSERT_TRUE(board_.start());
        mkdir(cloud_dir().c_str(), 0755);
        mkdir((cloud_dir() + "/so").c_str(), 0755);
        std::ofstream(cloud_dir() + "/so/probe") << "probe";
        in_background({"sh", "-c", "exec \"$@\" >> " + cloud_dir() + ".out 2>&1", "sh", kSimcloud, "--dir",
                       cloud_dir(), "--web", board_.dir() + "/vboard/pki"});
        ASSERT_TRUE(eventually(
            [&] { return board_.exec({"curl", "-sSf", "-o", "/dev/null", url("probe")}).status == 0; }, 60s))
            << slurp(cloud_dir() + ".out");
        ASSERT_TRUE(eventually([&] { return broker_log().find(" 2 request/" + kHome + "/#") != std::string::npos; },
                               90s))
            << board_.logs();
    }
    std::string cloud_dir() const { return board_.dir() + "/cloud"; }
    std::string broker_log() const { return slurp(cloud_dir() + "/broker-1884.log"); }
    static std::string url(const std::string &name, const std::string &md5 = "") {
        return std::string("https://") + ORVI_FIRMWARE_HOST + "/so/" + name + (md5.empty() ? "" : "?m=" + md5);
    }
    // Puts `bytes` on the package server as `name`; their digest.
    std::string serve(const std::string &name, const std::string &bytes) {
        std::ofstream(cloud_dir() + "/so/" + name, std::ios::binary) << bytes;
        return md5_to_hex_string_small(bytes);
    }
    std::string serve_built(const std::string &built, const std::string &name) {
        return serve(name, slurp(kPackages + "/" + built));
    }
    // `orvictl so ARGS` on the cloud broker or on the board's.
    Board::Result so(std::vector<std::string> args, bool on_board = false) {
        if (on_board) {
            args.insert(args.begin(), {kBoardOrvictl, "so"});
            args.insert(args.end(), {"--on", "board"});
            return board_.exec(args);
        }
        args.insert(args.begin(), {kOrvictl, "so"});
        return board_.lan(args);
    }
    // The model's list announces `n`: true once the host subscribed its
    // numbered topic on both brokers.
    bool follows(const std::string &mid, int n, bool on_board = true) {
        const std::string topic = "firmware/" + mid + "_" + kCode + "/" + std::to_string(n);
        // The list topic is subscribed within a walk of the host's model list.
        if (!eventually([&] { return broker_log().find(" 1 firmware/" + mid + "_" + kCode + "/number") != std::string::npos; },
                        60s))
            return false;
        if (so({"--mid", mid, "--list", std::to_string(n)}, on_board).status != 0) return false;
        return board_.wait_for_log("      [" + topic + "]", 30s) &&
               eventually([&] { return broker_log().find(" 1 " + topic) != std::string::npos; }, 30s);
    }
    Board::Result announce(const std::string &mid, int n, const std::string &u, const std::string &version,
                           bool on_board = false, const std::string &extension = "") {
        std::vector<std::string> args = {"--mid", mid, "--number", std::to_string(n), "--url", u, "--version",
                                         version};
        if (!extension.empty()) args.insert(args.end(), {"--extension", extension});
        return so(args, on_board);
    }
    std::string so_config() const { return board_.read("/data/domivault/data/so_config.json"); }
    // A simulated plug of the sample model, bound to the host.
    void device() {
        in_background({kSimdev, "--mac", kDev, "--hb", "0", "--log", simdev_log()});
        ASSERT_TRUE(wait_for_file(simdev_log(), std::regex(kDev + " udp \\{\"t\":\"UBindok\""), 30s));
    }
    // Sends "Pow" 1 from the cloud; the command frames the device received
    // afterwards, decoded.
    std::vector<sample_cmd_t> command_frames() {
        const size_t before = slurp(simdev_log()).size();
        board_.lan({kOrvictl, "cloud", "--home", kHome, "--key", kHomeKey, "--send",
                    R"({"t":"jsonCmd","mac":")" + kDev + R"(","opt":["Pow"],"p":[1]})", "--device", kDev,
                    "--device-key", kDevKey, "--count", "0", "--wait", "0"});
        static const std::regex bin(kDev + R"( udp \{"t":"binCmd","bin":"([^"]+)\")");
        std::vector<sample_cmd_t> out;
        eventually(
            [&] {
                out.clear();
                const std::string log = slurp(simdev_log()).substr(before);
                for (std::sregex_iterator it(log.begin(), log.end(), bin), end; it != end; ++it) {
                    std::vector<uint8_t> frame;
                    const std::string b64 = (*it)[1];
                    Base64Decode(b64.c_str(), frame, b64.size());
                    sample_cmd_t c;
                    if (sample_cmd_decode(frame.data(), frame.size(), &c) == 0) out.push_back(c);
                }
                return !out.empty();
            },
            20s);
        return out;
    }
    size_t installs(const std::string &mid, const std::string &ver) const {
        return count_of(board_.logs(), "update " + mid + " so version to " + ver + " successfully!");
    }
};

// A model without an installed version: the announcement, arriving on both
// brokers, installs version 2 once, records it, and the next command to the
// model's device goes through the new library.
TEST_F(PluginScenario, AnnouncementInstallsOnceAndTheNextCommandUsesTheNewLibrary) {
    up();
    device();
    const std::vector<sample_cmd_t> before = command_frames();
    ASSERT_FALSE(before.empty()) << board_.logs();
    EXPECT_EQ(SAMPLE_MASK_POW, before.back().mask);  // version 1: the bit set alone

    ASSERT_TRUE(follows("90001", 4)) << board_.logs();
    const std::string md5 = serve_built("lib90001.tar.gz", "lib90001-2.tar.gz");
    ASSERT_EQ(0, announce("90001", 4, url("lib90001-2.tar.gz", md5), "V2.0.0").status);
    ASSERT_EQ(0, announce("90001", 4, url("lib90001-2.tar.gz", md5), "V2.0.0", true).status);
    ASSERT_TRUE(eventually([&] { return installs("90001", "V2.0.0") > 0; }, 60s)) << board_.logs();
    EXPECT_NE(std::string::npos, so_config().find("\"V2.0.0\"")) << so_config();

    const std::vector<sample_cmd_t> after = command_frames();
    ASSERT_FALSE(after.empty()) << board_.logs();
    EXPECT_EQ(SAMPLE_MASK_POW | SAMPLE_MASK_LUM, after.back().mask);  // version 2: the whole state
    // The second copy finds the version recorded: one download, one install.
    ASSERT_TRUE(board_.wait_for_log("90001 so version V2.0.0 is installed already", 30s)) << board_.logs();
    EXPECT_EQ(1u, installs("90001", "V2.0.0")) << board_.logs();
    EXPECT_EQ(1u, count_of(slurp(cloud_dir() + "/web.log"), "GET /so/lib90001-2.tar.gz")) << slurp(cloud_dir() + "/web.log");
}

// A list [1,2,2,3] and then [3,4]: numbered topics 1, 2, 3, then only 4, on
// both brokers.
TEST_F(PluginScenario, ListPayloadsSubscribeEachNumberOnceOnBothBrokers) {
    up();
    ASSERT_TRUE(follows("70502", 1, false)) << board_.logs();
    ASSERT_EQ(0, so({"--mid", "70502", "--list", "1,2,2,3"}).status);
    const std::string t = "firmware/70502_" + kCode + "/";
    ASSERT_TRUE(board_.wait_for_log("      [" + t + "3]", 30s)) << board_.logs();
    ASSERT_EQ(0, so({"--mid", "70502", "--list", "3,4"}, true).status);
    ASSERT_TRUE(board_.wait_for_log("      [" + t + "4]", 30s)) << board_.logs();
    ASSERT_TRUE(eventually([&] { return broker_log().find(" 1 " + t + "4") != std::string::npos; }, 30s));
    for (int n : {1, 2, 3, 4}) {
        const std::string topic = t + std::to_string(n);
        EXPECT_EQ(1u, count_of(board_.logs(), "will subscribe topic " + topic + " ,")) << topic;
        EXPECT_EQ(1u, count_of(board_.logs(), "      [" + topic + "]")) << topic;
        EXPECT_EQ(1u, count_of(broker_log(), " 1 " + topic + "\n")) << topic << broker_log();
    }
}

// No "?m=", a digest that does not match: nothing is installed or recorded.
// A transfer that breaks once and succeeds on its retry installs.
TEST_F(PluginScenario, AnnouncementWithoutDigestOrWithAWrongOneChangesNothing) {
    up();
    device();  // the host follows the model of a device it has
    ASSERT_TRUE(follows("90001", 7)) << board_.logs();
    const std::string md5 = serve_built("lib90001.tar.gz", "lib90001-2.tar.gz");
    ASSERT_EQ(0, announce("90001", 7, url("lib90001-2.tar.gz"), "2.0.0").status);
    ASSERT_TRUE(board_.wait_for_log("get md5 value from url failed!!", 30s)) << board_.logs();
    ASSERT_EQ(0, announce("90001", 7, url("lib90001-2.tar.gz", std::string(32, '0')), "2.0.0").status);
    ASSERT_TRUE(board_.wait_for_log("so file md5 verify failed!", 60s)) << board_.logs();
    EXPECT_EQ(0u, installs("90001", "2.0.0"));
    EXPECT_EQ(std::string::npos, so_config().find("90001")) << so_config();

    // The firmware server's cut mode breaks the first GET at byte 100.
    const std::string bytes = slurp(kPackages + "/lib90001.tar.gz");
    std::ofstream(cloud_dir() + "/fw/lib90001.tar.gz", std::ios::binary) << bytes;
    const std::string cut = std::string("https://") + ORVI_FIRMWARE_HOST + "/cut/100/" + md5 + "/lib90001.tar.gz/" +
                            std::to_string(bytes.size()) + "?m=" + md5;
    ASSERT_EQ(0, announce("90001", 7, cut, "2.0.0").status);
    ASSERT_TRUE(eventually([&] { return installs("90001", "2.0.0") == 1; }, 60s)) << board_.logs();
    EXPECT_TRUE(board_.wait_for_log("download retry 1 of 5", 1s)) << board_.logs();
}

// A special version installed: an ordinary announcement is ignored; an
// extension announcement with a higher number naming the host is installed
// and becomes the new special version.
TEST_F(PluginScenario, SpecialVersionIgnoresOrdinaryAndTakesAHigherExtension) {
    up(R"({"90001":{"ver":"1.0.0","specialVer":"5"}})");
    device();
    ASSERT_TRUE(follows("90001", 6)) << board_.logs();
    const std::string md5 = serve_built("lib90001.tar.gz", "lib90001-2.tar.gz");
    ASSERT_EQ(0, announce("90001", 6, url("lib90001-2.tar.gz", md5), "2.0.0").status);
    ASSERT_TRUE(board_.wait_for_log("this mid so config is special config", 30s)) << board_.logs();
    const std::string ext = R"({"supportMac":[")" + kHome + R"("]})";
    ASSERT_TRUE(follows("90001", 4)) << board_.logs();
    ASSERT_EQ(0, announce("90001", 4, url("lib90001-2.tar.gz", md5), "2.0.0", false, ext).status);
    ASSERT_TRUE(board_.wait_for_log("config version keeping", 30s)) << board_.logs();
    ASSERT_TRUE(follows("90001", 9)) << board_.logs();
    ASSERT_EQ(0, announce("90001", 9, url("lib90001-2.tar.gz", md5), "2.0.0", false, ext).status);
    ASSERT_TRUE(board_.wait_for_log("update 90001 so special version to 9 successfully!", 60s)) << board_.logs();
    EXPECT_NE(std::string::npos, so_config().find("\"2.0.0\"")) << so_config();
    EXPECT_EQ(1u, installs("90001", "2.0.0"));
}

// The host model's bundle: its libraries are installed and the model
// configuration it brings is loaded.
TEST_F(PluginScenario, BundleInstallsItsLibrariesAndReloadsTheModelConfiguration) {
    up();
    ASSERT_TRUE(follows("70502", 2)) << board_.logs();
    const std::string md5 = serve_built("70502.tar.gz", "70502.tar.gz");
    ASSERT_EQ(0, announce("70502", 2, url("70502.tar.gz", md5), "1.1.0").status);
    ASSERT_TRUE(eventually([&] { return installs("70502", "1.1.0") == 1; }, 60s)) << board_.logs();
    EXPECT_TRUE(board_.wait_for_log("mid configuration update successed", 1s)) << board_.logs();
    EXPECT_EQ(slurp(kPackages + "/codec_90006/lib90006.so"), board_.read("/data/domivault/data/lib/lib90006.so"));
    EXPECT_NE(std::string::npos, board_.read("/data/domivault/data/mid_config.json").find("90006"));
    const std::string cfg = so_config();
    EXPECT_NE(std::string::npos, cfg.find("\"90006\"")) << cfg;
    EXPECT_NE(std::string::npos, cfg.find("\"2.0.0\"")) << cfg;
}

// Members that would land outside the library folder, or are links, refuse
// the whole package.
TEST_F(PluginScenario, PackageWithAnEscapingMemberOrALinkIsRefused) {
    up();
    device();  // the host follows the model of a device it has
    ASSERT_TRUE(follows("90001", 3)) << board_.logs();
    const std::string dotdot = serve("dotdot.tar.gz", archive_bytes({{"../x", AE_IFREG, "not a library"}}));
    ASSERT_EQ(0, announce("90001", 3, url("dotdot.tar.gz", dotdot), "2.0.0").status);
    ASSERT_TRUE(board_.wait_for_log("member \"../x\" would land outside its folder", 60s)) << board_.logs();
    const std::string link = serve("link.tar.gz", archive_bytes({{"lib90001.so", AE_IFLNK, "", "/etc/passwd"}}));
    ASSERT_EQ(0, announce("90001", 3, url("link.tar.gz", link), "2.0.1").status);
    ASSERT_TRUE(board_.wait_for_log("member \"lib90001.so\" is a link", 60s)) << board_.logs();
    EXPECT_FALSE(board_.exec({"test", "-e", "/data/domivault/data/so_file/x"}).status == 0);
    EXPECT_FALSE(board_.exec({"test", "-L", "/data/domivault/data/lib/lib90001.so"}).status == 0);
    EXPECT_EQ(std::string::npos, so_config().find("90001")) << so_config();
}

// Commands keep going through the library while it is replaced: the
// daemon lives on and serves the new version.
TEST_F(PluginScenario, LibraryReplacedWhileCommandsRunDoesNotCrashTheDaemon) {
    up();
    device();
    ASSERT_TRUE(follows("90001", 5)) << board_.logs();
    const std::string md5 = serve_built("lib90001.tar.gz", "lib90001-2.tar.gz");
    std::atomic<bool> stop{false};
    std::thread commands([&] {
        while (!stop.load())
            board_.lan({kOrvictl, "cloud", "--home", kHome, "--key", kHomeKey, "--send",
                        R"({"t":"jsonCmd","mac":")" + kDev + R"(","opt":["Lum"],"p":[40]})", "--device", kDev,
                        "--device-key", kDevKey, "--count", "0", "--wait", "0"});
    });
    ASSERT_EQ(0, announce("90001", 5, url("lib90001-2.tar.gz", md5), "2.0.0").status);
    const bool installed = eventually([&] { return installs("90001", "2.0.0") == 1; }, 60s);
    stop.store(true);
    commands.join();
    ASSERT_TRUE(installed) << board_.logs();
    EXPECT_TRUE(board_.exec({"pidof", "orvi_hc"}).status == 0) << board_.logs();
    const std::vector<sample_cmd_t> after = command_frames();
    ASSERT_FALSE(after.empty()) << board_.logs();
    EXPECT_EQ(SAMPLE_MASK_POW | SAMPLE_MASK_LUM, after.back().mask);
}

}  // namespace

namespace {

// The app's host information: the versions, the address and the bus states
// (a CAN device offline, then online: "can" 0 then 1).
TEST_F(PluginScenario, HostInformationCarriesVersionsAddressAndBusStates) {
    boot(1, kHome, kHomeKey);
    ASSERT_EQ(0, board_.sh("setsid " + kBoardOrvictl + " watch 'host/info/resp' --count 30 --timeout 120 --json "
                           "> /tmp/info.out 2>&1 < /dev/null &")
                     .status);
    ASSERT_TRUE(eventually([&] { return board_.read("/tmp/info.out").find("subscribed to") != std::string::npos; },
                           20s));
    const std::string can = "0a0000000001";
    const std::string infolist = "[\"" + can + "\",\"70101\",0,1,0,\"\",\"3.2\",\"1\",\"devkey00000000c1\",\"heater\",\"\",\"\",1]";
    // The record is announced again until the host has it: the host may
    // still be subscribing its event topics when the board comes up.
    const std::string registered = can + " registered from devInfoHttp/";
    ASSERT_TRUE(eventually(
        [&] {
            board_.exec({"/opt/vboard/bin/simsvc", "emit", "event", "devInfoHttp/" + kHome + "/" + can,
                         "{\"mac\":\"" + kHome + "\",\"sub\":\"" + can +
                             "\",\"mid\":\"70101\",\"plaintext\":{\"t\":\"devinfo\",\"infolist\":" + infolist +
                             "}}"});
            return board_.wait_for_log(registered, 3s);
        },
        60s))
        << board_.logs();
    const std::string request = "{\"mac\":\"" + kHome + "\",\"sub\":\"\",\"mid\":\"70502\",\"plaintext\":{}}";
    ASSERT_EQ(0, board_.exec({"/opt/vboard/bin/simsvc", "emit", "event", "host/info/request", request}).status);
    static const std::regex first(R"re(\[\\?"HC01\\?",\\?"HC01\\?",\\?"192\.0\.2\.\d+\\?",\\?"V1\.0\.\\?",\\?"V1\.00\.16\\?",0,0,)re");
    ASSERT_TRUE(eventually([&] { return std::regex_search(board_.read("/tmp/info.out"), first); }, 20s))
        << board_.read("/tmp/info.out") << board_.logs();
    ASSERT_EQ(0, board_.exec({"/opt/vboard/bin/simsvc", "emit", "online", "--on", can}).status);
    ASSERT_TRUE(board_.wait_for_log(std::regex("onlineSub|" + can), 10s));
    ASSERT_TRUE(eventually(
        [&] {
            board_.exec({"/opt/vboard/bin/simsvc", "emit", "event", "host/info/request", request});
            static const std::regex second(R"re(\\?"V1\.00\.16\\?",1,0,)re");
            return std::regex_search(board_.read("/tmp/info.out"), second);
        },
        30s))
        << board_.read("/tmp/info.out") << board_.logs();
}

}  // namespace
