/*
 * Connects to the board's local Redis store and runs its key-scan script. A connection is opened
 * with a bounded connect time, given a bounded command time, authenticated and checked with PING
 * before it is returned. The scan then calls the script once per step with the current cursor and
 * pattern, reads back the next cursor and an optional JSON text, and hands the text to the
 * caller's callback. A failed step is retried once, and the loop stops at a fixed number of steps.
 * No state is kept here: every function works on a context its caller owns.
 */
#include "orvi_redis_link.h"

#include <strings.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_product.h"

namespace {

// The store sits on the board's loopback: it answers in microseconds, so a
// second to connect and a few for a command mean it is stalled, not busy.
constexpr long kConnectMs = 2000;
constexpr long kCommandMs = 5000;
// A failed step is tried once more after this pause.
constexpr unsigned kRetryMs = 50;
// A scan of the store's whole table ends long before this many steps; a
// script that keeps answering a cursor other than 0 must not hold its
// caller for ever.
constexpr unsigned kMaxSteps = 1u << 20;

// Splits milliseconds into seconds and microseconds: 5050 gives 5 s and 50000 µs.
struct timeval tv_of(long ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Wraps the variadic hiredis call so the reply is freed on every return path. The result is null
// when the link failed, and c->errstr then says why.
orvi_redis_reply_ptr command(redisContext *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    void *r = redisvCommand(c, fmt, ap);
    va_end(ap);
    return orvi_redis_reply_ptr(static_cast<redisReply *>(r));
}

// What the store said instead of a reply: its error text, or the link's.
const char *failure_of(const redisContext *c, const redisReply *r) {
    if (r && r->type == REDIS_REPLY_ERROR && r->str) return r->str;
    return c->errstr[0] ? c->errstr : "no reply";
}

// The password goes only into the command. The log shows the store's answer or the link's error
// text.
bool authenticated(redisContext *c) {
    orvi_redis_reply_ptr r = command(c, "AUTH %s", product_get_redispsw().c_str());
    if (r && r->type == REDIS_REPLY_STATUS && r->str && strcasecmp(r->str, "OK") == 0) {
        ORVI_LOGI("redis auth successful\n");
        return true;
    }
    ORVI_LOGW("AUTH failed: %s\n", !r ? failure_of(c, nullptr) : r->str ? r->str : "a reply that is no text");
    return false;
}

bool answers_ping(redisContext *c) {
    orvi_redis_reply_ptr r = command(c, "PING");
    if (!r) {
        ORVI_LOGW("Error: %s\n", failure_of(c, nullptr));
        return false;
    }
    if (r->type == REDIS_REPLY_ERROR) {
        ORVI_LOGW("Command execution error: %s\n", r->str ? r->str : "");
        return false;
    }
    if (r->type != REDIS_REPLY_STATUS || !r->str) {
        ORVI_LOGW("Unexpected reply type: %d\n", r->type);
        return false;
    }
    ORVI_LOGI("PING: %s\n", r->str);
    // Only an exact, case-sensitive "PONG" passes, while AUTH's "OK" is compared without regard to
    // case.
    if (strcmp(r->str, "PONG") == 0) return true;
    ORVI_LOGW("PING answered '%s', not PONG\n", r->str);
    return false;
}

// The step's next cursor, when the reply is {cursor digits[, JSON text]}.
bool step_of(const redisReply *r, unsigned long *cursor, const char **json) {
    // Accepts one or two elements. With one, json stays null and the caller skips `each` for that
    // step.
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 || r->elements > 2) return false;
    const redisReply *cur = r->element[0];
    // The cursor may hold only 1 to 20 digits, so strtoull sees no sign or blank.
    // "18446744073709551616" still overflows and fails below.
    if (!cur || cur->type != REDIS_REPLY_STRING || !cur->str || cur->len == 0 || cur->len > 20) return false;
    for (size_t k = 0; k < cur->len; ++k)
        if (cur->str[k] < '0' || cur->str[k] > '9') return false;
    errno = 0;
    const unsigned long long v = strtoull(cur->str, nullptr, 10);
    if (errno == ERANGE || v > static_cast<unsigned long long>(static_cast<unsigned long>(-1))) return false;
    *cursor = static_cast<unsigned long>(v);
    *json = nullptr;
    if (r->elements == 2) {
        const redisReply *j = r->element[1];
        if (!j || j->type != REDIS_REPLY_STRING || !j->str) return false;
        *json = j->str;
    }
    return true;
}

}  // namespace

