// The backup service's clocks and words: the weekly slot a start takes, the
// next backup time as a real calendar date, the "/host" backup commands and
// the daily slot they arm, the maintenance service's signature, and the
// writers' gates a restore closes.
#include "orvi_backup.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "local_mqtt_pack.h"
#include "orvi_backup_archive.h"
#include "orvi_flash.h"
#include "orvi_cloud_hosts.h"
#include "orvi_field.h"
#include "orvi_hold.h"
#include "orvi_json.h"
#include "orvi_product.h"
#include "orvi_utils.h"
#include "scratch_root.h"

namespace {

using orvi_json::json_ptr;

constexpr time_t kUtc8 = 28800;

// UTC+8 epoch seconds of a wall time in the UTC+8 frame.
time_t at(int year, int mon, int day, int hour, int min) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    return timegm(&t);
}

TEST(BackupSlot, AStartOnWednesday1425TakesThursday0225) {
    // 2026-12-16 is a Wednesday.
    const backup_data_time_t s = backup_slot_for_start(at(2026, 12, 16, 14, 25));
    EXPECT_EQ(4, s.weekday);
    EXPECT_EQ(2, s.hourdate);
    EXPECT_EQ(25, s.mindate);
    // Saturday wraps to Sunday.
    EXPECT_EQ(0, backup_slot_for_start(at(2026, 12, 19, 23, 59)).weekday);
}

TEST(BackupSlot, TheNextBackupTimeIsARealCalendarDate) {
    const backup_data_time_t slot = {4, 2, 25};
    struct Case {
        time_t now;
        int cycle, only_given;
        const char *text;
    } cases[] = {
        {at(2026, 12, 16, 14, 25), 1, 0, "2026年12月23日2时-3时"},
        // Across the month's and the year's ends, and February of a leap year.
        {at(2026, 12, 28, 9, 0), 1, 0, "2027年1月4日2时-3时"},
        {at(2026, 12, 31, 9, 0), 0, 0, "2027年1月1日2时-3时"},
        {at(2028, 2, 25, 9, 0), 1, 0, "2028年3月3日2时-3时"},
        {at(2026, 4, 30, 9, 0), 0, 0, "2026年5月1日2时-3时"},
        // Only the given time: as it stands.
        {at(2026, 12, 31, 23, 10), 0, 1, "2026年12月31日23时-24时"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.text, backup_time_text(c.now, c.cycle, c.only_given, slot)) << c.text;
}

TEST(BackupSlot, ASlotOutOfRangeIsRefused) {
    ASSERT_EQ(0, modify_timer_time(3, 4, 5));
    for (auto v : {std::array<int, 3>{7, 0, 0}, {-1, 0, 0}, {0, 24, 0}, {0, 0, 60}})
        EXPECT_EQ(-1, modify_timer_time(v[0], v[1], v[2]));
    const backup_data_time_t s = orvi_backup_slot_get();
    EXPECT_EQ(3, s.weekday);
    EXPECT_EQ(4, s.hourdate);
    EXPECT_EQ(5, s.mindate);
}

// ---- The "/host" backup commands ---------------------------------------------------------

class BackupHostCmd : public ::testing::Test {
  protected:
    void SetUp() override {
        orvi_dev_info_t d{};
        orvi_dev_info_defaults(&d);
        orvi_field_set(d.random_key, "rk00000000000001");
        product_set_info(&d);
        handle("needBackup", "ok");
        handle("webBackup", "success");
    }
    // A "/host" package of {"cols":[name],"dat":[value]} sealed as `i` says.
    static std::string package(const char *name, const char *value, int i) {
        const std::string plain = std::string(R"({"mac":"h","sub":"","mid":"","plaintext":{"cols":[")") + name +
                                  R"("],"dat":[")" + value + R"("]}})";
        json_ptr p(event_msg_package_aseemble("HOSTID0000000001", i, "", 0, plain.c_str()));
        char *text = cJSON_PrintUnformatted(p.get());
        std::string s = text ? text : "";
        cJSON_free(text);
        return s;
    }
    static int handle(const char *name, const char *value, int i = 0) {
        return backup_host_cmd_handle(package(name, value, i).c_str());
    }
};

TEST_F(BackupHostCmd, NeedAndOkSetAndClearTheFlagWebBackupTheLastResult) {
    EXPECT_EQ(0, handle("needBackup", "need"));
    EXPECT_EQ(1, backup_flag_cmd_get());
    EXPECT_EQ(0, handle("needBackup", "ok", 1));  // the default key too
    EXPECT_EQ(0, backup_flag_cmd_get());
    EXPECT_EQ(0, handle("webBackup", "fail"));
    EXPECT_EQ(1, backup_last_web_failed_get());
    EXPECT_EQ(0, handle("webBackup", "success"));
    EXPECT_EQ(0, backup_last_web_failed_get());
}

TEST_F(BackupHostCmd, PacketsWithoutASelectorOrArraysAreIgnored) {
    handle("needBackup", "need");
    const char *bad[] = {
        "",
        "not json",
        R"({"t":"pack","pack":"x"})",
        R"({"t":"pack","i":"0","pack":"x"})",
        R"({"t":"pack","i":0,"pack":"garbage"})",
    };
    for (const char *p : bad) EXPECT_EQ(-1, backup_host_cmd_handle(p)) << p;
    EXPECT_EQ(-1, backup_host_cmd_handle(nullptr));
    EXPECT_EQ(1, backup_flag_cmd_get());
}

