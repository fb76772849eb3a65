// The firmware upgrade on the virtual board, seen from outside: the cloud
// sends "upgrade" with a package URL of its HTTPS firmware server (nginx in
// the board's LAN, TLS with the board's own certificate authority, the cut
// and stall modes passed to simcloud), the server's access log says what
// was fetched, the installer's stand-in records what it was handed, the
// reboot stand-in records a reboot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "lan_scenario.h"
#include "orvi_ota.h"
#include "orvi_cloud_hosts.h"
#include "orvi_product.h"
#include "orvi_utils.h"

namespace {

using namespace lan_scenario;
using namespace std::chrono_literals;

const std::string kSimcloud = ORVI_BINARY_DIR "/bin/simcloud";
const std::string kHome = "HOMEVB00000000A1";
const std::string kHomeKey = "homevbkey0000001";
constexpr size_t kSize = 3000000;

// One request of the firmware server's access log.
struct web_request {
    std::string method, uri, range;
    int status = 0;
    uint64_t sent = 0;
};

std::vector<web_request> web_requests(const std::string &log) {
    static const std::regex re(R"(^(\S+) (\S+) range=(\S*) status=(\d+) sent=(\d+)$)");
    std::vector<web_request> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, re)) continue;
        out.push_back({m[1], m[2], m[3] == "-" ? "" : m[3].str(), std::stoi(m[4]), std::stoull(m[5])});
    }
    return out;
}

class FirmwareScenario : public LanBoardTest {
  protected:
    // A provisioned board pointed at simcloud, its cloud with the HTTPS
    // services up and the host subscribed; a package of kSize random bytes
    // on the firmware server.
    void up(int speed = 1) {
        board_.set_speed(speed);
        ASSERT_TRUE(board_.provision(kHome, kHomeKey));
        set_dispatch(board_);
        ASSERT_TRUE(board_.start());
        if (package_.empty()) make_package();
        cloud_up();
    }
    void cloud_up() {
        // A cloud brought up again (after a restart) appends to the broker's
        // log: only a subscription logged from here on says the host is back.
        const std::string broker_log = cloud_dir() + "/broker-1884.log";
        const size_t seen = slurp(broker_log).size();
        const std::vector<std::string> argv = {
            "sh", "-c", "exec \"$@\" >> " + cloud_dir() + ".out 2>&1", "sh", kSimcloud, "--dir", cloud_dir(),
            "--web", board_.dir() + "/vboard/pki"};
        in_background(argv);
        // Served over TLS the board trusts, under the names the board resolves.
        ASSERT_TRUE(eventually(
            [&] {
                return board_.exec({"curl", "-sSf", "-o", "/dev/null",
                                    std::string("https://") + ORVI_OTA_VERSION_HOST +
                                        "/svr/wifiModule/Lastversion/x"})
                               .status == 0 &&
                       board_.exec({"curl", "-sSf", "-o", "/dev/null", url("fw")}).status == 0;
            },
            60s))
            << slurp(cloud_dir() + ".out");
        const std::string sub = "2 request/" + kHome + "/#";
        ASSERT_TRUE(eventually(
            [&] {
                const std::string log = slurp(broker_log);
                return log.find(sub, log.size() >= seen ? seen : 0) != std::string::npos;
            },
            90s))
            << board_.logs();
        // Emptied, not removed: nginx keeps its log open and appends.
        std::ofstream(cloud_dir() + "/web.log", std::ios::trunc);
    }
    void make_package() {
        mkdir(cloud_dir().c_str(), 0755);
        mkdir((cloud_dir() + "/fw").c_str(), 0755);
        std::mt19937 rng(7);
        package_.resize(kSize);
        for (char &c : package_) c = static_cast<char>(rng());
        std::ofstream(cloud_dir() + "/fw/" ORVI_OTA_PACKAGE, std::ios::binary) << package_;
        md5_ = md5_to_hex_string_small(std::string_view(package_.data(), package_.size()));
    }
    std::string cloud_dir() const { return board_.dir() + "/cloud"; }
    std::string url(const std::string &mode, const std::string &md5 = "") const {
        return std::string("https://") + ORVI_FIRMWARE_HOST + "/" + mode + "/" + (md5.empty() ? md5_ : md5) +
               "/" ORVI_OTA_PACKAGE "/" + std::to_string(kSize);
    }
    void upgrade(const std::string &u) {
        const std::string body = R"({"t":"upgrade","mac":")" + kHome + R"(","url":")" + u + R"("})";
        board_.lan({kOrvictl, "cloud", "--home", kHome, "--key", kHomeKey, "--send", body, "--count", "0",
                    "--wait", "0"});
    }
    std::vector<web_request> gets() const {
        std::vector<web_request> g;
        for (const web_request &r : web_requests(slurp(cloud_dir() + "/web.log")))
            if (r.method == "GET") g.push_back(r);
        return g;
    }
    size_t heads() const {
        size_t n = 0;
        for (const web_request &r : web_requests(slurp(cloud_dir() + "/web.log"))) n += r.method == "HEAD";
        return n;
    }
    std::string installer_log() const { return slurp(board_.dir() + "/vboard/installer.log"); }
    // The installer ran once and found this package, verified by its digest file.
    void expect_installed() {
        ASSERT_TRUE(eventually([&] { return installer_log().find("end\n") != std::string::npos; }, 120s))
            << board_.logs();
        const std::string log = installer_log();
        EXPECT_NE(std::string::npos, log.find("call: ota\n")) << log;
        EXPECT_NE(std::string::npos,
                  log.find("package: " ORVI_OTA_PACKAGE " " + std::to_string(kSize) + " " + md5_ + "\n"))
            << log;
        EXPECT_NE(std::string::npos, log.find("check: " ORVI_OTA_PACKAGE ".md5 ok\n")) << log;
        EXPECT_TRUE(board_.ran("flock -xno /run/ota.lock /data/domivault/orvi_hc_ota ota") ||
                    board_.ran("orvi_hc_ota ota"));
    }
    uint64_t fetched() const {
        uint64_t n = 0;
        for (const web_request &r : gets()) n += r.sent;
        return n;
    }

