// The SD card service in-process: the board's root in a scratch folder, the
// board's mount tools as the recording stand-ins (outside a board they keep
// a mount table of their own under the scratch root, the card's files being
// the mount point folder itself), the waits between looks and tries
// recorded instead of slept, the "/host" events captured at the
// publishers' sink.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "event_publish_capture.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_sd_service.h"
#include "scratch_root.h"

using namespace publish_test;

namespace {

// ---- The mount table, read entry by entry ----------------------------------

TEST(SdMountTable, EntriesAsTheKernelWritesThem) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "35 22 179:25 / /run/media/mmcblk1p1 rw,relatime shared:9 master:2 - vfat /dev/mmcblk1p1 rw,fmask=0022\n"
        "40 22 179:1 / /home/root/sdcard.old rw - vfat /dev/mmcblk0p1 rw\n"
        "41 22 8:1 /srv/my\\040card /home/root/my\\040card rw - ext4 /dev/sda1 rw\n"
        "garbage line\n"
        "42 22 x:1 / /bad rw - ext4 /dev/x rw\n"
        "43 22 8:1 / /nodash rw ext4 /dev/x rw\n"
        "\n"
        "44 22 179:1 / /run/media/mmcblk1p1 rw - vfat /dev/mmcblk0p1 rw";
    const std::vector<orvi_mount_t> table = orvi_mount_table_parse(text);
    EXPECT_EQ(5u, table.size());
    struct Case {
        const char *point;
        bool found;
        unsigned major, minor;
        const char *root, *fstype, *source;
    } cases[] = {
        {"/", true, 8, 1, "/", "ext4", "/dev/sda1"},
        // Of two mounts at one point the later is the one seen.
        {"/run/media/mmcblk1p1", true, 179, 1, "/", "vfat", "/dev/mmcblk0p1"},
        {"/home/root/my card", true, 8, 1, "/srv/my card", "ext4", "/dev/sda1"},
        // A point whose name only begins like the card's is not the card's.
        {"/home/root/sdcard", false, 0, 0, "", "", ""},
        {"/home/root", false, 0, 0, "", "", ""},
        {"/bad", false, 0, 0, "", "", ""},
        {"/nodash", false, 0, 0, "", "", ""},
    };
    for (const Case &c : cases) {
        const orvi_mount_t *m = orvi_mount_at(table, c.point);
        ASSERT_EQ(c.found, m != nullptr) << c.point;
        if (!m) continue;
        EXPECT_EQ(c.major, m->major) << c.point;
        EXPECT_EQ(c.minor, m->minor) << c.point;
        EXPECT_EQ(c.root, m->root) << c.point;
        EXPECT_EQ(c.fstype, m->fstype) << c.point;
        EXPECT_EQ(c.source, m->source) << c.point;
    }
}

// ---- Card file names ------------------------------------------------------------

TEST(SdNames, OnlyPlainFileNamesAreTaken) {
    const std::string longest(ORVI_SD_NAME_MAX, 'a');
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"1700000000_backup.tar", true},
        {"U_70502BV1.110.tar.gz", true},
        {"OH7050200+HC01V1.0.3.img", true},
        {"a", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"../etc/passwd", false},
        {"a/b", false},
        {"/abs", false},
        {"-rf", false},
        {"a b", false},
        {"x'y", false},
        {"x\"y", false},
        {"a;reboot", false},
        {"$(reboot)", false},
        {"`reboot`", false},
        {"a|b", false},
        {"a&b", false},
        {"a*", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"\xe5\x90\x8d", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.ok, orvi_sd_name_ok(c.name)) << "[" << c.name << "]";
}

// ---- The boot partition rule -----------------------------------------------------

