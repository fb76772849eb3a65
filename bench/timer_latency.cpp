// A schedule's minute to its command on the device's line, against the
// daemon as it runs: this build's orvi_hc on a virtual board at real speed,
// simmodule with one light, a daily 07:30 schedule switching the light, set
// with orvictl timer as the app sets it. Each iteration steps the board's
// clock to 07:29:58 of the next day and measures from 07:30:00 (read from
// the board's clock file, so the step's own moment does not count) to the
// first frame of the light's device control on "/dev/ttyS5" (simmodule's
// frame log; its monotonic stamps are turned into the wall clock here).
// The step lands 2 to 21 s before the minute, a different lead each time,
// so the minute is approached from every point of the check's 20-second
// cycle (the checks keep to the wall clock's :00/:20/:40 marks, so the
// error should not depend on the lead).
//   DueMinuteToLine  the error against the intended time: the due check's
//                    lag after its mark (the counter check_lag_s) plus the
//                    command's way to the module;
//   CommandToLine    the anchor, the same command's way alone: a sibling's
//                    "/jsonRequest" for the light on the board's broker to
//                    its first frame, as the scheduled command goes.
// Counters p50_s and p99_s over the iterations. Needs root and bubblewrap,
// as the scenario tests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "orvi_timer_service.h"
#include "tovra_board.h"

namespace {

using namespace tovra_bench;
constexpr int kSamples = 24;
const char kLight[] = "02c100000001";
// Device control (op 01) of the light at address 1.
const std::string kControl = hex_of("AT+IHG") + "0c010001";

// Epoch seconds of 07:30:00 (frame, UTC+8) on 2026-03-02 plus `day` days.
time_t due_at(int day) {
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 2 + day;
    t.tm_hour = 7;
    t.tm_min = 30;
    return timegm(&t) - 28800;
}

double wall_now() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
double mono_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The real wall-clock time at which the board's clock reads `board_wall`,
// from its clock file ("ANCHOR WALL", nanoseconds): the board runs at real
// speed from ANCHOR.
double real_when(Board &b, time_t board_wall) {
    long long anchor = 0, wall = 0;
    if (sscanf(b.read("/vboard/clock").c_str(), "%lld %lld", &anchor, &wall) != 2) return -1;
    return anchor / 1e9 + (static_cast<double>(board_wall) - wall / 1e9);
}

// The first host frame with `prefix` from line `from` on, in wall-clock
// seconds; -1 when none came within 60 s. Then waits until the module's
// line has been quiet for half a second (the command's later copies).
double first_frame(LightBoard &b, size_t from, const std::string &prefix) {
    double seen = -1;
    eventually(
        [&] {
            for (const LightBoard::frame &f : b.frames_from(from))
                if (f.dir == "in" && f.hex.compare(0, prefix.size(), prefix) == 0) {
                    seen = f.t;
                    return true;
                }
            return false;
        },
        std::chrono::seconds(60));
    for (size_t lines = b.frame_lines();;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const size_t now = b.frame_lines();
        if (now == lines) break;
        lines = now;
    }
    return seen < 0 ? -1 : seen + (wall_now() - mono_now());
}

void report(benchmark::State &state, std::vector<double> s) {
    std::sort(s.begin(), s.end());
    if (s.empty()) return;
    state.counters["p50_s"] = s[s.size() / 2];
    state.counters["p99_s"] = s[std::min(s.size() - 1, s.size() * 99 / 100)];
    state.counters["max_s"] = s.back();
}

void BM_DueMinuteToLine(benchmark::State &state) {
    LightBoard b(1);
    b.board().set_clock(due_at(-1) - 9 * 3600);  // the evening before
    std::string why;
    if (!b.up(why)) return state.SkipWithError(("no board: " + why).c_str());
    Board::Result r =
        b.board().exec({kBin + "orvictl", "timer", "set", "--mac", kLight, "--id", "1", "--days", "daily",
                        "--at", "07:30", "--set", "Pow=0", "--wait", "20000"});
    if (r.status != 0) return state.SkipWithError(("the schedule was not set: " + r.out).c_str());
    std::vector<double> errors;
    int day = 0;
    for (auto _ : state) {
        const size_t from = b.frame_lines();
        const time_t due_wall = due_at(day);
        const int lead = 2 + (day * 7) % 20;
        ++day;
        if (!b.board().set_clock(due_wall - lead)) return state.SkipWithError("the clock was not set");
        const double due = real_when(b.board(), due_wall);
        const double seen = first_frame(b, from, kControl);
        if (due < 0 || seen < 0) return state.SkipWithError("no command on the line within 60 s");
        state.SetIterationTime(seen - due);
        errors.push_back(seen - due);
    }
    report(state, errors);
    state.counters["check_lag_s"] = TIMER_CHECK_LAG_MS / 1000.0;
}
BENCHMARK(BM_DueMinuteToLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kSamples);

void BM_CommandToLine(benchmark::State &state) {
    LightBoard b(1);
    std::string why;
    if (!b.up(why)) return state.SkipWithError(("no board: " + why).c_str());
    std::vector<double> latencies;
    int k = 0;
    for (auto _ : state) {
        const size_t from = b.frame_lines();
        Board::Result r =
            b.board().exec({kBin + "simsvc", "emit", "--stamp", "--cid", kHome, "--tcid", kLight, "event",
                            std::string("/jsonRequest/") + kHome + "/" + kLight,
                            std::string(R"({"t":"cmd","opt":["Pow"],"p":[)") + (++k % 2 ? "1" : "0") + "]}"});
        const size_t at = r.out.find("published at ");
        if (r.status != 0 || at == std::string::npos)
            return state.SkipWithError(("emit failed: " + r.out).c_str());
        const double sent = std::stod(r.out.substr(at + 13)) + (wall_now() - mono_now());
        const double seen = first_frame(b, from, kControl);
        if (seen < 0) return state.SkipWithError("no command on the line within 60 s");
        state.SetIterationTime(seen - sent);
        latencies.push_back(seen - sent);
    }
    report(state, latencies);
}
BENCHMARK(BM_CommandToLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kSamples);

}  // namespace

BENCHMARK_MAIN();
