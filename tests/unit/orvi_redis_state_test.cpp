// The host's Redis state against a private store (the machine's
// redis-server with a password, the project's script installed where the
// board keeps it): the script's key scan, the room list rebuilt and posted
// as event 4124, a refused password, a store that goes away and comes back,
// the provisional statuses a scene run leaves and their publication, and
// the append-only file check with the store's own tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_publish_capture.h"
#include "orvi_event_post.h"
#include "orvi_false_status.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_redis_link.h"
#include "orvi_redis_state.h"
#include "orvi_testing.h"
#include "posted_events.h"
#include "private_redis.h"
#include "product_subdev.h"
#include "scene_store.h"
#include "scratch_root.h"

namespace {

using publish_test::PublishCapture;
using publish_test::sent_t;

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void set_redis_password(const std::string &psw) {
    orvi::MutexLock lk(orvi_dev_info_mutex());
    orvi_field_set(orvi_dev_info.redisPsw, psw);
}

orvi_subdev_ptr add_device(const char *mac, const char *mid, dev_type_t type) {
    orvi_subdev_list_t d;
    orvi_field_set(d.mac, mac);
    orvi_field_set(d.mid, mid);
    d.dev_type = type;
    return product_add_subdev_to_host(&d);
}

std::string printed(const cJSON *j) {
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

// The provisional statuses waiting, as "mac opt p" lines in due order.
std::vector<std::string> waiting() {
    std::vector<std::string> out;
    cJSON *list = cJSON_Parse(false_status_list_for_test().c_str());
    const cJSON *e;
    cJSON_ArrayForEach(e, list) {
        out.push_back(std::string(cJSON_GetObjectItem(e, "mac")->valuestring) + " " +
                      printed(cJSON_GetObjectItem(e, "opt")) + " " + printed(cJSON_GetObjectItem(e, "p")));
    }
    cJSON_Delete(list);
    return out;
}

// When each waiting status falls due: in ms from now, or on the clock.
std::vector<long long> due(const char *which = "due_in") {
    std::vector<long long> out;
    cJSON *list = cJSON_Parse(false_status_list_for_test().c_str());
    const cJSON *e;
    cJSON_ArrayForEach(e, list)
        out.push_back(static_cast<long long>(cJSON_GetObjectItem(e, which)->valuedouble));
    cJSON_Delete(list);
    return out;
}

bool is_room_info(orvi_event_loop_t e) {
    return e == ORVI_EVENT_ROOMINFO_HTTP;
}

// Rooms as "id/sId/name", ordered by id (a scan's order is the store's).
std::vector<std::string> rooms_of(std::vector<dev_roomlist_t> rooms) {
    std::sort(rooms.begin(), rooms.end(),
              [](const dev_roomlist_t &a, const dev_roomlist_t &b) { return a.id < b.id; });
    std::vector<std::string> out;
    for (const dev_roomlist_t &r : rooms)
        out.push_back(std::to_string(r.id) + "/" + std::to_string(r.sId) + "/" + r.name);
    return out;
}

std::vector<std::string> rooms_of_text(const std::string &text) {
    std::vector<dev_roomlist_t> rooms;
    cJSON *list = cJSON_Parse(text.c_str());
    const cJSON *e;
    cJSON_ArrayForEach(e, list) {
        dev_roomlist_t r{};
        r.id = static_cast<uint32_t>(cJSON_GetObjectItem(e, "id")->valuedouble);
        r.sId = static_cast<uint32_t>(cJSON_GetObjectItem(e, "sId")->valuedouble);
        orvi_field_set(r.name, cJSON_GetObjectItem(e, "name")->valuestring);
        rooms.push_back(r);
    }
    cJSON_Delete(list);
    return rooms_of(rooms);
}

dev_roomlist_t room(uint32_t id, uint32_t sid, const char *name) {
    dev_roomlist_t r{};
    r.id = id;
    r.sId = sid;
    orvi_field_set(r.name, name);
    return r;
}

// What `run` logged.
template <class F>
std::string logged(F run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

class RedisState : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!store_.available()) GTEST_SKIP() << "no redis-server on this machine";
        ASSERT_TRUE(store_.start());
        orvi_redis_port_for_test(store_.port());
        set_redis_password(store_.password());
        install_script(slurp(ORVI_SOURCE_DIR "/src/host.lua"));
        product_registry_reset_for_test();
        false_status_list_reset_for_test();
        c_ = connect_local_redis_service(ORVI_REDIS_SERVER, store_.port());
        ASSERT_TRUE(c_);
        ASSERT_EQ(0, posted_events_start());
    }
    void TearDown() override {
        posted_events_stop();
        orvi_redis_port_for_test(0);
        false_status_list_reset_for_test();
        product_registry_reset_for_test();
    }
    void install_script(const std::string &text) { root_.write(ORVI_REDIS_SCRIPT, text); }
    void put(const std::string &key, const std::string &value) {
        std::string why;
        ASSERT_TRUE(scene_store_set(c_.get(), key, value, why)) << why;
    }
    // Every step's members of a scan, by key; the number of steps in *steps.
    std::map<std::string, std::string> scan(const char *pattern, int *rc, int *steps = nullptr) {
        std::map<std::string, std::string> found;
        std::string script;
        EXPECT_TRUE(read_lua_file(ORVI_REDIS_SCRIPT, script));
        int n = 0;
        *rc = orvi_redis_scan(c_.get(), script, pattern, [&](const char *json) {
            ++n;
            cJSON *doc = cJSON_Parse(json);
            EXPECT_TRUE(cJSON_IsObject(doc)) << json;
            const cJSON *m;
            cJSON_ArrayForEach(m, doc) found[m->string] = printed(m);
            cJSON_Delete(doc);
            return false;
        });
        if (steps) *steps = n;
        return found;
    }

