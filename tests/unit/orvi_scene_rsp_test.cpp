// The scene service's answers to the mini-app: the app pushes its request
// through the request task as it does on the LAN, the scene service's
// outcome is sealed as the service seals it and handed to the subscription's
// callback, and what the app gets is read where it leaves: the
// "sceneSingleSetRes" sends the request task writes, the check answers'
// retried page. The subscription itself is a recording; the real one runs
// in the scenario tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_msg.h"
#include "identity_test_support.h"
#include "intake_test_support.h"
#include "orvi_handlers.h"
#include "orvi_miniapp.h"
#include "orvi_scene_rsp.h"
#include "orvi_testing.h"
#include "orvi_timer.h"
#include "uds_client.h"

using namespace intake_test;
using identity_test::LogCapture;

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// An outcome as the scene service publishes it: {"mac", "plaintext"} in an
// event package sealed with the default key (or the key `family` selects).
std::string outcome(const std::string &plaintext, const std::string &mac = kHomeMac,
                    aes_key_t family = AES_KEY_TYPE_DEFAULT) {
    const std::string body = R"({"mac":")" + mac + R"(","sub":"","mid":"","plaintext":)" + plaintext + "}";
    cJSON *pkg = event_msg_package_aseemble(kHostMac, family, "", 0, body.c_str());
    char *text = cJSON_PrintUnformatted(pkg);
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(pkg);
    return out;
}

// The subscription as a recording ("subscribe <client> <topic>"): confirmed
// at once, unless a test holds it (then it waits until released) or makes
// it fail.
struct subscription_gate {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    int entered = 0;
    int result = 0;
} g_gate;

int gated_subscription(const char *clientid, const char *topic, void (*)(const char *, const char *)) {
    pending_record("subscribe", {clientid, topic});
    std::unique_lock<std::mutex> lk(g_gate.m);
    ++g_gate.entered;
    g_gate.cv.notify_all();
    g_gate.cv.wait(lk, [] { return !g_gate.hold; });
    return g_gate.result;
}

class SceneRspTest : public IntakeFixture {
  protected:
    void SetUp() override {
        IntakeFixture::SetUp();
        orvi_timer_service_stop();
        orvi_status_handlers_reset_for_test();
        orvi_miniapp_reset_for_test();
        orvi_scene_rsp_reset_for_test();
        {
            std::lock_guard<std::mutex> lk(g_gate.m);
            g_gate.hold = false;
            g_gate.entered = 0;
            g_gate.result = 0;
        }
        orvi_scene_rsp_subscriber_for_test(gated_subscription);
        ASSERT_EQ(0, event_publish_queue_init());
        request_task_init(&task);
        request_wiring::writers_set(
            [this](const std::string &data, const dev_socket_t &, const orvi_subdev_ptr &) {
                written.push_back(data);
                return 0;
            });
        app = add_dev(ORVI_MINIAPP_MAC, DEV_TYPE_MINIPRO, kHomeKey);
    }
    void TearDown() override {
        release();
        orvi_timer_service_stop();
        orvi_scene_rsp_reset_for_test();
        orvi_scene_rsp_subscriber_for_test(nullptr);
        orvi_miniapp_reset_for_test();
        orvi_status_handlers_reset_for_test();
        event_publish_queue_init();
        IntakeFixture::TearDown();
    }
    void release() {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.hold = false;
        g_gate.cv.notify_all();
    }

    // The app's packet `inner`, sealed with its key, through the task.
    int app_sends(const std::string &inner) {
        request_type_t r =
            received(seal(inner, kHomeKey, AES_KEY_TYPE_RANDOM, ORVI_MINIAPP_MAC), sock(SOCKET_CONNECT_TYPE_UDP, 5));
        const int rc = request_task_process(&task, &r);
        written.clear();  // the acknowledgement
        return rc;
    }
    int push(int oper, const std::string &reqid) {
        return app_sends(R"({"t":"sceneSinglepush","oper":)" + std::to_string(oper) +
                         R"(,"type":1,"scene":{"name":"eve"},"sceneid":7,"requestId":")" + reqid + R"("})");
    }
    // The push, once its request went out on the event bus.
    void push_sent(int oper, const std::string &reqid) {
        ASSERT_EQ(0, push(oper, reqid));
        ASSERT_TRUE(eventually([&] { return bus_count() > 0; })) << reqid << " never went out";
    }
    size_t bus_count() {
        std::string m;
        size_t n = 0;
        while (event_publish_next(m) == 0)
            ++n;
        return n;
    }

