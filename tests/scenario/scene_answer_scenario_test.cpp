// The mini-app's scene requests on the virtual board: the app (orvictl app,
// over TCP and over UDP) creates, deletes and checks scenes; the host hands
// each to the home's scene service (simsvc, on the board's event bus) and
// gives the app the service's outcome, or a failure when it stays silent.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "board.h"
#include "lan_scenario.h"

namespace {

using namespace lan_scenario;
using namespace std::chrono_literals;

const char kHome[] = "HOMESC00000000A1";
const char kHomeKey[] = "scenehomekey0001";

std::string push(int oper, const std::string &reqid, int sceneid = 0) {
    return R"({"t":"sceneSinglepush","oper":)" + std::to_string(oper) +
           R"(,"type":1,"scene":{"name":"evening","sub_scenes":[]},"sceneid":)" + std::to_string(sceneid) +
           R"(,"requestId":")" + reqid + R"("})";
}

std::string answer(int oper, int sceneid, int res, int tovraId, const std::string &reqid) {
    return R"({"t":"sceneSingleSetRes","oper":)" + std::to_string(oper) + R"(,"sceneid":)" +
           std::to_string(sceneid) + R"(,"res":)" + std::to_string(res) + R"(,"tovraId":)" +
           std::to_string(tovraId) + R"(,"requestId":")" + reqid + R"("})";
}

class SceneAnswerScenario : public LanBoardTest {
  protected:
    void SetUp() override {
        boot(1, kHome, kHomeKey);
        if (HasFatalFailure()) return;
        // The scene service listens on the bus before the app asks.
        for (const char *filter : {"scene/create/#", "scene/delete/#", "scene/checkExe"}) {
            ASSERT_TRUE(eventually(
                [&] { return board_.read("/vboard/simbus.log").find(std::string("sub ") + filter + " -> r=1") !=
                             std::string::npos; },
                60s))
                << filter;
        }
        Board::Result r = app({"--i", "0", "--key", kHomeKey, "--wait", "20000", "--expect", "UBindok",
                               R"({"t":"UBind","mac":"miniApp","devCnt":0})"});
        ASSERT_EQ(0, r.status) << r.out;
    }
    // The app sends `packet` sealed with the home key and waits for a
    // packet of type `expect`; what it received, one packet a line.
    std::string app_asks(const std::string &packet, const std::string &expect, bool tcp = false,
                         int wait_ms = 30000) {
        std::vector<std::string> args = {"--i",    "0", "--key", kHomeKey, "--json", "--wait", std::to_string(wait_ms),
                                         "--expect", expect};
        if (tcp) args.insert(args.begin(), "--tcp");
        args.push_back(packet);
        Board::Result r = app(args);
        EXPECT_EQ(0, r.status) << packet << "\n" << r.out << "\n" << board_.read("/vboard/simsvc.log");
        return r.out;
    }
};

TEST_F(SceneAnswerScenario, AppGetsTheOutcomeOfCreateDeleteAndCheck) {
    board_.set_state("simsvc-scene", "sceneid=501 canexe=1");
    // Over the app's TCP channel: the acknowledgement at once, the outcome after it.
    std::string out = app_asks(push(0, "c-1"), "sceneSingleSetRes", true);
    const size_t ack = out.find(R"({"t":"sceneSinglepushRes","res":200})");
    EXPECT_NE(std::string::npos, ack) << out;
    const size_t got = out.find(answer(0, 501, 200, 1, "c-1"));
    EXPECT_NE(std::string::npos, got) << out;
    EXPECT_LT(ack, got) << out;

    out = app_asks(push(1, "d-1", 501), "sceneSingleSetRes");
    EXPECT_NE(std::string::npos, out.find(answer(1, 501, 200, -1, "d-1"))) << out;

    out = app_asks(R"({"t":"CheckSceneExe","reqId":"k-1","sceneId":501})", "CheckSceneExeRes");
    EXPECT_NE(std::string::npos, out.find(R"({"t":"CheckSceneExeRes","reqId":"k-1","sceneId":501,"canExe":1})"))
        << out;

    // The service refuses: a create fails, a delete keeps "res" 200 with scene id -1.
    board_.set_state("simsvc-scene", "create=fail delete=fail check=fail");
    out = app_asks(push(0, "c-2"), "sceneSingleSetRes", true);
    EXPECT_NE(std::string::npos, out.find(answer(0, -1, 500, -1, "c-2"))) << out;
    out = app_asks(push(1, "d-2", 77), "sceneSingleSetRes");
    EXPECT_NE(std::string::npos, out.find(answer(1, -1, 200, -1, "d-2"))) << out;
    out = app_asks(R"({"t":"CheckSceneExe","reqId":"k-2","sceneId":77})", "CheckSceneExeRes");
    EXPECT_NE(std::string::npos, out.find(R"({"t":"CheckSceneExeRes","reqId":"k-2","sceneId":77,"canExe":0})"))
        << out;
}

TEST_F(SceneAnswerScenario, SilentSceneServiceGivesTheAppAFailure) {
    board_.set_state("simsvc-scene", "create=silent");
    std::string out = app_asks(push(0, "c-silent"), "sceneSingleSetRes", true, 60000);
    EXPECT_NE(std::string::npos, out.find(answer(0, -1, 500, -1, "c-silent"))) << out;
    EXPECT_TRUE(board_.wait_for_log("the scene service did not answer [c-silent]"));
}

// The service answers each request only when the next one of its kind comes:
// the app, waiting on its newer request, is given the failure forms.
TEST_F(SceneAnswerScenario, LateAnswerForAnOlderRequestGivesTheFailureForms) {
    board_.set_state("simsvc-scene", "create=late delete=late");
    app_asks(push(0, "c-old"), "sceneSinglepushRes");
    std::string out = app_asks(push(0, "c-new"), "sceneSingleSetRes");
    EXPECT_NE(std::string::npos, out.find(answer(0, -1, 500, -1, "c-new"))) << out;
    EXPECT_TRUE(wait_for_file(board_.host_path("/vboard/simsvc.log"),
                              std::regex(R"(answer scene/create/resp .*"reqId":"c-old","r":200)"), 5s));

    app_asks(push(1, "d-old", 12), "sceneSinglepushRes");
    out = app_asks(push(1, "d-new", 13), "sceneSingleSetRes");
    EXPECT_NE(std::string::npos, out.find(answer(1, -1, 200, -1, "d-new"))) << out;
}

// The three answer subscriptions and the switch bind relay's answers share
// one client, connected to the board's broker once.
TEST_F(SceneAnswerScenario, OneSubscriberCarriesEverySceneAnswerTopic) {
    app_asks(push(0, "c-1"), "sceneSingleSetRes");
    app_asks(push(1, "d-1", 1001), "sceneSingleSetRes");
    app_asks(R"({"t":"CheckSceneExe","reqId":"k-1","sceneId":1001})", "CheckSceneExeRes");
    // A switch bind that waits for the devices' answers starts the relay's subscriptions.
    app({"--i", "0", "--key", kHomeKey, "--wait", "0",
         R"({"t":"switchBindPush","type":0,"requestId":"sb-1","isWaitReq":1,)"
         R"("config":[{"type":"bind","reqId":"b-1","subMac":"02b100000011"}]})"});
    for (const char *topic :
         {"scene/create/resp", "scene/delete/resp", "scene/checkExe/resp", "scene/bind/resp", "scene/unbind/resp"})
        EXPECT_TRUE(board_.wait_for_log(std::string("demo_1 subscribe [") + topic + "] success", 20s)) << topic;
    const std::string log = board_.read("/vboard/mosquitto.log");
    size_t connections = 0;
    for (size_t at = log.find(" as demo_1 "); at != std::string::npos; at = log.find(" as demo_1 ", at + 1))
        ++connections;
    EXPECT_EQ(1u, connections) << log;
}

}  // namespace