    PublishCapture capture_;  // first: the identity it keeps is restored last
    ScratchRoot root_;
    PrivateRedis store_;
    orvi_redis_ptr c_;
};

// ---- The script's scan ----

// The stored values come back as stored (every digit of a number kept); a
// value that is not JSON, or holds a number the strict decoder refuses,
// comes back as a text; keys that hold no text and keys of another pattern
// stay out.
TEST_F(RedisState, ScanGivesEachMatchingValueAsAMemberOfOneObject) {
    put("room1", R"({"room_name":"Living","fake_id":1,"room_id":5001})");
    put("room2", "not json");
    put("room3", "0x10");
    put("room4", R"({"big":123456789012345678901})");
    put("room5", R"({"a":nan})");
    put("scene1", R"({"sub_scenes":[]})");
    std::string why;
    ASSERT_TRUE(scene_store_command(c_.get(), why, {"HSET", "room6", "f", "1"})) << why;
    int rc = -1;
    std::map<std::string, std::string> found = scan("room*", &rc);
    EXPECT_EQ(0, rc);
    const std::map<std::string, std::string> want = {
        {"room1", R"({"room_name":"Living","fake_id":1,"room_id":5001})"},
        {"room2", R"("not json")"},
        {"room3", R"("0x10")"},
        {"room5", R"("{\"a\":nan}")"},
    };
    ASSERT_EQ(1u, found.erase("room4"));
    EXPECT_EQ(want, found);
    // cJSON reads the big number as a double: the text itself kept every digit.
    std::string script;
    ASSERT_TRUE(read_lua_file(ORVI_REDIS_SCRIPT, script));
    bool whole = false;
    orvi_redis_scan(c_.get(), script, "room4", [&](const char *json) {
        whole = std::string(json).find("123456789012345678901") != std::string::npos;
        return true;
    });
    EXPECT_TRUE(whole);
}

// A table larger than one step is scanned to its end, each key once.
TEST_F(RedisState, ScanRunsToTheEndOverManySteps) {
    for (int i = 0; i < 900; ++i)
        put("room" + std::to_string(i), R"({"i":)" + std::to_string(i) + "}");
    int rc = -1, steps = 0;
    EXPECT_EQ(900u, scan("room*", &rc, &steps).size());
    EXPECT_EQ(0, rc);
    EXPECT_GT(steps, 1);
}

// Replies are looked at before they are used: a reply of the wrong shape
// (or an error) is a failed step, tried once more 50 ms later; the second
// failure ends the scan without a result.
TEST_F(RedisState, ScanRefusesRepliesOfTheWrongShape) {
    struct Case {
        const char *script;
        const char *why;
    } cases[] = {
        {"return 5", "a number"},
        {"return {0, '{}'}", "a number as cursor"},
        {"return {'1x', '{}'}", "a cursor that is not digits"},
        {"return {'99999999999999999999999', '{}'}", "a cursor beyond 64 bits"},
        {"return {'0', 7}", "a number as JSON text"},
        {"return {'0', '{}', 'more'}", "three elements"},
        {"return {}", "no element"},
        {"return redis.error_reply('boom')", "an error reply"},
        {"error('boom')", "a failing script"},
    };
    for (const Case &c : cases) {
        int calls = 0;
        const std::string log = logged([&] {
            EXPECT_EQ(-1, orvi_redis_scan(c_.get(), c.script, "room*", [&](const char *) {
                ++calls;
                return false;
            })) << c.why;
        });
        EXPECT_EQ(0, calls) << c.why;
        EXPECT_NE(std::string::npos, log.find("'room*' scan ended")) << c.why << log;
    }
}

TEST_F(RedisState, AFailedStepIsTriedOnceMore) {
    struct Case {
        int failures;  // replies that fail before a good one
        int rc;
        int tries;    // steps the store saw
        int results;  // results handed on
    } cases[] = {{0, 0, 1, 1}, {1, 0, 2, 1}, {2, -1, 2, 0}};
    for (const Case &c : cases) {
        std::string why;
        ASSERT_TRUE(scene_store_command(c_.get(), why, {"DEL", "tries"})) << why;
        const std::string script =
            "local n = redis.call('INCR', 'tries') if n <= " + std::to_string(c.failures) +
            " then return redis.error_reply('busy') end return {'0', '{}'}";
        int results = 0;
        EXPECT_EQ(c.rc, orvi_redis_scan(c_.get(), script, "room*",
                                        [&](const char *) {
                                            ++results;
                                            return false;
                                        }))
            << c.failures;
        orvi_redis_reply_ptr r = scene_store_command(c_.get(), why, {"GET", "tries"});
        ASSERT_TRUE(r) << why;
        EXPECT_EQ(std::to_string(c.tries), r->str) << c.failures;
        EXPECT_EQ(c.results, results) << c.failures;
    }
}

// ---- The room list ----

// Only whole rooms are taken; a name is cut to the list's 127 bytes, never
// inside a character; a short id beyond one byte names no room.
TEST(HostRoomUpdate, TakesWholeRoomsOnly) {
    const std::string long_name(200, 'a'), accents = [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "\xc3\xa9";  // é
        return s;
    }();
    struct Case {
        std::string member;
        std::string room;  // "id/sId/name", empty: skipped
    } cases[] = {
        {R"({"room_name":"Living","fake_id":1,"room_id":5001})", "5001/1/Living"},
        {R"({"room_name":"Hall","room_id":5002})", ""},
        {R"({"room_name":"Hall","fake_id":"2","room_id":5002})", ""},
        {R"({"room_name":"Hall","fake_id":2.5,"room_id":5002})", ""},
        {R"({"room_name":"Hall","fake_id":256,"room_id":5002})", ""},
        {R"({"room_name":"Hall","fake_id":2,"room_id":-1})", ""},
        {R"({"room_name":7,"fake_id":2,"room_id":5002})", ""},
        {R"("not a room")", ""},
        {R"({"room_name":")" + long_name + R"(","fake_id":3,"room_id":5003})",
         "5003/3/" + long_name.substr(0, 127)},
        {R"({"room_name":")" + accents + R"(","fake_id":4,"room_id":5004})",
         "5004/4/" + accents.substr(0, 126)},
    };
    for (const Case &c : cases) {
        std::vector<dev_roomlist_t> rooms;
        const std::string json = R"({"room9":)" + c.member + "}";
        EXPECT_EQ(c.room.empty() ? 0 : 1, host_room_update(json.c_str(), rooms)) << c.member;
        EXPECT_EQ(c.room.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.room},
                  rooms_of(rooms))
            << c.member;
    }
    std::vector<dev_roomlist_t> rooms;
    for (const char *bad : {"[]", "not json", "\"room\""})
        EXPECT_EQ(-1, host_room_update(bad, rooms)) << bad;
}