    // Runs every send queued for the app through the task; the answers it
    // wrote, opened with the app's key.
    std::vector<std::string> app_gets() {
        for (request_type_t &r : drain_requests()) {
            EXPECT_EQ("sceneSingleSetRes", r.data);
            request_task_process(&task, &r);
        }
        std::vector<std::string> out;
        for (const std::string &env : written) {
            std::string pack = member_str(env, "pack");
            if (orvi_aes_decrypt(kHomeKey, pack) != 0) pack = "(cannot open)";
            while (!pack.empty() && pack.back() == '\n')
                pack.pop_back();
            out.push_back(pack);
        }
        written.clear();
        return out;
    }
    // The one answer the app got, waiting for its send (the deadline's and
    // a failed subscription's come from other threads).
    std::string app_gets_one() {
        std::vector<std::string> got;
        eventually([&] {
            for (std::string &a : app_gets())
                got.push_back(std::move(a));
            return !got.empty();
        });
        EXPECT_EQ(1u, got.size());
        return got.empty() ? "" : got.back();
    }

    request_task_t task;
    std::vector<std::string> written;
    orvi_subdev_ptr app;
};

std::string answer(int oper, int sceneid, int res, int tovraId, const std::string &reqid) {
    return R"({"t":"sceneSingleSetRes","oper":)" + std::to_string(oper) + R"(,"sceneid":)" +
           std::to_string(sceneid) + R"(,"res":)" + std::to_string(res) + R"(,"tovraId":)" +
           std::to_string(tovraId) + R"(,"requestId":")" + reqid + R"("})";
}

// ---- Outcomes --------------------------------------------------------------------------------

struct OutcomeCase {
    const char *what;
    int oper;
    const char *plaintext;  // the outcome for the app's request "r-2" (an earlier one was "r-1")
    std::string expected;
};

TEST_F(SceneRspTest, OutcomesOfCreateAndDeleteBecomeTheAppsAnswer) {
    const OutcomeCase cases[] = {
        {"created", 0, R"({"reqId":"r-2","r":200,"sceneId":41,"tovraId":7})", answer(0, 41, 200, 7, "r-2")},
        {"created, no scene id", 0, R"({"reqId":"r-2","r":200,"tovraId":7})", answer(0, -1, 200, 7, "r-2")},
        {"created, no tovra id", 0, R"({"reqId":"r-2","r":200,"sceneId":41})", answer(0, 41, 200, -1, "r-2")},
        {"create refused", 0, R"({"reqId":"r-2","r":500,"sceneId":41,"tovraId":7})", answer(0, -1, 500, -1, "r-2")},
        {"late create of the request before", 0, R"({"reqId":"r-1","r":200,"sceneId":40,"tovraId":6})",
         answer(0, -1, 500, -1, "r-2")},
        {"deleted", 1, R"({"reqId":"r-2","r":200,"sceneId":7})", answer(1, 7, 200, -1, "r-2")},
        {"delete refused", 1, R"({"reqId":"r-2","r":500,"sceneId":7})", answer(1, -1, 200, -1, "r-2")},
        {"late delete of the request before", 1, R"({"reqId":"r-1","r":200,"sceneId":6})",
         answer(1, -1, 200, -1, "r-2")},
    };
    for (const OutcomeCase &c : cases) {
        SCOPED_TRACE(c.what);
        orvi_timer_service_stop();
        orvi_scene_rsp_reset_for_test();
        push_sent(c.oper, "r-1");
        ASSERT_EQ(0, push(c.oper, "r-2"));
        (c.oper == 0 ? scene_create_resp : scene_delete_resp)(
            c.oper == 0 ? ORVI_SCENE_CREATE_RSP_TOPIC : ORVI_SCENE_DELETE_RSP_TOPIC, outcome(c.plaintext).c_str());
        EXPECT_EQ(std::vector<std::string>{c.expected}, app_gets());
        bus_count();
    }
}

