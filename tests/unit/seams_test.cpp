// The seams of the subsystems still to come, as the daemon has them today:
// every call fails (or answers that call's failing value) and names the
// call in the log, never its data; a table start-up installs answers
// instead, member by member.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvi_backup.h"
#include "orvi_ble_service.h"
#include "orvi_handlers.h"
#include "orvi_log.h"
#include "orvi_run_info.h"
#include "orvi_wifi.h"
#include "recording_seams.h"
#include "tovra_service.h"

namespace {

class NotBuilt : public ::testing::Test {
  protected:
    void SetUp() override {
        recording_seams_uninstall();
        orvi_log_level_set(ORVI_LOG_DEBUG);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        log_ = testing::internal::GetCapturedStdout();
        orvi_log_level_set(ORVI_LOG_INFO);
    }
    // Stops capturing and returns what was logged.
    std::string log() {
        log_ = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return log_;
    }
    recording_seams_back back_;
    std::string log_;
};

TEST_F(NotBuilt, EveryCallFailsAndSaysSo) {
    cJSON *packet = cJSON_Parse(R"({"t":"QnetDev","psw":"secret"})");
    request_data_t req;
    auto dev = std::make_shared<orvi_subdev_list_t>();
    struct Case {
        const char *call;
        std::function<long()> run;
        long answer;
    } cases[] = {
        {"orvi_wifi_on", orvi_wifi_on, -1},
        {"orvi_wifi_off", orvi_wifi_off, -1},
        {"wifi_connect", [] { return wifi_connect("home", "x"); }, -1},
        {"wifi_get_connection_state", [] { return static_cast<long>(wifi_get_connection_state()); },
         WIFI_UNKNOWN_STATE},
        {"orvi_wifi_connect_confirm", orvi_wifi_connect_confirm, -1},
        {"orvi_wifi_confirm_state", [] { return static_cast<long>(orvi_wifi_confirm_state()); },
         WIFI_UNKNOWN_STATE},
        {"orvi_combo_server", orvi_combo_server, -1},
        {"request_handle_bind", [&] { return request_handle_bind(packet, &req, dev); }, -1},
        {"request_handle_subBDev", [&] { return request_handle_subBDev(packet, &req, dev); }, -1},
        {"request_handle_QnetDev", [&] { return request_handle_QnetDev(packet, &req, dev); }, -1},
        {"request_handle_bleCheck", [&] { return request_handle_bleCheck(packet, &req, dev); }, -1},
        {"request_handle_homeBind", [&] { return request_handle_homeBind(packet, &req, dev); }, -1},
        {"orvi_send_bleinfo", [&] { return orvi_send_bleinfo(&req, dev); }, -1},
        {"tovra_thread_main_init", tovra_thread_main_init, 0},
        {"tovra_device_all_ctrl", [] { return tovra_device_all_ctrl(0, 1, 8, 0, 0, 0); }, -1},
        {"tovra_get_tovra_mac", [] { return static_cast<long>(tovra_get_tovra_mac().size()); }, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.answer, c.run()) << c.call;
        const std::string text = log();
        EXPECT_NE(std::string::npos, text.find(std::string("]: ") + c.call + ": not built"))
            << c.call << text;
    }
    // The calls that answer nothing say so too.
    const std::pair<const char *, std::function<void()>> quiet[] = {
        {"tovra_all_refresh_list", tovra_all_refresh_list},
        {"tovra_trivox_scene_status_set", [] { tovra_trivox_scene_status_set(1); }},
        {"tovra_trivox_scene_send", [] { tovra_trivox_scene_send(1); }},
        {"new_online_device_list", [] { new_online_device_list("a1b2c3d4e5f6"); }},
    };
    for (const auto &q : quiet) {
        q.second();
        EXPECT_NE(std::string::npos, log().find(std::string("]: ") + q.first + ": not built")) << q.first;
    }
    cJSON_Delete(packet);
}

// Credentials and provisioning packets never reach the log.
TEST_F(NotBuilt, NamesTheCallNeverItsData) {
    EXPECT_EQ(-1, wifi_connect("home net", "p4ss-phrase-77"));
    cJSON *packet = cJSON_Parse(R"({"t":"QnetDev","QnetKey":"qnet-key-9931","psw":"p4ss-phrase-77"})");
    request_data_t req;
    EXPECT_EQ(-1, request_handle_QnetDev(packet, &req, std::make_shared<orvi_subdev_list_t>()));
    cJSON_Delete(packet);
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("wifi_connect: not built")) << text;
    EXPECT_EQ(std::string::npos, text.find("p4ss-phrase-77")) << text;
    EXPECT_EQ(std::string::npos, text.find("qnet-key-9931")) << text;
}

// A periodic call leaves at most one visible line: the first is a warning,
// the ones after it are debug lines.
TEST_F(NotBuilt, WarnsOncePerCall) {
    orvi_log_level_set(ORVI_LOG_INFO);
    log();
    for (int i = 0; i < 3; ++i)
        orvi_wifi_on();
    const std::string text = log();
    EXPECT_EQ(text.find("orvi_wifi_on: not built"), text.rfind("orvi_wifi_on: not built")) << text;
    orvi_log_level_set(ORVI_LOG_DEBUG);
    orvi_wifi_on();
    EXPECT_NE(std::string::npos, log().find("[D][on_not_built]"));
}

// The run information the host knows without its service.
TEST_F(NotBuilt, RunInformationAnswersWhatTheHostKnows) {
    EXPECT_EQ("V1.00.16", get_host_sover_info());
    EXPECT_EQ(0, get_host_can_info());
    EXPECT_EQ(0, get_host_485_info());
    EXPECT_EQ(0, get_host_net_info());
    EXPECT_EQ(1, get_host_systemStatus_info());
}

// A table answers member by member; what it leaves out, and a null install,
// is "not built" again.
TEST_F(NotBuilt, InstalledTableAnswersAndFallsBack) {
    static const orvi_wifi_ops_t kOnOnly = {[] { return 0; }, nullptr, nullptr, nullptr, nullptr, nullptr};
    orvi_wifi_install(&kOnOnly);
    EXPECT_EQ(0, orvi_wifi_on());
    EXPECT_EQ(-1, orvi_wifi_off());
    EXPECT_EQ(WIFI_UNKNOWN_STATE, wifi_get_connection_state());
    orvi_wifi_install(nullptr);
    EXPECT_EQ(-1, orvi_wifi_on());
}

// The restore request keeps whole texts only: a too long one is refused and
// leaves the request as it was.
TEST(RestoreRequest, KeepsWholeTextsOnly) {
    ASSERT_EQ(0, set_restore_file_mac("0123456789abcdef"));
    ASSERT_EQ(0, set_restore_file_download_flag("123456789"));
    EXPECT_EQ(-1, set_restore_file_mac("0123456789abcdefX"));
    EXPECT_EQ(-1, set_restore_file_download_flag("1234567890"));
    EXPECT_EQ(-1, set_restore_file_mac(nullptr));
    EXPECT_EQ("0123456789abcdef", get_restore_file_mac());
    EXPECT_EQ("123456789", get_restore_file_download_flag());
}

}  // namespace
