// The home's Redis store on the virtual board: the board's real
// redis-server with the password the host generated at its first start, the
// project's script installed by the board, the scene service's rooms and
// scenes kept there by simsvc (its state file) or seeded by orvictl redis.
// What the host makes of them is read from the board's broker (orvictl
// watch, time-stamped), its log and the stand-ins' command record.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "lan_scenario.h"

namespace {

using namespace lan_scenario;
using std::chrono::seconds;

const std::string kBin = "/opt/vboard/bin/";
const char kHomeMac[] = "a0b1c2d3e4f5a6d9";
const char kHomeKey[] = "homeKey123456789";
const char kManifest[] = "/data/domivault/data/appendonlydir/host.aof.manifest";

// Three lights in the app's list (room 5001 has short id 1).
const char kAppDevices[] =
    R"([{"mac":"02b100000011","macId":17,"name":"l1","roomId":5001,"mid":"70314","hid":"t","key":"tovradevkey00001","ver":"1","vender":"1"},)"
    R"({"mac":"02b100000012","macId":18,"name":"l2","roomId":5001,"mid":"70314","hid":"t","key":"tovradevkey00001","ver":"1","vender":"1"},)"
    R"({"mac":"02b100000013","macId":19,"name":"l3","roomId":5001,"mid":"70314","hid":"t","key":"tovradevkey00001","ver":"1","vender":"1"}])";
const char kAppRooms[] = R"([{"id":5001,"sId":1,"name":"Living"}])";

// One message the watch printed.
struct Seen {
    std::string topic, plain;
    double at = 0;  // monotonic seconds when it arrived
};

class RedisScenario : public LanBoardTest {
  protected:
    // Boots a provisioned board; returns once the host hears the siblings'
    // topics.
    void up() {
        ASSERT_TRUE(board_.provision(kHomeMac, kHomeKey));
        ASSERT_TRUE(board_.start());
        ASSERT_TRUE(board_.wait_for_log("[host/info/request]", seconds(60))) << board_.logs();
    }
    Board::Result orvictl(std::vector<std::string> args) {
        args.insert(args.begin(), kBin + "orvictl");
        return board_.exec(args);
    }
    // The sibling's events on `topic`, back to back in one message; the
    // monotonic time just before its publish.
    double emit(const std::string &topic, const std::vector<std::string> &payloads) {
        std::vector<std::string> argv = {kBin + "simsvc", "emit", "--stamp", "event", topic};
        argv.insert(argv.end(), payloads.begin(), payloads.end());
        Board::Result r = board_.exec(argv);
        EXPECT_EQ(0, r.status) << r.out;
        const size_t at = r.out.find("published at ");
        return at == std::string::npos ? -1 : std::stod(r.out.substr(at + 13));
    }
    double room_notice() { return emit("/notice", {R"({"type":1,"action":0,"detail":{}})"}); }
    // Scene `id` run `times` times in a burst.
    double scene_run(int id, int times = 1) {
        return emit("scene/broadcast",
                    std::vector<std::string>(times, "{\"subSceneID\":" + std::to_string(id) + "}"));
    }
    // How many times the daemon logged `text` so far.
    size_t logged(const std::string &text) const {
        const std::string log = board_.logs();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    // Watches `topic` in the background; returns once subscribed.
    void watch(const std::string &topic) {
        ASSERT_EQ(0, board_
                         .exec({"sh", "-c", "setsid \"$@\" > /tmp/watch.out 2>&1 < /dev/null &", "sh",
                                kBin + "orvictl", "watch", topic, "--json", "--stamp", "--timeout", "600"})
                         .status);
        ASSERT_TRUE(eventually(
            [&] { return board_.read("/tmp/watch.out").find("subscribed to") != std::string::npos; },
            seconds(30)))
            << board_.read("/tmp/watch.out");
    }
    // What the watch printed on topics beginning with `prefix`.
    std::vector<Seen> seen(const std::string &prefix) const {
        std::vector<Seen> out;
        std::istringstream in(board_.read("/tmp/watch.out"));
        for (std::string line; std::getline(in, line);) {
            cJSON *j = cJSON_Parse(line.c_str());
            const cJSON *t = cJSON_GetObjectItem(j, "topic"), *p = cJSON_GetObjectItem(j, "plain"),
                        *at = cJSON_GetObjectItem(j, "at");
            if (cJSON_IsString(t) && std::string(t->valuestring).rfind(prefix, 0) == 0)
                out.push_back({t->valuestring, cJSON_IsString(p) ? p->valuestring : "",
                               cJSON_IsNumber(at) ? at->valuedouble : 0});
            cJSON_Delete(j);
        }
        return out;
    }

    // The host's Redis password, as the daemon keeps it.
    std::string redis_password() const {
        cJSON *cfg = cJSON_Parse(board_.read("/data/domivault/data/orvi_params.json").c_str());
        const cJSON *p = cJSON_GetObjectItem(cfg, "redisPsw");
        std::string psw = cJSON_IsString(p) ? p->valuestring : "";
        cJSON_Delete(cfg);
        return psw;
    }
    Board::Result redis_cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"redis-cli", "--no-auth-warning", "-a", redis_password()});
        return board_.exec(args);
    }

    // The app binds with the home key and pushes the room and the lights.
    void push_lights() {
        Board::Result r = push_home(kAppRooms, kAppDevices, kHomeKey);
        ASSERT_EQ(0, r.status) << r.out;
    }

    // The rooms of the last room list the host published on
    // "roomInfoHttp/<home MAC>", as "id/sId/name" ordered by id.
    std::vector<std::string> published_rooms() const {
        std::vector<std::string> rooms;
        const std::vector<Seen> s = seen(std::string("roomInfoHttp/") + kHomeMac);
        if (s.empty()) return rooms;
        cJSON *plain = cJSON_Parse(s.back().plain.c_str());
        const cJSON *e;
        cJSON_ArrayForEach(e, cJSON_GetObjectItem(cJSON_GetObjectItem(plain, "plaintext"), "roomList")) {
            rooms.push_back(std::to_string(static_cast<long>(cJSON_GetObjectItem(e, "id")->valuedouble)) +
                            "/" +
                            std::to_string(static_cast<long>(cJSON_GetObjectItem(e, "sId")->valuedouble)) +
                            "/" + cJSON_GetObjectItem(e, "name")->valuestring);
        }
        cJSON_Delete(plain);
        std::sort(rooms.begin(), rooms.end());
        return rooms;
    }
};