// The rebuild replaces the whole list: no room of the old list outlives it,
// and the new list goes to the host event loop as event 4124.
TEST_F(RedisState, RoomListIsRebuiltWholeFromTheStoreAndPosted) {
    const dev_roomlist_t old[] = {room(1, 1, "Old one"), room(2, 2, "Old two"), room(3, 3, "Old three")};
    product_roomlist_append(old, 3, true);
    put("room5001", scene_store_room(5001, 1, "Living"));
    put("room5002", scene_store_room(5002, 2, "Hall"));
    put("room5003", R"({"room_name":"No short id","room_id":5003})");
    EXPECT_EQ(0, get_roomlist_from_reids());
    const std::vector<std::string> want = {"5001/1/Living", "5002/2/Hall"};
    EXPECT_EQ(want, rooms_of(product_roomlist_get()));
    std::vector<posted_event_t> posted = posted_events_take(is_room_info);
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(want, rooms_of_text(posted[0].text)) << posted[0].text;
}

// An operation that cannot authenticate ends there: the "AUTH failed" line,
// no scan, nothing changed; the password is never logged.
TEST_F(RedisState, RefusedPasswordEndsWithAuthFailedAndNoScan) {
    const dev_roomlist_t old[] = {room(1, 1, "Kept")};
    product_roomlist_append(old, 1, true);
    add_device("02b100000011", "70314", DEV_TYPE_TOVRA);
    put("room5001", scene_store_room(5001, 1, "Living"));
    put("scene300", scene_store_scene(300, {{"02b100000011", "", R"(["Pow"])", "[0]"}}));
    set_redis_password("wrong-password-77");
    struct Case {
        const char *what;
        std::function<int()> run;
        const char *scan_line;
    } cases[] = {
        {"room list", get_roomlist_from_reids, "roomlist json result"},
        {"scene touch",
         [] {
             cJSON *p = cJSON_Parse(R"({"subSceneID":300})");
             const int rc = scene_touch_status_push_handle(p);
             cJSON_Delete(p);
             return rc;
         },
         "scene json result"},
    };
    for (const Case &c : cases) {
        int rc = 0;
        const std::string log = logged([&] { rc = c.run(); });
        EXPECT_EQ(-1, rc) << c.what;
        EXPECT_NE(std::string::npos, log.find("]: AUTH failed: ")) << c.what << log;
        EXPECT_NE(std::string::npos, log.find("]: redis_handle is null")) << c.what << log;
        EXPECT_EQ(std::string::npos, log.find(c.scan_line)) << c.what << log;
        EXPECT_EQ(std::string::npos, log.find("wrong-password-77")) << c.what << log;
        EXPECT_EQ(std::string::npos, log.find(store_.password())) << c.what << log;
    }
    EXPECT_EQ(std::vector<std::string>{"1/1/Kept"}, rooms_of(product_roomlist_get()));
    EXPECT_TRUE(posted_events_take(is_room_info).empty());
    EXPECT_TRUE(waiting().empty());
}

