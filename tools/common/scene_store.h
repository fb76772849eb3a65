// The home's rooms and scenes in the board's Redis store, kept the way the
// board's scene service keeps them, for the board's tools (simsvc,
// orvictl redis) and the benchmarks. One key per room and per scene, each
// holding a JSON text:
//   "room<room id>"   {"room_id":5001,"fake_id":1,"room_name":"Living"}
//   "scene<id>"       {"scene_id":300,"sub_scenes":[{"FakeId":300,"SceneItems":[
//                       {"CmdPlaintext":{"t":"cmd","sub":"02b100000011","opt":["Pow"],"p":[0]},
//                        "task":{"subId":"02b100000011"}}]}]}
// "fake_id" is the room's short id (1 to 255), "FakeId" the id a scene run
// names ("subSceneID"). An item of a multi-key switch names the switch in
// "sub" and the key it sets in "subId". Header-only; one thread.
#pragma once

#include <cJSON.h>
#include <hiredis/hiredis.h>

#include <string>
#include <utility>
#include <vector>

#include "orvi_redis_link.h"

struct scene_store_item {
    std::string mac;      // the device the command goes to
    std::string key_mac;  // a multi-key switch's key; empty: the device itself
    std::string opt, p;   // JSON arrays of names and values
};

inline std::string scene_store_printed(cJSON *j) {
    char *t = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string s = t ? t : "";
    cJSON_free(t);
    cJSON_Delete(j);
    return s;
}

inline std::string scene_store_room(long long room_id, int fake_id, const std::string &name) {
    cJSON *r = cJSON_CreateObject();
    cJSON_AddNumberToObject(r, "room_id", static_cast<double>(room_id));
    cJSON_AddNumberToObject(r, "fake_id", fake_id);
    cJSON_AddStringToObject(r, "room_name", name.c_str());
    return scene_store_printed(r);
}

// Empty when an item's "opt" or "p" is not a JSON array.
inline std::string scene_store_scene(long long id, const std::vector<scene_store_item> &items) {
    cJSON *scene = cJSON_CreateObject();
    cJSON_AddNumberToObject(scene, "scene_id", static_cast<double>(id));
    cJSON *sub = cJSON_CreateObject();
    cJSON_AddItemToArray(cJSON_AddArrayToObject(scene, "sub_scenes"), sub);
    cJSON_AddNumberToObject(sub, "FakeId", static_cast<double>(id));
    cJSON *list = cJSON_AddArrayToObject(sub, "SceneItems");
    for (const scene_store_item &it : items) {
        cJSON *opt = cJSON_Parse(it.opt.c_str()), *p = cJSON_Parse(it.p.c_str());
        if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
            cJSON_Delete(opt);
            cJSON_Delete(p);
            cJSON_Delete(scene);
            return "";
        }
        cJSON *item = cJSON_CreateObject();
        cJSON *cmd = cJSON_AddObjectToObject(item, "CmdPlaintext");
        cJSON_AddStringToObject(cmd, "t", "cmd");
        cJSON_AddStringToObject(cmd, "sub", it.mac.c_str());
        cJSON_AddItemToObject(cmd, "opt", opt);
        cJSON_AddItemToObject(cmd, "p", p);
        cJSON_AddStringToObject(cJSON_AddObjectToObject(item, "task"), "subId",
                                (it.key_mac.empty() ? it.mac : it.key_mac).c_str());
        cJSON_AddItemToArray(list, item);
    }
    return scene_store_printed(scene);
}

// The reply of one command, or null with `why` set.
inline orvi_redis_reply_ptr scene_store_command(redisContext *c, std::string &why,
                                                const std::vector<std::string> &argv) {
    std::vector<const char *> args;
    std::vector<size_t> lens;
    for (const std::string &a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
    }
    orvi_redis_reply_ptr r(static_cast<redisReply *>(
        redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data())));
    if (!r || r->type == REDIS_REPLY_ERROR) {
        why = r && r->str ? r->str : c->errstr;
        return nullptr;
    }
    return r;
}

inline bool scene_store_set(redisContext *c, const std::string &key, const std::string &value,
                            std::string &why) {
    return scene_store_command(c, why, {"SET", key, value}) != nullptr;
}

// Every key matching `pattern` with its value (string keys only), as a
// client without the host's script reads them: SCAN, then the values of
// each step's keys in one round trip. False with `why` on a failed reply.
inline bool scene_store_list(redisContext *c, const std::string &pattern,
                             std::vector<std::pair<std::string, std::string>> &out, std::string &why) {
    std::string cursor = "0";
    do {
        orvi_redis_reply_ptr r =
            scene_store_command(c, why, {"SCAN", cursor, "MATCH", pattern, "COUNT", "200"});
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
            r->element[1]->type != REDIS_REPLY_ARRAY) {
            if (why.empty()) why = "SCAN: unexpected reply";
            return false;
        }
        cursor = r->element[0]->str ? r->element[0]->str : "0";
        const redisReply *keys = r->element[1];
        for (size_t k = 0; k < keys->elements; ++k)
            redisAppendCommand(c, "GET %b", keys->element[k]->str, keys->element[k]->len);
        for (size_t k = 0; k < keys->elements; ++k) {
            void *v = nullptr;
            if (redisGetReply(c, &v) != REDIS_OK) {
                why = c->errstr;
                return false;
            }
            orvi_redis_reply_ptr value(static_cast<redisReply *>(v));
            if (value->type == REDIS_REPLY_STRING)
                out.emplace_back(std::string(keys->element[k]->str, keys->element[k]->len),
                                 std::string(value->str, value->len));
        }
    } while (cursor != "0");
    return true;
}

// Deletes every key matching `pattern`; the number deleted, or -1 with `why`.
inline long scene_store_drop(redisContext *c, const std::string &pattern, std::string &why) {
    std::vector<std::pair<std::string, std::string>> keys;
    if (!scene_store_list(c, pattern, keys, why)) return -1;
    for (const auto &kv : keys)
        if (!scene_store_command(c, why, {"DEL", kv.first})) return -1;
    return static_cast<long>(keys.size());
}