// The scene service's rooms in the store become the host's room list on a
// room notice, published for the board's services on "roomInfoHttp/<home>".
TEST_F(RedisScenario, RoomsInTheStoreBecomeTheRoomListOnARoomNotice) {
    board_.set_state(
        "simsvc.json",
        R"({"devices":[],"rooms":[{"room_id":5001,"fake_id":1,"room_name":"Living"},)"
        R"({"room_id":5002,"fake_id":2,"room_name":"Hall"},{"room_id":5003,"room_name":"No short id"}]})");
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_TRUE(wait_for_file(board_.host_path("/vboard/simsvc.log"),
                              std::regex("3 room\\(s\\) and scene\\(s\\) kept"), seconds(60)))
        << board_.read("/vboard/simsvc.log");
    ASSERT_NO_FATAL_FAILURE(watch(std::string("roomInfoHttp/") + kHomeMac));
    room_notice();
    const std::vector<std::string> want = {"5001/1/Living", "5002/2/Hall"};
    EXPECT_TRUE(eventually([&] { return published_rooms() == want; }, seconds(30))) << board_.logs();
    // orvictl seeds others: the next notice gives them, and only them.
    Board::Result r = orvictl({"redis", "seed", "--rooms", "2", "--first-room", "6001"});
    ASSERT_EQ(0, r.status) << r.out;
    room_notice();
    const std::vector<std::string> seeded = {"6001/1/Room 1", "6002/2/Room 2"};
    EXPECT_TRUE(eventually([&] { return published_rooms() == seeded; }, seconds(30))) << board_.logs();
}