// No store: each operation fails at once, logged; back again, the next one
// works, as nothing of the failed one was kept.
TEST_F(RedisState, StoreDownThenBackLater) {
    put("room5001", scene_store_room(5001, 1, "Living"));
    c_.reset();
    store_.stop();
    const std::string log = logged([] { EXPECT_EQ(-1, get_roomlist_from_reids()); });
    EXPECT_NE(std::string::npos, log.find("]: Connection error: ")) << log;
    EXPECT_NE(std::string::npos, log.find("]: redis_handle is null")) << log;
    ASSERT_TRUE(store_.start());
    // The store kept nothing (no persistence in this one): seeded again.
    c_ = connect_local_redis_service(ORVI_REDIS_SERVER, store_.port());
    ASSERT_TRUE(c_);
    put("room5001", scene_store_room(5001, 1, "Living"));
    EXPECT_EQ(0, get_roomlist_from_reids());
    EXPECT_EQ(std::vector<std::string>{"5001/1/Living"}, rooms_of(product_roomlist_get()));
}

// A scan that ends half-way keeps the list as it was: half the rooms would
// tell everyone the others are gone.
TEST_F(RedisState, HalfAScanKeepsTheRoomList) {
    const dev_roomlist_t old[] = {room(1, 1, "Kept")};
    product_roomlist_append(old, 1, true);
    install_script(
        "if ARGV[2] == '0' then return {'7', cjson.encode({room1={room_name='New',fake_id=1,room_id=9}})} "
        "end "
        "return redis.error_reply('gone')");
    EXPECT_EQ(-1, get_roomlist_from_reids());
    EXPECT_EQ(std::vector<std::string>{"1/1/Kept"}, rooms_of(product_roomlist_get()));
    install_script("");
    const std::string log = logged([] { EXPECT_EQ(-1, get_roomlist_from_reids()); });
    EXPECT_NE(std::string::npos, log.find("]: script is null")) << log;
}

