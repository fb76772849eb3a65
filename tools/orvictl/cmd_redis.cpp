// "orvictl redis": the home's rooms and scenes in the board's Redis store,
// written as the home's scene service writes them (tools/common/
// scene_store.h), so a field engineer can give a board N rooms and M scenes
// on some lights and watch the host read them: the room list on a room
// change, the provisional statuses after a scene run. Runs inside the board
// (it reads the store's password from the daemon's files).
#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_keys.h"
#include "orvictl.h"
#include "scene_store.h"
#include "split_list.h"

namespace {

int run_redis(const std::vector<std::string> &args);

const orvictl_command kRedis = {
    "redis",
    "redis seed [--rooms N] [--first-room ID] [--scenes M] [--first-scene ID]\n"
    "           [--lights MAC[:KEY],...] [--opt NAME,...] [--p VALUE,...]\n"
    "       redis list [--match PATTERN]\n"
    "  seed: N rooms (ids from --first-room, default 5001; short ids 1..N, names \"Room 1\"...)\n"
    "        replace the store's rooms; M scenes (ids from --first-scene, default 300) replace its\n"
    "        scenes, each setting every light of --lights (a multi-key switch as SWITCH:KEY) to\n"
    "        --opt/--p (default Pow 1)\n"
    "  list: every key matching PATTERN (default \"*\") with its value",
    "seed the board's Redis store with rooms and scenes, or list it (inside the board)", run_redis};
ORVICTL_COMMAND(kRedis);

bool parse_count(const std::string &s, long lo, long hi, long &v) {
    char *end = nullptr;
    v = strtol(s.c_str(), &end, 10);
    return !s.empty() && end && *end == '\0' && v >= lo && v <= hi;
}

// A JSON array of the list's words, each a JSON value when it reads as one
// (a number), else a text.
std::string json_words(const std::string &list) {
    cJSON *a = cJSON_CreateArray();
    for (const std::string &w : split_list(list)) {
        cJSON *v = cJSON_Parse(w.c_str());
        cJSON_AddItemToArray(a,
                             v && !cJSON_IsString(v) ? v : (cJSON_Delete(v), cJSON_CreateString(w.c_str())));
    }
    return scene_store_printed(a);
}

int seed(redisContext *c, const orvictl_options &opts) {
    long rooms = -1, scenes = -1, first_room = 5001, first_scene = 300;
    if (opts.has("rooms") && !parse_count(opts.get("rooms"), 0, 255, rooms))
        return orvictl_usage_error(kRedis, "--rooms is a number of rooms, 0 to 255");
    if (opts.has("scenes") && !parse_count(opts.get("scenes"), 0, 100000, scenes))
        return orvictl_usage_error(kRedis, "--scenes is a number of scenes, 0 to 100000");
    if (opts.has("first-room") && !parse_count(opts.get("first-room"), 0, 4000000000L, first_room))
        return orvictl_usage_error(kRedis, "--first-room is a room id");
    if (opts.has("first-scene") && !parse_count(opts.get("first-scene"), 1, 4000000000L, first_scene))
        return orvictl_usage_error(kRedis, "--first-scene is a scene id");
    if (rooms < 0 && scenes < 0) return orvictl_usage_error(kRedis, "seed needs --rooms or --scenes");
    std::vector<scene_store_item> items;
    const std::string opt = json_words(opts.get("opt", "Pow")), p = json_words(opts.get("p", "1"));
    for (const std::string &light : split_list(opts.get("lights"))) {
        const size_t colon = light.find(':');
        items.push_back(
            {light.substr(0, colon), colon == std::string::npos ? "" : light.substr(colon + 1), opt, p});
    }
    std::string why;
    if (rooms >= 0) {
        if (scene_store_drop(c, "room*", why) < 0)
            return orvictl_fail(kRedis, "cannot empty the rooms: " + why);
        for (long i = 0; i < rooms; ++i) {
            const std::string key = "room" + std::to_string(first_room + i);
            const std::string value =
                scene_store_room(first_room + i, static_cast<int>(i + 1), "Room " + std::to_string(i + 1));
            if (!scene_store_set(c, key, value, why)) return orvictl_fail(kRedis, key + ": " + why);
        }
        printf("%ld room(s) from room%ld\n", rooms, first_room);
    }
    if (scenes >= 0) {
        if (scene_store_drop(c, "scene*", why) < 0)
            return orvictl_fail(kRedis, "cannot empty the scenes: " + why);
        for (long j = 0; j < scenes; ++j) {
            const std::string key = "scene" + std::to_string(first_scene + j);
            const std::string value = scene_store_scene(first_scene + j, items);
            if (value.empty()) return orvictl_fail(kRedis, "--opt and --p do not make a command");
            if (!scene_store_set(c, key, value, why)) return orvictl_fail(kRedis, key + ": " + why);
        }
        printf("%ld scene(s) from scene%ld, %zu item(s) each\n", scenes, first_scene, items.size());
    }
    return ORVICTL_OK;
}

int run_redis(const std::vector<std::string> &args) {
    if (args.empty()) return orvictl_usage_error(kRedis, "give a VERB");
    const std::string verb = args[0];
    if (verb == "--help" || verb == "-h") {
        orvictl_print_usage(kRedis, stdout);
        return ORVICTL_OK;
    }
    orvictl_options opts(kRedis,
                         {"rooms", "first-room", "scenes", "first-scene", "lights", "opt", "p", "match"});
    if (!opts.parse(std::vector<std::string>(args.begin() + 1, args.end()))) return ORVICTL_USAGE;
    if (verb != "seed" && verb != "list") return orvictl_usage_error(kRedis, "unknown VERB '" + verb + "'");
    board_keys_install(board_keys_load());
    orvi_redis_ptr c = connect_local_redis_service(ORVI_REDIS_SERVER, ORVI_REDIS_PORT);
    if (!c) return orvictl_fail(kRedis, "cannot reach the board's Redis store with the host's password");
    if (verb == "seed") return seed(c.get(), opts);
    std::vector<std::pair<std::string, std::string>> kv;
    std::string why;
    if (!scene_store_list(c.get(), opts.get("match", "*"), kv, why)) return orvictl_fail(kRedis, why);
    for (const auto &e : kv)
        printf("%s %s\n", e.first.c_str(), e.second.c_str());
    return ORVICTL_OK;
}

}  // namespace
