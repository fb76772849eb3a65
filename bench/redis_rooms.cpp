// The room-list rebuild against a store of the board's size: a private
// redis-server (password, loopback) holding 200 rooms and 1,000 scenes of
// four items each, the project's script installed under a scratch board
// root, the host event loop taking event 4124.
//   RoomListRebuild  get_roomlist_from_reids as the event worker runs it:
//                    its own connection (connect, AUTH, PING), the script
//                    read from the data folder, the scan of "room*" through
//                    the script, the JSON read, the list replaced, the list
//                    printed and posted. Each iteration also runs the anchor
//                    once, before or after it by turns, so both see the same
//                    machine: counters rebuild_ms, bare_ms and
//                    bare_over_rebuild (goal: at least 0.5). Between
//                    iterations the event loop takes its 50 ms pause after
//                    the event (untimed): a rebuild never meets a full queue.
//   BareScanGet      the anchor alone: a bare hiredis client reading the
//                    same keys (connect, AUTH, SCAN MATCH "room*" COUNT 200,
//                    each step's values fetched with pipelined GETs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "orvi_event_loop.h"
#include "orvi_event_post.h"
#include "orvi_redis_link.h"
#include "orvi_redis_state.h"
#include "private_redis.h"
#include "scene_store.h"

namespace {

constexpr int kRooms = 200;
constexpr int kScenes = 1000;

// The host event handler's part: take over the context and free it.
std::atomic<long> g_taken{0};
int take_event(orvi_event_loop_t, void *ctx) {
    delete static_cast<orvi_event_ctx_t *>(ctx);
    g_taken.fetch_add(1);
    return 0;
}

// The event loop paces itself between events; a rebuild after each room
// notice never meets a full queue, so neither does a rebuild here: each
// waits, untimed, until the last one's event was taken.
void wait_taken(long n) {
    while (g_taken.load() < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct Rig {
    std::unique_ptr<PrivateRedis> store = std::make_unique<PrivateRedis>("bench-redis-psw");
    std::string why;
    bool ok = false;
    Rig() {
        bench_host::scratch_root({"/data/domivault/data"});
        std::ifstream in(ORVI_SOURCE_DIR "/src/host.lua");
        std::ofstream(orvi_path(ORVI_REDIS_SCRIPT)) << in.rdbuf();
        {
            orvi::MutexLock lk(orvi_dev_info_mutex());
            orvi_field_set(orvi_dev_info.redisPsw, store->password());
        }
        if (!store->start()) {
            why = "no redis-server";
            return;
        }
        orvi_redis_port_for_test(store->port());
        if (orvi_event_loop_init(take_event) != 0) {
            why = "no event loop";
            return;
        }
        std::atexit([] { orvi_event_loop_deinit(); });  // its queue would outlive the process
        orvi_redis_ptr c = connect_local_redis_service(ORVI_REDIS_SERVER, store->port());
        if (!c) {
            why = "cannot connect";
            return;
        }
        for (int i = 0; i < kRooms; ++i) {
            if (!scene_store_set(c.get(), "room" + std::to_string(5001 + i),
                                 scene_store_room(5001 + i, i + 1, "Room " + std::to_string(i + 1)), why))
                return;
        }
        for (int j = 0; j < kScenes; ++j) {
            std::vector<scene_store_item> items;
            for (int k = 0; k < 4; ++k) {
                char mac[16];
                snprintf(mac, sizeof mac, "02c1%08x", static_cast<unsigned>(j * 4 + k));
                items.push_back({mac, "", R"(["Pow","Lum"])", "[1,80]"});
            }
            if (!scene_store_set(c.get(), "scene" + std::to_string(300 + j),
                                 scene_store_scene(300 + j, items), why))
                return;
        }
        ok = true;
    }
};

Rig &rig() {
    // The store and the loop stay for the process; the store is stopped and
    // its folder removed at exit, as the rig itself is never destroyed.
    static Rig *r = [] {
        Rig *made = new Rig;
        std::atexit([] { rig().store.reset(); });
        return made;
    }();
    return *r;
}

// The anchor: what a client without the script does to read the rooms.
bool bare_scan_get(size_t *rooms) {
    orvi_redis_ptr c(redisConnect(ORVI_REDIS_SERVER, rig().store->port()));
    std::string why;
    if (!c || c->err || !scene_store_command(c.get(), why, {"AUTH", rig().store->password()})) return false;
    std::vector<std::pair<std::string, std::string>> kv;
    if (!scene_store_list(c.get(), "room*", kv, why)) return false;
    *rooms = kv.size();
    return true;
}

long g_posted = 0;  // rebuilds posted so far

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_RoomListRebuild(benchmark::State &state) {
    if (!rig().ok) return state.SkipWithError(rig().why.c_str());
    double rebuild_s = 0, bare_s = 0;
    size_t rooms = 0;
    bool rebuild_first = true;
    for (auto _ : state) {
        wait_taken(g_posted);
        double r = 0;
        auto rebuild = [&] {
            ++g_posted;
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = get_roomlist_from_reids();
            r = seconds_since(t0);
            return rc == 0;
        };
        auto bare = [&] {
            const auto t1 = std::chrono::steady_clock::now();
            const bool ok = bare_scan_get(&rooms);
            bare_s += seconds_since(t1);
            return ok;
        };
        // Whichever runs first meets a machine that was idle while the
        // event loop took its pause: they take turns.
        const bool ok = rebuild_first ? rebuild() && bare() : bare() && rebuild();
        if (!ok) return state.SkipWithError("the rebuild or the bare scan failed");
        rebuild_first = !rebuild_first;
        state.SetIterationTime(r);
        rebuild_s += r;
    }
    if (product_roomlist_get().size() != kRooms || rooms != kRooms)
        return state.SkipWithError("not every room was read");
    const double n = static_cast<double>(state.iterations());
    state.counters["rebuild_ms"] = rebuild_s / n * 1000;
    state.counters["bare_ms"] = bare_s / n * 1000;
    state.counters["bare_over_rebuild"] = bare_s / rebuild_s;
    state.counters["rooms"] = kRooms;
}
BENCHMARK(BM_RoomListRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BareScanGet(benchmark::State &state) {
    if (!rig().ok) return state.SkipWithError(rig().why.c_str());
    size_t rooms = 0;
    for (auto _ : state)
        if (!bare_scan_get(&rooms)) return state.SkipWithError("the bare scan failed");
    state.counters["rooms"] = static_cast<double>(rooms);
}
BENCHMARK(BM_BareScanGet)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