struct DroppedCase {
    const char *what;
    void (*callback)(const char *, const char *);
    std::string message;
    const char *log;
};

TEST_F(SceneRspTest, OutcomesNotForThisHomeOrMalformedAreDropped) {
    const DroppedCase cases[] = {
        {"another home", scene_create_resp, outcome(R"({"reqId":"r-1","r":200,"sceneId":1})", "HOME0000000000FF"),
         "target device isn't host!!"},
        {"another home's delete", scene_delete_resp,
         outcome(R"({"reqId":"r-1","r":200,"sceneId":1})", "HOME0000000000FF"), "target device isn't host!!"},
        {"another home's check", scene_check_handle,
         outcome(R"({"reqId":"q","sceneId":1,"canExe":1})", "HOME0000000000FF"), "target device isn't host!!"},
        {"not JSON", scene_create_resp, "{pack", "evt_json is NULL"},
        {"no package", scene_create_resp, R"({"i":1})", "pack_json or i_json is null"},
        {"no key index", scene_delete_resp, R"({"pack":"AAAA"})", "pack_json or i_json is null"},
        {"not sealed with the default key", scene_create_resp,
         outcome(R"({"reqId":"r-1","r":200})", kHomeMac, AES_KEY_TYPE_RANDOM), "payload_json_s is NULL"},
        {"no plaintext", scene_create_resp, outcome("7"), "plaintext_json or mac_json is NULL"},
        {"no request id", scene_create_resp, outcome(R"({"r":200,"sceneId":1})"), "reqId_json is null!!"},
        {"no result", scene_create_resp, outcome(R"({"reqId":"r-1","sceneId":1})"), "r_plain_json is null!!"},
        {"delete without scene id", scene_delete_resp, outcome(R"({"reqId":"r-1","r":200})"),
         "reqId_json or sceneId_json is null!!"},
        {"delete without result", scene_delete_resp, outcome(R"({"reqId":"r-1","sceneId":1})"),
         "r_plain_json is null!!"},
        {"check without canExe", scene_check_handle, outcome(R"({"reqId":"q","sceneId":1})"),
         "reqId_json or sceneid or canExe is null!!"},
    };
    push_sent(0, "r-1");
    for (const DroppedCase &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        c.callback("scene/x/resp", c.message.c_str());
        EXPECT_NE(std::string::npos, log.text().find(c.log)) << log.text();
        EXPECT_TRUE(app_gets().empty());
        EXPECT_EQ("", orvi_subdev_snapshot(app).data);
    }
    char buf[ORVI_SCENE_ANSWER_MAX];
    EXPECT_EQ(0, accept_scene_finish_response(buf, sizeof buf));
}

TEST_F(SceneRspTest, CheckOutcomeGoesToTheAppThroughItsRetriedChannel) {
    ASSERT_EQ(-1, app_sends(R"({"t":"CheckSceneExe","reqId":"q-1","sceneId":12})"));  // no direct answer
    ASSERT_TRUE(eventually([&] { return bus_count() == 1; }));
    scene_check_handle(ORVI_SCENE_CHECK_RSP_TOPIC, outcome(R"({"reqId":"q-1","sceneId":12,"canExe":1})").c_str());
    EXPECT_EQ(R"({"t":"CheckSceneExeRes","reqId":"q-1","sceneId":12,"canExe":1})", orvi_subdev_snapshot(app).data);
}

// ---- The pending-answer slot -----------------------------------------------------------------