TEST(SdBootPartition, TheCardNeverReachesTheBootPartition) {
    const std::string root_fs = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    const std::string boot = "35 22 179:25 / /run/media/mmcblk1p1 rw - vfat /dev/mmcblk1p1 rw\n";
    const std::string card = "50 22 179:1 / /home/root/sdcard rw - vfat /dev/mmcblk0p1 rw\n";
    const struct {
        const char *what;
        std::string table;
        const char *device;
        unsigned long rdev;
        bool boot;
    } cases[] = {
        {"the card on its own", root_fs + boot + card, "/dev/mmcblk0p1", makedev(179, 1), false},
        {"no card mounted", root_fs + boot, "/dev/mmcblk0p1", 0, false},
        {"no boot partition mounted", root_fs + card, "/dev/mmcblk0p1", 0, false},
        {"the card's device is the boot partition's own", root_fs + boot + card, "/dev/mmcblk1p1", 0, true},
        {"the card's device mounted as the boot partition",
         root_fs + "35 22 179:1 / /run/media/mmcblk1p1 rw - vfat /dev/mmcblk0p1 rw\n" + card, "/dev/mmcblk0p1", 0,
         true},
        {"the boot partition's device by number", root_fs + boot, "/dev/sdcard", makedev(179, 25), true},
        {"the boot partition's device mounted at the mount point",
         root_fs + "50 22 179:25 / /home/root/sdcard rw - vfat /dev/mmcblk1p1 rw\n", "/dev/mmcblk0p1", 0, true},
        {"the boot file system at the mount point under another name",
         root_fs + boot + "50 22 179:25 / /home/root/sdcard rw - vfat /dev/disk/by-label/BOOT rw\n",
         "/dev/mmcblk0p1", 0, true},
        {"a folder of the boot partition bound at the mount point",
         root_fs + boot + "50 22 179:25 /images /home/root/sdcard rw - vfat /dev/disk/by-label/BOOT rw\n",
         "/dev/mmcblk0p1", 0, true},
        {"the card's tree bound over the boot partition too",
         root_fs + "35 22 8:1 /b/root/run/media/mmcblk1p1 /run/media/mmcblk1p1 rw - ext4 /dev/sda1 rw\n" +
             "50 22 8:1 /b/vboard/sdcard /home/root/sdcard rw - ext4 /dev/sda1 rw\n" +
             "51 35 8:1 /b/vboard/sdcard /run/media/mmcblk1p1 rw - ext4 /dev/sda1 rw\n",
         "/dev/mmcblk0p1", 0, true},
        {"two separate trees of one file system",
         root_fs + "35 22 8:1 /b/root/run/media/mmcblk1p1 /run/media/mmcblk1p1 rw - ext4 /dev/sda1 rw\n" +
             "50 22 8:1 /b/vboard/sdcard /home/root/sdcard rw - ext4 /dev/sda1 rw\n",
         "/dev/mmcblk0p1", 0, false},
        {"a sibling tree whose name begins like the boot tree",
         root_fs + "35 22 8:1 /b/vboard/sd /run/media/mmcblk1p1 rw - ext4 /dev/sda1 rw\n" +
             "50 22 8:1 /b/vboard/sdcard /home/root/sdcard rw - ext4 /dev/sda1 rw\n",
         "/dev/mmcblk0p1", 0, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.boot, orvi_sd_is_boot_partition(orvi_mount_table_parse(c.table), c.device, c.rdev,
                                                    "/home/root/sdcard"))
            << c.what;
    }
}

// ---- The service on a scratch board ------------------------------------------------

std::vector<unsigned> g_pauses;
std::function<void(size_t)> g_on_pause;  // the world changing during the n-th pause
void record_pause(unsigned ms) {
    g_pauses.push_back(ms);
    if (g_on_pause) g_on_pause(g_pauses.size());
}
int g_upgrades = 0;
int count_upgrade(void) {
    ++g_upgrades;
    return 0;
}

