// One pass of the schedule thread's due check over 1,000 schedules of 200
// devices (five each, at minutes spread over the day), none of them due: the
// work the thread does every 20 s almost always. The store is the daemon's
// own (its lock, the frame's breakdown of now, the visit of every device
// and schedule); the clock is fixed so that every pass sees the same store.
//   DueCheck        the store's pass as the thread runs it;
//   DueCheckAnchor  the floor: the same 1,000 next-run minutes compared
//                   with now's in a flat array, nothing else.
// Goal: a pass well under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "orvi_log.h"
#include "orvi_timer_store.h"

namespace {

constexpr int kDevices = 200;
constexpr int kPerDevice = 5;

// 2026-03-02 05:00:30 in the frame: before every schedule of the day.
time_t now_epoch() {
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 2;
    t.tm_hour = 5;
    t.tm_sec = 30;
    return timegm(&t) - TIMER_FRAME_OFFSET;
}

time_t g_now = now_epoch();
time_t fixed_clock() {
    return g_now;
}

timer_app_list_t &filled_store() {
    static timer_app_list_t *list = [] {
        orvi_log_level_set(ORVI_LOG_NONE);
        auto *l = new timer_app_list_t;
        l->clock = fixed_clock;
        for (int d = 0; d < kDevices; ++d) {
            char mac[16];
            snprintf(mac, sizeof mac, "02dd%08x", d);
            for (int k = 0; k < kPerDevice; ++k) {
                const int minute = 6 * 60 + (d * kPerDevice + k) % (17 * 60);
                timer_node_Add_impl(l,
                                    timer_node_create_impl(k + 1, EVERYDAY, minute / 60, minute % 60, 1,
                                                           R"({"opt":["Pow"],"p":[1]})"),
                                    mac, 0, kPerDevice);
            }
        }
        return l;
    }();
    return *list;
}

void BM_DueCheck(benchmark::State &state) {
    timer_app_list_t &list = filled_store();
    for (auto _ : state) {
        if (timer_app_check(&list, g_now) != 0) state.SkipWithError("a schedule was due");
    }
    state.counters["schedules"] = kDevices * kPerDevice;
}
BENCHMARK(BM_DueCheck)->Unit(benchmark::kMicrosecond);

void BM_DueCheckAnchor(benchmark::State &state) {
    std::vector<int64_t> next(kDevices * kPerDevice);
    for (size_t i = 0; i < next.size(); ++i)
        next[i] = (g_now + TIMER_FRAME_OFFSET) / 60 + 60 + static_cast<int64_t>(i);
    const int64_t now_min = (g_now + TIMER_FRAME_OFFSET) / 60;
    for (auto _ : state) {
        int due = 0;
        for (int64_t m : next)
            due += m == now_min;
        benchmark::DoNotOptimize(due);
    }
    state.counters["schedules"] = kDevices * kPerDevice;
}
BENCHMARK(BM_DueCheckAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