    std::string package_, md5_;
};

uint64_t range_start(const web_request &r) {
    static const std::regex re(R"(^bytes=(\d+)-$)");
    std::smatch m;
    return std::regex_match(r.range, m, re) ? std::stoull(m[1]) : 0;
}

TEST_F(FirmwareScenario, PackageCutTwiceIsResumedVerifiedAndHandedToTheInstaller) {
    up();
    upgrade(url("cut/1000000,2200000"));
    expect_installed();
    const std::vector<web_request> g = gets();
    ASSERT_EQ(3u, g.size()) << slurp(cloud_dir() + "/web.log");
    EXPECT_EQ("", g[0].range);
    // Each resumed where the package broke off, at most 64 KiB before the cut.
    EXPECT_GE(range_start(g[1]), 1000000u - 64 * 1024);
    EXPECT_LE(range_start(g[1]), 1000000u);
    EXPECT_GE(range_start(g[2]), 2200000u - 64 * 1024);
    EXPECT_LE(range_start(g[2]), 2200000u);
    EXPECT_EQ(206, g[1].status);
    EXPECT_EQ(206, g[2].status);
    EXPECT_LE(fetched(), kSize + 2 * 64 * 1024) << slurp(cloud_dir() + "/web.log");
    // The two breaks brought bytes: neither counted as a failure.
    EXPECT_EQ(std::string::npos, board_.logs().find("ota dowload error at")) << board_.logs();
}

// "Accept-Ranges: none" (with the blank real servers write): the attempt
// after a break asks for no range and writes the package from its start.
TEST_F(FirmwareScenario, ServerWithoutRangesStartsAfreshEachAttempt) {
    up();
    upgrade(url("cutnone/1000000"));
    expect_installed();
    const std::vector<web_request> g = gets();
    ASSERT_EQ(2u, g.size()) << slurp(cloud_dir() + "/web.log");
    EXPECT_EQ("", g[1].range);
    EXPECT_EQ(200, g[1].status);
    EXPECT_EQ(kSize, g[1].sent);
}

// A server without ranges that breaks off at the same byte every time: the
// first break brought bytes, the later ones bring none beyond it, so they are
// the five transfer failures and the board reboots; the package is never
// taken from the whole answer the server would give at last.
TEST_F(FirmwareScenario, ServerWithoutRangesBreakingAtTheSameByteEndsInFiveFailures) {
    up(5);
    upgrade(url("cutnone/1000000,1000000,1000000,1000000,1000000,1000000,1000000"));
    ASSERT_TRUE(board_.wait_ran("reboot", 180s)) << board_.logs();
    EXPECT_EQ(6u, gets().size()) << slurp(cloud_dir() + "/web.log");
    EXPECT_EQ("", installer_log());
    EXPECT_NE(std::string::npos,
              board_.read(ORVI_OTA_ERROR_FILE).find("ota failed retry more than 5 times in download"));
}

// A server that says it takes ranges but answers one with the whole
// package: the package is written afresh, never appended to the partial.
TEST_F(FirmwareScenario, WholeAnswerToARangeRequestDoesNotCorruptThePackage) {
    up();
    upgrade(url("cut200/1000000"));
    expect_installed();
    const std::vector<web_request> g = gets();
    ASSERT_EQ(2u, g.size()) << slurp(cloud_dir() + "/web.log");
    EXPECT_NE("", g[1].range);
    EXPECT_EQ(200, g[1].status);
    EXPECT_TRUE(board_.wait_for_log("answered the range with the whole package"));
}

