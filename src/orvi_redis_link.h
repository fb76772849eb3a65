// The link to the board's Redis store: one authenticated connection per
// operation (opened, used, closed by its caller), the store's own script
// read from the data folder, and the key scan that runs it. Holds no state
// of its own: any thread may open a connection and use it alone.
#pragma once

#include <hiredis/hiredis.h>

#include <functional>
#include <memory>
#include <string>

struct orvi_redis_free {
    void operator()(redisContext *c) const { redisFree(c); }
};
using orvi_redis_ptr = std::unique_ptr<redisContext, orvi_redis_free>;

struct orvi_redis_reply_free {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using orvi_redis_reply_ptr = std::unique_ptr<redisReply, orvi_redis_reply_free>;

// Where the board's store listens: its loopback, the store's own port.
#define ORVI_REDIS_SERVER "127.0.0.1"
#define ORVI_REDIS_PORT 6379
// The script the store runs for the key scan (installed with the data set).
#define ORVI_REDIS_SCRIPT "/data/domivault/host.lua"

// Connects to `server`:`port`, authenticates with the host's Redis password
// (never logged) and checks that the store answers PING with PONG. Null,
// everything freed, on any failure (logged). Connecting and every command
// are bounded in time, so a stalled store cannot hold the caller.
orvi_redis_ptr connect_local_redis_service(const char *server, int port);

// 0 for a reply that can be used; -1 for none or an error reply (logged).
int check_reply(const redisReply *reply);

// Reads the whole script at `path` (a board path); false when it cannot be
// read or is empty (logged).
bool read_lua_file(const char *path, std::string &script);

// Runs the key scan: the script with no keys and the arguments 0, the
// cursor (from 0) and `pattern`, once per step, until the cursor returned
// is 0. Each step's JSON text of the matching keys' values goes to `each`,
// which returns true to end the scan early (what it looked for was found).
// A step whose reply is missing, an error or not {cursor, JSON text} is
// tried once more after 50 ms. 0 when the scan ran to its end or `each`
// ended it; -1 when a step failed twice (logged).
int orvi_redis_scan(redisContext *c, const std::string &script, const char *pattern,
                    const std::function<bool(const char *json)> &each);