orvi_redis_ptr connect_local_redis_service(const char *server, int port) {
    orvi_redis_ptr c(redisConnectWithTimeout(server, port, tv_of(kConnectMs)));
    if (!c) {
        ORVI_LOGW("Connection error: can't allocate redis context\n");
        return nullptr;
    }
    if (c->err) {
        ORVI_LOGW("Connection error: %s\n", c->errstr);
        return nullptr;
    }
    // Without this, only the connect would be bounded, and a stalled store could block any later
    // command.
    if (redisSetTimeout(c.get(), tv_of(kCommandMs)) != REDIS_OK) {
        ORVI_LOGW("Connection error: %s\n", c->errstr[0] ? c->errstr : "cannot bound the command time");
        return nullptr;
    }
    // AUTH comes first because a password-protected store answers PING with an error until the
    // client has authenticated.
    if (!authenticated(c.get()) || !answers_ping(c.get())) return nullptr;
    return c;
}

int check_reply(const redisReply *reply) {
    if (!reply) {
        ORVI_LOGW("Error: NULL reply\n");
        return -1;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        ORVI_LOGW("Error: %s\n", reply->str ? reply->str : "");
        return -1;
    }
    return 0;
}

bool read_lua_file(const char *path, std::string &script) {
    script.clear();
    // Scripts larger than 1 MiB are not read whole. An empty read is refused below.
    if (!path || !orvi_port_read(orvi_path(path), script, 1u << 20)) {
        ORVI_LOGW("Couldn't open file -->%s\n", path ? path : "");
        return false;
    }
    if (script.empty()) {
        ORVI_LOGW("%s is empty\n", path);
        return false;
    }
    return true;
}

int orvi_redis_scan(redisContext *c, const std::string &script, const char *pattern,
                    const std::function<bool(const char *json)> &each) {
    if (!c || !pattern) return -1;
    unsigned long cursor = 0;
    for (unsigned steps = 0; steps < kMaxSteps; ++steps) {
        unsigned long next = 0;
        const char *json = nullptr;
        orvi_redis_reply_ptr r;
        bool ok = false;
        // Reassigning r frees the previous attempt's reply. The pause comes only before the second
        // try.
        for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
            if (attempt > 0) orvi_port_sleep_ms(kRetryMs);
            // Passes no keys, then the three arguments 0, the cursor and the pattern.
            r = command(c, "EVAL %s 0 %lu %lu %s", script.c_str(), 0UL, cursor, pattern);
            if (check_reply(r.get()) != 0) continue;
            ok = step_of(r.get(), &next, &json);
            if (!ok) ORVI_LOGW("'%s' scan: the script's reply is not {cursor, JSON text}\n", pattern);
        }
        if (!ok) {
            ORVI_LOGW("'%s' scan ended: two failed replies at cursor %lu\n", pattern, cursor);
            return -1;
        }
        // json points into r, which is freed at the end of this iteration, so `each` must not keep
        // it. When `each` returns true, the scan ends with 0 even if the cursor is not 0.
        if (json && each(json)) return 0;
        if (next == 0) return 0;
        cursor = next;
    }
    // Reached after 1,048,576 steps without a cursor of 0.
    ORVI_LOGW("'%s' scan ended: no end after %u steps\n", pattern, kMaxSteps);
    return -1;
}