TEST_F(FirmwareScenario, WrongDigestIsRetriedFiveTimesThenThePackageGoesAndTheBoardReboots) {
    up(5);
    upgrade(url("fw", "0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(board_.wait_ran("reboot", 180s)) << board_.logs();
    EXPECT_EQ(5u, gets().size()) << slurp(cloud_dir() + "/web.log");
    EXPECT_FALSE(std::ifstream(board_.host_path(ORVI_OTA_PACKAGE_PATH)).good());
    EXPECT_EQ("", installer_log());
    const std::string errors = board_.read(ORVI_OTA_ERROR_FILE);
    size_t n = 0;
    for (size_t at = errors.find("OTA pack downloaded error!"); at != std::string::npos;
         at = errors.find("OTA pack downloaded error!", at + 1))
        ++n;
    EXPECT_EQ(5u, n) << errors;
}

TEST_F(FirmwareScenario, FiveFailedHeadsEndInAReboot) {
    up(5);
    upgrade(url("e404"));
    ASSERT_TRUE(board_.wait_ran("reboot", 120s)) << board_.logs();
    EXPECT_EQ(5u, heads()) << slurp(cloud_dir() + "/web.log");
    EXPECT_TRUE(gets().empty());
    EXPECT_NE(std::string::npos, board_.read(ORVI_OTA_ERROR_FILE).find("ota failed retry more than 5 times in head_curl"));
}

// The daemon restarts in the middle of a download: the start-up check
// keeps the partial package its record describes, and the next "upgrade"
// for the same URL resumes it.
TEST_F(FirmwareScenario, PartialPackageSurvivesARestartAndIsResumed) {
    up();
    const std::string u = url("slow/300000");
    upgrade(u);
    const std::string pkg = board_.host_path(ORVI_OTA_PACKAGE_PATH);
    ASSERT_TRUE(eventually(
        [&] {
            struct stat st {};
            return stat(pkg.c_str(), &st) == 0 && st.st_size >= 600000;
        },
        60s))
        << board_.logs();
    ASSERT_TRUE(board_.restart());
    struct stat st {};
    ASSERT_EQ(0, stat(pkg.c_str(), &st)) << board_.logs();
    const uint64_t kept = static_cast<uint64_t>(st.st_size);
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(board_.wait_for_log("is kept for its download")) << board_.logs();
    cloud_up();
    upgrade(u);
    expect_installed();
    const std::vector<web_request> g = gets();
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(kept, range_start(g.front())) << slurp(cloud_dir() + "/web.log");
    EXPECT_EQ(206, g.front().status);
}

TEST_F(FirmwareScenario, UpgradeRequestWhileOneRunsIsRefused) {
    up();
    upgrade(url("slow/200000"));
    ASSERT_TRUE(eventually([&] { return !gets().empty() || heads() > 0; }, 30s));
    upgrade(url("fw"));
    ASSERT_TRUE(board_.wait_for_log("It is upgrade now!!!!!!", 30s)) << board_.logs();
    EXPECT_TRUE(board_.wait_for_log("will cancel this upgrade"));
    for (const web_request &r : web_requests(slurp(cloud_dir() + "/web.log")))
        EXPECT_EQ(0u, r.uri.rfind("/slow/", 0)) << r.uri;
}

// The version service: a 4-character version is taken, a 5-character one is not.
TEST_F(FirmwareScenario, VersionCheckTakesOnlyAFourCharacterVersion) {
    up();
    struct Case {
        const char *answer;
        const char *published;
    } cases[] = {
        {R"({"r":200,"ver":"1.11"})", "1.11"},
        {R"({"r":200,"ver":"1.110"})", "fail"},
        {R"({"r":500,"ver":"1.12"})", "fail"},
    };
    for (const Case &c : cases) {
        std::ofstream(cloud_dir() + "/version.json") << c.answer;
        ASSERT_EQ(0, board_.sh("rm -f /tmp/check.out; setsid /opt/vboard/bin/orvictl watch /checkRes --count 1 "
                               "--timeout 60 --json > /tmp/check.out 2>&1 < /dev/null &")
                         .status);
        ASSERT_TRUE(eventually([&] { return board_.read("/tmp/check.out").find("subscribed") != std::string::npos; },
                               20s));
        ASSERT_EQ(0, board_.exec({"/opt/vboard/bin/simsvc", "emit", "pairs", "/host", "type=updateHid"}).status);
        ASSERT_TRUE(eventually([&] { return board_.read("/tmp/check.out").find("updateHid") != std::string::npos; },
                               60s))
            << c.answer << board_.read("/tmp/check.out");
        EXPECT_NE(std::string::npos, board_.read("/tmp/check.out").find(std::string("\\\"") + c.published + "\\\""))
            << c.answer << board_.read("/tmp/check.out");
    }
    EXPECT_NE(std::string::npos, slurp(cloud_dir() + "/version.log").find("/svr/wifiModule/Lastversion/" ORVI_OTA_PART_NUMBER));
}

}  // namespace