// ---- The scene touch ----

class SceneTouch : public RedisState {
  protected:
    void SetUp() override {
        RedisState::SetUp();
        if (IsSkipped()) return;
        add_device("02b100000011", "70314", DEV_TYPE_TOVRA);  // light
        add_device("02b100000021", "70711", DEV_TYPE_TOVRA);  // the model left out
        add_device("02b100000014", "80401", DEV_TYPE_TOVRA);  // 3-key switch
        add_device("02b100000031", "80501", DEV_TYPE_TOVRA);  // curtain
        add_device("02aabb000001", "90001", DEV_TYPE_UDP);    // a Wi-Fi light
        const std::vector<scene_store_item> every = {
            {"02b100000011", "", R"(["Pow","Lum"])", "[0,0]"},
            {"02b100000021", "", R"(["Pow"])", "[0]"},
            {"02b100000014", "02b10000001401", R"(["Sw2"])", "[1]"},
            {"02b100000031", "", R"(["CurPercent","Pow"])", "[40,1]"},
            {"02aabb000001", "", R"(["Pow"])", "[0]"},
            {"02b1000000ff", "", R"(["Pow"])", "[0]"},  // not registered
        };
        for (int id : {1, 2, 300})
            put("scene" + std::to_string(id), scene_store_scene(id, every));
        put("scene301", scene_store_scene(301, {every[0]}));
        // Items that name their device badly, and one named by its task only.
        put("scene302", R"({"sub_scenes":[{"FakeId":302,"SceneItems":[)"
                        R"({"task":{"subId":"02b100000011"}},)"
                        R"({"CmdPlaintext":{"opt":["Pow"],"p":[1]}},)"
                        R"({"CmdPlaintext":{"sub":"02b100000011","opt":"Pow","p":[1]}},)"
                        R"({"CmdPlaintext":{"opt":["Lum"],"p":[30]},"task":{"subId":"02b100000011"}}]}]})");
        // A scene whose first sub-scene is another: not scene 303.
        put("scene9", R"({"sub_scenes":[{"FakeId":9,"SceneItems":[]},{"FakeId":303,"SceneItems":[]}]})");
    }
    int run(const std::string &payload) {
        cJSON *p = cJSON_Parse(payload.c_str());
        const int rc = scene_touch_status_push_handle(p);
        cJSON_Delete(p);
        return rc;
    }
};

