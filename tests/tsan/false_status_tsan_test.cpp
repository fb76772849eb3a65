// Scene runs insert provisional statuses from several threads while the push
// thread takes them off as they fall due and a reader walks the list. Under
// ThreadSanitizer any access to the list outside its lock fails the run;
// either way the list drains, and each device's last status is the one
// published last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_publish.h"
#include "orvi_aes.h"
#include "orvi_false_status.h"
#include "orvi_field.h"
#include "orvi_log.h"
#include "orvi_product.h"
#include "orvi_testing.h"
#include "product_subdev.h"

namespace {

constexpr int kThreads = 4;
constexpr int kMacsPerThread = 4;
constexpr int kRounds = 3000;
const char kHomeKey[] = "homekey123456789";

std::mutex g_m;
std::map<std::string, std::string> g_last;  // topic -> the last "dat" published

int sink(const char *topic, const char *message, size_t length, int) {
    cJSON *pkg = cJSON_ParseWithLength(message, length);
    const cJSON *pack = cJSON_GetObjectItem(pkg, "pack");
    std::string body = cJSON_IsString(pack) ? pack->valuestring : "";
    cJSON_Delete(pkg);
    if (orvi_aes_decrypt(kHomeKey, body) != 0) return 0;
    cJSON *j = cJSON_Parse(body.c_str());
    char *dat = cJSON_PrintUnformatted(cJSON_GetObjectItem(j, "dat"));
    {
        std::lock_guard<std::mutex> lk(g_m);
        g_last[topic] = dat ? dat : "";
    }
    cJSON_free(dat);
    cJSON_Delete(j);
    return 0;
}

std::string mac_of(int i) {
    char b[16];
    snprintf(b, sizeof b, "02b1%08x", i);
    return b;
}

TEST(FalseStatusStress, InsertsWhileThePushThreadTakesThem) {
    orvi_log_level_set(ORVI_LOG_NONE);
    product_registry_reset_for_test();
    false_status_list_reset_for_test();
    {
        orvi::MutexLock lk(orvi_dev_info_mutex());
        orvi_field_set(orvi_dev_info.home_key, kHomeKey);
        orvi_field_set(orvi_dev_info.host_mac_str, "a0b1c2d3e4f5");
    }
    for (int i = 0; i < kThreads * kMacsPerThread; ++i) {
        orvi_subdev_list_t d;
        orvi_field_set(d.mac, mac_of(i));
        orvi_field_set(d.mid, "70314");
        d.dev_type = DEV_TYPE_TOVRA;
        product_add_subdev_to_host(&d);
    }
    event_publish_set_sink(sink);
    ASSERT_EQ(0, false_status_push_thread());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load())
            false_status_list_for_test();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            cJSON *opt = cJSON_Parse(R"(["Lum"])");
            for (int k = 0; k < kRounds; ++k) {
                cJSON *p = cJSON_CreateArray();
                cJSON_AddItemToArray(p, cJSON_CreateNumber(k));
                tovra_false_status_t node;
                // Due at once: the push thread takes them as fast as they come.
                const uint64_t stamp = gettimeMilliseconds() - TOVRA_FALSE_STATUS_DELAY_MS;
                const std::string mac = mac_of(t * kMacsPerThread + k % kMacsPerThread);
                if (false_status_node(&node, mac.c_str(), stamp, opt, p, false))
                    false_status_list_insert(std::move(node));
                cJSON_Delete(p);
            }
            cJSON_Delete(opt);
        });
    }
    for (std::thread &w : writers)
        w.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (false_status_list_for_test() != "[]" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done.store(true);
    reader.join();
    EXPECT_EQ("[]", false_status_list_for_test());
    // Each device's last status went out last.
    std::lock_guard<std::mutex> lk(g_m);
    for (int t = 0; t < kThreads; ++t) {
        for (int m = 0; m < kMacsPerThread; ++m) {
            const int last = kRounds - kMacsPerThread + m;
            const std::string topic = "/fakeStatus/a0b1c2d3e4f5/" + mac_of(t * kMacsPerThread + m);
            EXPECT_EQ("[" + std::to_string(last) + "]", g_last[topic]) << topic;
        }
    }
    event_publish_set_sink(nullptr);
}

}  // namespace
