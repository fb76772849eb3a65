// From a scene run to its provisional statuses, against the daemon as it
// runs: this build's orvi_hc on a virtual board with simmodule and 4 lights
// (tovra_board.h), one scene over the 4 lights seeded in the board's Redis
// store (orvictl redis). A sibling publishes the run on the board's broker
// ("scene/broadcast", simsvc emit, its clock read just before the publish)
// and the watch on "/fakeStatus/#" (orvictl watch --stamp, the same
// monotonic clock) sees each light's status arrive. The host means them to
// leave 3 s after it took the run; the figure is the error against that:
// arrival - publish - 3 s, for every status (the broker's delivery both
// ways included, as the board's services see it).
//   SceneRunToFakeStatus  manual time: the last status's arrival after the
//                         publish; counters p50_error_ms, p99_error_ms,
//                         max_error_ms, min_error_ms over every status.
// Each run waits until the last one's statuses are out, so no run replaces
// another. Needs root and bubblewrap, as the scenario tests.
#include <benchmark/benchmark.h>
#include <cJSON.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tovra_board.h"

namespace {

using namespace tovra_bench;
constexpr int kLights = 4;
constexpr int kRuns = 20;
constexpr int kScene = 300;

// The arrival times of the "/fakeStatus" messages the watch printed from line `from` on.
std::vector<double> arrivals(Board &b, size_t from, size_t *lines) {
    std::vector<double> at;
    std::istringstream in(b.read("/tmp/fake.out"));
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (n < from) continue;
        cJSON *j = cJSON_Parse(line.c_str());
        const cJSON *t = cJSON_GetObjectItem(j, "topic"), *a = cJSON_GetObjectItem(j, "at");
        if (cJSON_IsString(t) && std::string(t->valuestring).rfind("/fakeStatus/", 0) == 0 &&
            cJSON_IsNumber(a))
            at.push_back(a->valuedouble);
        cJSON_Delete(j);
    }
    *lines = n;
    return at;
}

void BM_SceneRunToFakeStatus(benchmark::State &state) {
    LightBoard lb(kLights);
    std::string why;
    if (!lb.up(why)) return state.SkipWithError(("no board: " + why).c_str());
    Board &b = lb.board();
    std::string lights;
    for (int a = 1; a <= kLights; ++a) {
        char mac[24];
        snprintf(mac, sizeof mac, "02c10000%04x", a);
        lights += (a > 1 ? "," : "") + std::string(mac);
    }
    Board::Result r = b.exec({kBin + "orvictl", "redis", "seed", "--scenes", "1", "--first-scene",
                              std::to_string(kScene), "--lights", lights});
    if (r.status != 0) return state.SkipWithError(("seed: " + r.out).c_str());
    if (b.exec({"sh", "-c", "setsid \"$@\" > /tmp/fake.out 2>&1 < /dev/null &", "sh", kBin + "orvictl",
                "watch", "/fakeStatus/#", "--json", "--stamp", "--timeout", "3600"})
                .status != 0 ||
        !eventually([&] { return b.read("/tmp/fake.out").find("subscribed to") != std::string::npos; },
                    std::chrono::seconds(30)))
        return state.SkipWithError("no watch");
    std::vector<double> errors_ms;
    size_t from = 0;
    for (auto _ : state) {
        size_t lines = 0;
        arrivals(b, 0, &from);
        r = b.exec({kBin + "simsvc", "emit", "--stamp", "event", "scene/broadcast",
                    "{\"subSceneID\":" + std::to_string(kScene) + "}"});
        const size_t at = r.out.find("published at ");
        if (r.status != 0 || at == std::string::npos) return state.SkipWithError(("emit: " + r.out).c_str());
        const double sent = std::stod(r.out.substr(at + 13));
        std::vector<double> seen;
        if (!eventually(
                [&] {
                    seen = arrivals(b, from, &lines);
                    return seen.size() >= kLights;
                },
                std::chrono::seconds(30)))
            return state.SkipWithError("the provisional statuses did not all come within 30 s");
        for (double t : seen)
            errors_ms.push_back((t - sent) * 1000 - 3000);
        state.SetIterationTime(*std::max_element(seen.begin(), seen.end()) - sent);
    }
    std::sort(errors_ms.begin(), errors_ms.end());
    if (errors_ms.empty()) return;
    state.counters["p50_error_ms"] = errors_ms[errors_ms.size() / 2];
    state.counters["p99_error_ms"] = errors_ms[std::min(errors_ms.size() - 1, errors_ms.size() * 99 / 100)];
    state.counters["max_error_ms"] = errors_ms.back();
    state.counters["min_error_ms"] = errors_ms.front();
    state.counters["statuses"] = static_cast<double>(errors_ms.size());
}
BENCHMARK(BM_SceneRunToFakeStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace

BENCHMARK_MAIN();
