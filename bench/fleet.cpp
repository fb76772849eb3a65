// A fleet of homes on one cloud broker, and the broker restarted under it:
// N cloud links (each with its own home and host identity, its own client,
// monitor, publisher and receive threads, as each home's daemon runs one)
// against one mosquitto, which is killed and started again after a 5 s
// outage. Measured as the links run, pacing included:
//   resub_p50_ms, resub_p99_ms, resub_max_ms  from the broker's return until
//                                             each home is subscribed again
//   peak_attempts_per_s   the most TCP connections the broker accepted in one
//                         second after its return (its own log; the readiness
//                         probe of the restart is one of them)
//   lost                  statuses queued during the outage (3 per home, one
//                         topic each, retained) missing on the broker after
//   rss_kb_per_home       the process's resident memory over the fleet's,
//                         divided by N (one link's share, not a daemon's)
// Run: build-rel/bin/bench_fleet (N = 50 by default; --benchmark_filter=/10
// for ten homes).
#include <MQTTAsync.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_broker.h"
#include "bench_paho_client.h"
#include "cloud_mqtt_parts.h"
#include "orvi_log.h"

namespace {

constexpr int kOutageMs = 5000;
constexpr int kStatusesPerHome = 3;

long rss_kb() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

std::string home_of(int k) {
    char b[32];
    snprintf(b, sizeof b, "FLEET%011d", k % 1000000);
    return b;
}

std::unique_ptr<cloud_mqtt_link> make_home(int k, int port) {
    cloud_mqtt_hooks_t h;
    h.params = [port](MQTT_Info_t *info) {
        cloud_dis_info_t d;
        d.broker_port = port;
        d.username = "cloud";
        d.password = "pw";
        return cloud_mqtt_info_fill("127.0.0.1", d, info);
    };
    const std::string home = home_of(k);
    char host[32];
    snprintf(host, sizeof host, "02000000%08d", k % 100000000);
    const std::string host_mac = host;
    h.home_mac = [home] { return home; };
    h.host_mac = [host_mac] { return host_mac; };
    h.state = [](int) {};
    h.message = [](const std::string &, const std::string &) {};
    h.firmware = [](const std::string &, const std::string &) {};
    return std::make_unique<cloud_mqtt_link>(std::move(h));
}

// Seconds (epoch) of each "New connection from" line at or after `from_s`.
std::map<long, int> attempts_per_second(const std::string &log_path, long from_s) {
    std::map<long, int> per;
    std::ifstream f(log_path);
    for (std::string line; std::getline(f, line);) {
        if (line.find("New connection from") == std::string::npos) continue;
        const long s = std::atol(line.c_str());
        if (s >= from_s) per[s]++;
    }
    return per;
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_FleetBrokerRestart(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    orvi_log_level_set(ORVI_LOG_ERROR);
    bench_broker broker;
    broker.log_connections = true;
    if (!broker.start()) {
        state.SkipWithError("no mosquitto");
        return;
    }
    const long rss0 = rss_kb();
    std::vector<std::unique_ptr<cloud_mqtt_link>> homes;
    for (int k = 0; k < n; ++k) homes.push_back(make_home(k, broker.port));
    for (auto &h : homes) h->start();
    auto all_up = [&] { return std::all_of(homes.begin(), homes.end(), [](auto &h) { return h->up(); }); };
    for (int i = 0; i < 6000 && !all_up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!all_up()) {
        state.SkipWithError("the fleet never came up");
        return;
    }
    const long rss_up = rss_kb();

    for (auto _ : state) {
        broker.crash();
        for (int i = 0; i < 3000 && std::any_of(homes.begin(), homes.end(), [](auto &h) { return h->up(); }); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Statuses during the outage: the later of a topic replaces the earlier.
        for (int k = 0; k < n; ++k)
            for (int s = 0; s < kStatusesPerHome; ++s) {
                const std::string topic = "jsonStatus/" + home_of(k) + "/dev" + std::to_string(s);
                const std::string body = "v" + std::to_string(s);
                homes[k]->publish(topic.c_str(), 2, 1, body.c_str(), body.size());
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(kOutageMs));
        if (!broker.launch()) {
            state.SkipWithError("the broker did not come back");
            return;
        }
        const auto back = std::chrono::steady_clock::now();
        const long back_s = static_cast<long>(time(nullptr));
        std::vector<double> resub(static_cast<size_t>(n), -1);
        for (int i = 0; i < 12000; ++i) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - back).count();
            bool done = true;
            for (int k = 0; k < n; ++k) {
                if (resub[k] < 0 && homes[k]->up()) resub[k] = ms;
                done = done && resub[k] >= 0;
            }
            if (done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // What reached the broker: every retained status, read by one subscriber.
        bench_paho_client sub;
        std::mutex mu;
        std::set<std::string> got;
        sub.forward = [&](const char *topic, MQTTAsync_message *) {
            std::lock_guard<std::mutex> lk(mu);
            got.insert(topic);
        };
        const size_t want = static_cast<size_t>(n) * kStatusesPerHome;
        size_t have = 0;
        if (sub.open(broker.uri(), "fleet-counter") && sub.subscribe("jsonStatus/#")) {
            for (int i = 0; i < 1000 && have < want; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard<std::mutex> lk(mu);
                have = got.size();
            }
        }
        int peak = 0;
        for (const auto &s : attempts_per_second(broker.log_path(), back_s)) peak = std::max(peak, s.second);
        const bool all_back = std::none_of(resub.begin(), resub.end(), [](double v) { return v < 0; });
        state.counters["homes"] = n;
        state.counters["resub_p50_ms"] = pct(resub, 0.5);
        state.counters["resub_p99_ms"] = pct(resub, 0.99);
        state.counters["resub_max_ms"] = all_back ? *std::max_element(resub.begin(), resub.end()) : -1;
        state.counters["peak_attempts_per_s"] = peak;
        state.counters["lost"] = static_cast<double>(want - have);
        state.counters["rss_kb_per_home"] = static_cast<double>(rss_up - rss0) / n;
    }
    homes.clear();
}
BENCHMARK(BM_FleetBrokerRestart)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
