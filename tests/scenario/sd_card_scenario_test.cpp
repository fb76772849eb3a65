// The SD card on the virtual board: a card goes in and out by its device
// file (orvictl sd), the board's mount stand-ins bind the card folder on the
// host's mount point for real, and the host's card service is seen from
// outside: its "sdCard" events on the board's broker (orvictl watch), its
// mounts in the kernel's mount table, the card folder's files, the commands
// the stand-ins recorded, and the operations the backup and restore services
// call, run on the board by sdcheck.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "lan_scenario.h"

using namespace std::chrono_literals;

namespace {

using lan_scenario::eventually;

const std::string kBin = "/opt/vboard/bin/";
const std::string kCard = "/vboard/sdcard/";
const std::string kBackup = "/home/root/backup/";
const std::string kName = "1700000000_backup.tar";

bool contains(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

class SdCardScenario : public ::testing::Test {
  protected:
    // Boots the board with a card in the slot, which the host mounts at start.
    void SetUp() override {
        b.set_state("sdcard", "present");
        ASSERT_TRUE(b.start()) << b.logs();
        ASSERT_TRUE(eventually([&] { return mounted(); }, 60s)) << b.logs();
    }
    // The kernel's mount table of the board shows a file system at the
    // host's mount point.
    bool mounted() const {
        return b.exec({"awk", "$5 == \"/home/root/sdcard\" { f = 1 } END { exit !f }", "/proc/self/mountinfo"})
                   .status == 0;
    }
    Board::Result sd(const std::vector<std::string> &args, const std::string &input = "") const {
        std::vector<std::string> argv = {kBin + "orvictl", "sd"};
        argv.insert(argv.end(), args.begin(), args.end());
        return b.exec(argv, input);
    }
    Board::Result sdcheck(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {kBin + "sdcheck"};
        argv.insert(argv.end(), args.begin(), args.end());
        return b.exec(argv);
    }
    bool on_card(const std::string &name) const { return b.exec({"test", "-e", kCard + name}).status == 0; }

    Board b;
};

// The "sdCard" values the host published on "/host", in order, as
// `orvictl watch --json` printed them.
std::vector<std::string> sd_card_events(const std::string &out) {
    std::vector<std::string> seen;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        cJSON *j = cJSON_Parse(line.c_str());
        const cJSON *t = cJSON_GetObjectItem(j, "topic");
        const cJSON *p = cJSON_GetObjectItem(j, "plain");
        cJSON *plain = cJSON_IsString(p) ? cJSON_Parse(p->valuestring) : nullptr;
        const cJSON *body = cJSON_GetObjectItem(plain, "plaintext");
        const cJSON *col = cJSON_GetArrayItem(cJSON_GetObjectItem(body, "cols"), 0);
        const cJSON *dat = cJSON_GetArrayItem(cJSON_GetObjectItem(body, "dat"), 0);
        if (cJSON_IsString(t) && std::string(t->valuestring) == "/host" && cJSON_IsString(col) &&
            std::string(col->valuestring) == "sdCard" && cJSON_IsString(dat))
            seen.push_back(dat->valuestring);
        cJSON_Delete(plain);
        cJSON_Delete(j);
    }
    return seen;
}

TEST_F(SdCardScenario, EachInsertionAndRemovalPublishesOneEvent) {
    ASSERT_TRUE(b.ran("mount /dev/mmcblk0p1 /home/root/sdcard -o sync"));
    ASSERT_EQ(0, b.exec({"sh", "-c",
                         "setsid " + kBin + "orvictl watch /host --json --timeout 600 > /tmp/watch.out 2>&1 < /dev/null &"})
                     .status);
    ASSERT_TRUE(eventually([&] { return contains(b.read("/tmp/watch.out"), "subscribed"); }, 30s));
    auto events = [&] { return sd_card_events(b.read("/tmp/watch.out")); };
    using V = std::vector<std::string>;

    ASSERT_EQ(0, sd({"remove"}).status);
    ASSERT_TRUE(eventually([&] { return events().size() >= 1; }, 30s)) << b.logs();
    ASSERT_EQ(0, sd({"insert"}).status);
    ASSERT_TRUE(eventually([&] { return events().size() >= 2; }, 30s)) << b.logs();
    // The card stays in while the host copies to it; the slot is looked at
    // all along.
    b.write(kBackup + kName, "backup");
    ASSERT_EQ(0, sdcheck({"write", kName, kBackup}).status);
    ASSERT_EQ(0, sd({"remove"}).status);
    ASSERT_TRUE(eventually([&] { return events().size() >= 3; }, 30s)) << b.logs();
    EXPECT_EQ(V({"umounted", "mounted", "umounted"}), events()) << b.read("/tmp/watch.out");
    // The insertion looked for firmware on the card: it has none.
    EXPECT_TRUE(b.wait_for_log("create ota_from_sd thread success"));
}

TEST_F(SdCardScenario, ARemovedCardIsUnmounted) {
    b.clear_commands();
    ASSERT_EQ(0, sd({"remove"}).status);
    ASSERT_TRUE(eventually([&] { return !mounted(); }, 30s)) << b.logs();
    EXPECT_TRUE(b.wait_ran("umount /home/root/sdcard"));
    EXPECT_TRUE(b.wait_for_log("sdCard umounted"));
    // Nothing is left mounted over the gone card: the host's checks fail
    // without mounting anything.
    Board::Result r = sdcheck({"check"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(contains(r.out, "/dev/mmcblk0p1 isn't exist")) << r.out;
    EXPECT_FALSE(mounted());
}

TEST_F(SdCardScenario, ACopyWhoseDigestDiffersIsDeletedAndReportedAsFailure) {
    std::string data = "a backup archive";
    data += std::string(100000, '\x5a');
    b.write(kBackup + kName, data);
    // A sound card keeps the copy.
    Board::Result r = sdcheck({"write", kName, kBackup});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(contains(r.out, "md5 verify success !!")) << r.out;
    EXPECT_EQ(data, b.read(kCard + kName));
    EXPECT_FALSE(mounted());

    // A worn card gives the next file written on it back spoiled.
    ASSERT_EQ(0, b.exec({"sh", "-c",
                         "setsid " + kBin + "orvictl sd corrupt --count 1 --timeout 300 > /tmp/corrupt.out 2>&1 "
                                            "< /dev/null &"})
                     .status);
    ASSERT_TRUE(eventually([&] { return contains(b.read("/tmp/corrupt.out"), "armed"); }, 30s));
    r = sdcheck({"write", kName, kBackup});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(contains(r.out, "md5 verify failed !!")) << r.out;
    EXPECT_TRUE(contains(r.out, "result write -1")) << r.out;
    EXPECT_TRUE(eventually([&] { return contains(b.read("/tmp/corrupt.out"), "spoiled " + kName); }, 30s))
        << b.read("/tmp/corrupt.out");
    EXPECT_FALSE(on_card(kName));
    EXPECT_EQ(data, b.read(kBackup + kName));
    EXPECT_FALSE(mounted());
}

TEST_F(SdCardScenario, HostileCardFileNamesAreRefusedAndNothingRuns) {
    const std::vector<std::string> hostile = {"x'y",           "a\"b",         "x;reboot",  "$(reboot)",
                                              "`reboot`",      "a b",          "-rf",       "../../data/domivault",
                                              "../backup/" + kName, "U_70502BV1.110.tar.gz;reboot"};
    b.write(kBackup + kName, "backup");
    b.clear_commands();
    for (const std::string &name : hostile) {
        for (const char *op : {"write", "read"}) {
            Board::Result r = sdcheck({op, name, op == std::string("write") ? kBackup : "/home/root/restore/"});
            EXPECT_EQ(1, r.status) << op << " " << name << ": " << r.out;
            EXPECT_TRUE(contains(r.out, "refused")) << op << " " << name << ": " << r.out;
        }
    }
    // Files of such names on the card go with the card's cleaning, in-process.
    for (const std::string &name : {std::string("x'y"), std::string("x;reboot"), std::string("$(reboot)"),
                                    std::string("`reboot`"), std::string("a b")})
        ASSERT_EQ(0, sd({"put", name}, "hostile").status) << name;
    Board::Result r = sdcheck({"clean"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("", b.exec({"ls", "-A", kCard}).out);
    // Nothing ran that holds any of them; what ran on the card was its own
    // mount and unmount (the host's other services run their own commands).
    for (const std::string &line : b.commands()) {
        if (contains(line, "sdcard") || contains(line, "mmcblk0")) {
            EXPECT_TRUE(line.rfind("mount /dev/mmcblk0p1 /home/root/sdcard", 0) == 0 ||
                        line == "umount /home/root/sdcard")
                << line;
        }
        for (const std::string &name : hostile) EXPECT_FALSE(contains(line, name)) << line;
    }
    EXPECT_FALSE(b.ran("reboot"));
    EXPECT_EQ("backup", b.read(kBackup + kName));
}

TEST_F(SdCardScenario, TheBootPartitionIsNeverCleaned) {
    ASSERT_EQ(0, sd({"put", "uImage"}, "the kernel").status);
    // The board booted from the card: its file system is the boot partition too.
    ASSERT_EQ(0, b.exec({"mount", "/dev/mmcblk0p1", "/run/media/mmcblk1p1"}).status);
    ASSERT_EQ("the kernel", b.exec({"cat", "/run/media/mmcblk1p1/uImage"}).out);
    Board::Result r = sdcheck({"clean"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(contains(r.out, "is the boot partition")) << r.out;
    b.write(kBackup + kName, "backup");
    r = sdcheck({"write", kName, kBackup});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_EQ("the kernel", b.read(kCard + "uImage"));
    EXPECT_FALSE(on_card(kName));

    // The same card, no longer the boot partition, is cleaned.
    ASSERT_EQ(0, b.exec({"umount", "/run/media/mmcblk1p1"}).status);
    r = sdcheck({"clean"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_FALSE(on_card("uImage"));
}

}  // namespace

namespace {

// The installer's record of the package it found, "package: NAME SIZE MD5".
std::string installed_package(const Board &b) {
    const std::string log = b.read("/vboard/installer.log");
    const size_t at = log.rfind("package: ");
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

}  // namespace

// A card with firmware at 1.106, 1.108 and 1.110 (and names that only look
// like upgrade files) comes into the slot: the host unpacks 1.110, the
// newest above its own, and hands it to the installer; nothing runs that
// holds a card file's name.
TEST_F(SdCardScenario, ACardWithThreeVersionsUpgradesToTheNewest) {
    ASSERT_EQ(0, sd({"remove"}).status);
    ASSERT_TRUE(eventually([&] { return !mounted(); }, 30s)) << b.logs();
    const std::string pkg = "OH7050200+HC01.tar.gz";
    for (const char *v : {"1.106", "1.108", "1.110", "1.120.tar.gz;reboot", "$(reboot)"}) {
        const std::string card_name = std::string("U_HC01BV") + v + (std::string(v).size() == 5 ? ".tar.gz" : "");
        Board::Result r = b.exec({"sh", "-c",
                                  "set -e; rm -rf /tmp/fw; mkdir /tmp/fw; printf 'firmware %s' \"$1\" > \"/tmp/fw/$2\"; "
                                  "tar -czf \"/vboard/sdcard/$3\" -C /tmp/fw \"$2\"",
                                  "sh", v, pkg, card_name});
        ASSERT_EQ(0, r.status) << card_name << ": " << r.out;
    }
    const std::string want = b.exec({"sh", "-c", "printf 'firmware 1.110' | md5sum"}).out.substr(0, 32);
    b.clear_commands();
    ASSERT_EQ(0, sd({"insert"}).status);
    ASSERT_TRUE(eventually([&] { return contains(b.read("/vboard/installer.log"), "end\n"); }, 120s)) << b.logs();
    EXPECT_EQ("package: " + pkg + " 14 " + want, installed_package(b)) << b.read("/vboard/installer.log");
    EXPECT_TRUE(contains(b.read("/vboard/installer.log"), "check: " + pkg + ".md5 ok")) << b.read("/vboard/installer.log");
    for (const std::string &line : b.commands()) {
        EXPECT_FALSE(contains(line, "reboot")) << line;
        EXPECT_FALSE(contains(line, "1.120")) << line;
    }
}