// Public: the case tables' steps act on the fixture.
class SdServiceTest : public ::testing::Test {
  public:
    void SetUp() override {
        fresh_board();
        orvi_sd_set_pause(record_pause);
        orvi_log_level_set(ORVI_LOG_INFO);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        const std::string rest = testing::internal::GetCapturedStdout();  // ends the capture
        if (HasFailure()) std::cout << rest;
        g_on_pause = nullptr;
        orvi_sd_set_pause(nullptr);
        orvi_sd_set_insert_listener(nullptr);
        root_.reset();
    }
    // A scratch board of its own, no card in, nothing recorded yet.
    void fresh_board() {
        root_.reset();  // first: the old board's end puts the real root back
        root_ = std::make_unique<ScratchRoot>();
        for (const char *d : {"/dev", "/proc/self", ORVI_SD_BACKUP_DIR, ORVI_SD_RESTORE_DIR, ORVI_SD_MOUNT_DIR})
            ASSERT_EQ(0, system(("mkdir -p '" + root_->path(d) + "'").c_str()));
        // The board's own mount table: its root, and no card.
        root_->write("/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
        g_pauses.clear();
        g_on_pause = nullptr;
        g_upgrades = 0;
    }
    // What the service logged since the last call.
    // A failure's own message goes to standard output too, so once the test
    // failed what was captured is shown, not swallowed.
    std::string log() {
        const std::string text = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::cerr << text;
        testing::internal::CaptureStdout();
        return text;
    }
    void insert() const { root_->write(ORVI_SD_CARD_DEVICE, ""); }
    void remove() const { unlink(root_->path(ORVI_SD_CARD_DEVICE).c_str()); }
    void state(const std::string &name, const std::string &value) const {
        root_->write("/vboard/state/" + name, value + "\n");
    }
    // Runs of `tool` the stand-ins recorded.
    size_t ran(const std::string &tool) const {
        size_t n = 0;
        for (const std::string &c : root_->commands())
            n += c.rfind(tool + " ", 0) == 0 ? 1 : 0;
        return n;
    }
    static std::string card(const std::string &name) { return std::string(ORVI_SD_MOUNT_DIR) + "/" + name; }
    static std::string backup(const std::string &name) { return std::string(ORVI_SD_BACKUP_DIR) + "/" + name; }
    static int mounted() { return sd_mount_status(orvi_sd_object()); }

    std::unique_ptr<ScratchRoot> root_;
};

TEST_F(SdServiceTest, MountAndUnmountRetries) {
    const struct Case {
        const char *what;
        std::function<void(SdServiceTest &)> setup;
        std::function<void(SdServiceTest &, size_t)> on_pause;
        std::function<int()> op;
        int rc;
        size_t mounts, umounts;
        std::vector<unsigned> pauses;
        const char *logged;
    } cases[] = {
        {"no card: five looks a second apart, no mount", nullptr, nullptr, sd_init, -1, 0, 0,
         {1000, 1000, 1000, 1000}, "isn't exist,maybe the sdcard isn't inserting,check 5 times!"},
        {"the card comes in during the second wait", nullptr,
         [](SdServiceTest &t, size_t n) {
             if (n == 2) t.insert();
         },
         sd_init, 0, 1, 0, {1000, 1000}, "commad [mount "},
        {"mount keeps failing: five tries a second apart",
         [](SdServiceTest &t) {
             t.insert();
             t.state("mount", "fail");
         },
         nullptr, sd_init, -1, 5, 0, {1000, 1000, 1000, 1000}, "mount sd card ,retry 5 times failed"},
        {"mount fails once, the second try takes",
         [](SdServiceTest &t) {
             t.insert();
             t.state("mount", "fail");
         },
         [](SdServiceTest &t, size_t n) {
             if (n == 1) t.state("mount", "ok");
         },
         sd_init, 0, 2, 0, {1000}, "exit status 255"},
        {"umount keeps failing: two tries a second apart, the write fails",
         [](SdServiceTest &t) {
             t.insert();
             ASSERT_EQ(0, sd_init());
             t.root_->write(backup("f.tar"), "data");
             t.root_->clear_commands();
             g_pauses.clear();
             t.state("umount", "fail");
         },
         nullptr, [] { return sd_write("f.tar", 5, ORVI_SD_BACKUP_DIR); }, -1, 0, 2, {1000}, "sdcard umount fail!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_board();
        if (c.setup) c.setup(*this);
        g_on_pause = c.on_pause ? [&](size_t n) { c.on_pause(*this, n); } : std::function<void(size_t)>();
        EXPECT_EQ(c.rc, c.op());
        g_on_pause = nullptr;
        EXPECT_EQ(c.mounts, ran("mount"));
        EXPECT_EQ(c.umounts, ran("umount"));
        EXPECT_EQ(c.pauses, g_pauses);
        const std::string text = log();
        EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
    }
}

// A backup goes onto the card verified and the card is let go; a restore
// comes back verified and leaves the card mounted; a file of the same name
// on the card is replaced.
TEST_F(SdServiceTest, CopiesGoBothWaysVerified) {
    insert();
    std::string data = "backup";
    data.push_back('\0');
    data += std::string(200000, 'x');
    root_->write(backup("1700000000_backup.tar"), data);
    root_->write(card("1700000000_backup.tar"), "an older backup of that name");
    const std::string name = "1700000000_backup.tar";
    EXPECT_EQ(0, sd_write(name.c_str(), name.size(), ORVI_SD_BACKUP_DIR));
    EXPECT_TRUE(data == root_->read(card(name)));
    EXPECT_EQ(1, mounted());
    EXPECT_NE(std::string::npos, log().find("md5 verify success !!"));
    const std::vector<std::string> want = {
        "mount " + root_->path(ORVI_SD_CARD_DEVICE) + " " + root_->path(ORVI_SD_MOUNT_DIR) + " -o sync",
        "umount " + root_->path(ORVI_SD_MOUNT_DIR)};
    EXPECT_EQ(want, root_->commands());

    EXPECT_EQ(0, sd_read(name.c_str(), name.size(), ORVI_SD_RESTORE_DIR));
    EXPECT_TRUE(data == root_->read(std::string(ORVI_SD_RESTORE_DIR) + "/" + name));
    EXPECT_EQ(0, mounted());
    EXPECT_EQ(SD_IDLE, orvi_sd_object()->oper.load());
}

// Names and folders that are no plain name or folder of the daemon's are
// refused before anything runs: no command, nothing on the card touched,
// nothing written outside it.
TEST_F(SdServiceTest, HostileNamesAreRefusedAndNothingRuns) {
    insert();
    root_->write(card("keep.txt"), "kept");
    root_->write(backup("f.tar"), "data");
    const struct {
        std::string name;
        size_t len;
        const char *dir;
    } cases[] = {
        {"", 0, ORVI_SD_BACKUP_DIR},
        {"../backup/f.tar", 15, ORVI_SD_BACKUP_DIR},
        {"a;reboot", 8, ORVI_SD_BACKUP_DIR},
        {"$(reboot)", 9, ORVI_SD_BACKUP_DIR},
        {"`reboot`", 8, ORVI_SD_BACKUP_DIR},
        {"x'y", 3, ORVI_SD_BACKUP_DIR},
        {"x\"y", 3, ORVI_SD_BACKUP_DIR},
        {"a b", 3, ORVI_SD_BACKUP_DIR},
        {"-rf", 3, ORVI_SD_BACKUP_DIR},
        {"*", 1, ORVI_SD_BACKUP_DIR},
        {"f.tar", 9, ORVI_SD_BACKUP_DIR},  // a length the name does not have
        {"f.tar", 5, "/home/root/../../etc"},
        {"f.tar", 5, "home/root/backup"},
        {"f.tar", 5, "/home/root/$(reboot)"},
        {"f.tar", 5, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(-1, sd_write(c.name.c_str(), c.len, c.dir)) << c.name << " " << (c.dir ? c.dir : "null");
        EXPECT_EQ(-1, sd_read(c.name.c_str(), c.len, c.dir)) << c.name << " " << (c.dir ? c.dir : "null");
        EXPECT_NE(std::string::npos, log().find("refused")) << c.name;
    }
    EXPECT_EQ(-1, sd_write(nullptr, 3, ORVI_SD_BACKUP_DIR));
    EXPECT_TRUE(root_->commands().empty());
    EXPECT_EQ("kept", root_->read(card("keep.txt")));
    EXPECT_EQ("data", root_->read(backup("f.tar")));
}

// A copy that cannot be made is a failure and leaves nothing on the card.
TEST_F(SdServiceTest, AFailedCopyIsAFailure) {
    insert();
    ASSERT_EQ(0, system(("mkdir -p '" + root_->path(backup("folder.tar")) + "'").c_str()));
    EXPECT_EQ(-1, sd_write("folder.tar", 10, ORVI_SD_BACKUP_DIR));
    EXPECT_NE(std::string::npos, log().find("result = copy"));
    EXPECT_FALSE(root_->exists(card("folder.tar")));
    EXPECT_EQ(-1, sd_write("missing.tar", 11, ORVI_SD_BACKUP_DIR));
    EXPECT_NE(std::string::npos, log().find("source file isn't exist!"));
    EXPECT_EQ(-1, sd_read("missing.tar", 11, ORVI_SD_RESTORE_DIR));
    EXPECT_NE(std::string::npos, log().find("read failed from sd card"));
}

// Cleaning empties the mounted card, its folders too, and follows no link
// out of it; without a card, or on a card that is the boot partition,
// nothing goes.
TEST_F(SdServiceTest, CleaningEmptiesTheCardAndNothingElse) {
    root_->write(card("a.tar"), "a");
    EXPECT_EQ(-1, orvi_sd_clean());  // no card: the folder on the flash is not the card
    EXPECT_EQ("a", root_->read(card("a.tar")));

    insert();
    ASSERT_EQ(0, system(("mkdir -p '" + root_->path(card("sub/deeper")) + "'").c_str()));
    root_->write(card("sub/deeper/b"), "b");
    root_->write("/data/domivault/data/precious", "p");
    ASSERT_EQ(0, symlink(root_->path("/data/domivault/data").c_str(), root_->path(card("link")).c_str()));
    EXPECT_EQ(0, orvi_sd_clean());
    EXPECT_FALSE(root_->exists(card("a.tar")));
    EXPECT_FALSE(root_->exists(card("sub")));
    EXPECT_FALSE(root_->exists(card("link")));
    EXPECT_TRUE(root_->exists(ORVI_SD_MOUNT_DIR));
    EXPECT_EQ("p", root_->read("/data/domivault/data/precious"));

    // The card's file system is mounted as the boot partition as well.
    root_->write(card("uImage"), "kernel");
    ASSERT_EQ(0, mounted());
    const std::string line = "90 1 179:1 / " + root_->path(ORVI_BOOT_PARTITION_DIR) + " rw - vfat " +
                             root_->path(ORVI_SD_CARD_DEVICE) + " rw\n";
    root_->write("/proc/self/mountinfo", root_->read("/proc/self/mountinfo") + line);
    EXPECT_EQ(-1, orvi_sd_clean());
    EXPECT_EQ("kernel", root_->read(card("uImage")));
    EXPECT_NE(std::string::npos, log().find("is the boot partition"));
    root_->write(backup("f.tar"), "data");
    EXPECT_EQ(-1, sd_write("f.tar", 5, ORVI_SD_BACKUP_DIR));
    EXPECT_FALSE(root_->exists(card("f.tar")));
}

// Each insertion and each removal is told once; a card that leaves is
// unmounted; each insertion starts one card upgrade.
TEST_F(SdServiceTest, TheSlotMonitorTellsEachChangeOnce) {
    PublishCapture capture;
    auto events = [] {
        std::vector<std::string> out;
        for (const sent_t &s : PublishCapture::sent()) {
            if (s.topic != "/host") continue;
            std::unique_ptr<cJSON, void (*)(cJSON *)> j(cJSON_Parse(open_pack(s, kRandomKey).c_str()),
                                                         cJSON_Delete);
            const cJSON *plain = cJSON_GetObjectItem(j.get(), "plaintext");
            const cJSON *c = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "cols"), 0);
            const cJSON *d = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "dat"), 0);
            out.push_back(std::string(cJSON_IsString(c) ? c->valuestring : "?") + "=" +
                          (cJSON_IsString(d) ? d->valuestring : "?"));
        }
        PublishCapture::clear();
        return out;
    };
    const struct {
        const char *what;
        std::vector<bool> looks;  // card in at each look
        std::vector<std::string> events;
        int upgrades;
    } cases[] = {
        {"no card at the first look", {false, false}, {"sdCard=umounted"}, 0},
        {"a card at the first look", {true, true}, {}, 0},
        {"in, out and in again",
         {false, true, true, false, false, true},
         {"sdCard=umounted", "sdCard=mounted", "sdCard=umounted", "sdCard=mounted"},
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_board();
        orvi_sd_set_insert_listener(count_upgrade);
        sd_monitor_t m;
        for (bool in : c.looks) {
            if (in)
                insert();
            else
                remove();
            orvi_sd_monitor_look(&m);
        }
        EXPECT_EQ(c.events, events());
        EXPECT_EQ(c.upgrades, g_upgrades);
    }

    // A card that leaves while mounted is unmounted.
    fresh_board();
    sd_monitor_t m;
    insert();
    orvi_sd_monitor_look(&m);
    ASSERT_EQ(0, orvi_sd_check());
    remove();
    orvi_sd_monitor_look(&m);
    EXPECT_EQ(1, mounted());
    EXPECT_EQ(1u, ran("umount"));
    EXPECT_EQ(std::vector<std::string>({"sdCard=umounted"}), events());
}

}  // namespace