TEST_F(BackupHostCmd, ANeedMakesTheNextDailySlotPublishTheBackupKeyEventOnce) {
    ASSERT_EQ(0, modify_timer_time(4, 2, 25));
    handle("needBackup", "need");
    // Not the slot's minute, and not on the weekly slot's own day.
    EXPECT_EQ(0, backup_daily_slot_look(at(2026, 12, 15, 2, 24)));
    EXPECT_EQ(0, backup_daily_slot_look(at(2026, 12, 17, 2, 25)));
    EXPECT_EQ(1, backup_daily_slot_look(at(2026, 12, 15, 2, 25)));
    EXPECT_EQ(0, backup_flag_cmd_get());
    EXPECT_EQ(0, backup_daily_slot_look(at(2026, 12, 16, 2, 25)));
}

// ---- The maintenance service ---------------------------------------------------------------

TEST(BackupService, TheSignatureIsTheMd5OfKeyActionTimeNonceAndBody) {
    // echo -n "<key>installMaintainHostFileUpload1700000000000abc123BODY" | md5sum
    const std::string text =
        std::string(ORVI_IMS_SIGN_KEY) + "installMaintainHostFileUpload" + "1700000000000" + "abc123" + "BODY";
    const std::string vc = ims_sign("installMaintainHostFileUpload", "1700000000000", "abc123", "BODY");
    EXPECT_EQ(md5_to_hex_string_small(text), vc);
    EXPECT_EQ(32u, vc.size());
    EXPECT_EQ(std::string::npos, vc.find_first_not_of("0123456789abcdef"));
}

TEST(BackupService, EachEnvironmentHasItsOwnBase) {
    EXPECT_EQ(std::string("https://") + ORVI_IMS_HOST_DEV, ims_base_url("kf"));
    EXPECT_EQ(std::string("https://") + ORVI_IMS_HOST_TEST, ims_base_url("test"));
    EXPECT_EQ(std::string("https://") + ORVI_IMS_HOST, ims_base_url("prod"));
    EXPECT_EQ(std::string("https://") + ORVI_IMS_HOST, ims_base_url(""));
}

// ---- The writers' gate ------------------------------------------------------------------------

TEST(HoldGate, ClosingWaitsForTheWriterInsideAndHoldsTheNextOne) {
    orvi_hold_gate_t g;
    std::atomic<int> stage{0};
    std::thread inside([&] {
        orvi_hold_pass pass(g);
        stage = 1;
        while (stage.load() < 2) std::this_thread::yield();
    });
    while (stage.load() < 1) std::this_thread::yield();
    // A writer inside: the gate does not close within a short bound.
    EXPECT_FALSE(orvi_hold_close(g, 50));
    stage = 2;
    inside.join();
    ASSERT_TRUE(orvi_hold_close(g, 10000));
    std::atomic<bool> opened{false}, passed{false}, passed_after_open{false};
    std::thread next([&] {
        orvi_hold_pass pass(g);
        passed_after_open = opened.load();
        passed = true;
    });
    opened = true;
    orvi_hold_open(g);
    next.join();
    EXPECT_TRUE(passed.load());
    // It passed only once the gate opened.
    EXPECT_TRUE(passed_after_open.load());
}

// ---- A restore that fails ------------------------------------------------------------------

bool ran(const ScratchRoot &root, const std::string &line) {
    for (const std::string &c : root.commands())
        if (c == line) return true;
    return false;
}

// The commit breaks off after its marker (as a power cut there would): the
// job reports the failure, starts Redis and the broker it had stopped, and
// every writer it held goes on; a configuration save goes through.
TEST(BackupRestore, AFailedCommitStartsTheUnitsAgainAndLetsTheWritersGoOn) {
    ScratchRoot root;
    orvi_dev_info_t d{};
    orvi_dev_info_defaults(&d);
    product_set_info(&d);
    orvi_backup_set_pause([](unsigned) {});
    root.write("/data/domivault/data/orvi_params.json", "{\"t\":\"params\"}");
    root.write("/data/domivault/configs/redis.conf", "port 6379\n");
    ASSERT_EQ(0, create_directories(ORVI_BACKUP_STAGING_DIR));
    std::string archive;
    ASSERT_EQ(0, backup_archive_make(ORVI_BACKUP_DATA_DIR, ORVI_BACKUP_STAGING_DIR, product_get_default_key().c_str(),
                                     1700000000, &archive));
    root.clear_commands();
    backup_archive_stop_commit_after(1);
    EXPECT_EQ(-1, host_restore_oper(archive, 0, 0));
    backup_archive_stop_commit_after(0);
    orvi_backup_set_pause(nullptr);
    EXPECT_TRUE(ran(root, "systemctl stop redis"));
    EXPECT_TRUE(ran(root, "systemctl start redis"));
    EXPECT_TRUE(ran(root, "systemctl start mosquitto"));
    // Detached: a save that stays held must not hold the test with it.
    auto saved = std::make_shared<std::atomic<int>>(-2);
    std::thread([saved] { *saved = orvi_info_save("backupTest", "on", 3, TYPE_STRING); }).detach();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (saved->load() == -2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(-2, saved->load()) << "a save is still held";
    EXPECT_EQ(0, saved->load());
}

}  // namespace