TEST_F(SceneRspTest, AnswerStoredBeforeTheChannelTookTheLastOneReplacesIt) {
    push_sent(0, "r-1");
    scene_create_resp(ORVI_SCENE_CREATE_RSP_TOPIC, outcome(R"({"reqId":"r-0","r":200})").c_str());
    scene_create_resp(ORVI_SCENE_CREATE_RSP_TOPIC, outcome(R"({"reqId":"r-1","r":200,"sceneId":9})").c_str());
    // Two sends were posted; the first takes the newest answer, the second
    // finds the slot empty.
    EXPECT_EQ(std::vector<std::string>{answer(0, 9, 200, -1, "r-1")}, app_gets());

    // Only the mini-app takes an answer: another record's send leaves it.
    scene_create_resp(ORVI_SCENE_CREATE_RSP_TOPIC, outcome(R"({"reqId":"r-1","r":200,"sceneId":9})").c_str());
    drain_requests();
    request_type_t other;
    other.data_type = DATA_TYPE_ONLY_SEND;
    other.data = "sceneSingleSetRes";
    other.sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
    other.ctx.dev = add_dev("a1b2c3d4e5f6", DEV_TYPE_UDP);
    EXPECT_EQ(-1, request_task_process(&task, &other));
    EXPECT_TRUE(written.empty());
    char small[16];
    EXPECT_EQ(-1, accept_scene_finish_response(small, sizeof small));  // does not fit: dropped
    char buf[ORVI_SCENE_ANSWER_MAX];
    EXPECT_EQ(0, accept_scene_finish_response(buf, sizeof buf));
}

// ---- The subscription before the request ---------------------------------------------------

TEST_F(SceneRspTest, RequestWaitsForItsAnswerSubscription) {
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.hold = true;
    }
    ASSERT_EQ(0, push(0, "r-1"));
    ASSERT_EQ(0, push(0, "r-2"));
    {
        std::unique_lock<std::mutex> lk(g_gate.m);
        ASSERT_TRUE(g_gate.cv.wait_for(lk, 10s, [] { return g_gate.entered > 0; }));
    }
    EXPECT_EQ(0u, bus_count()) << "a request went out before its answer could come back";
    release();
    std::vector<std::string> bus;
    ASSERT_TRUE(eventually([&] {
        std::string m;
        while (event_publish_next(m) == 0)
            bus.push_back(m);
        return bus.size() >= 2;
    }));
    ASSERT_EQ(2u, bus.size());
    EXPECT_NE(std::string::npos, bus[0].find(R"("reqId":"r-1")"));
    EXPECT_NE(std::string::npos, bus[1].find(R"("reqId":"r-2")"));
    EXPECT_EQ(1, pending_count("subscribe demo_1 scene/create/resp"));
    // A delete has an answer subscription of its own.
    push_sent(1, "r-3");
    EXPECT_EQ(1, pending_count("subscribe demo_1 scene/delete/resp"));
}

// ---- The deadline ----------------------------------------------------------------------------

TEST_F(SceneRspTest, SilentSceneServiceGivesTheAppAFailureAtTheDeadline) {
    orvi_scene_rsp_deadline_for_test(300);
    ASSERT_EQ(0, orvi_timer_service_start());
    const struct {
        int oper;
        std::string expected;
    } cases[] = {
        {0, answer(0, -1, 500, -1, "r-silent-0")},
        {1, answer(1, -1, 200, -1, "r-silent-1")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.oper);
        push_sent(c.oper, "r-silent-" + std::to_string(c.oper));
        EXPECT_EQ(c.expected, app_gets_one());
    }
    // An answered request is not failed later: a probe timer of twice the
    // deadline, started after the answer, fires with nothing more for the app.
    push_sent(0, "r-ok");
    scene_create_resp(ORVI_SCENE_CREATE_RSP_TOPIC, outcome(R"({"reqId":"r-ok","r":200,"sceneId":3})").c_str());
    EXPECT_EQ(std::vector<std::string>{answer(0, 3, 200, -1, "r-ok")}, app_gets());
    static std::atomic<bool> probe_fired;
    probe_fired = false;
    ASSERT_GE(orvi_timer_create("scene_probe", [](void *) { probe_fired = true; }, 600, nullptr, 0), 0);
    ASSERT_TRUE(eventually([] { return probe_fired.load(); }));
    EXPECT_TRUE(app_gets().empty());
}

}  // namespace