// After a scene run each light of the scene gets one provisional status on
// "/fakeStatus/<host>/<light>", 3 s after the run; a second run within those
// 3 s replaces the first, so each light still gets one. (The lighting
// service passes each run on as "/trivox2/scenebroadcast", which the host
// takes as a run too: one more replacement, still one status.)
TEST_F(RedisScenario, SceneRunGivesOneProvisionalStatusPerLightThreeSecondsLater) {
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(push_lights());
    Board::Result r = orvictl({"redis", "seed", "--scenes", "2", "--first-scene", "300", "--lights",
                               "02b100000011,02b100000012", "--opt", "Pow,Lum", "--p", "1,80"});
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_NO_FATAL_FAILURE(watch("/fakeStatus/#"));
    // Two runs in one burst: the second comes well within the first's 3 s.
    const double ran = scene_run(300, 2);
    ASSERT_GT(ran, 0);
    const std::string host = board_.read("/data/domivault/data/MACFile.config").substr(0, 16);
    for (const char *light : {"02b100000011", "02b100000012"}) {
        const std::string topic = "/fakeStatus/" + host + "/" + light;
        ASSERT_TRUE(eventually([&] { return !seen(topic).empty(); }, seconds(30))) << topic << board_.logs();
        const Seen s = seen(topic).front();
        EXPECT_GE(s.at - ran, 2.9) << topic;
        EXPECT_LT(s.at - ran, 13.0) << topic;
        EXPECT_EQ(std::string(R"({"cols":["Pow","Lum"],"dat":[1,80],"mac":")") + light +
                      R"(","mid":"70314","r":200,"t":"dat","fakeStatus":1})",
                  s.plain);
        EXPECT_LE(1u, logged(std::string("device ") + light + " status isreplaced")) << board_.logs();
    }
    // Scene 400 sets light 3 only: once its status is out, nothing of the
    // runs of scene 300 can still be on its way.
    r = orvictl({"redis", "seed", "--scenes", "1", "--first-scene", "400", "--lights", "02b100000013"});
    ASSERT_EQ(0, r.status) << r.out;
    scene_run(400);
    const std::string third = "/fakeStatus/" + host + "/02b100000013";
    ASSERT_TRUE(eventually([&] { return !seen(third).empty(); }, seconds(30))) << board_.logs();
    EXPECT_EQ(1u, seen("/fakeStatus/" + host + "/02b100000011").size());
    EXPECT_EQ(1u, seen("/fakeStatus/" + host + "/02b100000012").size());
    EXPECT_EQ(1u, seen(third).size());
    // The default scenes 1 and 2 leave no provisional status.
    scene_run(1);
    EXPECT_TRUE(board_.wait_for_log("default scene need ignore", seconds(10))) << board_.logs();
}

// A store that refuses the host's password: each operation ends with the
// "AUTH failed" line, before any scan.
TEST_F(RedisScenario, RefusedPasswordEndsWithAuthFailedAndNoScan) {
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_EQ(0, orvictl({"redis", "seed", "--rooms", "1", "--scenes", "1"}).status);
    Board::Result r = redis_cli({"CONFIG", "SET", "requirepass", "another-password"});
    ASSERT_EQ("OK\n", r.out);
    room_notice();
    ASSERT_TRUE(eventually([&] { return logged("]: AUTH failed: ") == 1; }, seconds(20))) << board_.logs();
    scene_run(300);
    ASSERT_TRUE(eventually([&] { return logged("]: AUTH failed: ") >= 2; }, seconds(20))) << board_.logs();
    const std::string log = board_.logs();
    EXPECT_EQ(std::string::npos, log.find("roomlist json result")) << log;
    EXPECT_EQ(std::string::npos, log.find("scene json result")) << log;
    EXPECT_EQ(std::string::npos, log.find(redis_password())) << "the password is logged";
}

