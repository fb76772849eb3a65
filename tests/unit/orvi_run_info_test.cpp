// The host run information: bus states from the registry, the plug-in
// version from the plug-in configuration, the run time text, the change
// check and the app's host information answer as published.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "orvi_run_info.h"
#include "orvi_so_config.h"
#include "recording_seams.h"
#include "subdev_ctrl_test_support.h"

using namespace publish_test;
using namespace ctrl_test;

namespace {

class RunInfoTest : public CtrlFixture {
  protected:
    void SetUp() override {
        CtrlFixture::SetUp();
        orvi_run_info_install(&orvi_run_info_ops);
        ASSERT_EQ(0, product_linkinglist_init());
        root.write(ORVI_SO_CONFIG_PATH, "{}");
        orvi_so_config_load();
        set_host_run_info();
    }
    void TearDown() override {
        root.write(ORVI_SO_CONFIG_PATH, "{}");
        orvi_so_config_load();
        CtrlFixture::TearDown();
    }
    static orvi_subdev_ptr line_dev(const char *mac, dev_type_t type, bool online) {
        orvi_subdev_ptr d = add(mac, type, "1");
        set_online(d, online);
        return d;
    }
    static void set_online(const orvi_subdev_ptr &d, bool online) {
        orvi_subdev_locked(d, [&](orvi_subdev_list_t &r) { r.online = online ? 1 : 0; });
    }
    // The "plaintext" of the last answer on "host/info/resp".
    static json_ptr last_answer() {
        std::string text;
        for (const sent_t &s : PublishCapture::sent())
            if (s.topic == "host/info/resp") text = open_pack(s, kRandomKey);
        json_ptr j(cJSON_Parse(text.c_str()), &cJSON_Delete);
        return json_ptr(cJSON_DetachItemFromObject(j.get(), "plaintext"), &cJSON_Delete);
    }
    recording_seams_back back_;  // the recording table comes back afterwards
    PublishCapture capture_;
};

TEST_F(RunInfoTest, RunTimeTextCountsDaysHoursMinutes) {
    const struct {
        long long seconds;
        const char *text;
    } cases[] = {
        {25 * 3600 + 3 * 60, "1天1时3分"},
        {0, "0天0时1分"},  // nothing run yet reads as one minute
        {59, "0天0时1分"},
        {3 * 86400 + 59 * 60, "3天0时59分"},
        {100000LL * 86400, "100000天0时0分"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.text, host_run_time_text(c.seconds)) << c.seconds;
}

// A text cut to its field keeps whole characters: "天" is three bytes.
TEST_F(RunInfoTest, CopiesKeepWholeCharactersAndTheLongestAddress) {
    info_2_miniapp_t r{};
    host_run_info_copy(r.ipv4, sizeof r.ipv4, "255.255.255.255");
    EXPECT_STREQ("255.255.255.255", r.ipv4);
    char small[6];
    host_run_info_copy(small, sizeof small, "1天1时");  // 1 + 3 + 1 + 3 bytes
    EXPECT_STREQ("1天1", small);
    host_run_info_copy(small, sizeof small, "123天");  // the character would be cut: left out
    EXPECT_STREQ("123", small);
    host_run_info_copy(small, sizeof small, "12天");  // five bytes: whole
    EXPECT_STREQ("12天", small);
    const std::string longest = host_run_time_text(999999999LL * 86400 + 23 * 3600 + 59 * 60);
    host_run_info_copy(r.runTime, sizeof r.runTime, longest);
    EXPECT_EQ(longest, r.runTime);
}

TEST_F(RunInfoTest, PluginVersionIsTheHostModelsOrTheDefault) {
    set_host_run_info();
    EXPECT_EQ("V1.00.16", get_host_sover_info());
    ASSERT_EQ(0, update_so_version(kMid, "V1.2.3"));
    EXPECT_EQ(1, compare_host_run_info());
    EXPECT_EQ("V1.2.3", get_host_sover_info());
    EXPECT_EQ(0, compare_host_run_info());
}

// Two CAN devices both offline: 0; one of them online: 1 (and a change).
TEST_F(RunInfoTest, BusStatesFollowTheOnlineDevices) {
    orvi_subdev_ptr a = line_dev("0a0000000001", DEV_TYPE_CAN, false);
    line_dev("0a0000000002", DEV_TYPE_CAN, false);
    orvi_subdev_ptr r = line_dev("0b0000000001", DEV_TYPE_485, false);
    set_host_run_info();
    EXPECT_EQ(0, get_host_can_info());
    EXPECT_EQ(0, get_host_485_info());
    EXPECT_EQ(0, compare_host_run_info());
    set_online(a, true);
    EXPECT_EQ(1, compare_host_run_info());
    EXPECT_EQ(1, get_host_can_info());
    EXPECT_EQ(0, get_host_485_info());
    set_online(r, true);
    EXPECT_EQ(1, compare_host_run_info());
    EXPECT_EQ(1, get_host_485_info());
}

TEST_F(RunInfoTest, HostInformationAnswerCarriesEveryColumn) {
    line_dev("0a0000000001", DEV_TYPE_CAN, true);
    set_host_net(1);
    ASSERT_EQ(0, hostInfo_response_publish());
    json_ptr plain = last_answer();
    char *text = cJSON_PrintUnformatted(plain.get());
    const std::string body = text ? text : "";
    cJSON_free(text);
    EXPECT_NE(std::string::npos,
              body.find(R"("cols":["devMap","devModel","ipv4","ver","soVer","can","485","net","systemStatus","runTime"])"))
        << body;
    const cJSON *dat = cJSON_GetObjectItem(plain.get(), "dat");
    ASSERT_EQ(10, cJSON_GetArraySize(dat)) << body;
    EXPECT_STREQ("HC01", cJSON_GetArrayItem(dat, 0)->valuestring);
    EXPECT_STREQ("HC01", cJSON_GetArrayItem(dat, 1)->valuestring);
    EXPECT_STREQ(("V" + product_get_hidver().substr(0, 4)).c_str(), cJSON_GetArrayItem(dat, 3)->valuestring);
    EXPECT_STREQ("V1.00.16", cJSON_GetArrayItem(dat, 4)->valuestring);
    EXPECT_EQ(1, cJSON_GetArrayItem(dat, 5)->valueint);  // can
    EXPECT_EQ(0, cJSON_GetArrayItem(dat, 6)->valueint);  // 485
    EXPECT_EQ(1, cJSON_GetArrayItem(dat, 7)->valueint);  // net
    EXPECT_EQ(1, cJSON_GetArrayItem(dat, 8)->valueint);  // systemStatus
    EXPECT_TRUE(cJSON_IsString(cJSON_GetArrayItem(dat, 9)));
    set_host_net(0);
}

// A reader never sees half a refresh: the version it reads is always one
// that was recorded whole.
TEST_F(RunInfoTest, ReadersSeeWholeRecords) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i) {
            update_so_version(kMid, i % 2 ? "V1.22.333" : "V9.8.7");
            for (int k = 0; k < 20; ++k) set_host_run_info();
        }
        done.store(true);
    });
    while (!done.load()) {
        const std::string v = get_host_sover_info();
        ASSERT_TRUE(v == "V1.22.333" || v == "V9.8.7" || v == "V1.00.16") << v;
    }
    writer.join();
}

}  // namespace