TEST_F(SceneTouch, EachLightingDeviceOfTheSceneGetsItsStatus) {
    struct Case {
        const char *payload;
        int rc;
        std::vector<std::string> statuses;
    } cases[] = {
        {R"({"subSceneID":300})",
         0,
         {R"(02b100000011 ["Pow","Lum"] [0,0])", R"(02b10000001401 ["Sw2"] [1])",
          R"(02b100000031 ["OpenPercent","Pow"] [40,1])"}},
        {R"({"subSceneID":1})", 0, {}},
        {R"({"subSceneID":2})", 0, {}},
        {R"({"linksceneid":301})", 0, {R"(02b100000011 ["Pow","Lum"] [0,0])"}},
        {R"({"subSceneID":302})", 0, {R"(02b100000011 ["Lum"] [30])"}},
        {R"({"subSceneID":303})", -1, {}},
        {R"({"subSceneID":999})", -1, {}},
        {R"({"subSceneID":"300"})", -1, {}},
        {R"({"scene":300})", -1, {}},
    };
    for (const Case &c : cases) {
        false_status_list_reset_for_test();
        EXPECT_EQ(c.rc, run(c.payload)) << c.payload;
        EXPECT_EQ(c.statuses, waiting()) << c.payload;
        for (long long ms : due()) {
            EXPECT_GT(ms, 2000) << c.payload;
            EXPECT_LE(ms, TOVRA_FALSE_STATUS_DELAY_MS) << c.payload;
        }
    }
    EXPECT_EQ(-1, scene_touch_status_push_handle(nullptr));
}