// Redis cannot start at boot: room notices and scene runs fail with a log
// line and the daemon carries on; once Redis is up, the next ones work.
TEST_F(RedisScenario, RedisDownAtStartAndBackLater) {
    board_.set_state("redis", "fail");
    ASSERT_NO_FATAL_FAILURE(up());
    EXPECT_NE(0, board_.exec({"systemctl", "is-active", "redis"}).status);
    room_notice();
    ASSERT_TRUE(board_.wait_for_log("]: redis_handle is null", seconds(20))) << board_.logs();
    EXPECT_EQ(1u, logged("]: Connection error: ")) << board_.logs();
    board_.set_state("redis", "ok");
    ASSERT_EQ(0, board_.exec({"systemctl", "start", "redis"}).status);
    ASSERT_EQ(0, orvictl({"redis", "seed", "--rooms", "1"}).status);
    ASSERT_NO_FATAL_FAILURE(watch(std::string("roomInfoHttp/") + kHomeMac));
    room_notice();
    EXPECT_TRUE(eventually([&] { return published_rooms() == std::vector<std::string>{"5001/1/Room 1"}; },
                           seconds(30)))
        << board_.logs();
}

// The store's append-only file at start: a sound one is only checked; one
// the store cannot load is repaired with the store stopped, then the store
// starts and holds what the file kept.
TEST_F(RedisScenario, BrokenAppendOnlyFileIsRepairedWithRedisStopped) {
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_EQ(0, orvictl({"redis", "seed", "--rooms", "3"}).status);
    const std::string check = std::string("redis-check-aof ") + kManifest;
    // A sound file, on a reboot: checked, nothing else.
    board_.clear_commands();
    ASSERT_TRUE(board_.restart());
    ASSERT_TRUE(board_.wait_for_log("[host/info/request]", seconds(60))) << board_.logs();
    std::vector<std::string> cmds = board_.commands();
    EXPECT_NE(cmds.end(), std::find(cmds.begin(), cmds.end(), check));
    EXPECT_EQ(cmds.end(), std::find(cmds.begin(), cmds.end(), "systemctl stop redis"));
    // A command in the middle of the incremental file mangled: the store
    // refuses to load it at boot.
    ASSERT_TRUE(board_.stop());
    std::string incr;
    std::istringstream manifest(board_.read(kManifest));
    for (std::string line; std::getline(manifest, line);)
        if (line.find(" type i") != std::string::npos) incr = line.substr(5, line.find(' ', 5) - 5);
    ASSERT_FALSE(incr.empty()) << board_.read(kManifest);
    const std::string path = std::string("/data/domivault/data/appendonlydir/") + incr;
    std::string aof = board_.read(path);
    const size_t at = aof.rfind("*3\r\n$3\r\nSET");
    ASSERT_NE(std::string::npos, at) << aof;
    aof[at] = '!';
    board_.write(path, aof);
    board_.clear_commands();
    ASSERT_TRUE(board_.start());
    ASSERT_TRUE(board_.wait_for_log("fix successful", seconds(60))) << board_.logs();
    const std::vector<std::string> repair = {check, "systemctl stop redis", check,
                                             std::string("redis-check-aof --fix ") + kManifest,
                                             "systemctl start redis"};
    cmds = board_.commands();
    auto from = std::find(cmds.begin(), cmds.end(), check);
    ASSERT_NE(cmds.end(), from) << board_.read("/vboard/commands.log");
    std::vector<std::string> after;
    for (auto it = from; it != cmds.end() && after.size() < repair.size(); ++it)
        if (it->rfind("redis-check-aof", 0) == 0 || it->find(" redis") != std::string::npos)
            after.push_back(*it);
    EXPECT_EQ(repair, after) << board_.read("/vboard/commands.log");
    // Up again, holding the rooms written before the mangled command.
    EXPECT_TRUE(eventually([&] { return redis_cli({"PING"}).out == "PONG\n"; }, seconds(30)));
    const std::string keys = redis_cli({"KEYS", "room*"}).out;
    EXPECT_NE(std::string::npos, keys.find("room5001")) << keys;
}

}  // namespace