TEST_F(SceneTouch, TwoRunsWithinTheDelayLeaveOneStatusPerDevice) {
    ASSERT_EQ(0, run(R"({"subSceneID":301})"));
    const long long first = due("due_at").at(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the second run comes later
    const std::string log = logged([&] { ASSERT_EQ(0, run(R"({"subSceneID":300})")); });
    EXPECT_NE(std::string::npos, log.find("device 02b100000011 status isreplaced")) << log;
    const std::vector<std::string> want = {R"(02b100000011 ["Pow","Lum"] [0,0])",
                                           R"(02b10000001401 ["Sw2"] [1])",
                                           R"(02b100000031 ["OpenPercent","Pow"] [40,1])"};
    EXPECT_EQ(want, waiting());
    // Due its delay after the second run.
    EXPECT_GE(due("due_at").at(0), first + 20);
}

// ---- The push ----

bool is_fake_status(const sent_t &s) {
    return s.topic.rfind("/fakeStatus/", 0) == 0;
}

std::vector<sent_t> fake_statuses() {
    std::vector<sent_t> out;
    for (const sent_t &s : PublishCapture::sent())
        if (is_fake_status(s)) out.push_back(s);
    return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class FalseStatusPush : public ::testing::Test {
  protected:
    void SetUp() override {
        product_registry_reset_for_test();
        false_status_list_reset_for_test();
        PublishCapture::clear();
        ASSERT_EQ(0, false_status_push_thread());
    }
    void TearDown() override {
        false_status_list_reset_for_test();
        product_registry_reset_for_test();
    }
    // A provisional status of `mac` due in `ms`.
    static void insert(const char *mac, int ms, const char *opt = R"(["Pow"])", const char *p = "[0]",
                       bool true_status = false) {
        cJSON *o = cJSON_Parse(opt), *v = cJSON_Parse(p);
        tovra_false_status_t node;
        const int delay = true_status ? TOVRA_TRUE_STATUS_DELAY_MS : TOVRA_FALSE_STATUS_DELAY_MS;
        ASSERT_TRUE(false_status_node(&node, mac, gettimeMilliseconds() + ms - delay, o, v, true_status));
        cJSON_Delete(o);
        cJSON_Delete(v);
        false_status_list_insert(std::move(node));
    }
    PublishCapture capture_;
};

// Due, a status leaves once, on "/fakeStatus/<host MAC>/<device MAC>",
// labelled with the host MAC under "i" 0 and target "0", sealed with the
// home key; a device no longer registered gets nothing.
TEST_F(FalseStatusPush, ADueStatusIsPublishedOnceSealedWithTheHomeKey) {
    add_device("02b100000011", "70314", DEV_TYPE_TOVRA);
    insert("02b1000000ff", 50);
    insert("02b100000011", 100);
    ASSERT_TRUE(
        eventually([] { return !fake_statuses().empty() && waiting().empty(); }, std::chrono::seconds(10)));
    const std::vector<sent_t> sent = fake_statuses();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(std::string("/fakeStatus/") + publish_test::kHostMac + "/02b100000011", sent[0].topic);
    EXPECT_EQ(publish_test::head(publish_test::kHostMac, "0", 0), publish_test::package_head(sent[0]))
        << sent[0].text;
    EXPECT_EQ(
        R"({"cols":["Pow"],"dat":[0],"mac":"02b100000011","mid":"70314","r":200,"t":"dat","fakeStatus":1})",
        publish_test::open_pack(sent[0], publish_test::kHomeKey));
}

// A status that falls due sooner than those waiting goes ahead of them,
// and a replaced one takes its new place.
TEST_F(FalseStatusPush, StatusesWaitInTheOrderTheyFallDue) {
    insert("02b100000011", 3000);
    insert("02b100000012", 3000);
    insert("02b100000013", 300, R"(["Pow"])", "[1]", true);
    insert("02b100000011", 3000, R"(["Pow"])", "[1]");
    const std::vector<std::string> want = {R"(02b100000013 ["Pow"] [1])", R"(02b100000012 ["Pow"] [0])",
                                           R"(02b100000011 ["Pow"] [1])"};
    EXPECT_EQ(want, waiting());
}

// ---- The append-only file ----

class RedisChecking : public ::testing::Test {
  public:
    // A store's append-only files as it leaves them when stopped, with a few keys.
    bool make_aof() {
        PrivateRedis s("psw", root_.path("/data/domivault/data"), true);
        if (!s.available() || !s.start()) return false;
        orvi_redis_ptr c(redisConnect("127.0.0.1", s.port()));
        std::string why;
        for (int i = 0; i < 5; ++i)
            if (!c || !scene_store_command(c.get(), why, {"AUTH", "psw"}) ||
                !scene_store_set(c.get(), "room" + std::to_string(i), "{}", why))
                return false;
        c.reset();
        s.stop();
        return root_.exists(kManifest);
    }
    std::string incr() const { return root_.path("/data/domivault/data/appendonlydir/host.aof.1.incr.aof"); }
    std::string base() const { return root_.path("/data/domivault/data/appendonlydir/host.aof.1.base.rdb"); }
    int check_now() const { return orvi_port_run_argv({"/usr/bin/redis-check-aof", root_.path(kManifest)}); }
    static constexpr const char *kManifest = "/data/domivault/data/appendonlydir/host.aof.manifest";
    ScratchRoot root_;
};

TEST_F(RedisChecking, BrokenFilesAreRepairedWithTheStoreStopped) {
    if (access("/usr/bin/redis-check-aof", X_OK) != 0) GTEST_SKIP() << "no redis-check-aof on this machine";
    const std::string check = "redis-check-aof " + root_.path(kManifest);
    const std::vector<std::string> repair = {check, "systemctl stop redis", check,
                                             "redis-check-aof --fix " + root_.path(kManifest),
                                             "systemctl start redis"};
    struct Case {
        const char *what;
        std::function<void(RedisChecking &)> damage;  // null: no file at all
        int rc;
        std::vector<std::string> commands;
    } cases[] = {
        {"absent", nullptr, 0, {}},
        {"sound", [](RedisChecking &) {}, 0, {check}},
        // The tool calls this one "not valid", without the word "error".
        {"cut short", [](RedisChecking &t) { ASSERT_EQ(0, truncate(t.incr().c_str(), 70)); }, 0, repair},
        {"a command mangled",
         [](RedisChecking &t) {
             std::string aof = slurp(t.incr());
             const size_t at = aof.find("*3", 10);
             ASSERT_NE(std::string::npos, at);
             aof[at] = '!';
             std::ofstream(t.incr(), std::ios::binary | std::ios::trunc) << aof;
         },
         0, repair},
        {"its base destroyed",
         [](RedisChecking &t) {
             std::ofstream(t.base(), std::ios::binary | std::ios::trunc) << "REDIS0011garbage";
         },
         -1, repair},
    };
    for (const Case &c : cases) {
        orvi_port_run_argv({"rm", "-rf", root_.path("/data/domivault/data/appendonlydir")});
        if (c.damage) {
            ASSERT_TRUE(make_aof()) << c.what;
            c.damage(*this);
        }
        root_.clear_commands();
        EXPECT_EQ(c.rc, redis_checking()) << c.what;
        EXPECT_EQ(c.commands, root_.commands()) << c.what;
        if (c.damage && c.rc == 0) {
            EXPECT_EQ(0, check_now()) << c.what;
        }
    }
}

}  // namespace
